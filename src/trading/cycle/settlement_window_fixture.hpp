// Test fixture: a settlement window bound to doubles over the ledger's (a scripted balance display
// on a clock that moves only when the window sleeps): recovery's freshness proof, the page's Closed
// card (none unless scripted), the view, the refresh, the UI queue and the loop's phases, each
// counting its calls. The order is a call of 10.00 at 92 % on 100.00 that expired at 1060 s.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trading/cycle/balance_window_fixture.hpp"
#include "trading/cycle/settlement_window.hpp"
#include "trading/session/submitted_order_fixture.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix {

struct SettlementDoubles : LedgerDoubles<SettlementWindow> {
    using Json = nlohmann::ordered_json;

    int freshness_proofs = 0;
    int card_reads = 0;
    int refreshes = 0;
    bool refresh_ready = true;
    int stability_failures = 0;
    // The card the Closed tab shows first (null: none); the acquisition the page reports.
    std::function<Json()> card = [] { return Json(nullptr); };
    std::vector<std::function<void()>> queued;
    int paused_on_ui = 0;
    std::vector<std::string> warnings_shown;
    bool warning_fails = false;
    std::vector<std::string> process_warnings;
    int journal_writes = 0;

    SettlementDoubles() {
        now = 1070.0;
        display = [](double) { return 109.2; };
        window.runtime_id = "R";
        window.session_state = "active";
        window.trade_amount = 10.0;
        window.current_balance = 100.0;
        window.trade_capital = 100.0;
        window.starting_trade_capital = 100.0;
        window.starting_balance = 100.0;
        bind_settlement_operations(window);
        auto& s = window.settlement;
        s.establish_post_expiry_freshness = [this](SettlementCycle& cycle) {
            ++freshness_proofs;
            auto freshness = cycle.setdefault_section("settlement_freshness");
            freshness->set("latest_proven_live_monotonic", now);
            freshness->set("post_expiry_confirmed", true);
            freshness->set("current_epoch_stale", false);
            return true;
        };
        s.invalidate_settlement_balance_context = [](SettlementCycle* cycle, const std::string& reason) {
            if (!cycle) return;
            auto freshness = cycle->setdefault_section("settlement_freshness");
            freshness->set("balance_evidence_invalidated", true);
            freshness->set("context_invalidation_reason", reason);
        };
        s.record_connection_stability_failure = [this](const std::string&, const Json&) { ++stability_failures; };
        s.probe_target_application_availability = [](bool) { return Json{{"available", true}}; };
        s.refresh_page = [this](std::string_view, std::string_view, SettlementCycle*) {
            ++refreshes;
            return refresh_ready;
        };
        s.confirm_page_unavailable_after_short_recovery = [](SettlementCycle&, const Json&) { return false; };
        s.run_extended_page_unavailable_recovery = [](SettlementCycle&) {};
        s.begin_session_market_observation_epoch = [](const std::string&) {};
        s.set_session_market_observation_asset = [](const Json&, const std::string&) {};
        s.check_page_liveness = [](SettlementCycle&) { return Json{{"status", "live"}}; };
        s.read_expanded_trade_card_with_diagnostics = [this](const std::string& tab, double) {
            ++card_reads;
            const Json shown = card();
            return Json{{"card", shown},
                        {"acquisition",
                         {{"tab", tab},
                          {"tab_reached", true},
                          {"activation_verified", true},
                          {"card_present", shown.is_object()},
                          {"details_readable", shown.is_object()},
                          // What the page answers when the tab shows no card within the limit.
                          {"status", shown.is_object() ? "acquired" : "card_unavailable"},
                          {"error_type", shown.is_object() ? Json(nullptr) : Json("BrowserTimeoutError")}}}};
        };
        // The Closed list: the first card alone, as the tab shows it.
        s.read_expanded_trade_cards = [this](const std::string&, std::size_t first, std::size_t, double) {
            const Json shown = first == 0 ? card() : Json(nullptr);
            return Json{{"card_count", shown.is_object() ? 1 : 0},
                        {"cards", shown.is_object() ? Json::array({shown}) : Json::array()}};
        };
        s.closed_validation_view = [](Json& diagnostics, const std::function<void()>& body) {
            diagnostics["closed_validation_active"] = true;
            body();
            diagnostics["closed_validation_active"] = false;
        };
        s.closed_view_owned = [] { return false; };
        s.ensure_closed_trades_view = [](double) { return Json{{"activation_verified", true}}; };
        s.trade_status_pause_on_ui = [this] { ++paused_on_ui; };
        s.show_warning_with_link = [this](const std::string& title, const std::string& message) {
            if (warning_fails) throw std::runtime_error("no display");
            warnings_shown.push_back(title + ": " + message);
        };
        s.log_process_warning = [this](const std::string& text) { process_warnings.push_back(text); };
        window.outcome._queue_gui_task = [this](std::function<void()> task) { queued.push_back(std::move(task)); };
        window.placement.write_trade_journal = [this](SettlementCycle&) { ++journal_writes; };
    }

    // Runs the queued UI tasks, as the UI thread's pump would.
    void drain_ui() {
        auto tasks = std::move(queued);
        queued.clear();
        for (auto& task : tasks) task();
    }

    // The order after expiry, its stake deduction seen (unless `deducted` is false).
    SettlementCycle expired_order(const char* trade_id = "t1", bool deducted = true) const {
        SettlementCycle cycle(Json{
            {"trade_id", trade_id},
            {"trade_session_id", "S"},
            {"lifecycle_phase", "POST_EXPIRY_SETTLEMENT"},
            {"expected_post_placement_balance", 90.0},
            {"click_evidence", {{"requested", true}}},
            {"precomputed_outcomes",
             {{"win", {{"profit", 9.2}}}, {"draw", {{"profit", 0.0}}}, {"loss", {{"profit", 0.0}}}}},
            {"settlement_freshness", {{"epoch", 2}, {"post_expiry_confirmed", true}, {"current_epoch_stale", false}}},
            {"settlement_controller", {{"state", "created"}}},
        });
        cycle.set("submitted_trade_identity", SubmittedTradeIdentity(one_minute_call_fields(trade_id)));
        if (deducted) {
            cycle.set("placement_deduction_observed", true);
            cycle.set("placement_deduction_evidence",
                      Json{{"trade_id", trade_id}, {"balance", 90.0}, {"monotonic_timestamp", 1001.0}});
        }
        return cycle;
    }
};

}  // namespace varnix
