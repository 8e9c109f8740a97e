// The trade runtime's shared result vocabulary: the money quantum, which page errors a read
// retries, finance-row details and the check of a result's stake against the placed amount.
// Stateless; any thread.
#pragma once

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

namespace varnix {

// Page errors that reads retry or absorb (BrowserAutomationError and BrowserSessionError, with
// their subclasses); every other error reaches the caller.
bool is_retryable_read_error(const std::exception& error);
bool is_retryable_read_error(const std::exception_ptr& error);

// A new {"stake", "payout", "profit"} record of the trimmed texts of the input's values (absent or
// empty values give ""), or null when the input is no record.
nlohmann::ordered_json _normalize_trade_details(const nlohmann::ordered_json& trade_details);

// True when the input is a record whose stake, payout and profit are all non-empty after trimming.
bool _trade_details_are_complete(const nlohmann::ordered_json& trade_details);

// Whether the row's stake (payout minus profit) is the placed amount within `tolerance`. Rows that
// cannot tell (no record, no amount, a missing payout or profit, a payout not above 0) pass;
// values that do not convert to numbers fail.
bool trade_result_matches_placed_amount(const nlohmann::ordered_json& trade_result,
                                        std::optional<double> trade_amount, double tolerance = 0.02);

// A TradeResult record: payout, profit, outcome, source, verified, verification, in that order.
nlohmann::ordered_json make_trade_result(std::optional<double> payout, std::optional<double> profit,
                                         const nlohmann::ordered_json& outcome, const std::string& source,
                                         bool verified, const std::string& verification);

}  // namespace varnix
