// The order road on the fake platform, in the binary's one headless Chromium: the stake typed and
// read back, the panel and balance read, the Closed tab made the resting view and call pressed
// through the real page units; every case reads the platform's order ledger.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app_errors.hpp"
#include "foundation/target_site.hpp"
#include "foundation/values.hpp"
#include "page/navigation.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/cycle/placement_page_fixture.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

// Fixture for one window and its active cycle on the fake platform. place_trade is given only the
// window, so the tests open a cycle first, then read the results back from that cycle, the
// recorded events, the journal and the platform's order ledger. The operations bound here record
// their calls, so a test can check a pause or a refresh by its reason.
class OrderRoadOnPage : public PlacementOnPage<PlacementWindow> {
public:
    // The per-case part sits in start() rather than here because the tests that loop over a table
    // call it again for every row.
    void SetUp() override {
        PlacementOnPage::SetUp();
        start();
    }

    // Resets the recordings and binds the operations again, so a later row of a table does not see
    // what an earlier one left. `options` goes to start_case unchanged; the default is an empty
    // object. Anything a test replaces on the window must be set after this call.
    void start(json options = json::object()) {
        start_case(std::move(options));
        unresolved = false;
        texts.clear();
        pauses.clear();
        refresh_reasons.clear();
        w.operations.begin_balance_reconciliation_wait = [](SettlementCycle&) {};
        w.operations.clear_balance_reconciliation_wait = [] {};
        auto& ops = w.placement;
        // Reads the flag at each call, so a case can set `unresolved` after start() and still be
        // refused.
        ops.has_unresolved_trade_reconciliation = [this] { return unresolved; };
        ops.log_text = [this](const std::string& text) { texts.push_back(text); };
        // Records the reason and also applies the pause to the cycle, so a test can check both the
        // request and the state it leaves behind.
        ops.pause_trade_reconciliation = [this](SettlementCycle& cycle, const std::string& reason) {
            pauses.push_back(reason);
            pause_cycle_for_reconciliation(cycle, reason);
        };
        // Closes the loop of a resubmission: retry_unplaced_submission reaches resubmit() through
        // this operation, and resubmit() calls place_trade again.
        ops.place_trade_phase = [this](SettlementCycle& replaced) { return resubmit(replaced); };
    }

    void page_eval(const std::string& function) { eval(function); }

    // Attempt 1 of cycle 4, a one-minute order.
    SettlementCycle open_cycle() { return PlacementOnPage::open_cycle("S:4", 4, 60); }

    // The placement phase for a resubmission, as the trading loop runs it: the next attempt of the
    // same intent, placed without preparing the stake again.
    SettlementCycle resubmit(SettlementCycle& replaced) {
        // Counts on from the replaced attempt: after attempt 1 the new trade_id is
        // "S:4:attempt:2", while logical_trade_id stays "S:4" and so ties the attempts together.
        const int attempt = replaced.get("submission_attempt").get<int>() + 1;
        // The submission intent is copied unchanged and previous_submission_attempt_id points back
        // at the replaced attempt; the tests compare both. The window's stake is dereferenced
        // here, so it must hold a value by now.
        SettlementCycle next(json{{"trade_id", "S:4:attempt:" + std::to_string(attempt)},
                                  {"logical_trade_id", "S:4"},
                                  {"cycle_index", 4},
                                  {"trade_session_id", "S"},
                                  {"phase", "place_trade"},
                                  {"action", "continue"},
                                  {"direction", w.trade_type},
                                  {"placed_amount", *w.trade_amount},
                                  {"placement_duration_seconds", 60},
                                  {"submission_attempt", attempt},
                                  {"submission_state", "PENDING"},
                                  {"previous_submission_attempt_id", replaced.get("trade_id")},
                                  {"submission_intent", replaced.get("submission_intent")}});
        // The new attempt has to be the active lifecycle before place_trade runs, since that call
        // takes its cycle from the window. Returning `next` afterwards relies on copies of a
        // SettlementCycle sharing their state: what place_trade writes through the window's copy
        // is visible in the returned one.
        w._active_balance_lifecycle = next;
        w._trade_amount_prepared = true;
        // The answer is not passed on: a refused resubmission still returns its cycle, and the
        // caller reads the outcome from its action and skip_reason.
        place_trade(w);
        return next;
    }

