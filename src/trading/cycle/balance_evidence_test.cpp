// The balance evidence ledger against a scripted balance display and a clock that moves only when
// the ledger sleeps, so every timing rule is exact and independent of the machine's load.
#include "trading/cycle/balance_evidence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/app_errors.hpp"
#include "trading/cycle/balance_window_fixture.hpp"
#include "foundation/values.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Carries an explicit time for one observation, so a test can place a read before the click, at
// the expiry or minutes later without moving the fixture's clock.
BalanceObservationOptions at(double monotonic) {
    BalanceObservationOptions options;
    options.observed_monotonic = monotonic;
    return options;
}

// A cycle before the click: session S, cycle 4, a call of 10 at 0.92.
SettlementCycle placing_cycle() {
    // The cycle holds no pre_trade_balance yet, so a capture has to get B0 from the chain or from
    // the display. The stake of 10, the direction and the 30 s duration are what the later
    // evidence is built on.
    return SettlementCycle(Json{{"trade_id", "S:4"},
                                {"trade_session_id", "S"},
                                {"phase", "place_trade"},
                                {"direction", "call"},
                                {"placed_amount", 10.0},
                                {"placement_duration_seconds", 30}});
}

// The same cycle after a click at `submitted` with a 30 s expiry and B0 100.
SettlementCycle submitted_cycle(double submitted) {
    // One clock value fixes both ends of the order: submitted at 1000.0 it expires at 1030.0, and
    // the tests place their reads against these two moments.
    SettlementCycle cycle = placing_cycle();
    // The amounts follow from B0 100, stake 10 and rate 0.92: the stake leaves 90.0, a draw gives
    // back 100.0, and a win adds 10 * 0.92 = 9.2 for 109.2. The balance while the order is open
    // and the balance after a loss are both 90.0, so the amount alone can't tell them apart; the
    // time of the read must.
    cycle.update(Json{{"pre_trade_balance", 100.0},
                      {"payout_percentage", 0.92},
                      {"expected_post_placement_balance", 90.0},
                      {"expected_loss_balance", 90.0},
                      {"expected_draw_balance", 100.0},
                      {"expected_win_balance", 109.2},
                      {"expected_trade_profit", 9.2},
                      {"submission_monotonic_timestamp", submitted},
                      {"expected_expiry_monotonic", submitted + 30.0},
                      {"lifecycle_phase", "ACTIVE_TRADE"},
                      {"trade_evidence_snapshot",
                       build_pre_placement_snapshot(PrePlacementSnapshotInput{"EUR/USD", "call", 10.0, "00:00:30",
                                                                              0.92, 100.0, nullptr, {}})}});
    establish_submitted_trade(cycle, "2026-12-17T08:00:00.000000+00:00", submitted);
    // The collection starts empty and open. Reads during the wait fill it, and
    // record_incremental_post_placement_balance returns null for a cycle that has none.
    cycle.set("post_placement_balance_collection", Json{{"mode", "active_trade_incremental"},
                                                        {"started_monotonic", submitted},
                                                        {"readings", Json::array()},
                                                        {"sampled_at", Json::array()},
                                                        {"stable", false},
                                                        {"integrity_validated", false}});
    // The panel as it stood before the click, with the same asset and expiry as the snapshot. The
    // finalised collection is judged against it, so a test changes the panel's expiry to provoke a
    // mismatch.
    cycle.set("active_configuration_before", Json{{"asset", "EUR/USD"}, {"expiry", "00:00:30"}});
    return cycle;
}

