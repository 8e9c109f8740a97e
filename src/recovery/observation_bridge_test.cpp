// Guard slots, Confluence windows and context, and the whipsaw glue, over a plain-value window.
#include "recovery/observation_bridge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "recovery/testing/observation_test_window.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using test::ObservationTestWindow;

// Empty slots: every test starts from the fallbacks.
class ObservationBridge : public ::testing::Test {
protected:
    void SetUp() override { configure_observation_guards({}, {}, {}, {}, {}); }
    // The slots are not part of the window, so a lambda left in one would stay callable after the
    // test whose locals it captured has ended.
    void TearDown() override { configure_observation_guards({}, {}, {}, {}, {}); }
    ObservationTestWindow w;
};

// Makes one history record. A null direction leaves the key out altogether, which is how the tests
// express a record with no direction.
Json record(Json direction, double confidence) {
    Json r = Json{{"score", 0.5}, {"confidence", confidence}, {"regime", "trend"}, {"sample_count", 10}};
    if (!direction.is_null()) r["direction"] = std::move(direction);
    return r;
}

TEST_F(ObservationBridge, AdmittedChartQuoteNeedsChartSourcePriceAndUsable) {
    // A missing usable flag counts as usable, and an explicit false refuses the quote. A null
    // price is treated like a missing one. The array and the null at the end check that input
    // which is no record gives false and does not throw.
    const struct {
        Json sample;
        bool admitted;
    } cases[] = {
        {Json{{"price_source", "chart_quote"}, {"price", 1.1}}, true},
        {Json{{"price_source", "chart_quote"}, {"price", 1.1}, {"usable", true}}, true},
        {Json{{"price_source", "chart_quote"}, {"price", 1.1}, {"usable", false}}, false},
        {Json{{"price_source", "chart_quote"}, {"price", nullptr}}, false},
        {Json{{"price_source", "chart_quote"}}, false},
        {Json{{"price_source", "pending_trade"}, {"price", 1.1}}, false},
        {Json::array({1, 2}), false},
        {Json(nullptr), false},
    };
    for (const auto& c : cases) EXPECT_EQ(_is_admitted_chart_quote(c.sample), c.admitted) << c.sample.dump();
}

TEST_F(ObservationBridge, ConfluenceNumberFallsBackAndClampsForItsThreeUses) {
    // Null, unreadable text and NaN all take the fallback, while numeric text such as "12.5" is
    // parsed. NaN needs its own test because its comparisons with the limits are false, so a plain
    // clamp could let it through.
    EXPECT_EQ(_confluence_number(nullptr, 6.0, 3.0, 30.0), 6.0);
    EXPECT_EQ(_confluence_number("soon", 6.0, 3.0, 30.0), 6.0);
    EXPECT_EQ(_confluence_number(std::numeric_limits<double>::quiet_NaN(), 6.0, 3.0, 30.0), 6.0);
    EXPECT_EQ(_confluence_number("12.5", 6.0, 3.0, 30.0), 12.5);
    // A readable number outside the range moves to the nearer limit and does not take the
    // fallback: 0.99 becomes 0.95 and 0.1 becomes 0.5.
    EXPECT_EQ(_confluence_number(0.99, 0.6, 0.5, 0.95), 0.95);
    EXPECT_EQ(_confluence_number(0.1, 0.6, 0.5, 0.95), 0.5);
    EXPECT_EQ(_confluence_number(70, 60, 50, 95), 70.0);
    EXPECT_EQ(_confluence_number(nullptr, 60, 50, 95), 60.0);
}

TEST_F(ObservationBridge, AutoObservationWindowReadsTheLastThreeHistoryRecords) {
    // Differing directions, or a record without one, give the long 9.0 s window. With agreeing
    // directions, confidence decides: 0.7 gives 3.0 s, 0.5 gives 6.0 s and 0.3 gives 9.0 s. The
    // calls at 0.2, 0.3 and 0.9 average about 0.47 and still give 3.0 s, so the answer does not
    // follow the average. An empty history gives 5.0 s.
    const struct {
        Json history;
        double seconds;
    } cases[] = {
        {Json::array(), 5.0},
        {Json::array({record("call", 0.7)}), 3.0},
        {Json::array({record("call", 0.5), record("put", 0.5)}), 9.0},
        {Json::array({record("call", 0.5), record("call", 0.5), record(nullptr, 0.5)}), 9.0},
        {Json::array({record("call", 0.2), record("call", 0.3), record("call", 0.9)}), 3.0},
        {Json::array({record("call", 0.5)}), 6.0},
        {Json::array({record("call", 0.2), record("call", 0.3)}), 9.0},
        // Four records: the first (a put) no longer counts.
        {Json::array({record("put", 0.9), record("call", 0.5), record("call", 0.5), record("call", 0.7)}), 3.0},
        {Json::array({record("put", 0.5), record("call", 0.5), record("call", 0.5), record("call", 0.5)}), 6.0},
    };
    for (const auto& c : cases) {
        w.history = c.history;
        EXPECT_EQ(get_confluence_observation_window(w), c.seconds) << c.history.dump();
    }
}

