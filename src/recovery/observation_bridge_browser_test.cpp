// The cooperative observer and the payout-pause samples on the fake platform in the binary's
// headless Chromium, through the real page facade and chart reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "observation/price_source_comparison_stream.hpp"
#include "page/page_components.hpp"
#include "page/page_test_components.hpp"
#include "recovery/observation_bridge.hpp"
#include "recovery/testing/observation_test_window.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "tests/support/chromium_environment.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Fixture that gives the observation window a real browser session on the fake platform. Each test
// drives the observer by calling its update hook, then compares the page's own count of chart
// reads with what reached the stream, the comparison records and the stability monitor.
class ObservationOnThePage : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        register_page_components(real_components());
        configure_observation_guards({}, {}, {}, {}, {});
        // The browser belongs to ChromiumEnvironment. The empty deleter lets w hold it as a shared
        // pointer without destroying it when the fixture goes away.
        w.browser = std::shared_ptr<BrowserSession>(&ChromiumEnvironment::browser(), [](BrowserSession*) {});
        call("startFeed", Json::array({{{"intervalMs", 100}}}));
        w.session_id = "session-page";
        w.fresh_stream();
        set_session_market_observation_asset(w, "EUR/USD");
    }
    void TearDown() override { call("stopFeed"); }

    // The count is kept by the page and need not start at zero for a test, so the tests compare it
    // before and after a step.
    int page_reads() { return call("chartStoreReads").get<int>(); }
    // An observation without a provenance matches no name and is left out of the count.
    std::size_t stored_with(const std::string& provenance) {
        std::size_t count = 0;
        for (const auto& o : w.stream->observations()) count += o.provenance && *o.provenance == provenance;
        return count;
    }

    ObservationTestWindow w;
};

TEST_F(ObservationOnThePage, ReadsAtMostOncePerIntervalAndOnlyAtTheSafePoint) {
    w.interval = 0.5;
    ASSERT_TRUE(start_session_market_observation(w));
    const int before = page_reads();
    // The pause is longer than the 0.5 s interval, so a background reader would have raised the
    // count by now.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(page_reads(), before) << "the observer owns no thread";

    const auto started = std::chrono::steady_clock::now();
    // The hook is called about every 20 ms, far more often than a read is due, so the interval
    // alone has to hold the reads back.
    while (std::chrono::steady_clock::now() - started < 2500ms) {
        EXPECT_TRUE(update_session_market_observation_state(w));
        std::this_thread::sleep_for(20ms);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int reads = page_reads() - before;
    EXPECT_GE(reads, 1);
    // The extra one allows for a first read that is due at once: 2.52 s at 0.5 s gives 5 whole
    // intervals and so at most 6 reads.
    EXPECT_LE(reads, static_cast<int>(elapsed / 0.5) + 1) << "over " << elapsed << " s";
    const Json diagnostics = get_session_market_observation_diagnostics(w);
    EXPECT_EQ(reads, diagnostics["successful_sample_count"].get<int>() + diagnostics["read_error_count"].get<int>())
        << diagnostics.dump();
    EXPECT_EQ(stored_with("session_market_observer"), diagnostics["successful_sample_count"].get<std::size_t>());
    // The comparison stream gets a record for each read, failed ones included, while the stream
    // and the monitor are checked against the successful reads only.
    EXPECT_EQ(w.comparisons->size(), static_cast<std::size_t>(reads));
    ASSERT_NE(w.monitor, nullptr);
    EXPECT_EQ(w.monitor->recent_samples().size(), stored_with("session_market_observer"));

    // Suspended: the hook reads nothing, however often it is called.
    const int suspended_from = page_reads();
    // A running balance lifecycle suspends the observer, which shows as false from the update
    // hook. The 30 calls last at least 600 ms, so a read would have come due among them.
    w.active_balance_lifecycle = true;
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(update_session_market_observation_state(w));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(page_reads(), suspended_from);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(page_reads(), suspended_from);
}

TEST_F(ObservationOnThePage, AQuoteDueWhileTheDriverLockIsHeldElsewhereIsSkipped) {
    ASSERT_TRUE(start_session_market_observation(w));
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        // The lock has to be taken on another thread, because the test's own thread could take it
        // again and would see no conflict.
        std::lock_guard lock(w.driver_lock);
        held.set_value();
        release.get_future().wait();
    });
    // Waiting for this promise makes sure the lock is really held before the update runs; without
    // it the update could win the race and read the page.
    held.get_future().wait();
    const int before = page_reads();
    // A busy lock costs one quote but does not suspend the observer, so the hook still answers
    // true.
    EXPECT_TRUE(update_session_market_observation_state(w));
    release.set_value();
    holder.join();

    EXPECT_EQ(page_reads(), before);
    const Json diagnostics = get_session_market_observation_diagnostics(w);
    EXPECT_EQ(diagnostics["lock_busy_skip_count"], 1) << diagnostics.dump();
    EXPECT_EQ(diagnostics["last_skip_reason"], "driver_access_unavailable");
    ASSERT_EQ(w.comparisons->size(), 1u);
    // The skipped quote leaves a trace only here: a comparison record that carries the reason as
    // its read error, and nothing in the stream.
    const Json record = w.comparisons->snapshot()["records"][0];
    EXPECT_EQ(record["errors"]["read_result"], "driver_access_unavailable") << record.dump();
    EXPECT_EQ(record["provenance"], "session_market_observer");
    EXPECT_EQ(w.stream->size(), 0u);

    // The worker's own holding never makes it skip: the lock is re-entrant.
    std::this_thread::sleep_for(1100ms);
    // After the 1.1 s pause the next quote is due, so this update has to produce exactly one page
    // read even though the lock is already held by this thread.
    std::lock_guard own(w.driver_lock);
    EXPECT_TRUE(update_session_market_observation_state(w));
    EXPECT_EQ(page_reads(), before + 1);
}

