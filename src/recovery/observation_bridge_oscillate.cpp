// The Oscillate price-history judgement: a primary window that grows with the trade time and, for
// trades above five minutes, a short recent-momentum window, each qualified (order, gaps,
// coverage), thinned to independent samples, scored and combined conservatively. Reads only the
// session's stream; takes no lock and reads no page.
#include <algorithm>
#include <cmath>

#include "analysis/directionpick/direction_rules.hpp"
#include "analysis/directionpick/oscillate_windows.hpp"
#include "foundation/values.hpp"
#include "observation/session_market_observation_controller.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "recovery/observation_bridge.hpp"
#include "recovery/observation_bridge_values.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/tradeworks/price_trace_analysis.hpp"

namespace varnix {
namespace {

using namespace observation_bridge;

// Quotes closer together than this count as one sample, so a dense stream does not pass for more
// evidence than it holds.
constexpr double MINIMUM_INDEPENDENT_SPACING_SECONDS = 0.25;
// Scores from -0.1 to 0.1, both ends included, give no direction.
constexpr double SIGNAL_SCORE_LIMIT = 0.1;

// T: the submitted placement duration, else the seconds of the submitted (or selected) period.
double trade_time_seconds(const ObservationWindow& window, const SettlementCycle& cycle) {
    // A duration that is present settles the matter even if it is unusable: a non-finite or
    // negative value gives 0 and the period is not consulted.
    const Json duration = submitted_value(cycle, "placement_duration_seconds");
    if (!duration.is_null()) return std::max(0.0, finite_real(duration).value_or(0.0));
    Json period = submitted_value(cycle, "placement_time_period");
    if (!truthy(period)) period = optional_text(window.time_period());
    const Json periods = window.time_periods();
    if (!period.is_string() || !periods.is_object()) return 0.0;
    const auto entry = periods.find(period.get<std::string>());
    // The seconds are the second element of the period's entry. An unknown period or a shorter
    // entry gives a trade time of 0.
    if (entry == periods.end() || !entry->is_array() || entry->size() < 2) return 0.0;
    return std::max(0.0, finite_real((*entry)[1]).value_or(0.0));
}

// The first anchor present among the cycle's own, the post-expiry start and the trace's end; written
// back so that a repeated decision for the cycle uses the same one.
double decision_anchor(const ObservationWindow& window, SettlementCycle& cycle) {
    Json chosen = cycle.get("direction_decision_anchor_monotonic");
    if (chosen.is_null()) chosen = cycle.get("post_expiry_started_monotonic");
    if (chosen.is_null()) chosen = value_of(cycle.get("price_trace"), "sampling_ended_at");
    // Only null moves on to the next candidate. A chosen value that is not a finite number falls
    // straight back to the clock.
    const double anchor = finite_real(chosen).value_or(window.monotonic());
    cycle.set("direction_decision_anchor_monotonic", anchor);
    return anchor;
}

// A controller's interval takes precedence over the window's setting. The result scales the
// allowed gaps, so a non-finite value becomes 1 s and anything below 0.05 s is raised to it.
double expected_interval(ObservationWindow& window) {
    const auto& controller = window.session_market_observation_controller();
    const double interval =
        controller ? controller->interval_seconds : window.session_market_observation_interval_seconds();
    if (!std::isfinite(interval)) return 1.0;
    return std::max(0.05, interval);
}

// Starts each window as a failed record with a neutral score; analyse_window then overwrites the
// fields it has earned. An early return therefore leaves a complete record. Quotes spanning 240 s
// of a 600 s window give a coverage ratio of 0.4, and fewer than two quotes give a coverage of 0.
Json window_result(double length, const std::vector<ChartQuotePoint>& points) {
    const double coverage =
        points.size() >= 2 ? points.back().monotonic_timestamp - points.front().monotonic_timestamp : 0.0;
    Json result = Json::object();
    result["preferred_lookback_seconds"] = length;
    result["actual_coverage_seconds"] = coverage;
    result["coverage_ratio"] = length > 0.0 ? std::min(1.0, coverage / length) : 0.0;
    result["sample_count"] = points.size();
    result["normalized_sample_count"] = 0;
    result["score"] = 0.0;
    result["signal"] = "insufficient";
    result["qualification"] = "insufficient_recent_history";
    return result;
}

// One window's analysis: its result record and, once the quotes were analysed, the trace's
// statistics (its "samples" still null) and the thinned quotes those samples are made from.
struct WindowAnalysis {
    // Filled in every case. The statistics stay empty when a check on order, gaps or coverage ends
    // the analysis first.
    Json result;
    std::optional<Json> statistics;
    std::vector<ChartQuotePoint> kept;
};

// The trace of an analysed window, with a sample record for each thinned quote.
Json trace_with_samples(Json statistics, const std::vector<ChartQuotePoint>& kept) {
    Json samples(Json::value_t::array);
    // The JSON type has no reserve of its own, so the underlying array is reached to allocate room
    // for the samples once.
    auto& items = samples.get_ref<Json::array_t&>();
    items.reserve(kept.size());
    for (const ChartQuotePoint& point : kept) items.push_back(stream_sample(point, true));
    statistics["samples"] = std::move(samples);
    return statistics;
}

// The trace analysis of the thinned quotes, worked out from their numbers: the statistics of the
// sample records they make (each price written with its decimal text, times strictly increasing)
// without building those records.
Json thinned_statistics(const std::vector<ChartQuotePoint>& kept) {
    std::vector<double> prices;
    std::vector<double> times;
    prices.reserve(kept.size());
    times.reserve(kept.size());
    std::optional<std::size_t> decimals;
    for (const ChartQuotePoint& point : kept) {
        prices.push_back(point.price);
        times.push_back(point.monotonic_timestamp);
        // Keeps the largest number of decimal places among the prices: 1.1 and 1.1002 give 4. If
        // no price text yields a count, the value stays empty instead of becoming 0.
        if (const auto places = price_text_decimal_places(float_text(point.price)))
            decimals = std::max(decimals.value_or(0), *places);
    }
    return price_trace_statistics(prices, times, true, decimals);
}

// The window analysis over the window's quotes, already selected from the stream.
WindowAnalysis analyse_window(const std::vector<ChartQuotePoint>& points, const OscillateWindowRequest& request) {
    // The checks run from order to gaps to coverage, and only then are the quotes thinned and
    // scored. Each early return leaves the reason in the qualification and whatever measurements
    // were made up to there.
    const double length = request.preferred_lookback;
    WindowAnalysis analysis{window_result(length, points), std::nullopt, {}};
    Json& result = analysis.result;
    if (points.empty()) return analysis;

    for (std::size_t i = 1; i < points.size(); ++i) {
        // Equal timestamps fail as well as backward ones. The later steps rely on this, since they
        // treat each difference as a positive gap.
        if (!(points[i].monotonic_timestamp > points[i - 1].monotonic_timestamp)) {
            result["qualification"] = "discontinuous_recent_history";
            return analysis;
        }
    }
    // Three expected intervals, but at least 3 s: an interval of 1 s allows 3 s, one of 2 s allows
    // 6 s.
    const double strict_gap = std::max(3.0, 3.0 * request.expected_interval);
    // A window judged by proportional coverage may have longer gaps, a tenth of its length up to
    // 300 s. A length of 1800 s allows 180 s, and from 3000 s on the cap applies unless the strict
    // gap is larger still.
    const double allowed_gap = request.require_proportional_coverage
                                   ? std::max(strict_gap, std::min(300.0, 0.1 * length))
                                   : strict_gap;
    // The silence between the last quote and the anchor counts as a gap, so a history that stopped
    // too early is rejected even if it is dense.
    double largest_gap = std::max(0.0, request.anchor - points.back().monotonic_timestamp);
    double excess = 0.0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const double gap = points[i].monotonic_timestamp - points[i - 1].monotonic_timestamp;
        largest_gap = std::max(largest_gap, gap);
        // Only the part of a gap beyond the strict limit is lost time. With a strict gap of 3 s, a
        // gap of 10 s adds 7 s.
        excess += std::max(0.0, gap - strict_gap);
    }
    const double coverage = result["actual_coverage_seconds"].get<double>();
    // For example, 1000 s of coverage with gaps of 40 s and 10 s and a strict gap of 3 s loses 37
    // + 7 and keeps 956 s. The silence before the anchor is not deducted here.
    const double effective = std::max(0.0, coverage - excess);
    result["maximum_allowed_gap_seconds"] = allowed_gap;
    result["largest_observed_gap_seconds"] = largest_gap;
    result["effective_coverage_seconds"] = effective;
    result["effective_coverage_ratio"] = length > 0.0 ? std::min(1.0, effective / length) : 0.0;
    if (largest_gap > allowed_gap) {
        result["qualification"] = "discontinuous_recent_history";
        return analysis;
    }
    // Long gaps that pass the gap check still cost coverage. At least half the window has to
    // remain, so 1800 s needs 900 s.
    if (request.require_proportional_coverage && effective < 0.5 * length) {
        result["qualification"] = "insufficient_primary_coverage";
        return analysis;
    }

