// Test fixture: a trading window's money on Kelda's defaults (capital 50, base 1, "Tolka",
// martingale on, no limit, payout 0.92) with the outcome operations bound to recorders: text lines,
// pause status shown, reconciliation pauses, UI tasks queued, broker reconciliations asked; and
// the ladder the window goes through on those defaults.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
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

// One outcome of Kelda's ladder at the window's current stake, and the window's money after it.
struct KeldaLadderStep {
    const char* outcome;
    double balance;
    double next;
    int num_losses;
    int num_cons_losses;
    int martingale_steps;
    double total_loss;
};

// Two losses, the win that recovers them, then a draw.
inline const std::vector<KeldaLadderStep>& kelda_ladder() {
    static const std::vector<KeldaLadderStep> steps = {{"loss", 49.00, 1.09, 1, 1, 1, 1.00},
                                                       {"loss", 47.91, 2.27, 2, 2, 2, 2.09},
                                                       {"win", 50.00, 1.00, 0, 0, 0, 0.00},
                                                       {"draw", 50.00, 1.00, 0, 0, 0, 0.00}};
    return steps;
}

inline void expect_kelda_step(const MoneyWindow& w, const KeldaLadderStep& s) {
    SCOPED_TRACE(s.outcome);
    EXPECT_DOUBLE_EQ(*w.current_balance, s.balance);
    EXPECT_DOUBLE_EQ(*w.trade_amount, s.next);
    EXPECT_EQ(w.num_losses, s.num_losses);
    EXPECT_EQ(w.num_cons_losses, s.num_cons_losses);
    EXPECT_EQ(w.martingale_steps, s.martingale_steps);
    EXPECT_NEAR(w.total_loss, s.total_loss, 1e-9);
    EXPECT_EQ(w.trade_capital, w.current_balance);
}

}  // namespace varnix
