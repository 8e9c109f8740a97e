/*
 * Turns what the panel and the finance row display into payout fractions, metadata records and
 * closed-trade results. Reads are retried in bounded loops: an error that is_retryable_read_error
 * accepts costs an attempt, and other errors mostly pass straight to the caller. The
 * closed-history path selects the Closed tab, waits for the row to change, looks for a row equal
 * to the metadata, and falls back to the row on show. No state is kept between calls, but the
 * selected tab stays changed unless the caller asks for Opened again.
 */
#include "trading/tradeworks/trade_history_reads.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"
#include "page/pending_trades.hpp"
#include "page/selectors.hpp"
#include "page/trade_configuration.hpp"
#include "page/trade_history.hpp"
#include "trading/tradeworks/float_conversion.hpp"
#include "trading/tradeworks/page_waits.hpp"
#include "trading/tradeworks/text_log.hpp"
#include "trading/tradeworks/trade_money.hpp"
#include "trading/tradeworks/trade_results.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using tradeworks::log_warning;
namespace codes = trade_verification;

using tradeworks::kDividerTabTimeout;
constexpr double kFinanceUpdateWait = 2.0;
constexpr double kFinanceReadTimeout = 10.0;
constexpr double kMetadataPause = 0.15;

using tradeworks::pause_for;

// The payout a trade-configuration state carries, when it is a usable fraction.
std::optional<double> payout_of(const json& state) {
    if (!state.is_object())
        return std::nullopt;
    // Only a missing key falls back: a payout present as null stays no payout.
    const json& value =
        state.contains("payout_percentage") ? state["payout_percentage"] : record_field(state, "trade_percent");
    double payout = 0.0;
    try {
        payout = _as_float(value);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    // Written as a negated range test so that NaN, which fails both comparisons, is refused along
    // with 0 and 1.2.
    if (!(payout > 0.0 && payout <= 1.0))
        return std::nullopt;
    return python_round(payout, 4);
}

// Keeps a null or text field from reaching get<double>, which would throw on it.
std::optional<double> number_if_number(const json& value) {
    if (value.is_number())
        return value.get<double>();
    return std::nullopt;
}

}  // namespace

std::optional<double> read_broker_payout_percentage(BrowserSession& driver, double timeout, int retries) {
    const int attempts = std::max(1, retries);
    const double read_timeout = std::max(0.05, timeout);
    // Half the time limit, held between 0.05 and 0.15 s: a timeout of 0.75 pauses 0.15 s, 0.2
    // pauses 0.1 s and 0.01 pauses 0.05 s.
    const double pause = std::min(0.15, std::max(0.05, timeout / 2));
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            pause_for(pause);
        json state;
        try {
            state = read_trade_configuration_state(driver, read_timeout);
        } catch (const std::exception& error) {
            if (!is_retryable_read_error(error))
                throw;
            continue;
        }
        // A state without a usable payout falls through to the next attempt, just like a retryable
        // error.
        if (const auto payout = payout_of(state))
            return payout;
    }
    return std::nullopt;
}

json capture_trade_metadata(BrowserSession& driver, double timeout, int retries) {
    const int attempts = std::max(1, retries);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            pause_for(kMetadataPause);
        json details;
        try {
            details = _normalize_trade_details(read_current_trade_finance(driver, timeout));
        } catch (const std::exception& error) {
            if (!is_retryable_read_error(error))
                throw;
            continue;
        }
        // A row may show its stake before its profit, so an incomplete one is read again and never
        // returned in part.
        if (!_trade_details_are_complete(details))
            continue;
        // Stamped after the completeness check, so the time belongs to the row that is returned
        // and not to the first attempt.
        details["captured_at"] =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return details;
    }
    return nullptr;
}

