// The trading loop against doubles of the broker page and of the other units' operations: the
// set-up and its refusals, whole cycles through the real placement, precomputation and
// accounting, the waits the loop prescribes, and the loop head's hand-over to reconciliation.
#include "trading/cycle/trading_loop_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/app_errors.hpp"
#include "foundation/logged_window.hpp"
#include "foundation/prescribed_pause.hpp"
#include "foundation/target_site.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "journal/journal_record.hpp"
#include "journal/journal_store.hpp"
#include "trading/cycle/trading_loop_fixture.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> journal_events(const LoopDoubles& d) {
    std::vector<std::string> events;
    for (const Json& entry : d.journal) events.push_back(entry.value("journal_event", ""));
    return events;
}

TEST(TradingLoop, KeldaSessionReachesItsTargetInTwoWins) {
    LoopDoubles d;
    const std::optional<std::string> finish = execute_trade(d.window);
    ASSERT_EQ(finish, std::optional<std::string>("target_profit"));
    ASSERT_EQ(d.ledger.size(), 2u);
    EXPECT_EQ(d.ledger[0].stake, 1.0);
    // Remaining 0.08 would need 0.09; the minimum stake 1.00 is not below the proposal.
    EXPECT_EQ(d.ledger[1].stake, 1.0);
    EXPECT_NEAR(*d.window.current_balance, 51.84, 1e-9);
    EXPECT_EQ(d.journal_of("trade_submitted").size(), 2u);
    EXPECT_EQ(d.journal_of("cycle_completed").size(), 2u);
    EXPECT_EQ(d.journal_of("cycle_completed")[0]["selected_outcome_state"]["current_balance"], 50.92);
    EXPECT_EQ(journal_events(d),
              (std::vector<std::string>{"trade_submitted", "cycle_completed", "trade_submitted", "cycle_completed"}));
    EXPECT_TRUE(d.journal_of("trade_submitted")[0]["critical_submission"]);
    EXPECT_FALSE(d.journal_of("cycle_completed")[0]["critical_submission"]);
    EXPECT_EQ(d.cycle_events_of("trade_loop_break").size(), 1u);
    EXPECT_EQ(d.cycle_events_of("trade_cycle_completed").size(), 2u);
    // The target's notice goes to the UI queue.
    d.direction_doubles.run_queue();
    ASSERT_FALSE(d.direction_doubles.shown.empty());
    EXPECT_EQ(d.direction_doubles.shown.back(), "target:1.84");
}

// The "trade_submitted" copy is the record's plain snapshot. The journal line it gives is the one
// a settlement record rebuilt from that snapshot gave: the same keys in sorted order, the same
// number texts, the same escapes, the frozen identity and the live sections included.
TEST(TradingLoop, TheSubmittedCopyJournalsTheLineOfARebuiltRecord) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    std::vector<Json> copies;
    const auto journal_record = d.window.loop.write_trade_journal_record;
    d.window.loop.write_trade_journal_record = [&copies, journal_record](Json& record, bool critical) {
        copies.push_back(record);
        return journal_record(record, critical);
    };
    d.on_sleep = [&d](double) {
        if (d.ledger.size() == 1 && d.ledger[0].settled) d.window.is_stopped = true;
    };
    execute_trade(d.window);
    ASSERT_EQ(copies.size(), 1u);
    Json copy = copies[0];
    ASSERT_TRUE(copy["submitted_trade_identity"].is_object()) << copy;
    ASSERT_TRUE(copy["settlement_controller"].is_object()) << copy;
    // Text and numbers whose forms the line must keep.
    copy["market_condition_pre_entry"] = Json{{"asset", "EUR/USD \u00e9\u6771 \U0001F600 \"q\" \\ \t"},
                                              {"measurements", Json{{"spread", 0.1 + 0.2}, {"big", 1e16},
                                                                    {"small", 1e-05}, {"whole", 100.0},
                                                                    {"count", 7}}}};
    const SettlementCycle rebuilt(copy);
    const LoggedWindowRecord window(Json{{"trade_session_id", "S"}, {"trade_percent", 0.92}});
    const JournalClock clock = [] { return UtcTime(std::chrono::microseconds(1'790'000'000'123'456)); };
    const std::string line = _journal_line(build_trade_journal_entry(copy, window, clock));
    EXPECT_EQ(line, _journal_line(build_trade_journal_entry(rebuilt.snapshot(), window, clock)));
    EXPECT_NE(line.find("\"journal_event\": \"trade_submitted\""), std::string::npos) << line;
    EXPECT_NE(line.find("\\u00e9\\u6771 \\ud83d\\ude00 \\\"q\\\" \\\\ \\t"), std::string::npos) << line;
    EXPECT_NE(line.find("\"spread\": 0.30000000000000004, \"whole\": 100.0"), std::string::npos) << line;
    EXPECT_NE(line.find("\"big\": 1e+16, \"count\": 7"), std::string::npos) << line;
}

TEST(TradingLoop, OneCycleRecordsItsLifecycleAndTheHeldBackEvents) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    d.on_sleep = [&d](double) {
        if (d.ledger.size() == 1 && d.ledger[0].settled) d.window.is_stopped = true;
    };
    execute_trade(d.window);
    ASSERT_EQ(d.ledger.size(), 1u);
    const Json submitted = d.journal_of("trade_submitted").at(0);
    EXPECT_EQ(submitted["lifecycle_phase"], "ACTIVE_TRADE");
    EXPECT_EQ(submitted["submission_state"], "CLICK_ATTEMPTED_AWAITING_ACCEPTANCE");
    EXPECT_EQ(submitted["logical_trade_id"], "S:1");
    EXPECT_EQ(submitted["trade_id"], "S:1");
    EXPECT_EQ(submitted["submission_attempt_limit"], 3);
    EXPECT_EQ(d.lifecycle_seen, std::vector<std::string>{"POST_EXPIRY_SETTLEMENT"});
    const Json completed = d.journal_of("cycle_completed").at(0);
    for (const char* outcome : {"loss", "win", "draw"}) EXPECT_TRUE(completed["precomputed_outcomes"].contains(outcome));
    EXPECT_TRUE(completed["placement_deduction_observed"]);
    EXPECT_EQ(completed["timings"].count("wait_time"), 1u);
    EXPECT_EQ(completed["timings"].count("total_loop_time"), 1u);
    EXPECT_EQ(completed["critical_path_timings"].count("deferred_operational_logging_seconds"), 1u);
    EXPECT_FALSE(completed.contains("deferred_post_submission_events"));

    // Sampling every second, then every 0.05 s in the last 0.7 s before expiry.
    ASSERT_GE(d.sample_times.size(), 3u);
    EXPECT_NEAR(d.sample_times[1] - d.sample_times[0], 1.0, 1e-6);
    const double expiry = d.ledger[0].expires_at;
    int final_samples = 0;
    for (double t : d.sample_times)
        if (t >= expiry - 0.7 - 1e-6) ++final_samples;
    EXPECT_GE(final_samples, 13);

    const auto reached = d.events_of("expected_expiry_reached");
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0]["data"]["trade_id"], "S:1");
    EXPECT_TRUE(reached[0]["data"]["placement_deduction_observed"]);
    for (const char* type : {"trade_click_attempted", "trade_order_submitted"}) {
        const auto held = d.events_of(type);
        ASSERT_EQ(held.size(), 1u) << type;
        EXPECT_TRUE(held[0]["data"]["deferred_until_post_expiry"]) << type;
    }
    std::vector<std::string> deferred_phases;
    for (const Json& e : d.cycle_events_of("trade_cycle_phase_completed"))
        if (e["data"].value("deferred_until_post_expiry", false)) deferred_phases.push_back(e["phase"]);
    EXPECT_EQ(deferred_phases, (std::vector<std::string>{"place_trade", "precompute_outcomes"}));
}

