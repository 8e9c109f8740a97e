// Test and benchmark code: the session values Start commits for a Kelda session on the fake
// platform. Not for the program.
#pragma once

#include "window/trading_gui.hpp"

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

}  // namespace varnix::test