    // What result recovery leaves on an attempt whose press left nothing at the broker.
    static void prove_empty(SettlementCycle& cycle) {
        // With this record finalize_unaccepted_submission gives the action "retry_submission".
        // Without it the same call pauses the cycle with "acceptance_unconfirmed", as the late
        // deduction test shows.
        cycle.set("submission_recovery", json{{"contradictory_exposure", false},
                                              {"attempts", 1},
                                              {"absence_confirmed", true},
                                              {"completed", true}});
    }

    std::vector<std::string> texts;
    std::vector<std::string> pauses;
    // Filled only by a case that binds refresh_varnix_after_failed_check to record here.
    std::vector<std::string> refresh_reasons;
    bool unresolved = false;
};

// Follows one order from the evidence before the press to the deduction seen afterwards, checking
// the cycle's own record against the platform's ledger at each stage.
TEST_F(OrderRoadOnPage, OnePlacementEndToEnd) {
    SettlementCycle cycle = open_cycle();
    ASSERT_TRUE(place_trade(w)) << cycle.snapshot().dump();

    // The rate is a fraction of the stake: a panel paying 92 % would give 0.92, and a win would
    // then end at 100 + 10 * 0.92 = 109.20.
    const double rate = panel["trade_percent"].get<double>();
    EXPECT_EQ(cycle.get("pre_trade_balance"), 100.0);
    EXPECT_GE(cycle.get("pre_trade_balance_read_count").get<int>(), 4);
    EXPECT_EQ(cycle.get("pre_trade_balance_status"), "stable");
    EXPECT_EQ(get_current_trade_amount(driver()), 10.0);
    // Outcomes for a balance of 100 and a stake of 10: a loss leaves 90, and a draw returns the
    // stake and leaves 100.
    EXPECT_DOUBLE_EQ(submitted_value(cycle, "expected_loss_balance").get<double>(), 90.0);
    EXPECT_DOUBLE_EQ(submitted_value(cycle, "expected_draw_balance").get<double>(), 100.0);
    // Half a cent of tolerance allows for an expected balance rounded to cents; the extra 1e-9
    // absorbs floating-point noise at that edge.
    EXPECT_NEAR(submitted_value(cycle, "expected_win_balance").get<double>(), 100.0 + 10.0 * rate, 0.005 + 1e-9);
    EXPECT_EQ(cycle.get("trade_integrity_state"), "coherent");
    EXPECT_EQ(w._last_trading_view_status["activation_verified"], true) << w._last_trading_view_status.dump();

    const auto identity = cycle.submitted_trade_identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->trade_id(), "S:4");
    // Both are seconds of a long-running clock: their difference carries its rounding.
    EXPECT_NEAR(identity->expected_expiry_monotonic().get<double>() - identity->submitted_monotonic().get<double>(),
                60.0, 1e-6);
    // A press that succeeded is not yet an accepted order. The state moves on only when the
    // balance shows the deduction, which the end of this test waits for.
    EXPECT_EQ(cycle.get("submission_state"), "CLICK_ATTEMPTED_AWAITING_ACCEPTANCE");
    EXPECT_EQ(cycle.get("lifecycle_phase"), "ACTIVE_TRADE");
    EXPECT_EQ(cycle.get("click_evidence")["status"], "succeeded");
    // The two events of the press wait on the cycle, in this order, and are not in the event
    // record yet; the empty events_of below confirms it.
    const json deferred = cycle.get("deferred_post_submission_events");
    ASSERT_EQ(deferred.size(), 2u);
    EXPECT_EQ(deferred[0]["event_type"], "trade_click_attempted");
    EXPECT_EQ(deferred[1]["event_type"], "trade_order_submitted");
    EXPECT_TRUE(events_of("trade_click_attempted").empty());
    // The intent names the panel's asset, or its pair when the asset is missing or empty.
    EXPECT_EQ(cycle.get("submission_intent")["asset"], truthy(panel.value("asset", json())) ? panel["asset"] : panel["pair"]);

    // The ledger is the platform's side of the order, so it proves the stake, direction and expiry
    // that arrived, not merely what the window believes it sent.
    const auto ledger = ledger_of(1);
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0].stake, 10.0);
    EXPECT_EQ(ledger[0].direction, "call");
    EXPECT_EQ(ledger[0].expiry, panel["expiry"]);
    EXPECT_TRUE(TargetSite(server_->trade_url(), server_->trade_url()).is_page_url(ledger[0].page_url));

    // The deduction seen during the wait; the read throttle is on the monotonic clock.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls because a throttled call may read nothing. The loop ends at the first observed
    // deduction or after 30 seconds, so a deduction that never shows fails the check below instead
    // of hanging the test.
    while (!truthy(cycle.get("placement_deduction_observed")) && std::chrono::steady_clock::now() < give_up) {
        observe_trade_balance_during_wait(w, cycle);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(cycle.get("submission_state"), "PLACEMENT_DEDUCTION_OBSERVED");
    // One event only, however many times the loop called the observation.
    EXPECT_EQ(events_of("placement_deduction_observed").size(), 1u);
}

