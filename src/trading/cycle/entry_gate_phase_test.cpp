/*
 * Runs the entry gate against a fixture window whose page reads, whipsaw verdicts and clock are
 * scripted, then checks both the returned record and the window values left behind. The base
 * fixture serves a settable trace for each page read and logs the phase that asked for it. The
 * Confluence fixture adds scripted observation and context windows on top. Many tests call the
 * gate repeatedly on one window, because the Slide observation count and the fallback memory carry
 * over between calls, so the order of those calls matters. Time passes only where a test moves
 * t.now.
 */
#include "trading/cycle/entry_gate_phase.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "foundation/developer_configuration.hpp"
#include "trading/cycle/direction_window_fixture.hpp"
#include "trading/cycle/entry_gate_whipsaw_doubles.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

// Price delta, late delta and slope are all positive, and the delta of 0.001 is ten times the draw
// tolerance, so a Slide reassessment reads this trace as upward and answers "call".
json rising_trace() {
    return json{{"usable", true},        {"price_delta", 0.001}, {"late_delta", 0.0005}, {"slope", 0.0001},
                {"draw_tolerance", 0.0001}, {"consistency", 1.0},  {"observed_seconds", 3.0}};
}

// Member order matters: w refers into t and the whipsaw doubles are built from t, so t has to be
// declared first.
struct EntryGateFixture : ::testing::Test {
    TestWindow t;
    DirectionWindow& w = t.window;
    WhipsawDoubles whipsaw{t};
    json trace = rising_trace();
    int page_reads = 0;
    std::vector<std::string> phases;

    void SetUp() override {
        w.trade_amount = 1.0;
        // The opposite of what the rising trace suggests, so a test can tell a direction the gate
        // chose from one it left alone.
        w.trade_type = "put";
        whipsaw.bind();
        // The lambda captures the fixture and reads the trace at call time, so a test may assign a
        // new trace between two gate calls and the next read returns it. The phase is copied into
        // a string because a string_view does not own its text.
        w.operations.collect_special_market_trace = [this](double, double, std::string_view phase, std::string_view) {
            ++page_reads;
            phases.emplace_back(phase);
            return trace;
        };
        whipsaw.observe_intervals();
    }
};

// With whipsaw protection left off, the gate must decide without a page read or a detector
// assessment; the two zero counts at the end hold it to that over both styles.
TEST_F(EntryGateFixture, AsShippedEveryStyleContinuesAtOnceWithoutReadingThePage) {
    for (const char* style : {"Oscillate", "Slide"}) {
        w.trade_style = style;
        const json record = entry_gate_phase(w);
        EXPECT_EQ(record["action"], "continue");
        EXPECT_EQ(record["phase"], "entry_gate");
        EXPECT_EQ(record["placed_amount"], 1.0);
        EXPECT_EQ(record["direction"], "put");
        EXPECT_EQ(record["payout_percentage_source"], "not_captured");
        EXPECT_EQ(record["whipsaw_state"], "disabled");
        EXPECT_EQ(record["entry_gate_wait_seconds"], 0.0);
        // The key is present but null, which differs from 0.0: null lets the skip wait fall back
        // to the observation seconds, while 0.0 means retry at once.
        EXPECT_TRUE(record["entry_gate_retry_delay_seconds"].is_null());
        EXPECT_EQ(record["confluence_fallback_streak"], 0);
        // Pins the number of top-level keys, so adding or dropping a record key has to be matched
        // here.
        EXPECT_EQ(record.size(), 39u);
        EXPECT_TRUE(record["timings"].contains("entry_gate_time"));
        EXPECT_FALSE(record.contains("price_trace"));
        EXPECT_FALSE(record.contains("skip_reason"));
    }
    EXPECT_EQ(page_reads, 0);
    EXPECT_EQ(whipsaw.assessments, 0);
}