// Each case scripts the display as a function of the clock and expects an exact number of reads.
// Six reads span 0.75 s, the shortest run that settles; eleven reach from 0 to 1.5 s, where
// sampling gives up. In the last case 99.0 is shown at 0 and 0.15 s and 100.0 from 0.30 s on, so
// the quiet time starts again there and ends at 1.05 s, which is the eighth read.
TEST(BalanceSampling, SettlesOnlyOnFourCloseReadingsAfterTheQuietTime) {
    struct Case {
        const char* name;
        // Receives the fixture's clock, not a read count. An empty result stands for a display
        // that shows nothing, which uses up the time limit instead of raising an error.
        std::function<std::optional<double>(double)> display;
        bool stable;
        Json balance;
        int reads;
    };
    // Must equal the clock value a new LedgerFixture starts with, since the scripted displays and
    // the time limit below are both measured from it.
    const double t0 = 1000.0;
    const std::vector<Case> cases = {
        // 0.15 s apart: the fourth equal reading comes at 0.45 s; settling waits for 0.75 s.
        {"equal readings", [](double) { return 100.0; }, true, 100.0, 6},
        {"moving by 0.03 each read",
         [t0](double t) { return 100.0 + 0.03 * static_cast<int>((t - t0) / 0.15 + 0.5); }, false, nullptr, 11},
        {"a move of 0.02 is no move", [t0](double t) { return (t - t0) < 0.2 ? 100.0 : 100.02; }, true, 100.02, 6},
        {"nothing shown", [](double) { return std::nullopt; }, false, nullptr, 11},
        {"settles after a late move",
         [t0](double t) { return (t - t0) < 0.25 ? 99.0 : 100.0; }, true, 100.0, 8},
    };
    for (const Case& c : cases) {
        // A new fixture for each case, because the clock and the read counter run on through a
        // sampling and would shift the next case's timings.
        LedgerFixture f;
        f.display = c.display;
        const Json sample = collect_broker_balance_evidence(f.window);
        EXPECT_EQ(sample["stable"], c.stable) << c.name << sample.dump();
        // A null expectation marks a case that never settles; its balance is left unchecked and
        // the stable flag and read count decide.
        if (!c.balance.is_null()) {
            EXPECT_DOUBLE_EQ(sample["balance"].get<double>(), c.balance.get<double>()) << c.name;
        }
        EXPECT_EQ(f.reads, c.reads) << c.name;
        EXPECT_EQ(sample["read_count"], c.reads) << c.name;
        // The clock is a sum of 0.15 s steps, so the bounds allow 1e-9 for floating-point
        // rounding.
        EXPECT_LE(f.now - t0, 1.5 + 1e-9) << c.name;
        if (c.stable) {
            const Json& times = sample["sampled_at"];
            EXPECT_GE(times.back().get<double>() - times.front().get<double>(), 0.75 - 1e-9) << c.name;
        }
    }
}

// An error of the reader is not turned into an unstable sample: it leaves the sampling as thrown,
// so a caller can tell a lost browser session from a balance that merely moves. The reads during
// an order's wait behave differently and swallow page errors.
TEST(BalanceSampling, ReaderErrorsReachTheCaller) {
    LedgerFixture f;
    f.window.operations.read_account_balance = [](double, int) -> std::optional<double> {
        throw BrowserSessionError("Unable to read the balance; the browser session is unavailable.");
    };
    EXPECT_THROW(collect_broker_balance_evidence(f.window), BrowserSessionError);
}

TEST(TrustedBalanceChain, InitialSessionBalanceSeedsTheChainOnlyWhenStable) {
    LedgerFixture f;
    const Json sample = establish_initial_session_balance(f.window);
    EXPECT_EQ(sample["stable"], true);
    EXPECT_EQ(f.window.starting_balance, 100.0);
    // The window keeps the balance twice, as a number for calculations and as text with two
    // decimals.
    EXPECT_EQ(f.window.balance, "100.00");
    EXPECT_EQ(f.window.trusted_balance_chain_endpoint["provenance"], "initial_session_stable_broker_read");
    EXPECT_EQ(f.window.trusted_balance_chain_endpoint["valid"], true);
    ASSERT_EQ(f.events_of("trusted_balance_chain_established").size(), 1u);
    EXPECT_EQ(f.events_of("trusted_balance_chain_established")[0]["phase"], "trading_loop");

    LedgerFixture moving;
    // Rises by 1 per second, which is 0.15 between two reads and far above the 0.02 that still
    // counts as equal, so no run of close readings can form.
    moving.display = [&moving](double t) { return 100.0 + (t - 1000.0); };
    EXPECT_EQ(establish_initial_session_balance(moving.window)["stable"], false);
    // A failed start writes neither the starting balance nor an endpoint, so no later order can
    // inherit a value that was still moving.
    EXPECT_FALSE(moving.window.starting_balance);
    EXPECT_TRUE(moving.window.trusted_balance_chain_endpoint.is_null());
}