TEST_F(ObservationBridge, ManualObservationWindowIsTheClampedSetting) {
    // The confident history would give 3.0 s in auto mode. It is there to show that manual mode
    // ignores it. The stored setting is held between 3 and 30, and a value that is not a number
    // becomes 6.0.
    w.auto_mode = false;
    w.history = Json::array({record("call", 0.9)});
    const struct {
        Json stored;
        double seconds;
    } cases[] = {{1, 3.0}, {45, 30.0}, {"not a number", 6.0}, {nullptr, 6.0}, {12, 12.0}};
    for (const auto& c : cases) {
        w.observation_seconds = c.stored;
        EXPECT_EQ(get_confluence_observation_window(w), c.seconds) << c.stored.dump();
    }
}

TEST_F(ObservationBridge, ContextWindowIsFourTimesTheObservationBoundedTo18And60) {
    // 3 gives 12, which is raised to 18; 5 gives 20 and stands; 15 gives exactly 60; 20 gives 80,
    // which is cut to 60. The text "x" is read as the default observation of 6 and so gives 24.
    const struct {
        Json observation;
        double context;
    } cases[] = {{3, 18.0}, {5, 20.0}, {6, 24.0}, {9, 36.0}, {15, 60.0}, {20, 60.0}, {"x", 24.0}, {1, 18.0}};
    for (const auto& c : cases) EXPECT_EQ(get_confluence_context_window(c.observation), c.context) << c.observation;
}

TEST_F(ObservationBridge, WhipsawTradeSecondsComeFromTheSelectedPeriod) {
    w.period = "S15";
    EXPECT_EQ(get_whipsaw_trade_seconds(w), 15.0);
    // An empty period counts as none selected, so the default period M1 supplies the 60 s.
    w.period = "";
    w.default_period = "M1";
    EXPECT_EQ(get_whipsaw_trade_seconds(w), 60.0);
    // The default period is still M1 here, yet the answer is 3.0. A selected period without usable
    // seconds falls to the fixed 3.0 s and not to the default period.
    w.period = "D1";
    EXPECT_EQ(get_whipsaw_trade_seconds(w), 3.0);
    w.period.reset();
    w.default_period.reset();
    EXPECT_EQ(get_whipsaw_trade_seconds(w), 3.0);
    w.period = "Z0";
    // The second element of a period entry holds the seconds. Zero is a readable number and is
    // raised to 1.0, whereas a missing or non-numeric second element, as in the next two entries,
    // gives 3.0.
    w.periods["Z0"] = Json::array({"zero", 0});
    EXPECT_EQ(get_whipsaw_trade_seconds(w), 1.0);
    w.periods["Z0"] = Json::array({"label only"});
    EXPECT_EQ(get_whipsaw_trade_seconds(w), 3.0);
    w.periods["Z0"] = Json::array({"text", "many"});
    EXPECT_EQ(get_whipsaw_trade_seconds(w), 3.0);
}

TEST_F(ObservationBridge, ProtectionFollowsTheStyleGateAndTheWindowFlag) {
    // Shipped switches: every style is off.
    for (const char* style : {"Oscillate", "Slide", "Confluence"}) {
        w.style = style;
        EXPECT_FALSE(whipsaw_protection_is_enabled(w)) << style;
    }
    // With the switches on, Oscillate and Slide are protected. Confluence and a missing style are
    // not, as no switch enables them.
    w.switch_table = test::whipsaw_switches_on();
    w.style = "Oscillate";
    EXPECT_TRUE(whipsaw_protection_is_enabled(w));
    w.style = "Slide";
    EXPECT_TRUE(whipsaw_protection_is_enabled(w));
    w.style = "Confluence";
    EXPECT_FALSE(whipsaw_protection_is_enabled(w));
    w.style.reset();
    EXPECT_FALSE(whipsaw_protection_is_enabled(w));
    w.style = "Slide";
    // The window's own flag turns protection off even for a style whose switch is on, so both must
    // agree.
    w.whipsaw_flag = false;
    EXPECT_FALSE(whipsaw_protection_is_enabled(w));

    // Filled slots win over the switch table and are asked on every test.
    int asked = 0;
    // The fourth slot answers for Oscillate and the fifth for Slide. The first returns false
    // against a switch that is on, which shows that the slot takes precedence.
    configure_observation_guards({}, {}, {}, [&] { ++asked; return false; }, [&] { ++asked; return true; });
    w.whipsaw_flag = true;
    w.style = "Oscillate";
    EXPECT_FALSE(whipsaw_protection_is_enabled(w));
    w.style = "Slide";
    EXPECT_TRUE(whipsaw_protection_is_enabled(w));
    EXPECT_TRUE(whipsaw_protection_is_enabled(w));
    w.style = "Confluence";
    EXPECT_FALSE(whipsaw_protection_is_enabled(w));
    // One question for Oscillate and two for Slide; Confluence asks neither slot. The repeated
    // Slide call counts again, so an answer is not kept between calls.
    EXPECT_EQ(asked, 3);
}

