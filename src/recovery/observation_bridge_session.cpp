// Session market observation: the cooperative observer's control, comparison evidence, quotes that
// other readers took, the authoritative asset and recovery epochs, and special traces.
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <vector>

#include "analysis/steadiness/market_stability.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "observation/price_source_comparison.hpp"
#include "observation/price_source_comparison_stream.hpp"
#include "observation/session_market_observation_controller.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "recovery/observation_bridge.hpp"
#include "recovery/observation_bridge_values.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"
#include "trading/tradeworks/price_sampler.hpp"
#include "trading/tradeworks/price_trace_analysis.hpp"

namespace varnix {
namespace {

using namespace observation_bridge;

// A phase as its vocabulary value ("WHIPSAW" -> "whipsaw"); other text stays as given.
std::string phase_value(std::string_view phase) {
    if (const auto known = observation_phase_from_text(phase)) return std::string(observation_phase_value(*known));
    return std::string(phase);
}

// Turns an absent value into JSON null, so that the recorder can treat "not given" and "given as
// null" alike with a single null test.
Json given(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

// The collector of the window's trade session: created when missing, reset when it belongs to
// another session (which drops that session's records).
PriceSourceComparisonStream& session_comparisons(ObservationWindow& window) {
    auto& collector = window.price_source_comparisons();
    // The normalized id is used both for the comparison and for the resets. Comparing the raw id
    // with a stored normalized one could look like a session change on every call and drop the
    // records each time.
    const auto session = normalized_text(optional_text(window.trade_session_id()));
    if (!collector) {
        // The new collector is reset at once, so it belongs to the session before its first record
        // arrives.
        collector = std::make_unique<PriceSourceComparisonStream>();
        collector->reset(optional_text(session));
    } else if (collector->session_id() != session) {
        collector->reset(optional_text(session));
    }
    return *collector;
}

// Without a stream there is no epoch; comparisons are then still recorded, with null epoch fields.
std::optional<ObservationEpoch> current_epoch_of(ObservationWindow& window) {
    auto& stream = window.session_market_observations();
    if (!stream) return std::nullopt;
    return stream->current_epoch();
}

PriceSourceComparisonValues values_of(const ComparisonContext& context) {
    // A null in the controller's context becomes an unset value, which lets the recorder put in
    // its own default for the expected asset and the cycle index. The context's epoch fields are
    // not carried over, because the recorder reads the epoch from the stream.
    const auto set = [](const Json& value) { return value.is_null() ? std::optional<Json>() : value; };
    PriceSourceComparisonValues values;
    values.expected_asset = set(context.expected_asset);
    values.phase = set(context.phase);
    values.provenance = set(context.provenance);
    values.trade_id = set(context.trade_id);
    values.cycle_index = set(context.cycle_index);
    values.read_started_monotonic = set(context.read_started_monotonic);
    values.read_completed_monotonic = set(context.read_completed_monotonic);
    values.read_started_at = set(context.read_started_at);
    values.read_completed_at = set(context.read_completed_at);
    return values;
}

// The sampler's form of the same conversion. Phase, provenance and the wall-clock times are
// wrapped and so count as given even when their text is empty.
PriceSourceComparisonValues values_of(const SamplerComparisonContext& context) {
    PriceSourceComparisonValues values;
    values.expected_asset = context.expected_asset;
    values.phase = Json(context.phase);
    values.provenance = Json(context.provenance);
    values.trade_id = context.trade_id;
    values.cycle_index = context.cycle_index;
    values.read_started_monotonic = context.read_started_monotonic;
    values.read_completed_monotonic = context.read_completed_monotonic;
    values.read_started_at = Json(context.read_started_at);
    values.read_completed_at = Json(context.read_completed_at);
    return values;
}

// Wraps the mutex as two callables for the sampler. They refer to the mutex, which must outlive
// them, and each successful try must be matched by one unlock, since a recursive mutex can be
// taken again by the thread that holds it.
TryLock try_lock_of(std::recursive_mutex& mutex) {
    return TryLock{[&mutex] { return mutex.try_lock(); }, [&mutex] { mutex.unlock(); }};
}

}  // namespace

// Creates the monitor on first use. No admission check is made here, so a caller that needs one
// must do it before passing the sample.
Json record_market_stability_sample(ObservationWindow& window, const Json& sample) {
    auto& monitor = window.market_stability_monitor();
    if (!monitor) monitor = std::make_unique<MarketStabilityMonitor>();
    return monitor->record(sample);
}

Json record_price_source_comparison(ObservationWindow& window, const Json& comparison,
                                    const PriceSourceComparisonValues& values) {
    // Comparisons are supporting evidence, so a standard exception while gathering or storing one
    // ends in a null result and does not interrupt the quote reading that reported it.
    try {
        auto& collector = session_comparisons(window);
        const auto epoch = current_epoch_of(window);
        Json expected = given(values.expected_asset);
        // The expected asset is the caller's value, else the label of the current epoch, else the
        // window's remembered asset. An empty epoch label counts as missing and leads on to the
        // remembered asset.
        if (expected.is_null()) {
            const auto label = epoch ? epoch->asset_label : std::nullopt;
            expected = label && !label->empty() ? Json(*label) : optional_text(window.session_market_observation_asset());
        }
        Json cycle_index = given(values.cycle_index);
        if (cycle_index.is_null()) cycle_index = window.trade_cycle_index();
        ComparisonContext context;
        context.expected_asset = std::move(expected);
        // Epoch number and reason come from the stream at the time of recording, so a comparison
        // is filed under the epoch current now, whatever the caller believed it to be.
        context.observation_epoch = epoch ? Json(epoch->epoch) : Json(nullptr);
        context.observation_epoch_reason = epoch ? optional_text(epoch->reason) : Json(nullptr);
        context.phase = given(values.phase);
        context.provenance = given(values.provenance);
        context.trade_id = given(values.trade_id);
        context.cycle_index = std::move(cycle_index);
        context.read_started_monotonic = given(values.read_started_monotonic);
        context.read_completed_monotonic = given(values.read_completed_monotonic);
        context.read_started_at = given(values.read_started_at);
        context.read_completed_at = given(values.read_completed_at);
        return collector.record(comparison, context);
    } catch (const std::exception&) {
        return nullptr;
    }
}

Json record_price_source_read_prevented(ObservationWindow& window, const std::string& reason,
                                        const ReadPreventedValues& values) {
    const auto session = window.trade_session_id();
    // Without a trade session there is nothing to file the marker under, so none is made.
    if (!session || session->empty()) return nullptr;
    // One instant serves as both start and end of the read: no reader ran, so the record shows a
    // read of zero length.
    const double now = window.monotonic();
    const std::string at = local_iso_now();
    Json diagnostics = Json::object();
    diagnostics["result"] = "reader_not_attempted";
    diagnostics["reader_invoked"] = false;
    diagnostics["reader_attempted"] = false;
    // Ownership is tested first. With both an ownership state and a suspension reason given, the
    // state is "blocked_by_view_ownership", while both values are still stored below.
    diagnostics["read_execution_state"] = !values.ownership_state.is_null()     ? "blocked_by_view_ownership"
                                          : !values.suspension_reason.is_null() ? "skipped_due_to_suspension"
                                                                                : "not_attempted";
    diagnostics["not_attempted_reason"] = reason;
    diagnostics["suspension_reason"] = values.suspension_reason;
    diagnostics["ownership_state"] = values.ownership_state;
    diagnostics["view_state"] = values.view_state;
    PriceSourceComparisonValues context;
    context.expected_asset = values.expected_asset;
    context.phase = Json(values.phase);
    context.provenance = Json(values.provenance);
    context.trade_id = values.trade_id;
    context.cycle_index = values.cycle_index;
    context.read_started_monotonic = now;
    context.read_completed_monotonic = now;
    context.read_started_at = at;
    context.read_completed_at = at;
    // A prevented read goes through the same path as a real comparison, with null in place of the
    // quote, so it gets the same epoch, asset and cycle defaults.
    return record_price_source_comparison(window, build_price_source_comparison(nullptr, diagnostics), context);
}

Json record_active_trade_session_observation(ObservationWindow& window, const SettlementCycle* cycle,
                                             const Json& sample) {
    try {
        auto& stream = window.session_market_observations();
        // Refused samples leave before the asset is examined, so they cannot start a new epoch.
        if (!stream || !_is_admitted_chart_quote(sample)) return nullptr;
        Json configuration = cycle ? cycle->get("active_configuration_before") : Json(nullptr);
        if (!configuration.is_object()) configuration = Json::object();
        // The asset is settled in steps: the submitted trade's value, then the configuration's
        // "asset", then its "pair". The second test below covers a submitted value that is present
        // but empty: with an empty submitted asset and the pair "EURUSD", the quote is filed under
        // "EURUSD".
        Json fallback = value_of(configuration, "asset");
        if (!truthy(fallback)) fallback = value_of(configuration, "pair");
        Json asset = submitted_value(cycle, "asset", fallback);
        if (!truthy(asset)) asset = fallback;
        if (truthy(asset)) {
            // Must come before the recording, so that the first quote after an asset change falls
            // into the new asset's epoch. The change is timed by the quote's own time, not by the
            // window's clock. With no asset known, the epoch is left as it is.
            stream->ensure_current_asset(asset, value_of(sample, "local_time"), nullptr, "authoritative_asset_change");
        }
        ObservationContext context;
        context.asset = truthy(asset) ? asset : Json(nullptr);
        context.trade_id = cycle ? submitted_value(cycle, "trade_id") : Json(nullptr);
        context.phase = "active_trade";
        context.provenance = "active_trade_sampler";
        const auto stored = stream->record(sample, context);
        return stored ? observation_as_dict(*stored) : Json(nullptr);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool start_session_market_observation(ObservationWindow& window) {
    auto& stream = window.session_market_observations();
    // An existing stream is kept, so the quotes already recorded outlive the replacement of the
    // controller.
    if (!stream) stream = std::make_unique<SessionMarketObservationStream>();
    session_comparisons(window);
    auto& controller = window.session_market_observation_controller();
    // The previous controller is stopped before a new one takes its place, so that two observers
    // do not work on the same stream and browser lock.
    if (controller) controller->stop("superseded_by_new_session");

    SessionMarketObservationControllerOptions options;
    // The callbacks hold the window by reference, so the window must outlive the controller. The
    // driver is fetched for each read, which picks up a replaced browser session; a missing one is
    // reported as a read without a sample.
    options.sample_reader = [&window](const Json& expected_asset) {
        const auto driver = window.driver();
        if (!driver) return ObservationRead{nullptr, Json{{"result", "browser_session_unavailable"}}};
        auto [sample, diagnostics] = read_chart_quote_sample_with_diagnostics(*driver, expected_asset);
        return ObservationRead{std::move(sample), std::move(diagnostics)};
    };
    options.market_stability_callback = [&window](const Json& sample) { record_market_stability_sample(window, sample); };
    // The observer's comparisons are sent through the window's recorder, so they share one
    // collector with those from other readers.
    options.comparison_callback = [&window](const Json& comparison, const ComparisonContext& context) {
        record_price_source_comparison(window, comparison, values_of(context));
    };
    options.driver_access_lock = &window.driver_access_lock();
    const double interval = window.session_market_observation_interval_seconds();
    // Replaces NaN and infinity with the default. Finite values, zero and negative ones included,
    // are passed on unchanged.
    options.interval_seconds = std::isfinite(interval) ? interval : DEFAULT_SESSION_MARKET_OBSERVATION_INTERVAL_SECONDS;
    options.monotonic_clock = [&window] { return window.monotonic(); };
    controller = std::make_unique<SessionMarketObservationController>(*stream, std::move(options));
    // A flag left over from an earlier recovery would make the next state update suspend the new
    // controller straight away.
    window.session_market_observation_recovery_pending() = false;
    return controller->start(optional_text(window.trade_session_id()));
}

bool suspend_session_market_observation(ObservationWindow& window, const std::string& reason) {
    auto& controller = window.session_market_observation_controller();
    if (!controller) return false;
    // State and reason are taken before and after the call, because a successful suspension alone
    // does not tell whether anything changed.
    const auto before = controller->state_and_reason();
    const bool suspended = controller->suspend(reason.empty() ? Json(nullptr) : Json(reason));
    const auto after = controller->state_and_reason();
    // State updates may ask for the same suspension again and again. Suspending a running
    // controller for "trade_lifecycle" writes one marker, repeating it writes none, and a change
    // of the stored reason writes another.
    const bool changed = before.first != "suspended" || before.second != after.second;
    if (suspended && after.first == "suspended" && changed) {
        // The controller receives null for an empty reason, whereas the marker needs a readable
        // text and uses this general one.
        const std::string text = reason.empty() ? "higher_priority_work" : reason;
        ReadPreventedValues values;
        values.suspension_reason = text;
        record_price_source_read_prevented(window, text, values);
    }
    return suspended;
}

bool resume_session_market_observation(ObservationWindow& window) {
    auto& controller = window.session_market_observation_controller();
    return controller ? controller->resume() : false;
}

// The controller decides whether a read is due. A null result can mean that there is no controller
// or that no quote was stored, so it is not a sign of failure.
Json observe_session_market_if_due(ObservationWindow& window) {
    auto& controller = window.session_market_observation_controller();
    if (!controller) return nullptr;
    const auto stored = controller->observe_if_due("idle", optional_text(window.session_market_observation_asset()));
    return stored ? observation_as_dict(*stored) : Json(nullptr);
}

// The stopped controller stays in the window, so its diagnostics can still be fetched afterwards.
bool stop_session_market_observation(ObservationWindow& window, const std::string& reason) {
    auto& controller = window.session_market_observation_controller();
    return controller ? controller->stop(reason) : false;
}

Json get_session_market_observation_diagnostics(ObservationWindow& window) {
    auto& controller = window.session_market_observation_controller();
    return controller ? to_json(controller->diagnostics()) : Json(nullptr);
}

// Gives the first reason that applies, so the order sets the precedence: a stopped window in the
// middle of a page recovery reports "session_inactive". No value means that observation may run.
std::optional<std::string> session_market_observation_suspension_reason(ObservationWindow& window) {
    if (!window.is_running() || window.is_stopped()) return "session_inactive";
    // This flag is raised when a recovery epoch begins; the next check covers a pause of result
    // recovery. Both report the same reason, so passing from one to the other does not look like a
    // new suspension.
    if (window.session_market_observation_recovery_pending()) return "target_page_recovery";
    if (window.is_result_recovery_paused()) return "target_page_recovery";
    if (window.has_active_balance_lifecycle()) return "trade_lifecycle";
    // The guard is optional. When none is installed, connection stability does not hold
    // observation back.
    const auto& gate = observation_guards().connection_stability_blocks_new_trades;
    if (gate && gate(window)) return "connection_recovery";
    return std::nullopt;
}

// Brings the controller in line with the window's present state and returns whether observation
// may run. True does not mean that a quote was read or stored.
bool update_session_market_observation_state(ObservationWindow& window, bool collect) {
    if (const auto reason = session_market_observation_suspension_reason(window)) {
        suspend_session_market_observation(window, *reason);
        return false;
    }
    // Resuming comes before the read, which would otherwise be asked of a controller that may
    // still be suspended from an earlier update.
    resume_session_market_observation(window);
    if (collect) observe_session_market_if_due(window);
    return true;
}

Json set_session_market_observation_asset(ObservationWindow& window, const Json& asset_label,
                                          const std::string& reason) {
    auto& stream = window.session_market_observations();
    if (!stream) return nullptr;
    const auto canonical = canonical_asset_identity(asset_label);
    // A label without a recognisable asset changes nothing: the remembered asset, the epoch and a
    // pending recovery stay, and the current epoch is returned.
    if (!canonical) return epoch_as_dict(stream->current_epoch());
    window.session_market_observation_asset() = canonical;
    // The stream gets the label as given, while the window remembers its canonical form.
    const ObservationEpoch epoch = stream->ensure_current_asset(asset_label, window.monotonic(), nullptr, reason);
    // A confirmed asset ends the recovery, so the next state update may resume observation.
    window.session_market_observation_recovery_pending() = false;
    return epoch_as_dict(epoch);
}

Json begin_session_market_observation_epoch(ObservationWindow& window, const std::string& reason, const Json& asset) {
    auto& stream = window.session_market_observations();
    if (!stream) return nullptr;
    // Observation is suspended before the epoch changes, so that the observer does not go on
    // reading the page while it is being recovered.
    suspend_session_market_observation(window, "target_page_recovery");
    // The asset is the caller's, else the one the window remembers, else that of the epoch about
    // to end, so a recovery that names no asset carries on with the known one.
    Json chosen = asset;
    if (chosen.is_null()) chosen = optional_text(window.session_market_observation_asset());
    if (chosen.is_null()) chosen = optional_text(stream->current_epoch().asset);
    const ObservationEpoch epoch = stream->begin_epoch(chosen, window.monotonic(), nullptr, reason);
    // The window adopts whatever asset the new epoch settled on, including none, so that the two
    // agree.
    window.session_market_observation_asset() = epoch.asset;
    // Stays set until an asset is confirmed or observation is started anew; until then state
    // updates keep the controller suspended.
    window.session_market_observation_recovery_pending() = true;
    // Written after the new epoch has begun, so this marker carries the new epoch's number. A
    // marker from the suspension above, written when that changed the state, still belongs to the
    // previous epoch.
    ReadPreventedValues marker;
    marker.phase = "recovery";
    marker.provenance = "session_market_observation_epoch";
    marker.suspension_reason = "target_page_recovery";
    record_price_source_read_prevented(window, "target_page_recovery", marker);
    return epoch_as_dict(epoch);
}

// Tries to answer a trace request from quotes already in the session stream. An empty trace means
// that they are too old, too few or too short in span, and the caller must sample afresh.
MarketTrace get_special_session_observation_trace(ObservationWindow& window, const Json& window_seconds,
                                                  const Json& sample_interval) {
    auto& stream = window.session_market_observations();
    if (!stream) return {};
    const auto seconds_value = to_float(window_seconds);
    const auto interval_value = to_float(sample_interval);
    // NaN has to be refused before the limits below: std::max(0.0, NaN) yields 0.0, so an unusable
    // window length would silently become a window of no length.
    if (!seconds_value || !interval_value || std::isnan(*seconds_value) || std::isnan(*interval_value)) return {};
    const double seconds = std::max(0.0, *seconds_value);
    // The lower limit also keeps the division by the interval further down away from zero.
    const double interval = std::max(0.05, *interval_value);

    const double now = window.monotonic();
    // The newest quote may be one and a half intervals old, but at least half a second is allowed:
    // 1.5 s for an interval of 1 s, 0.5 s for 0.2 s.
    const auto latest = stream->latest_current(optional_text(window.session_market_observation_asset()),
                                               std::max(0.5, 1.5 * interval), now);
    if (!latest) return {};
    const ObservationEpoch epoch = stream->current_epoch();
    if (!epoch.asset) return {};
    auto quotes = chart_quotes_in(*stream, now - seconds, now, epoch.epoch, *epoch.asset);
    // Rounds up while forgiving a tiny rounding error: 10 s at 3 s gives 3.33 and needs 4 quotes,
    // 10 s at 1 s needs 10, and a quotient a hair above 10 still needs 10. Two is the minimum,
    // since one quote spans no time.
    const auto required = std::max<std::int64_t>(2, static_cast<std::int64_t>(std::floor(seconds / interval + 0.999999)));
    if (static_cast<std::int64_t>(quotes.size()) < required) return {};
    // The window must end with the very quote that passed the freshness test. Sequence numbers are
    // compared because two quotes can share a time.
    if (quotes.back().sequence != latest->sequence) return {};

    // The analysis of the quotes' sample records, worked out from their numbers (no price texts,
    // times made strictly increasing); the quotes stand for the sample records, which are built
    // only for the trace's JSON form.
    std::vector<double> prices;
    std::vector<double> times;
    prices.reserve(quotes.size());
    times.reserve(quotes.size());
    for (const auto& quote : quotes) {
        prices.push_back(quote.price);
        times.push_back(quote.monotonic_timestamp);
    }
    make_sample_times_increasing(times);
    const double observed = times.size() > 1 ? std::max(0.0, times.back() - times.front()) : 0.0;
    // A sufficient count is not enough if the quotes are bunched together. A 10 s window needs 8 s
    // between first and last: ten quotes one second apart span 9 s and pass, ten within 5 s do
    // not.
    if (observed < 0.8 * seconds) return {};
    // The quotes can be moved here because their prices and times have already been copied into
    // the two vectors.
    return MarketTrace::of_session_quotes(price_trace_statistic_values(prices, times, true, std::nullopt), epoch.epoch,
                                          std::move(quotes));
}

Json record_special_session_observation(ObservationWindow& window, const Json& sample, std::string_view phase,
                                        std::string_view provenance) {
    // Checked before either destination is touched, so a refused sample reaches neither the stream
    // nor the stability monitor.
    if (!_is_admitted_chart_quote(sample)) return nullptr;
    try {
        auto& stream = window.session_market_observations();
        // Without a stream the monitor still gets the quote, and its own result is returned in
        // place of an observation.
        if (!stream) return record_market_stability_sample(window, sample);
        ObservationContext context;
        context.asset = optional_text(window.session_market_observation_asset());
        context.phase = phase_value(phase);
        context.provenance = std::string(provenance);
        // The quote is filed under the remembered asset, and no asset change is declared here as
        // it is for an active trade.
        const auto stored = stream->record(sample, context);
        if (!stored) return nullptr;
        // Comes after the stream's decision, so a quote that the stream turns down does not
        // influence the stability judgement either.
        record_market_stability_sample(window, sample);
        return observation_as_dict(*stored);
    } catch (const std::exception&) {
        return nullptr;
    }
}

MarketTrace collect_special_market_trace(ObservationWindow& window, double window_seconds, double sample_interval,
                                         std::string_view phase, std::string_view provenance) {
    // Existing quotes are tried first, which saves a wait of the whole window and leaves the
    // browser alone.
    if (MarketTrace reused = get_special_session_observation_trace(window, window_seconds, sample_interval);
        !reused.is_null()) {
        return reused;
    }
    const auto driver = window.driver();
    // With no browser session, the analysis of an empty sample list is returned, so the caller
    // gets an ordinary analysis result and not a null trace.
    if (!driver) return analyze_price_trace_samples(Json::array());
    // Phase and provenance are copied into strings for the callback, because the views might not
    // live as long as the options that hold it.
    const std::string phase_text = phase_value(phase);
    const std::string provenance_text(provenance);
    PriceSamplerOptions options;
    options.duration_seconds = window_seconds;
    options.sample_interval = sample_interval;
    options.final_window_seconds = 0.0;
    options.final_sample_interval = 0.05;
    // Live samples are also stored in the stream, so a later request may be answered from them
    // without sampling again.
    options.sample_callback = [&window, phase_text, provenance_text](Json& sample) {
        record_special_session_observation(window, sample, phase_text, provenance_text);
    };
    options.comparison_callback = [&window](const Json& comparison, const SamplerComparisonContext& context) {
        record_price_source_comparison(window, comparison, values_of(context));
    };
    options.expected_asset = optional_text(window.session_market_observation_asset());
    options.cycle_index = window.trade_cycle_index();
    // The sampler is given a way to try the lock, not to wait for it, so reads by other holders of
    // the browser are not queued behind.
    options.driver_access_lock = try_lock_of(window.driver_access_lock());
    // An installed replacement sampler receives the same options, callbacks included, so its
    // samples and comparisons can be recorded in the same way.
    const auto& sampler = observation_guards().sample_special_market_trace;
    if (sampler) return sampler(*driver, options);
    return sample_price_and_market_meter_during_trade(*driver, options);
}

}  // namespace varnix