TEST(TradingLoop, SetUpRefusals) {
    {
        LoopDoubles d;
        d.display = [](double) { return std::nullopt; };
        EXPECT_EQ(execute_trade(d.window), std::optional<std::string>("interrupted"));
        const auto aborted = d.events_of("trade_setup_aborted");
        ASSERT_EQ(aborted.size(), 1u);
        EXPECT_EQ(aborted[0]["data"]["reason"], "initial_stable_broker_balance_unavailable");
        EXPECT_EQ(aborted[0]["level"], "WARNING");
        EXPECT_TRUE(d.ledger.empty());
        EXPECT_EQ(d.window.trade_cycle_index, 0);
    }
    {
        LoopDoubles d;
        d.capital_answer.reset();
        EXPECT_EQ(execute_trade(d.window), std::nullopt);
        EXPECT_EQ(d.events_of("trade_setup_completed").size(), 1u);
        EXPECT_TRUE(d.ledger.empty());
        EXPECT_EQ(d.window.trade_cycle_index, 0);
    }
    {
        LoopDoubles d;
        d.sync_fails = true;
        EXPECT_EQ(execute_trade(d.window), std::optional<std::string>("interrupted"));
        EXPECT_EQ(d.events_of("trade_setup_aborted").at(0)["data"]["reason"], "configuration_sync_failed");
        EXPECT_TRUE(d.ledger.empty());
    }
}

TEST(TradingLoop, StopDuringTheWaitSettlesAndAccountsBeforeBreaking) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    d.on_sleep = [&d](double) {
        if (!d.ledger.empty() && !d.ledger[0].settled) d.window.is_stopped = true;
    };
    const int syncs_before_cycle = 1;
    execute_trade(d.window);
    ASSERT_EQ(d.ledger.size(), 1u);
    const Json completed = d.journal_of("cycle_completed").at(0);
    EXPECT_EQ(completed["action"], "break");
    EXPECT_EQ(completed["stop_reason"], "interrupted");
    EXPECT_TRUE(completed["accounting_applied"]);
    EXPECT_NEAR(*d.window.current_balance, 50.92, 1e-9);
    EXPECT_EQ(d.sync_calls, syncs_before_cycle);  // no resync after the stop
}

// The resync after a settled order may ask the user about the payout: the order's record is
// written first. A Stop given while the question is open ends the session there, asking nothing
// again.
TEST(TradingLoop, ASettledOrderIsJournalledBeforeItsResyncAsksAndAStopThereEndsTheSession) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    std::vector<std::size_t> recorded_at_question;
    d.sync_answer = [&d, &recorded_at_question](int call) -> Json {
        if (call < 2) return nullptr;
        // The question, as the window's dialogs ask it: the record in memory goes first.
        if (d.window._journal_before_waiting) d.window._journal_before_waiting();
        recorded_at_question.push_back(d.journal_of("cycle_completed").size());
        d.window.is_running = false;  // the user's Stop while the question is open
        return Json{{"status", "cancelled"}, {"decision", "invalidated"}};
    };
    const std::optional<std::string> finish = execute_trade(d.window);
    EXPECT_EQ(finish, std::nullopt);
    ASSERT_EQ(d.ledger.size(), 1u);
    EXPECT_EQ(recorded_at_question, (std::vector<std::size_t>{1})) << "asked once, with the order journalled";
    const Json completed = d.journal_of("cycle_completed").at(0);
    EXPECT_EQ(completed["outcome"], "win");
    EXPECT_EQ(completed["action"], "continue");
    EXPECT_EQ(journal_events(d), (std::vector<std::string>{"trade_submitted", "cycle_completed"}));
    ASSERT_FALSE(d.events_of("trade_loop_break").empty());
    EXPECT_EQ(d.events_of("trade_loop_break").back()["data"]["reason"], "stopped_after_cycle");
}

// A settled order's record names the payout and expiry the resync after it found for the next
// order (the page moved to 93 % and S30 meanwhile), the ones that order is placed with.
TEST(TradingLoop, ASettledOrdersRecordHoldsTheValuesItsResyncLeft) {
    LoopDoubles d;
    d.sync_answer = [&d](int call) -> Json {
        if (call < 2) return nullptr;
        return Json{{"status", "ok"}, {"trade_percent", 0.93}, {"time_period", "S30"}, {"state", d.configuration}};
    };
    (void)execute_trade(d.window);
    const auto completed = d.journal_of("cycle_completed");
    ASSERT_GE(completed.size(), 2u);
    EXPECT_EQ(completed[0]["next_trade_percent"], 0.93);
    EXPECT_EQ(completed[0]["next_time_period"], "S30");
    EXPECT_EQ(completed[0]["configuration_change"]["changed"], true);
    EXPECT_EQ(completed[0]["action"], "continue");
    EXPECT_EQ(completed[0]["phase"], "stop_or_continue");
    EXPECT_EQ(d.journal_of("trade_submitted").at(1)["placement_trade_percent"], 0.93);
}

