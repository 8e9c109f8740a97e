/*
 * Drives the passive observer over a real observation stream, with a fake page reader and a clock
 * the tests set by hand, so due times are exact and nothing sleeps. The fixture's options count
 * the reads and keep the comparison records handed out, and the tests hold these against the
 * controller's diagnostics and the stream's size. A test arms the controller with `start`, moves
 * `now` and calls `observe_if_due`. Where a second thread takes part, promises or a condition
 * variable fix the order of steps.
 */
#include "observation/session_market_observation_controller.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "foundation/app_errors.hpp"

namespace varnix {
namespace {

// Gives the fields the stream looks at before it stores a chart quote: a finite price, the source
// `chart_quote`, a chart symbol and `usable` not false. Tests spoil one or more of them to get a
// refusal.
Json chart_sample(const char* symbol = "EUR/USD", double t = 0.0) {
    return {{"price", 1.1},           {"price_source", "chart_quote"},
            {"chart_symbol", symbol}, {"usable", true},
            {"local_time", t},        {"chart_identity_status", "aligned"}};
}

struct Handed {
    Json record;
    ComparisonContext context;
};

// The controllers built in the tests hold a reference to `stream` and callbacks that capture
// `this`, so they are locals of the test body and go before the fixture does.
class ControllerTest : public ::testing::Test {
  protected:
    // The stream's session has the same id the tests later pass to `start`.
    ControllerTest() { stream.reset("S1"); }

    // The callbacks read the fixture's members at call time, so a test can change `reader` or
    // `now` after the controller is built and the next call sees it.
    SessionMarketObservationControllerOptions options() {
        SessionMarketObservationControllerOptions o;
        o.sample_reader = [this](const Json& expected) {
            ++reads;
            last_expected = expected;
            // A test's own `reader` replaces the default sample below, but the read has already
            // been counted and its expected asset kept.
            if (reader)
                return reader();
            // The runtime's sample carries the comparison record of its own read.
            Json sample = chart_sample("EUR/USD", now);
            sample["price_source_comparison"] = build_price_source_comparison(
                Json{{"chartPrice", 1.1}, {"chartSymbol", "EUR/USD"}}, Json{{"result", "returned"}});
            return ObservationRead{sample, Json{{"result", "returned"}}};
        };
        o.comparison_callback = [this](const Json& record, const ComparisonContext& context) {
            handed.push_back({record, context});
        };
        o.market_stability_callback = [this](const Json&) { ++stability_calls; };
        o.driver_access_lock = &driver_lock;
        o.monotonic_clock = [this] { return now; };
        o.utc_now_text = [] { return std::string("2026-01-01T00:00:00+00:00"); };
        return o;
    }

    SessionMarketObservationStream stream;
    std::recursive_mutex driver_lock;
    // Starts away from zero, so a time of 100.0 in the diagnostics can't be mistaken for a default
    // 0.0.
    double now = 100.0;
    int reads = 0;
    int stability_calls = 0;
    Json last_expected;
    std::function<ObservationRead()> reader;
    std::vector<Handed> handed;
};

TEST_F(ControllerTest, IntervalNotYetDueDoesNothing) {
    SessionMarketObservationController c(stream, options());
    ASSERT_TRUE(c.start("S1"));
    auto first = c.observe_if_due("idle", "EUR/USD");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->provenance, "session_market_observer");
    EXPECT_EQ(first->phase, ObservationPhase::IDLE);
    EXPECT_EQ(last_expected, "EUR/USD");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].record["reader"]["execution_state"], "captured");
    EXPECT_EQ(handed[0].context.provenance, "session_market_observer");
    EXPECT_EQ(stability_calls, 1);

    // Only 0.4 s of the 1 s interval has passed. A call that comes too early is not a skip: the
    // reader stays untouched, no comparison is handed out and the skip count remains 0.
    now = 100.4;
    EXPECT_FALSE(c.observe_if_due("idle", "EUR/USD"));
    auto d = c.diagnostics();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(d.skipped_sample_count, 0);
    EXPECT_EQ(handed.size(), 1u);

    // The first read at 100.0 set the next due time to 101.0, and a call at exactly that time
    // counts as due.
    now = 101.0;
    EXPECT_TRUE(c.observe_if_due("idle", "EUR/USD"));
    d = c.diagnostics();
    EXPECT_EQ(d.successful_sample_count, 2);
    EXPECT_EQ(d.last_success_monotonic, 101.0);
    EXPECT_EQ(stream.size(), 2u);
}

