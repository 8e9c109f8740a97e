// Test fixture: a trading window's money on Kelda's defaults (capital 50, base 1, "Tolka",
// martingale on, no limit, payout 0.92) with the outcome operations bound to recorders: text lines,
// pause status shown, reconciliation pauses, UI tasks queued, broker reconciliations asked.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "trading/session/money_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

struct KeldaMoney {
    MoneyWindow window;
    std::vector<std::string> lines;
    std::vector<std::string> pauses;
    int pause_status_shown = 0;
    int queued = 0;
    int reconciled = 0;

    KeldaMoney(const KeldaMoney&) = delete;  // the recorders hold `this`
    KeldaMoney& operator=(const KeldaMoney&) = delete;
    KeldaMoney() {
        window.current_balance = 50.0;
        window.trade_capital = 50.0;
        window.starting_trade_capital = 50.0;
        window.trade_amount = 1.0;
        window.base_amount = 1.0;
        window.trade_percent = 0.92;
        window.stack_method = "Tolka";
        window.martingale_profit = 0.0;
        window.martingale_limit = 0.0;
        window.target_profit = 10.0;
        window.trade_session_id = "S";
        auto& ops = window.outcome;
        ops.log_text = [this](std::string_view, const std::string& text) { lines.push_back(text); };
        ops.launch_pause_status = [this] { ++pause_status_shown; };
        ops.pause_trade_reconciliation = [this](SettlementCycle& cycle, const std::string& reason,
                                                const nlohmann::ordered_json&) {
            pauses.push_back(reason);
            cycle.set("action", "pause");
        };
        ops._queue_gui_task = [this](std::function<void()>) { ++queued; };
        ops.update_net_gain_loss_display = [] {};
        ops.reconcile_broker_balance_after_trade = [this](SettlementCycle&) { ++reconciled; };
    }

    bool logged(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
};

}  // namespace varnix