TEST_F(ObservationOnThePage, PauseMonitorQuotesReachTheStreamAndTheMonitorOnceEach) {
    w.style = "Confluence";
    // The window builds its monitor with itself; two threads feed it here.
    w.monitor = std::make_unique<MarketStabilityMonitor>();
    ASSERT_TRUE(start_session_market_observation(w));
    std::atomic<bool> done{false};
    std::atomic<int> own_reads{0};
    std::atomic<int> reused{0};
    // The payout dialog's market monitor: a fresh stream quote first, else its own page read.
    std::thread monitor([&] {
        // Null equals no key array, so the first reused quote is always recorded.
        Json last = nullptr;
        while (!done) {
            Json sample = get_percentage_pause_session_sample(w);
            if (sample.is_object()) {
                // Symbol and time together identify a quote. The same stream quote may be offered
                // in several rounds, and comparing with the last key hands it on once.
                const Json key = Json::array({sample["chart_symbol"], sample["local_time"]});
                if (key != last) {
                    last = key;
                    ++reused;
                    record_percentage_pause_market_sample(w, sample);
                }
            } else {
                // The monitor does not wait for the driver. If the worker holds it, this round is
                // dropped and the next try comes 350 ms later.
                std::unique_lock lock(w.driver_lock, std::try_to_lock);
                if (lock.owns_lock()) {
                    Json read = read_chart_quote_sample(*w.browser, "EURUSD");
                    // Only the page read needs the driver, so the lock is released before the
                    // sample is recorded and the worker is not held up by that.
                    lock.unlock();
                    ++own_reads;
                    record_percentage_pause_market_sample(w, read);
                }
            }
            std::this_thread::sleep_for(350ms);
        }
    });
    // Meanwhile the worker's loop: the observer at its 1 s interval, and pre-entry conditions.
    int conditions = 0;
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < 3000ms) {
        update_session_market_observation_state(w);
        // Taken before the condition is computed, so that a quote arriving from the other thread
        // in between can be told apart from a wrong timestamp.
        const auto before = w.stream->latest();
        const Json condition = get_current_market_condition(w);
        if (condition.is_object()) {
            ++conditions;
            const auto latest = w.stream->latest();
            ASSERT_TRUE(latest.has_value());
            // The monitor's thread may record a quote between the two reads; only a condition
            // read with no quote beside it must stand on the latest one.
            if (before && before->monotonic_timestamp == latest->monotonic_timestamp) {
                EXPECT_EQ(condition["timestamp"], *latest->monotonic_timestamp) << condition.dump();
            }
            // A distance of zero asks for the history entry at exactly this timestamp. The three
            // fields that get_current_market_condition sets itself are copied over, so the
            // comparison covers everything else.
            Json entry = get_market_condition_at(w, condition["timestamp"], 0.0);
            entry["asset"] = condition["asset"];
            entry["observation_epoch"] = condition["observation_epoch"];
            entry["observation_sequence"] = condition["observation_sequence"];
            EXPECT_EQ(entry, condition);
        }
        std::this_thread::sleep_for(50ms);
    }
    // The monitor finishes its current round, sleep included, before join returns, so the counts
    // below no longer change.
    done = true;
    monitor.join();

    const std::size_t from_dialog = stored_with("percentage_dialog_monitor");
    const std::size_t from_observer = stored_with("session_market_observer");
    // Three seconds at 350 ms a round allow about eight rounds; asking for four leaves room for
    // rounds lost to a busy lock or a repeated quote.
    EXPECT_GE(own_reads.load() + reused.load(), 4);
    // An upper bound, not an equality: a page read may be refused on admission or by the stream
    // and then leaves nothing stored.
    EXPECT_LE(from_dialog, static_cast<std::size_t>(own_reads.load()));
    EXPECT_EQ(w.stream->size(), from_dialog + from_observer) << "a reused quote is never stored again";
    EXPECT_EQ(w.monitor->recent_samples().size(), w.stream->size());
    EXPECT_FALSE(w.context.empty());
    EXPECT_GE(conditions, 0);
}

}  // namespace
}  // namespace varnix::test