// The martingale limit's pause waits for the user: the order that reached the limit is journalled
// before it shows.
TEST(TradingLoop, TheMartingaleLimitsPauseShowsOnceItsOrderIsJournalled) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    d.window.martingale_limit = 1.0;
    d.window.martingale_action = "Pause";
    d.outcomes = {"loss", "win"};
    std::vector<std::size_t> recorded_at_pause;
    d.window.outcome.launch_pause_status = [&d, &recorded_at_pause] {
        recorded_at_pause.push_back(d.journal_of("cycle_completed").size());
        d.window.is_stopped = true;  // the user stops at the pause
    };
    d.window.loop.launch_pause_status = d.window.outcome.launch_pause_status;
    execute_trade(d.window);
    EXPECT_EQ(recorded_at_pause, (std::vector<std::size_t>{1}));
    ASSERT_EQ(d.ledger.size(), 1u);
    EXPECT_EQ(d.journal_of("cycle_completed").at(0)["outcome"], "loss");
    EXPECT_FALSE(d.window.pause_status_due);
}

// The next order's balance is its own: after a payout question, or an order that settled without
// advancing the balance chain, it is read afresh, never the B0 of the order before.
TEST(TradingLoop, TheNextOrderReadsItsBalanceAfreshAfterAQuestionOrAnUnadvancedChain) {
    struct Case {
        const char* name;
        bool question;
        bool chain_advanced;
        const char* source;
    };
    for (const Case& c : {Case{"after a question", true, true, "stable_broker_read"},
                          Case{"unadvanced chain", false, false, "stable_broker_read"}}) {
        SCOPED_TRACE(c.name);
        LoopDoubles d;
        d.window.target_profit = 10.0;
        d.outcomes = {"loss", "win"};
        d.chain_advanced_at_settlement = c.chain_advanced;
        d.sync_answer = [&c](int call) -> Json {
            if (!c.question || call != 2) return nullptr;
            return Json{{"status", "qualified"},
                        {"trade_percent", 0.92},
                        {"time_period", "S3"},
                        {"state", Json{{"asset", "EUR/USD"}, {"expiry", "00:00:03"}, {"payout_percentage", 0.92}}},
                        {"decision", "continue_lower_payout"}};
        };
        d.on_sleep = [&d](double) {
            if (d.ledger.size() >= 2) d.window.is_stopped = true;
        };
        execute_trade(d.window);
        const auto completed = d.journal_of("cycle_completed");
        ASSERT_EQ(completed.size(), 2u);
        EXPECT_EQ(completed[1]["pre_trade_balance_source"], c.source);
        // 100 less the lost stake of 1.
        EXPECT_EQ(completed[1]["pre_trade_balance"], 99.0);
    }
}

// A press whose own first event moved the page off the demo page: the order is journalled with
// the address it went to, the session ends at once with the demo-page error, the order stays
// unproven and nothing more is placed.
TEST(TradingLoop, AnOrderThePressTookOffTheDemoPageEndsTheSessionAtOnce) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    d.press_moves_page_to = "https://trade.varnix.test/en/trading/real/";
    try {
        execute_trade(d.window);
        ADD_FAILURE() << "the session went on";
    } catch (const VarnixRuntimeError& error) {
        EXPECT_STREQ(error.what(), ORDER_LEFT_DEMO_PAGE_MESSAGE);
        EXPECT_FALSE(error.user_notified);
    }
    ASSERT_EQ(d.ledger.size(), 1u);
    const auto submitted = d.journal_of("trade_submitted");
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0]["click_evidence"]["page_url"], "https://trade.varnix.test/en/trading/real/");
    EXPECT_EQ(submitted[0]["click_evidence"]["page_on_target"], false);
    EXPECT_TRUE(d.journal_of("cycle_completed").empty());
    EXPECT_EQ(journal_events(d), (std::vector<std::string>{"trade_submitted"}));

    // On the demo page the same press journals its address as the demo page's.
    LoopDoubles on_demo;
    on_demo.window.target_profit = 10.0;
    on_demo.outcomes = {"loss"};
    on_demo.on_sleep = [&on_demo](double) {
        if (!on_demo.ledger.empty() && !on_demo.ledger[0].settled) on_demo.window.is_stopped = true;
    };
    execute_trade(on_demo.window);
    const auto demo_submitted = on_demo.journal_of("trade_submitted");
    ASSERT_EQ(demo_submitted.size(), 1u);
    EXPECT_EQ(demo_submitted[0]["click_evidence"]["page_on_target"], true);
}

TEST(TradingLoop, AnOrderWithoutAnyPriceWaitsOutItsTradeWindowAndNoLonger) {
    LoopDoubles d;
    d.sampler_reads = false;
    d.window.target_profit = 10.0;
    double expiry = 0;
    double returned_at = 0;
    d.window.loop.collect_trade_settlement_evidence = [&](SettlementCycle& cycle) {
        expiry = to_float(cycle.get("expected_expiry_monotonic")).value_or(0.0);
        returned_at = d.now;
        d.settle(cycle);
        d.window.is_stopped = true;
    };
    // A sampler that gives up at once, as one that read nothing before a lost page would.
    d.window.loop.sample_price_and_market_meter_during_trade = [](PriceSamplerOptions&) {
        return Json{{"samples", Json::array()}, {"unusable_reason", "no_readable_price_observation"}};
    };
    execute_trade(d.window);
    ASSERT_GT(expiry, 0);
    EXPECT_GE(returned_at, expiry - 1e-9);
    EXPECT_LE(returned_at, expiry + 0.05 + 1e-9);
}

