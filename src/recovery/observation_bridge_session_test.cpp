// Session observation control, evidence, reuse, pause samples and market conditions over a
// plain-value window and a real stream, collector, observer and stability monitor (no browser).
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "observation/observation_records.hpp"
#include "recovery/observation_bridge.hpp"
#include "recovery/testing/observation_test_window.hpp"
#include "trading/cycle/direction_window.hpp"
#include "trading/cycle/entry_gate_phase.hpp"
#include "trading/tradeworks/price_trace_analysis.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using test::ObservationTestWindow;

// Builds a sample that meets the three admission conditions: source chart_quote, a price, and
// usable true. `time` goes into local_time as given. The symbol defaults to EURUSD, so a test
// whose epoch is on another instrument must pass a matching symbol, or the stream refuses the
// quote.
Json quote(double time, double price = 1.1, const char* symbol = "EURUSD") {
    return Json{{"price", price},
                {"price_source", "chart_quote"},
                {"chart_symbol", symbol},
                {"local_time", time},
                {"usable", true}};
}

// Shared setup for the session tests. The guard slots are set through a free function that takes
// no window, so they outlive `w`, which gtest builds anew for each test. That is why they have to
// be emptied by hand before and after a test.
class SessionObservation : public ::testing::Test {
protected:
    // The clock stands at 100.0 until a test moves it, so a quote's age is 100 minus its time: a
    // quote at 99.9 is 0.1 s old.
    void SetUp() override {
        configure_observation_guards({}, {}, {}, {}, {});
        w.clock = 100.0;
        w.fresh_stream();
    }
    // Some tests install lambdas that capture their locals by reference. Leaving one in a slot
    // would let a later test call into a stack frame that is gone.
    void TearDown() override { configure_observation_guards({}, {}, {}, {}, {}); }

    // `count` quotes ending at `newest`, `spacing` apart, stored in the stream only.
    void feed(int count, double newest, double spacing) {
        // Counts down so that the quotes are recorded oldest first: feed(3, 99.9, 0.3) stores
        // 99.3, 99.6 and 99.9. The monitor sees none of them, since this goes straight to the
        // stream.
        for (int i = count - 1; i >= 0; --i) {
            // A failed ASSERT in a helper returns from the helper and not from the test, so the
            // test runs on with fewer quotes and may report further failures.
            ASSERT_TRUE(w.stream->record(quote(newest - i * spacing), {.asset = "EURUSD"}).has_value());
        }
    }
    // The collector does not exist until a marker or comparison is first filed for a session, so a
    // null pointer counts as zero records.
    std::size_t markers() const { return w.comparisons ? w.comparisons->size() : 0; }

    ObservationTestWindow w;
};

// A repeated suspension for the same reason still answers true but files no second marker, whereas
// a change of reason while already suspended does file one. After a stop, both suspend and resume
// answer false and the marker count stays at 2.
TEST_F(SessionObservation, SuspensionFilesOneMarkerPerNewReasonAndNoneWhenStopped) {
    ASSERT_TRUE(start_session_market_observation(w));
    EXPECT_EQ(get_session_market_observation_diagnostics(w)["state"], "ready");
    EXPECT_TRUE(suspend_session_market_observation(w, "trade_placement"));
    EXPECT_TRUE(suspend_session_market_observation(w, "trade_placement"));
    EXPECT_EQ(markers(), 1u);
    EXPECT_TRUE(suspend_session_market_observation(w, "connection_recovery"));
    EXPECT_EQ(markers(), 2u);
    const Json snapshot = w.comparisons->snapshot();
    // Index 1 is the marker for connection_recovery, as records are kept in filing order. It
    // describes a read that was never tried, so its error and execution state say "not attempted"
    // and "skipped" rather than reporting a failed read.
    const Json marker = snapshot["records"][1];
    EXPECT_EQ(marker["errors"]["read_result"], "reader_not_attempted") << marker.dump();
    EXPECT_EQ(marker["reader"]["execution_state"], "skipped_due_to_suspension") << marker.dump();
    EXPECT_EQ(marker["provenance"], "session_market_observation_gate");
    EXPECT_EQ(marker["phase"], "suspended");

    EXPECT_TRUE(resume_session_market_observation(w));
    EXPECT_TRUE(stop_session_market_observation(w));
    EXPECT_FALSE(suspend_session_market_observation(w, "trade_placement"));
    EXPECT_FALSE(resume_session_market_observation(w));
    EXPECT_EQ(markers(), 2u);
}