// Follows one window through the sources of B0: a stable read when there is no endpoint, the
// endpoint while it is valid, a new read after an invalidation, and last the cycle's own stored
// value. The steps build on each other, as each one starts from the endpoint the step before left
// behind.
TEST(TrustedBalanceChain, PreTradeBalanceIsInheritedReadOrReestablished) {
    LedgerFixture f;
    // No endpoint yet: a stable read starts the chain.
    SettlementCycle first = placing_cycle();
    Json sample = capture_pre_trade_balance(f.window, first);
    EXPECT_EQ(sample["stable"], true);
    EXPECT_EQ(first.get("pre_trade_balance_status"), "stable");
    EXPECT_EQ(first.get("pre_trade_balance_source"), "stable_broker_read");
    EXPECT_EQ(f.window.trusted_balance_chain_endpoint["provenance"], "initial_broker_read");
    // The endpoint remembers the cycle that established it, here S:4, while the order that
    // inherits it below is S:5.
    EXPECT_EQ(f.window.trusted_balance_chain_endpoint["cycle_id"], "S:4");
    EXPECT_EQ(f.events_of("pre_trade_balance_captured").at(0)["level"], "INFO");
    // The expected balances of a stake of 10 at 0.92 on 100.00.
    EXPECT_DOUBLE_EQ(first.get("expected_post_placement_balance").get<double>(), 90.0);
    // Loss and draw are 100 - 10 = 90.0 and 100.0. They are filled in by the balance capture
    // itself, using the rate the window supplies, before any snapshot is taken.
    EXPECT_DOUBLE_EQ(first.get("expected_loss_balance").get<double>(), 90.0);
    EXPECT_DOUBLE_EQ(first.get("expected_draw_balance").get<double>(), 100.0);
    EXPECT_DOUBLE_EQ(first.get("expected_win_balance").get<double>(), 109.2);
    EXPECT_DOUBLE_EQ(first.get("expected_trade_profit").get<double>(), 9.2);

    // A valid endpoint: inherited without a read.
    f.reads = 0;
    SettlementCycle second = placing_cycle();
    second.set("trade_id", "S:5");
    sample = capture_pre_trade_balance(f.window, second);
    // The read counter was set to zero just above, so this shows that the display was not
    // consulted at all. The sample still has the usual shape, with the inherited 100.0 as its
    // single reading and a read_count of 0.
    EXPECT_EQ(f.reads, 0);
    EXPECT_EQ(sample["read_count"], 0);
    EXPECT_EQ(sample["source"], "trusted_balance_chain");
    EXPECT_EQ(sample["readings"], Json::array({100.0}));
    EXPECT_EQ(second.get("pre_trade_balance_status"), "trusted_chain");
    EXPECT_EQ(f.events_of("pre_trade_balance_inherited").size(), 1u);
    // An inherited B0 also enters the cycle's timeline, under a source of its own, so it can be
    // told from a balance that was read from the page.
    EXPECT_EQ(second.get("balance_observations").at(0)["source"], "pre_trade_chain");

    // Invalidated: the next capture reads and re-establishes.
    EXPECT_TRUE(invalidate_trusted_balance_chain(f.window, "manual_asset_change"));
    // The second invalidation finds the endpoint already invalid and returns false without
    // logging, so repeated triggers leave one event.
    EXPECT_FALSE(invalidate_trusted_balance_chain(f.window, "manual_asset_change"));
    EXPECT_EQ(f.events_of("trusted_balance_chain_invalidated").size(), 1u);
    EXPECT_EQ(f.events_of("trusted_balance_chain_invalidated")[0]["level"], "WARNING");
    // A value other than the former 100.0, so that the endpoint below can only have come from a
    // new read and not from the invalidated one.
    f.display = [](double) { return 95.5; };
    SettlementCycle third = placing_cycle();
    third.set("trade_id", "S:6");
    sample = capture_pre_trade_balance(f.window, third);
    EXPECT_GT(f.reads, 0);
    // The invalidated endpoint still matters: the provenance differs from the initial_broker_read
    // that a chain without any endpoint gets.
    EXPECT_EQ(f.window.trusted_balance_chain_endpoint["provenance"], "reestablished_after_invalidation");
    EXPECT_EQ(f.window.trusted_balance_chain_endpoint["balance"], 95.5);

    // A cycle that already holds its B0 is answered from the cycle.
    f.reads = 0;
    // Asking twice for the same order can't change its B0, even though the endpoint is now valid
    // and the display could be read.
    EXPECT_EQ(capture_pre_trade_balance(f.window, third)["balance"], 95.5);
    EXPECT_EQ(f.reads, 0);
}

TEST(TrustedBalanceChain, UnsettledPreTradeBalanceLeavesNoEndpoint) {
    LedgerFixture f;
    // Moves by 0.05 at each 0.15 s read, more than the 0.02 taken as equal, until the time limit
    // ends the sampling.
    f.display = [](double t) { return 100.0 + 0.05 * (t - 1000.0) / 0.15; };
    SettlementCycle cycle = placing_cycle();
    const Json sample = capture_pre_trade_balance(f.window, cycle);
    EXPECT_EQ(sample["stable"], false);
    EXPECT_EQ(cycle.get("pre_trade_balance_status"), "transient");
    // The order records its capture as transient and logs a warning, but the chain stays empty, so
    // a following capture has nothing to inherit.
    EXPECT_TRUE(f.window.trusted_balance_chain_endpoint.is_null());
    EXPECT_EQ(f.events_of("pre_trade_balance_captured").at(0)["level"], "WARNING");
}