// The pauses the page layer's rules prescribe (a liveness confirmation, a read's poll) count in the
// cycle's prescribed time after the wait to expiry, and not inside it (that is wait time).
TEST(TradingLoop, PageLevelPrescribedPausesCountOutsideTheWaitOnly) {
    const auto prescribed_time = [](double in_wait, double after_wait) {
        LoopDoubles d;
        d.window.target_profit = 10.0;
        const auto sampler = d.window.loop.sample_price_and_market_meter_during_trade;
        d.window.loop.sample_price_and_market_meter_during_trade = [sampler, in_wait](PriceSamplerOptions& options) {
            prescribed_pause(in_wait);
            return sampler(options);
        };
        const auto collect = d.window.loop.collect_trade_settlement_evidence;
        d.window.loop.collect_trade_settlement_evidence = [&d, collect, after_wait](SettlementCycle& cycle) {
            prescribed_pause(after_wait);
            collect(cycle);
            d.window.is_stopped = true;
        };
        execute_trade(d.window);
        const Json timings = d.journal_of("cycle_completed").at(0)["timings"];
        return timings.value("prescribed_wait_time", -1.0);
    };
    const double without = prescribed_time(0.0, 0.0);
    ASSERT_GE(without, 0.0);
    const double added = prescribed_time(0.2, 0.02) - without;
    EXPECT_GE(added, 0.02);
    EXPECT_LT(added, 0.2);
}

TEST(TradingLoop, ADemoCheckThatDoesNotConfirmTheDemoPageRefusesTheOrder) {
    LoopDoubles d;
    int checks = 0;
    d.window.placement.enforce_demo_trade_mode = [&checks] {
        ++checks;
        return false;
    };
    try {
        place_trade_phase(d.window);
        ADD_FAILURE() << "the order road went on without the demo page";
    } catch (const VarnixRuntimeError& error) {
        EXPECT_STREQ(error.what(), DEMO_REFUSAL_MESSAGE);
    }
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(d.input);  // no stake typed
    EXPECT_TRUE(d.ledger.empty());
    EXPECT_FALSE(d.window._trade_amount_prepared);
    EXPECT_FALSE(d.window._active_balance_lifecycle);
}

TEST(TradingLoop, ReplacedAttemptKeepsTheIntentAndNamesItsPredecessor) {
    LoopDoubles d;
    d.window.trade_cycle_index = 4;
    d.window.trade_amount = 1.0;
    d.window.current_balance = 50.0;
    SettlementCycle first = place_trade_phase(d.window);
    ASSERT_EQ(first.get("trade_id"), "S:4");
    SettlementCycle second = place_trade_phase(d.window, &first);
    EXPECT_EQ(second.get("trade_id"), "S:4:attempt:2");
    EXPECT_EQ(second.get("logical_trade_id"), "S:4");
    EXPECT_EQ(second.get("submission_attempt"), 2);
    EXPECT_EQ(second.get("previous_submission_attempt_id"), "S:4");
    EXPECT_EQ(second.get("submission_intent"), first.get("submission_intent"));
}

TEST(TradingLoop, AnEmptyAttemptWhoseReplacementIsRefusedIsJournalledOnce) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    // The press leaves no order and the settlement finds nothing; result recovery proves the
    // attempt empty, and the user has paused meanwhile, so the replacement is refused.
    d.window.placement.enter_trade_on_demo_page = [](const std::string&) {
        PagePress press;
        press.page_accepted = true;
        press.result = true;
        return press;
    };
    d.window.loop.collect_trade_settlement_evidence = [](SettlementCycle&) {};
    d.window.loop.recover_trade_result_before_state_update = [&d](SettlementCycle& cycle) {
        cycle.set("submission_recovery", Json{{"contradictory_exposure", false},
                                              {"attempts", 1},
                                              {"absence_confirmed", true},
                                              {"completed", true}});
        finalize_unaccepted_submission(d.window, cycle);
        d.window.is_paused = true;
    };
    d.on_sleep = [&d](double) {
        if (d.window.is_trade_reconciliation_paused) d.window.is_stopped = true;
    };
    execute_trade(d.window);
    EXPECT_TRUE(d.ledger.empty());
    const auto finalized = d.journal_of("submission_attempt_finalized");
    ASSERT_EQ(finalized.size(), 1u) << testing::PrintToString(journal_events(d)) << d.journal.back().dump();
    EXPECT_EQ(finalized[0]["action"], "pause");
    EXPECT_EQ(finalized[0]["trade_integrity_reason"], "submission_retry_paused");
    EXPECT_EQ(journal_events(d), (std::vector<std::string>{"trade_submitted", "submission_attempt_finalized"}));
    ASSERT_EQ(d.cycle_events_of("trade_cycle_completed").size(), 1u);
}

TEST(TradingLoop, PlacementRefusedForAnUnresolvedOrderPausesAndTheNextHeadResumes) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    // An order of an earlier cycle is still owned by result recovery.
    d.window.is_result_recovery_paused = true;
    d.resume = [&d]() -> std::optional<SettlementCycle> {
        d.window.is_trade_reconciliation_paused = false;
        d.window.is_stopped = true;
        return std::nullopt;
    };
    d.window.placement.pause_trade_reconciliation = nullptr;
    d.window.loop.wait_for_connection_stability_before_new_trade = [&d] {
        // The refusal's record reaches the journal, then the window says the order is paused.
        if (!d.journal.empty()) d.window.is_trade_reconciliation_paused = true;
        return true;
    };
    execute_trade(d.window);
    ASSERT_FALSE(d.journal.empty());
    EXPECT_EQ(d.journal[0]["action"], "pause");
    EXPECT_EQ(d.journal[0]["phase"], "trade_reconciliation_pause");
    EXPECT_EQ(d.journal[0]["journal_event"], "cycle_completed");
    EXPECT_TRUE(d.ledger.empty());
}