// Nothing is started here, so there is no observer to act on. The three controls report that as
// false and the two queries as null, and none of them starts an observer on demand.
TEST_F(SessionObservation, WithoutObserverTheControlsAnswerFalseOrNull) {
    EXPECT_FALSE(suspend_session_market_observation(w, "x"));
    EXPECT_FALSE(resume_session_market_observation(w));
    EXPECT_FALSE(stop_session_market_observation(w));
    EXPECT_TRUE(observe_session_market_if_due(w).is_null());
    EXPECT_TRUE(get_session_market_observation_diagnostics(w).is_null());
}

TEST_F(SessionObservation, MarkersNeedASessionAndTheCollectorFollowsTheSession) {
    w.session_id.reset();
    EXPECT_TRUE(record_price_source_read_prevented(w, "trade_placement").is_null());
    // A missing session id is refused before the collector is created, so the refusal leaves no
    // empty collector behind. The empty id below is refused in the same way.
    EXPECT_EQ(w.comparisons, nullptr);
    w.session_id = "";
    EXPECT_TRUE(record_price_source_read_prevented(w, "trade_placement").is_null());

    w.session_id = "session-1";
    w.cycle_index = 7;
    const Json stored = record_price_source_read_prevented(w, "trade_placement");
    ASSERT_TRUE(stored.is_object());
    // The marker takes its cycle index from the window because this call passes none, and its
    // epoch from the stream, which begins at 1.
    EXPECT_EQ(stored["cycle_index"], 7);
    EXPECT_EQ(stored["observation_epoch"], 1);
    EXPECT_EQ(w.comparisons->session_id(), "session-1");
    // A comparison over an empty reading is still filed, so the collector now holds the prevented
    // read and this one.
    record_price_source_comparison(w, Json::object(), {.phase = "idle"});
    EXPECT_EQ(markers(), 2u);

    // Blanks around the same id keep the records; another id drops them.
    w.session_id = "  session-1 ";
    record_price_source_comparison(w, Json::object());
    EXPECT_EQ(markers(), 3u);
    // The id is compared after trimming, so the padded form above added a third record. A
    // different id starts the collection again: the count falls to 1, this call's own record,
    // instead of rising to 4. The cycle index of 3 passed here also wins over the window's 7.
    w.session_id = "session-2";
    const Json next = record_price_source_comparison(w, Json::object(), {.cycle_index = 3});
    EXPECT_EQ(markers(), 1u);
    EXPECT_EQ(next["cycle_index"], 3);
}

// Three sources are tried in order: the asset passed with the call, the label of the current
// epoch, then the window's asset. The test adds them from the weakest to the strongest, so each
// expectation shows the newer source taking over.
TEST_F(SessionObservation, ExpectedAssetFallsBackToTheEpochLabelThenTheWindowAsset) {
    w.asset = "GBPUSD";
    EXPECT_EQ(record_price_source_comparison(w, Json::object())["expected_asset"], "GBPUSD");
    // The comparison reports the label as it was given, slash included, although the window's
    // asset is stored in normalised form.
    set_session_market_observation_asset(w, "EUR/USD");
    EXPECT_EQ(record_price_source_comparison(w, Json::object())["expected_asset"], "EUR/USD");
    EXPECT_EQ(record_price_source_comparison(w, Json::object(), {.expected_asset = "AUDUSD"})["expected_asset"],
              "AUDUSD");
}

// The hook works out a suspension reason from the window and the guard, then suspends or resumes
// the observer to match. When several conditions hold at once, a fixed precedence decides which
// reason is reported.
TEST_F(SessionObservation, LoopHookAnswersTheSuspensionRuleInItsOrder) {
    bool gate = false;
    // The guard captures `gate` by reference, so changing the variable in a case takes effect at
    // the next call without installing the guard again.
    configure_observation_guards({}, [&](ObservationWindow&) { return gate; }, {}, {}, {});
    ASSERT_TRUE(start_session_market_observation(w));
    struct Case {
        const char* name;
        std::function<void()> set;
        std::optional<std::string> reason;
    };
    // The cases build on each other and must stay in this order. The gate is still closed when
    // placement is set, so reading trade_lifecycle there shows that it outranks
    // connection_recovery. Page recovery then outranks both, and an inactive session outranks
    // everything set before it. The last case clears `stopped`, which leaves `running` as the
    // cause.
    const Case cases[] = {
        {"clear", [] {}, std::nullopt},
        {"gate", [&] { gate = true; }, "connection_recovery"},
        {"placement", [&] { w.active_balance_lifecycle = true; }, "trade_lifecycle"},
        {"result recovery", [&] { w.result_recovery_paused = true; }, "target_page_recovery"},
        {"recovery epoch", [&] { w.recovery_pending = true; }, "target_page_recovery"},
        {"stopped", [&] { w.stopped = true; }, "session_inactive"},
        {"not running", [&] { w.stopped = false; w.running = false; }, "session_inactive"},
    };
    for (const auto& c : cases) {
        c.set();
        EXPECT_EQ(session_market_observation_suspension_reason(w), c.reason) << c.name;
        // The return value says whether observation may run, so it is true exactly when there is
        // no reason to suspend.
        EXPECT_EQ(update_session_market_observation_state(w, false), !c.reason.has_value()) << c.name;
        const Json d = get_session_market_observation_diagnostics(w);
        EXPECT_EQ(d["state"], c.reason ? "suspended" : "ready") << c.name;
        if (c.reason) {
            EXPECT_EQ(d["suspension_reason"], *c.reason) << c.name;
        }
    }
}

