// Settlement of orders placed through the order road on the fake platform, in the binary's one
// headless Chromium: the balance settles a win without the Closed tab; a loss is settled only by
// its own card, read under the trade-view lock (even one slow to expand), and a later balance read;
// the previous order's card kept first is refused; a card that never shows exhausts the episode and
// pauses the order; a credit 6 s late decides nothing until it shows; an order the page never placed
// ends as an empty submission; a page outage of minutes, met by the real page-unavailability
// recovery, suspends the episode without using its budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/values.hpp"
#include "page/availability.hpp"
#include "page/controls.hpp"
#include "page/navigation.hpp"
#include "page/trade_configuration.hpp"
#include "page/view_ownership.hpp"
#include "recovery/controlled_refresh.hpp"
#include "recovery/page_unavailable_recovery.hpp"
#include "recovery/page_unavailable_recovery_controller.hpp"
#include "recovery/recovery_dependencies.hpp"
#include "recovery/recovery_operations.hpp"
#include "recovery/settlement_freshness.hpp"
#include "recovery/testing/recovery_test_window.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/broker_balance_reconciliation.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/cycle/outcome_precomputation.hpp"
#include "trading/cycle/placement_page_fixture.hpp"
#include "trading/cycle/reconciliation_pause.hpp"
#include "trading/cycle/settlement_verification.hpp"
#include "trading/session/closed_card_matching.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

constexpr int ORDER_SECONDS = 5;

// The terminal's lines while it lives, added to `into`; released however the scope ends, so a
// failure's own report is not swallowed.
struct TerminalCapture {
    explicit TerminalCapture(std::string& into) : text(into) { testing::internal::CaptureStdout(); }
    ~TerminalCapture() { text += testing::internal::GetCapturedStdout(); }
    TerminalCapture(const TerminalCapture&) = delete;
    TerminalCapture& operator=(const TerminalCapture&) = delete;
    std::string& text;
};

class SettlementOnPage : public PlacementOnPage<SettlementWindow> {
public:
    void SetUp() override {
        PlacementOnPage::SetUp();
        start_case(json{{"tradesTab", "closed"}, {"durationSeconds", ORDER_SECONDS}, {"deductionDelayMs", 0}});
        bind_settlement();
    }

