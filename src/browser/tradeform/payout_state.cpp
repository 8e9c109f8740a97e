// The payout of the active pair, the trade-configuration snapshot, and what the unit shares.
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "browser/sessionlink/element_routines.hpp"
#include "browser/sessionlink/page_bridge.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "browser/tradeform/tradeform_internal.hpp"
#include "browser/elementfind/locator.hpp"
#include "resources/page_scripts.hpp"
#include "foundation/values.hpp"

namespace varnix::tradeform {
namespace tradeform_detail {

// Returns how many bytes the white-space character at the front of UTF-8 text takes, 1 to 3, or 0
// when there is none. Each branch checks the size before it reads later bytes, so a sequence cut
// short counts as no space. Callers loop until 0, which empty text gives as well.
std::size_t space_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(0);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
    // U+0085 and U+00A0
    if (text.size() >= 2 && c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
    if (text.size() >= 3 && c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;  // U+1680
    // The upper bound 0x8a leaves out U+200B, the zero-width space, which ends in 0x8b and is kept
    // as text.
    if (text.size() >= 3 && c == 0xe2 && byte(1) == 0x80 &&
        (byte(2) <= 0x8a || byte(2) == 0xa8 || byte(2) == 0xa9 || byte(2) == 0xaf))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (text.size() >= 3 && c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
    if (text.size() >= 3 && c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

namespace {

// Length of the white-space sequence that ends `text`.
std::size_t trailing_space_length(std::string_view text) {
    // A no-break space is found at width 2, as its last byte alone is no space. The length must
    // equal the width: in " x" the two-byte suffix starts with a space, but that space does not
    // reach the end.
    for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
        if (space_length(text.substr(text.size() - width)) == width) return width;
    }
    return 0;
}

}  // namespace

void log_warning(const std::string& text) { std::fprintf(stderr, "tradeform WARNING: %s\n", text.c_str()); }
void log_debug(const std::string& text) { std::fprintf(stderr, "tradeform DEBUG: %s\n", text.c_str()); }

// Returns a copy, so a caller that goes on with a string_view must keep the returned string alive.
std::string trimmed(std::string_view text) {
    while (const std::size_t n = space_length(text)) text.remove_prefix(n);
    while (const std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
    return std::string(text);
}

std::string normalize_whitespace(std::string_view text) {
    std::string result;
    bool gap = false;
    while (!text.empty()) {
        if (const std::size_t n = space_length(text)) {
            gap = true;
            text.remove_prefix(n);
            continue;
        }
        // A gap is written when the next visible character arrives, and not at the start. Blanks
        // at either end therefore vanish and inner runs become one space: "  EUR/USD   OTC " gives
        // "EUR/USD OTC".
        if (gap && !result.empty()) result.push_back(' ');
        gap = false;
        result.push_back(text.front());
        text.remove_prefix(1);
    }
    return result;
}

std::string repr_text(std::string_view text) {
    // Double quotes are used when the text has a single quote and no double quote. With both kinds
    // present, single quotes enclose the text and the inner ones are escaped.
    const bool doubled = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
    const char quote = doubled ? '"' : '\'';
    std::string result(1, quote);
    for (const char c : text) {
        switch (c) {
            case '\\': result += "\\\\"; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '\t': result += "\\t"; break;
            default:
                if (c == quote) result.push_back('\\');
                result.push_back(c);
        }
    }
    result.push_back(quote);
    return result;
}

}  // namespace tradeform_detail

using namespace tradeform_detail;

// Turns a shown percentage into a fraction in (0, 1]. For "+92 %" the plus goes first, then the
// sign, then the blank the sign leaves behind, and "92" becomes 0.92.
double _parse_percentage(std::string_view text) {
    std::string_view number = text;
    // The trimmed copy needs a name of its own because number is just a view into it; a temporary
    // would be gone by the next statement. The same holds for the second trim below.
    const std::string trimmed_text = trimmed(number);
    number = trimmed_text;
    while (!number.empty() && number.front() == '+') number.remove_prefix(1);
    while (!number.empty() && number.back() == '+') number.remove_suffix(1);
    while (!number.empty() && number.front() == '%') number.remove_prefix(1);
    while (!number.empty() && number.back() == '%') number.remove_suffix(1);
    // A no-break space between the number and its sign ("85\u00a0%") is a space like any other.
    const std::string unspaced = trimmed(number);
    number = unspaced;
    // Only a plain decimal number: "1e-300" and "8_5" are no payouts.
    const std::optional<double> value = parse_plain_decimal(number);
    // Text that is no number and a number out of range raise different types. The first message
    // quotes the stripped text, the second the text as it was passed in.
    if (!value) throw std::invalid_argument("could not convert string to float: " + repr_text(number));
    const double fraction = *value / 100;
    if (fraction > 0 && fraction <= 1) return fraction;
    throw BrowserAutomationError("The Varnix payout value is outside the valid range: " + repr_text(text) + ".");
}

// The tolerance is inclusive, and a NaN on either side compares as different.
bool _same_percent(double left, double right, double tolerance) { return std::fabs(left - right) <= tolerance; }

// Does not return: every path throws. A startup error passes unchanged, a browser failure is
// translated with the operation's name, and anything else is wrapped with the original as its
// cause. The pointer must not be null, since it is rethrown to find its type, and operation must
// read well after "Unable to".
void _raise(const std::string& operation, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const VarnixtartupError&) {
        throw;
    } catch (...) {
    }
    if (sessionlink_detail::is_browser_failure(error)) std::rethrow_exception(_translate(operation, error));
    throw with_cause(BrowserAutomationError("Unable to " + operation + "."), error);
}

double current_percent_decimal(cdp::Browser& browser, double timeout) {
    return failure_boundary("read the Varnix payout control", [&] {
        const auto payout = _wait_for_one(browser, "active_trade_payout_percentage", timeout);
        if (!payout) throw BrowserTimeoutError("Timed out waiting for the Varnix payout control.");
        return _parse_percentage(_element_text(*payout));
    });
}

namespace {

const std::string_view READ_TRADE_CONFIGURATION_TEXTS_SCRIPT = page_script("read_trade_configuration_texts.js");

// Each value is stored under two keys, so both must be filled from the same reading. The ordered
// type keeps the keys in the order they are added here.
nlohmann::ordered_json configuration_record(const std::string& asset, double percent, const std::string& time_text) {
    nlohmann::ordered_json state = nlohmann::ordered_json::object();
    state["asset"] = asset;
    state["pair"] = asset;
    state["payout_percentage"] = percent;
    state["trade_percent"] = percent;
    state["expiry"] = time_text;
    state["trade_time_text"] = time_text;
    state["source"] = "active_trading_panel";
    return state;
}

// The read's steps in one in-page call when the three controls are there, as they are between
// orders: one round trip instead of a dozen, and nothing on the page can change between the two
// readings of the asset. Nothing when a control is missing, the asset is blank or the look itself
// failed: the stepwise read then waits, reads and fails as its rules say.
std::optional<nlohmann::ordered_json> configuration_in_one_look(cdp::Browser& browser) {
    nlohmann::ordered_json locators = nlohmann::ordered_json::array();
    // The script receives these as a plain array without names, so the order carries the meaning.
    for (const char* name : {"active_pair", "active_trade_payout_percentage", "active_trade_time_value"}) {
        const cdp::Locator where = locator(name);
        locators.push_back({{"kind", where.kind == cdp::Locator::Kind::css ? "css" : "xpath"}, {"text", where.text}});
    }
    nlohmann::ordered_json texts;
    // These two error types lead to the stepwise read; any other exception leaves the function.
    try {
        texts = sessionlink_detail::execute(browser, READ_TRADE_CONFIGURATION_TEXTS_SCRIPT,
                                            {cdp::CallArgument(locators)});
    } catch (const BrowserAutomationError&) {
        return std::nullopt;
    } catch (const BrowserSessionError&) {
        return std::nullopt;
    }
    // Four texts come back for three controls: the asset, the asset read again, the payout and the
    // time.
    if (!texts.is_array() || texts.size() != 4) return std::nullopt;
    for (const auto& text : texts) {
        if (!text.is_string()) return std::nullopt;
    }
    const std::string asset = normalize_whitespace(_control_text(texts[0].get<std::string>()));
    const std::string asset_again = normalize_whitespace(_control_text(texts[1].get<std::string>()));
    // Two differing readings of the asset also lead to the stepwise read.
    if (asset.empty() || asset_again != asset) return std::nullopt;
    // From here on there is no falling back: a payout that cannot be parsed raises its error to
    // the caller.
    const double percent = _parse_percentage(_control_text(texts[2].get<std::string>()));
    return configuration_record(asset, percent, _control_text(texts[3].get<std::string>()));
}

}  // namespace

// The timeout applies to the stepwise read, where each of the three waits gets all of it; the
// single look does not use it.
nlohmann::ordered_json read_trade_configuration_state(cdp::Browser& browser, double timeout) {
    return failure_boundary("read the Varnix trade configuration", [&] {
        if (auto state = configuration_in_one_look(browser)) return *state;
        const auto pair = _wait_for_one(browser, "active_pair", timeout);
        if (!pair) throw BrowserTimeoutError("Timed out waiting for the Varnix active asset.");
        const std::string asset = normalize_whitespace(_element_text(*pair));
        if (asset.empty()) throw BrowserAutomationError("The Varnix active asset is empty.");

        const auto payout = _wait_for_one(browser, "active_trade_payout_percentage", timeout);
        const auto time = _wait_for_one(browser, "active_trade_time_value", timeout);
        if (!payout || !time) throw BrowserTimeoutError("Timed out waiting for the Varnix trade configuration.");

        // Both texts are taken before the asset is read again, so a switch of asset at any moment
        // of the read shows as a changed asset instead of a payout paired with the wrong asset.
        const std::string payout_text = _element_text(*payout);
        const std::string time_text = _element_text(*time);

        // Looks with a timeout of 0, since waiting here would widen the gap between the two
        // readings. A control that has vanished gives an empty name and is reported as a changed
        // asset.
        const auto pair_again = _find_one(browser, "active_pair", std::nullopt, 0);
        const std::string asset_again = pair_again ? normalize_whitespace(_element_text(*pair_again)) : "";
        if (asset_again.empty() || asset_again != asset)
            throw BrowserAutomationError("The active Varnix asset changed while its trade configuration was being read.");

        // The payout is parsed after the asset check, so an unreadable payout during a switch is
        // reported as the switch.
        return configuration_record(asset, _parse_percentage(payout_text), time_text);
    });
}

}  // namespace varnix::tradeform
