/*
 * Drives the monitor through record and reset and reads it back through its queries, so the
 * window, the duplicate check, the history rule and the time queries are tested together. Most
 * quotes carry their own time, which makes the expected lists independent of the real clock; one
 * test leaves the time out to reach the fallback. The last test runs writers, a reader and a
 * resetter at once, then checks the window's invariants after they have all stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "analysis/steadiness/market_stability.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

json quote(double price, double time) { return json{{"price", price}, {"local_time", time}}; }

// Keeps the pointer, not the number, so the caller's variable must outlive the monitor. The wall
// clock is constant, which leaves recorded_at equal across snapshots.
MarketStabilityClock clock_at(const double* now) {
    return {[now] { return *now; }, [] { return UtcTime{std::chrono::seconds(1'700'000'000)}; }};
}

// Works for any numeric key and is also used for scores and prices. A null value makes get<double>
// throw, so a missing stamp fails the test.
std::vector<double> times_of(const json& list, const char* key) {
    std::vector<double> out;
    for (const auto& item : list) out.push_back(item[key].get<double>());
    return out;
}

TEST(StabilityMonitor, NewMonitorIsEmpty) {
    MarketStabilityMonitor monitor;
    const json latest = monitor.latest_snapshot();
    EXPECT_TRUE(latest["timestamp"].is_null());
    EXPECT_EQ(latest["score"], 50.0);
    EXPECT_EQ(latest["data_quality"], "insufficient_data");
    EXPECT_EQ(monitor.history(), json::array());
    EXPECT_EQ(monitor.recent_samples(), json::array());
}

// With a 1.0 s interval the second quote still enters the history after 0.5 s, because its
// snapshot is no longer insufficient_data. 101.0 comes too soon and its repeat is a duplicate.
// 101.4 enters after only 0.9 s, with the score up from 72.5 to 79.31, and 102.6 is 1.2 s later.
// The final quote at 30.0 lies before the cutoff 102.6 - 60 = 42.6 and is trimmed.
TEST(StabilityMonitor, SequenceOfQuotesAndItsHistory) {
    double now = 0.0;
    MarketStabilityMonitor monitor(60.0, 500, 1.0, 7200, clock_at(&now));
    const std::pair<double, double> feed[] = {{1.0, 100.0}, {1.0, 100.5}, {1.0, 101.0},  {1.0, 101.0},
                                              {1.001, 101.4}, {1.001, 102.6}, {1.0, 30.0}};
    json before_late;
    for (const auto& [price, time] : feed) {
        // Taken just before the late quote, so the comparison after the loop shows that a trimmed
        // sample leaves the measurements as they were.
        if (time == 30.0) before_late = monitor.latest_snapshot();
        monitor.record(quote(price, time));
    }
    const json history = monitor.history();
    EXPECT_EQ(times_of(history, "timestamp"), (std::vector<double>{100.0, 100.5, 101.4, 102.6}));
    EXPECT_EQ(times_of(history, "score"), (std::vector<double>{50.0, 72.5, 79.31, 74.38}));
    EXPECT_EQ(times_of(monitor.recent_samples(), "local_time"), (std::vector<double>{100.0, 100.5, 101.0, 101.4, 102.6}));
    EXPECT_EQ(monitor.latest_snapshot()["measurements"], before_late["measurements"]);

    // The nearest entry to 101.0 is 101.4, at a distance of 0.4; 100.5 is 0.5 away. A limit of 0
    // therefore finds nothing, while no limit finds 101.4.
    EXPECT_TRUE(monitor.condition_at(101.0, 0).is_null());
    EXPECT_EQ(monitor.condition_at(101.0)["timestamp"], 101.4);
    EXPECT_EQ(monitor.condition_at("102.6", 0.0)["timestamp"], 102.6);
    EXPECT_TRUE(monitor.condition_at("later").is_null());
    // A limit that is no number gives null; it is not treated as if no limit had been set.
    EXPECT_TRUE(monitor.condition_at(101.0, "far").is_null());
    EXPECT_EQ(monitor.condition_at(101.0, -5).is_null(), true);

    // The bounds are given in reverse and come back in ascending order. The entry at 100.0 lies
    // outside, which leaves three scores with the average 226.19 / 3, rounded to 75.4.
    const json summary = monitor.summarize_window(102.6, 100.4);
    EXPECT_EQ(summary.dump(), json({{"start_timestamp", 100.4},
                                    {"end_timestamp", 102.6},
                                    {"condition_count", 3},
                                    {"average_score", 75.4},
                                    {"minimum_score", 72.5},
                                    {"maximum_score", 79.31},
                                    {"classification_counts", {{"Stable", 3}}},
                                    {"latest_condition", history[3]}})
                                  .dump());
    EXPECT_EQ(monitor.conditions_for_window(105, 95), monitor.conditions_for_window(95, 105));
    // Both bounds fall exactly on entries, and both entries are included.
    EXPECT_EQ(monitor.conditions_for_window(100.5, 101.4).size(), 2u);
    const json bad = monitor.summarize_window(nullptr, 100);
    EXPECT_TRUE(bad["start_timestamp"].is_null());
    EXPECT_EQ(bad["condition_count"], 0);
    EXPECT_EQ(monitor.conditions_for_window("x", 100), json::array());
}

// Valid bounds are echoed as doubles even when nothing matches, so null bounds in a summary mean
// unreadable arguments and not an empty span.
TEST(StabilityMonitor, EmptyHistoryQueries) {
    MarketStabilityMonitor monitor;
    EXPECT_TRUE(monitor.condition_at(100.0).is_null());
    const json summary = monitor.summarize_window(95, 105);
    EXPECT_EQ(summary["start_timestamp"], 95.0);
    EXPECT_EQ(summary["end_timestamp"], 105.0);
    EXPECT_EQ(summary["condition_count"], 0);
    EXPECT_TRUE(summary["average_score"].is_null());
    EXPECT_EQ(summary["classification_counts"], json::object());
    EXPECT_TRUE(summary["latest_condition"].is_null());
}

TEST(StabilityMonitor, SettingsAreFloored) {
    const MarketStabilityMonitor floored(0.5, 3, -2, 0);
    EXPECT_EQ(floored.window_seconds, 1.0);
    EXPECT_EQ(floored.max_samples, 8);
    EXPECT_EQ(floored.history_interval_seconds, 0.0);
    EXPECT_EQ(floored.max_history_entries, 1);
    const MarketStabilityMonitor truncated("30", 7.9, std::nan(""), 9.9);
    EXPECT_EQ(truncated.window_seconds, 30.0);
    EXPECT_EQ(truncated.max_samples, 8);
    EXPECT_EQ(truncated.history_interval_seconds, 0.0);
    EXPECT_EQ(truncated.max_history_entries, 9);
    EXPECT_THROW(MarketStabilityMonitor("soon"), std::invalid_argument);
    EXPECT_THROW(MarketStabilityMonitor(60.0, std::nan("")), std::invalid_argument);
    EXPECT_THROW(MarketStabilityMonitor(60.0, 500, json::object()), std::invalid_argument);
}

// The clock reads 1000, yet samples around 61 survive, so the cutoff follows the newest sample: 61
// - 60 = 1.0. A sample exactly there stays and one at 0.5 goes. The window keeps arrival order,
// which is why 1.0 is listed last.
TEST(StabilityMonitor, WindowIsAnchoredAtTheNewestSample) {
    double now = 1000.0;
    MarketStabilityMonitor monitor(60.0, 500, 1.0, 7200, clock_at(&now));
    for (const double t : {0.0, 30.0, 61.0}) monitor.record(quote(1.0, t));
    EXPECT_EQ(times_of(monitor.recent_samples(), "local_time"), (std::vector<double>{30.0, 61.0}));
    monitor.record(quote(1.0, 1.0));  // exactly at the cutoff
    EXPECT_EQ(times_of(monitor.recent_samples(), "local_time"), (std::vector<double>{30.0, 61.0, 1.0}));
    monitor.record(quote(1.0, 0.5));  // late: accepted, then trimmed, and offered again the same
    monitor.record(quote(1.0, 0.5));
    EXPECT_EQ(times_of(monitor.recent_samples(), "local_time"), (std::vector<double>{30.0, 61.0, 1.0}));
}

TEST(StabilityMonitor, BatchesDuplicatesAndFallbackTimes) {
    double now = 10.0;
    MarketStabilityMonitor monitor(60.0, 8, 1.0, 7200, clock_at(&now));
    // Quotes without a time get the clock's time plus their list position in nanoseconds, which
    // keeps them distinct. The rejected 5 still uses up position 2, so the last quote is at 3e-09
    // and not 2e-09.
    monitor.record(json::array({json{{"price", 1.0}}, json{{"price", 1.1}}, 5, json{{"price", 1.2}}}));
    EXPECT_EQ(times_of(monitor.recent_samples(), "local_time"),
              (std::vector<double>{10.0, 10.0 + 1e-09, 10.0 + 3e-09}));
    monitor.reset();
    // The first quote at a given time wins. Negative and positive zero compare equal, so the price
    // 4.0 is a duplicate of 3.0.
    monitor.record(json::array({quote(1.0, 5.0), quote(2.0, 5.0), quote(3.0, -0.0), quote(4.0, 0.0)}));
    EXPECT_EQ(times_of(monitor.recent_samples(), "price"), (std::vector<double>{1.0, 3.0}));
    monitor.reset();
    // A sample dropped from the full queue still counts as seen for the rest of the call.
    json batch = json::array();
    // Nine quotes go into a window of eight, which pushes out time 0 before the same time is
    // offered again at the end of the batch.
    for (int i = 0; i < 9; ++i) batch.push_back(quote(1.0, i));
    batch.push_back(quote(1.0, 0));
    monitor.record(batch);
    EXPECT_EQ(times_of(monitor.recent_samples(), "local_time"), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    monitor.record(quote(1.0, 0));  // seen again after the trim rebuilt the set
    EXPECT_EQ(monitor.recent_samples().size(), 8u);
    EXPECT_EQ(monitor.recent_samples().back()["local_time"], 0.0);
}

// All 501 quotes lie within about 5 seconds, far inside the 60 second window, so only the sample
// count can push one out.
TEST(StabilityMonitor, FullWindowDropsTheEarliestAppended) {
    MarketStabilityMonitor monitor;
    json batch = json::array();
    for (int i = 0; i < 501; ++i) batch.push_back(quote(1.0 + 0.0001 * (i % 3), 100.0 + 0.01 * i));
    const json snapshot = monitor.record(batch);
    const json samples = monitor.recent_samples();
    EXPECT_EQ(samples.size(), 500u);
    // The expected time uses the same expression as the loop, so both round to the same double and
    // exact equality holds.
    EXPECT_EQ(samples.front()["local_time"], 100.0 + 0.01 * 1);
    EXPECT_EQ(snapshot["sample_count"], 500);
}

// In the first row 0.5 enters because the second sample changes the data quality; after that an
// entry needs a full second, so 1.0 and 3.0 are left out. With interval 0.0 even a rejected
// duplicate adds an entry. With room for one entry only the newest remains.
TEST(StabilityMonitor, HistoryRule) {
    const struct {
        double interval;
        std::int64_t max_entries;
        std::vector<std::pair<double, double>> feed;
        std::vector<double> expected_times;
    } cases[] = {
        {1.0, 7200, {{1.0, 0}, {1.0, 0.5}, {1.0, 1.0}, {1.0, 1.5}, {1.0, 2.5}, {1.0, 3.0}}, {0, 0.5, 1.5, 2.5}},
        {0.0, 7200, {{1.0, 0}, {1.0, 0}, {1.0, 0.1}, {1.0, 0.1}}, {0, 0, 0.1, 0.1}},
        {1.0, 1, {{1.0, 0}, {1.0, 0.5}, {1.0, 1.0}, {1.0, 1.5}}, {1.5}},
    };
    for (const auto& c : cases) {
        MarketStabilityMonitor monitor(60.0, 500, c.interval, c.max_entries);
        for (const auto& [price, time] : c.feed) monitor.record(quote(price, time));
        EXPECT_EQ(times_of(monitor.history(), "timestamp"), c.expected_times) << c.interval;
    }
    // After a reset the same time is accepted again and the history restarts with it.
    MarketStabilityMonitor monitor;
    // The repeat after the reset is accepted only if reset also clears the seen times, not just
    // the samples.
    monitor.record(quote(1.0, 100.0));
    const json empty = monitor.reset();
    EXPECT_TRUE(empty["timestamp"].is_null());
    monitor.record(quote(1.0, 100.0));
    EXPECT_EQ(times_of(monitor.history(), "timestamp"), (std::vector<double>{100.0}));
}

// History entries are held in a compact form: every query gives back exactly the snapshot that
// entered the history, also once a full history has dropped its oldest entries.
TEST(StabilityMonitor, HistoryGivesBackTheSnapshotsAsRecorded) {
    MarketStabilityMonitor monitor(60.0, 500, 1.0, 4);
    std::vector<json> entered;
    for (int i = 0; i < 9; ++i) {
        // The quotes are 1.5 s apart against an interval of 1.0 s, so each of the nine enters the
        // history, which holds four.
        const json snapshot = monitor.record(quote(1.0 + 0.01 * (i % 3) + 0.002 * i, 10.0 + 1.5 * i));
        const json history = monitor.history();
        // The returned snapshot is kept only when the newest history time has changed, so the list
        // mirrors what entered the history.
        if (entered.empty() || history.back()["timestamp"] != entered.back()["timestamp"]) entered.push_back(snapshot);
        ASSERT_EQ(history.back().dump(), entered.back().dump()) << i;
    }
    const json history = monitor.history();
    ASSERT_EQ(history.size(), 4u);
    // Nine entered and four are held, so history[i] must equal entered[5 + i]. The text comparison
    // also covers key order.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(history[i].dump(), entered[entered.size() - 4 + i].dump()) << i;
    // entered[5], at time 17.5, is the oldest entry still held. entered[0] has been dropped, so a
    // limit of 0 finds nothing at its time.
    EXPECT_EQ(monitor.condition_at(entered[5]["timestamp"], 0).dump(), entered[5].dump());
    EXPECT_TRUE(monitor.condition_at(entered[0]["timestamp"], 0).is_null());
    const json window = monitor.conditions_for_window(entered[6]["timestamp"], entered[7]["timestamp"]);
    ASSERT_EQ(window.size(), 2u);
    EXPECT_EQ(window[1].dump(), entered[7].dump());
}

TEST(StabilityMonitor, ReturnedCopiesAreIndependent) {
    MarketStabilityMonitor monitor;
    json returned = monitor.record(quote(1.0, 1.0));
    monitor.record(quote(1.1, 2.0));
    json latest = monitor.latest_snapshot();
    json history = monitor.history();
    json samples = monitor.recent_samples();
    json entry = monitor.condition_at(1.0);
    // Saved before the edits below; without these copies the changed values would be compared with
    // themselves.
    const json latest_before = latest;
    const json history_before = history;
    returned["score"] = -1;
    latest["measurements"]["choppiness"] = 9;
    history[0]["score"] = -1;
    samples[0]["price"] = -1;
    entry["score"] = -1;
    EXPECT_EQ(monitor.latest_snapshot()["measurements"], latest_before["measurements"]);
    EXPECT_EQ(monitor.history(), history_before);
    EXPECT_EQ(monitor.recent_samples()[0]["price"], 1.0);
    EXPECT_EQ(monitor.condition_at(1.0)["score"], 50.0);
}

// Call it only while no other thread uses the monitor: it records the window back into itself and
// expects the same samples before and after.
void expect_invariants(MarketStabilityMonitor& monitor) {
    const json samples = monitor.recent_samples();
    std::set<double> times;
    // Starting from minus infinity lets the first sample set the maximum, whatever its sign; an
    // empty window never reaches the cutoff check.
    double newest = -INFINITY;
    for (const auto& s : samples) {
        times.insert(s["local_time"].get<double>());
        newest = std::max(newest, s["local_time"].get<double>());
    }
    EXPECT_EQ(times.size(), samples.size());
    for (const double t : times) EXPECT_GE(t, newest - monitor.window_seconds);
    for (const auto& entry : monitor.history()) EXPECT_TRUE(entry["timestamp"].is_number());
    // Every window time is in the seen set: offering them again changes nothing.
    monitor.record(samples);
    EXPECT_EQ(monitor.recent_samples(), samples);
}

// Interval 0.0 puts every record call into the history, so its limit of 200 is reached as well as
// the limit of 64 samples.
TEST(StabilityMonitor, ConcurrentRecordReadAndReset) {
    MarketStabilityMonitor monitor(5.0, 64, 0.0, 200);
    for (int phase = 0; phase < 4; ++phase) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int w = 0; w < 2; ++w) {
            threads.emplace_back([&monitor, w, phase] {
                for (int i = 0; i < 300; ++i) {
                    // Each worker steps by 0.05 s and the second is offset by 0.01 s, so their
                    // times do not collide. Phases start 1000 s apart, so the first quote of a new
                    // phase pushes out everything from the one before.
                    monitor.record(quote(1.0 + 0.001 * ((i * 7 + w) % 5), phase * 1000 + i * 0.05 + w * 0.01));
                }
            });
        }
        threads.emplace_back([&] {
            while (!stop) {
                for (const auto& entry : monitor.history()) EXPECT_FALSE(entry["timestamp"].is_null());
                EXPECT_TRUE(monitor.latest_snapshot().contains("score"));
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 20 && !stop; ++i) {
                monitor.reset();
                std::this_thread::yield();
            }
        });
        // The writers are joined first because the reader loops until stop is set; joining it
        // earlier would wait forever.
        threads[0].join();
        threads[1].join();
        stop = true;
        threads[2].join();
        threads[3].join();
        expect_invariants(monitor);
    }
}

}  // namespace
}  // namespace varnix
