/*
 * Checks the session observation record against real stream, controller and comparison objects
 * filled in memory. The tests take a snapshot and compare its fields, covering absent sources,
 * tail limits, counts per trade and provenance, and a diagnostics callback that throws. Streams
 * are reset before samples are recorded, and the expected epoch numbers count from the epoch that
 * reset opens.
 */
#include "observation/session_observation_evidence.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnix {
namespace {

// Builds a raw sample whose price and local time both follow t. A null provenance leaves the key
// out altogether, which is how a test gets an "unclassified" observation.
Json sample(double t, const char* provenance = "session_market_observer") {
    Json s = {{"price", 1.0 + t}, {"price_source", "test_feed"}, {"asset", "EUR/USD"}, {"local_time", t}};
    if (provenance)
        s["provenance"] = provenance;
    return s;
}

// The second nullptr picks the controller overload, because a null pointer conversion ranks above
// the user-defined conversion to std::function. With no controller the diagnostics stay null and
// no error key appears, since nothing was called.
TEST(SessionObservationEvidence, WithoutSources) {
    const Json s = build_session_observation_evidence_snapshot(nullptr, nullptr, {.session_id = "S7"});
    EXPECT_EQ(s["schema_version"], 1);
    EXPECT_EQ(s["session_id"], "S7");
    EXPECT_EQ(s["stream_available"], false);
    EXPECT_EQ(s["stream_unavailable_reason"], "session_market_observations_unavailable");
    EXPECT_TRUE(s["general_observer_diagnostics"].is_null());
    EXPECT_FALSE(s.contains("general_observer_diagnostics_error"));
    EXPECT_EQ(s["price_source_comparison_evidence"]["available"], false);
    EXPECT_EQ(s["price_source_comparison_evidence"]["unavailable_reason"],
              "price_source_comparisons_unavailable");
    EXPECT_EQ(s["quote_feed_progress"]["classification_counts"], Json::object());
    // The reason is added after the defaults, so it must be the last key when the build returns
    // early.
    EXPECT_EQ((--s.end()).key(), "stream_unavailable_reason");
}

TEST(SessionObservationEvidence, TailsAndCounts) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    for (int i = 0; i < 30; ++i) stream.record(sample(i));
    // Starts a second epoch after the samples, so all 30 belong to epoch 1, and epoch 2 is current
    // but has no entry in by_epoch.
    stream.begin_epoch("GBP/USD", 40.0, nullptr, "target_page_recovery");
    const Json s = build_session_observation_evidence_snapshot(&stream, nullptr, {.session_id = "caller"});
    EXPECT_EQ(s["session_id"], "S1");
    EXPECT_EQ(s["stream_available"], true);
    EXPECT_EQ(s["retained_observation_count"], 30);
    EXPECT_EQ(s["recent_observation_tail"].size(), 25u);
    // Sequences run from 0 to 29, so the last 25 begin at 30 - 25 = 5.
    EXPECT_EQ(s["recent_observation_tail"][0]["sequence"], 5);
    EXPECT_EQ(s["recent_observation_tail_truncated"], true);
    EXPECT_EQ(s["first_observation"],
              Json({{"sequence", 0}, {"monotonic_timestamp", 0.0}, {"observed_at", nullptr}}));
    EXPECT_EQ(s["latest_observation"]["sequence"], 29);
    EXPECT_EQ(s["current_epoch"]["epoch"], 2);
    EXPECT_EQ(s["epoch_transition_count"], 2);
    EXPECT_EQ(s["epoch_reason_counts"], Json({{"session_start", 1}, {"target_page_recovery", 1}}));
    EXPECT_EQ(s["observation_counts"]["by_epoch"], Json({{"1", 30}}));
    EXPECT_EQ(s["observation_counts"]["by_asset"], Json({{"EURUSD", 30}}));
    EXPECT_EQ(s["observation_counts"]["by_phase"], Json({{"unclassified", 30}}));
    EXPECT_EQ(s["special_observer_provenance_counts"], Json::object());
    EXPECT_EQ(s["quote_feed_progress"]["session_id"], "S1");
}

