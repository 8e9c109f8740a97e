/*
 * These tests drive the controller and its confirmation rule without a browser or the
 * orchestration. Most calls pass an explicit observation time, and the tests that also make calls
 * without one inject a clock fixed at 0.0, so nothing sleeps and slot times can be compared
 * exactly. An incident starts with confirm, has its slots moved by actions_due, takes results
 * through the record calls, and ends by completing, exhausting, interrupting or resetting.
 * Expectations are read from the JSON snapshot that the mutating calls return, or from a separate
 * snapshot call.
 */
#include "recovery/page_unavailable_recovery_controller.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Holds just the three fields a probe needs to count towards confirmation. The two view flags are
// left out on purpose: their absence does not stop a probe from counting.
Json strong_unavailable() {
    return {{"status", TARGET_APPLICATION_UNAVAILABLE}, {"evidence_strength", "strong"}, {"browser_reachable", true}};
}

// A null value removes the key instead of storing null, which lets a case test an absent field.
// The probe is taken by value, so the caller's record stays unchanged and calls can be nested to
// alter two fields.
Json with(Json probe, const char* key, Json value) {
    if (value.is_null()) {
        probe.erase(key);
    } else {
        probe[key] = std::move(value);
    }
    return probe;
}

TEST(TargetApplicationUnavailableConfirmed, NeedsTwoStrongReachableUnobstructedProbesAfterAFailedShortRecovery) {
    struct Case {
        const char* name;
        std::vector<Json> probes;
        bool short_recovery_failed;
        bool confirmed;
    };
    const Json strong = strong_unavailable();
    // Two counting probes are the minimum, so each refused case that starts from one strong record
    // spoils only the second: one fault there leaves a single counting probe. The number 1 for
    // browser_reachable is refused because only the boolean true counts.
    const std::vector<Case> cases = {
        {"two strong", {strong, strong}, true, true},
        {"one loading", {strong, {{"status", TEMPORARILY_LOADING}}}, true, false},
        {"reachability absent", {strong, with(strong, "browser_reachable", nullptr)}, true, false},
        {"reachability not exactly true", {strong, with(strong, "browser_reachable", 1)}, true, false},
        {"closed view owned", {strong, with(strong, "closed_view_owned", true)}, true, false},
        {"view transition", {strong, with(strong, "view_transition_in_progress", true)}, true, false},
        {"weak evidence", {strong, with(strong, "evidence_strength", "weak")}, true, false},
        {"explicit false flags count", {strong, with(with(strong, "closed_view_owned", false), "view_transition_in_progress", false)}, true, true},
        {"non-records ignored", {Json("x"), strong, Json(3), strong}, true, true},
        {"short recovery did not fail", {strong, strong, strong}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(target_application_unavailable_confirmed(c.probes, c.short_recovery_failed), c.confirmed) << c.name;
    }
}

TEST(PageUnavailableRecoveryController, SchedulesChecksAndRefreshesOnAbsoluteSlots) {
    // The default policy is 30, 120 and 600 seconds, so confirming at 1000 puts the first check at
    // 1030, the first refresh at 1120 and the deadline at 1600.
    PageUnavailableRecoveryController controller;
    auto snapshot = controller.confirm("incident-1", {{"trade_id", "t1"}}, 1000.0);
    EXPECT_EQ(snapshot["state"], RECOVERY_ACTIVE);
    EXPECT_EQ(snapshot["next_check_monotonic"], 1030.0);
    EXPECT_EQ(snapshot["next_refresh_monotonic"], 1120.0);
    EXPECT_EQ(snapshot["deadline_monotonic"], 1600.0);
    EXPECT_EQ(snapshot["availability_check_count"], 0);
    EXPECT_EQ(snapshot["controlled_refresh_count"], 0);
    EXPECT_EQ(snapshot["owner"]["trade_id"], "t1");
    EXPECT_TRUE(controller.active());
    EXPECT_TRUE(controller.blocks_trading());

    struct Step {
        double at;
        bool check, refresh, final;
        double next_check, next_refresh;
    };
    // At 1095 the slots 1060 and 1090 have both passed, yet one check is due and the next slot is
    // 1120, not 1125: missed slots collapse and the grid stays anchored at 1000. At 1130 the check
    // and refresh slots of 1120 fall together. From 1600 on the answer is a final check without a
    // refresh, although the 1240 refresh is overdue, and the slots no longer move.
    for (const Step s : {Step{1029.9, false, false, false, 1030.0, 1120.0}, Step{1030.0, true, false, false, 1060.0, 1120.0},
                         Step{1095.0, true, false, false, 1120.0, 1120.0}, Step{1130.0, true, true, false, 1150.0, 1240.0},
                         Step{1600.0, true, false, true, 1150.0, 1240.0}, Step{1700.0, true, false, true, 1150.0, 1240.0}}) {
        SCOPED_TRACE(s.at);
        const auto due = controller.actions_due(s.at);
        EXPECT_EQ(due.check, s.check);
        EXPECT_EQ(due.refresh, s.refresh);
        EXPECT_EQ(due.final, s.final);
        EXPECT_EQ(due.now, s.at);
        // Taken after actions_due, because that call is what advances the slots; the snapshot only
        // reports them.
        const auto now = controller.snapshot(s.at);
        EXPECT_EQ(now["next_check_monotonic"], s.next_check);
        EXPECT_EQ(now["next_refresh_monotonic"], s.next_refresh);
    }
    // Remaining time stops at zero (1600 - 1700 would be -100), while elapsed time keeps counting
    // past the deadline.
    EXPECT_EQ(controller.snapshot(1700.0)["remaining_seconds"], 0.0);
    EXPECT_EQ(controller.snapshot(1700.0)["elapsed_seconds"], 700.0);
}

TEST(PageUnavailableRecoveryController, ChainsTheFloorsOfATinyPolicy) {
    // All three intervals are below what the controller accepts, and each ends up as 0.1 seconds,
    // so every time lands on 10.1. The policy in the snapshot still shows the values as given, not
    // the raised ones.
    PageUnavailableRecoveryController controller({0.05, 0.01, 0.0});
    const auto snapshot = controller.confirm("i", nullptr, 10.0);
    EXPECT_DOUBLE_EQ(snapshot["next_check_monotonic"].get<double>(), 10.1);
    EXPECT_DOUBLE_EQ(snapshot["next_refresh_monotonic"].get<double>(), 10.1);
    EXPECT_DOUBLE_EQ(snapshot["deadline_monotonic"].get<double>(), 10.1);
    EXPECT_EQ(snapshot["policy"], Json({{"check_interval_seconds", 0.05},
                                        {"refresh_interval_seconds", 0.01},
                                        {"deadline_seconds", 0.0}}));
    // A null owner is kept as an empty object, so readers can index it without a null check.
    EXPECT_TRUE(snapshot["owner"].is_object() && snapshot["owner"].empty());
}

TEST(PageUnavailableRecoveryController, ConfirmingTheSameIncidentAgainChangesNothing) {
    PageUnavailableRecoveryController controller;
    controller.confirm("a", nullptr, 1000.0);
    controller.actions_due(1030.0);
    controller.record_probe({{"status", STALE}}, 1030.0);
    // The id matches the running incident, so the later time is ignored: the confirmation stays at
    // 1000, the slot at 1060 and the count at 1. Restarting here would push the deadline out with
    // each repeated confirmation.
    auto again = controller.confirm("a", nullptr, 1200.0);
    EXPECT_EQ(again["confirmed_monotonic"], 1000.0);
    EXPECT_EQ(again["next_check_monotonic"], 1060.0);
    EXPECT_EQ(again["availability_check_count"], 1);
    // A different id starts afresh from 1200, dropping the previous incident's count and last
    // probe.
    auto other = controller.confirm("b", nullptr, 1200.0);
    EXPECT_EQ(other["incident_id"], "b");
    EXPECT_EQ(other["next_check_monotonic"], 1230.0);
    EXPECT_EQ(other["availability_check_count"], 0);
    EXPECT_TRUE(other["last_probe"].is_null());
}

TEST(PageUnavailableRecoveryController, ProbesRefreshesAndTheStatesOfAnIncident) {
    PageUnavailableRecoveryController controller(DEFAULT_PAGE_UNAVAILABLE_RECOVERY_POLICY, [] { return 0.0; });
    controller.confirm("a", nullptr, 0.0);
    EXPECT_EQ(controller.begin_requalification()["state"], RECOVERY_ACTIVE);  // only from "restored"
    // A null probe is stored as an empty object and still counts as a performed check.
    auto snapshot = controller.record_probe(nullptr, 1.0);
    EXPECT_EQ(snapshot["last_probe"], Json::object());
    EXPECT_EQ(snapshot["availability_check_count"], 1);
    // A restoration probe can restore the page like a check does, but leaves the check count
    // alone.
    snapshot = controller.record_restoration_probe({{"status", AVAILABLE}}, 2.0);
    EXPECT_EQ(snapshot["state"], RECOVERY_RESTORED);
    EXPECT_EQ(snapshot["availability_check_count"], 1);
    EXPECT_EQ(controller.begin_requalification()["state"], RECOVERY_REQUALIFYING);
    // Failing requalification returns to the active state and keeps the original deadline of 600,
    // so repeated failures cannot prolong an incident.
    snapshot = controller.requalification_failed("page_liveness_not_qualified");
    EXPECT_EQ(snapshot["state"], RECOVERY_ACTIVE);
    EXPECT_EQ(snapshot["exit_reason"], "page_liveness_not_qualified");
    EXPECT_EQ(snapshot["deadline_monotonic"], 600.0);
    EXPECT_EQ(controller.record_refresh(3.0)["controlled_refresh_count"], 1);
    EXPECT_EQ(controller.exhaust()["exit_reason"], "page_unavailable_timeout");
    // Exhausted is the state in which trading stays blocked although the recovery itself is no
    // longer active.
    EXPECT_TRUE(controller.blocks_trading());
    EXPECT_FALSE(controller.active());
    // An available page restores even an exhausted incident. The count reaches 2 because only this
    // probe and the one at 1.0 were checks.
    snapshot = controller.record_probe({{"status", AVAILABLE}}, 4.0);
    EXPECT_EQ(snapshot["state"], RECOVERY_RESTORED);
    EXPECT_EQ(snapshot["availability_check_count"], 2);
    controller.set_state(RECOVERY_EXHAUSTED);
    EXPECT_EQ(controller.state(), RECOVERY_EXHAUSTED);
    EXPECT_EQ(controller.complete()["exit_reason"], "requalified");
    EXPECT_FALSE(controller.blocks_trading());
    EXPECT_EQ(controller.interrupt("browser_session_unavailable")["state"], RECOVERY_INTERRUPTED);
    EXPECT_FALSE(controller.blocks_trading());
    snapshot = controller.reset();
    EXPECT_EQ(snapshot["state"], RECOVERY_IDLE);
    for (const char* key : {"incident_id", "confirmed_monotonic", "deadline_monotonic", "next_check_monotonic",
                            "next_refresh_monotonic", "last_probe", "exit_reason", "elapsed_seconds", "remaining_seconds"}) {
        EXPECT_TRUE(snapshot[key].is_null()) << key;
    }
    EXPECT_EQ(snapshot["availability_check_count"], 0);
    EXPECT_EQ(snapshot["owner"], Json::object());
}

TEST(PageUnavailableRecoveryController, NothingIsDueOutsideExtendedRecovery) {
    PageUnavailableRecoveryController controller(DEFAULT_PAGE_UNAVAILABLE_RECOVERY_POLICY, [] { return 0.0; });
    auto nothing = [&](const char* state) {
        // Time 5000 is far beyond the 600 second deadline, so only the state can be holding the
        // actions back, not a slot that has yet to come.
        const auto due = controller.actions_due(5000.0);
        EXPECT_FALSE(due.check || due.refresh || due.final) << state;
    };
    nothing(RECOVERY_IDLE);
    controller.confirm("a", nullptr, 0.0);
    controller.record_probe({{"status", AVAILABLE}});
    nothing(RECOVERY_RESTORED);
    controller.begin_requalification();
    nothing(RECOVERY_REQUALIFYING);
    controller.complete();
    nothing(RECOVERY_REQUALIFIED);
    // The states are forced one after another here, without the order the orchestration would
    // follow; exhaust and interrupt take effect from the state the previous call left.
    controller.exhaust();
    nothing(RECOVERY_EXHAUSTED);
    controller.interrupt("lifecycle_invalidated");
    nothing(RECOVERY_INTERRUPTED);
}

}  // namespace
}  // namespace varnix
