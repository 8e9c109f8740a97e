// Settlement of orders placed through the order road on the fake platform, in the binary's one
// headless Chromium: the balance settles a win without the Closed tab; a loss is settled only by its
// own card, read under the trade-view lock (even one slow to expand), and a later balance read; the previous order's card
// kept first is refused; a card that never shows exhausts the episode and pauses the order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/target_site.hpp"
#include "foundation/values.hpp"
#include "page/controls.hpp"
#include "page/navigation.hpp"
#include "page/page_components.hpp"
#include "page/trade_configuration.hpp"
#include "page/trade_history.hpp"
#include "page/view_ownership.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/broker_balance_reconciliation.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/cycle/reconciliation_pause.hpp"
#include "trading/cycle/settlement_verification.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/tradeworks/page_readers.hpp"
#include "trading/tradeworks/stake_entry.hpp"
#include "trading/tradeworks/trade_history_reads.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

constexpr int ORDER_SECONDS = 5;

double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class SettlementOnPage : public FakePlatformSuite {
public:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        PageComponents components;
        components.client = make_page_client_component();
        components.trade_configuration =
            std::make_shared<TradeConfigurationComponent>(tradeform::make_trade_configuration_component());
        components.trade_history = historyview::make_trade_history_component();
        register_page_components(components);
        server_->account().reset(100.0);
        reset(json{{"feed", "paused"},
                   {"keepAccount", true},
                   {"tradesTab", "closed"},
                   {"durationSeconds", ORDER_SECONDS},
                   {"deductionDelayMs", 0}});
        panel = read_trade_configuration_state(driver(), 5.0);
        bind();
    }
    void TearDown() override { register_page_components(PageComponents{}); }

    BrowserSession& driver() { return ChromiumEnvironment::browser(); }

    void bind() {
        const TargetSite demo(server_->trade_url(), server_->trade_url());
        w.trade_session_id = "S";
        w.runtime_id = "R";
        w.session_state = "active";
        w.trade_percent = panel["trade_percent"];
        w.trade_amount = 10.0;
        w.trade_type = "call";
        w.current_balance = 100.0;
        w.starting_trade_capital = 100.0;
        w.base_amount = 10.0;
        w.driver_access_lock = &driver_access_lock;
        bind_settlement_operations(w);
        auto& ledger = w.operations;
        ledger.read_account_balance = [this](double timeout, int retries) {
            ++balance_reads;
            return read_account_balance(driver(), timeout, retries);
        };
        ledger.read_trade_configuration_state = [this](double timeout) {
            return read_trade_configuration_state(driver(), timeout);
        };
        ledger.read_broker_payout_percentage = [this](double timeout, int retries) {
            return read_broker_payout_percentage(driver(), timeout, retries);
        };
        ledger.log_trade_session_event = [this](std::string_view type, std::string_view, const json& data,
                                                std::string_view) {
            events.push_back(json{{"event_type", type}, {"data", data}});
        };
        auto& ops = w.placement;
        ops.has_unresolved_trade_reconciliation = [] { return false; };
        ops.enforce_demo_trade_mode = [] { return true; };
        ops.current_page_is_demo_target = [this, demo] { return demo.is_page_url(current_url(driver())); };
        ops.ensure_varnix_ready_for_new_trade = [] { return true; };
        ops.enter_trade_amount = [this](double amount) { enter_trade_amount(driver(), amount); };
        ops.get_current_trade_amount = [this] { return get_current_trade_amount(driver()); };
        ops.wait_for_trade_amount_value = [this](double amount, double timeout) {
            return wait_for_trade_amount_value(driver(), amount, timeout);
        };
        ops.enter_trade = [this](const std::string& direction) { return enter_trade(driver(), direction); };
        ops.ensure_closed_trades_view = [this] { return ensure_closed_trades_view(driver()); };
        ops.stop_trading = [this] { w.is_stopped = true; };
        ops.write_trade_journal = [](SettlementCycle&) {};
        auto& s = w.settlement;
        // Recovery's freshness proof: the page answered now, after expiry, in the current epoch.
        s.establish_post_expiry_freshness = [](SettlementCycle& cycle) {
            auto freshness = cycle.setdefault_section("settlement_freshness");
            freshness->setdefault("epoch", 1);
            freshness->set("latest_proven_live_monotonic", steady_now());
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

    // Places a call of 10 through the order road, watches the balance until expiry as the wait
    // phase does, and hands the cycle over to settlement.
    SettlementCycle place_and_expire(const std::string& trade_id, const char* outcome) {
        server_->account().force_next_outcome(outcome);
        const double rate = panel["trade_percent"].get<double>();
        SettlementCycle cycle(json{{"trade_id", trade_id},
                                   {"logical_trade_id", trade_id},
                                   {"cycle_index", 1},
                                   {"trade_session_id", "S"},
                                   {"phase", "place_trade"},
                                   {"action", "continue"},
                                   {"direction", "call"},
                                   {"placed_amount", 10.0},
                                   {"placement_duration_seconds", ORDER_SECONDS},
                                   {"submission_attempt", 1},
                                   {"submission_state", "PENDING"}});
        w._active_balance_lifecycle = cycle;
        w._trade_amount_prepared = true;
        w.trade_cycle_index = 1;
        EXPECT_TRUE(place_trade(w)) << cycle.snapshot().dump();
        cycle.set("precomputed_outcomes", json{{"win", {{"profit", python_round(10.0 * rate, 2)}}},
                                               {"draw", {{"profit", 0.0}}},
                                               {"loss", {{"profit", 0.0}}}});
        const double expiry = submitted_value(cycle, "expected_expiry_monotonic").get<double>();
        while (steady_now() < expiry + 0.3) {
            observe_trade_balance_during_wait(w, cycle);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The page settles at its own expiry; the card and the credit follow at once.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            const auto ledger = server_->account().ledger();
            if (!ledger.empty() && ledger.back().outcome) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        cycle.set("lifecycle_phase", "POST_EXPIRY_SETTLEMENT");
        return cycle;
    }

    std::int64_t last_order_id() { return server_->account().ledger().back().order_id; }

    json panel;
    SettlementWindow w;
    std::recursive_mutex driver_access_lock;
    std::vector<json> events;
    std::vector<std::function<void()>> queued;
    std::vector<std::string> alerts;
    int balance_reads = 0;
    int card_reads = 0;
    int refreshes = 0;
};

TEST_F(SettlementOnPage, AWinIsSettledByTheBalanceWithoutTheClosedTab) {
    SettlementCycle cycle = place_and_expire("S:1", "win");
    const json result = collect_trade_settlement_evidence(w, cycle);
    ASSERT_TRUE(result.is_object()) << cycle.snapshot().dump(1);
    EXPECT_EQ(card_reads, 0);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    recover_trade_result_before_state_update(w, cycle);
    EXPECT_EQ(card_reads, 3);
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(cycle.get("settlement_controller")["closed_card_recovery_limit"]["cause"], "attempt_limit");
    EXPECT_EQ(cycle.get("trade_integrity_reason"), "outcome_unresolved");
    EXPECT_TRUE(w.is_trade_reconciliation_paused);
    ASSERT_EQ(queued.size(), 1u);
    queued[0]();
    EXPECT_EQ(alerts, (std::vector<std::string>{TRADE_RECONCILIATION_PAUSE_TITLE}));
}

}  // namespace
}  // namespace varnix::test
