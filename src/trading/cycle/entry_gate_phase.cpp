/*
 * Decides before each trade whether the cycle may enter and in which direction, and returns that
 * as a JSON record. entry_gate_phase copies a template record, then picks a path by trade style:
 * Slide and Oscillate go through the whipsaw check when protection is on, Confluence through a
 * market observation, and other styles continue unchanged. The paths report by writing into the
 * record and carry memory between cycles in the DirectionWindow: observation count, fallback
 * streak and trade_type. A skipped record then goes to entry_gate_skip_wait_seconds, which turns
 * it into the pause before the next try.
 */
#include "trading/cycle/entry_gate_phase.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/chopguard/whipsaw_detector.hpp"
#include "analysis/directionpick/market_meter.hpp"
#include "analysis/signalmesh/auto_threshold.hpp"
#include "analysis/signalmesh/confluence_profile.hpp"
#include "analysis/signalmesh/entry_gate.hpp"
#include "analysis/signalmesh/fallback_direction.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/direction_text.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"
#include "trading/cycle/next_direction.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Bounds for a threshold entered by hand; manual_threshold pulls values outside them to the nearer
// end, so 0.3 becomes 0.5 and 0.99 becomes 0.95.
constexpr double MANUAL_THRESHOLD_MIN = 0.5;
constexpr double MANUAL_THRESHOLD_MAX = 0.95;

// Every key of the gate's record with its initial value; built once, copied for each cycle.
Json record_template() {
    // The action starts as "continue", so a path that only returns lets the trade through;
    // skipping needs mark_skip. Some keys, such as skip_reason, price_trace and
    // technical_confluence_signal, are not listed here and are appended only by the paths that
    // write them, so readers must allow for their absence.
    return Json{{"action", "continue"},
                {"phase", "entry_gate"},
                {"placed_amount", nullptr},
                {"direction", nullptr},
                {"payout_percentage", nullptr},
                {"payout_percentage_source", "not_captured"},
                {"payout_percentage_captured_at", nullptr},
                {"entry_gate_profile", nullptr},
                {"entry_gate_signal", nullptr},
                {"entry_gate_direction", nullptr},
                {"entry_gate_wait_seconds", 0.0},
                {"entry_gate_retry_delay_seconds", nullptr},
                {"technical_confluence_profile", nullptr},
                {"technical_confluence_history", nullptr},
                {"confluence_mode", nullptr},
                {"confluence_confidence_threshold", nullptr},
                {"confluence_supporting_categories", nullptr},
                {"confluence_opposing_categories", nullptr},
                {"confluence_market_quality", nullptr},
                {"confluence_market_quality_score", nullptr},
                {"confluence_context_window_seconds", nullptr},
                {"confluence_context_observed_seconds", nullptr},
                {"confluence_context_profile", nullptr},
                {"confluence_context_direction", nullptr},
                {"confluence_context_conflicts", false},
                {"confluence_fallback_streak", 0},
                {"whipsaw_protection_enabled", false},
                {"whipsaw_state", "disabled"},
                {"whipsaw_classification", "disabled"},
                {"whipsaw_efficiency", nullptr},
                {"whipsaw_flip_rate", nullptr},
                {"whipsaw_choppy_streak", 0},
                {"whipsaw_directional_streak", 0},
                {"martingale_suspended_by_whipsaw", false},
                {"slide_whipsaw_reassessment_pending", false},
                {"slide_whipsaw_observation_cycles", 0},
                {"slide_whipsaw_forced_resume", false},
                {"slide_whipsaw_reassessment_signal", nullptr},
                {"timings", Json{{"entry_gate_time", 0.0}}}};
}

// The template and the places of the keys every return writes: a record's keys keep their order,
// so they are reached without a search through the forty keys before them.
struct RecordLayout {
    // Must stay the first member: the positions below are initialised in declaration order and
    // search this record.
    Json initial = record_template();
    std::size_t placed_amount = position("placed_amount");
    std::size_t direction = position("direction");
    std::size_t timings = position("timings");

    // Works because an ordered_json object stores its pairs in a vector in insertion order, so an
    // iterator difference is a usable index.
    std::size_t position(std::string_view key) const {
        const auto& fields = initial.get_ref<const Json::object_t&>();
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it->first == key) return static_cast<std::size_t>(it - fields.begin());
        }
        // A key that is not found gives an index past the end, which field_at rejects before
        // falling back to a lookup by name.
        return fields.size();
    }
};

