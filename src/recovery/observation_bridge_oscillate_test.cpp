// The Oscillate price-history judgement over a real stream: window lengths, qualification,
// thinning, scoring and the combination.
#include <gtest/gtest.h>

#include <functional>

#include "recovery/observation_bridge.hpp"
#include "recovery/testing/observation_test_window.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/tradeworks/price_trace_analysis.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using test::ObservationTestWindow;

// Fake monotonic time of the decision. A judged window runs from ANCHOR minus its length up to
// ANCHOR, so the feeds below are written as offsets back from it.
constexpr double ANCHOR = 10000.0;

class OscillateHistory : public ::testing::Test {
protected:
    // The clock is set before the asset, because setting the asset passes the window's current
    // time to the stream as the time of the asset change.
    void SetUp() override {
        w.clock = ANCHOR;
        w.fresh_stream();
        set_session_market_observation_asset(w, "EURUSD");
    }

    // One chart quote each `spacing` seconds over [from, to], priced by `price`.
    void feed(double from, double to, double spacing, const std::function<double(double)>& price) {
        // The 1e-9 margin keeps the quote at `to` when repeated addition of a fractional spacing
        // overshoots it slightly. With `from` equal to `to`, exactly one quote is recorded.
        for (double t = from; t <= to + 1e-9; t += spacing) {
            const Json sample{{"price", price(t)}, {"price_source", "chart_quote"}, {"chart_symbol", "EURUSD"},
                              {"local_time", t}};
            // A failed ASSERT leaves this helper but not the calling test, so the printed time is
            // what tells a broken feed from a wrong judgement.
            ASSERT_TRUE(w.stream->record(sample).has_value()) << t;
        }
    }
    // Stores the anchor in the cycle, so that the judgement is measured from ANCHOR and not from
    // the window's clock.
    SettlementCycle cycle_for(double trade_seconds) {
        return SettlementCycle(Json{{"placement_duration_seconds", trade_seconds},
                                    {"direction_decision_anchor_monotonic", ANCHOR}});
    }
    OscillatePriceHistory decide(double trade_seconds) {
        // The cycle is a named object because the call may write to it: a cycle without an anchor
        // gets one stored.
        SettlementCycle cycle = cycle_for(trade_seconds);
        return get_oscillate_recent_price_history_trace(w, cycle);
    }

    ObservationTestWindow w;
};

// A steady rise of 0.0001 a second.
const auto rising = [](double t) { return 1.0 + (t - (ANCHOR - 3000)) * 0.0001; };

// The rows pin the length rules: up to 300 s the primary window is twice the trade and there is no
// short window; 600 and 1800 s give one and a half times (1800 to 2700) and a short window of a
// tenth (180). From 3600 s on, the short window stays at 300, and a 30000 s trade is held to a
// primary window of 28800.
TEST_F(OscillateHistory, WindowLengthsGrowWithTheTradeTime) {
    const struct {
        double trade;
        double primary;
        Json short_length;
    } cases[] = {{3, 6, nullptr},         {15, 30, nullptr},    {300, 600, nullptr}, {600, 900, 60.0},
                 {1800, 2700, 180.0},     {3600, 3600, 300.0},  {30000, 28800, 300.0}};
    // Six quotes are far too few for the longer windows; the lengths must be reported whether or
    // not a window qualifies.
    feed(ANCHOR - 5, ANCHOR, 1.0, rising);
    for (const auto& c : cases) {
        const auto answer = decide(c.trade);
        EXPECT_EQ(answer.diagnostics["trade_time_seconds"], c.trade);
        EXPECT_EQ(answer.diagnostics["preferred_primary_lookback_seconds"], c.primary) << c.trade;
        EXPECT_EQ(answer.diagnostics["preferred_lookback_seconds"], c.primary) << c.trade;
        EXPECT_EQ(answer.diagnostics["preferred_short_lookback_seconds"], c.short_length) << c.trade;
        EXPECT_EQ(answer.diagnostics.contains("short"), !c.short_length.is_null()) << c.trade;
    }
}