// Labels are normalised before they are compared. "EURUSD-OTC" and "EUR/USD OTC" both become
// EURUSD_OTC and share an epoch, while "GBP/USD" is another instrument and raises the epoch by
// one.
TEST_F(SessionObservation, AssetLabelsChangeTheEpochOnlyForAnotherInstrument) {
    const Json first = set_session_market_observation_asset(w, "EURUSD-OTC");
    EXPECT_EQ(first["asset"], "EURUSD_OTC");
    EXPECT_EQ(w.asset, "EURUSD_OTC");
    const Json same = set_session_market_observation_asset(w, "EUR/USD OTC");
    EXPECT_EQ(same["epoch"], first["epoch"]);
    const Json other = set_session_market_observation_asset(w, "GBP/USD");
    EXPECT_EQ(other["epoch"], first["epoch"].get<int>() + 1);

    // Set by hand so that the next call has a pending recovery it could wrongly clear. A label
    // with nothing left after normalisation must change neither the epoch, nor the asset, nor this
    // flag.
    w.recovery_pending = true;
    const Json punctuation = set_session_market_observation_asset(w, " /-() ");
    EXPECT_EQ(punctuation["epoch"], other["epoch"]);
    EXPECT_EQ(w.asset, "GBPUSD");
    EXPECT_TRUE(w.recovery_pending);

    // Epochs belong to the stream, so without one both calls have nothing to update and answer
    // null.
    w.stream.reset();
    EXPECT_TRUE(set_session_market_observation_asset(w, "EURUSD").is_null());
    EXPECT_TRUE(begin_session_market_observation_epoch(w, "page_refresh:test").is_null());
}

TEST_F(SessionObservation, RecoveryEpochSuspendsUntilAnAssetIsSetAgain) {
    ASSERT_TRUE(start_session_market_observation(w));
    ASSERT_TRUE(update_session_market_observation_state(w, false));
    // No asset has been set in this test, so epoch 2 has none to carry over. The last expectation
    // shows the other case, where a known asset survives the new epoch.
    const Json epoch = begin_session_market_observation_epoch(w, "active_trade_context_reacquired");
    EXPECT_EQ(epoch["epoch"], 2);
    EXPECT_TRUE(epoch["asset"].is_null());
    EXPECT_FALSE(w.asset.has_value());
    EXPECT_TRUE(w.recovery_pending);
    // The suspension's marker carries the old epoch, the epoch marker the new one.
    const Json records = w.comparisons->snapshot()["records"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["observation_epoch"], 1);
    EXPECT_EQ(records[1]["observation_epoch"], 2);
    EXPECT_EQ(records[1]["phase"], "recovery");
    EXPECT_EQ(records[1]["provenance"], "session_market_observation_epoch");

    // The pending recovery now keeps the hook suspended. Two calls are needed to show that polling
    // it again with an unchanged reason adds no marker.
    EXPECT_FALSE(update_session_market_observation_state(w, false));
    EXPECT_FALSE(update_session_market_observation_state(w, false));
    EXPECT_EQ(w.comparisons->size(), 2u);  // the same reason files nothing more
    // Naming the asset ends the pending recovery, and that is what lets the next hook call resume
    // observation.
    set_session_market_observation_asset(w, "EUR/USD", "recovered_authoritative_asset");
    EXPECT_TRUE(update_session_market_observation_state(w, false));
    // A recovery epoch keeps the known asset.
    EXPECT_EQ(begin_session_market_observation_epoch(w, "page_refresh:x")["asset"], "EURUSD");
}