TEST_F(ObservationBridge, DisabledAssessmentHasThreeKeysAndLeavesTheDetectorAlone) {
    // The switches are on, so the style alone disables protection. The early return comes before
    // the detector is created and before any transition is reported, which is why both stay null
    // although a trace was passed.
    w.style = "Confluence";
    w.switch_table = test::whipsaw_switches_on();
    const Json a = assess_whipsaw_protection(w, Json{{"samples", Json::array({Json{{"price", 1.0}, {"local_time", 1.0}}})}});
    EXPECT_EQ(a, (Json{{"enabled", false}, {"state", "disabled"}, {"classification", "disabled"}}));
    EXPECT_EQ(w.detector, nullptr);
    EXPECT_TRUE(w.reported_state.is_null());
}

// A trace of alternating candles: period 1 s, each candle up or down.
Json alternating_trace(int candles, double start, bool up_first) {
    // Four quotes per candle, 0.25 s apart, each moving 0.001. A rising candle ends 0.004 up and
    // the next one gives it all back, so the price goes nowhere while the direction flips at every
    // candle. Eight candles from 100.0 end at 107.75.
    Json samples = Json::array();
    double price = 1.0;
    for (int i = 0; i < candles; ++i) {
        const bool up = (i % 2 == 0) == up_first;
        for (int k = 0; k < 4; ++k) {
            price += up ? 0.001 : -0.001;
            samples.push_back(Json{{"price", price}, {"local_time", start + i + k * 0.25}});
        }
    }
    return Json{{"samples", samples}};
}

// The counterpart of the alternating trace: the price rises with every quote, so all candles point
// the same way. The caller chooses a start after the previous trace, as the detector is fed in
// time order.
Json directional_trace(int candles, double start, double price) {
    Json samples = Json::array();
    for (int i = 0; i < candles; ++i) {
        for (int k = 0; k < 4; ++k) {
            price += 0.001;
            samples.push_back(Json{{"price", price}, {"local_time", start + i + k * 0.25}});
        }
    }
    return Json{{"samples", samples}};
}