// An 1800 s trade has a 2700 s primary window, which may contain gaps of a tenth (270 s) but needs
// half its length covered (1350 s), so 1300 s of quotes fall short. The short window keeps the
// strict limit of three quote intervals, 3 s at one quote a second.
TEST_F(OscillateHistory, LongTradeNeedsProportionalCoverageAndShortWindowTheStrictGap) {
    feed(ANCHOR - 1300, ANCHOR, 1.0, rising);
    auto answer = decide(1800);
    // This reference points into `answer`, so it must not be read after `answer` is assigned again
    // below; the last check looks the value up afresh.
    const Json& primary = answer.diagnostics["primary"];
    EXPECT_EQ(primary["maximum_allowed_gap_seconds"], 270.0);
    EXPECT_EQ(primary["qualification"], "insufficient_primary_coverage") << primary.dump();
    EXPECT_EQ(answer.diagnostics["short"]["maximum_allowed_gap_seconds"], 3.0);
    EXPECT_EQ(answer.failure_reason, "insufficient_primary_coverage");
    EXPECT_TRUE(answer.price_trace.is_null());

    feed(ANCHOR - 1400, ANCHOR - 1301, 1.0, rising);  // older quotes, recorded later: out of order
    // The quotes now reach back 1400 s, which would satisfy the 1350 s of coverage, but their
    // recorded order runs backwards once. The result shows that broken order is reported even
    // where the span would be enough.
    answer = decide(1800);
    EXPECT_EQ(answer.diagnostics["primary"]["qualification"], "discontinuous_recent_history");
}

// The passing side of the same limit: 1360 s of quotes against the 1350 s that half of 2700 s asks
// for. The steady rise must then give a call and a trace marked as reused from the session stream.
TEST_F(OscillateHistory, ProportionalCoverageIsMetAtHalfTheWindow) {
    feed(ANCHOR - 1360, ANCHOR, 1.0, rising);
    const auto answer = decide(1800);
    const Json& primary = answer.diagnostics["primary"];
    EXPECT_GE(primary["effective_coverage_seconds"].get<double>(), 1350.0);
    EXPECT_EQ(primary["qualification"], "qualified") << primary.dump();
    EXPECT_EQ(primary["signal"], "call") << primary.dump();
    EXPECT_TRUE(answer.failure_reason.is_null());
    ASSERT_TRUE(answer.price_trace.is_object());
    EXPECT_EQ(answer.price_trace.get()["session_observation_reused"], true);
    EXPECT_EQ(answer.price_trace.get()["preferred_lookback_seconds"], 2700.0);
}

// A 300 s trade has a 600 s window, yet 20 s of quotes qualify, since proportional coverage is not
// demanded at this length. The same share of the window would fail for the 1800 s trade above.
TEST_F(OscillateHistory, ShortTradeOnlyNeedsAStatisticallyUsableRecentStretch) {
    feed(ANCHOR - 20, ANCHOR, 1.0, rising);
    const auto answer = decide(300);
    const Json& primary = answer.diagnostics["primary"];
    EXPECT_EQ(primary["qualification"], "qualified") << primary.dump();
    EXPECT_EQ(answer.diagnostics["final_combined_signal"], "call");
    EXPECT_TRUE(answer.failure_reason.is_null());
}