// A recorded stretch of the stream may stand in for a new page sampling if it has enough quotes, a
// recent newest quote and a wide enough span. For 6.0 s sampled every 0.35 s, 6.0 / 0.35 is about
// 17.1, so 18 quotes are needed.
TEST_F(SessionObservation, ReuseNeedsEnoughFreshQuotesCoveringMostOfTheWindow) {
    set_session_market_observation_asset(w, "EURUSD");
    struct Case {
        const char* name;
        int count;
        double newest_age;
        double spacing;
        bool reused;
    };
    // The spans are (count - 1) times the spacing. 17 quotes at 0.35 s span 5.6 s but are one
    // short. 18 quotes 4/17 s apart span 4.0 s, which is too little. 18 quotes at 0.33 s span 5.61
    // s with the newest 0.1 s old, and are accepted.
    const Case cases[] = {
        {"17 quotes", 17, 0.1, 0.35, false},
        {"newest 0.6 s old", 18, 0.6, 0.3, false},
        {"spanning 4 s", 18, 0.1, 4.0 / 17.0, false},
        {"dense and fresh", 18, 0.1, 0.33, true},
    };
    for (const auto& c : cases) {
        // Without a new stream the quotes of earlier cases would add to the count. The new stream
        // has no asset, so it has to be set again; that fills the first epoch in place, which is
        // why the epoch expected below is 1 in every accepted case.
        w.fresh_stream();
        set_session_market_observation_asset(w, "EURUSD");
        feed(c.count, 100.0 - c.newest_age, c.spacing);
        const Json trace = get_special_session_observation_trace(w, 6.0, 0.35).to_json();
        // A refused reuse converts to JSON null, so being an object is the sign of reuse. The dump
        // is cut to 200 characters to keep a failure message readable.
        EXPECT_EQ(trace.is_object(), c.reused) << c.name << " " << trace.dump().substr(0, 200);
        if (trace.is_object()) {
            EXPECT_EQ(trace["session_observation_reused"], true);
            EXPECT_EQ(trace["sampling_source"], "session_market_observation");
            EXPECT_EQ(trace["session_observation_epoch"], 1);
            EXPECT_EQ(trace["sample_count"], c.count);
        }
    }
    // The last case left a stream that does qualify, so the null here comes from the window length
    // not being a number. It is refused, not replaced by a default.
    EXPECT_TRUE(get_special_session_observation_trace(w, "six", 0.35).is_null());
    w.stream.reset();
    EXPECT_TRUE(get_special_session_observation_trace(w, 6.0, 0.35).is_null());
}

// The reused trace's statistics are those of the trace analysis over its own sample records, also
// when quotes were recorded with equal or backward times.
TEST_F(SessionObservation, ReusedTraceHoldsTheAnalysisOfItsSamples) {
    struct Case {
        const char* name;
        std::vector<double> times;
    };
    std::vector<double> even;
    // Gives 20 times from 94.2 to 99.9, 0.3 s apart. The newest is 0.1 s old and the span is 5.7
    // s, so the stretch qualifies for reuse.
    for (int i = 19; i >= 0; --i) even.push_back(99.9 - 0.3 * i);
    std::vector<double> repeated = even;
    // The quotes at index 4, 5 and 6 now all carry the time 95.4, giving two steps of zero length.
    repeated[5] = repeated[4];
    repeated[6] = repeated[4];
    std::vector<double> backward = even;
    // Index 10 held 97.2 and index 11 held 97.5. After the swap, time runs back by 0.3 s between
    // them.
    std::swap(backward[10], backward[11]);
    const Case cases[] = {{"evenly spaced", even}, {"a time repeated", repeated}, {"two times swapped", backward}};
    for (const auto& c : cases) {
        w.fresh_stream();
        set_session_market_observation_asset(w, "EURUSD");
        double price = 1.1;
        for (double time : c.times) {
            // The price rises with each recorded quote, so quotes with equal times still differ
            // and a change in their order would show up in the samples.
            price += 0.0001;
            Json sample = quote(time);
            sample["price"] = price;
            ASSERT_TRUE(w.stream->record(sample, {.asset = "EURUSD"}).has_value());
        }
        const Json trace = get_special_session_observation_trace(w, 6.0, 0.35).to_json();
        ASSERT_TRUE(trace.is_object()) << c.name;
        const Json analysed = analyze_price_trace_samples(trace["samples"]);
        // Walks the keys of the analysis and not those of the trace, because the trace also has
        // reuse fields that the analysis knows nothing of.
        for (const auto& [key, value] : analysed.items()) EXPECT_EQ(trace[key], value) << c.name << " " << key;
        // Repeated or backward times must not cause a quote to be dropped, so all 20 are expected
        // back.
        EXPECT_EQ(trace["samples"].size(), c.times.size()) << c.name;
    }
}

