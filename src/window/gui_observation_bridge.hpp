// The trading window's side of the observation bridge: its ObservationWindow (a view over the
// window's own fields), the bridge's operations bound on the window's table under their names, and
// the bridge's five guard slots filled with the window's gates.
//
// Threads: the view reads the window's fields as the window's contract allows (atomics for the
// flags; the rest belongs to the worker while a session runs). Binding runs once, when the window
// unit composes its operations, before any worker exists.
#pragma once

#include <memory>

namespace varnix {

class ObservationWindow;
class TradingGUI;
struct PriceSourceComparisonValues;

// The comparison values of a reader's own context record (the payout dialog's chart-quote
// monitor, the in-trade sampler): the fields of the same names. Instantiated where the values'
// record (recovery/observation_bridge.hpp) is complete.
template <class Values = PriceSourceComparisonValues, class Context>
Values comparison_values_of(const Context& context) {
    Values values;
    values.expected_asset = context.expected_asset;
    values.phase = context.phase;
    values.provenance = context.provenance;
    values.trade_id = context.trade_id;
    values.cycle_index = context.cycle_index;
    values.read_started_monotonic = context.read_started_monotonic;
    values.read_completed_monotonic = context.read_completed_monotonic;
    values.read_started_at = context.read_started_at;
    values.read_completed_at = context.read_completed_at;
    return values;
}

// The view the window keeps as `_observation_window`; it must not outlive `gui`.
std::unique_ptr<ObservationWindow> make_observation_window(TradingGUI& gui);
// The window's view (built with the window).
ObservationWindow& observation_window(TradingGUI& gui);

// Binds the bridge's operations (all but configure_observation_guards, _is_admitted_chart_quote,
// _independent_price_history_samples and _oscillate_window_analysis) and fills the guard slots.
void bind_observation_bridge();

}  // namespace varnix