TEST_F(ObservationBridge, TransitionsAnnounceOneActivationAndOneRelease) {
    w.switch_table = test::whipsaw_switches_on();
    w.period = "S3";
    // Makes the trading period 1 s, so that one generated candle of four quotes fills one detector
    // candle.
    w.periods["S3"] = Json::array({"1 second", 1});
    Json a = assess_whipsaw_protection(w, alternating_trace(8, 100.0, true));
    ASSERT_EQ(a["state"], "confirmed") << a.dump();
    EXPECT_EQ(a["enabled"], true);
    EXPECT_TRUE(a.contains("candles"));
    // Without a trace the detector's last assessment is returned and goes through the reporting
    // step again. As the reported state is already "confirmed", no second line or event follows.
    a = assess_whipsaw_protection(w);  // the second confirmed assessment announces nothing
    EXPECT_EQ(a["state"], "confirmed");
    ASSERT_EQ(w.console.size(), 1u);
    // rfind with position 0 can match only at the start, so this checks the prefix. The time that
    // follows it varies and is not compared.
    EXPECT_EQ(w.console[0].rfind("WARNING WHIPSAW PROTECTION ACTIVATED | time=", 0), 0u) << w.console[0];
    EXPECT_NE(w.console[0].find(" | Entries paused; Martingale held | classification=choppy alternating_candles="),
              std::string::npos)
        << w.console[0];
    EXPECT_NE(w.console[0].find("/4 period=1.0s"), std::string::npos) << w.console[0];
    ASSERT_EQ(w.events.size(), 1u);
    EXPECT_EQ(w.events[0].event_type, "whipsaw_protection_activated");
    EXPECT_EQ(w.events[0].phase, "market_protection");
    EXPECT_EQ(w.events[0].level, "WARNING");
    // The event holds the detector's own assessment. The enabled flag is added for the caller of
    // the assessment and must not leak into the event.
    EXPECT_FALSE(w.events[0].data["assessment"].contains("enabled"));
    EXPECT_EQ(w.events[0].data["assessment"]["state"], "confirmed");
    EXPECT_TRUE(w.events[0].data["transition_time_local"].is_string());

    // Starts at 109.0, after the alternating trace ended at 107.75. The eight rising candles are
    // enough to bring the detector from confirmed back to normal, which triggers the release.
    a = assess_whipsaw_protection(w, directional_trace(8, 109.0, 2.0));
    ASSERT_EQ(a["state"], "normal") << a.dump();
    ASSERT_EQ(w.console.size(), 2u);
    EXPECT_EQ(w.console[1].rfind("WARNING WHIPSAW PROTECTION DEACTIVATED | time=", 0), 0u) << w.console[1];
    EXPECT_NE(w.console[1].find(" | Entries resumed; Martingale may continue | classification="), std::string::npos);
    EXPECT_NE(w.console[1].find("/3 period=1.0s"), std::string::npos) << w.console[1];
    ASSERT_EQ(w.events.size(), 2u);
    EXPECT_EQ(w.events[1].event_type, "whipsaw_protection_deactivated");
    // The release is logged as INFO in the event although its console line still begins with
    // WARNING, so the two levels are checked separately.
    EXPECT_EQ(w.events[1].level, "INFO");
    EXPECT_EQ(w.reported_state, "normal");
}

TEST_F(ObservationBridge, StatesOtherThanConfirmedAnnounceNothing) {
    w.switch_table = test::whipsaw_switches_on();
    // None of these changes enters or leaves "confirmed", and only such a change is announced. The
    // last reported state is still remembered, as the check after the loop shows.
    for (const char* state : {"normal", "guarded", "normal"}) {
        report_whipsaw_protection_transition(w, Json{{"state", state}, {"classification", "mixed"}});
    }
    report_whipsaw_protection_transition(w, Json::object());  // a missing state counts as normal
    EXPECT_TRUE(w.console.empty());
    EXPECT_TRUE(w.events.empty());
    EXPECT_EQ(w.reported_state, "normal");
    // Guarded after confirmed is no release.
    report_whipsaw_protection_transition(w, Json{{"state", "confirmed"}});
    report_whipsaw_protection_transition(w, Json{{"state", "guarded"}});
    EXPECT_EQ(w.events.size(), 1u);
}

TEST_F(ObservationBridge, AssessmentWithoutTraceIsTheDetectorsLastAndStillReports) {
    w.switch_table = test::whipsaw_switches_on();
    // Pretends that a confirmation was already announced while no detector exists yet. The call
    // then has to create the detector and report its first state against this held one.
    w.reported_state = "confirmed";
    const Json a = assess_whipsaw_protection(w, nullptr);
    ASSERT_NE(w.detector, nullptr);
    EXPECT_EQ(a["classification"], "warming_up");
    EXPECT_EQ(w.reported_state, a["state"]);
    // The warming-up form after a reset is "normal": the held confirmation is released.
    EXPECT_EQ(w.events.size(), a["state"] == "normal" ? 1u : 0u);
}

TEST_F(ObservationBridge, CycleFieldsOfTheDisabledAndTheConfirmedForms) {
    // The assessment fields are copied under cycle names, for example average_efficiency to
    // whipsaw_efficiency. Fields missing from the disabled form are written as null and not left
    // out, so applying a new assessment cannot leave old figures behind.
    Json cycle = Json::object();
    apply_whipsaw_assessment_to_cycle(cycle, Json{{"enabled", false}, {"state", "disabled"}, {"classification", "disabled"}});
    EXPECT_EQ(cycle, (Json{{"whipsaw_protection_enabled", false},
                           {"whipsaw_state", "disabled"},
                           {"whipsaw_classification", "disabled"},
                           {"whipsaw_efficiency", nullptr},
                           {"whipsaw_flip_rate", nullptr},
                           {"whipsaw_choppy_streak", nullptr},
                           {"whipsaw_directional_streak", nullptr},
                           {"martingale_suspended_by_whipsaw", false}}));
    // Applied to the same cycle, so this also checks overwriting: the size remains 8. The
    // suspension flag is true here because the state is "confirmed".
    apply_whipsaw_assessment_to_cycle(cycle, Json{{"enabled", true},
                                                  {"state", "confirmed"},
                                                  {"classification", "choppy"},
                                                  {"average_efficiency", 0.2},
                                                  {"average_flip_rate", 0.9},
                                                  {"choppy_streak", 4},
                                                  {"directional_streak", 0}});
    EXPECT_EQ(cycle["whipsaw_protection_enabled"], true);
    EXPECT_EQ(cycle["whipsaw_efficiency"], 0.2);
    EXPECT_EQ(cycle["whipsaw_choppy_streak"], 4);
    EXPECT_EQ(cycle["martingale_suspended_by_whipsaw"], true);
    EXPECT_EQ(cycle.size(), 8u);
}