// The callers read a reused trace's quotes and statistics directly: each reading must be the one
// its JSON form gives (the detector's assessment, the Confluence context, the meter samples and
// the whole Confluence entry gate record).
TEST_F(SessionObservation, ReusedTraceReadsAsItsJsonForm) {
    struct Case {
        const char* name;
        double step;     // price change per quote
        double zigzag;   // alternating part
        bool meters;     // meter values, some out of range
    };
    const Case cases[] = {
        {"rising", 0.00004, 0.0, true},
        {"falling", -0.00004, 0.0, false},
        {"zigzag", 0.0, 0.0003, true},
        {"flat", 0.0, 0.0, true},
    };
    for (const auto& c : cases) {
        // `w` serves every case while `other` is built anew in each, so the stream, context,
        // detector and reported state are reset here. Left over, they would make the two windows
        // differ for reasons unrelated to the trace's form.
        w.fresh_stream();
        // One earlier context sample at 90.0. It lies inside the 24 s context window, which
        // reaches back to 76.0, so the update below has to merge it with the trace.
        w.context = Json::array({Json{{"price", 1.2}, {"local_time", 90.0}, {"market_meter", 40}}});
        w.detector.reset();
        w.reported_state = nullptr;
        set_session_market_observation_asset(w, "EURUSD");
        double price = 1.1;
        for (int i = 0; i < 21; ++i) {
            // With a zigzag of 0.0003 and no step, the price alternates between 1.1003 and 1.1.
            // With a step alone it moves steadily in one direction.
            price += c.step + (i % 2 == 0 ? c.zigzag : -c.zigzag);
            Json sample = quote(99.9 - 0.3 * (20 - i), price);
            // Quotes 3 and 7 carry meter values just outside 0 to 100, and quote 9 carries an
            // integer among floating-point values. Both forms of the trace must treat them alike.
            // Wrapping each branch in Json gives the conditional one common type and keeps 55 an
            // integer.
            if (c.meters) sample["market_meter"] = i == 3 ? Json(-1.0) : i == 7 ? Json(101.0) : i == 9 ? Json(55) : Json(40.0 + i);
            ASSERT_TRUE(w.stream->record(sample, {.asset = "EURUSD"}).has_value());
        }
        const MarketTrace typed = get_special_session_observation_trace(w, 6.0, 0.35);
        ASSERT_TRUE(typed.has_quotes()) << c.name;
        const Json form = typed.to_json();
        EXPECT_EQ(form, collect_special_market_trace(w, 6.0, 0.35, "CONFLUENCE", "confluence_observer").to_json())
            << c.name;
        EXPECT_EQ(typed.market_meter_samples(), form["market_meter_samples"]) << c.name;

        // A second window with the same clock and context. `w` is fed the typed trace and `other`
        // its JSON form, so any difference in the results comes from how the trace is read.
        ObservationTestWindow other;
        other.clock = w.clock;
        other.context = w.context;
        for (ObservationTestWindow* window : {&w, &other}) {
            // Protection is off for Confluence and under the shipped switches. Without this style
            // and these switches both sides would return the same disabled form, and the
            // comparison would prove nothing.
            window->style = "Oscillate";
            window->switch_table = test::whipsaw_switches_on();
        }
        // Twice: the second feed of the same quotes counts none of them again.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(assess_whipsaw_protection(w, typed), assess_whipsaw_protection(other, form)) << c.name;
        }
        EXPECT_EQ(update_confluence_context_trace(w, typed, 24), update_confluence_context_trace(other, form, 24))
            << c.name;
        EXPECT_EQ(w.context, other.context) << c.name;

        // The Confluence entry gate, once over the bridge's own reuse and once over its JSON form.
        for (ObservationTestWindow* window : {&w, &other}) {
            window->style = "Confluence";
            // With auto mode off the observation window is the stored 6.0 s, the same length that
            // `typed` and `form` were taken with, and does not depend on history. Both contexts
            // are emptied so that the two gates start from the same state.
            window->auto_mode = false;
            window->observation_seconds = 6.0;
            window->context = Json::array();
        }
        // Runs the entry gate over one window. A fixed monotonic clock keeps time from advancing
        // between the two runs.
        const auto gate = [&](ObservationTestWindow& window, bool json_form) {
            DirectionWindow direction;
            direction.trade_style = "Confluence";
            direction.trade_amount = 1.0;
            direction.confluence_auto_mode = false;
            direction.monotonic = [] { return 100.0; };
            bind_observation_bridge_direction_operations(direction.operations, window);
            // The replacement has to come after the bind call, which fills in the operations, so
            // that this one operation returns the JSON-backed trace while the others stay bound to
            // the window.
            if (json_form) {
                direction.operations.collect_special_market_trace = [&](double, double, std::string_view,
                                                                        std::string_view) { return MarketTrace(form); };
            }
            Json record = entry_gate_phase(direction);
            // Timings are left out so that the two records are compared on what the gate found in
            // the market.
            record.erase("timings");
            return record;
        };
        const Json over_quotes = gate(w, false);
        EXPECT_EQ(over_quotes, gate(other, true)) << c.name;
        EXPECT_EQ(over_quotes["price_trace"], form) << c.name;
        // Puts back the settings that the next case relies on, since `w` carries over. The
        // remaining state is reset at the top of the loop.
        w.style = "Oscillate";
        w.switch_table = DeveloperSwitches{};
        w.auto_mode = true;
    }
}