TEST(SessionObservationEvidence, LimitNormalisation) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    for (int i = 0; i < 30; ++i) stream.record(sample(i));
    struct Case {
        Json limit;
        std::size_t tail;
        bool truncated;
    };
    // Unreadable text falls back to 25; -3 is raised to 0; "40" is read as a number and exceeds
    // the 30 held, so nothing is cut; 0 gives an empty tail that still counts as truncated.
    const Case cases[] = {{"abc", 25, true}, {-3, 0, true}, {"40", 30, false}, {0, 0, true}};
    for (const auto& c : cases) {
        const Json s = build_session_observation_evidence_snapshot(
            &stream, nullptr, {.recent_observation_limit = c.limit, .epoch_history_limit = c.limit});
        EXPECT_EQ(s["recent_observation_tail"].size(), c.tail) << c.limit;
        EXPECT_EQ(s["recent_observation_tail_truncated"], c.truncated) << c.limit;
    }
}

TEST(SessionObservationEvidence, ActiveTradeAndProvenanceCounts) {
    SessionMarketObservationStream stream;
    // Reset without a session id, so the caller's id is the one reported.
    stream.reset();
    stream.record(sample(1, "active_trade_sampler"), {.phase = "active_trade", .trade_id = "T1"});
    stream.record(sample(2, "active_trade_sampler"), {.phase = "active_trade", .trade_id = "T1"});
    stream.record(sample(3, "active_trade_sampler"), {.phase = "active_trade"});
    stream.record(sample(4, nullptr));
    stream.record(sample(5, "special_trace"), {.phase = "paused"});
    // Later orders, recorded out of their ids' order: the counts come in the ids' order, once each.
    stream.record(sample(6, "active_trade_sampler"), {.phase = "active_trade", .trade_id = "T3"});
    stream.record(sample(7, "active_trade_sampler"), {.phase = "active_trade", .trade_id = "T2"});
    stream.record(sample(8, "active_trade_sampler"), {.phase = "active_trade", .trade_id = "T3"});
    const Json s = build_session_observation_evidence_snapshot(&stream, nullptr, {.session_id = "caller"});
    EXPECT_EQ(s["session_id"], "caller");  // the stream has no session id
    EXPECT_TRUE(s["stream_session_id"].is_null());
    // Comparing the dumped text pins key order as well as counts: T3 was first recorded before T2
    // yet comes after it.
    EXPECT_EQ(s["active_trade_observation_counts_by_trade_id"].dump(), R"({"T1":2,"T2":1,"T3":2})");
    EXPECT_EQ(s["active_trade_observations_without_trade_id"], 1);
    EXPECT_EQ(s["observation_counts"]["by_provenance"]["unclassified"], 1);
    EXPECT_EQ(s["special_observer_provenance_counts"], Json({{"special_trace", 1}, {"unclassified", 1}}));
    // Six active trade records: two each for T1 and T3, one for T2 and one without an id.
    EXPECT_EQ(s["observation_counts"]["by_phase"],
              Json({{"active_trade", 6}, {"paused", 1}, {"unclassified", 1}}));
}

TEST(SessionObservationEvidence, ObserverAndComparisonSources) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    SessionMarketObservationControllerOptions o;
    // A reader that returns an empty read is enough here: the test looks at the controller's
    // state, not at samples.
    o.sample_reader = [](const Json&) { return ObservationRead{}; };
    SessionMarketObservationController controller(stream, o);
    controller.start("S1");
    PriceSourceComparisonStream store;
    store.reset("S1");
    store.record(build_price_source_comparison());
    store.record(build_price_source_comparison());

    Json s = build_session_observation_evidence_snapshot(&stream, &controller,
                                                         {.price_source_comparisons = &store});
    EXPECT_EQ(s["general_observer_diagnostics"]["state"], "ready");
    // The default limit of 0 leaves the records out but still reports how many are held.
    EXPECT_EQ(s["price_source_comparison_evidence"]["included_record_count"], 0);
    EXPECT_EQ(s["price_source_comparison_evidence"]["retained_record_count"], 2);
    s = build_session_observation_evidence_snapshot(
        &stream, &controller, {.price_source_comparisons = &store, .comparison_record_limit = nullptr});
    EXPECT_EQ(s["price_source_comparison_evidence"]["records"].size(), 2u);

    // The return type is spelled out because a body that only throws would deduce void, which
    // std::function<Json()> does not accept.
    const std::function<Json()> failing = []() -> Json { throw std::out_of_range("diagnostics"); };
    s = build_session_observation_evidence_snapshot(&stream, failing);
    EXPECT_EQ(s["general_observer_diagnostics_error"], "std::out_of_range");
    EXPECT_TRUE(s["general_observer_diagnostics"].is_null());
    EXPECT_EQ(s["stream_available"], true);
}

}  // namespace
}  // namespace varnix