// First a cycle without a verified result, which changes nothing, then a verified win, which
// leaves two things on the window: the identity used as the next order's history baseline, and an
// endpoint at the final balance.
TEST(TrustedBalanceChain, VerifiedFinalBalanceAdvancesB0AndKeepsTheReconciledIdentity) {
    LedgerFixture f;
    SettlementCycle unverified = submitted_cycle(1000.0);
    EXPECT_FALSE(preserve_previous_reconciled_trade_identity(f.window, unverified));
    EXPECT_TRUE(f.window.previous_reconciled_trade_identity.is_null());

    SettlementCycle cycle = submitted_cycle(1000.0);
    // The verified result, the trusted final balance and the history fingerprint are what the
    // submitted cycle lacked above. 109.2 is the expected balance of a win, 100 + 9.2.
    cycle.update(Json{{"result_verified", true},
                      {"outcome", "win"},
                      {"final_balance_trusted", true},
                      {"actual_final_balance", 109.2},
                      {"trade_result", Json{{"outcome", "win"}, {"history_latest_fingerprint", "row-9"}}}});
    EXPECT_TRUE(preserve_previous_reconciled_trade_identity(f.window, cycle));
    const Json& identity = f.window.previous_reconciled_trade_identity;
    EXPECT_EQ(identity["trade_id"], "S:4");
    EXPECT_EQ(identity["trade_session_id"], "S");
    // Taken from history_latest_fingerprint inside the trade result, not from a field of the cycle
    // itself.
    EXPECT_EQ(identity["fingerprint"], "row-9");
    EXPECT_EQ(identity["final_balance"], 109.2);
    EXPECT_EQ(identity["pre_trade_balance"], 100.0);
    EXPECT_EQ(f.window.trusted_balance_chain_endpoint["provenance"], "verified_final_balance");
    // B0 of the next order becomes 109.2 without a read, replacing the 100.0 this order started
    // from.
    EXPECT_EQ(f.window.trusted_balance_chain_endpoint["balance"], 109.2);

    // The next order's history baseline comes from it; not from another session's record.
    SettlementCycle next = placing_cycle();
    next.set("trade_id", "S:5");
    Json baseline = history_baseline_from_previous_reconciled_trade(f.window, next);
    EXPECT_EQ(baseline["source"], "PREVIOUS_RECONCILED_TRADE");
    EXPECT_EQ(baseline["available"], true);
    EXPECT_EQ(baseline["reconciled_trade_id"], "S:4");
    // The stored identity belongs to session S. With the window in session T it must not serve as
    // a baseline, because its history row says nothing about the new session's orders, and the
    // refusal is marked in the record.
    f.window.trade_session_id = "T";
    baseline = history_baseline_from_previous_reconciled_trade(f.window, next);
    EXPECT_EQ(baseline["source"], "UNAVAILABLE");
    EXPECT_EQ(baseline["fallback_rejected"], true);
    f.window.trade_session_id = "S";
    // The session matches again here, so the pause by itself is what makes the baseline
    // unavailable.
    f.window.is_trade_reconciliation_paused = true;
    EXPECT_EQ(history_baseline_from_previous_reconciled_trade(f.window, next)["available"], false);
}

TEST(TrustedBalanceChain, RefreshAfterVerificationHoldsOrdersUntilAStableRead) {
    LedgerFixture f;
    SettlementCycle cycle = submitted_cycle(1000.0);
    // Without the flag the function answers true at once and reads nothing, so a caller may call
    // it for every cycle.
    EXPECT_TRUE(reestablish_trusted_balance_chain_after_refresh(f.window, cycle));  // nothing required
    EXPECT_EQ(f.reads, 0);

    // From here the result decides whether orders may go on: false keeps the cycle pending, and a
    // later call with the same cycle tries again.
    cycle.set("chain_endpoint_reestablishment_required", true);
    f.display = [](double t) { return 100.0 + (t - 1000.0); };
    EXPECT_FALSE(reestablish_trusted_balance_chain_after_refresh(f.window, cycle));
    EXPECT_TRUE(f.window.is_balance_reconciliation_pending);
    ASSERT_TRUE(f.window.pending_broker_settlement_cycle);
    // The slot must hold this very cycle and not a copy with equal values, since the later success
    // is written to the cycle and has to be seen through the slot.
    EXPECT_TRUE(f.window.pending_broker_settlement_cycle->is(cycle));
    EXPECT_EQ(cycle.get("broker_balance_reconciliation"), "chain_endpoint_reestablishment_pending");
    EXPECT_EQ(cycle.get("reconciliation_wait_reason"), CHAIN_REESTABLISHMENT_WAIT_REASON);
    EXPECT_EQ(f.waits_begun, 1);

    // The display now stands still, so the same call succeeds and undoes the whole wait: the
    // pending flag, the slot, the wait reason and the window's wait episode. Leaving one of them
    // set would keep signs of a wait that has ended.
    f.display = [](double) { return 109.2; };
    EXPECT_TRUE(reestablish_trusted_balance_chain_after_refresh(f.window, cycle));
    EXPECT_FALSE(f.window.is_balance_reconciliation_pending);
    EXPECT_FALSE(f.window.pending_broker_settlement_cycle);
    EXPECT_EQ(f.waits_cleared, 1);
    EXPECT_EQ(cycle.get("chain_endpoint_reestablishment_required"), false);
    EXPECT_EQ(cycle.get("chain_endpoint_balance"), 109.2);
    EXPECT_EQ(cycle.get("final_balance_status"), "current_chain_endpoint_reestablished");
    EXPECT_TRUE(cycle.get("reconciliation_wait_reason").is_null());
    EXPECT_EQ(f.window.trusted_balance_chain_endpoint["provenance"], "post_refresh_current_broker_read");
    EXPECT_EQ(f.events_of("trusted_balance_chain_reestablished_after_refresh").size(), 1u);
}