TEST_F(ControllerTest, SuspendedAndUnarmedCallsSkip) {
    SessionMarketObservationController c(stream, options());
    // Without `start` the call is counted as a skip under its own reason, unlike a call that is
    // merely early.
    EXPECT_FALSE(c.observe_if_due());
    EXPECT_EQ(c.diagnostics().skip_counts_by_reason.at("session_not_active"), 1);

    c.start("S1");
    // The suspension reason doubles as the skip reason, so the skip counts show which work kept
    // the observer out.
    EXPECT_TRUE(c.suspend("trade_lifecycle"));
    EXPECT_FALSE(c.observe_if_due());
    auto d = c.diagnostics();
    EXPECT_EQ(d.skip_counts_by_reason.at("trade_lifecycle"), 1);
    EXPECT_EQ(d.last_skip_reason, "trade_lifecycle");
    EXPECT_TRUE(d.suspended_for_higher_priority_work);
    EXPECT_EQ(reads, 0);

    // A second suspend is accepted and replaces the reason; a blank one falls back to the general
    // text `higher_priority_work`.
    EXPECT_TRUE(c.suspend(""));
    EXPECT_EQ(c.diagnostics().suspension_reason, "higher_priority_work");
    EXPECT_EQ(c.state_and_reason(), (std::pair<std::string, std::optional<std::string>>{"suspended", "higher_priority_work"}));
    EXPECT_TRUE(c.resume());
    EXPECT_TRUE(c.observe_if_due());  // due at once
    EXPECT_EQ(reads, 1);
}

TEST_F(ControllerTest, ArmingAndDisarming) {
    SessionMarketObservationController c(stream, options());
    // A session id of blanks is refused and leaves the controller stopped, so the `stop`,
    // `suspend` and `resume` below find nothing to act on and return false.
    EXPECT_FALSE(c.start("   "));
    EXPECT_EQ(c.diagnostics().state, "stopped");
    EXPECT_FALSE(c.stop());
    EXPECT_EQ(c.diagnostics().stopped_count, 0);
    EXPECT_FALSE(c.suspend("x"));
    EXPECT_FALSE(c.resume());

    // The id is trimmed before it is kept, so " S1 " is reported as "S1".
    EXPECT_TRUE(c.start(" S1 "));
    auto d = c.diagnostics();
    EXPECT_EQ(d.state, "ready");
    EXPECT_EQ(d.session_id, "S1");
    EXPECT_EQ(d.started_count, 1);
    EXPECT_TRUE(c.stop("session_reset"));
    d = c.diagnostics();
    EXPECT_EQ(d.state, "stopped");
    // After a stop the same field carries the stop reason, so a reader must look at `state` to
    // tell a stop from a suspension.
    EXPECT_EQ(d.suspension_reason, "session_reset");
    EXPECT_EQ(d.stopped_count, 1);
    EXPECT_EQ(to_json(d)["suspension_reason"], "session_reset");

    SessionMarketObservationControllerOptions o = options();
    // An interval of 0.001 s is raised to the minimum of 0.05 s, not refused.
    o.interval_seconds = 0.001;
    EXPECT_EQ(SessionMarketObservationController(stream, o).interval_seconds, 0.05);
    o.sample_reader = nullptr;
    EXPECT_THROW(SessionMarketObservationController(stream, o), std::invalid_argument);
}