    // Thinning comes after the gap checks, which need all the quotes to measure the real pauses.
    const auto positions = independent_positions(
        points.size(), [&](std::size_t i) { return points[i].monotonic_timestamp; },
        MINIMUM_INDEPENDENT_SPACING_SECONDS);
    analysis.kept.reserve(positions.size());
    for (const std::size_t i : positions) analysis.kept.push_back(points[i]);
    result["normalized_sample_count"] = analysis.kept.size();
    // The samples are left out of the trace for now, and trace_with_samples adds them from the
    // kept quotes if the trace is wanted.
    Json trace = thinned_statistics(analysis.kept);
    trace["sampling_source"] = "session_market_observation";
    trace["session_observation_epoch"] = request.current_epoch.epoch;
    trace["session_observation_reused"] = true;
    trace["preferred_lookback_seconds"] = length;
    trace["actual_lookback_seconds"] = coverage;
    result["independent_sample_count"] = to_int(value_of(trace, "independent_sample_count")).value_or(0);
    // If the statistics don't suffice, the record keeps its starting values: score 0, signal
    // insufficient and the recent-history reason. The statistics are still returned, so a trace
    // can exist without a qualified signal.
    if (truthy(value_of(trace, "usable")) && truthy(value_of(trace, "statistically_usable"))) {
        const double score = price_movement_direction_score(trace);
        result["score"] = score;
        result["signal"] = score > SIGNAL_SCORE_LIMIT ? "call" : score < -SIGNAL_SCORE_LIMIT ? "put" : "neutral";
        result["qualification"] = "qualified";
    }
    analysis.statistics = std::move(trace);
    return analysis;
}

// The (trace or null, result) pair of an analysis, the trace built whole.
std::pair<Json, Json> analysis_pair(WindowAnalysis analysis) {
    // A window rejected before thinning has no statistics and gets a null trace.
    Json trace = analysis.statistics ? trace_with_samples(std::move(*analysis.statistics), analysis.kept) : Json();
    return {std::move(trace), std::move(analysis.result)};
}

// Selects only chart quotes of the request's epoch, asset and session, from the anchor back over
// the preferred length. Without a stream, or with an epoch that has no asset, the result is empty,
// which analyse_window reports as insufficient history.
std::vector<ChartQuotePoint> window_quotes(ObservationWindow& window, const OscillateWindowRequest& request) {
    const auto& stream = window.session_market_observations();
    if (!stream || !request.current_epoch.asset) return {};
    return chart_quotes_in(*stream, request.anchor - request.preferred_lookback, request.anchor,
                           request.current_epoch.epoch, *request.current_epoch.asset, request.trade_session_id);
}

}  // namespace

