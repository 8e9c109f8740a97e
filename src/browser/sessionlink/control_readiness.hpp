// Readiness of the trading panel's Time and Amount controls: each read from the live page into a
// snapshot, tested, and waited for after a click has rebuilt the panel. The element handles of a
// snapshot are valid only until the page re-renders; callers read a new snapshot after a click.
//
// No state: the functions run on the caller's thread; every page failure arrives translated from
// the element routines and passes unchanged.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/tab.hpp"

namespace varnix {

struct TimeControlSnapshot {
    std::optional<cdp::Element> block;
    std::string title;
    bool has_time_value = false;
};

// The empty snapshot holds block, mode_control, title, has_amount_input and has_dollar_indicator;
// the seven other fields are absent (nullopt), not empty.
struct AmountControlSnapshot {
    std::optional<cdp::Element> block;
    std::optional<cdp::Element> mode_control;
    std::string title;
    bool has_amount_input = false;
    bool has_dollar_indicator = false;
    std::optional<int> dollar_indicator_count;
    std::optional<std::string> amount_type_text;
    std::optional<std::string> amount_type_class;
    std::optional<std::string> amount_type_aria_label;
    std::optional<std::string> amount_type_data_currency;
    std::optional<std::string> amount_type_data_type;
    std::optional<bool> amount_type_inner_html_has_dollar_marker;
};

TimeControlSnapshot _time_control_snapshot(cdp::Browser& browser);
bool _time_control_is_ready(const TimeControlSnapshot& snapshot);
// The last snapshot read, ready or not; reads at least once.
TimeControlSnapshot _wait_for_time_control_ready(cdp::Browser& browser, double timeout);

AmountControlSnapshot _amount_control_snapshot(cdp::Browser& browser);
bool _amount_control_is_ready(const AmountControlSnapshot& snapshot);
AmountControlSnapshot _wait_for_amount_control_ready(cdp::Browser& browser, double timeout);

// {"amount_control": {the ten diagnostic fields}}, null for fields the snapshot lacks.
nlohmann::ordered_json _amount_control_diagnostics(const AmountControlSnapshot* snapshot);
// Writes the "startup_amount_control_diagnostics" event (ERROR, phase "default_state").
void _log_amount_control_diagnostics(const AmountControlSnapshot* snapshot);

// An in-page property of the element as text ("" when it is not text), e.g. innerHTML, which is
// no DOM attribute.
std::string _element_property(const cdp::Element& element, const std::string& name);

// ASCII case folding of page texts.
std::string _casefold(std::string text);

}  // namespace varnix