// The page reader offers 0.8 while the panel offers 0.92 or 0.85, so the result shows which of the
// two was used. A null payout on the panel counts as missing and falls through to the reader, and
// so does a panel that can't be read.
TEST(PrePlacementEvidence, PayoutFromThePanelElseTheReader) {
    struct Case {
        const char* name;
        Json configuration;
        bool fails;
        std::optional<double> page_payout;
        Json payout;
        const char* source;
        int payout_reads;
    };
    const std::vector<Case> cases = {
        {"panel payout", Json{{"payout_percentage", 0.92}}, false, 0.8, 0.92, "active_trading_panel", 0},
        {"panel trade_percent", Json{{"trade_percent", 0.85}}, false, 0.8, 0.85, "active_trading_panel", 0},
        {"panel without payout", Json{{"payout_percentage", nullptr}}, false, 0.8, 0.8, "active_trading_panel", 1},
        {"panel unreadable", nullptr, true, 0.81, 0.81, "active_trading_panel", 1},
        {"nothing anywhere", nullptr, true, std::nullopt, nullptr, "unavailable", 1},
    };
    for (const Case& c : cases) {
        LedgerFixture f;
        f.configuration = c.configuration;
        f.configuration_fails = c.fails;
        f.page_payout = c.page_payout;
        SettlementCycle cycle = placing_cycle();
        const Json payout = capture_pre_trade_payout_percentage(f.window, cycle);
        EXPECT_EQ(payout, c.payout) << c.name;
        EXPECT_EQ(cycle.get("placement_payout_percentage"), c.payout) << c.name;
        // The source is active_trading_panel even where the page reader supplied the rate, so it
        // doesn't tell the two ways apart; the read count in the next check does.
        EXPECT_EQ(cycle.get("payout_percentage_source"), c.source) << c.name;
        EXPECT_EQ(f.payout_reads, c.payout_reads) << c.name;
        EXPECT_EQ(f.events_of("trade_payout_percentage_captured").at(0)["level"], c.payout.is_null() ? "WARNING" : "INFO")
            << c.name;
    }
}

// The rate is a fraction above 0 and up to 1: 1.0 is still complete, while 0.0 and 1.2 leave the
// snapshot incomplete.
TEST(PrePlacementEvidence, SnapshotNeedsAPayoutRateAboveZeroAndAtMostOne) {
    struct Case {
        Json payout;
        bool complete;
    };
    for (const Case& c : std::vector<Case>{{0.92, true}, {1.0, true}, {0.0, false}, {1.2, false}}) {
        LedgerFixture f;
        f.configuration = Json{{"asset", "EUR/USD"}, {"expiry", "00:00:30"}, {"payout_percentage", c.payout}};
        SettlementCycle cycle = placing_cycle();
        // B0 has to be on the cycle first. With balance, asset and expiry in place, the payout is
        // the one thing left that can make the snapshot incomplete, as the exact issue list below
        // requires.
        capture_pre_trade_balance(f.window, cycle);
        EXPECT_EQ(capture_pre_placement_snapshot(f.window, cycle), c.complete) << c.payout;
        // A rate out of range is stored as read, not clamped or dropped, and the issue is recorded
        // beside it.
        EXPECT_EQ(cycle.get("payout_percentage"), c.payout);
        const Json integrity = cycle.get("trade_integrity");
        EXPECT_EQ(integrity["state"], c.complete ? "coherent" : "pending_evidence") << c.payout;
        EXPECT_EQ(cycle.get("trade_integrity_state"), integrity["state"]);
        if (!c.complete) {
            EXPECT_EQ(integrity["reason"], "pre_placement_snapshot_incomplete");
            EXPECT_EQ(integrity["issues"], Json::array({"payout_invalid"}));
        }
        EXPECT_EQ(cycle.get("trade_evidence_snapshot")["asset"], "EUR/USD");
    }
}

TEST(PrePlacementEvidence, UnreadablePanelLeavesTheSnapshotIncomplete) {
    LedgerFixture f;
    f.configuration_fails = true;
    // The payout comes from the page reader when the panel fails, so it is not among the issues;
    // asset and expiry have no such second source here.
    f.page_payout = 0.92;
    SettlementCycle cycle = placing_cycle();
    capture_pre_trade_balance(f.window, cycle);
    EXPECT_FALSE(capture_pre_placement_snapshot(f.window, cycle));
    EXPECT_TRUE(cycle.get("active_configuration_before").is_null());
    const Json issues = cycle.get("trade_integrity")["issues"];
    EXPECT_EQ(issues, Json::array({"asset_missing", "expiry_missing"}));
}