json get_history_closed_trade_result(BrowserSession& driver, const json& metadata, int retries,
                                     bool restore_opened_tab) {
    // The row the change wait compares against; metadata that is no record leaves it null.
    json previous = metadata.is_object() ? metadata : json(nullptr);
    try {
        (void)select_trade_divider_tab(driver, "closed", kDividerTabTimeout);
        (void)wait_for_trade_finance_update(driver, previous, kFinanceUpdateWait);
    } catch (const std::exception& error) {
        if (!is_retryable_read_error(error))
            throw;
        log_warning("Closed trade history is not available yet. " +
                    describe_missing_selector("trade_finance_row_xpath") + ": " + error.what());
        return nullptr;
    }
    // Tests only that the keys exist. Empty cells get past this point and are left to
    // _trade_details_match to refuse.
    const bool usable = metadata.is_object() && metadata.contains("stake") && metadata.contains("payout") &&
                        metadata.contains("profit");
    if (!usable)
        return _get_latest_closed_trade_result(driver, restore_opened_tab);

    json current = nullptr;
    // With `retries` at 0 or below the loop is skipped and the fallback answers directly.
    for (int attempt = 0; attempt < retries; ++attempt) {
        try {
            current = read_current_trade_finance(driver, kFinanceReadTimeout);
            if (_trade_details_match(current, metadata)) {
                json result = _build_trade_result(current, true, codes::HISTORY_MATCHED_OPEN_TRADE);
                // A refused move back to Opened (another reader owns the view) ends this attempt
                // like a failed read: the match is not handed out with the view left behind.
                if (restore_opened_tab)
                    (void)select_trade_divider_tab(driver, "opened", kDividerTabTimeout);
                return result;
            }
        } catch (const std::exception& error) {
            if (!is_retryable_read_error(error))
                throw;
        }
        // A failed read leaves `current` as it was, so the next wait compares against the last row
        // that was really read.
        if (!current.is_null())
            previous = current;
        // No wait follows the last attempt: 5 retries make 4 waits here, besides the one after the
        // tab was selected.
        if (attempt + 1 < retries) {
            (void)wait_for_trade_finance_update(driver, previous, kFinanceUpdateWait);
        }
    }
    return _get_latest_closed_trade_result(driver, restore_opened_tab);
}

json _get_latest_closed_trade_result(BrowserSession& driver, bool restore_opened_tab) {
    try {
        const json details = read_current_trade_finance(driver, kFinanceReadTimeout);
        json result = _build_trade_result(details, false, codes::HISTORY_LATEST_WITHOUT_METADATA);
        if (restore_opened_tab)
            (void)select_trade_divider_tab(driver, "opened", kDividerTabTimeout);
        return result;
    } catch (const std::exception& error) {
        // Every standard exception ends here as null, also those the calling function would have
        // passed on.
        log_warning(std::string("No closed trades available for fallback: ") + error.what());
        return nullptr;
    }
}

std::optional<double> get_history_closed_trade_payout(BrowserSession& driver, const json& metadata, int retries) {
    const json result = get_history_closed_trade_result(driver, metadata, retries);
    // A null result and a null payout both come out as nullopt, so the caller cannot tell them
    // apart.
    return number_if_number(record_field(result, "payout"));
}

json wait_for_trade_finance_view(BrowserSession& driver, double timeout) {
    try {
        return read_current_trade_finance(driver, timeout);
    } catch (const std::exception&) {
        return nullptr;
    }
}

json resolve_latest_closed_trade_result(BrowserSession& driver, std::optional<double> trade_amount) {
    (void)restore_trades_section(driver);
    // Null metadata skips the matching loop, which leaves one read of the row on show; the last
    // argument keeps Closed selected.
    json result = get_history_closed_trade_result(driver, nullptr, 1, false);
    if (!result.is_object())
        return nullptr;
    const auto outcome = infer_trade_outcome(number_if_number(record_field(result, "payout")),
                                             number_if_number(record_field(result, "profit")), trade_amount);
    result["outcome"] = outcome ? json(*outcome) : json(nullptr);
    result["source"] = "history";
    result["verified"] = false;
    result["verification"] = codes::HISTORY_LATEST_WITHOUT_ATTRIBUTION;
    // Runs last so that a mismatch overrides the outcome inferred above. The result carries payout
    // and profit but no stake text, so those two are what the placed amount is checked against:
    // 1.92 and 0.92 imply a stake of 1.00, which fits 1.00 but not 2.00.
    if (!trade_result_matches_placed_amount(result, trade_amount)) {
        result["outcome"] = nullptr;
        result["verified"] = false;
        result["verification"] = codes::RESULT_STAKE_MISMATCH;
    }
    return result;
}

}  // namespace varnix