    // The window's clock: the steady clock moved on by `skipped` seconds that no one waited for
    // (the window's own sleeps when `skip_sleeps` is set, and outages page recovery waits out).
    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() + skipped;
    }

    void bind_settlement() {
        w.runtime_id = "R";
        w.session_state = "active";
        w.driver_access_lock = &driver_access_lock;
        w.clock.monotonic = [this] { return now(); };
        w.clock.perf_counter = [this] { return now(); };
        w.clock.sleep = [this](double seconds) {
            if (skip_sleeps) {
                skipped = skipped + seconds;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            }
        };
        bind_settlement_operations(w);
        w.placement.write_trade_journal = [](SettlementCycle&) {};
        auto& s = w.settlement;
        // Recovery's freshness proof: the page answered now, after expiry, in the current epoch;
        // with page recovery in use, bound by recovery's own rule, which opens a new epoch with
        // each proof as in the program.
        s.establish_post_expiry_freshness = [this](SettlementCycle& cycle) {
            if (recovery) {
                update_cycle_settlement_freshness(
                    &cycle, json{{"status", "active"}, {"after_snapshot", {{"captured_monotonic", now()}}}});
                return post_expiry_freshness_confirmed(&cycle);
            }
            auto freshness = cycle.setdefault_section("settlement_freshness");
            freshness->setdefault("epoch", 1);
            freshness->set("latest_proven_live_monotonic", now());
            freshness->set("post_expiry_confirmed", true);
            freshness->set("current_epoch_stale", false);
            return true;
        };
        s.invalidate_settlement_balance_context = [](SettlementCycle*, const std::string&) {};
        s.record_connection_stability_failure = [](const std::string&, const json&) {};
        s.probe_target_application_availability = [](bool) { return json{{"available", true}}; };
        s.refresh_page = [this](std::string_view, std::string_view, SettlementCycle*) {
            ++refreshes;
            refresh(driver());
            wait_for_trade_configuration_ready(driver(), 5.0);
            return true;
        };
        s.confirm_page_unavailable_after_short_recovery = [](SettlementCycle&, const json&) { return false; };
        s.run_extended_page_unavailable_recovery = [](SettlementCycle&) {};
        s.read_expanded_trade_card_with_diagnostics = [this](const std::string& tab, double timeout) {
            ++card_reads;
            return read_expanded_trade_card_with_diagnostics(driver(), tab, timeout);
        };
        s.read_expanded_trade_cards = [this](const std::string& tab, std::size_t first, std::size_t count,
                                             double timeout) {
            return read_expanded_trade_cards(driver(), tab, first, count, timeout);
        };
        s.closed_validation_view = [this](json& diagnostics, const std::function<void()>& body) {
            closed_validation_view(driver(), diagnostics, body);
        };
        s.closed_view_owned = [this] { return closed_view_owned(driver()); };
        s.driver_identity = [this]() -> const void* { return &driver(); };
        s.ensure_closed_trades_view = [this](double timeout) { return ensure_closed_trades_view(driver(), timeout); };
        s.trade_status_pause_on_ui = [] {};
        s.show_warning_with_link = [this](const std::string& title, const std::string&) { alerts.push_back(title); };
        w.outcome._queue_gui_task = [this](std::function<void()> task) { queued.push_back(std::move(task)); };
    }

    // Places a call of 10 through the order road and hands it over after its expiry.
    SettlementCycle place(const std::string& trade_id, const char* outcome) {
        server_->account().force_next_outcome(outcome);
        const double rate = panel["trade_percent"].get<double>();
        SettlementCycle cycle = open_cycle(trade_id, 1, ORDER_SECONDS);
        EXPECT_TRUE(place_trade(w)) << cycle.snapshot().dump();
        cycle.set("precomputed_outcomes", json{{"win", {{"profit", python_round(10.0 * rate, 2)}}},
                                               {"draw", {{"profit", 0.0}}},
                                               {"loss", {{"profit", 0.0}}}});
        return cycle;
    }

    // Watches the balance until expiry as the wait phase does; with `settled`, until the page
    // settled the order too (the card and the credit follow as the account's faults say).
    void expire(SettlementCycle& cycle, bool settled = true) {
        const double expiry = submitted_value(cycle, "expected_expiry_monotonic").get<double>();
        while (now() < expiry + 0.3) {
            observe_trade_balance_during_wait(w, cycle);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (settled && std::chrono::steady_clock::now() < give_up) {
            const auto ledger = server_->account().ledger();
            if (!ledger.empty() && ledger.back().outcome) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        cycle.set("lifecycle_phase", "POST_EXPIRY_SETTLEMENT");
    }

    SettlementCycle place_and_expire(const std::string& trade_id, const char* outcome) {
        SettlementCycle cycle = place(trade_id, outcome);
        expire(cycle);
        return cycle;
    }

    // A press can be taken as placed before the page's order request reached the server (on a
    // loaded machine its deduction shows late), so the ledger may not hold it yet: waits for it.
    std::int64_t last_order_id() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const auto ledger = server_->account().ledger();
            if (!ledger.empty()) return ledger.back().order_id;
            if (std::chrono::steady_clock::now() >= give_up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no order reached the page";
        return -1;
    }

    // The page follows the account on its own poll: waits until the trades list shows `count` cards.
    void wait_for_listed_cards(int count) {
        for (int i = 0; i < 100; ++i) {
            if (eval("() => document.querySelectorAll('.deals-list__item').length") == count) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the trades list never showed " << count << " cards";
    }

    // Page-unavailability recovery by the real recovery units on this page: the facade's probe
    // with the fake page as the target, the controlled refresh, the confirmation and the extended
    // recovery, whose waits move the window's clock on (briefly waiting for real when short) and
    // call `during_recovery_wait`. Recovery reaches the episode, the pause and the context
    // re-acquisition of this window by name.
    void use_page_recovery() {
        recovery = std::make_unique<RecoveryTestWindow>();
        configure_recovery_for(*recovery);
        bind_settlement_freshness_operations(recovery->operations);
        ConnectionRecoveryDependencies d;
        const auto page = server_->trade_url();
        d.page_availability_probe = [page](BrowserSession& b, bool normal, const json& report,
                                           std::optional<double> timeout) {
            AvailabilityProbeOptions options;
            options.require_normal_view = normal;
            options.liveness_report = report;
            options.configuration_timeout = std::min(0.1, timeout.value_or(0.5));
            return page_detail::probe_target_application_availability(
                b, options, [page](const std::string& url) { return url == page; });
        };
        configure_connection_recovery_dependencies(d);
        recovery->controller = std::make_unique<PageUnavailableRecoveryController>(
            DEFAULT_PAGE_UNAVAILABLE_RECOVERY_POLICY, [this] { return now(); });
        recovery->page.wait = [this](double seconds) {
            skipped = skipped + seconds;
            if (seconds <= PAGE_RECOVERY_WAIT_STEP_SECONDS)
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            if (during_recovery_wait) during_recovery_wait();
        };
        auto& table = recovery->operations;
        table.bind("suspend_closed_validation_episode", [this](RecoveryWindow&, OperationArguments& a) -> std::any {
            return suspend_closed_validation_episode(w, *cycle_argument(a, 0),
                                                     text_argument(a, 1).value_or("target_application_unavailable"));
        });
        table.bind("resume_closed_validation_episode", [this](RecoveryWindow&, OperationArguments& a) -> std::any {
            return resume_closed_validation_episode(w, *cycle_argument(a, 0));
        });
        table.bind("reacquire_active_trade_recovery_context", [this](RecoveryWindow&, OperationArguments& a) -> std::any {
            return reacquire_active_trade_recovery_context(w, *cycle_argument(a, 0));
        });
        table.bind("pause_trade_reconciliation", [this](RecoveryWindow&, OperationArguments& a) -> std::any {
            pause_trade_reconciliation(w, *cycle_argument(a, 0), text_argument(a, 1).value_or(""));
            return {};
        });
        auto& s = w.settlement;
        s.probe_target_application_availability = [this](bool normal) {
            return probe_target_application_availability(*recovery, nullptr, normal);
        };
        s.refresh_page = [this](std::string_view phase, std::string_view reason, SettlementCycle* cycle) {
            ++refreshes;
            return refresh_varnix_after_failed_check(*recovery, std::string(phase), std::string(reason), 5.0, cycle);
        };
        s.confirm_page_unavailable_after_short_recovery = [this](SettlementCycle& cycle, const json& probe) {
            return confirm_page_unavailable_after_short_recovery(*recovery, probe, &cycle);
        };
        s.run_extended_page_unavailable_recovery = [this](SettlementCycle& cycle) {
            run_extended_page_unavailable_recovery(*recovery, &cycle);
        };
        s.page_unavailable_pause_active = [this] { return recovery->page.pause_active.load(); };
        // The session's market observation is not under test here.
        s.begin_session_market_observation_epoch = [](const std::string&) {};
        s.set_session_market_observation_asset = [](const json&, const std::string&) {};
    }

    std::recursive_mutex driver_access_lock;
    std::vector<std::function<void()>> queued;
    std::vector<std::string> alerts;
    std::unique_ptr<RecoveryTestWindow> recovery;
    std::function<void()> during_recovery_wait;
    std::atomic<double> skipped{0.0};
    bool skip_sleeps = false;
    int card_reads = 0;
    int refreshes = 0;
};

// The balance proves the win; the order's own Closed card, read once within the card read's time
// limit, confirms it.
TEST_F(SettlementOnPage, AWinIsSettledByTheBalanceAndItsOwnCardConfirmsIt) {
    SettlementCycle cycle = place_and_expire("S:1", "win");
    const json result = collect_trade_settlement_evidence(w, cycle);
    ASSERT_TRUE(result.is_object()) << cycle.snapshot().dump(1);
    EXPECT_EQ(card_reads, 1);
    const json check = cycle.get("settlement_controller")["closed_card_win_check"];
    EXPECT_EQ(check["status"], "card_attributed") << check.dump();
    EXPECT_EQ(check["card_outcome"], "win");
    EXPECT_EQ(result["outcome"], "win");
    EXPECT_EQ(result["verification"].get<std::string>().rfind("win_from_qualified_post_expiry_balance", 0), 0u);
    EXPECT_EQ(result["source"], "broker_balance");
    EXPECT_EQ(result["verified"], true);
    EXPECT_DOUBLE_EQ(result["profit"].get<double>(), python_round(10.0 * panel["trade_percent"].get<double>(), 2));
    EXPECT_DOUBLE_EQ(result["payout"].get<double>(), 10.0 + result["profit"].get<double>());
    EXPECT_EQ(cycle.get("settlement_balance_observation")["status"], "stable_mismatch");
    EXPECT_EQ(cycle.get("result_verified"), true);
    EXPECT_EQ(cycle.get("settlement_controller")["state"], "verified");
    EXPECT_FALSE(w.is_balance_reconciliation_pending);
}

// Money from outside, exactly a win's stake and profit, lands as the order settles as a loss: the
// balance alone shows a win, the order's own card a loss. The card vetoes the win: nothing is
// applied and the cycle waits for evidence; later checks keep it unapplied. A card that does not
// show within the card read's limit leaves the balance's proof as it is.
TEST_F(SettlementOnPage, TheOrdersOwnCardVetoesAWinTheBalanceAloneShows) {
    const double profit = python_round(10.0 * panel["trade_percent"].get<double>(), 2);
    server_->account().credit_from_outside_at_next_settlement(10.0 + profit);
    SettlementCycle cycle = place_and_expire("S:1", "loss");
    ASSERT_EQ(server_->account().ledger().back().outcome, std::optional<std::string>("loss"));
    EXPECT_TRUE(collect_trade_settlement_evidence(w, cycle).is_null());
    const json check = cycle.get("settlement_controller")["closed_card_win_check"];
    EXPECT_EQ(check["status"], "card_contradicts_win") << check.dump();
    EXPECT_EQ(check["card_outcome"], "loss");
    EXPECT_NE(cycle.get("result_verified"), true);
    EXPECT_TRUE(cycle.get("outcome").is_null());
    EXPECT_EQ(cycle.get("settlement_controller")["state"], "awaiting_integrity_evidence");
    EXPECT_EQ(cycle.get("trade_integrity_state"), "recovering_evidence");
    EXPECT_EQ(cycle.get("trade_integrity_reason"), "contradictory_settlement_evidence");
    EXPECT_TRUE(collect_trade_settlement_evidence(w, cycle).is_null()) << "a later check applied the win";
    EXPECT_NE(cycle.get("result_verified"), true);
    // The attribution dropped (as a Resume or a refresh drops it): the card is read again and
    // vetoes again, instead of the balance alone proving the win.
    auto controller = cycle.section("settlement_controller");
    ASSERT_TRUE(controller);
    for (const char* key : {"closed_card_attribution", "closed_card_trade_id", "closed_card_evidence"})
        controller->pop(key, nullptr);
    const int reads_before = card_reads;
    EXPECT_TRUE(collect_trade_settlement_evidence(w, cycle).is_null()) << "the win was applied once the card was dropped";
    EXPECT_GT(card_reads, reads_before);
    EXPECT_NE(cycle.get("result_verified"), true);
    EXPECT_EQ(cycle.get("settlement_controller")["closed_card_win_check"]["status"], "card_contradicts_win");

    start_case(json{{"tradesTab", "closed"}, {"durationSeconds", ORDER_SECONDS}, {"deductionDelayMs", 0}});
    bind_settlement();
    card_reads = 0;
    SettlementCycle hidden = place("S:2", "win");
    server_->account().hide_closed_card(last_order_id());
    expire(hidden);
    const json result = collect_trade_settlement_evidence(w, hidden);
    ASSERT_TRUE(result.is_object()) << hidden.snapshot().dump(1);
    EXPECT_EQ(result["outcome"], "win");
    const json unseen = hidden.get("settlement_controller")["closed_card_win_check"];
    EXPECT_EQ(unseen["status"], "card_not_attributed") << unseen.dump();
    EXPECT_GE(card_reads, 1);
    EXPECT_LE(unseen["seconds"].get<double>(), 3.5);
}

// The offer moves between the panel's read and the press and the page settles at the payout it
// took: a cent off the projection is accounted at the cent the account shows; a balance further off
// than the tolerance is no proof by itself, and the order's own Closed card, which carries its page
// order id and the payout the broker took, settles it at that payout, a win and a loss alike.
TEST_F(SettlementOnPage, APayoutMovedAtThePressIsAccountedAsTheBalanceShowsIt) {
    struct Case {
        const char* name;
        double points;  // the payout at the press against the panel's
        const char* outcome;
        bool balance_alone;  // the balance-first check proves it
    };
    const std::vector<Case> cases = {{"a cent less", -0.1, "win", true},
                                     {"a cent more", 0.1, "win", true},
                                     {"ten cents less", -1.0, "win", false},
                                     {"ten cents less, a loss", -1.0, "loss", true}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (index > 0) {
            start_case(json{{"tradesTab", "closed"}, {"durationSeconds", ORDER_SECONDS}, {"deductionDelayMs", 0}});
            bind_settlement();
        }
        const double read = panel["trade_percent"].get<double>();
        const double percent = python_round(read * 100.0 + c.points, 2);
        server_->account().move_payout_at_next_press(percent);
        SettlementCycle cycle = place_and_expire("S:" + std::to_string(++index), c.outcome);
        const FakeOrder order = server_->account().ledger().back();
        ASSERT_TRUE(order.settled_profit);
        EXPECT_DOUBLE_EQ(order.payout_percent, percent);
        json result = collect_trade_settlement_evidence(w, cycle);
        if (!c.balance_alone) {
            EXPECT_TRUE(result.is_null()) << result.dump();
            EXPECT_NE(cycle.get("result_verified"), true);
            EXPECT_EQ(cycle.get("broker_balance_reconciliation"), "unexpected_outcome_balance");
            EXPECT_TRUE(w.is_balance_reconciliation_pending);
            // The recovery reads the order's own card: the broker's payout settles it.
            skip_sleeps = true;
            recover_trade_result_before_state_update(w, cycle);
            skip_sleeps = false;
            result = cycle.get("trade_result");
            ASSERT_EQ(cycle.get("result_verified"), true) << cycle.snapshot().dump(1);
            EXPECT_FALSE(w.is_trade_reconciliation_paused);
        }
        ASSERT_TRUE(result.is_object()) << cycle.snapshot().dump(1);
        EXPECT_EQ(result["outcome"], c.outcome);
        const double profit = std::string(c.outcome) == "win" ? *order.settled_profit : 0.0;
        EXPECT_DOUBLE_EQ(result["profit"].get<double>(), profit);
        EXPECT_DOUBLE_EQ(cycle.get("profit").get<double>(), profit);
        if (std::string(c.outcome) == "win") {
            EXPECT_DOUBLE_EQ(result["payout"].get<double>(), python_round(10.0 + *order.settled_profit, 2));
        }
        EXPECT_FALSE(w.is_balance_reconciliation_pending);
        if (c.points != -1.0) continue;
        // Both payouts are kept with the reason: on the card's attribution and on the decision.
        const json attribution = cycle.get("settlement_controller")["closed_card_attribution"];
        EXPECT_EQ(attribution["matched"], true) << attribution.dump();
        EXPECT_DOUBLE_EQ(attribution["settlement_payout"]["read_before_press"].get<double>(), read);
        EXPECT_DOUBLE_EQ(attribution["settlement_payout"]["card"].get<double>(), percent / 100.0);
        EXPECT_EQ(attribution["settlement_payout"]["reason"], CARD_PAYOUT_REASON);
        const json decision = cycle.get("settlement_validation");
        EXPECT_EQ(decision["validated"], true);
        EXPECT_DOUBLE_EQ(decision["settlement_payout"]["card"].get<double>(), percent / 100.0);
        EXPECT_DOUBLE_EQ(decision["expected_balances"]["win"].get<double>(),
                         python_round(decision["expected_balances"]["draw"].get<double>() + 10.0 * percent / 100.0, 2));
    }
}

TEST_F(SettlementOnPage, ALossIsSettledByItsOwnCardAndALaterBalance) {
    SettlementCycle cycle = place_and_expire("S:1", "loss");
    call("setCardExpandMs", json::array({700}));  // slower than one poll of the card read
    const json result = collect_trade_settlement_evidence(w, cycle);
    ASSERT_TRUE(result.is_object()) << cycle.snapshot().dump(1);
    EXPECT_EQ(card_reads, 1);
    EXPECT_EQ(result["outcome"], "loss");
    EXPECT_EQ(result["verification"].get<std::string>().rfind("loss_from_balance_and_closed_card", 0), 0u);
    EXPECT_EQ(result["payout"], 0.0);
    EXPECT_EQ(result["profit"], 0.0);
    EXPECT_EQ(result["closed_card_outcome"], "loss");
    EXPECT_TRUE(result["closed_card_fingerprint"].is_string());
    EXPECT_EQ(cycle.get("settlement_balance_observation")["status"], "matched");
    EXPECT_EQ(record_value(cycle.get("settlement_freshness"), "closed_card_attributed"), true);
    EXPECT_EQ(w.previous_reconciled_trade_identity["last_attributed_closed_card"]["trade_id"], "S:1");
    EXPECT_FALSE(closed_view_owned(driver())) << "the view is released after the read";
}

TEST_F(SettlementOnPage, ThePreviousOrdersCardKeptFirstIsRefusedAndEachOrderGetsItsOwn) {
    SettlementCycle first = place_and_expire("S:1", "loss");
    ASSERT_TRUE(collect_trade_settlement_evidence(w, first).is_object());
    const auto first_order = last_order_id();
    // Accounting hands B0 on to the next order, with the card this order was attributed.
    ASSERT_TRUE(preserve_previous_reconciled_trade_identity(w, first));

    SettlementCycle second = place_and_expire("S:2", "loss");
    server_->account().keep_closed_card_first(first_order);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the page follows the account
    EXPECT_TRUE(collect_trade_settlement_evidence(w, second).is_null());
    EXPECT_EQ(second.get("broker_balance_reconciliation"), "closed_card_attribution_pending");
    const json attempt = second.get("settlement_controller")["closed_card_acquisition"];
    EXPECT_EQ(attempt["attribution_result"], "unresolved");
    EXPECT_EQ(attempt["attribution_rejection_reason"], "closed_card_order_id_unchanged_since_previous_trade");
    EXPECT_TRUE(w.is_balance_reconciliation_pending);

    // The card of the second order, alike in stake, payout and profit, is its own.
    server_->account().keep_closed_card_first(std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto controller = *second.section("settlement_controller");
    controller.set("last_closed_card_recovery_active_seconds", -10.0);  // the next attempt is due now
    const json result = collect_trade_settlement_evidence(w, second);
    ASSERT_TRUE(result.is_object()) << second.snapshot().dump(1);
    EXPECT_EQ(result["outcome"], "loss");
    EXPECT_NE(result["closed_card_fingerprint"], first.get("trade_result")["closed_card_fingerprint"]);
}

TEST_F(SettlementOnPage, ACardThatNeverShowsPausesTheOrderWithOneAlert) {
    SettlementCycle cycle = place_and_expire("S:1", "loss");
    server_->account().hide_closed_card(last_order_id());
    wait_for_listed_cards(0);
    skip_sleeps = true;  // the recovery's polls need no real waiting; the page's own reads still do
    recover_trade_result_before_state_update(w, cycle);
    EXPECT_EQ(card_reads, 3);
    // A refresh comes before each later attempt while the 15 s window still has room; a reload
    // slowed by a loaded machine can use up that room before the third attempt.
    EXPECT_GE(refreshes, 1);
    EXPECT_LE(refreshes, 2);
    EXPECT_EQ(cycle.get("settlement_controller")["closed_card_refresh_attempts"], refreshes);
    EXPECT_EQ(cycle.get("settlement_controller")["closed_card_recovery_limit"]["cause"], "attempt_limit");
    EXPECT_EQ(cycle.get("trade_integrity_reason"), "outcome_unresolved");
    EXPECT_TRUE(w.is_trade_reconciliation_paused);
    ASSERT_EQ(queued.size(), 1u);
    queued[0]();
    EXPECT_EQ(alerts, (std::vector<std::string>{TRADE_RECONCILIATION_PAUSE_TITLE}));
}

// An order placed by hand on the page while the order runs (a press of the page's own button, at
// the panel's stake and expiry, closing after the order as a loss): no outcome of the order
// explains the balance, and the hand order's card lies above the order's own, so the recovery
// pauses the order with its alert and the terminal says so. Resume looks for the order's own card
// further down the Closed list and checks the balance against it and the hand order's card: the
// order's result is recorded, with no second pause, and the terminal says it resumed. A hand twin
// of the order's details leaves two cards that fit it, and money from outside leaves a balance
// the cards do not explain: then nothing is recorded and the order pauses again.
TEST_F(SettlementOnPage, AHandOrderDuringTheOrderPausesItAndResumeProvesItFromItsOwnCard) {
    struct Case {
        const char* name;
        const char* hand_direction;
        double outside_credit;
        const char* refusal;  // the proof's reason when it proves nothing
        int cards_above = 0;  // closed cards of other orders laid over the order's own
    };
    const Case cases[] = {
        {"a hand order of the other direction", "put", 0.0, nullptr},
        {"a hand twin of the order's details", "call", 0.0, "closed_card_ambiguous"},
        {"a hand order and money from outside", "put", 5.0, "balance_not_explained"},
        // The proof reads the 100 newest cards: one that fits further down might have a twin there.
        {"its card beyond the cards read", "put", 0.0, "closed_card_beyond_read", 100},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            start_case(json{{"tradesTab", "closed"}, {"durationSeconds", ORDER_SECONDS}, {"deductionDelayMs", 0}});
            bind_settlement();
            queued.clear();
            alerts.clear();
        }
        first = false;
        server_->account().script_outcomes({"loss"});  // the hand order's, after the order's own
        SettlementCycle cycle = place("S:1", "win");
        server_->account().press_order_button(c.hand_direction);
        ASSERT_EQ(ledger_of(2).size(), 2u) << "the hand order did not reach the page";
        ASSERT_TRUE(server_->account().ledger()[1].by_hand);
        // The session's accounting states of the order, as the cycle projects them before the press.
        w.outcome.project_next_trade_direction = [](json&, const std::string&) {};
        cycle.set("precomputed_outcomes", precompute_trade_outcomes(w, cycle));
        expire(cycle);
        wait_for_listed_cards(2);
        for (int i = 0; i < c.cards_above; ++i)
            call("addClosedTrade", json::array({json{{"direction", "put"}, {"stake", 3}, {"result", "loss"}}}));
        if (c.outside_credit > 0) server_->account().credit_from_outside(c.outside_credit);
        skip_sleeps = true;
        std::string terminal;
        {
            TerminalCapture capture(terminal);
            recover_trade_result_before_state_update(w, cycle);
        }
        ASSERT_TRUE(w.is_trade_reconciliation_paused) << cycle.snapshot().dump(1);
        ASSERT_EQ(queued.size(), 1u);
        queued[0]();
        EXPECT_EQ(alerts, (std::vector<std::string>{TRADE_RECONCILIATION_PAUSE_TITLE}));

        int journal_writes = 0;
        w.placement.write_trade_journal = [&](SettlementCycle&) { ++journal_writes; };
        w.settlement.resolve_trade_result_phase = [this](SettlementCycle& again) {
            return recover_trade_result_before_state_update(w, again);
        };
        w.settlement.evaluate_trade_cycle_completion = [](SettlementCycle& done) { return done; };
        // The session's market observation and the liveness monitor are not under test here.
        w.settlement.begin_session_market_observation_epoch = [](const std::string&) {};
        w.settlement.set_session_market_observation_asset = [](const json&, const std::string&) {};
        w.settlement.check_page_liveness = [](SettlementCycle&) { return json{{"status", "live"}}; };
        w.is_paused = false;
        bool resumed = false;
        {
            TerminalCapture capture(terminal);
            resumed = resume_paused_trade_reconciliation(w);
        }
        skip_sleeps = false;
        // The pending order is this very record: the proof's record is on it either way.
        const json proof = cycle.get("closed_list_proof");
        EXPECT_NE(terminal.find("[VARNIX] PAUSED | Varnix has paused"), std::string::npos) << terminal;
        if (c.refusal) {
            EXPECT_FALSE(resumed);
            EXPECT_EQ(proof["status"], "not_proven") << proof.dump(1);
            EXPECT_EQ(proof["reason"], c.refusal) << proof.dump(1);
            EXPECT_NE(cycle.get("result_verified"), true) << "an order proven from a card not surely its own";
            EXPECT_EQ(journal_writes, 0);
            EXPECT_TRUE(w.is_trade_reconciliation_paused);
            EXPECT_EQ(queued.size(), 2u) << "the order paused again without its alert";
            EXPECT_EQ(terminal.find("[VARNIX] RESUMED | "), std::string::npos) << terminal;
            continue;
        }
        ASSERT_TRUE(resumed) << cycle.snapshot().dump(1);
        const auto ledger = server_->account().ledger();
        ASSERT_TRUE(ledger[0].settled_profit);
        EXPECT_EQ(cycle.get("outcome"), "win");
        EXPECT_EQ(cycle.get("result_verified"), true);
        EXPECT_EQ(cycle.get("result_source"), "closed_card");
        EXPECT_DOUBLE_EQ(cycle.get("profit").get<double>(), *ledger[0].settled_profit);
        EXPECT_EQ(proof["status"], "proven") << proof.dump(1);
        ASSERT_EQ(proof["other_orders"].size(), 1u) << proof.dump(1);
        EXPECT_EQ(proof["other_orders"][0]["direction"], "Put");  // as its card shows it
        EXPECT_DOUBLE_EQ(proof["other_orders_effect"].get<double>(), -10.0);
        EXPECT_NEAR(proof["balance"].get<double>(), server_->account().balance(), 1e-9);
        EXPECT_EQ(journal_writes, 1);
        EXPECT_FALSE(w.is_trade_reconciliation_paused);
        EXPECT_FALSE(w.pending_trade_reconciliation_cycle);
        EXPECT_EQ(queued.size(), 1u) << "Resume paused the order again";
        EXPECT_NE(terminal.find("[VARNIX] RESUMED | "), std::string::npos) << terminal;
    }
}

TEST_F(SettlementOnPage, ACreditSixSecondsLateIsWaitedForAndSettlesOnALaterCheck) {
    auto faults = server_->account().faults();
    faults.credit_delay_ms = 6000;
    server_->account().set_faults(faults);
    SettlementCycle cycle = place_and_expire("S:1", "win");
    const double settled_at = now();

    // Right after expiry the balance still shows the stake gone: no outcome is decided from it.
    EXPECT_TRUE(collect_trade_settlement_evidence(w, cycle).is_null());
    EXPECT_LT(now() - settled_at, 6.0) << "the first check ends before the credit";
    EXPECT_EQ(cycle.get("result_verified"), false);
    EXPECT_TRUE(cycle.get("outcome").is_null());
    EXPECT_TRUE(is_unresolved_broker_balance_reconciliation_state(cycle.get("broker_balance_reconciliation")))
        << cycle.get("broker_balance_reconciliation");
    EXPECT_TRUE(w.is_balance_reconciliation_pending);

    // The recovery's later checks see the credit and settle the win.
    recover_trade_result_before_state_update(w, cycle);
    ASSERT_EQ(cycle.get("result_verified"), true) << cycle.snapshot().dump(1);
    EXPECT_EQ(cycle.get("outcome"), "win");
    EXPECT_EQ(cycle.get("recovery_status"), "recovered");
    EXPECT_DOUBLE_EQ(cycle.get("payout").get<double>(), 10.0 + python_round(10.0 * panel["trade_percent"].get<double>(), 2));
    EXPECT_NEAR(cycle.get("actual_final_balance").get<double>(), server_->account().balance(), 1e-9);
    EXPECT_FALSE(w.is_trade_reconciliation_paused);
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(ledger_of(1).back().outcome, std::optional<std::string>("win"));
}

TEST_F(SettlementOnPage, AnOrderNeverPlacedEndsAsAnEmptySubmission) {
    // The program's refresh and freshness proofs: each proof, the post-card one too, opens an epoch.
    use_page_recovery();
    server_->account().ignore_next_press(1);
    SettlementCycle cycle = place("S:1", "loss");
    expire(cycle, false);
    ASSERT_TRUE(server_->account().ledger().empty());
    skip_sleeps = true;  // the recovery's polls need no real waiting; the page's own reads still do
    recover_trade_result_before_state_update(w, cycle);
    EXPECT_EQ(card_reads, 3);
    EXPECT_GE(refreshes, 1);
    EXPECT_EQ(cycle.get("settlement_controller")["closed_card_recovery_limit"]["cause"], "attempt_limit");
    const json recovery = cycle.get("submission_recovery");
    EXPECT_EQ(recovery["absence_confirmed"], true) << cycle.snapshot().dump(1);
    EXPECT_EQ(recovery["contradictory_exposure"], false);
    EXPECT_EQ(recovery["attempts"], 3);
    EXPECT_EQ(cycle.get("acceptance_status"), "no_exposure_established");
    EXPECT_EQ(cycle.get("action"), "retry_submission");
    EXPECT_EQ(cycle.get("submission_state"), "NO_EXPOSURE_ESTABLISHED");
    EXPECT_FALSE(w.is_trade_reconciliation_paused);
    EXPECT_TRUE(queued.empty()) << "an empty submission is no pause";
    EXPECT_TRUE(server_->account().ledger().empty());
}

TEST_F(SettlementOnPage, APageOutageOfMinutesSuspendsTheEpisodeWithoutUsingItsBudget) {
    use_page_recovery();
    SettlementCycle cycle = place_and_expire("S:1", "loss");
    const auto order = last_order_id();
    server_->account().hide_closed_card(order);  // the first attempt finds no card
    wait_for_listed_cards(0);
    // The next reload meets the outage: the server shows another page in the trading page's place.
    FakePlatformServer::RecoveryLevers outage;
    outage.other_page = true;
    server_->set_recovery_levers(outage);
    const double outage_minutes = 3.0;
    double outage_started = 0.0;
    during_recovery_wait = [&] {
        if (outage_started == 0.0) outage_started = now();
        if (now() - outage_started < outage_minutes * 60.0 || eval("() => document.title") != "Service notice") return;
        // The trading page is back with the order's card, its feed live.
        server_->set_recovery_levers({});
        auto faults = server_->account().faults();
        faults.hidden_closed_cards.erase(order);
        server_->account().set_faults(faults);
        load_fake_platform(*tab_, server_->trade_url());
        reset(json{{"feed", "paused"}, {"keepAccount", true}, {"tradesTab", "closed"}});
        call("startFeed", json::array({json{{"intervalMs", 20}}}));
    };
    skip_sleeps = true;
    const double started = now();
    recover_trade_result_before_state_update(w, cycle);

    EXPECT_GE(now() - started, outage_minutes * 60.0) << "the window's clock went through the outage";
    ASSERT_EQ(cycle.get("result_verified"), true) << cycle.snapshot().dump(1);
    EXPECT_EQ(cycle.get("outcome"), "loss");
    EXPECT_EQ(cycle.get("recovery_status"), "recovered");
    json controller = cycle.get("settlement_controller");
    EXPECT_EQ(controller["closed_validation_page_unavailable_interruptions"], 1) << controller.dump(1);
    json suspension = controller["closed_recovery_last_suspension"];
    ASSERT_TRUE(suspension.is_object()) << controller.dump(1);
    EXPECT_LT(suspension["active_elapsed_seconds"].get<double>(), CLOSED_CARD_RECOVERY_WINDOW_SECONDS);
    EXPECT_NEAR(suspension["remaining_seconds"].get<double>(),
                CLOSED_CARD_RECOVERY_WINDOW_SECONDS - suspension["active_elapsed_seconds"].get<double>(), 1e-9);
    // The resumed episode went on from the active time it had banked, outage excluded.
    ASSERT_TRUE(controller["closed_recovery_active_elapsed_seconds"].is_number()) << controller.dump(1);
    EXPECT_LT(controller["closed_recovery_active_elapsed_seconds"].get<double>(), CLOSED_CARD_RECOVERY_WINDOW_SECONDS);
    EXPECT_EQ(controller["closed_validation_status"], "completed");
    EXPECT_NE(controller["closed_card_recovery_exhausted"], true);
    EXPECT_EQ(controller["closed_card_acquisition_attempts"], 2);
    EXPECT_EQ(record_value(cycle.get("page_unavailable_recovery"), "state"), "requalified");
    EXPECT_FALSE(w.is_trade_reconciliation_paused);
    EXPECT_FALSE(recovery->page.pause_active);
    EXPECT_EQ(ledger_of(1).back().outcome, std::optional<std::string>("loss"));
}

}  // namespace
}  // namespace varnix::test
