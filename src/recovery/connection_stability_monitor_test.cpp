/*
 * Drives the monitor with explicit observation times, so windows and healthy spans are checked to
 * the exact boundary without sleeping. The cases follow the gate from closing on repeated
 * failures, through broken and completed healthy runs, to release, and also cover incident
 * records, floored policy values and the injected clock. The last case runs a writer thread
 * against snapshots to check that each one is consistent in itself.
 */
#include "recovery/connection_stability_monitor.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace varnix {
namespace {

// The clock is fixed at 0, so tests using this helper pass their own times. The monitor holds a
// mutex and cannot be copied or moved; returning the temporary directly works because it is built
// in the caller's place.
ConnectionStabilityMonitor monitor_with(ConnectionStabilityPolicy policy = DEFAULT_CONNECTION_STABILITY_POLICY) {
    return ConnectionStabilityMonitor(policy, [] { return 0.0; });
}

// Three failures match the default threshold, so this helper suits only policies with a threshold
// of three or less.
void make_unstable(ConnectionStabilityMonitor& monitor, double at) {
    for (int i = 0; i < 3; ++i) monitor.record_failure("broker_page_readiness", at);
    ASSERT_EQ(monitor.state(), CONNECTION_STABILITY_UNSTABLE);
}

TEST(ConnectionStabilityMonitor, FailuresInsideTheWindowCloseTheGateOnTheThreshold) {
    struct Case {
        double third_at;
        const char* state;
        int failure_count;
    };
    // At 89 the cutoff is -1 and all three failures count. At 95 it is 5, so the failure at 0 has
    // dropped out and two remain, one short of the threshold.
    for (const Case c : {Case{89.0, CONNECTION_STABILITY_UNSTABLE, 3}, Case{95.0, CONNECTION_STABILITY_HEALTHY, 2}}) {
        SCOPED_TRACE(c.third_at);
        auto monitor = monitor_with();
        monitor.record_failure("broker_page_readiness", 0.0);
        const auto second = monitor.record_failure("broker_page_readiness", 50.0);
        EXPECT_EQ(second["state"], CONNECTION_STABILITY_HEALTHY);
        EXPECT_EQ(second["failure_count"], 2);
        EXPECT_FALSE(second["blocks_new_trades"].get<bool>());
        const auto third = monitor.record_failure("broker_page_readiness", c.third_at);
        EXPECT_EQ(third["state"], c.state);
        EXPECT_EQ(third["failure_count"], c.failure_count);
        EXPECT_EQ(third["blocks_new_trades"].get<bool>(), c.failure_count == 3);
        EXPECT_EQ(monitor.blocks_new_trades(), c.failure_count == 3);
    }
}

TEST(ConnectionStabilityMonitor, HealthyObservationsReleaseOnlyAfterTheRequiredSpan) {
    auto monitor = monitor_with();
    make_unstable(monitor, 80.0);
    // The run starts at 100 and later observations must not move that start. At 129.9 only 29.9 of
    // the 30 s have passed.
    for (double at : {100.0, 110.0, 129.9}) {
        const auto snapshot = monitor.observe_health(true, at);
        EXPECT_EQ(snapshot["state"], CONNECTION_STABILITY_STABILIZING) << at;
        EXPECT_EQ(snapshot["stabilization_started_at"], 100.0);
    }
    const auto released = monitor.observe_health(true, 130.0);
    EXPECT_EQ(released["state"], CONNECTION_STABILITY_HEALTHY);
    // Release empties the history, although the failures at 80 would still be inside the 90 s
    // window at 130.
    EXPECT_EQ(released["failure_count"], 0);
    EXPECT_TRUE(released["recent_incidents"].empty());
    EXPECT_TRUE(released["stabilization_started_at"].is_null());
}

TEST(ConnectionStabilityMonitor, BrokenHealthyRunsStartAgain) {
    auto monitor = monitor_with();
    make_unstable(monitor, 80.0);
    monitor.observe_health(true, 100.0);
    auto snapshot = monitor.observe_health(false, 120.0);
    EXPECT_EQ(snapshot["state"], CONNECTION_STABILITY_UNSTABLE);
    EXPECT_TRUE(snapshot["stabilization_started_at"].is_null());
    // The new run counts from 121; the 20 s gathered before the failed observation are lost.
    EXPECT_EQ(monitor.observe_health(true, 121.0)["stabilization_started_at"], 121.0);
    // A failure below the threshold keeps "stabilizing" but breaks the run.
    auto below = monitor_with({90.0, 5, 30.0, 1.0});
    // Threshold 5 lets the single later failure stay below it, so the state is kept while the run
    // is cleared.
    for (int i = 0; i < 5; ++i) below.record_failure("x", 0.0);
    below.observe_health(true, 1.0);
    below.observe_health(true, 2.0);
    ASSERT_EQ(below.state(), CONNECTION_STABILITY_STABILIZING);
    snapshot = below.record_failure("x", 100.0);  // the five at 0 s are gone: one retained
    EXPECT_EQ(snapshot["state"], CONNECTION_STABILITY_STABILIZING);
    EXPECT_TRUE(snapshot["stabilization_started_at"].is_null());
    // A failed observation while healthy changes nothing.
    auto healthy = monitor_with();
    EXPECT_EQ(healthy.observe_health(false, 1.0)["state"], CONNECTION_STABILITY_HEALTHY);
}

TEST(ConnectionStabilityMonitor, RecordsCausesAndMarksOnlyTheNewestOpenIncident) {
    auto monitor = monitor_with({90.0, 5, 30.0, 1.0});
    // An empty cause and a missing one must both be stored as "unknown". The -4 attempts are
    // floored to 0 before the recovery replaces them.
    monitor.record_failure(std::string(), 1.0);
    monitor.record_failure(std::nullopt, 2.0, true, -4);
    // The newest incident, detected at 2, is closed at 5, giving an outage of 3 s; the one from 1
    // stays open.
    auto snapshot = monitor.record_recovery(5.0, 2);
    const auto& incidents = snapshot["recent_incidents"];
    ASSERT_EQ(incidents.size(), 2u);
    EXPECT_EQ(incidents[0]["cause"], "unknown");
    EXPECT_EQ(incidents[1]["cause"], "unknown");
    EXPECT_TRUE(incidents[1]["active_trade"].get<bool>());
    EXPECT_TRUE(incidents[0]["recovered_at"].is_null());
    EXPECT_EQ(incidents[1]["recovered_at"], 5.0);
    EXPECT_EQ(incidents[1]["outage_seconds"], 3.0);
    EXPECT_EQ(incidents[1]["recovery_attempts"], 2);
    // The second recovery reaches the older incident. With no attempt count given, its stored 0 is
    // kept.
    snapshot = monitor.record_recovery(6.0);
    EXPECT_EQ(snapshot["recent_incidents"][0]["recovered_at"], 6.0);
    EXPECT_EQ(snapshot["recent_incidents"][0]["recovery_attempts"], 0);
    // Nothing left open: nothing changes.
    EXPECT_EQ(monitor.record_recovery(7.0)["recent_incidents"], snapshot["recent_incidents"]);
}

TEST(ConnectionStabilityMonitor, RecoveryMovesUnstableToStabilizingAndNeverReleases) {
    auto monitor = monitor_with();
    make_unstable(monitor, 0.0);
    // The healthy observation opens a run and the failed one discards it, so the recovery at 3
    // starts from unstable with no run left over.
    monitor.observe_health(true, 1.0);
    monitor.observe_health(false, 2.0);
    auto snapshot = monitor.record_recovery(3.0);
    EXPECT_EQ(snapshot["state"], CONNECTION_STABILITY_STABILIZING);
    EXPECT_TRUE(snapshot["stabilization_started_at"].is_null());
    monitor.observe_health(true, 4.0);
    snapshot = monitor.record_recovery(5.0);
    EXPECT_EQ(snapshot["state"], CONNECTION_STABILITY_STABILIZING);
    EXPECT_EQ(snapshot["stabilization_started_at"], 4.0);  // the run is kept
}

TEST(ConnectionStabilityMonitor, FloorsApplyWhereUsedWhileTheSnapshotShowsTheConfiguredValues) {
    // Window 0.5 is used as 1 s, threshold 0 as 1 and healthy span -1 as 0, while the snapshot
    // must still report the raw values.
    auto monitor = monitor_with({0.5, 0, -1.0, 1.0});
    auto snapshot = monitor.record_failure("x", 10.0);
    EXPECT_EQ(snapshot["state"], CONNECTION_STABILITY_UNSTABLE);  // threshold floored to 1
    EXPECT_EQ(snapshot["failure_window_seconds"], 0.5);
    EXPECT_EQ(snapshot["failure_threshold"], 0);
    EXPECT_EQ(snapshot["required_healthy_seconds"], -1.0);
    EXPECT_EQ(monitor.snapshot(11.0)["failure_count"], 1);  // exactly at the 1.0 s cutoff: kept
    EXPECT_EQ(monitor.snapshot(11.001)["failure_count"], 0);
    EXPECT_EQ(monitor.state(), CONNECTION_STABILITY_UNSTABLE);  // trimming never changes the state
    // A healthy span of 0: the second healthy observation releases, at any later or equal time.
    monitor.observe_health(true, 12.0);
    EXPECT_EQ(monitor.observe_health(true, 12.0)["state"], CONNECTION_STABILITY_HEALTHY);
}

TEST(ConnectionStabilityMonitor, TakesItsTimeFromTheClockWhenNoTimeIsGiven) {
    double now = 1000.0;
    // The lambda captures the variable by reference, so assigning to it moves the monitor's time.
    ConnectionStabilityMonitor monitor(DEFAULT_CONNECTION_STABILITY_POLICY, [&] { return now; });
    EXPECT_EQ(monitor.record_failure("x")["recent_incidents"][0]["detected_at"], 1000.0);
    // The cutoff becomes 1000.5, just past the incident at 1000.
    now = 1090.5;
    EXPECT_EQ(monitor.snapshot()["failure_count"], 0);
    // Gives the reset an incident to remove; without it the count would already be 0.
    monitor.record_failure("x");
    monitor.reset();
    EXPECT_EQ(monitor.snapshot()["failure_count"], 0);
    EXPECT_EQ(monitor.state(), CONNECTION_STABILITY_HEALTHY);
}

TEST(ConnectionStabilityMonitor, OperationsFromTwoThreadsSeeWholeSteps) {
    // The fixed clock keeps trimming from removing anything, and the huge threshold keeps the gate
    // open, so only the incident list changes during the race.
    ConnectionStabilityMonitor monitor({90.0, 1000000, 30.0, 1.0}, [] { return 5.0; });
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) monitor.record_failure("x");
    });
    for (int i = 0; i < 300; ++i) {
        const auto snapshot = monitor.snapshot();
        // Count and list are built under one lock, so they must agree even while the writer is
        // adding.
        ASSERT_EQ(snapshot["failure_count"].get<std::size_t>(), snapshot["recent_incidents"].size());
    }
    // Joining first makes the final count exact; before that the writer may still be adding.
    writer.join();
    EXPECT_EQ(monitor.snapshot()["failure_count"], 300);
}

}  // namespace
}  // namespace varnix