// Runs each cause of refusal from a freshly loaded page and checks that the cycle has no submitted
// identity and that the platform received no order.
TEST_F(OrderRoadOnPage, RefusalsPlaceNothing) {
    // `reason` is null only for the case that raises, because that road leaves by an exception
    // instead of answering false; the checks on the reason below therefore test for null first.
    struct Case {
        const char* name;
        std::function<void(OrderRoadOnPage&)> arrange;
        const char* reason;       // of "trade_placement_rejected", or of the skip
        bool raises;
    };
    const std::vector<Case> cases = {
        {"an earlier order unresolved", [](OrderRoadOnPage& t) { t.unresolved = true; },
         "unresolved_trade_reconciliation_pending", false},
        {"off the demo page at the demo check",
         [](OrderRoadOnPage& t) { navigate(t.driver(), t.server().login_url()); }, nullptr, true},
        {"the page left the demo address after the demo check",
         [](OrderRoadOnPage& t) {
             // replaceState changes the address without a navigation, so the panel and its buttons
             // stay usable. Only a test of the address right before the press can notice the
             // change.
             t.before_resting_view = [&t] { t.page_eval("() => { history.replaceState({}, '', '/en/trading/real/'); return true; }"); };
         },
         "demo_page_lost_before_click", false},
        {"the page left the demo address and took its buttons with it",
         [](OrderRoadOnPage& t) {
             // With the buttons gone as well, the refusal must still name the lost demo page and
             // not a button that could not be found.
             t.before_resting_view = [&t] {
                 t.page_eval("() => { history.replaceState({}, '', '/en/trading/real/');"
                             " document.querySelectorAll('.btn-call, .btn-put').forEach((b) => b.remove()); return true; }");
             };
         },
         "demo_page_lost_before_click", false},
        {"a stake one cent above the internal balance", [](OrderRoadOnPage& t) { t.w.trade_amount = 100.01; t.w.current_balance = 100.0; },
         "amount_outside_limits", false},
        {"stop requested after the evidence capture",
         [](OrderRoadOnPage& t) { t.before_resting_view = [&t] { t.w._stop_trading_requested = true; }; },
         "canonical_stop_before_submission", false},
        {"a payout above 1 makes the snapshot incomplete",
         [](OrderRoadOnPage& t) {
             // Keeps the real reading and overwrites only the two payout fields, so the impossible
             // payout of 1.2, that is 120 % of the stake, is the sole cause of the refusal.
             t.w.operations.read_trade_configuration_state = [&t](double timeout) {
                 json panel = read_trade_configuration_state(t.driver(), timeout);
                 panel["payout_percentage"] = 1.2;
                 panel["trade_percent"] = 1.2;
                 return panel;
             };
             t.w.placement.refresh_varnix_after_failed_check = [&t](std::string_view, std::string_view reason,
                                                                   SettlementCycle*) {
                 t.refresh_reasons.emplace_back(reason);
             };
         },
         "pre_placement_evidence_incomplete", false},
        {"the panel cannot be read", [](OrderRoadOnPage& t) {
             // The gate agrees to any payout here, so the refusal can come only from the panel
             // that cannot be read.
             t.w.placement.payout_gate.authorizes = [](const json&, double) { return true; };
             t.w.operations.read_trade_configuration_state = [](double) -> json {
                 throw BrowserAutomationError("Unable to read the trade configuration");
             };
         },
         "payout_gate_unresolved", false},
    };
    for (const Case& c : cases) {
        load_fake_platform(*tab_, server_->trade_url());  // a case may have left the page
        start();
        SettlementCycle cycle = open_cycle();
        // Arranged last, because a case may overwrite window values and operations that start()
        // and open_cycle() have just set.
        c.arrange(*this);
        if (c.raises) {
            EXPECT_THROW(place_trade(w), VarnixRuntimeError) << c.name;
        } else {
            EXPECT_FALSE(place_trade(w)) << c.name;
            const auto rejected = events_of("trade_placement_rejected");
            ASSERT_FALSE(rejected.empty()) << c.name;
            EXPECT_EQ(rejected.back()["data"]["reason"], c.reason) << c.name;
        }
        EXPECT_FALSE(cycle.submitted_trade_identity()) << c.name;
        EXPECT_TRUE(server_->account().ledger().empty()) << c.name;
        // The cycle and the event word this refusal differently: the event says "incomplete", the
        // cycle's skip_reason says "unavailable". The controlled refresh is asked for exactly
        // once.
        if (c.reason && std::string(c.reason) == "pre_placement_evidence_incomplete") {
            EXPECT_EQ(refresh_reasons, std::vector<std::string>{"pre_placement_evidence_incomplete"});
            EXPECT_EQ(cycle.get("skip_reason"), "pre_placement_evidence_unavailable");
        }
        // The evidence had already marked the press as requested when the address test failed, so
        // its status stays at "requested" and never reaches "succeeded".
        if (c.reason && std::string(c.reason) == "demo_page_lost_before_click") {
            EXPECT_EQ(cycle.get("skip_reason"), "demo_page_lost_before_click") << c.name;
            EXPECT_EQ(cycle.get("click_evidence")["status"], "requested") << c.name;
        }
        // Selects the case by the start of its name; a stop case whose name no longer begins with
        // "stop" would lose these two checks without any failure.
        if (std::string(c.name).rfind("stop", 0) == 0) {
            EXPECT_EQ(cycle.get("click_evidence")["requested"], true);
            EXPECT_EQ(cycle.get("action"), "skip");
        }
    }
}