TEST_F(ObservationBridge, ContextTraceStampsTrimsAndKeepsOnlyMeterValuesInRange) {
    // With the clock at 1000 and a window of 24 s, samples before 976 are dropped: 970 goes and
    // 990 stays.
    w.clock = 1000.0;
    w.context = Json::array({Json{{"price", 1.0}, {"local_time", 970.0}, {"price_source", "chart_quote"}},
                             Json{{"price", 1.1}, {"local_time", 990.0}, {"market_meter", 40}}});
    // The first record has no time and the last an unreadable one, so both are stamped with the
    // clock's 1000. The text entry is no record and is skipped. Meter values of -1 and 101 are
    // left out of the meter list, but their quotes are kept.
    const Json incoming = Json{{"samples", Json::array({Json{{"price", 1.2}, {"market_meter", -1}},
                                                        Json{{"price", 1.3}, {"local_time", 995.0}, {"market_meter", 101}},
                                                        "not a record",
                                                        Json{{"price", 1.4}, {"local_time", "late"}, {"market_meter", 100}}})}};
    const Json trace = update_confluence_context_trace(w, incoming, 24);
    // One kept and three new samples, in order of arrival and not of time: 990, 1000, 995, 1000.
    // The observed span is therefore 1000 - 990 = 10 s.
    ASSERT_EQ(w.context.size(), 4u) << w.context.dump();
    EXPECT_EQ(w.context[0]["local_time"], 990.0);
    EXPECT_EQ(w.context[1]["local_time"], 1000.0);  // stamped now
    EXPECT_EQ(w.context[3]["local_time"], 1000.0);
    EXPECT_EQ(trace["sample_count"], 4);
    EXPECT_EQ(trace["window_seconds"], 24.0);
    EXPECT_EQ(trace["observed_seconds"], 10.0);
    EXPECT_EQ(trace["market_meter_samples"], Json::array({40, 100}));

    // The same sample twice stays twice; an old one goes at the next update.
    w.clock = 1010.0;
    // At 1010 the limit is 986, so nothing is trimmed. Samples are not checked for duplicates, and
    // the count goes from 4 to 5.
    update_confluence_context_trace(w, Json{{"samples", Json::array({w.context[3]})}}, 24);
    EXPECT_EQ(w.context.size(), 5u);
    w.clock = 1016.0;
    // A null trace adds nothing but still trims. The limit is now 992, so 990 goes and 995 stays,
    // leaving a sample at 1000 in front.
    update_confluence_context_trace(w, nullptr, 24);
    ASSERT_EQ(w.context.size(), 4u);  // 990 is older than 1016 - 24
    EXPECT_EQ(w.context[0]["local_time"], 1000.0);
}

TEST_F(ObservationBridge, EmptyContextObservesNothingAndTheWindowIsAtLeastZero) {
    w.clock = 50.0;
    // The update must also work for a window that offers no context lock. The negative window of
    // -5 is raised to 0, and an empty context has a span of 0.
    w.with_context_lock = false;
    const Json trace = update_confluence_context_trace(w, Json::object(), -5);
    EXPECT_EQ(trace["observed_seconds"], 0.0);
    EXPECT_EQ(trace["window_seconds"], 0.0);
    EXPECT_EQ(trace["market_meter_samples"], Json::array());
    EXPECT_TRUE(w.context.empty());
    // Observed is the kept samples' span.
    w.context = Json::array({Json{{"price", 1.0}, {"local_time", 45.0}}, Json{{"price", 1.0}, {"local_time", 49.0}}});
    EXPECT_EQ(update_confluence_context_trace(w, nullptr, 10)["observed_seconds"], 4.0);
}

}  // namespace
}  // namespace varnix