TEST(EntryGateSkipWait, FromTheRecordsDelayKeys) {
    struct Case { json record; double seconds; };
    // The observation seconds are halved, then held to the range: 6 gives 3.0 and is cut to 1.5,
    // 0.2 gives 0.1 and is raised to 0.35. Missing, zero and non-numeric values count as 1.0 and
    // give 0.5. A numeric retry delay wins over all of this and skips the lower limit, so 0.05
    // stays 0.05, and -1.0 becomes 0.0.
    const std::vector<Case> cases = {
        {json::object(), 0.5},
        {json{{"entry_gate_wait_seconds", 0.0}, {"entry_gate_retry_delay_seconds", nullptr}}, 0.5},
        {json{{"entry_gate_wait_seconds", 6}}, 1.5},
        {json{{"entry_gate_wait_seconds", 0.2}}, 0.35},
        {json{{"entry_gate_wait_seconds", 2.0}}, 1.0},
        {json{{"entry_gate_wait_seconds", 3.0}, {"entry_gate_retry_delay_seconds", 0.05}}, 0.05},
        {json{{"entry_gate_wait_seconds", 3.0}, {"entry_gate_retry_delay_seconds", 0.0}}, 0.0},
        {json{{"entry_gate_retry_delay_seconds", -1.0}}, 0.0},
        {json{{"entry_gate_wait_seconds", "x"}}, 0.5},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(entry_gate_skip_wait_seconds(c.record), c.seconds) << c.record.dump();
}

TEST_F(EntryGateFixture, OscillateSkipsWhileTheWhipsawIsConfirmed) {
    t.switches.WHIPSAW_PROTECTION_ENABLED = true;
    w.trade_style = "Oscillate";
    whipsaw.confirmed = true;
    const json record = entry_gate_phase(w);
    EXPECT_EQ(record["action"], "skip");
    EXPECT_EQ(record["skip_reason"], "whipsaw_confirmed");
    EXPECT_EQ(record["entry_gate_retry_delay_seconds"], 0.0);
    EXPECT_EQ(record["entry_gate_wait_seconds"], 3.0);
    EXPECT_EQ(record["whipsaw_state"], "confirmed");
    EXPECT_EQ(record["martingale_suspended_by_whipsaw"], true);
    EXPECT_EQ(record["price_trace"], trace);
    // The explicit zero delay takes precedence; half of the 3.0 observed seconds would otherwise
    // have given the upper limit of 1.5.
    EXPECT_DOUBLE_EQ(entry_gate_skip_wait_seconds(record), 0.0);
    EXPECT_EQ(phases, std::vector<std::string>{"WHIPSAW"});
    EXPECT_EQ(whipsaw.sample_intervals, std::vector<double>{0.375});

    // Released: the gate continues after the observation.
    whipsaw.confirmed = false;
    EXPECT_EQ(entry_gate_phase(w)["action"], "continue");
}

// Each confirmed observation raises the count kept in the window. Calls one to three skip; the
// fourth reaches the limit and continues although the detector double was never released by the
// test.
TEST_F(EntryGateFixture, SlideObservesFourTimesThenResumesInTheObservedDirection) {
    t.switches.WHIPSAW_PROTECTION_ENABLED = true;
    w.trade_style = "Slide";
    w.trade_type = "put";
    // A pending reassessment with a preserved "put" is what lets the resume pick a new direction
    // from the observed trace.
    w.slide_whipsaw_reassessment_pending = true;
    w.slide_whipsaw_preserved_direction = "put";
    whipsaw.confirmed = true;
    for (int observation = 1; observation <= 3; ++observation) {
        const json record = entry_gate_phase(w);
        EXPECT_EQ(record["action"], "skip") << observation;
        EXPECT_EQ(record["skip_reason"], "whipsaw_confirmed");
        EXPECT_EQ(record["entry_gate_retry_delay_seconds"], 0.0);
        EXPECT_EQ(record["slide_whipsaw_observation_cycles"], observation);
        EXPECT_EQ(w.trade_type, "put");
    }
    const json resumed = entry_gate_phase(w);
    EXPECT_EQ(resumed["action"], "continue");
    EXPECT_EQ(resumed["slide_whipsaw_forced_resume"], true);
    // The record keeps the count that forced the resume, while the window's own count is already
    // back to zero for the next whipsaw.
    EXPECT_EQ(resumed["slide_whipsaw_observation_cycles"], 4);
    EXPECT_EQ(resumed["whipsaw_state"], "normal");
    EXPECT_EQ(resumed["slide_whipsaw_reassessment_signal"], "upward_price_movement");
    EXPECT_EQ(resumed["slide_whipsaw_reassessment_pending"], false);
    EXPECT_EQ(resumed["direction"], "call");
    EXPECT_EQ(w.trade_type, "call");
    EXPECT_EQ(w.slide_whipsaw_observation_cycles, 0);
    EXPECT_FALSE(w.slide_whipsaw_reassessment_pending);
    // A forced resume resets the detector once; a normal release, tested below, does not.
    EXPECT_EQ(whipsaw.resets, 1);
    // The resuming call also reads the page, since its direction comes from that fourth
    // observation.
    EXPECT_EQ(page_reads, 4);

    // The shipped limit of observations comes from the switch table.
    t.switches.SLIDE_WHIPSAW_MAX_OBSERVATION_CYCLES = 1;
    whipsaw.confirmed = true;
    // The window's count was cleared by the resume above, so with a limit of 1 the very next
    // observation forces another one.
    EXPECT_EQ(entry_gate_phase(w)["slide_whipsaw_forced_resume"], true);
}

// The detector starts confirmed and lets go during the observation itself, so the first call
// continues. The pending "put" still turns to "call" from the rising trace, without a forced
// resume.
TEST_F(EntryGateFixture, SlideReleasedBeforeTheLimitResolvesThePendingDirection) {
    t.switches.WHIPSAW_PROTECTION_ENABLED = true;
    w.trade_style = "Slide";
    w.slide_whipsaw_reassessment_pending = true;
    w.slide_whipsaw_preserved_direction = "put";
    whipsaw.confirmed = true;
    whipsaw.release_after_observation = true;
    const json record = entry_gate_phase(w);
    EXPECT_EQ(record["action"], "continue");
    EXPECT_EQ(record["slide_whipsaw_forced_resume"], false);
    EXPECT_EQ(record["direction"], "call");
    EXPECT_EQ(whipsaw.resets, 0);
}

struct ConfluenceGateFixture : EntryGateFixture {
    json context_trace = json::object();
    std::vector<double> context_windows;
    void SetUp() override {
        // The base setup has to run first: it installs the trace hook and binds the whipsaw
        // doubles, and the lines below then override its style.
        EntryGateFixture::SetUp();
        t.switches.CONFLUENCE_TRADE_STYLE_ENABLED = true;
        w.trade_style = "Confluence";
        w.direction_strategy = "technical_confluence";
        // No samples means no setup and no fallback direction by default; tests that need a
        // direction assign their own trace.
        trace = json{{"samples", json::array()}};
        w.operations.get_confluence_observation_window = [] { return 6.0; };
        // Four times the observation window, held to 18..60 seconds: 6 gives 24, 3 gives 12 and is
        // raised to 18, 20 gives 80 and is cut to 60.
        w.operations.get_confluence_context_window = [](double seconds) {
            return std::min(60.0, std::max(18.0, 4.0 * std::clamp(seconds, 3.0, 30.0)));
        };
        w.operations.update_confluence_context_trace = [this](const MarketTrace&, double seconds) {
            context_windows.push_back(seconds);
            return context_trace;
        };
    }
};

TEST_F(ConfluenceGateFixture, TooLittleDataSkipsWithTheShortRetry) {
    const json record = entry_gate_phase(w);
    EXPECT_EQ(record["action"], "skip");
    EXPECT_EQ(record["skip_reason"], "insufficient_data");
    EXPECT_EQ(record["entry_gate_retry_delay_seconds"], 0.05);
    // The short retry overrides the 1.5 seconds that the 6.0 observation seconds would lead to.
    EXPECT_DOUBLE_EQ(entry_gate_skip_wait_seconds(record), 0.05);
    EXPECT_EQ(record["entry_gate_wait_seconds"], 6.0);
    EXPECT_EQ(record["confluence_mode"], "auto");
    EXPECT_EQ(record["confluence_context_window_seconds"], 24.0);
    EXPECT_EQ(record["confluence_context_observed_seconds"], 0.0);
    EXPECT_EQ(record["confluence_fallback_streak"], 0);
    EXPECT_EQ(record["whipsaw_state"], "disabled");
    EXPECT_TRUE(record["entry_gate_profile"].is_object());
    EXPECT_EQ(record["technical_confluence_profile"], record["entry_gate_profile"]);
    EXPECT_EQ(phases, std::vector<std::string>{"CONFLUENCE"});
    EXPECT_EQ(whipsaw.sample_intervals.size(), 0u);
    EXPECT_EQ(context_windows, std::vector<double>{24.0});
    // A skipped cycle is still recorded in the window's history.
    EXPECT_EQ(w.technical_confluence_history.size(), 1u);
    EXPECT_EQ(w.trade_type, "put");
}

TEST_F(ConfluenceGateFixture, ManualThresholdIsHeldToItsRange) {
    w.confluence_auto_mode = false;
    // The setting is JSON rather than a double because it may hold text or null. Those fall back
    // to 0.6, while numbers outside 0.5..0.95 move to the nearer end.
    struct Case { json setting; double used; };
    const std::vector<Case> cases = {{0.99, 0.95}, {0.3, 0.5}, {"unreadable", 0.6}, {nullptr, 0.6}, {0.7, 0.7}};
    for (const auto& c : cases) {
        w.confluence_confidence_threshold = c.setting;
        const json record = entry_gate_phase(w);
        EXPECT_EQ(record["confluence_mode"], "manual");
        EXPECT_DOUBLE_EQ(record["confluence_confidence_threshold"].get<double>(), c.used) << c.setting.dump();
    }
}

// A steady move with the meter agreeing, too weak for the manual threshold of 0.95: the gate
// refuses and the fallback names the move's direction.
json agreeing_trace(bool rising) {
    // A climb with pullbacks, from 0 to 8.5 over 18 samples. Rising prices run from 100 to 108.5;
    // the mirrored fall ends at 91.5.
    const double steps[] = {0, 1, 2, 1, 0.5, 1.5, 3, 4, 3, 2.5, 3.5, 5, 6, 5, 4.5, 5.5, 7, 8.5};
    json samples = json::array();
    json meters = json::array();
    double time = 0.0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        // Time advances inside the initializer, so samples are stamped 0.35, 0.70 and so on up to
        // 6.3.
        samples.push_back(json{{"price", 100.0 + (rising ? steps[i] : -steps[i])}, {"local_time", time += 0.35}});
        meters.push_back(rising ? 60 + static_cast<int>(i) : 40 - static_cast<int>(i));
    }
    // The price delta is written by hand and must equal the last step minus the first, so change
    // it together with the steps.
    return json{{"samples", samples},        {"usable", true},         {"statistically_usable", true},
                {"timing_reliable", true},    {"price_delta", rising ? 8.5 : -8.5}, {"draw_tolerance", 0.01},
                {"observed_seconds", 6.0},    {"market_meter_samples", meters}};
}