// Tries a threshold equal to the payout and one 0.001 above it. The first must place the order,
// which shows that the threshold itself is included; the second must place nothing.
TEST_F(OrderRoadOnPage, PayoutGateQualifiesAtTheThresholdOnly) {
    const double payout = panel["trade_percent"].get<double>();
    for (const double threshold : {payout, payout + 0.001}) {
        start();
        // The gate starts unqualified, so placing the order depends on place_trade qualifying it
        // from its own snapshot first.
        bool qualified = false;
        json qualified_asset;
        auto& gate = w.placement.payout_gate;
        gate.is_qualified = [&] { return qualified; };
        gate.accepted_threshold = [threshold] { return threshold; };
        gate.qualify = [&](const json& asset, double, std::string_view reason) {
            EXPECT_EQ(reason, "pre_submission_authoritative_snapshot");
            qualified = true;
            qualified_asset = asset;
        };
        // Authorisation holds only for the asset that was qualified, so a payout high enough on
        // another asset would not pass.
        gate.authorizes = [&](const json& asset, double observed) {
            return qualified && asset == qualified_asset && observed >= threshold;
        };
        std::vector<std::string> blocked;
        gate.block = [&](std::string_view reason, const json&) { blocked.emplace_back(reason); };
        SettlementCycle cycle = open_cycle();
        // Exact comparison is sound here because the first threshold is a plain copy of the
        // payout.
        const bool at_threshold = threshold == payout;
        EXPECT_EQ(place_trade(w), at_threshold) << threshold;
        EXPECT_EQ(ledger_of(at_threshold ? 1 : 0).size(), at_threshold ? 1u : 0u);
        if (!at_threshold) {
            EXPECT_EQ(cycle.get("skip_reason"), "payout_gate_unresolved");
            EXPECT_EQ(blocked, std::vector<std::string>{"pre_submission_configuration_not_authorized"});
        }
    }
}