// Every case reads 90.0, the balance with the stake taken. Only the read inside the order's time,
// at 1002.0, proves the deduction. The expiry at 1030.0 is already outside, because from then on
// 90.0 is just as well the final balance of a loss.
TEST(BalanceTimeline, StakeDeductionOnlyBeforeExpiryAndOnlyOnce) {
    struct Case {
        const char* name;
        double at;  // seconds after the click
        bool deduction;
    };
    const std::vector<Case> cases = {{"before the submission", -0.5, false},
                                     {"during the order", 2.0, true},
                                     {"at the expiry", 30.0, false},
                                     {"after the expiry", 31.0, false}};
    for (const Case& c : cases) {
        LedgerFixture f;
        SettlementCycle cycle = submitted_cycle(1000.0);
        const Json observation = record_trade_balance_observation(
            f.window, cycle, 90.0, "during_trade", at(1000.0 + c.at));
        // The read enters the timeline whether or not it counts as the deduction.
        ASSERT_TRUE(observation.is_object()) << c.name;
        EXPECT_EQ(truthy(cycle.get("placement_deduction_observed")), c.deduction) << c.name;
        EXPECT_EQ(f.events_of("placement_deduction_observed").size(), c.deduction ? 1u : 0u) << c.name;
        if (c.deduction) {
            EXPECT_EQ(cycle.get("submission_state"), "PLACEMENT_DEDUCTION_OBSERVED");
            EXPECT_EQ(cycle.get("post_placement_balance_status"), "stake_deducted");
            EXPECT_EQ(cycle.get("placement_deduction_evidence")["trade_id"], "S:4");
            EXPECT_EQ(cycle.get("acceptance_status"), "acceptance_confirmed");
        }
    }
    // Later matches change nothing.
    LedgerFixture f;
    SettlementCycle cycle = submitted_cycle(1000.0);
    record_trade_balance_observation(f.window, cycle, 90.0, "during_trade",
                                     at(1002.0));
    const Json first = cycle.get("placement_deduction_evidence");
    // 90.01 is still close enough to match 90.0, yet the evidence keeps the time and value of the
    // first match and no second event is logged.
    record_trade_balance_observation(f.window, cycle, 90.01, "during_trade",
                                     at(1005.0));
    EXPECT_EQ(cycle.get("placement_deduction_evidence"), first);
    EXPECT_EQ(f.events_of("placement_deduction_observed").size(), 1u);
    // Not a number: nothing recorded.
    EXPECT_TRUE(record_trade_balance_observation(f.window, cycle, "n/a", "during_trade").is_null());
    // Two numeric reads were recorded; the text "n/a" gave null and added no entry.
    EXPECT_EQ(cycle.get("balance_observations").size(), 2u);
}

TEST(BalanceTimeline, KeepsTheNewest120AndLogsUnchangedBalancesOncePerMinute) {
    LedgerFixture f;
    SettlementCycle cycle = submitted_cycle(1000.0);
    // With the usual expiry at 1030.0 most of these reads would fall after the order's end and no
    // longer be reads during the trade.
    cycle.set("expected_expiry_monotonic", 2000.0);  // a long order
    for (int i = 0; i < 130; ++i) {
        record_trade_balance_observation(f.window, cycle, 100.0, "during_trade",
                                         at(1001.0 + i));
    }
    const Json observations = cycle.get("balance_observations");
    ASSERT_EQ(observations.size(), 120u);
    EXPECT_EQ(observations.front()["monotonic_timestamp"], 1011.0);
    // The first read, then once per 60 s while the value stays.
    EXPECT_EQ(f.events_of("balance_observed_during_trade").size(), 3u);
    record_trade_balance_observation(f.window, cycle, 100.5, "during_trade",
                                     at(1131.5));
    EXPECT_EQ(f.events_of("balance_observed_during_trade").size(), 4u);
    EXPECT_EQ(cycle.get("balance_observations").back()["changed_from_previous"], true);
}