TEST_F(SessionObservation, SpecialTraceReusesTheStreamWithoutReadingThePage) {
    int sampled = 0;
    // Takes the place of the page sampler and counts its calls. A count of zero below shows that
    // the trace came from the stream alone.
    configure_observation_guards({}, {}, [&](BrowserSession&, const PriceSamplerOptions&) {
        ++sampled;
        return Json::object();
    }, {}, {});
    set_session_market_observation_asset(w, "EURUSD");
    // 20 quotes spanning 5.7 s with the newest 0.1 s old, which is enough for reuse at 6.0 s and
    // 0.35 s.
    feed(20, 99.9, 0.3);
    const Json trace = collect_special_market_trace(w, 6.0, 0.35, "CONFLUENCE", "confluence_observer").to_json();
    EXPECT_EQ(trace["session_observation_reused"], true);
    EXPECT_EQ(sampled, 0);
    EXPECT_EQ(markers(), 0u);  // no browser read, no comparison
}

// The stream decides first, and the monitor measures only what the stream accepted. This keeps a
// quote of the wrong instrument out of the stability figures as well. The phase is stored in lower
// case: "WHIPSAW" comes back as "whipsaw".
TEST_F(SessionObservation, SpecialFanOutStoresThenMeasuresAndARefusedSampleReachesNeither) {
    set_session_market_observation_asset(w, "EURUSD");
    const Json stored = record_special_session_observation(w, quote(99.0), "WHIPSAW", "whipsaw_observer");
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["phase"], "whipsaw");
    EXPECT_EQ(stored["provenance"], "whipsaw_observer");
    ASSERT_NE(w.monitor, nullptr);
    EXPECT_EQ(w.monitor->recent_samples().size(), 1u);

    // Two different refusals: a GBPUSD quote against a EURUSD epoch, then a sample whose source is
    // not the chart. Both answer null and leave the monitor and the stream at one entry.
    EXPECT_TRUE(record_special_session_observation(w, quote(99.5, 1.3, "GBPUSD"), "whipsaw", "whipsaw_observer").is_null());
    EXPECT_TRUE(record_special_session_observation(w, Json{{"price", 1.0}, {"price_source", "dom"}}, "whipsaw", "x").is_null());
    EXPECT_EQ(w.monitor->recent_samples().size(), 1u);
    EXPECT_EQ(w.stream->size(), 1u);

    // Without a stream the monitor's snapshot comes back.
    w.stream.reset();
    const Json snapshot = record_special_session_observation(w, quote(99.7), "paused", "percentage_dialog_monitor");
    EXPECT_TRUE(snapshot.contains("score")) << snapshot.dump();
}

TEST_F(SessionObservation, ActiveTradeQuotesTakeTheSubmittedAssetAndRefuseWhatIsNotAChartQuote) {
    // The cycle names two assets on purpose. Its own asset must win over the one in the
    // configuration, so the quote is filed under EURUSD.
    SettlementCycle cycle(Json{{"trade_id", "T-1"}, {"asset", "EUR/USD"},
                               {"active_configuration_before", {{"asset", "GBP/USD"}}}});
    const Json stored = record_active_trade_session_observation(w, &cycle, quote(99.0));
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["asset"], "EURUSD");
    EXPECT_EQ(stored["trade_id"], "T-1");
    EXPECT_EQ(stored["phase"], "active_trade");
    EXPECT_EQ(stored["provenance"], "active_trade_sampler");
    EXPECT_EQ(w.stream->current_epoch().reason, "session_start");  // the asset-less epoch took it in place

    // Each of the three samples breaks one admission condition and keeps the others: the source,
    // the price, and the usable flag.
    Json not_chart = quote(99.1);
    not_chart["price_source"] = "pending_trade";
    Json no_price = quote(99.2);
    no_price["price"] = nullptr;
    Json unusable = quote(99.3);
    unusable["usable"] = false;
    for (const Json& sample : {not_chart, no_price, unusable}) {
        EXPECT_TRUE(record_active_trade_session_observation(w, &cycle, sample).is_null()) << sample.dump();
    }
    // The configuration's pair is the fallback when the cycle has no asset.
    SettlementCycle bare(Json{{"active_configuration_before", {{"asset", ""}, {"pair", "GBP/USD"}}}});
    // The empty asset in the configuration is passed over in favour of its pair. GBPUSD differs
    // from the current EURUSD, so the recording itself opens epoch 2.
    const Json moved = record_active_trade_session_observation(w, &bare, quote(99.4, 1.27, "GBPUSD"));
    EXPECT_EQ(moved["asset"], "GBPUSD");
    EXPECT_EQ(moved["epoch"], 2);
    // Without a cycle no asset is derived, and the quote is stored under the current epoch. It
    // therefore has to match GBPUSD, which the previous call left in place.
    EXPECT_TRUE(record_active_trade_session_observation(w, nullptr, quote(99.5, 1.27, "GBPUSD")).is_object());
}