// The offer moves after the payout was read (before the balance) and before the press: the panel is
// read once more right before the press. A payout the gate still accepts is the one the order is
// recorded at, with its expected outcomes, as the broker takes it; one below the accepted threshold,
// or a panel that cannot be read then, sends the cycle back to the payout gate and nothing is pressed.
TEST_F(OrderRoadOnPage, TheOrderIsRecordedAtThePanelsPayoutAtThePress) {
    struct Case {
        const char* name;
        std::optional<double> moved_to;  // percent the page pays from the resting view on; none: unchanged
        bool unreadable;                 // the panel cannot be read right before the press
        bool pressed;
    };
    const std::vector<Case> cases = {{"unchanged", std::nullopt, false, true},
                                     {"moved up", 95, false, true},
                                     {"moved down, still accepted", 86, false, true},
                                     {"moved down to the accepted threshold", 85, false, true},
                                     {"fell below the accepted threshold", 84, false, false},
                                     {"unreadable", std::nullopt, true, false}};
    constexpr double THRESHOLD = 0.85;
    for (const Case& c : cases) {
        start();
        const double read = panel["trade_percent"].get<double>();
        // The gate starts out accepted, so the first payout reading passes and only a change
        // before the press can close it; block() then withdraws the qualification.
        bool qualified = true;
        const json asset = panel["asset"];
        std::vector<std::string> blocked;
        auto& gate = w.placement.payout_gate;
        gate.is_qualified = [&] { return qualified; };
        gate.accepted_threshold = [] { return THRESHOLD; };
        gate.qualify = [&](const json&, double, std::string_view) { qualified = true; };
        gate.authorizes = [&](const json& shown, double payout) {
            return qualified && shown == asset && payout >= THRESHOLD;
        };
        gate.block = [&](std::string_view reason, const json&) {
            qualified = false;
            blocked.emplace_back(reason);
        };
        bool panel_gone = false;
        // The flag is looked at on each reading: the panel is readable for the earlier checks and
        // throws only once the hook below has set it.
        w.operations.read_trade_configuration_state = [this, &panel_gone](double timeout) -> json {
            if (panel_gone) throw BrowserAutomationError("Unable to read the trade configuration");
            return read_trade_configuration_state(driver(), timeout);
        };
        // Runs between the first payout reading and the press, which is the gap this test is
        // about. The platform takes the payout in percent, as the table holds it.
        before_resting_view = [&] {
            if (c.moved_to) {
                page_eval("() => window.__platform.setAssetPayout(window.__platform.state().assets.active, " +
                          std::to_string(*c.moved_to) + ")");
            }
            panel_gone = c.unreadable;
        };
        SettlementCycle cycle = open_cycle();
        EXPECT_EQ(place_trade(w), c.pressed) << c.name;
        // Converts the table's percent to the window's fraction, for example 86 to 0.86; an
        // unmoved case keeps the payout read at the start.
        const double expected = c.moved_to ? *c.moved_to / 100 : read;
        const auto moved = events_of("trade_payout_moved_before_press");
        // The move is recorded even when the new payout is then refused, as with 84. One event per
        // moved case also requires that the starting payout differs from each value in the table.
        EXPECT_EQ(moved.size(), c.moved_to ? 1u : 0u) << c.name;
        if (c.moved_to && !moved.empty()) {
            EXPECT_DOUBLE_EQ(moved[0]["data"]["previous_payout"].get<double>(), read) << c.name;
            EXPECT_DOUBLE_EQ(moved[0]["data"]["current_payout"].get<double>(), expected) << c.name;
        }
        if (!c.pressed) {
            EXPECT_EQ(cycle.get("skip_reason"), "payout_gate_unresolved") << c.name;
            EXPECT_EQ(blocked, std::vector<std::string>{"pre_submission_configuration_not_authorized"}) << c.name;
            EXPECT_FALSE(cycle.submitted_trade_identity()) << c.name;
            // Unlike the refusals for a stop or a lost demo page, this one comes before the press
            // is marked as requested.
            EXPECT_NE(record_value(cycle.get("click_evidence"), "requested"), true) << c.name;
            EXPECT_TRUE(server_->account().ledger().empty()) << c.name;
            continue;
        }
        EXPECT_TRUE(blocked.empty()) << c.name;
        // The new payout must reach the submitted identity, the cycle's placement value and the
        // configuration snapshot alike; a stale copy in one of them would disagree with the
        // broker's order.
        EXPECT_DOUBLE_EQ(submitted_value(cycle, "payout_percentage").get<double>(), expected) << c.name;
        EXPECT_DOUBLE_EQ(cycle.get("placement_payout_percentage").get<double>(), expected) << c.name;
        EXPECT_DOUBLE_EQ(cycle.get("active_configuration_before")["trade_percent"].get<double>(), expected) << c.name;
        // For the move to 95 this is 100 + 10 * 0.95 = 109.50, and the expected profit below is
        // 9.50.
        EXPECT_NEAR(submitted_value(cycle, "expected_win_balance").get<double>(), 100.0 + 10.0 * expected,
                    0.005 + 1e-9)
            << c.name;
        EXPECT_NEAR(submitted_value(cycle, "expected_trade_profit").get<double>(), 10.0 * expected, 0.005 + 1e-9)
            << c.name;
        EXPECT_EQ(cycle.get("trade_integrity_state"), "coherent") << c.name;
        const auto ledger = ledger_of(1);
        ASSERT_EQ(ledger.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(ledger[0].payout_percent / 100, expected) << c.name;
    }
}

TEST_F(OrderRoadOnPage, AnIgnoredPressProvenEmptyIsReplacedOnce) {
    // The platform drops exactly one press, so the second attempt's press is taken.
    server_->account().ignore_next_press(1);
    SettlementCycle first = open_cycle();
    // True although no order arises: the answer says that the press was attempted without raising,
    // not that the broker accepted it.
    ASSERT_TRUE(place_trade(w));
    EXPECT_TRUE(server_->account().ledger().empty());
    prove_empty(first);
    finalize_unaccepted_submission(w, first);
    ASSERT_EQ(first.get("action"), "retry_submission");

    w.trade_amount = 1.0;  // whatever the window holds now, the intent's stake is placed
    const SettlementCycle second = retry_unplaced_submission(w, first);
    EXPECT_EQ(second.get("trade_id"), "S:4:attempt:2");
    EXPECT_EQ(second.get("previous_submission_attempt_id"), "S:4");
    EXPECT_EQ(second.get("submission_intent"), first.get("submission_intent"));
    EXPECT_EQ(second.get("submission_state"), "CLICK_ATTEMPTED_AWAITING_ACCEPTANCE");
    // The second attempt's balance endpoint was established anew after an invalidation, not
    // carried over from the first attempt.
    EXPECT_EQ(second.get("balance_chain_endpoint")["provenance"], "reestablished_after_invalidation");
    // Only the finalised first attempt is in the journal at this point.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["journal_event"], "submission_attempt_finalized");
    EXPECT_EQ(journal[0]["trade_id"], "S:4");
    const auto ledger = ledger_of(1);
    // Two presses and one order, at the intent's stake of 10 rather than the 1.0 put into the
    // window.
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0].stake, 10.0);
    EXPECT_EQ(ledger[0].direction, "call");
}