TEST(BalanceTimeline, SettlementReadsAreGradedOnlyAfterExpiry) {
    LedgerFixture f;
    SettlementCycle cycle = submitted_cycle(1000.0);
    // The signal belongs to the current epoch, 2 in both fields, and came at 1031.0, after the
    // expiry at 1030.0. A read is graded fresh only if it was made after that signal.
    cycle.set("settlement_freshness", Json{{"epoch", 2},
                                           {"balance_signal_epoch", 2},
                                           {"balance_signal_monotonic", 1031.0}});
    // Still active: a settlement read carries no grade.
    Json observation = record_trade_balance_observation(f.window, cycle, 109.2, "settlement",
                                                        at(1032.0));
    // The key is absent here, unlike the last step below, where a read that was graded and refused
    // carries the key with null.
    EXPECT_FALSE(observation.contains("balance_freshness_provenance"));

    cycle.set("lifecycle_phase", "POST_EXPIRY_SETTLEMENT");
    observation = record_trade_balance_observation(f.window, cycle, 109.2, "settlement",
                                                   at(1032.0));
    EXPECT_EQ(observation["balance_freshness_provenance"], "post_expiry_balance_signal");
    EXPECT_EQ(observation["balance_epoch"], 2);
    EXPECT_EQ(cycle.get("settlement_freshness")["balance_evidence_invalidated"], false);
    // A read before the signal is not graded and invalidates the evidence.
    observation = record_trade_balance_observation(f.window, cycle, 109.2, "settlement",
                                                   at(1030.5));
    // 1030.5 lies after the expiry but before the signal at 1031.0, so the balance may still be
    // the old one. Such a read also turns the invalidated flag from false to true, although an
    // earlier read had passed.
    EXPECT_TRUE(observation["balance_freshness_provenance"].is_null());
    EXPECT_EQ(cycle.get("settlement_freshness")["balance_evidence_invalidated"], true);
}

TEST(BalanceTimeline, ReadsDuringTheWaitAreThrottledAndFeedTheCollection) {
    LedgerFixture f;
    SettlementCycle cycle = submitted_cycle(1000.0);
    f.display = [](double) { return 90.0; };
    // The poll interval is 1.0 s. The read at 1000.2 is made, the call at 1000.9 comes 0.7 s later
    // and returns null without touching the display, and the four calls from 1001.9 to 1004.9 each
    // read, five reads in all.
    f.now = 1000.2;
    EXPECT_TRUE(observe_trade_balance_during_wait(f.window, cycle).is_object());
    f.now = 1000.9;
    EXPECT_TRUE(observe_trade_balance_during_wait(f.window, cycle).is_null());
    EXPECT_EQ(f.reads, 1);
    for (int i = 0; i < 4; ++i) {
        f.now += 1.0;
        observe_trade_balance_during_wait(f.window, cycle);
    }
    EXPECT_EQ(f.reads, 5);
    EXPECT_EQ(cycle.get("post_placement_balance_read_count"), 5);
    // The same reads serve two purposes: they settle the collection, and the drop from 100 to 90
    // confirms that the order was accepted.
    EXPECT_EQ(cycle.get("post_placement_balance_collection")["stable"], true);
    EXPECT_EQ(cycle.get("post_placement_balance_status"), "stake_deducted");
    EXPECT_EQ(cycle.get("trade_integrity_state"), "coherent");
    EXPECT_EQ(cycle.get("trade_submission_confirmation")["accepted"], true);

    // A page error during the wait is swallowed.
    f.window.operations.read_account_balance = [](double, int) -> std::optional<double> {
        throw BrowserAutomationError("Timed out trying to read the balance");
    };
    // A full interval must pass first; otherwise the call would be throttled and return null
    // without ever reaching the reader that throws.
    f.now += 1.0;
    EXPECT_TRUE(observe_trade_balance_during_wait(f.window, cycle).is_null());
}

// The panel is compared with the record from before the click once the collection is closed. A
// panel that can't be read and one with another expiry are treated alike, as evidence to be
// acquired again; an unchanged panel leaves the missing deduction as what is still pending.
TEST(BalanceTimeline, FinalisedCollectionChecksThePanelAgain) {
    struct Case {
        const char* name;
        bool fails;
        Json after;
        const char* state;
        Json reason;
    };
    const std::vector<Case> cases = {
        {"panel unreadable after the click", true, nullptr, "recovering_evidence",
         "post_click_configuration_pending_reacquisition"},
        {"expiry changed", false, Json{{"asset", "EUR/USD"}, {"expiry", "00:01:00"}}, "recovering_evidence",
         "post_click_configuration_pending_reacquisition"},
        {"unchanged, no deduction yet", false, Json{{"asset", "EUR/USD"}, {"expiry", "00:00:30"}}, "pending_evidence",
         "placement_evidence_pending"},
    };
    for (const Case& c : cases) {
        LedgerFixture f;
        f.configuration_fails = c.fails;
        f.configuration = c.after;
        SettlementCycle cycle = submitted_cycle(1000.0);
        // Closes the collection without adding a reading, so the status becomes unavailable and
        // the state depends on the panel alone.
        record_incremental_post_placement_balance(f.window, cycle, std::nullopt, std::nullopt, 0.02, true);
        EXPECT_EQ(cycle.get("trade_integrity_state"), c.state) << c.name;
        EXPECT_EQ(cycle.get("trade_integrity_reason"), c.reason) << c.name;
        EXPECT_EQ(cycle.get("post_placement_balance_status"), "unavailable") << c.name;
        EXPECT_EQ(f.events_of("placement_balance_unchanged").size(), 1u) << c.name;
        // Once per collection.
        record_incremental_post_placement_balance(f.window, cycle, std::nullopt, std::nullopt, 0.02, true);
        // The closed collection is not evaluated a second time, so repeating the call logs no
        // further event.
        EXPECT_EQ(f.events_of("placement_balance_unchanged").size(), 1u) << c.name;
    }
    LedgerFixture f;
    SettlementCycle no_collection = placing_cycle();
    EXPECT_TRUE(record_incremental_post_placement_balance(f.window, no_collection, 90.0).is_null());
}

