// Guard slots, the Confluence windows and context, and whipsaw protection.
#include "recovery/observation_bridge.hpp"
#include "recovery/observation_bridge_values.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "analysis/chopguard/whipsaw_detector.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"
#include "trading/tradeworks/price_trace_analysis.hpp"

namespace varnix {

using namespace observation_bridge;

// Chooses how long to observe the market, keeps a rolling context of recent price samples and
// turns price traces into whipsaw assessments. A trace arrives either as a JSON record or as a
// typed MarketTrace; both forms feed one shared template per task, and a typed trace without
// quotes falls back to its record. An enabled assessment passes through the transition report
// before it is returned, and a caller can then write it into a cycle record. State lives in the
// guard slots here and in the window, which holds the detector, the last reported state and the
// context samples.
double ObservationWindow::monotonic() const { return monotonic_seconds(); }

namespace {

// A function-local static is built on first use, so it is ready even if another file's static
// initialiser configures the slots. Code outside this file gets only the const view.
ObservationGuards& guard_slots() {
    static ObservationGuards slots;
    return slots;
}

// The text of a direction value; nothing for a missing one (absent, null or empty).
std::optional<std::string> direction_value(const Json& record) {
    const Json direction = value_of(record, "direction");
    if (direction.is_null()) return std::nullopt;
    // A value that is not a string is compared by its JSON text, so the number 1 and the string
    // "1" count as the same direction.
    std::string text = direction.is_string() ? direction.get<std::string>() : direction.dump();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// The whole struct is replaced, so no slot survives from an earlier call. Either whipsaw gate may
// be left empty: whipsaw_protection_is_enabled then asks the window's switches instead.
void configure_observation_guards(ObservationGuardTest has_unresolved_trade_reconciliation,
                                  ObservationGuardTest connection_stability_blocks_new_trades,
                                  SpecialTraceSampler sample_special_market_trace,
                                  WhipsawGate oscillate_whipsaw_protection_enabled,
                                  WhipsawGate slide_whipsaw_protection_enabled_callback) {
    guard_slots() = ObservationGuards{std::move(has_unresolved_trade_reconciliation),
                                      std::move(connection_stability_blocks_new_trades),
                                      std::move(sample_special_market_trace),
                                      std::move(oscillate_whipsaw_protection_enabled),
                                      std::move(slide_whipsaw_protection_enabled_callback)};
}

const ObservationGuards& observation_guards() { return guard_slots(); }

bool _is_admitted_chart_quote(const Json& sample) {
    if (!sample.is_object()) return false;
    if (value_of(sample, "price_source") != "chart_quote") return false;
    if (value_of(sample, "price").is_null()) return false;
    // Only an explicit JSON false refuses the sample here; a missing or null `usable` is admitted.
    const auto usable = sample.find("usable");
    return usable == sample.end() || *usable != false;
}

// The fallback is clamped too, so the result stays in range whatever the caller passes. With
// limits 3 and 30, a value of 45 gives 30 and 1 gives 3. `minimum` must not exceed `maximum`, as
// std::clamp requires.
double _confluence_number(const Json& value, double fallback, double minimum, double maximum) {
    const double number = finite_real(value).value_or(fallback);
    return std::clamp(number, minimum, maximum);
}

// Manual mode returns the configured seconds within 3 to 30. Auto mode ignores that setting and
// picks 3, 5, 6 or 9 seconds from how strongly the latest history records agree, with 5 meaning
// there is no history yet.
double get_confluence_observation_window(const ObservationWindow& window) {
    if (!window.confluence_auto_mode()) {
        return _confluence_number(window.confluence_observation_seconds(), CONFLUENCE_OBSERVATION_DEFAULT_SECONDS,
                                  CONFLUENCE_OBSERVATION_MIN_SECONDS, CONFLUENCE_OBSERVATION_MAX_SECONDS);
    }
    const Json history = window.technical_confluence_history();
    if (!history.is_array() || history.empty()) return 5.0;
    // Looks at the last three records at most: with five records `first` is 2. The size test keeps
    // the unsigned subtraction from wrapping on a shorter history.
    const std::size_t first = history.size() > 3 ? history.size() - 3 : 0;
    double highest = 0.0;
    int weak = 0;
    std::set<std::string> directions;          // non-empty ones
    std::set<std::optional<std::string>> values;  // a missing direction is a value of its own
    for (std::size_t i = first; i < history.size(); ++i) {
        const Json& record = history[i];
        // A record without a usable confidence counts as 0.0 and therefore also as weak.
        const double confidence = finite_real(value_of(record, "confidence")).value_or(0.0);
        highest = std::max(highest, confidence);
        if (confidence < 0.35) ++weak;
        const auto direction = direction_value(record);
        if (direction) directions.insert(*direction);
        values.insert(direction);
    }
    // This test comes first and wins over the weak count: confidences 0.7, 0.2 and 0.1, all in one
    // direction, give 3 seconds although two are weak. A missing direction does not spoil the
    // agreement, but at least one record must name a direction.
    if (highest >= 0.65 && directions.size() == 1) return 3.0;
    // Here a missing direction does count as disagreement: confidences of 0.5 with "up", "up" and
    // none give 9 seconds, while three times "up" gives 6.
    if (weak >= 2 || values.size() > 1) return 9.0;
    return 6.0;
}

// Four observation windows, held between 18 and 60 seconds: 6 gives 24, 3 gives 12 and is raised
// to 18, 30 gives 120 and is cut to 60.
double get_confluence_context_window(const Json& observation_seconds) {
    const double seconds = _confluence_number(observation_seconds, CONFLUENCE_OBSERVATION_DEFAULT_SECONDS,
                                              CONFLUENCE_OBSERVATION_MIN_SECONDS, CONFLUENCE_OBSERVATION_MAX_SECONDS);
    return std::clamp(seconds * 4.0, 18.0, 60.0);
}

// Looks up the selected period, or the default when none is selected, and reads the second element
// of its entry as seconds. An unknown key, a malformed entry or an unusable number gives 3.0; a
// usable number below 1 is raised to 1.
double get_whipsaw_trade_seconds(const ObservationWindow& window) {
    auto key = window.time_period();
    if (!key || key->empty()) key = window.default_time_period();
    const Json periods = window.time_periods();
    if (!key || !periods.is_object()) return 3.0;
    const auto entry = periods.find(*key);
    if (entry == periods.end() || !entry->is_array() || entry->size() < 2) return 3.0;
    const auto seconds = finite_real((*entry)[1]);
    if (!seconds) return 3.0;
    return std::max(1.0, *seconds);
}

// Two consents are needed: the gate of the current trade style and the window's own flag. An
// injected gate takes precedence over the switches, and any style other than these two answers
// false without asking either.
bool whipsaw_protection_is_enabled(const ObservationWindow& window) {
    const auto style = window.trade_style();
    const auto& slots = observation_guards();
    bool gate = false;
    if (style == "Oscillate") {
        gate = slots.oscillate_whipsaw_protection_enabled ? slots.oscillate_whipsaw_protection_enabled()
                                                          : whipsaw_protection_enabled(window.switches());
    } else if (style == "Slide") {
        gate = slots.slide_whipsaw_protection_enabled_callback ? slots.slide_whipsaw_protection_enabled_callback()
                                                               : slide_whipsaw_protection_enabled(window.switches());
    } else {
        return false;
    }
    return gate && window.whipsaw_protection_enabled();
}

namespace {

// The assessment of one trace by the window's detector (`feed` hands it the trace's samples), or
// its last one when there is nothing to feed; runs the transition report.
template <class Feed>
Json assess_whipsaw_with(ObservationWindow& window, bool has_trace, Feed feed) {
    // The disabled form returns before the detector and the transition report are reached, so the
    // last reported state stays as it was.
    if (!whipsaw_protection_is_enabled(window)) {
        return Json{{"enabled", false}, {"state", "disabled"}, {"classification", "disabled"}};
    }
    auto& detector = window.whipsaw_detector();
    // The detector is created on the first enabled assessment and stays in the window, so later
    // calls go to the same one and can read its last assessment.
    if (!detector) detector = std::make_unique<WhipsawDetector>();
    Json assessment = has_trace ? feed(*detector, get_whipsaw_trade_seconds(window)) : detector->last_assessment();
    report_whipsaw_protection_transition(window, assessment);
    Json result = Json{{"enabled", true}};
    if (assessment.is_object()) {
        // Merged after `enabled`, so a key of that name in the assessment would replace the true
        // set above. An assessment that is no object leaves `enabled` alone in the result.
        for (auto it = assessment.begin(); it != assessment.end(); ++it) result[it.key()] = it.value();
    }
    return result;
}

}  // namespace

Json assess_whipsaw_protection(ObservationWindow& window, const Json& price_trace) {
    return assess_whipsaw_with(window, price_trace.is_object(), [&](WhipsawDetector& detector, double seconds) {
        // A record without a samples array still feeds the detector, with an empty array; only a
        // trace that is no object reads the last assessment instead.
        const Json& samples = value_of(price_trace, "samples");
        return detector.record(samples.is_array() ? samples : Json::array(), seconds);
    });
}

Json assess_whipsaw_protection(ObservationWindow& window, const MarketTrace& price_trace) {
    if (!price_trace.has_quotes()) return assess_whipsaw_protection(window, price_trace.record());
    return assess_whipsaw_with(window, true, [&](WhipsawDetector& detector, double seconds) {
        // Each pair is time first, then price. Both are doubles, so swapping them would still
        // compile.
        std::vector<std::pair<double, double>> timed_prices;
        timed_prices.reserve(price_trace.quotes().size());
        for (const ChartQuotePoint& quote : price_trace.quotes())
            timed_prices.emplace_back(quote.monotonic_timestamp, quote.price);
        return detector.record_timed_prices(std::move(timed_prices), seconds);
    });
}

// Compares the state with the one from the previous call and reports only the steps into and out
// of "confirmed". It merely reports: the hold itself reaches a cycle through
// apply_whipsaw_assessment_to_cycle.
void report_whipsaw_protection_transition(ObservationWindow& window, const Json& assessment) {
    Json current = value_of(assessment, "state");
    if (current.is_null()) current = "normal";
    Json& reported = window._last_reported_whipsaw_state();
    // `reported` is a reference into the window, so the old value must be copied before the next
    // line overwrites it. The store happens ahead of the early return so that each call compares
    // with the one just before it.
    const Json previous = reported;
    reported = current;

    // For the states normal, confirmed, confirmed, normal, the second call reports an activation,
    // the third nothing and the fourth a release.
    const bool activated = current == "confirmed" && previous != "confirmed";
    const bool released = previous == "confirmed" && current == "normal";
    if (!activated && !released) return;

    const std::string time_text = local_datetime_zone_text();
    const auto field = [&](const char* key) { return python_str(value_of(assessment, key)); };
    Json data = Json::object();
    data["transition_time_local"] = time_text;
    // Works on a copy, so a caller that passes a full result keeps its `enabled` key while the
    // logged event goes without it.
    Json detector_assessment = assessment;
    if (detector_assessment.is_object()) detector_assessment.erase("enabled");
    data["assessment"] = std::move(detector_assessment);
    if (activated) {
        window.console_log("WARNING", "WHIPSAW PROTECTION ACTIVATED | time=" + time_text +
                                          " | Entries paused; Martingale held | classification=" +
                                          field("classification") + " alternating_candles=" + field("choppy_streak") +
                                          "/" + std::to_string(WhipsawDetector::ALTERNATING_CANDLES_TO_CONFIRM) +
                                          " period=" + field("period_seconds") + "s");
        window.log_trade_session_event("whipsaw_protection_activated", "market_protection", "WARNING", data);
    } else {
        window.console_log("WARNING", "WHIPSAW PROTECTION DEACTIVATED | time=" + time_text +
                                          " | Entries resumed; Martingale may continue | classification=" +
                                          field("classification") +
                                          " directional_candles=" + field("directional_streak") + "/" +
                                          std::to_string(WhipsawDetector::DIRECTIONAL_CANDLES_TO_RELEASE) +
                                          " period=" + field("period_seconds") + "s");
        window.log_trade_session_event("whipsaw_protection_deactivated", "market_protection", "INFO", data);
    }
}

// All eight keys are written on each call, so nothing from an earlier assessment lingers. The
// disabled form carries no efficiency, flip rate or streaks, so those become null and the
// Martingale flag becomes false.
void apply_whipsaw_assessment_to_cycle(Json& cycle, const Json& assessment) {
    cycle["whipsaw_protection_enabled"] = truthy(value_of(assessment, "enabled"));
    cycle["whipsaw_state"] = value_of(assessment, "state");
    cycle["whipsaw_classification"] = value_of(assessment, "classification");
    cycle["whipsaw_efficiency"] = value_of(assessment, "average_efficiency");
    cycle["whipsaw_flip_rate"] = value_of(assessment, "average_flip_rate");
    cycle["whipsaw_choppy_streak"] = value_of(assessment, "choppy_streak");
    cycle["whipsaw_directional_streak"] = value_of(assessment, "directional_streak");
    cycle["martingale_suspended_by_whipsaw"] = value_of(assessment, "state") == "confirmed";
}

// The lock is held through the whole update, because the samples are moved out of the window and
// written back later; another thread entering in between would find the context empty. A window
// that offers no lock runs the same body without one.
Json update_confluence_context_trace(ObservationWindow& window, const Json& price_trace,
                                     const Json& context_window_seconds) {
    if (auto* lock = window.confluence_context_lock()) {
        std::lock_guard guard(*lock);
        return _update_confluence_context_trace(window, price_trace, context_window_seconds);
    }
    return _update_confluence_context_trace(window, price_trace, context_window_seconds);
}

Json update_confluence_context_trace(ObservationWindow& window, const MarketTrace& price_trace,
                                     const Json& context_window_seconds) {
    if (auto* lock = window.confluence_context_lock()) {
        std::lock_guard guard(*lock);
        return _update_confluence_context_trace(window, price_trace, context_window_seconds);
    }
    return _update_confluence_context_trace(window, price_trace, context_window_seconds);
}

namespace {

// The context's samples (taken out of the window: it is written back once trimmed) followed by
// the incoming ones that `append` adds, trimmed to the window and analysed.
template <class Append>
Json update_context_with(ObservationWindow& window, const Json& context_window_seconds, Append append) {
    // Read once, so every sample in this update is stamped and trimmed against the same instant.
    const double now = window.monotonic();
    // A missing or negative window becomes 0, which keeps only samples stamped at `now` or later.
    const double seconds = std::max(0.0, finite_real(context_window_seconds).value_or(0.0));
    Json& context = window.confluence_context_samples();
    // The move leaves the window's context null until it is written back below. If a step in
    // between throws, the next call starts from an empty array.
    Json samples = context.is_array() ? std::move(context) : Json::array();
    append(samples.get_ref<Json::array_t&>(), now);
    Json kept = Json::array();
    std::optional<double> oldest;
    std::optional<double> newest;
    Json meters = Json::array();
    for (Json& sample : samples) {
        const double time = finite_real(value_of(sample, "local_time")).value_or(now);
        // The edge is inclusive: with `now` at 100 and a 24-second window, a sample at 76 stays
        // and one at 75.9 is dropped.
        if (time < now - seconds) continue;
        oldest = oldest ? std::min(*oldest, time) : time;
        newest = newest ? std::max(*newest, time) : time;
        // Must be read before the sample is moved into `kept`. A meter outside 0 to 100 is left
        // out of the list, but its sample stays in the context.
        const Json meter = value_of(sample, "market_meter");
        if (meter.is_number() && !meter.is_boolean()) {
            const double value = meter.get<double>();
            if (value >= 0.0 && value <= 100.0) meters.push_back(meter);
        }
        kept.push_back(std::move(sample));
    }
    // Copied rather than moved, because the analysis on the next line consumes `kept`.
    context = kept;
    Json trace = analyze_price_trace_samples(std::move(kept));
    trace["window_seconds"] = seconds;
    // `oldest` and `newest` are set together, so testing one covers both. Samples at 80 and 100
    // give 20 seconds and a single sample gives 0; the cap matters when a sample is stamped later
    // than `now`.
    trace["observed_seconds"] = oldest ? std::min(seconds, *newest - *oldest) : 0.0;
    trace["market_meter_samples"] = std::move(meters);
    return trace;
}

}  // namespace

// A trace without a samples array adds nothing, yet the context is still trimmed and analysed.
// Samples are appended without a duplicate check, so passing the same trace twice stores them
// twice.
Json _update_confluence_context_trace(ObservationWindow& window, const Json& price_trace,
                                      const Json& context_window_seconds) {
    return update_context_with(window, context_window_seconds, [&](Json::array_t& samples, double now) {
        const Json& incoming = value_of(price_trace, "samples");
        if (!incoming.is_array()) return;
        for (const Json& sample : incoming) {
            if (!sample.is_object()) continue;
            Json copy = sample;
            // Every stored sample needs a fixed time. Without one, the trim would take it as `now`
            // on each later update and it would never age out.
            copy["local_time"] = finite_real(value_of(sample, "local_time")).value_or(now);
            samples.push_back(std::move(copy));
        }
    });
}

Json _update_confluence_context_trace(ObservationWindow& window, const MarketTrace& price_trace,
                                      const Json& context_window_seconds) {
    // Calls the unlocked record form, since this body may already be running under the context
    // lock.
    if (!price_trace.has_quotes()) return _update_confluence_context_trace(window, price_trace.record(), context_window_seconds);
    // Each quote's sample record is built once, straight into the context (a quote's time is
    // always a number, so it stays as it is unless it is no finite one).
    return update_context_with(window, context_window_seconds, [&](Json::array_t& samples, double now) {
        samples.reserve(samples.size() + price_trace.quotes().size());
        for (const ChartQuotePoint& quote : price_trace.quotes()) {
            Json sample = chart_quote_sample(quote, false);
            // The same stamping rule as for record samples, so a quote without a finite time can
            // still age out of the context.
            if (!std::isfinite(quote.monotonic_timestamp)) sample["local_time"] = now;
            samples.push_back(std::move(sample));
        }
    });
}

}  // namespace varnix