TEST_F(OrderRoadOnPage, AResubmissionUnderAnotherExpiryPressesNothing) {
    server_->account().ignore_next_press(1);
    SettlementCycle first = open_cycle();
    ASSERT_TRUE(place_trade(w));
    prove_empty(first);
    finalize_unaccepted_submission(w, first);
    // Brings the page back with a 120-second expiry while keeping the account, whose one ignored
    // press is already used up. A second press would therefore show in the ledger.
    reset(json{{"feed", "paused"}, {"keepAccount", true}, {"durationSeconds", 120}});
    // Confirms that the expiry really differs; otherwise the refusal below would be tested against
    // an unchanged panel.
    ASSERT_NE(read_trade_configuration_state(driver(), 5.0)["expiry"], panel["expiry"]);

    retry_unplaced_submission(w, first);
    // The refused attempt is read from the window, where resubmit() stored it as the active
    // lifecycle.
    const SettlementCycle second = *w._active_balance_lifecycle;
    EXPECT_EQ(second.get("action"), "pause");
    // The skip_reason names the cause, while the recorded pause carries the more general reason of
    // the failed preparation.
    EXPECT_EQ(second.get("skip_reason"), "submission_retry_configuration_changed");
    EXPECT_EQ(pauses, std::vector<std::string>{"submission_retry_preparation_failed"});
    EXPECT_TRUE(server_->account().ledger().empty());
}