// The local static is built on the first call, and the language makes that initialisation
// thread-safe; afterwards the layout is only read.
const RecordLayout& layout() {
    static const RecordLayout kept;
    return kept;
}

// The record's value under `key`, taken from its template place while the key is still there. The
// key's length is known here, so the check is a size and a fixed-length comparison.
template <std::size_t N>
Json& field_at(Json& record, std::size_t position, const char (&key)[N]) {
    // The position is only a hint. It is used when the record is an object, the index is in range
    // and the name there matches, so reordering the template costs speed but never writes to the
    // wrong key.
    if (auto* fields = record.get_ptr<Json::object_t*>(); fields != nullptr && position < fields->size()) {
        auto& [name, value] = *(fields->begin() + static_cast<std::ptrdiff_t>(position));
        // N counts the literal's closing zero, so "timings" has N = 8 and seven bytes are
        // compared. Sizes are checked first, which keeps memcmp within the name.
        if (name.size() == N - 1 && std::memcmp(name.data(), key, N - 1) == 0) return value;
    }
    return record[key];
}

// The direction starts as the window's current trade_type, so a path that chooses none still
// reports the one in force. A path that changes trade_type later must copy it into the record
// again.
Json initial_record(const DirectionWindow& window, const RecordLayout& places) {
    Json record = places.initial;
    field_at(record, places.placed_amount, "placed_amount") = window.trade_amount;
    field_at(record, places.direction, "direction") = window.trade_type;
    return record;
}

// Serves the fallback memory only. The gate's own duration is taken from the steady clock
// directly, so a test clock bound here does not alter the timings.
double monotonic_now(const DirectionWindow& window) {
    if (window.monotonic) return window.monotonic();
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The gate's own time written into its record, which is then returned as it stands.
void finish(Json& record, const RecordLayout& places, Clock::time_point started) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    Json& timings = field_at(record, places.timings, "timings");
    field_at(timings, 0, "entry_gate_time") = elapsed;
}

// A delay of 0.0 is a real value, not "unset": entry_gate_skip_wait_seconds returns it as no wait
// at all, while null there means the wait is derived from the observation time.
void mark_skip(Json& record, const char* reason, double retry_delay) {
    record["action"] = "skip";
    record["skip_reason"] = reason;
    record["entry_gate_retry_delay_seconds"] = retry_delay;
}

// An empty trace asks for the last assessment without adding an observation. Either way the
// assessment is applied to the record, so callers that ignore the return value still call this for
// that effect.
Json assess(const DirectionWindow& window, Json& record, const MarketTrace& trace) {
    const auto& ops = window.operations;
    Json assessment = window_operation(ops.assess_whipsaw_protection, "assess_whipsaw_protection")(trace);
    window_operation(ops.apply_whipsaw_assessment_to_cycle, "apply_whipsaw_assessment_to_cycle")(record, assessment);
    return assessment;
}

bool confirmed(const Json& assessment) { return record_value_or(assessment, "state") == "confirmed"; }

