/*
 * Exercises the decision tables and the payout gate through their public calls, judging the gate
 * both by what it returns and by the events it sends. The fixture builds a fresh gate for each of
 * its tests and stores every event, so a test can check order, count and content. Joining an
 * episode depends on the calling thread, so those tests make the second call through std::async.
 * The last test runs a gate that has no callback and no ids.
 */
#include "trading/session/payout_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Event {
    std::string type;
    Json data;
};

// A session's gate at 0.92 that keeps every event it records.
struct GateFixture : ::testing::Test {
    // Must stay declared before gate: members are built in this order, and the gate's constructor
    // already pushes an event into this vector.
    std::vector<Event> events;
    TradeSessionPayoutState gate{0.92, "run-1", "series-1", "session-1",
                                 [this](const std::string& type, const Json& data) { events.push_back({type, data}); }};

    std::vector<std::string> types() const {
        std::vector<std::string> found;
        for (const Event& event : events) found.push_back(event.type);
        return found;
    }
    int count(const std::string& type) const {
        int n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const Event& event : events) n += event.type == type;
        return n;
    }
    // Searches from the newest event back, so a repeated type gives its latest event. The
    // reference points into the vector and may go stale once another event is recorded. With no
    // match the exception fails the test.
    const Event& last(const std::string& type) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->type == type) return *it;
        }
        throw std::runtime_error("no event " + type);
    }
    // Leaves the observed payout and the reason empty, so a selected event built from this carries
    // a null reason.
    PayoutDecisionResult result(PayoutDecision decision, const PayoutDecisionContext& context,
                                std::string source = "manual") {
        return PayoutDecisionResult{decision, context, std::move(source), std::nullopt, std::nullopt};
    }
};

TEST(PayoutDecisionValues, ValuesAndLegacyOptions) {
    struct Row {
        PayoutDecision decision;
        const char* value;
        std::optional<int> option;
    };
    for (const Row& row : std::vector<Row>{{PayoutDecision::CONTINUE, "continue_lower_payout", 3},
                                           {PayoutDecision::WAIT, "wait_for_recovery", 2},
                                           {PayoutDecision::SWITCH_ASSET, "switch_asset", 1},
                                           {PayoutDecision::STOP, "stop_trading", 4},
                                           {PayoutDecision::CANCEL, "cancelled", -1},
                                           {PayoutDecision::RECOVERED, "payout_recovered", std::nullopt},
                                           {PayoutDecision::INVALIDATED, "invalidated", 0}}) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(payout_decision_value(row.decision), row.value);
        EXPECT_EQ(payout_decision_from_value(row.value), row.decision);
        EXPECT_EQ(payout_decision_option(row.decision), row.option);
        // RECOVERED has no number to convert back, so only the other six rows make the round trip.
        if (row.option) {
            EXPECT_EQ(payout_decision_from_option(*row.option), row.decision);
        }
    }
    // 5 and -2 lie just outside the used range of -1 to 4.
    for (int other : {5, -2, 99}) EXPECT_EQ(payout_decision_from_option(other), PayoutDecision::INVALIDATED);
    // Only the start of "wait_for_recovery", which must not be enough to match.
    EXPECT_FALSE(payout_decision_from_value("wait"));
    EXPECT_EQ(configuration_sync_status_value(ConfigurationSyncStatus::STALE), "stale_context");
    EXPECT_EQ(configuration_sync_status_value(ConfigurationSyncStatus::QUALIFIED), "qualified");
}

TEST(PayoutDecisionValues, PromptResultThreeValueView) {
    // CONTINUE has option 3, and the source "timeout" turns the last value true.
    EXPECT_EQ((PayoutPromptResult{PayoutDecision::CONTINUE, false, "timeout"}.legacy_view()),
              std::make_tuple(3, false, true));
    EXPECT_EQ((PayoutPromptResult{PayoutDecision::CANCEL, false, "manual"}.legacy_view()),
              std::make_tuple(-1, false, false));
    // The empty option becomes 0, as for INVALIDATED; here the second value, true, tells that the
    // payout came back.
    EXPECT_EQ((PayoutPromptResult{PayoutDecision::RECOVERED, true, "manual"}.legacy_view()),
              std::make_tuple(0, true, false));
}

TEST_F(GateFixture, StartsClosedAtTheConfiguredThreshold) {
    ASSERT_EQ(types(), std::vector<std::string>{"payout_threshold_initialized"});
    // ordered_json compares objects in key order, so this fixes the order of the keys as well as
    // their values.
    EXPECT_EQ(events[0].data, (Json{{"configured_threshold", 0.92}, {"accepted_threshold", 0.92}}));
    EXPECT_DOUBLE_EQ(gate.accepted_threshold(), 0.92);
    EXPECT_FALSE(gate.gate_qualified());
    // 0.95 is above the threshold, so the refusal comes from the gate never having been qualified.
    EXPECT_FALSE(gate.authorizes("EUR/USD", 0.95));
}

