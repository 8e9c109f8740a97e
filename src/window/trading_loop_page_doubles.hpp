// Test and benchmark code: the session values Start commits for a Kelda session on the fake
// platform, and a stand-in for settlement verification that takes the order's outcome from the
// broker balance once the order settled (a win and a draw move it up, a loss leaves it at the
// deduction). Not for the program.
#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "window/trading_gui.hpp"

namespace varnix {
// The tradeworks balance reader (its header's period table is not the window's).
std::optional<double> read_account_balance(BrowserSession& driver, double timeout, int retries);
}  // namespace varnix

namespace varnix::test {

// Capital, target, base 1, payout 0.92, 3-second orders, Oscillate, call; the session running.
inline void commit_kelda_session_values(TradingGUI& gui, double capital, double target) {
    gui.trade_session_id = "S";
    gui.trade_capital = capital;
    gui.target_profit = target;
    gui.base_amount = 1.0;
    gui.def_trade_percent = 0.92;
    gui.default_time_period = "S3";
    gui.stack_method = "Tolka";
    gui.martingale_profit = 0.0;
    gui.martingale_limit = 0.0;
    gui.trade_style = "Oscillate";
    gui.trade_type = "call";
    gui.platform_safety_checks_enabled = false;
    gui.is_running = true;
}

// The outcome from the broker balance, polled every `poll` seconds through `sleep` (50 polls at
// most); false when the balance could not be read.
inline bool settle_from_broker_balance(TradingGUI& gui, SettlementCycle& cycle, double poll,
                                       const std::function<void(double)>& sleep,
                                       const std::function<void()>& on_read = nullptr) {
    using Json = nlohmann::ordered_json;
    const double stake = submitted_value(cycle, "placed_amount").get<double>();
    const double before = cycle.get("pre_trade_balance").get<double>();
    std::optional<double> balance;
    for (int i = 0; i < 50; ++i) {
        balance = read_account_balance(*gui.driver_session(), 1.0, 1);
        if (on_read) on_read();
        if (balance && std::abs(*balance - (before - stake)) > 0.005) break;
        sleep(poll);
    }
    if (!balance) return false;
    const double change = std::round((*balance - before) * 100) / 100;
    const std::string outcome = change > 0 ? "win" : change == 0 ? "draw" : "loss";
    const double payout = std::round((change + stake) * 100) / 100;
    cycle.update(Json{{"outcome", outcome},
                      {"result_verified", true},
                      {"payout", payout},
                      {"profit", change},
                      {"actual_final_balance", *balance},
                      {"final_balance_trusted", true},
                      {"trade_result", Json{{"outcome", outcome},
                                            {"payout", payout},
                                            {"profit", change},
                                            {"verified", true},
                                            {"source", "broker_balance"}}}});
    return true;
}

}  // namespace varnix::test