// The time from the last quote to the anchor counts as a gap too. With quotes one second apart the
// limit is 3 s: a last quote at ANCHOR - 4 breaks continuity, while one at ANCHOR - 3 is just
// allowed.
TEST_F(OscillateHistory, TrailingGapAboveThreeIntervalsIsDiscontinuous) {
    feed(ANCHOR - 6, ANCHOR - 4, 1.0, rising);
    EXPECT_EQ(decide(3).diagnostics["primary"]["qualification"], "discontinuous_recent_history");
    EXPECT_EQ(decide(3).diagnostics["primary"]["largest_observed_gap_seconds"], 4.0);

    // A new stream removes the first feed's quotes, and it has to be told the asset again before
    // the next feed.
    w.fresh_stream();
    set_session_market_observation_asset(w, "EURUSD");
    feed(ANCHOR - 6, ANCHOR - 3, 1.0, rising);
    const auto answer = decide(3);
    // Four quotes over 3 s pass the gap check but are still too little history, so the reason
    // changes from a gap to a lack of quotes.
    EXPECT_EQ(answer.diagnostics["primary"]["qualification"], "insufficient_recent_history");
    EXPECT_EQ(answer.failure_reason, "insufficient_recent_history");
    EXPECT_EQ(answer.diagnostics["retained_direction_reason"], "insufficient_recent_history");
}

// The second feed repeats the quote at ANCHOR - 1. The stream accepts it, and the judgement treats
// the zero step between the two as a break in the history instead of merging them.
TEST_F(OscillateHistory, EqualTimesAreDiscontinuous) {
    feed(ANCHOR - 5, ANCHOR - 1, 1.0, rising);
    feed(ANCHOR - 1, ANCHOR - 1, 1.0, rising);
    EXPECT_EQ(decide(3).diagnostics["primary"]["qualification"], "discontinuous_recent_history");
}

TEST_F(OscillateHistory, PrimaryCallAgainstShortPutIsNeutralWithoutFailure) {
    // Up for fourteen minutes, then down for the last minute.
    feed(ANCHOR - 900, ANCHOR, 1.0, [](double t) {
        // A 600 s trade has a 900 s primary and a 60 s short window, so the turn lies exactly
        // where the short window begins. The rise lasts 840 s and reaches 1.084, where the falling
        // branch starts; the fall takes back 0.006, which leaves the long window rising overall.
        const double turn = ANCHOR - 60;
        return t <= turn ? 1.0 + (t - (ANCHOR - 900)) * 0.0001 : 1.084 - (t - turn) * 0.0001;
    });
    const auto answer = decide(600);
    EXPECT_EQ(answer.diagnostics["primary_signal"], "call") << answer.diagnostics["primary"].dump();
    EXPECT_EQ(answer.diagnostics["short_signal"], "put") << answer.diagnostics["short"].dump();
    // Opposite signals cancel to neutral. The conflict is given as the reason for retaining the
    // direction, while the failure reason stays null because both windows could be judged.
    EXPECT_EQ(answer.diagnostics["final_combined_signal"], "neutral");
    EXPECT_EQ(answer.diagnostics["retained_direction_reason"], "primary_short_conflict");
    EXPECT_EQ(answer.diagnostics["signals_conflicted"], true);
    EXPECT_TRUE(answer.failure_reason.is_null());
}