TEST_F(GateFixture, AuthorizesWithoutTolerance) {
    gate.qualify("EUR/USD", 0.93);
    ASSERT_EQ(count("payout_gate_qualified"), 1);
    EXPECT_EQ(last("payout_gate_qualified").data,
              (Json{{"reason", "configuration_qualified"},
                    {"asset", "EUR/USD"},
                    {"observed_payout", 0.93},
                    {"configured_threshold", 0.92},
                    {"accepted_threshold", 0.92}}));
    struct Case {
        const char* asset;
        double payout;
        bool expected;
    };
    // 0.92 equals the threshold and passes, while 0.9195 misses it by 0.0005 and fails even though
    // it rounds to 0.92. GBP/USD at 0.99 clears the threshold and fails on the asset alone.
    for (const Case& c : std::vector<Case>{{"EUR/USD", 0.9195, false},
                                           {"EUR/USD", 0.92, true},
                                           {"EUR/USD", 0.97, true},
                                           {"GBP/USD", 0.99, false}}) {
        SCOPED_TRACE(std::string(c.asset) + " " + std::to_string(c.payout));
        EXPECT_EQ(gate.authorizes(c.asset, c.payout), c.expected);
    }
}

TEST_F(GateFixture, BlockKeepsTheQualifiedAssetButRefusesUntilTheNextQualify) {
    gate.qualify("EUR/USD", 0.93);
    gate.block("payout_below_accepted_threshold", Json{{"asset", "EUR/USD"}, {"observed_payout", 0.9}});
    EXPECT_EQ(gate.qualified_asset(), "EUR/USD");
    EXPECT_EQ(gate.qualified_payout(), 0.93);
    // Asset and payout are those that qualified, and 0.93 is still above 0.92, so only the closed
    // flag can refuse here.
    EXPECT_FALSE(gate.authorizes("EUR/USD", 0.93));
    EXPECT_EQ(last("payout_gate_blocked").data,
              (Json{{"reason", "payout_below_accepted_threshold"}, {"asset", "EUR/USD"}, {"observed_payout", 0.9}}));
    // One new qualify is enough to reopen the gate after a block; the reason given replaces the
    // default in the event.
    gate.qualify("EUR/USD", 0.93, "pre_submission_authoritative_snapshot");
    EXPECT_TRUE(gate.authorizes("EUR/USD", 0.93));
    EXPECT_EQ(last("payout_gate_qualified").data["reason"], "pre_submission_authoritative_snapshot");
}

TEST_F(GateFixture, AcceptedContinueLowersTheThreshold) {
    // Made before accept_lower, so this context keeps 0.92 as its accepted threshold while the
    // gate moves to 0.85.
    const PayoutDecisionContext context = gate.new_context("EUR/USD", 0.85);
    ASSERT_TRUE(gate.accept_lower(context));
    EXPECT_DOUBLE_EQ(gate.accepted_threshold(), 0.85);
    gate.qualify("EUR/USD", 0.85);
    EXPECT_TRUE(gate.authorizes("EUR/USD", 0.85));
    // The lowered threshold is as strict as the first: 0.8495 is refused against 0.85.
    EXPECT_FALSE(gate.authorizes("EUR/USD", 0.8495));
    const Json& changed = last("payout_threshold_changed").data;
    std::vector<std::string> keys;
    for (auto& [key, value] : changed.items()) keys.push_back(key);
    // The event's own two keys come first, then the eight evidence keys in their usual order, with
    // the context's accepted threshold under its longer name.
    EXPECT_EQ(keys, (std::vector<std::string>{"previous_threshold", "accepted_threshold", "runtime_id",
                                              "session_run_id", "trade_session_id", "check_id", "asset",
                                              "configured_threshold", "decision_accepted_threshold",
                                              "observed_payout"}));
    EXPECT_EQ(changed["previous_threshold"], 0.92);
    EXPECT_EQ(changed["accepted_threshold"], 0.85);
    EXPECT_EQ(changed["decision_accepted_threshold"], 0.92);
}