TEST_F(ControllerTest, HeldDriverLockSkipsTheReadAndCountsIt) {
    SessionMarketObservationController c(stream, options());
    c.start("S1");
    std::promise<void> held;
    std::promise<void> release;
    // The lock must be held by another thread: it is re-entrant, so a try from the thread that
    // holds it would succeed.
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(driver_lock);
        held.set_value();
        release.get_future().wait();
    });
    // Waits until the holder really has the lock; otherwise the observer could win it and read the
    // page.
    held.get_future().wait();
    EXPECT_FALSE(c.observe_if_due("idle", "EUR/USD"));
    EXPECT_EQ(reads, 0);
    auto d = c.diagnostics();
    EXPECT_EQ(d.lock_busy_skip_count, 1);
    // A comparison record goes out even though no page was read, so the consumer sees the missed
    // read and its cause.
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].record["errors"]["read_result"], "driver_access_unavailable");
    EXPECT_EQ(handed[0].record["reader"]["execution_state"], "skipped_due_to_driver_access");
    EXPECT_EQ(handed[0].context.read_started_monotonic, 100.0);
    EXPECT_EQ(handed[0].context.read_completed_at, "2026-01-01T00:00:00+00:00");
    // The next due time already moved on by one interval.
    EXPECT_FALSE(c.observe_if_due());
    // Still 1: the second call came before the new due time, so it was not counted as another
    // skip.
    EXPECT_EQ(c.diagnostics().skipped_sample_count, 1);
    release.set_value();
    holder.join();

    // The lock is re-entrant: a holder on this thread still reads.
    now = 101.0;
    std::lock_guard<std::recursive_mutex> mine(driver_lock);
    EXPECT_TRUE(c.observe_if_due("idle", "EUR/USD"));
}

TEST_F(ControllerTest, ReaderErrorsLandInTheRing) {
    SessionMarketObservationController c(stream, options());
    c.start("S1");
    reader = []() -> ObservationRead { throw BrowserSessionError("page gone"); };
    EXPECT_FALSE(c.observe_if_due());
    auto d = c.diagnostics();
    EXPECT_EQ(d.read_error_count, 1);
    // A reader that throws counts as a read error and not as a skip, so the two counts don't
    // overlap here.
    EXPECT_EQ(d.skipped_sample_count, 0);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0].error_type, "BrowserSessionError");
    EXPECT_FALSE(d.errors[0].consumer.has_value());
    EXPECT_EQ(d.errors[0].at_monotonic, 100.0);
    EXPECT_FALSE(d.sample_in_progress);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].record["errors"]["read_result"], "other_read_error");
    EXPECT_EQ(handed[0].record["errors"]["browser_error_message"], "page gone");
    EXPECT_EQ(handed[0].record["reader"]["execution_state"], "reader_error");

    // Together with the failure above this makes 25 errors, timed 100.0 to 124.0. The ring keeps
    // 20, so the five oldest (100.0 to 104.0) drop out and 105.0 becomes the front, while the
    // plain counter goes on to 25.
    for (int i = 1; i < 25; ++i) {
        now = 100.0 + i;
        c.observe_if_due();
    }
    d = c.diagnostics();
    EXPECT_EQ(d.read_error_count, 25);
    ASSERT_EQ(d.errors.size(), 20u);
    EXPECT_EQ(d.errors.front().at_monotonic, 105.0);
    EXPECT_EQ(d.errors.back().at_monotonic, 124.0);
    // The lock was released on the error path.
    EXPECT_TRUE(driver_lock.try_lock());
    driver_lock.unlock();
}

