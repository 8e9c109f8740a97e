/*
 * Reads the Time and Amount controls into snapshots and judges readiness from the snapshot fields
 * alone, without touching the page again. The wait functions take a new snapshot per round and
 * hand back the last one, so the caller repeats the readiness test to tell success from timeout.
 * The dollar markers gathered for Amount serve the diagnostics only; its readiness depends on the
 * title.
 */
#include "browser/sessionlink/control_readiness.hpp"

#include <algorithm>
#include <cctype>

#include "browser/sessionlink/element_routines.hpp"
#include "browser/sessionlink/page_bridge.hpp"
#include "browser/sessionlink/wait_loop.hpp"
#include "foundation/operational_logger.hpp"

namespace varnix {
namespace {

bool contains(const std::string& text, const char* fragment) { return text.find(fragment) != std::string::npos; }

// Needs text that is already folded, because the search is case sensitive: "USD" passed in
// directly would not match.
bool has_dollar_marker(const std::string& folded) { return contains(folded, "usd") || contains(folded, "dollar"); }

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    // Keeps absent and empty apart in the JSON: nullopt becomes null, while an empty string stays
    // "" and a count of zero stays 0.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string _casefold(std::string text) {
    // The unsigned char parameter matters for UTF-8 page text: a byte above 127 could otherwise
    // reach std::tolower as a negative value, which is undefined behaviour.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string _element_property(const cdp::Element& element, const std::string& name) {
    try {
        // The property name travels as a call argument and is not spliced into the script, so it
        // needs no quoting. Values that are not strings come back as "".
        const cdp::ScriptResult result = element.call_function(
            "function (name) { var v = this[name]; return typeof v === 'string' ? v : ''; }", {name});
        return result.value.is_string() ? result.value.get<std::string>() : std::string();
    } catch (...) {
        const auto failure = std::current_exception();
        // Only failures recognised as coming from the browser are translated; anything else, such
        // as a programming error, leaves with its own type.
        if (!sessionlink_detail::is_browser_failure(failure)) throw;
        std::rethrow_exception(_translate("read a Varnix control attribute", failure));
    }
}

TimeControlSnapshot _time_control_snapshot(cdp::Browser& browser) {
    const auto blocks = _find_trade_control_blocks(browser);
    if (!blocks) return {};
    // This search accepts a title that merely contains "time", while _time_control_is_ready wants
    // exactly "time". A block titled "UTC time" is therefore found but not ready, which is the
    // state in which time_control clicks it.
    const auto block = _find_block_by_title(browser, *blocks, "time");
    if (!block) return {};
    TimeControlSnapshot snapshot;
    snapshot.block = block;
    // A title that is absent at this second lookup leaves the string empty, so the snapshot simply
    // counts as not ready.
    if (const auto title = _find_one(browser, "trade_control_title", block)) snapshot.title = _element_text(*title);
    snapshot.has_time_value = _find_one(browser, "trade_time_value", block).has_value();
    return snapshot;
}

bool _time_control_is_ready(const TimeControlSnapshot& snapshot) {
    return _casefold(snapshot.title) == "time" && snapshot.has_time_value;
}

TimeControlSnapshot _wait_for_time_control_ready(cdp::Browser& browser, double timeout) {
    return sessionlink_detail::poll_until(timeout, [&] { return _time_control_snapshot(browser); },
                                          [](const TimeControlSnapshot& s) { return _time_control_is_ready(s); });
}

AmountControlSnapshot _amount_control_snapshot(cdp::Browser& browser) {
    // The dedicated selector comes first and the title search is the fallback. Within the
    // fallback, "amount" is tried over all blocks before "trade", so a block with Amount in its
    // title wins even if a Trade block stands earlier in the list.
    std::optional<cdp::Element> block = _find_one(browser, "amount_control_block");
    if (!block) {
        if (const auto blocks = _find_trade_control_blocks(browser)) {
            block = _find_block_by_title(browser, *blocks, "amount");
            if (!block) block = _find_block_by_title(browser, *blocks, "trade");
        }
    }
    if (!block) return {};

    const auto title = _find_one(browser, "trade_control_title", block);
    auto mode_control = _find_one(browser, "amount_type_button", block);
    // The button may sit outside the block, so the whole page is searched as a second try. Code
    // using mode_control must not assume that it is a descendant of block.
    if (!mode_control) mode_control = _find_one(browser, "amount_type_button");

    const auto attribute = [&](const char* name) {
        // Without a mode control the attribute fields become "" and not nullopt; nullopt is left
        // to the case where no block was found at all.
        return mode_control ? _element_attribute(*mode_control, name) : std::string();
    };
    const std::string class_text = attribute("class");
    const std::string aria_label = attribute("aria-label");
    const std::string data_currency = attribute("data-currency");
    const std::string data_type = attribute("data-type");
    const std::string inner_html = mode_control ? _element_property(*mode_control, "innerHTML") : std::string();
    // The spaces keep a marker from forming across two values: a class ending in "us" next to a
    // label starting with "dark" would otherwise read "usdark" and match "usd".
    const std::string marker =
        _casefold(class_text + " " + aria_label + " " + data_currency + " " + data_type + " " + inner_html);
    const auto indicators = _find_many(browser, "amount_currency_usd", block);

    AmountControlSnapshot snapshot;
    snapshot.block = block;
    snapshot.mode_control = mode_control;
    snapshot.title = title ? _element_text(*title) : std::string();
    snapshot.has_amount_input = _find_one(browser, "amount_input", block).has_value();
    // The flag and the count can differ: a data-currency of "USD" with no indicator element in the
    // block gives true with a count of 0.
    snapshot.has_dollar_indicator = !indicators.empty() || has_dollar_marker(marker);
    snapshot.dollar_indicator_count = static_cast<int>(indicators.size());
    snapshot.amount_type_text = mode_control ? _element_text(*mode_control) : std::string();
    snapshot.amount_type_class = class_text;
    snapshot.amount_type_aria_label = aria_label;
    snapshot.amount_type_data_currency = data_currency;
    snapshot.amount_type_data_type = data_type;
    snapshot.amount_type_inner_html_has_dollar_marker = has_dollar_marker(_casefold(inner_html));
    return snapshot;
}

// A block titled "Trade" can be found by the snapshot but fails here, and that is what tells
// amount_control to switch the mode.
bool _amount_control_is_ready(const AmountControlSnapshot& snapshot) { return _casefold(snapshot.title) == "amount"; }

AmountControlSnapshot _wait_for_amount_control_ready(cdp::Browser& browser, double timeout) {
    return sessionlink_detail::poll_until(timeout, [&] { return _amount_control_snapshot(browser); },
                                          [](const AmountControlSnapshot& s) { return _amount_control_is_ready(s); });
}

nlohmann::ordered_json _amount_control_diagnostics(const AmountControlSnapshot* snapshot) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    // Every key is written even for a null snapshot, so the record keeps the same ten fields
    // whatever was read.
    const auto put = [&](const char* key, nlohmann::ordered_json value) {
        fields[key] = snapshot ? std::move(value) : nlohmann::ordered_json(nullptr);
    };
    // Stands in for a null snapshot so that the field reads below have an object to refer to; put
    // then discards those values and writes null. It must live as long as the reference s.
    const AmountControlSnapshot empty;
    const AmountControlSnapshot& s = snapshot ? *snapshot : empty;
    put("title", s.title);
    put("has_amount_input", s.has_amount_input);
    put("has_dollar_indicator", s.has_dollar_indicator);
    put("dollar_indicator_count", or_null(s.dollar_indicator_count));
    put("amount_type_text", or_null(s.amount_type_text));
    put("amount_type_class", or_null(s.amount_type_class));
    put("amount_type_aria_label", or_null(s.amount_type_aria_label));
    put("amount_type_data_currency", or_null(s.amount_type_data_currency));
    put("amount_type_data_type", or_null(s.amount_type_data_type));
    put("amount_type_inner_html_has_dollar_marker", or_null(s.amount_type_inner_html_has_dollar_marker));
    return {{"amount_control", std::move(fields)}};
}

void _log_amount_control_diagnostics(const AmountControlSnapshot* snapshot) {
    (void)log_app_event("startup_amount_control_diagnostics", std::string("default_state"),
                        _amount_control_diagnostics(snapshot), "ERROR");
}

}  // namespace varnix