TEST_F(GateFixture, ForeignContextsChangeNothing) {
    PayoutDecisionContext foreign = gate.new_context("EUR/USD", 0.85);
    // One differing id out of three is enough to make the context foreign.
    foreign.trade_session_id = "session-2";
    EXPECT_FALSE(gate.owns(foreign));
    EXPECT_FALSE(gate.accept_lower(foreign));
    EXPECT_DOUBLE_EQ(gate.accepted_threshold(), 0.92);
    EXPECT_EQ(count("payout_threshold_changed"), 0);

    const PayoutDecisionContext own = gate.new_context("EUR/USD", 0.85);
    EXPECT_TRUE(gate.owns(own));
    EXPECT_TRUE(gate.owns(own, std::string("EUR/USD")));
    EXPECT_FALSE(gate.owns(own, std::string("GBP/USD")));

    auto [episode, created] = gate.begin_episode(own);
    ASSERT_TRUE(created);
    // The episode is active and still open, so the refusal rests on the foreign context inside the
    // result. The episode must stay open for a proper answer.
    EXPECT_FALSE(gate.finish_episode(episode, result(PayoutDecision::STOP, foreign)));
    EXPECT_FALSE(episode->done());
}

TEST_F(GateFixture, NewContextCarriesTheSessionAndAFreshCheck) {
    const PayoutDecisionContext a = gate.new_context("EUR/USD", 0.85);
    const PayoutDecisionContext b = gate.new_context("EUR/USD", 0.85);
    EXPECT_EQ(a.check_id.size(), 32u);
    EXPECT_NE(a.check_id, b.check_id);
    // Both contexts hold the same session, asset and amounts, so they differ through check_id
    // alone; this shows that equality includes it.
    EXPECT_NE(a, b);
    PayoutDecisionContext same = a;
    EXPECT_EQ(same, a);
    const Json evidence = a.evidence();
    EXPECT_EQ(evidence.size(), 8u);
    EXPECT_EQ(evidence["runtime_id"], "run-1");
    EXPECT_EQ(evidence["session_run_id"], "series-1");
    EXPECT_EQ(evidence["trade_session_id"], "session-1");
    EXPECT_EQ(evidence["asset"], "EUR/USD");
    EXPECT_EQ(evidence["accepted_threshold"], 0.92);
    EXPECT_EQ(evidence["observed_payout"], 0.85);
}

TEST_F(GateFixture, SameCheckFromAnotherCallerJoinsTheOpenEpisode) {
    // Opens the gate first, so that the check after begin_episode can show it being closed.
    gate.qualify("EUR/USD", 0.93);
    const PayoutDecisionContext first = gate.new_context("EUR/USD", 0.85);
    auto [episode, created] = gate.begin_episode(first);
    ASSERT_TRUE(created);
    EXPECT_FALSE(gate.gate_qualified());
    EXPECT_EQ(gate.active_episode(), episode);
    EXPECT_EQ(last("payout_decision_opened").data, first.evidence());

    // Another thread's check of the same asset, threshold and payout (its own check id).
    const PayoutDecisionContext second = gate.new_context("EUR/USD", 0.85);
    // launch::async runs the call on another thread, which gives it a caller id different from the
    // opener's. get() waits for that thread, so the event vector is not used by two threads at
    // once.
    auto joined = std::async(std::launch::async, [&] { return gate.begin_episode(second); }).get();
    EXPECT_EQ(joined.first, episode);
    EXPECT_FALSE(joined.second);
    EXPECT_EQ(count("payout_decision_opened"), 1);

    // Another payout: a new episode, the old one left as it was.
    gate.qualify("EUR/USD", 0.93);
    const PayoutDecisionContext lower = gate.new_context("EUR/USD", 0.84);
    // 0.84 against the open 0.85 is a different check, so even another thread gets a new episode
    // instead of joining.
    auto replaced = std::async(std::launch::async, [&] { return gate.begin_episode(lower); }).get();
    EXPECT_TRUE(replaced.second);
    EXPECT_NE(replaced.first, episode);
    EXPECT_FALSE(gate.gate_qualified());
    EXPECT_FALSE(episode->done());
    EXPECT_EQ(count("payout_decision_opened"), 2);
}

TEST_F(GateFixture, TheOpeningCallerNeverJoinsItsOwnEpisode) {
    const PayoutDecisionContext first = gate.new_context("EUR/USD", 0.85);
    auto [episode, created] = gate.begin_episode(first);
    ASSERT_TRUE(created);
    // Asset, threshold and payout all match the open episode; the calling thread is the only thing
    // that prevents a join.
    auto again = gate.begin_episode(gate.new_context("EUR/USD", 0.85));
    EXPECT_TRUE(again.second);
    EXPECT_NE(again.first, episode);
}