TEST_F(ControllerTest, UnusableSamplesAreSkippedAfterTheirComparison) {
    SessionMarketObservationController c(stream, options());
    c.start("S1");
    struct Case {
        ObservationRead read;
        const char* skip;
    };
    Json refused = chart_sample();
    refused["price"] = nullptr;
    refused["price_source"] = nullptr;
    refused["chart_identity_status"] = "mismatch";
    Json unusable = chart_sample();
    unusable["usable"] = false;
    // The first two are refused on the sample's source or its `usable` flag; the last two get the
    // other reason, for no sample at all and for a sample the stream turned down.
    const Case cases[] = {
        {{refused, Json{{"result", "returned"}}}, "non_react_or_unusable_sample"},
        {{unusable, nullptr}, "non_react_or_unusable_sample"},
        {{nullptr, nullptr}, "unusable_sample"},
        {{chart_sample("GBP/USD"), nullptr}, "unusable_sample"},  // the stream refuses another asset
    };
    for (const auto& cs : cases) {
        reader = [&] { return cs.read; };
        // Moves on by a whole interval, so each case is due and really reaches the reader.
        now += 1.0;
        const std::size_t before = handed.size();
        EXPECT_FALSE(c.observe_if_due("idle", "EUR/USD"));
        EXPECT_EQ(c.diagnostics().last_skip_reason, cs.skip);
        // One comparison per case, although no sample is stored: the comparison doesn't depend on
        // the sample being usable.
        ASSERT_EQ(handed.size(), before + 1);
    }
    // A reader that gives no diagnostics is described by its sample.
    EXPECT_EQ(handed[2].record["errors"]["read_result"], "unavailable");
    EXPECT_EQ(handed[3].record["errors"]["read_result"], "readable");
    EXPECT_EQ(stability_calls, 0);
    EXPECT_EQ(stream.size(), 0u);
}

TEST_F(ControllerTest, CallbackFailuresAreRecordedAndTheObservationStays) {
    SessionMarketObservationControllerOptions o = options();
    o.market_stability_callback = [](const Json&) { throw std::runtime_error("monitor"); };
    o.comparison_callback = [](const Json&, const ComparisonContext&) { throw std::logic_error("store"); };
    SessionMarketObservationController c(stream, o);
    c.start("S1");
    EXPECT_TRUE(c.observe_if_due("idle", "EUR/USD"));
    const auto d = c.diagnostics();
    EXPECT_EQ(d.successful_sample_count, 1);
    EXPECT_EQ(d.read_error_count, 1);  // the market-stability failure only
    ASSERT_EQ(d.errors.size(), 2u);
    // The order of the errors shows the order of the callbacks: the comparison is handed out
    // before the market-stability callback runs.
    EXPECT_EQ(d.errors[0].consumer, "price_source_comparison");
    EXPECT_EQ(d.errors[0].error_type, "std::logic_error");
    EXPECT_EQ(d.errors[1].consumer, "market_stability");
    EXPECT_EQ(stream.size(), 1u);
}

TEST_F(ControllerTest, BlockedPageReadDoesNotBlockOtherThreads) {
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool entered = false;
    bool released = false;
    reader = [&] {
        std::unique_lock<std::mutex> lock(gate_mutex);
        entered = true;
        gate.notify_all();
        // The wait gives up `gate_mutex`, so the test thread can take it while this read stays
        // blocked.
        gate.wait(lock, [&] { return released; });
        return ObservationRead{chart_sample("EUR/USD", 100.0), Json{{"result", "returned"}}};
    };
    SessionMarketObservationController c(stream, options());
    c.start("S1");
    auto observing = std::async(std::launch::async, [&] { return c.observe_if_due("idle", "EUR/USD"); });
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate.wait(lock, [&] { return entered; });
    }
    // While the page read is blocked: another thread records, queries and reads the controller.
    auto other = std::async(std::launch::async, [&] {
        // This source is not a chart quote, so the stream stores it without matching a chart
        // symbol; its asset names the epoch, and the later EUR/USD chart quote fits that epoch.
        auto o = stream.record(Json{{"price", 1.0},
                                    {"price_source", "percentage_dialog_monitor"},
                                    {"asset", "EUR/USD"},
                                    {"local_time", 99.0}});
        const bool in_progress = c.diagnostics().sample_in_progress;
        const bool suspended = c.suspend("trade_lifecycle");
        // The window holds one observation, this thread's own, because the blocked read has
        // nothing to store yet.
        return o.has_value() && in_progress && suspended && stream.within_time_window(0, 200).size() == 1;
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(other.get());
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        released = true;
    }
    gate.notify_all();
    // The read that was already running completes and is stored.
    EXPECT_TRUE(observing.get());
    EXPECT_FALSE(c.diagnostics().sample_in_progress);
    // The dialog price from the other thread and the chart quote whose read finished after the
    // suspension.
    EXPECT_EQ(stream.size(), 2u);
}

}  // namespace
}  // namespace varnix