TEST_F(ConfluenceGateFixture, FallbackEntersOnTheSecondEqualDirectionWithinThirtySeconds) {
    w.confluence_auto_mode = false;
    // The top of the permitted range, so the engine's own entry is refused and only the fallback
    // can let this trace through.
    w.confluence_confidence_threshold = 0.95;
    trace = agreeing_trace(true);

    const json first = entry_gate_phase(w);
    ASSERT_EQ(first["action"], "skip") << first.dump();
    EXPECT_EQ(first["skip_reason"], "setup_not_confirmed");
    EXPECT_EQ(first["entry_gate_retry_delay_seconds"], 0.05);
    EXPECT_EQ(first["confluence_fallback_streak"], 1);
    EXPECT_EQ(w.confluence_fallback_direction, "call");
    EXPECT_EQ(w.confluence_fallback_last_seen_at, t.now);

    t.now += 10.0;
    const json second = entry_gate_phase(w);
    EXPECT_EQ(second["action"], "continue");
    EXPECT_EQ(second["confluence_fallback_streak"], 2);
    EXPECT_EQ(second["direction"], "call");
    EXPECT_EQ(second["entry_gate_direction"], "call");
    EXPECT_EQ(second["entry_gate_signal"], "fallback_price_meter_confirmation");
    EXPECT_EQ(second["technical_confluence_signal"], "fallback_after_two_confirmations");
    EXPECT_FALSE(second.contains("skip_reason"));
    EXPECT_EQ(w.trade_type, "call");
    // Entering uses up the memory: the record reports a streak of 2, but the window starts again
    // from nothing, so a later fallback needs two fresh confirmations.
    EXPECT_TRUE(w.confluence_fallback_direction.is_null());
    EXPECT_EQ(w.confluence_fallback_streak, 0);
    EXPECT_FALSE(w.confluence_fallback_last_seen_at.has_value());
}