TEST_F(GateFixture, AJoinerIsReleasedByTheAnswer) {
    const PayoutDecisionContext context = gate.new_context("EUR/USD", 0.85);
    auto [episode, created] = gate.begin_episode(context);
    ASSERT_TRUE(created);
    auto joined = std::async(std::launch::async, [&] {
                      return gate.begin_episode(gate.new_context("EUR/USD", 0.85));
                  }).get();
    ASSERT_FALSE(joined.second);
    // The lambda holds its own shared pointer to the episode. Whether it starts waiting before or
    // after the answer, wait returns true, and the ten seconds only keep a failing test from
    // hanging.
    auto waiter = std::async(std::launch::async, [episode = joined.first] { return episode->wait(10s); });
    ASSERT_TRUE(gate.finish_episode(episode, result(PayoutDecision::STOP, context)));
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(joined.first->result()->decision, PayoutDecision::STOP);
    const Json& selected = last("payout_decision_selected").data;
    EXPECT_EQ(selected["decision"], "stop_trading");
    EXPECT_EQ(selected["source"], "manual");
    EXPECT_EQ(selected["reason"], nullptr);
    // The joiner made its own check id, but the event carries the id of the context inside the
    // result, here the opener's.
    EXPECT_EQ(selected["check_id"], context.check_id);
}

TEST_F(GateFixture, FinishAfterCancelKeepsTheLifecycleResult) {
    const PayoutDecisionContext context = gate.new_context("EUR/USD", 0.85);
    auto [episode, created] = gate.begin_episode(context);
    ASSERT_TRUE(created);
    auto waiter = std::async(std::launch::async, [episode = episode] { return episode->wait(10s); });
    EXPECT_TRUE(gate.cancel_active("canonical_stop_requested"));
    EXPECT_TRUE(waiter.get());
    // The answer comes from the right episode and session but after the cancel, so it is refused
    // and must not replace the stored result.
    EXPECT_FALSE(gate.finish_episode(episode, result(PayoutDecision::CONTINUE, context)));
    const auto stored = episode->result();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->decision, PayoutDecision::INVALIDATED);
    EXPECT_EQ(stored->source, "lifecycle");
    EXPECT_EQ(stored->reason, "canonical_stop_requested");
    EXPECT_EQ(last("payout_decision_invalidated").data["reason"], "canonical_stop_requested");
    EXPECT_EQ(count("payout_decision_selected"), 0);
    // A finished episode remains the active one, so the second cancel finds it done, returns false
    // and leaves the first reason in place.
    EXPECT_EQ(gate.active_episode(), episode);
    EXPECT_FALSE(gate.cancel_active("trade_session_reset"));
}

TEST_F(GateFixture, CancelWithNothingOpenStillClosesTheGate) {
    gate.qualify("EUR/USD", 0.93);
    // False means only that no episode was invalidated; the gate opened above is closed all the
    // same.
    EXPECT_FALSE(gate.cancel_active());
    EXPECT_FALSE(gate.gate_qualified());
    EXPECT_FALSE(gate.authorizes("EUR/USD", 0.93));
    EXPECT_EQ(count("payout_decision_invalidated"), 0);
}

TEST_F(GateFixture, OnlyTheActiveEpisodeIsFinished) {
    const PayoutDecisionContext old_context = gate.new_context("EUR/USD", 0.85);
    // Opened from the same thread as the next one, so the second call replaces this episode
    // instead of joining it.
    auto old_episode = gate.begin_episode(old_context).first;
    const PayoutDecisionContext new_context = gate.new_context("EUR/USD", 0.84);
    auto new_episode = gate.begin_episode(new_context).first;
    // Refused because the episode is no longer the active one, although its context belongs to
    // this session and it was never finished.
    EXPECT_FALSE(gate.finish_episode(old_episode, result(PayoutDecision::WAIT, old_context)));
    EXPECT_TRUE(gate.finish_episode(new_episode, result(PayoutDecision::WAIT, new_context)));
    // Refused for the other reason: the episode is active but already has its answer, so WAIT
    // stays and only one selected event is counted.
    EXPECT_FALSE(gate.finish_episode(new_episode, result(PayoutDecision::STOP, new_context)));
    EXPECT_EQ(new_episode->result()->decision, PayoutDecision::WAIT);
    EXPECT_EQ(count("payout_decision_selected"), 1);
}

TEST(PayoutGateWithoutCallback, RecordsNothingAndWorks) {
    // With no callback, record must skip the call, since calling an empty std::function throws.
    TradeSessionPayoutState gate(0.9);
    gate.qualify(std::nullopt, 0.9);
    // Absent matches absent, and 0.9 equals the threshold. The next line keeps the payout and
    // names an asset, which no longer matches.
    EXPECT_TRUE(gate.authorizes(std::nullopt, 0.9));
    EXPECT_FALSE(gate.authorizes("EUR/USD", 0.9));
}

}  // namespace
}  // namespace varnix