TEST(TradingLoop, PausedOrderIsResumedAtTheLoopHeadBeforeAnyNewOrder) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    d.window.loop.remove_varnix_popups = [&d] {
        // Set-up ends with an order of this session paused for reconciliation.
        d.window.is_trade_reconciliation_paused = true;
        return Json(0);
    };
    d.resume = [&d]() -> std::optional<SettlementCycle> {
        d.window.is_trade_reconciliation_paused = false;
        SettlementCycle resumed(Json{{"action", "break"}, {"stop_reason", "target_profit"}, {"cycle_index", 3}});
        return resumed;
    };
    EXPECT_EQ(execute_trade(d.window), std::optional<std::string>("target_profit"));
    EXPECT_EQ(d.resumes, 1);
    EXPECT_TRUE(d.ledger.empty());
    ASSERT_EQ(d.cycle_events_of("trade_loop_break").size(), 1u);
}

// A page-unavailable Resume that accounts the order the outage paused, reaching the target: the
// session ends with that order's stop, no new order after it.
TEST(TradingLoop, APageUnavailableResumeThatReachesTheTargetEndsTheSession) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    d.window.loop.remove_varnix_popups = [&d] {
        d.window.page_unavailable_resume_requested = true;
        return Json(0);
    };
    int resumes = 0;
    d.window.loop.resume_page_unavailable_pause = [&] {
        ++resumes;
        d.window.page_unavailable_resume_requested = false;
        d.window._last_evaluated_cycle =
            SettlementCycle(Json{{"action", "break"}, {"stop_reason", "target_profit"}, {"cycle_index", 1}});
    };
    EXPECT_EQ(execute_trade(d.window), std::optional<std::string>("target_profit"));
    EXPECT_EQ(resumes, 1);
    EXPECT_TRUE(d.ledger.empty()) << "an order after the target";
    ASSERT_EQ(d.cycle_events_of("trade_loop_break").size(), 1u);
}

TEST(TradingLoop, PendingBrokerBalanceReconciliationBlocksNewOrdersUntilResolved) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    int resolved_after = 3;
    d.balance_resume = [&] { return --resolved_after <= 0; };
    d.window.loop.collect_trade_settlement_evidence = [&d](SettlementCycle& cycle) {
        d.settle(cycle);
        cycle.set("broker_balance_reconciliation", "closed_card_acquisition_pending");
    };
    d.window.outcome.reconcile_broker_balance_after_trade = [&d](SettlementCycle& cycle) {
        cycle.set("broker_balance_reconciliation", "closed_card_acquisition_pending");
        if (d.ledger.size() >= 2) cycle.set("broker_balance_reconciliation", "reconciled");
    };
    d.on_sleep = [&d](double) {
        if (d.ledger.size() >= 2 && d.ledger[1].settled) d.window.is_stopped = true;
    };
    bool checked = false;
    d.window.loop.update_session_market_observation_state = [&] {
        if (checked || d.ledger.size() != 1 || !d.window.pending_broker_settlement_cycle) return;
        checked = true;
        EXPECT_TRUE(has_unresolved_trade_reconciliation(d.window));
        EXPECT_EQ(d.window.pending_broker_settlement_cycle->get("trade_id"), "S:1");
        EXPECT_TRUE(d.window.is_balance_reconciliation_pending);
    };
    execute_trade(d.window);
    EXPECT_TRUE(checked);
    EXPECT_EQ(d.journal_of("cycle_completed").at(0)["action"], "reconcile");
    EXPECT_EQ(d.cycle_events_of("trade_loop_reconciliation_pending").size(), 1u);
    EXPECT_EQ(d.events_of("broker_balance_reconciliation_resumed").size(), 1u);
    // Two refused retries of a second each before the second order.
    int one_second_waits = 0;
    for (double s : d.sleeps)
        if (s == 1.0) ++one_second_waits;
    EXPECT_GE(one_second_waits, 2);
    EXPECT_EQ(d.ledger.size(), 2u);
}

TEST(TradingLoop, SkippedEntryWaits) {
    struct Case {
        const char* name;
        Json record;
        double wait;
    };
    const std::vector<Case> cases = {
        {"neither key", Json::object(), 0.5},
        {"long observation", Json{{"entry_gate_wait_seconds", 6}}, 1.5},
        {"short observation", Json{{"entry_gate_wait_seconds", 0.2}}, 0.35},
        {"retry delay first", Json{{"entry_gate_retry_delay_seconds", 1.0}, {"entry_gate_wait_seconds", 6}}, 1.0},
        {"never negative", Json{{"entry_gate_retry_delay_seconds", -2.0}}, 0.0},
    };
    for (const Case& c : cases) {
        LoopDoubles d;
        Json skip = c.record;
        skip["action"] = "skip";
        skip["skip_reason"] = "test";
        // The entry gate skips once (through a connection refusal at placement), then Stop.
        d.window.loop.wait_for_connection_stability_before_new_trade = [&d, calls = 0]() mutable {
            return ++calls != 2;
        };
        d.window.connection_health_check_interval_seconds = 1.0;
        d.window.loop.write_trade_journal = [&d, skip](SettlementCycle& cycle, bool) {
            if (cycle.get("action") == "skip") {
                cycle.erase("entry_gate_retry_delay_seconds");
                cycle.update(skip);
            }
            d.journal.push_back(cycle.snapshot());
            d.window.is_stopped = true;
            return Json::object();
        };
        d.on_sleep = nullptr;
        execute_trade(d.window);
        ASSERT_FALSE(d.sleeps.empty()) << c.name;
        EXPECT_DOUBLE_EQ(d.sleeps.back(), c.wait) << c.name;
    }
}