TEST_F(ConfluenceGateFixture, FallbackStartsOverWhenLateOrTurned) {
    w.confluence_auto_mode = false;
    w.confluence_confidence_threshold = 0.95;
    trace = agreeing_trace(true);
    EXPECT_EQ(entry_gate_phase(w)["confluence_fallback_streak"], 1);

    // 31 s later the memory has gone stale: the same direction starts a new streak.
    t.now += 31.0;
    const json late = entry_gate_phase(w);
    EXPECT_EQ(late["action"], "skip");
    EXPECT_EQ(late["confluence_fallback_streak"], 1);
    // The stale sighting is replaced by the current time, so the thirty seconds now run from this
    // call.
    EXPECT_EQ(w.confluence_fallback_last_seen_at, t.now);

    // The other direction within the memory time replaces the remembered one.
    t.now += 5.0;
    trace = agreeing_trace(false);
    const json turned = entry_gate_phase(w);
    EXPECT_EQ(turned["action"], "skip");
    EXPECT_EQ(turned["confluence_fallback_streak"], 1);
    EXPECT_EQ(w.confluence_fallback_direction, "put");
    EXPECT_EQ(w.trade_type, "put");  // unchanged until the fallback enters

    t.now += 5.0;
    // The second "put" comes 5 seconds after the first, which completes a streak of its own.
    const json entered = entry_gate_phase(w);
    EXPECT_EQ(entered["action"], "continue");
    EXPECT_EQ(entered["direction"], "put");
}