// False when the gate skipped the cycle.
bool whipsaw_gate(DirectionWindow& window, Json& record) {
    const auto& ops = window.operations;
    // Starts from what is already known, so time is spent on a new observation only when the last
    // assessment was confirmed. That observation may lift the confirmation, and the cycle then
    // continues.
    Json assessment = assess(window, record, MarketTrace());
    if (confirmed(assessment)) {
        const double seconds = window_operation(ops.get_whipsaw_trade_seconds, "get_whipsaw_trade_seconds")();
        // Aims at eight intervals per observation, kept between 0.2 and 1 second: 4 seconds gives
        // 0.5, 1 second gives 0.2 instead of 0.125, and 30 seconds gives 1.0 instead of 3.75.
        const double interval = std::min(1.0, std::max(0.2, seconds / 8.0));
        MarketTrace trace = window_operation(ops.collect_special_market_trace, "collect_special_market_trace")(
            seconds, interval, "WHIPSAW", "whipsaw_observer");
        // Has to come before the next line, which gives the trace away to build its JSON.
        assessment = assess(window, record, trace);
        record["price_trace"] = std::move(trace).to_json();
        record["entry_gate_wait_seconds"] = seconds;
    }
    if (confirmed(assessment)) {
        if (window.trade_style != "Slide") {
            mark_skip(record, "whipsaw_confirmed", 0.0);
            return false;
        }
        // The count lives in the window, so it grows across cycles. With a limit of 4, the first
        // three confirmed cycles skip and the fourth goes on to the forced resume.
        const std::int64_t cycles = ++window.slide_whipsaw_observation_cycles;
        record["slide_whipsaw_observation_cycles"] = cycles;
        if (cycles < slide_whipsaw_max_observation_cycles(*window.switches)) {
            mark_skip(record, "whipsaw_confirmed", 0.0);
            return false;
        }
        // The detector is cleared first, so that the assessment asked for next, without a new
        // trace, is read after the reset and not from the state that held the trade back.
        if (window.whipsaw_detector != nullptr) window.whipsaw_detector->reset();
        assess(window, record, MarketTrace());
        record["slide_whipsaw_forced_resume"] = true;
    }
    // Reached by Slide on every cycle that continues, whether or not a whipsaw was confirmed. The
    // resolver may change trade_type, so the direction copied at the start is written again.
    if (window.trade_style == "Slide") {
        resolve_slide_direction_after_whipsaw(window, record);
        record["direction"] = window.trade_type;
    }
    return true;
}

// The meter profile of a trace's meter samples with its history-weighted direction, or null
// without meter samples.
Json meter_profile_of(const DirectionWindow& window, const Json& samples) {
    if (!truthy(samples)) return nullptr;
    Json profile = analyze_market_meter_samples(samples);
    profile["direction"] = direction_from_market_meter_profile(profile, window.market_meter_history);
    return profile;
}

double manual_threshold(const Json& setting) {
    const auto value = to_float(setting);
    // NaN must be caught here: its comparisons are all false, so clamp would hand it back
    // unchanged.
    if (!value || std::isnan(*value)) return DEFAULT_MANUAL_CONFIDENCE_THRESHOLD;
    return std::clamp(*value, MANUAL_THRESHOLD_MIN, MANUAL_THRESHOLD_MAX);
}

// The three values belong together. Without a last-seen time the next direction is not fresh, so
// its streak starts again at 1.
void clear_fallback_memory(DirectionWindow& window) {
    window.confluence_fallback_direction = nullptr;
    window.confluence_fallback_streak = 0;
    window.confluence_fallback_last_seen_at.reset();
}

// The gate refused: enter on two equal fallback directions within the memory time, else skip.
void confluence_fallback(DirectionWindow& window, Json& record, const Json& profile, const Json& trace,
                         const Json& meter_profile) {
    const Json direction = fallback_direction_from_profile(profile, trace, meter_profile);
    const double now = monotonic_now(window);
    // A memory whose age equals the limit still counts as fresh; one with no time stored does not.
    const bool fresh = window.confluence_fallback_last_seen_at &&
                       now - *window.confluence_fallback_last_seen_at <= CONFLUENCE_FALLBACK_MEMORY_SECONDS;
    if (is_direction(direction)) {
        if (fresh && window.confluence_fallback_direction == direction) {
            ++window.confluence_fallback_streak;
        } else {
            window.confluence_fallback_direction = direction;
            window.confluence_fallback_streak = 1;
        }
        // Only a cycle with a direction renews the time. A cycle without one leaves a fresh streak
        // standing, so call, none, call within the memory time reaches 2, whereas call, put, call
        // stays at 1.
        window.confluence_fallback_last_seen_at = now;
    } else if (!fresh) {
        window.confluence_fallback_direction = nullptr;
        window.confluence_fallback_streak = 0;
    }
    // Written before the memory is cleared, so an entry by fallback shows the streak that allowed
    // it.
    record["confluence_fallback_streak"] = window.confluence_fallback_streak;
    if (is_direction(direction) && window.confluence_fallback_streak >= 2) {
        window.trade_type = direction;
        record["direction"] = direction;
        record["entry_gate_direction"] = direction;
        record["entry_gate_signal"] = "fallback_price_meter_confirmation";
        record["technical_confluence_signal"] = "fallback_after_two_confirmations";
        clear_fallback_memory(window);
        return;
    }
    // Three or more samples mean the setup itself was not confirmed; two, or a count that cannot
    // be read, is reported as insufficient data.
    const auto samples = to_float(record_value_or(profile, "sample_count", 0));
    mark_skip(record, samples && *samples >= 3 ? "setup_not_confirmed" : "insufficient_data",
              CONFLUENCE_SKIP_RETRY_DELAY_SECONDS);
}