// While the window asks whether to close, no order is placed: a question open at the loop head
// holds the next cycle, one that opened while the order was being chosen turns it into a skip.
// Once answered (Cancel), the session goes on to its target.
TEST(TradingLoop, NoOrderIsPlacedWhileTheCloseQuestionIsOpen) {
    const struct {
        const char* name;
        std::vector<bool> open_at_checks;  // the hold's state at each look, then lifted
        bool skip_recorded;
        bool by_pause;  // the user's pause holds, not the close question
    } cases[] = {
        {"at the loop head", {true, true, true}, false, false},
        {"while the order is chosen", {false, true}, true, false},
        {"a pause while the order is chosen", {false, true}, true, true},
    };
    for (const auto& c : cases) {
        LoopDoubles d;
        std::size_t looks = 0;
        std::vector<std::size_t> orders_while_open;
        d.window.loop.orders_held = [&] {
            const bool open = looks < c.open_at_checks.size() && c.open_at_checks[looks];
            ++looks;
            if (open) orders_while_open.push_back(d.ledger.size());
            if (c.by_pause) d.window.is_paused = open;
            return open;
        };
        const std::optional<std::string> finish = execute_trade(d.window);
        EXPECT_EQ(finish, std::optional<std::string>("target_profit")) << c.name;
        EXPECT_EQ(d.ledger.size(), 2u) << c.name;
        ASSERT_FALSE(orders_while_open.empty()) << c.name;
        for (std::size_t orders : orders_while_open) EXPECT_EQ(orders, 0u) << c.name;
        const std::string reason = c.by_pause ? "trading_paused_before_submission" : "application_close_question_open";
        std::size_t skips = 0;
        for (const Json& record : d.journal_of("cycle_completed")) {
            skips += record.value("skip_reason", "") == reason;
        }
        EXPECT_EQ(skips, c.skip_recorded ? 1u : 0u) << c.name;
        EXPECT_EQ(d.journal_of("trade_submitted").size(), 2u) << c.name;
    }
}

TEST(TradingLoop, NextOrderGate) {
    LoopDoubles d;
    EXPECT_FALSE(has_unresolved_trade_reconciliation(d.window));
    d.window.pending_broker_settlement_cycle = SettlementCycle(Json{{"broker_balance_reconciliation", "reconciled"}});
    EXPECT_FALSE(has_unresolved_trade_reconciliation(d.window));
    d.window.pending_broker_settlement_cycle->set("broker_balance_reconciliation", "verified_result_current_balance_pending");
    EXPECT_TRUE(has_unresolved_trade_reconciliation(d.window));
    d.window.pending_broker_settlement_cycle.reset();
    d.window.pending_trade_reconciliation_cycle = SettlementCycle();
    EXPECT_TRUE(has_unresolved_trade_reconciliation(d.window));
    EXPECT_TRUE(is_unresolved_broker_balance_reconciliation_state("pending"));
    EXPECT_FALSE(is_unresolved_broker_balance_reconciliation_state(nullptr));
}