Json _independent_price_history_samples(const std::vector<MarketObservation>& observations, double minimum_spacing) {
    // An observation without a timestamp is placed at 0.0 for the spacing.
    const auto kept = independent_positions(
        observations.size(), [&](std::size_t i) { return observations[i].monotonic_timestamp.value_or(0.0); },
        minimum_spacing);
    Json samples = Json::array();
    for (const std::size_t i : kept) samples.push_back(stream_sample(observations[i], true));
    return samples;
}

// Builds the trace with its samples at once, unlike get_oscillate_recent_price_history_trace,
// which puts that work off until the trace is asked for.
std::pair<Json, Json> _oscillate_window_analysis(ObservationWindow& window, const OscillateWindowRequest& request) {
    return analysis_pair(analyse_window(window_quotes(window, request), request));
}

// Checks that stream, session and asset belong together, fixes one anchor, analyses the primary
// window and, for long trades, the short one, then combines their signals. Diagnostics are filled
// along the way, so a failed answer also shows how far the quotes went.
OscillatePriceHistory get_oscillate_recent_price_history_trace(ObservationWindow& window, SettlementCycle& cycle) {
    OscillatePriceHistory answer;
    auto& stream = window.session_market_observations();
    const auto session = window.trade_session_id();
    // A stream left from another trade session must not decide this trade, so a mismatch counts as
    // having no history.
    if (!stream || !session || stream->session_id() != *session) {
        answer.failure_reason = "insufficient_recent_history";
        return answer;
    }
    const ObservationEpoch epoch = stream->current_epoch();
    const auto asset = canonical_asset_identity(optional_text(window.session_market_observation_asset()));
    // The epoch has to be for the asset now selected; otherwise its prices describe a different
    // market. The diagnostics name the selected asset, not the epoch's.
    if (!epoch.asset || epoch.asset != asset) {
        answer.failure_reason = "no_current_asset_history";
        answer.diagnostics = Json{{"trade_session_id", *session},
                                  {"asset", optional_text(asset)},
                                  {"observation_epoch", epoch.epoch}};
        return answer;
    }

    const double trade_time = trade_time_seconds(window, cycle);
    const double primary_length = oscillate_price_history_lookback_seconds(trade_time);
    const auto short_length = oscillate_price_history_short_lookback_seconds(trade_time);
    OscillateWindowRequest request;
    // This writes the anchor into the cycle, so it comes after the checks above: a call that fails
    // there leaves the cycle unchanged. Both windows share the one anchor.
    request.anchor = decision_anchor(window, cycle);
    request.trade_session_id = *session;
    request.current_epoch = epoch;
    request.expected_interval = expected_interval(window);

    Json& diagnostics = answer.diagnostics;
    diagnostics["trade_session_id"] = *session;
    diagnostics["asset"] = *epoch.asset;
    diagnostics["observation_epoch"] = epoch.epoch;
    diagnostics["trade_time_seconds"] = trade_time;
    diagnostics["preferred_lookback_seconds"] = primary_length;
    diagnostics["preferred_primary_lookback_seconds"] = primary_length;
    diagnostics["preferred_short_lookback_seconds"] = short_length ? Json(*short_length) : Json(nullptr);

    request.preferred_lookback = primary_length;
    // The presence of a short window marks a long trade. Only then does the primary window get the
    // looser gap limit together with the half-coverage rule.
    request.require_proportional_coverage = short_length.has_value();
    const std::vector<ChartQuotePoint> primary_quotes = window_quotes(window, request);
    WindowAnalysis primary_analysis = analyse_window(primary_quotes, request);
    // A reference into primary_analysis, still read near the end of this function. The statistics
    // and kept quotes are moved out later, but the result must stay in place.
    const Json& primary = primary_analysis.result;
    diagnostics["actual_lookback_seconds"] = primary["actual_coverage_seconds"];
    diagnostics["actual_primary_coverage_seconds"] = primary["actual_coverage_seconds"];
    diagnostics["sample_count"] = primary["sample_count"];
    diagnostics["primary_sample_count"] = primary["sample_count"];
    diagnostics["primary"] = primary;
    diagnostics["primary_score"] = primary["score"];
    diagnostics["primary_signal"] = primary["signal"];

    Json short_signal = nullptr;
    if (short_length) {
        request.preferred_lookback = *short_length;
        // The recent window is judged by the strict gap alone, so a pause tolerated in the long
        // window can still disqualify this one.
        request.require_proportional_coverage = false;
        // The short window ends at the same anchor inside the primary one: its quotes are the
        // primary window's from its start on, in the same order.
        const double short_start = request.anchor - *short_length;
        std::vector<ChartQuotePoint> recent_quotes;
        // Filtering gives the right quotes only if the short window lies inside the primary one;
        // otherwise they are selected from the stream afresh.
        if (*short_length <= primary_length) {
            for (const ChartQuotePoint& point : primary_quotes) {
                if (point.monotonic_timestamp >= short_start) recent_quotes.push_back(point);
            }
        } else {
            recent_quotes = window_quotes(window, request);
        }
        // Only the result is kept. The short window's statistics are dropped, since the answer's
        // trace comes from the primary window.
        Json recent = std::move(analyse_window(recent_quotes, request).result);
        diagnostics["short"] = recent;
        diagnostics["actual_short_coverage_seconds"] = recent["actual_coverage_seconds"];
        diagnostics["short_sample_count"] = recent["sample_count"];
        diagnostics["short_score"] = recent["score"];
        diagnostics["short_signal"] = recent["signal"];
        short_signal = recent["signal"];
    }

    // A null short signal tells the combination that no short window applies, which differs from a
    // short window that was insufficient.
    Json combination = combine_oscillate_price_history_signals(primary["signal"], short_signal);
    const bool insufficient = combination["final_combined_signal"] == "insufficient";
    if (insufficient) combination["retained_direction_reason"] = primary["qualification"];
    // The combination's fields go directly into the diagnostics and replace any of the same name
    // already there.
    for (auto it = combination.begin(); it != combination.end(); ++it) diagnostics[it.key()] = it.value();

    if (primary_analysis.statistics) {
        // The closure owns the statistics and quotes, so the trace can be built after this
        // function has returned and without the stream. Building moves the statistics out, which
        // is why the closure is mutable and good for one run.
        answer.price_trace = DeferredJson::later(
            [statistics = std::move(*primary_analysis.statistics), kept = std::move(primary_analysis.kept)]() mutable {
                return trace_with_samples(std::move(statistics), kept);
            });
    }
    // A failure reason does not mean an empty trace: price_trace is set above whenever the primary
    // quotes got as far as the statistics.
    if (insufficient) {
        Json failure = primary["qualification"];
        if (failure == "insufficient_recent_history") {
            // Separates too little history from none. The search covers the whole epoch, not just
            // the window, so one older chart quote for this asset is enough to keep the
            // recent-history reason.
            const auto any = stream->latest({{"session_id", *session},
                                             {"epoch", epoch.epoch},
                                             {"asset", *epoch.asset},
                                             {"price_source", "chart_quote"}});
            if (!any) failure = "no_current_asset_history";
        }
        answer.failure_reason = std::move(failure);
    }
    return answer;
}

}  // namespace varnix