// The confluence analysis of a trace; a reused trace's prices are its quotes' prices (each has one,
// and there are at least two).
Json confluence_profile_of(const MarketTrace& trace, const Json& meter_profile, const Json& history) {
    if (!trace.has_quotes()) return analyze_technical_confluence(trace.record(), meter_profile, history);
    std::vector<double> prices;
    prices.reserve(trace.quotes().size());
    for (const ChartQuotePoint& quote : trace.quotes()) prices.push_back(quote.price);
    const PriceTraceStatistics& statistics = trace.statistics();
    // A bare price list carries no times or quality marks, so the two flags are passed beside it
    // from the trace's statistics.
    return analyze_technical_confluence_prices(prices, statistics.timing_reliable, statistics.statistically_usable,
                                               meter_profile, history);
}

// What the entry fallback reads of a reused trace: its four statistics, as a record.
Json fallback_facts_of(const MarketTrace& trace) {
    // confluence_fallback receives either this or the full record, so these keys must keep the
    // names they have there.
    const PriceTraceStatistics& statistics = trace.statistics();
    return Json{{"usable", statistics.usable},
                {"statistically_usable", statistics.statistically_usable},
                {"draw_tolerance", statistics.draw_tolerance},
                {"price_delta", statistics.price_delta}};
}

void confluence_gate(DirectionWindow& window, Json& record) {
    const auto& ops = window.operations;
    const bool automatic = window.confluence_auto_mode;
    const double observation =
        window_operation(ops.get_confluence_observation_window, "get_confluence_observation_window")();
    const double context_seconds =
        window_operation(ops.get_confluence_context_window, "get_confluence_context_window")(observation);
    const MarketTrace trace = window_operation(ops.collect_special_market_trace, "collect_special_market_trace")(
        observation, CONFLUENCE_SAMPLE_INTERVAL_SECONDS, "CONFLUENCE", "confluence_observer");
    const Json meter_profile = meter_profile_of(window, trace.market_meter_samples());
    Json context_trace =
        window_operation(ops.update_confluence_context_trace, "update_confluence_context_trace")(trace, context_seconds);
    const Json context_meter_profile = meter_profile_of(window, record_field(context_trace, "market_meter_samples"));

    // A reference, not a copy. The analyses and automatic thresholds read it before
    // record_technical_confluence_history is given the window and the new profile, and that order
    // must stay.
    const Json& history = window.technical_confluence_history;
    Json profile = confluence_profile_of(trace, meter_profile, history);
    Json context_profile = analyze_technical_confluence(context_trace, context_meter_profile, history);
    const double threshold = automatic ? auto_confidence_threshold(profile, history)
                                       : manual_threshold(window.confluence_confidence_threshold);
    // In automatic mode the context is judged by a threshold from its own profile; in manual mode
    // both share the one setting.
    const double context_threshold =
        automatic ? auto_confidence_threshold(context_profile, history) : threshold;
    const Json gate = entry_gate_from_profile(profile, threshold);
    const Json context_gate = entry_gate_from_profile(context_profile, context_threshold);
    const bool enters = truthy(record_value_or(gate, "enter_trade", false));
    const Json gate_direction = record_value_or(gate, "direction");
    const Json context_direction = record_value_or(context_gate, "direction");
    // The context blocks only when both gates would enter with definite, different directions,
    // such as call against put. A context that would not enter never stops the trade.
    const bool conflicts = enters && truthy(record_value_or(context_gate, "enter_trade", false)) &&
                           is_direction(gate_direction) && is_direction(context_direction) &&
                           gate_direction != context_direction;

    // Copied, because the profile is still needed for the history, the fallback and the final
    // direction. The context profile is moved further down, at its last use.
    record["entry_gate_profile"] = profile;
    record["technical_confluence_profile"] = profile;
    record["price_trace"] = trace.to_json();
    record["market_meter_direction"] = record_value_or(meter_profile, "direction");
    record["market_meter_profile"] = meter_profile;
    record["entry_gate_signal"] = record_value_or(profile, "regime");
    record["entry_gate_direction"] = record_value_or(profile, "direction");
    record["entry_gate_wait_seconds"] = observation;
    record["confluence_mode"] = automatic ? "auto" : "manual";
    record["confluence_confidence_threshold"] = record_value_or(gate, "confidence_threshold");
    record["confluence_supporting_categories"] = record_value_or(gate, "supporting_categories");
    record["confluence_opposing_categories"] = record_value_or(gate, "opposing_categories");
    const Json quality = record_value_or(profile, "market_quality");
    if (quality.is_object()) {
        record["confluence_market_quality"] = record_value_or(quality, "classification");
        record["confluence_market_quality_score"] = record_value_or(quality, "score");
    }
    record["confluence_context_window_seconds"] = context_seconds;
    record["confluence_context_observed_seconds"] = record_value_or(context_trace, "observed_seconds", 0.0);
    record["confluence_context_profile"] = std::move(context_profile);
    record["confluence_context_direction"] = context_direction;
    record["confluence_context_conflicts"] = conflicts;

    // The assessment is applied to the record but does not decide entry for this style. The
    // context trace is given away here, so every read of it must come earlier.
    assess(window, record, MarketTrace(std::move(context_trace)));
    record_technical_confluence_history(window, profile);

    if (conflicts) {
        // Returns before the fallback, so a conflict neither advances nor clears the fallback
        // streak.
        mark_skip(record, "context_conflicts", CONFLUENCE_SKIP_RETRY_DELAY_SECONDS);
        record["entry_gate_signal"] = "context_conflicts";
        record["technical_confluence_signal"] = "context_conflicts";
        return;
    }
    if (!enters) {
        if (trace.has_quotes()) confluence_fallback(window, record, profile, fallback_facts_of(trace), meter_profile);
        else confluence_fallback(window, record, profile, trace.record(), meter_profile);
        return;
    }
    // A regular entry ends any running streak, so a fallback direction seen before this trade
    // cannot be paired with one seen after it.
    clear_fallback_memory(window);
    Json next = gate_direction;
    if (next.is_null()) next = record_value_or(profile, "direction");
    if (next.is_null()) next = window.trade_type;
    if (next.is_null()) next = "call";
    // The first non-null candidate wins, but it is stored only if it is a valid direction;
    // otherwise trade_type stays and is what the record reports.
    if (is_direction(next)) window.trade_type = next;
    record["direction"] = window.trade_type;
}

}  // namespace