TEST_F(OrderRoadOnPage, ALateDeductionIsNeverResubmitted) {
    // Changes one value in the present fault settings, so the others stay as they are. The order
    // is taken at once, but the balance falls only two seconds later.
    auto faults = server_->account().faults();
    faults.deduction_delay_ms = 2000;
    server_->account().set_faults(faults);
    SettlementCycle cycle = open_cycle();
    ASSERT_TRUE(place_trade(w));
    // Not proven empty: the attempt is paused, never replaced.
    finalize_unaccepted_submission(w, cycle);
    EXPECT_EQ(pauses, std::vector<std::string>{"acceptance_unconfirmed"});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!truthy(cycle.get("placement_deduction_observed")) && std::chrono::steady_clock::now() < give_up) {
        observe_trade_balance_during_wait(w, cycle);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(cycle.get("acceptance_status"), "acceptance_confirmed");
    // The deduction has confirmed the order by now, so the request to replace it ends in a pause,
    // and the ledger keeps its single order.
    retry_unplaced_submission(w, cycle);
    EXPECT_EQ(pauses.back(), "submission_retry_not_authorized");
    EXPECT_EQ(ledger_of(1).size(), 1u);
}

// The page's own amount-type button switched the Amount control to a share of the balance: the
// stake ("10") would take 10 % of it. The control is set back to dollars before any stake is typed,
// that cycle presses nothing, and the next one places the order in dollars. A control that cannot
// be set back gets no press: the session pauses, saying why.
TEST_F(OrderRoadOnPage, AnAmountControlOutOfDollarsIsSetBackBeforeTheStakeOrGetsNoPress) {
    struct Case {
        const char* name;
        json page;  // the page as the case starts it
        bool set_back;
    };
    const std::vector<Case> cases = {
        {"switched by the page's own button", json::object(), true},
        {"switched and the button inert", json{{"inert", json::array({"amount_type_button"})}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.page);
        std::vector<std::pair<std::string, bool>> told;
        // Keeps the title and the pause flag; the wording of the notice is not part of the check.
        w.placement.tell_user = [&](const std::string& title, const std::string&, bool paused) {
            told.emplace_back(title, paused);
        };
        // A click on the button as a person gives it (the inert one takes none, so the page is set).
        if (c.set_back) {
            page_eval("() => { document.querySelector('.buttons__amount-type').click(); return true; }");
        } else {
            call("configure", json::array({json{{"amountMode", "percent"}}}));
        }
        // Makes sure that the panel really is out of dollars before the order is tried.
        ASSERT_EQ(state()["panel"]["amountMode"], "percent");

        SettlementCycle cycle = open_cycle();
        EXPECT_FALSE(place_trade(w));
        EXPECT_EQ(typings, 0) << "a stake typed into an Amount control not in dollars";
        EXPECT_TRUE(server_->account().ledger().empty());
        // The resync is recorded in both cases, whether or not the control could then be set back.
        const auto resyncs = events_of("trade_configuration_resync_before_press");
        ASSERT_EQ(resyncs.size(), 1u);
        EXPECT_EQ(resyncs[0]["data"]["differences"], json::array({AMOUNT_NOT_IN_DOLLARS}));
        if (!c.set_back) {
            EXPECT_EQ(cycle.get("skip_reason"), AMOUNT_MODE_NOT_SET_REASON);
            EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{AMOUNT_MODE_NOT_SET_TITLE, true}}));
            EXPECT_EQ(state()["panel"]["amountMode"], "percent");
            continue;
        }
        // Setting the control back still costs the cycle its order: this reason marks a panel that
        // was put right, as opposed to one that could not be.
        EXPECT_EQ(cycle.get("skip_reason"), CONFIGURATION_SET_REASON);
        EXPECT_EQ(state()["panel"]["amountMode"], "usd");
        EXPECT_TRUE(told.empty());

        // A new cycle on the same page and window, without start() in between, so it depends on
        // the control having stayed in dollars.
        SettlementCycle next = open_cycle();
        ASSERT_TRUE(place_trade(w)) << next.snapshot().dump();
        const auto ledger = ledger_of(1);
        ASSERT_EQ(ledger.size(), 1u);
        EXPECT_EQ(ledger[0].stake, 10.0);
    }
}

