/*
 * Drives a run of trading sessions and checks its score, the reason it ends and who may start the
 * next session. Table rows bind and finalize their sessions in turn, comparing the record after
 * each one and the run's state at the end. The remaining tests cover rejected configurations, the
 * claim that lets one caller continue after a recorded session, a stop requested mid-session, and
 * finalizing a run once. The order that matters is bind, record, then claim.
 */
#include "trading/session/session_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnix {
namespace {

// stop_reasons and scores run in parallel: entry i of both belongs to session i, so a row needs at
// least as many scores as stop reasons.
struct RunCase {
    const char* name;
    SessionRunConfiguration configuration;
    std::vector<const char*> stop_reasons;
    std::vector<int> scores;  // the run's score after each session
    bool active_after;
    const char* final_reason;  // nullptr: none yet
    const char* status;
};

TEST(SessionRun, PolicyTable) {
    // A target_profit stop adds 1 to the score, insufficient_balance takes 1 off and interrupted
    // leaves it as it was. In the first row win, loss, win, win gives 1, 0, 1, 2, and the last
    // value meets the win target of 2.
    const RunCase cases[] = {
        {"either limit reaches the win target", SessionRunConfiguration("either_net_limit", {}, 2, 2),
         {"target_profit", "insufficient_balance", "target_profit", "target_profit"}, {1, 0, 1, 2}, false,
         "net_session_win_target_reached", "Sessions: 4 | W: 3 | L: 1 | Net: +2"},
        {"either limit reaches the loss limit", SessionRunConfiguration("either_net_limit", {}, 2, 1),
         {"insufficient_balance"}, {-1}, false, "net_session_loss_limit_reached", "Sessions: 1 | W: 0 | L: 1 | Net: -1"},
        {"an interrupted session ends any run", SessionRunConfiguration("manual_stop"), {"target_profit", "interrupted"},
         {1, 1}, false, "session_not_eligible_for_continuation", "Sessions: 2 | W: 1 | L: 0 | Net: +1"},
        {"single session ends after one", SessionRunConfiguration(), {"target_profit"}, {1}, false,
         "single_session_completed", "Sessions: 1 | W: 1 | L: 0 | Net: +1"},
        {"fixed count goes on until its count", SessionRunConfiguration("fixed_session_count", 3),
         {"target_profit", "target_profit"}, {1, 2}, true, nullptr, "Sessions: 2 | W: 2 | L: 0 | Net: +2"},
        {"fixed count completes", SessionRunConfiguration("fixed_session_count", 2), {"target_profit", "insufficient_balance"},
         {1, 0}, false, "fixed_session_count_completed", "Sessions: 2 | W: 1 | L: 1 | Net: +0"},
        {"win target never ends on losses", SessionRunConfiguration("net_session_win_target", {}, 1),
         {"insufficient_balance", "insufficient_balance"}, {-1, -2}, true, nullptr, "Sessions: 2 | W: 0 | L: 2 | Net: -2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run("rt", c.configuration, "2026-01-01T00:00:00Z");
        for (std::size_t i = 0; i < c.stop_reasons.size(); ++i) {
            const std::string id = "s" + std::to_string(i);
            EXPECT_EQ(run.bind_started_session(id), static_cast<std::int64_t>(i) + 1);
            const auto record = run.record_finalized_session(id, "a", "b", c.stop_reasons[i]);
            ASSERT_TRUE(record);
            EXPECT_EQ((*record)["sequence"], i + 1);
            EXPECT_EQ((*record)["net_session_score"], c.scores[i]);
        }
        EXPECT_EQ(run.active(), c.active_after);
        EXPECT_EQ(run.final_reason(), c.final_reason ? std::optional<std::string>(c.final_reason) : std::nullopt);
        EXPECT_EQ(run.status_text(), c.status);
        EXPECT_EQ(run.run_id.size(), 36u);
    }
}

TEST(SessionRun, ConfigurationValidation) {
    EXPECT_EQ(SessionRun("rt", SessionRunConfiguration(), "t").status_text(), "Sessions: 0 | W: 0 | L: 0 | Net: +0");
    try {
        SessionRunConfiguration("fixed_session_count", 0);
        // Reached only if the constructor accepted a count of 0.
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "session_count must be a positive whole number for this Session Run mode.");
    }
    EXPECT_THROW(SessionRunConfiguration("weekly"), std::invalid_argument);
    // The win target is 2 here but the loss limit is left out, and this mode needs both.
    EXPECT_THROW(SessionRunConfiguration("either_net_limit", {}, 2), std::invalid_argument);
    // The single-session mode drops the count and win target it is given instead of rejecting
    // them.
    const SessionRunConfiguration single("single_session", 5, 3, 2);
    EXPECT_FALSE(single.session_count);
    EXPECT_FALSE(single.net_win_target);
    EXPECT_FALSE(single.allows_automatic_continuation());
    EXPECT_EQ(session_run_mode_parameters("either_net_limit"), (std::vector<std::string>{"net_win_target", "net_loss_limit"}));
}

TEST(SessionRun, StopFinishAndClaims) {
    SessionRun run("rt", SessionRunConfiguration("fixed_session_count", 3), "t");
    run.bind_started_session("a");
    EXPECT_FALSE(run.claim_continuation("a"));  // not recorded yet
    ASSERT_TRUE(run.record_finalized_session("a", "x", "y", "target_profit"));
    EXPECT_FALSE(run.record_finalized_session("a", "x", "y", "target_profit"));  // once per session
    EXPECT_TRUE(run.continuation_expected("a"));
    EXPECT_TRUE(run.claim_continuation("a"));
    EXPECT_FALSE(run.claim_continuation("a"));  // one claim for one session
    run.release_continuation("other");
    EXPECT_FALSE(run.claim_continuation("a"));  // still held
    run.release_continuation("a");
    EXPECT_TRUE(run.claim_continuation("a"));
    run.bind_started_session("b");  // the successor: the claim is spent and "a" is no longer current
    EXPECT_FALSE(run.claim_continuation("a"));

    // A stop while a session runs wins over the session's own target.
    run.request_stop();
    EXPECT_THROW(run.bind_started_session("c"), std::runtime_error);
    // Session b is the second of three, so its result alone would let the run go on; the earlier
    // stop request is what gives the final reason.
    run.record_finalized_session("b", "x", "y", "target_profit");
    EXPECT_EQ(run.final_reason(), "user_stopped_session_run");
    // The run already has a reason, yet the first finalize still succeeds: it sets the end time
    // and leaves that reason in place. The second call changes neither.
    EXPECT_TRUE(run.finalize("session_run_finished", "end"));
    EXPECT_FALSE(run.finalize("other", "later"));
    EXPECT_EQ(run.final_reason(), "user_stopped_session_run");
    EXPECT_EQ(run.ended_at(), "end");
    // Only a and b were recorded; the repeated record of a was refused and left no entry.
    EXPECT_EQ(run.snapshot()["records"].size(), 2u);
}

TEST(SessionRun, FinalizeWithoutEndTimeIsStillOnce) {
    SessionRun run("rt", SessionRunConfiguration(), "t");
    EXPECT_TRUE(run.finalize("application_closed"));
    // No end time was passed above, so the second call has to be refused without the caller ever
    // having given one.
    EXPECT_FALSE(run.finalize("session_run_finished"));
    EXPECT_EQ(run.final_reason(), "application_closed");
}

}  // namespace
}  // namespace varnix