// The decision's primary trace, built only when read, is the trace analysis of the window's
// thinned stream quotes with the bridge's keys, as the window analysis builds it whole: quotes
// denser than the thinning spacing, prices of changing decimal places (one written with an
// exponent), for a short and a long trade.
TEST_F(OscillateHistory, PrimaryTraceReadLaterIsTheAnalysisOfTheThinnedQuotes) {
    // Pairs 0.1 s apart every 0.5 s: thinning keeps about half of them.
    int tick = 0;
    // The step raises `tick` before testing it, so the times advance by 0.1 and 0.4 in turn: 0,
    // 0.1, 0.5, 0.6, 1.0 and so on.
    for (double t = ANCHOR - 1000; t <= ANCHOR + 1e-9; t += ++tick % 2 == 1 ? 0.1 : 0.4) {
        const double price = tick % 97 == 0 ? 1.23456789e-05
                             : tick % 3 == 0 ? 1.25 + (t - ANCHOR) * 1e-4
                                             : 1.084512 + (tick % 11) * 1e-6 + (t - ANCHOR) * 1e-4;
        const Json sample{{"price", price}, {"price_source", "chart_quote"}, {"chart_symbol", "EURUSD"},
                          {"local_time", t}};
        ASSERT_TRUE(w.stream->record(sample).has_value()) << t;
    }
    // One trade on either side of 300 s, so that both the lenient and the proportional coverage
    // rule are compared.
    for (const double trade : {60.0, 900.0}) {
        SettlementCycle cycle = cycle_for(trade);
        const OscillatePriceHistory answer = get_oscillate_recent_price_history_trace(w, cycle);
        ASSERT_TRUE(answer.price_trace.is_object()) << answer.diagnostics.dump();
        const double length = answer.diagnostics["preferred_primary_lookback_seconds"].get<double>();

        const ObservationFilters filters{{"session_id", "session-1"}, {"epoch", 1}, {"asset", "EURUSD"},
                                         {"price_source", "chart_quote"}};
        Json expected = analyze_price_trace_samples(
            _independent_price_history_samples(w.stream->within_time_window(ANCHOR - length, ANCHOR, filters)));
        // The keys are added in this order on purpose: the objects are ordered and compared as
        // dumped text, so another order would fail even with equal values.
        expected["sampling_source"] = "session_market_observation";
        expected["session_observation_epoch"] = 1;
        expected["session_observation_reused"] = true;
        expected["preferred_lookback_seconds"] = length;
        expected["actual_lookback_seconds"] = answer.diagnostics["actual_primary_coverage_seconds"];
        // These two bounds keep the comparison meaningful: many samples are left, and yet fewer
        // than the window's quotes, so thinning really took place.
        EXPECT_GT(expected["samples"].size(), 100u);
        EXPECT_LT(expected["samples"].size(), answer.diagnostics["primary_sample_count"].get<std::size_t>());
        EXPECT_EQ(answer.price_trace.get().dump(), expected.dump()) << trade;

        OscillateWindowRequest request;
        request.anchor = ANCHOR;
        request.preferred_lookback = length;
        request.trade_session_id = "session-1";
        request.current_epoch = w.stream->current_epoch();
        // Has to match the rule the decision itself applies for this trade time, or the two
        // primary results could differ in qualification.
        request.require_proportional_coverage = trade > 300;
        const auto [whole, result] = _oscillate_window_analysis(w, request);
        EXPECT_EQ(whole.dump(), expected.dump()) << trade;
        EXPECT_EQ(result, answer.diagnostics["primary"]) << trade;
    }
}

TEST_F(OscillateHistory, SecondCallForTheSameCycleUsesTheFirstAnchor) {
    feed(ANCHOR - 20, ANCHOR, 1.0, rising);
    // With no anchor, no post-expiry start and a null trace end, the window's clock is what
    // remains to supply the anchor, which the first call then stores.
    SettlementCycle cycle(Json{{"placement_duration_seconds", 300}, {"price_trace", {{"sampling_ended_at", nullptr}}}});
    get_oscillate_recent_price_history_trace(w, cycle);
    EXPECT_EQ(cycle.get("direction_decision_anchor_monotonic"), ANCHOR);
    // Had the second call used the moved clock, the last quote would lie 50 s back and the window
    // would be discontinuous. Qualification shows that the stored anchor was used.
    w.clock = ANCHOR + 50;
    const auto answer = get_oscillate_recent_price_history_trace(w, cycle);
    EXPECT_EQ(cycle.get("direction_decision_anchor_monotonic"), ANCHOR);
    EXPECT_EQ(answer.diagnostics["primary"]["qualification"], "qualified");

    // Post-expiry start and the trace's end stand in for a missing anchor, in that order.
    SettlementCycle later(Json{{"post_expiry_started_monotonic", ANCHOR - 2},
                               {"price_trace", {{"sampling_ended_at", ANCHOR - 1}}}});
    get_oscillate_recent_price_history_trace(w, later);
    EXPECT_EQ(later.get("direction_decision_anchor_monotonic"), ANCHOR - 2);
}

