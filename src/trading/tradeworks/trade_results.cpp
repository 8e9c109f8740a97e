/*
 * Reduces the stake, payout and profit cells of a finance row to trimmed text and builds result
 * records from them. Completeness, matching and result building share that one normalising step,
 * so they judge the same text. Money is parsed only after a row has proved complete. The remaining
 * functions sort read errors for retrying and compare a row's implied stake with the placed
 * amount.
 */
#include "trading/tradeworks/trade_results.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "foundation/app_errors.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"
#include "trading/tradeworks/float_conversion.hpp"
#include "trading/tradeworks/trade_money.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// Values that do not count (null, false, 0, "") give "", as an unset cell does.
std::string trimmed_text(const json& value) {
    // Tested before conversion to text: a numeric 0 would otherwise become non-empty text and make
    // an unset cell count as filled.
    if (!truthy(value)) return {};
    const std::string text = python_str(value);
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

}  // namespace

bool is_retryable_read_error(const std::exception& error) {
    return dynamic_cast<const BrowserAutomationError*>(&error) != nullptr ||
           dynamic_cast<const BrowserSessionError*>(&error) != nullptr;
}

bool is_retryable_read_error(const std::exception_ptr& error) {
    // Rethrowing an empty exception_ptr is undefined, so "no error" is answered here as not
    // retryable.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return is_retryable_read_error(e);
    } catch (...) {
        return false;
    }
}

json _normalize_trade_details(const json& trade_details) {
    if (!trade_details.is_object()) return nullptr;
    json details;
    // The fixed key order matters: ordered_json compares members in sequence, so rows whose input
    // lists the fields differently can still be equal.
    for (const char* key : {"stake", "payout", "profit"}) details[key] = trimmed_text(record_field(trade_details, key));
    return details;
}

bool _trade_details_are_complete(const json& trade_details) {
    if (!trade_details.is_object()) return false;
    for (const char* key : {"stake", "payout", "profit"}) {
        if (trimmed_text(record_field(trade_details, key)).empty()) return false;
    }
    return true;
}

bool _trade_details_match(const json& left, const json& right) {
    const json a = _normalize_trade_details(left);
    const json b = _normalize_trade_details(right);
    // Equality alone is not enough, since two rows with only blank cells normalise to the same
    // record.
    return _trade_details_are_complete(a) && _trade_details_are_complete(b) && a == b;
}

json _build_trade_result(const json& trade_details, bool verified, const std::string& verification) {
    const json details = _normalize_trade_details(trade_details);
    if (!_trade_details_are_complete(details)) return nullptr;
    const auto payout = _parse_trade_money_value(details["payout"].get<std::string>());
    const auto profit = _parse_trade_money_value(details["profit"].get<std::string>());
    json result;
    // Complete means non-empty, not readable: a payout text without a money amount still yields a
    // result, with null here.
    result["payout"] = payout ? json(*payout) : json(nullptr);
    result["profit"] = profit ? json(*profit) : json(nullptr);
    result["verified"] = verified;
    result["verification"] = verification;
    return result;
}

bool trade_result_matches_placed_amount(const json& trade_result, std::optional<double> trade_amount,
                                        double tolerance) {
    if (!trade_result.is_object() || !trade_amount) return true;
    const json& payout_value = record_field(trade_result, "payout");
    const json& profit_value = record_field(trade_result, "profit");
    if (payout_value.is_null() || profit_value.is_null()) return true;
    try {
        const double payout = _as_float(payout_value);
        // Written as a negation so that a NaN payout also counts as unable to tell.
        if (!(payout > 0)) return true;
        const double profit = _as_float(profit_value);
        // A payout of 18.5 with a profit of 8.5 implies a stake of 10, which matches a placed
        // 10.01 but not 10.05 at the default tolerance.
        return std::fabs((payout - profit) - *trade_amount) <= tolerance;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

json make_trade_result(std::optional<double> payout, std::optional<double> profit, const json& outcome,
                       const std::string& source, bool verified, const std::string& verification) {
    json result;
    result["payout"] = payout ? json(*payout) : json(nullptr);
    result["profit"] = profit ? json(*profit) : json(nullptr);
    result["outcome"] = outcome;
    result["source"] = source;
    result["verified"] = verified;
    result["verification"] = verification;
    return result;
}

}  // namespace varnix