// Before every press the panel holds what the session set: a page back in its own defaults (a
// reload, a refresh, an outage's end) is set again by the sync and read back first, and what is
// pressed is recorded as the panel showed it. A panel the sync cannot set gets no press.
TEST(TradingLoop, APanelTheSessionDidNotSetIsSetAgainOrGetsNoPress) {
    struct Case {
        const char* name;
        // What happens to the page right before the second order.
        std::function<void(LoopDoubles&)> before_second_order;
        bool page_keeps_its_expiry;
        std::vector<std::string> differences;
        bool pressed;
    };
    const auto page_default = [](LoopDoubles& d) { d.configuration["expiry"] = "00:01:00"; };
    const std::vector<Case> cases = {
        {"the page back at its own one-minute expiry", page_default, false,
         {"panel_expiry_differs"}, true},
        {"a refresh that left the panel unknown", [](LoopDoubles& d) {
             invalidate_trade_configuration(d.window, "page_refresh:pre_trade_readiness_check_failed");
         }, false, {"configuration_unsynced"}, true},
        {"a refresh that brought the page's own default", [&page_default](LoopDoubles& d) {
             invalidate_trade_configuration(d.window, "page_requalified");
             page_default(d);
         }, false, {"configuration_unsynced", "panel_expiry_differs"}, true},
        {"another pair on the panel", [](LoopDoubles& d) { d.configuration["asset"] = "GBP/USD"; }, false,
         {"panel_asset_differs"}, true},
        {"a page that keeps its own expiry", page_default, true, {"panel_expiry_differs"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopDoubles d;
        d.window.target_profit = 10.0;
        int presses_asked = 0;
        d.window.placement.enforce_demo_trade_mode = [&] {
            if (++presses_asked == 2) {
                d.page_keeps_its_expiry = c.page_keeps_its_expiry;
                c.before_second_order(d);
            }
            return true;
        };
        int refusals = 0;
        d.on_sleep = [&](double) {
            if (d.events_of("trade_placement_rejected").size() > static_cast<std::size_t>(refusals)) ++refusals;
            if (refusals >= 3 || d.ledger.size() >= 3) d.window.is_stopped = true;
        };
        (void)execute_trade(d.window);

        const auto resyncs = d.events_of("trade_configuration_resync_before_press");
        ASSERT_FALSE(resyncs.empty());
        EXPECT_EQ(resyncs[0]["data"]["differences"], Json(c.differences));
        for (const auto& order : d.ledger) EXPECT_EQ(order.expiry, "00:00:03") << "pressed at another expiry";
        const auto submitted = d.journal_of("trade_submitted");
        ASSERT_EQ(submitted.size(), d.ledger.size());
        for (const Json& record : submitted) {
            EXPECT_EQ(record["placement_time_period"], "S3");
            EXPECT_EQ(record["placement_duration_seconds"], 3.0);
        }
        if (c.pressed) {
            EXPECT_GE(d.ledger.size(), 2u);
            EXPECT_TRUE(d.told.empty());
            // The cycle that set the panel again pressed nothing; the next one placed the order.
            const auto skipped = d.cycle_events_of("trade_loop_skipped_entry");
            ASSERT_EQ(skipped.size(), 1u);
            EXPECT_EQ(skipped[0]["data"]["skip_reason"], CONFIGURATION_SET_REASON);
            EXPECT_EQ(d.events_of("trade_configuration_set_before_press").size(), 1u);
            continue;
        }
        EXPECT_EQ(d.ledger.size(), 1u) << "no press on the page's own expiry";
        const auto rejected = d.events_of("trade_placement_rejected");
        ASSERT_GE(rejected.size(), 2u);
        for (const auto& event : rejected) EXPECT_EQ(event["data"]["reason"], CONFIGURATION_NOT_SET_REASON);
        EXPECT_EQ(rejected[0]["data"]["panel"]["expiry"], "00:01:00");
        for (std::size_t i = 0; i < rejected.size(); ++i) {
            EXPECT_EQ(rejected[i]["data"]["sync_ran"], true);
            EXPECT_EQ(rejected[i]["data"]["sync_succeeded"], true);
            EXPECT_EQ(rejected[i]["data"]["refusals_in_a_row"], static_cast<int>(i % 3) + 1);
        }
        // Told once as it refuses, not at every retry; then the third refusal in a row pauses.
        ASSERT_EQ(d.told.size(), 2u);
        EXPECT_EQ(d.told_paused, (std::vector<bool>{false, true}));
        EXPECT_EQ(d.told[0].first, CONFIGURATION_NOT_SET_TITLE);
        EXPECT_NE(d.told[0].second.find("00:01:00"), std::string::npos);
        EXPECT_NE(d.told[0].second.find("although Varnix has just set them"), std::string::npos) << d.told[0].second;
        EXPECT_EQ(d.told[1].first, CONFIGURATION_NOT_SET_TITLE);
        EXPECT_NE(d.told[1].second.find("3 times in a row"), std::string::npos) << d.told[1].second;
        EXPECT_NE(d.told[1].second.find("trading is paused"), std::string::npos) << d.told[1].second;
        EXPECT_EQ(d.events_of("trade_configuration_refusals_paused").size(), 1u);
        EXPECT_TRUE(d.withdrawn.empty()) << "the page never held the session's settings";
        const auto skipped = d.cycle_events_of("trade_loop_skipped_entry");
        ASSERT_FALSE(skipped.empty());
        EXPECT_EQ(skipped[0]["data"]["skip_reason"], CONFIGURATION_NOT_SET_REASON);
    }
}

// A sync that fails before the press leaves the order unpressed with its own reason.
TEST(TradingLoop, ASyncThatFailsBeforeThePressPressesNothing) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    int presses_asked = 0;
    d.window.placement.enforce_demo_trade_mode = [&] {
        if (++presses_asked == 2) d.configuration["expiry"] = "00:01:00";
        return true;
    };
    d.sync_answer = [&d](int call) -> Json {
        if (call < 3) return nullptr;
        d.window.is_stopped = true;  // the user's Stop once the question was cancelled
        return Json{{"status", "cancelled"}};
    };
    (void)execute_trade(d.window);
    EXPECT_EQ(d.ledger.size(), 1u);
    const auto rejected = d.events_of("trade_placement_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["data"]["reason"], CONFIGURATION_NOT_SET_REASON);
    EXPECT_EQ(rejected[0]["data"]["sync_succeeded"], false);
}

// A page that takes the session's settings again after refusals: the refusals' notice closes and
// the order goes out as the session set it, with no pause.
TEST(TradingLoop, ARefusalsNoticeClosesOnceThePanelHoldsTheSessionsSettings) {
    LoopDoubles d;
    d.window.target_profit = 10.0;
    int presses_asked = 0;
    d.window.placement.enforce_demo_trade_mode = [&] {
        if (++presses_asked == 2) {
            d.page_keeps_its_expiry = true;
            d.configuration["expiry"] = "00:01:00";
        }
        return true;
    };
    d.on_sleep = [&](double) {
        if (d.events_of("trade_placement_rejected").size() >= 2) d.page_keeps_its_expiry = false;
        if (d.ledger.size() >= 2) d.window.is_stopped = true;
    };
    (void)execute_trade(d.window);
    ASSERT_EQ(d.ledger.size(), 2u);
    for (const auto& order : d.ledger) EXPECT_EQ(order.expiry, "00:00:03");
    EXPECT_EQ(d.events_of("trade_placement_rejected").size(), 2u);
    ASSERT_EQ(d.told.size(), 1u);
    EXPECT_EQ(d.told_paused, std::vector<bool>{false}) << "said PAUSED though nothing paused";
    EXPECT_EQ(d.withdrawn, std::vector<std::string>{CONFIGURATION_NOT_SET_TITLE});
    EXPECT_TRUE(d.events_of("trade_configuration_refusals_paused").empty());
}

// A page reloaded into its own one-minute expiry whose Time picker offers none of its options: the
// sync in the loop cannot set the session's expiry. Each failed sync is a refusal, counted with the
// refusals before the stake: told at the first, paused at the third in a row, nothing pressed
// meanwhile; the user's Resume once the page offers its times again places at the session's
// expiry, and the notice closes. A page that shows no panel at all is its outage's road, not this.
TEST(TradingLoop, ASyncThePageCannotTakeIsARefusalAndTheThirdInARowPauses) {
    struct Case {
        const char* name;
        // When the picker loses its options: 1 after the first order settled (the resync meets
        // it), 2 right before the second order's press (the check before the stake meets it).
        int lever_at;
        bool panel_shown;  // false: the page is gone, its panel unread
        std::size_t refusals_before_the_stake;
        std::size_t failed_syncs_counted;
    };
    const Case cases[] = {
        {"after an order, the resync meets it", 1, true, 0, 3},
        {"before the press, the check before the stake meets it", 2, true, 1, 2},
        {"the page gone, no panel to read", 1, false, 0, 0},
    };
    const std::string failure = "Unable to read available trade times before timeout.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopDoubles d;
        d.window.target_profit = 10.0;
        bool qualified = true;
        d.window.payout_gate_present = true;
        d.window.placement.payout_gate.is_qualified = [&] { return qualified; };
        d.window.placement.payout_gate.block = [&](std::string_view, const Json&) { qualified = false; };
        bool lever = false;
        int failed_calls = 0;
        std::size_t orders_at_pause = 0;
        const auto pull_lever = [&] {
            lever = true;
            d.configuration["expiry"] = "00:01:00";
            d.configuration_fails = !c.panel_shown;
        };
        const auto clear_lever = [&] {
            lever = false;
            d.configuration_fails = false;
        };
        d.sync_answer = [&](int call) -> Json {
            if (c.lever_at == 1 && call == 2) pull_lever();
            if (lever && !c.panel_shown && failed_calls == 9) clear_lever();  // the page back after three syncs
            if (!lever) {
                qualified = true;
                return nullptr;
            }
            ++failed_calls;
            if (!c.panel_shown) throw BrowserAutomationError("No node with given id found");
            throw VarnixRuntimeError(failure);
        };
        int presses_asked = 0;
        d.window.placement.enforce_demo_trade_mode = [&] {
            if (++presses_asked == 2 && c.lever_at == 2) pull_lever();
            return true;
        };
        // The user's Resume at the pause, once the page offers its times again.
        d.window.placement.tell_user = [&](const std::string& title, const std::string& text, bool paused) {
            d.told.emplace_back(title, text);
            d.told_paused.push_back(paused);
            if (!paused) return;
            orders_at_pause = d.ledger.size();
            clear_lever();
        };
        d.on_sleep = [&](double) {
            if (d.ledger.size() >= 2 || d.sync_calls > 30) d.window.is_stopped = true;
        };
        (void)execute_trade(d.window);

        ASSERT_EQ(d.ledger.size(), 2u);
        for (const auto& order : d.ledger) EXPECT_EQ(order.expiry, "00:00:03") << "pressed at another expiry";
        const auto counted = d.events_of("trade_configuration_sync_refused");
        const auto rejected = d.events_of("trade_placement_rejected");
        EXPECT_EQ(rejected.size(), c.refusals_before_the_stake);
        ASSERT_EQ(counted.size(), c.failed_syncs_counted);
        if (c.failed_syncs_counted == 0) {
            EXPECT_TRUE(d.told.empty()) << "the page gone is not a refusal of its settings";
            EXPECT_TRUE(d.events_of("trade_configuration_refusals_paused").empty());
            continue;
        }
        // One count for both roads, in a row.
        for (std::size_t i = 0; i < counted.size(); ++i) {
            EXPECT_EQ(counted[i]["data"]["refusals_in_a_row"], static_cast<int>(c.refusals_before_the_stake + i + 1));
            EXPECT_EQ(counted[i]["data"]["sync_failure"]["error"], failure);
            EXPECT_EQ(counted[i]["data"]["panel"]["expiry"], "00:01:00");
        }
        ASSERT_EQ(d.told.size(), 2u);
        EXPECT_EQ(d.told_paused, (std::vector<bool>{false, true}));
        EXPECT_EQ(d.told[0].first, CONFIGURATION_NOT_SET_TITLE);
        EXPECT_NE(d.told[0].second.find("00:01:00"), std::string::npos) << d.told[0].second;
        // In the user's words, not the error's.
        const std::string plain = "the trading page's Time picker did not show its trade times in time";
        EXPECT_NE(d.told[0].second.find(plain), std::string::npos) << d.told[0].second;
        EXPECT_EQ(d.told[0].second.find("Unable to read"), std::string::npos) << d.told[0].second;
        EXPECT_EQ(d.told[1].first, CONFIGURATION_NOT_SET_TITLE);
        EXPECT_NE(d.told[1].second.find("3 times in a row"), std::string::npos) << d.told[1].second;
        EXPECT_NE(d.told[1].second.find("trading is paused"), std::string::npos) << d.told[1].second;
        EXPECT_NE(d.told[1].second.find(plain), std::string::npos) << d.told[1].second;
        EXPECT_EQ(d.told[1].second.find("Unable to read"), std::string::npos) << d.told[1].second;
        EXPECT_EQ(orders_at_pause, 1u) << "an order went out while the page refused";
        const auto paused = d.events_of("trade_configuration_refusals_paused");
        ASSERT_EQ(paused.size(), 1u);
        EXPECT_EQ(paused[0]["data"]["refusals_in_a_row"], 3);
        EXPECT_EQ(paused[0]["data"]["sync_failure"]["error"], failure);
        EXPECT_EQ(d.withdrawn, std::vector<std::string>{CONFIGURATION_NOT_SET_TITLE});
    }
}

// The Amount control in a share of the balance (switched by the page's own button, before Start or
// between orders) is set back to dollars before the stake is typed, and that cycle presses nothing;
// one that cannot be set back gets no press, and the session pauses saying why.
TEST(TradingLoop, AnAmountControlOutOfDollarsIsSetBackBeforeTheStakeOrGetsNoPress) {
    struct Case {
        const char* name;
        int switched_at;  // the press asked at which the control shows a share of the balance
        bool reset_works;
    };
    const Case cases[] = {
        {"switched before Start", 1, true},
        {"switched between orders", 2, true},
        {"switched and stuck there", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopDoubles d;
        d.window.target_profit = 10.0;
        d.amount_reset_works = c.reset_works;
        int presses_asked = 0;
        d.window.placement.enforce_demo_trade_mode = [&] {
            if (++presses_asked == c.switched_at) d.amount_in_dollars = false;
            return true;
        };
        d.on_sleep = [&](double) {
            if (d.ledger.size() >= 3 || !d.told.empty()) d.window.is_stopped = true;
        };
        (void)execute_trade(d.window);

        EXPECT_EQ(d.amount_resets, 1);
        for (const auto& order : d.ledger) EXPECT_EQ(order.stake, 1.0) << "a stake not in dollars";
        const auto resyncs = d.events_of("trade_configuration_resync_before_press");
        ASSERT_EQ(resyncs.size(), 1u);
        EXPECT_EQ(resyncs[0]["data"]["differences"], Json::array({AMOUNT_NOT_IN_DOLLARS}));
        if (c.reset_works) {
            EXPECT_EQ(d.ledger.size(), 3u);
            EXPECT_TRUE(d.told.empty());
            const auto skipped = d.cycle_events_of("trade_loop_skipped_entry");
            ASSERT_EQ(skipped.size(), 1u);
            EXPECT_EQ(skipped[0]["data"]["skip_reason"], CONFIGURATION_SET_REASON);
            continue;
        }
        EXPECT_EQ(d.ledger.size(), 1u) << "pressed on an Amount control not in dollars";
        const auto rejected = d.events_of("trade_placement_rejected");
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_EQ(rejected[0]["data"]["reason"], AMOUNT_MODE_NOT_SET_REASON);
        ASSERT_EQ(d.told.size(), 1u);
        EXPECT_EQ(d.told[0].first, AMOUNT_MODE_NOT_SET_TITLE);
        EXPECT_EQ(d.told_paused, std::vector<bool>{true});
        EXPECT_NE(d.told[0].second.find("dollar mode did not become active"), std::string::npos) << d.told[0].second;
    }
}

}  // namespace
}  // namespace varnix