// A cycle without a duration in seconds takes its own submitted period first (M1 gives 60), then
// the window's selected one (M5 gives 300). A period that names no time gives 0.
TEST_F(OscillateHistory, TradeTimeFallsBackToTheSubmittedThenTheSelectedPeriod) {
    SettlementCycle by_period(Json{{"placement_time_period", "M1"}, {"direction_decision_anchor_monotonic", ANCHOR}});
    EXPECT_EQ(get_oscillate_recent_price_history_trace(w, by_period).diagnostics["trade_time_seconds"], 60.0);
    w.period = "M5";
    SettlementCycle by_window(Json{{"direction_decision_anchor_monotonic", ANCHOR}});
    EXPECT_EQ(get_oscillate_recent_price_history_trace(w, by_window).diagnostics["trade_time_seconds"], 300.0);
    w.period = "none";
    // The same cycle now gives another trade time, so the period taken from the window is looked
    // up on each call and not stored in the cycle.
    EXPECT_EQ(get_oscillate_recent_price_history_trace(w, by_window).diagnostics["trade_time_seconds"], 0.0);
}

TEST_F(OscillateHistory, MissingStreamSessionOrAssetHistory) {
    auto answer = decide(3);
    EXPECT_EQ(answer.failure_reason, "no_current_asset_history") << "no chart quote of this asset at all";

    // Changes the window's asset but not the stream's. The diagnostics then hold just the session,
    // asset and epoch, with no window results.
    w.asset = "GBPUSD";
    answer = decide(3);
    EXPECT_EQ(answer.failure_reason, "no_current_asset_history");
    EXPECT_EQ(answer.diagnostics, (Json{{"trade_session_id", "session-1"}, {"asset", "GBPUSD"}, {"observation_epoch", 1}}));

    // A session other than the stream's is refused before the asset is looked at: the diagnostics
    // are empty and the reason differs, although the asset still mismatches. A missing stream
    // gives the same reason.
    w.session_id = "session-2";
    answer = decide(3);
    EXPECT_EQ(answer.failure_reason, "insufficient_recent_history");
    EXPECT_EQ(answer.diagnostics, Json::object());
    w.stream.reset();
    EXPECT_EQ(decide(3).failure_reason, "insufficient_recent_history");
}

// Ties the price to the time, so that a kept quote can be recognised by either; time 2.5 has price
// 3.5.
MarketObservation at(double time) {
    MarketObservation o;
    o.monotonic_timestamp = time;
    o.price = 1.0 + time;
    return o;
}

// The first quote stays even when the next follows closely, as in 0.0 and 0.1. In the third case
// 0.3 is far enough from 0.0 to be kept, then 0.4, 0.5 and 0.6 each replace the one before,
// leaving 0.6. The distance is therefore measured from the latest replacement, not from where the
// run began.
TEST(IndependentPriceHistorySamples, KeepsTheFirstAndTheNewestOfEachDenseRun) {
    const struct {
        std::vector<double> times;
        std::vector<double> kept;
    } cases[] = {
        {{0.0, 0.1, 0.2, 0.3, 1.0}, {0.0, 0.3, 1.0}},
        {{0.0, 0.1}, {0.0}},
        {{0.0, 0.3, 0.4, 0.5, 0.6}, {0.0, 0.6}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<MarketObservation> observations;
        for (double t : c.times) observations.push_back(at(t));
        const Json samples = _independent_price_history_samples(observations);
        std::vector<double> kept;
        for (const auto& s : samples) kept.push_back(s["local_time"].get<double>());
        EXPECT_EQ(kept, c.kept);
    }
    const Json one = _independent_price_history_samples({at(2.5)});
    EXPECT_EQ(one[0]["price_text"], "3.5");
    EXPECT_EQ(one[0]["usable"], true);
}

}  // namespace
}  // namespace varnix