// The page reloads between the stake entry and the press and comes back at its own expiry: the
// check right before the press sees it, nothing is pressed, and the record says no sync ran.
TEST_F(OrderRoadOnPage, APanelReloadedBetweenTheStakeAndThePressGetsNoPress) {
    bool reloaded = false;
    // Reads the stake before reloading and returns that value, so the read-back still matches and
    // the placement goes on towards the press. The flag limits the reload to the first call.
    w.placement.get_current_trade_amount = [this, &reloaded] {
        const auto shown = get_current_trade_amount(driver());
        if (!reloaded) {
            reloaded = true;
            // Set before the reload, so that the page comes back with an expiry other than the
            // session's.
            server_->set_page_options(json{{"durationSeconds", 120}});
            load_fake_platform(*tab_, server_->trade_url());
        }
        return shown;
    };
    SettlementCycle cycle = open_cycle();
    EXPECT_FALSE(place_trade(w));
    ASSERT_TRUE(reloaded);
    ASSERT_NE(read_trade_configuration_state(driver(), 5.0)["expiry"], panel["expiry"]);
    EXPECT_TRUE(ledger_of(0).empty()) << "pressed on the page's own expiry";
    EXPECT_EQ(cycle.get("skip_reason"), CONFIGURATION_NOT_SET_REASON);
    const auto rejected = events_of("trade_placement_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["data"]["reason"], CONFIGURATION_NOT_SET_REASON);
    // Only the expiry differs: the window had not been told of the reload, so the panel's own
    // reading gave it away and not an unsynced flag.
    EXPECT_EQ(rejected[0]["data"]["differences"], json::array({"panel_expiry_differs"}));
    EXPECT_EQ(rejected[0]["data"]["sync_ran"], false);
    EXPECT_EQ(rejected[0]["data"]["sync_succeeded"], nullptr) << "no sync ran at that check";
    // The refusal leaves the configuration marked as unknown until the next successful sync.
    EXPECT_FALSE(w.trade_configuration_synced.load());
}

}  // namespace
}  // namespace varnix::test