// ---- Pause samples and market conditions ----

TEST_F(SessionObservation, PauseSupplierGivesOnlyAQuoteAtMostHalfASecondOld) {
    set_session_market_observation_asset(w, "EURUSD");
    // A quote at 99.4 is 0.6 s old and is withheld. The one at 99.7 added below is 0.3 s old and
    // is supplied.
    feed(1, 99.4, 1.0);
    EXPECT_TRUE(get_percentage_pause_session_sample(w).is_null());
    feed(1, 99.7, 1.0);
    const Json sample = get_percentage_pause_session_sample(w);
    // An ordered_json object compares its keys in order, so the field order is part of this
    // expectation. The meter is present as null when the quote had none, and the last field marks
    // the sample as already stored.
    EXPECT_EQ(sample, (Json{{"price", 1.1},
                            {"local_time", 99.7},
                            {"market_meter", nullptr},
                            {"chart_symbol", "EURUSD"},
                            {"price_source", "chart_quote"},
                            {"_session_observation_reused", true}}));
    w.stream.reset();
    EXPECT_TRUE(get_percentage_pause_session_sample(w).is_null());
}

TEST_F(SessionObservation, PauseRecorderStoresOnceAndFeedsTheConfluenceContext) {
    set_session_market_observation_asset(w, "EURUSD");
    w.style = "Confluence";
    record_percentage_pause_market_sample(w, quote(99.8));
    EXPECT_EQ(w.stream->size(), 1u);
    EXPECT_EQ(w.monitor->recent_samples().size(), 1u);
    EXPECT_EQ(w.context.size(), 1u);

    // The supplied sample carries the reuse mark. The recorder therefore neither stores nor
    // measures it a second time, yet still adds it to the Confluence context, with the mark
    // removed. The stream and monitor stay at 1 while the context grows to 2.
    const Json reused = get_percentage_pause_session_sample(w);
    record_percentage_pause_market_sample(w, reused);
    EXPECT_EQ(w.stream->size(), 1u);
    EXPECT_EQ(w.monitor->recent_samples().size(), 1u);
    ASSERT_EQ(w.context.size(), 2u);
    EXPECT_FALSE(w.context[1].contains("_session_observation_reused"));

    // Another asset is refused by the stream and goes nowhere.
    record_percentage_pause_market_sample(w, quote(99.9, 1.3, "GBPUSD"));
    EXPECT_EQ(w.stream->size(), 1u);
    EXPECT_EQ(w.context.size(), 2u);

    // Other styles never touch the context.
    w.style = "Oscillate";
    record_percentage_pause_market_sample(w, quote(99.95));
    EXPECT_EQ(w.stream->size(), 2u);
    EXPECT_EQ(w.context.size(), 2u);
}

TEST_F(SessionObservation, PauseRecorderWithoutStreamMeasuresAndStampsAZeroTime) {
    w.stream.reset();
    w.style = "Confluence";
    // With no stream to accept or refuse the quote, it goes to the monitor directly. A time of 0.0
    // counts as missing, so the context entry gets the clock's 100.0.
    record_percentage_pause_market_sample(w, quote(0.0));
    EXPECT_EQ(w.monitor->recent_samples().size(), 1u);
    ASSERT_EQ(w.context.size(), 1u);
    EXPECT_EQ(w.context[0]["local_time"], 100.0);
}

// No sample has been recorded, so there is no monitor. The snapshot still has a usable default
// classification and the history is an empty array, while the two lookups answer null because they
// have no entry to describe.
TEST_F(SessionObservation, SnapshotAndQueriesWithoutMonitorGiveTheEmptyForms) {
    EXPECT_EQ(get_market_stability_snapshot(w)["classification"], "Moderate");
    EXPECT_EQ(get_market_stability_history(w), Json::array());
    EXPECT_TRUE(get_market_condition_at(w, 1.0).is_null());
    EXPECT_TRUE(summarize_market_stability_window(w, 0.0, 1.0).is_null());
}

