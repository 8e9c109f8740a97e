// The payout-pause monitor's samples, the market-condition queries, and the binding of the bridge
// into the entry gate's window seam.
#include <cmath>

#include "analysis/steadiness/market_stability.hpp"
#include "foundation/values.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "recovery/observation_bridge.hpp"
#include "recovery/observation_bridge_values.hpp"

namespace varnix {
namespace {

using namespace observation_bridge;

// Age limit for handing a stream quote to the payout dialog's monitor. With nothing this fresh the
// lookup returns null.
constexpr double PAUSE_SAMPLE_FRESHNESS_SECONDS = 0.5;

}  // namespace

// Null means there is nothing to reuse: no stream, no current quote for the session's asset within
// the age limit, or a quote that did not come from the chart. The caller is then free to read the
// page itself. A returned sample carries a marker that record_percentage_pause_market_sample uses
// to avoid storing it a second time.
Json get_percentage_pause_session_sample(ObservationWindow& window) {
    auto& stream = window.session_market_observations();
    if (!stream) return nullptr;
    const auto latest = stream->latest_current(optional_text(window.session_market_observation_asset()),
                                               PAUSE_SAMPLE_FRESHNESS_SECONDS, window.monotonic());
    if (!latest || !latest->price_source || *latest->price_source != "chart_quote") return nullptr;
    Json sample = Json::object();
    sample["price"] = latest->price;
    sample["local_time"] = json_or_null(latest->monotonic_timestamp);
    sample["market_meter"] = json_or_null(latest->market_meter);
    sample["chart_symbol"] = json_or_null(latest->chart_symbol);
    sample["price_source"] = "chart_quote";
    sample["_session_observation_reused"] = true;
    return sample;
}

// Holds the confluence context lock, where the window has one, over both the storing and the
// context update. The underscored function takes no such lock itself, so a direct caller has to
// hold it already.
void record_percentage_pause_market_sample(ObservationWindow& window, const Json& sample) {
    if (auto* lock = window.confluence_context_lock()) {
        std::lock_guard guard(*lock);
        _record_percentage_pause_market_sample(window, sample);
        return;
    }
    _record_percentage_pause_market_sample(window, sample);
}

void _record_percentage_pause_market_sample(ObservationWindow& window, const Json& sample) {
    // The admission check comes before anything else, so a refused sample changes neither the
    // stream nor the context.
    if (!_is_admitted_chart_quote(sample)) return;
    // Only a marker that is exactly true counts; a sample with any other value there is treated as
    // a new quote and offered to the stream.
    const bool reused = value_of(sample, "_session_observation_reused") == true;
    Json copy = sample;
    // The marker is a message between these two functions and is removed before the sample is
    // stored or added to the context.
    copy.erase("_session_observation_reused");
    if (!reused) {
        // A quote taken from the stream is already stored and measured: never twice.
        const Json stored = record_special_session_observation(window, copy, "paused", "percentage_dialog_monitor");
        // With a stream present, null means the quote was not stored, and it must not enter the
        // context either. Without a stream there is nowhere to store it, so the quote still goes
        // on to the context.
        if (window.session_market_observations() && stored.is_null()) return;
    }
    if (window.trade_style() != "Confluence") return;
    const double context_seconds = get_confluence_context_window(get_confluence_observation_window(window));
    const Json time = value_of(copy, "local_time");
    // A missing or zero time is replaced by the current clock for the context only. The stream was
    // given the sample earlier, with its time as it came.
    if (time.is_null() || (time.is_number() && time.get<double>() == 0.0)) copy["local_time"] = window.monotonic();
    // The context update works on traces, so the single quote is wrapped as a trace with one
    // sample.
    update_confluence_context_trace(window, Json{{"samples", Json::array({std::move(copy)})}}, context_seconds);
}

Json get_market_stability_snapshot(ObservationWindow& window) {
    const auto& monitor = window.market_stability_monitor();
    // A temporary monitor supplies the snapshot of a monitor that has seen nothing, so callers get
    // the usual shape instead of null.
    if (!monitor) return MarketStabilityMonitor().latest_snapshot();
    return monitor->latest_snapshot();
}

// Finds the stream's newest current quote and returns the stability condition measured at that
// very quote, or null if the two don't belong together. The freshness limit comes from the
// argument, then the window's own setting, then the stream's default. Without a stream the plain
// snapshot is returned, which lacks the epoch and sequence added below.
Json get_current_market_condition(ObservationWindow& window, const Json& freshness_seconds) {
    auto& stream = window.session_market_observations();
    if (!stream) return get_market_stability_snapshot(window);
    Json freshness = freshness_seconds;
    if (freshness.is_null()) {
        if (const auto own = window.session_market_observation_freshness_seconds()) freshness = *own;
    }
    if (freshness.is_null()) freshness = json_or_null(stream->current_freshness_seconds);
    const auto observation =
        stream->latest_current(optional_text(window.session_market_observation_asset()), freshness, window.monotonic());
    if (!observation || !observation->monotonic_timestamp) return nullptr;
    // Zero distance accepts only a condition at the quote's own timestamp; a nearby older
    // condition would be passed off as current.
    Json condition = get_market_condition_at(window, *observation->monotonic_timestamp, 0.0);
    if (!condition.is_object()) return nullptr;
    // Both sides are compared by asset identity, since the monitor may still hold a condition
    // measured for another asset.
    if (canonical_asset_identity(value_of(condition, "asset")) != json_or_null(observation->asset)) return nullptr;
    const ObservationEpoch epoch = stream->current_epoch();
    const Json started = value_of(condition, "window_started_at");
    // A condition whose measuring window began before the epoch mixes in earlier quotes. With an
    // epoch begun at 100.0, a window started at 98.5 gives null, while one started at 100.0
    // passes.
    if (epoch.began_monotonic && started.is_number() && !started.is_boolean() &&
        started.get<double>() < *epoch.began_monotonic) {
        return nullptr;
    }
    // The asset, epoch and sequence come from the stream's quote, so a reader can trace the
    // condition back to one observation.
    condition["asset"] = json_or_null(observation->asset);
    condition["observation_epoch"] = observation->epoch;
    condition["observation_sequence"] = observation->sequence;
    return condition;
}

// Without a monitor the history is an empty array, so callers can loop over it, whereas the two
// single-result queries below return null.
Json get_market_stability_history(ObservationWindow& window) {
    const auto& monitor = window.market_stability_monitor();
    return monitor ? monitor->history() : Json::array();
}

Json get_market_condition_at(ObservationWindow& window, const Json& timestamp, const Json& max_distance_seconds) {
    const auto& monitor = window.market_stability_monitor();
    return monitor ? monitor->condition_at(timestamp, max_distance_seconds) : Json(nullptr);
}

Json summarize_market_stability_window(ObservationWindow& window, const Json& start_timestamp,
                                       const Json& end_timestamp) {
    const auto& monitor = window.market_stability_monitor();
    return monitor ? monitor->summarize_window(start_timestamp, end_timestamp) : Json(nullptr);
}

// The operations keep a plain pointer to the window and look its state up on each call, so later
// changes to switches or settings take effect without binding again. The window has to outlive the
// operations. The two that capture nothing work from their arguments alone.
void bind_observation_bridge_direction_operations(DirectionWindowOperations& operations, ObservationWindow& window) {
    ObservationWindow* w = &window;
    operations.get_oscillate_recent_price_history_trace = [w](SettlementCycle& cycle) {
        return get_oscillate_recent_price_history_trace(*w, cycle);
    };
    operations.whipsaw_protection_is_enabled = [w] { return whipsaw_protection_is_enabled(*w); };
    operations.assess_whipsaw_protection = [w](const MarketTrace& trace) { return assess_whipsaw_protection(*w, trace); };
    operations.apply_whipsaw_assessment_to_cycle = [](Json& record, const Json& assessment) {
        apply_whipsaw_assessment_to_cycle(record, assessment);
    };
    operations.get_whipsaw_trade_seconds = [w] { return get_whipsaw_trade_seconds(*w); };
    operations.collect_special_market_trace = [w](double seconds, double interval, std::string_view phase,
                                                  std::string_view provenance) {
        return collect_special_market_trace(*w, seconds, interval, phase, provenance);
    };
    operations.get_confluence_observation_window = [w] { return get_confluence_observation_window(*w); };
    operations.get_confluence_context_window = [](double seconds) { return get_confluence_context_window(seconds); };
    operations.update_confluence_context_trace = [w](const MarketTrace& trace, double context_seconds) {
        return update_confluence_context_trace(*w, trace, context_seconds);
    };
}

}  // namespace varnix