// A stable balance after the press that fell by another amount than the typed stake is said at
// once, beside the unresolved balance it also is, as what the balance shows: an Amount control in a
// share of the balance (it takes "10" as 10 % of it) and an order of the same stake placed by hand
// at the press look alike, so neither is named as the cause.
TEST(BalanceTimeline, AStakeThePageTookUnlikeTheTypedOneIsSaidAtOnce) {
    struct Case {
        const char* name;
        // The amount taken is B0 minus this value: 95.5 gives 4.5 and 80.0 gives 20.0. Here 0.0 is
        // a real balance after a stake of 100, not a missing one.
        double after;           // the stable balance after the press (B0 100, 10 typed)
        Json taken;             // what the event says the page took; null: no event
    };
    const std::vector<Case> cases = {
        {"the typed stake taken", 90.0, nullptr},
        {"ten times the stake taken", 0.0, 100.0},
        {"a part of it taken", 95.5, 4.5},
        {"a second order of the stake at the press (by hand)", 80.0, 20.0},
        {"the balance rose: no stake the page took", 103.0, nullptr},
    };
    // Seen by the balance reads of the order's wait (the first one says it, and only once), or by
    // the collection once it is stable.
    for (const bool read_during_the_wait : {true, false}) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (read_during_the_wait ? ", read during the wait" : ", stable"));
        LedgerFixture f;
        f.configuration = Json{{"asset", "EUR/USD"}, {"expiry", "00:00:30"}};
        std::vector<std::pair<std::string, std::string>> told;
        // Collects the notices in place of the window, so the test can check their number and
        // wording as well as the logged event.
        f.window.operations.notify_user = [&told](const std::string& title, const std::string& text) {
            told.emplace_back(title, text);
        };
        SettlementCycle cycle = submitted_cycle(1000.0);
        // Five equal reads, all well before the expiry at 1030.0. One read is enough for the
        // report during the wait, and the other four show that it is not repeated; the collection
        // needs several readings over 2 s to become stable.
        for (int read = 0; read < 5; ++read) {
            if (read_during_the_wait) {
                record_trade_balance_observation(f.window, cycle, c.after, "during_trade", at(1001.0 + read));
            } else {
                record_incremental_post_placement_balance(f.window, cycle, c.after, 1001.0 + read * 0.5, 0.02, false);
            }
        }
        if (!read_during_the_wait) {
            // Without this, a case that expects no event could pass merely because the collection
            // had never settled.
            ASSERT_EQ(cycle.get("post_placement_balance_collection")["stable"], true);
        }
        const auto said = f.events_of("placement_stake_not_as_typed");
        if (c.taken.is_null()) {
            EXPECT_TRUE(said.empty());
            EXPECT_TRUE(told.empty());
            continue;
        }
        // The unexpected status is checked for the collection's route only, since single reads
        // during the wait report the stake without going through the collection.
        if (!read_during_the_wait) {
            EXPECT_EQ(cycle.get("post_placement_balance_status"), POST_PLACEMENT_UNEXPECTED);
        }
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0]["data"]["typed_stake"], 10.0);
        EXPECT_EQ(said[0]["data"]["taken_stake"], c.taken);
        EXPECT_EQ(said[0]["level"], "ERROR");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].first, STAKE_NOT_AS_TYPED_TITLE);
        char taken[32];
        // The notice must give the amount with two decimals, for example "fell by 4.50" for a
        // balance of 95.5.
        std::snprintf(taken, sizeof taken, "fell by %.2f", c.taken.get<double>());
        EXPECT_NE(told[0].second.find(taken), std::string::npos) << told[0].second;
        EXPECT_NE(told[0].second.find("not by the 10.00 Varnix typed"), std::string::npos) << told[0].second;
        EXPECT_NE(told[0].second.find("cannot tell why"), std::string::npos) << told[0].second;
        // The balance can't show the cause, so the text must not send the user to the Amount
        // control as if it were known.
        EXPECT_EQ(told[0].second.find("Check the trading panel's Amount control"), std::string::npos)
            << told[0].second;
    }
    }
}

}  // namespace
}  // namespace varnix