// Adds a helper for tests that need the stream and the monitor's history in step, since a market
// condition is found by matching the newest observation with a history entry.
class MarketCondition : public SessionObservation {
protected:
    // Quotes one second apart through the fan-out, so each makes a history entry.
    void fan_out(double from, double to) {
        // The small tolerance keeps the quote at `to` even if repeated addition leaves `t`
        // slightly above it. fan_out(90, 99) therefore makes 10 quotes, each 0.0001 higher than
        // the last.
        for (double t = from; t <= to + 1e-9; t += 1.0) {
            Json sample = quote(t, 1.1 + (t - from) * 0.0001);
            ASSERT_TRUE(record_special_session_observation(w, sample, "idle", "test").is_object());
        }
    }
};

TEST_F(MarketCondition, IsTheHistoryEntryAtExactlyTheNewestObservation) {
    set_session_market_observation_asset(w, "EURUSD");
    fan_out(90.0, 99.0);
    const Json condition = get_current_market_condition(w);
    ASSERT_TRUE(condition.is_object());
    EXPECT_EQ(condition["timestamp"], 99.0);
    EXPECT_EQ(condition["asset"], "EURUSD");
    EXPECT_EQ(condition["observation_epoch"], 1);
    EXPECT_EQ(condition["observation_sequence"], w.stream->latest()->sequence);
    // A tolerance of 0.0 asks for an entry at exactly 99.0, so a nearby entry would not satisfy
    // it.
    EXPECT_EQ(get_market_condition_at(w, 99.0, 0.0)["asset"], "EURUSD");
    EXPECT_EQ(get_market_stability_history(w).size(), w.monitor->history().size());
    EXPECT_TRUE(summarize_market_stability_window(w, 90.0, 99.0).is_object());
}

// Goes through the reasons for a null condition one at a time. Each step first removes the
// previous cause, so the remaining one has to explain the null.
TEST_F(MarketCondition, IsNullWhenStaleOffTheHistoryBeforeTheEpochOrOfAnotherAsset) {
    set_session_market_observation_asset(w, "EURUSD");
    fan_out(80.0, 94.0);
    EXPECT_TRUE(get_current_market_condition(w).is_null()) << "newest 6 s old";
    // The same quotes qualify once the caller allows an age of 7 s, so the null before it came
    // from age alone.
    EXPECT_TRUE(get_current_market_condition(w, 7.0).is_object());

    // A stream observation the monitor made no history entry for.
    ASSERT_TRUE(w.stream->record(quote(99.5), {.asset = "EURUSD"}).has_value());
    EXPECT_TRUE(get_current_market_condition(w).is_null()) << "no entry at that time";

    // The monitor's entry at that time names another asset.
    w.monitor->record(Json{{"price", 1.2}, {"local_time", 99.5}, {"asset", "GBPUSD"}});
    ASSERT_TRUE(get_market_condition_at(w, 99.5, 0.0).is_object());
    EXPECT_TRUE(get_current_market_condition(w).is_null()) << "another asset";

    // A new epoch whose stability window reaches back before it began.
    w.clock = 200.0;
    begin_session_market_observation_epoch(w, "page_refresh:test");
    set_session_market_observation_asset(w, "EURUSD");
    fan_out(199.0, 199.0);
    // The fan-out has already measured the quote at 199.0, so the monitor is replaced to control
    // its history. The new entry matches the newest observation in time and asset, which leaves
    // its reach back to 150.0 as the reason for the null.
    w.monitor = std::make_unique<MarketStabilityMonitor>();
    w.monitor->record(Json::array({Json{{"price", 1.1}, {"local_time", 150.0}, {"asset", "EURUSD"}},
                                   Json{{"price", 1.1}, {"local_time", 199.0}, {"asset", "EURUSD"}}}));
    ASSERT_TRUE(get_market_condition_at(w, 199.0, 0.0).is_object());
    EXPECT_TRUE(get_current_market_condition(w).is_null()) << "window began before the epoch";
}

// With no stream there is no newest observation to check against, so neither the age nor the epoch
// is tested. The snapshot from 12.0 is returned although the clock reads 100.0.
TEST_F(MarketCondition, WithoutStreamIsTheLatestSnapshotHoweverOld) {
    fan_out(10.0, 12.0);
    w.stream.reset();
    EXPECT_EQ(get_current_market_condition(w), w.monitor->latest_snapshot());
}

}  // namespace
}  // namespace varnix