Json entry_gate_phase(DirectionWindow& window) {
    const auto started = Clock::now();
    // Built in the caller's place and returned by name: no move of the record and no destruction
    // of a moved-from one.
    const RecordLayout& places = layout();
    Json record = initial_record(window, places);
    // Without a style the view is empty and matches no branch, so the record continues with the
    // window's own amount and direction.
    const std::string_view style = window.trade_style ? std::string_view(*window.trade_style) : std::string_view();
    if (style == std::string_view("Slide") || style == std::string_view("Oscillate")) {
        if (window_operation(window.operations.whipsaw_protection_is_enabled, "whipsaw_protection_is_enabled")()) {
            // The returned flag is not needed here, since a skip is already written in the
            // record's action.
            whipsaw_gate(window, record);
        }
    } else if (style == std::string_view("Confluence")) {
        confluence_gate(window, record);
    }
    finish(record, places, started);
    return record;
}

double entry_gate_skip_wait_seconds(const Json& record) {
    const auto retry = to_float(record_value_or(record, "entry_gate_retry_delay_seconds"));
    // An explicit delay wins, with negatives raised to 0. Otherwise the pause is half the
    // observation time, held between 0.35 and 1.5 seconds: 4 seconds gives 1.5, 0.5 gives 0.35,
    // and a missing or zero time counts as 1 second and gives 0.5.
    if (retry && !std::isnan(*retry)) return std::max(0.0, *retry);
    auto wait = to_float(record_value_or(record, "entry_gate_wait_seconds"));
    if (!wait || std::isnan(*wait) || *wait == 0.0) wait = 1.0;
    return std::min(1.5, std::max(0.35, *wait / 2.0));
}

}  // namespace varnix
