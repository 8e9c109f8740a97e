// The trade runtime's shared result vocabulary: the verification codes of a TradeResult, which page
// errors a read retries, finance-row details, a result built from a finance row and the check of a
// result's stake against the placed amount. Stateless; any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace varnix {

// The codes of a TradeResult's "verification": how the result was reached. Every layer that
// settles a trade writes them from here.
namespace trade_verification {
// Built from a finance row with no proof.
inline constexpr const char* UNVERIFIED = "unverified";
// The closed row equals the order's pre-trade metadata; verified.
inline constexpr const char* HISTORY_MATCHED_OPEN_TRADE = "history_matched_open_trade";
// The latest closed row, read for want of usable metadata or of a match.
inline constexpr const char* HISTORY_LATEST_WITHOUT_METADATA = "history_latest_without_metadata";
// The latest closed row with an outcome inferred from it, attributed to no order.
inline constexpr const char* HISTORY_LATEST_WITHOUT_ATTRIBUTION = "history_latest_without_attribution";
// That row's implied stake is not the placed stake; no outcome.
inline constexpr const char* RESULT_STAKE_MISMATCH = "result_stake_mismatch";
// No result yet; no outcome.
inline constexpr const char* UNRESOLVED = "unresolved";
// The outcome is the price trace's, for a result that had none.
inline constexpr const char* PRICE_TRACE_PROVISIONAL = "price_trace_provisional";
// The validation paths of a verified balance settlement.
inline constexpr const char* WIN_FROM_QUALIFIED_POST_EXPIRY_BALANCE = "win_from_qualified_post_expiry_balance";
inline constexpr const char* DRAW_FROM_BALANCE_AND_STAKE_DEDUCTION = "draw_from_balance_and_stake_deduction";
inline constexpr const char* DRAW_FROM_CLOSED_CARD_FALLBACK = "draw_from_closed_card_fallback";
inline constexpr const char* LOSS_FROM_BALANCE_AND_CLOSED_CARD = "loss_from_balance_and_closed_card";
// Appended to the previous code by price reconciliation: the trace agrees, or strongly disagrees
// (followed by the trace's outcome).
inline constexpr const char* PRICE_AGREES_SUFFIX = "_price_agrees_diagnostic";
inline constexpr const char* PRICE_DISAGREEMENT_SUFFIX = "_price_disagreement_";
}  // namespace trade_verification

// Page errors that reads retry or absorb (BrowserAutomationError and BrowserSessionError, with
// their subclasses); every other error reaches the caller.
bool is_retryable_read_error(const std::exception& error);
bool is_retryable_read_error(const std::exception_ptr& error);

// A new {"stake", "payout", "profit"} record of the trimmed texts of the input's values (absent,
// null, empty and zero values give ""), or null when the input is no record.
nlohmann::ordered_json _normalize_trade_details(const nlohmann::ordered_json& trade_details);

// True when the input is a record whose stake, payout and profit are all non-empty after trimming.
bool _trade_details_are_complete(const nlohmann::ordered_json& trade_details);

// Both rows complete and equal text for text after normalising ($1.00 and $1 differ).
bool _trade_details_match(const nlohmann::ordered_json& left, const nlohmann::ordered_json& right);

// A finance row as a TradeResult of exactly payout, profit (parsed money, or null), verified and
// verification; null when the row is no record or is incomplete.
nlohmann::ordered_json _build_trade_result(const nlohmann::ordered_json& trade_details, bool verified = false,
                                           const std::string& verification = trade_verification::UNVERIFIED);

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