TEST_F(ConfluenceGateFixture, AContextThatContradictsTheSetupSkips) {
    w.confluence_auto_mode = false;
    // The lowest permitted threshold lets the same move pass as a setup, so the falling context is
    // the only thing left to stop it.
    w.confluence_confidence_threshold = 0.5;
    trace = agreeing_trace(true);
    context_trace = agreeing_trace(false);
    const json record = entry_gate_phase(w);
    ASSERT_EQ(record["action"], "skip") << record.dump();
    EXPECT_EQ(record["skip_reason"], "context_conflicts");
    EXPECT_EQ(record["entry_gate_signal"], "context_conflicts");
    EXPECT_EQ(record["technical_confluence_signal"], "context_conflicts");
    EXPECT_EQ(record["confluence_context_conflicts"], true);
    EXPECT_EQ(record["confluence_context_direction"], "put");
    EXPECT_DOUBLE_EQ(entry_gate_skip_wait_seconds(record), 0.05);
    EXPECT_EQ(w.trade_type, "put");
    // A setup rejected by its context does not count as a fallback confirmation.
    EXPECT_EQ(w.confluence_fallback_streak, 0);

    // Without the contradiction the setup enters in its own direction.
    context_trace = agreeing_trace(true);
    const json agreed = entry_gate_phase(w);
    EXPECT_EQ(agreed["action"], "continue");
    EXPECT_EQ(agreed["direction"], "call");
    EXPECT_EQ(w.trade_type, "call");
}

// The fixture's empty trace yields no direction, so these calls can only keep or clear the planted
// memory. Seen 10 seconds ago it survives; after 40 more it is past the limit and both streak and
// direction go.
TEST_F(ConfluenceGateFixture, FallbackMemoryOutlivesOnlyThirtySeconds) {
    // Without any fallback direction a stale memory is cleared and a fresh one left as it is.
    w.confluence_fallback_direction = "call";
    w.confluence_fallback_streak = 1;
    w.confluence_fallback_last_seen_at = t.now - 10.0;
    EXPECT_EQ(entry_gate_phase(w)["confluence_fallback_streak"], 1);
    EXPECT_EQ(w.confluence_fallback_direction, "call");
    t.now += 40.0;
    EXPECT_EQ(entry_gate_phase(w)["confluence_fallback_streak"], 0);
    EXPECT_TRUE(w.confluence_fallback_direction.is_null());
}

}  // namespace
}  // namespace varnix::test
