// Closing the trading window, its shutdown at close or process exit, and the guards of every
// order: the demo-page enforcement and the two terminal status tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/target_site.hpp"
#include "foundation/time_text.hpp"

namespace varnix {

class TradingGUI;

inline constexpr const char* DEMO_NEEDS_BROWSER_MESSAGE = "Demo trading requires an active browser session.";
inline constexpr double DEMO_NAVIGATION_TIMEOUT_SECONDS = 15.0;

// What the close says while an order is open, and the order as it names it ("CALL 1.00, expires
// at 19:23:05").
inline constexpr const char* EXIT_NOW_WHILE_WAITING_MESSAGE =
    "Varnix is waiting for the open order to settle before it closes this window.\n\nClose it now? The order's "
    "result is then looked for on the trading page's Closed list when a trading window next opens.";
// An exit signal's wait for the open orders: past their latest expiry, this long for the
// settlement and its proof (the close itself waits for the session's end).
inline constexpr double OPEN_ORDER_SETTLE_ALLOWANCE_SECONDS = 180.0;
inline constexpr int OPEN_ORDER_POLL_MS = 200;
// How long the close waits for an order being pressed as it was asked to reach its record.
inline constexpr double PRESS_RECORD_WAIT_SECONDS = 30.0;
// The notice of a close whose wait ended with the order still unproven.
inline constexpr const char* ORDER_RESULT_NOT_RECORDED_TITLE = "Order Result Not Recorded";

// How the wait for the open orders ended: `how` is "settled" (every result recorded),
// "session_ended" (the session ended another way first, `reason` says how, `left` the orders
// without a result), "user_insisted", "browser_closed" or "wait_limit" (a signal's deadline).
struct OpenOrderWaitEnd {
    std::string how;
    std::string reason;
    std::vector<nlohmann::ordered_json> left;
};

// UI thread: the window's close request. With an order open the question names it and offers to
// wait for its settlement, exit at once, or stay.
void on_close(TradingGUI& gui);
// An order past its expiry is not called open: its result is not proven, and the line says why.
std::string open_order_exit_message(const std::vector<nlohmann::ordered_json>& orders, UtcTime now = utc_now());
std::string describe_open_order(const nlohmann::ordered_json& order, UtcTime now = utc_now());
// "19:23:05" of a date-time text as written ("2026-12-24T19:23:05.123+01:00"): the clock it was
// recorded in.
std::optional<std::string> clock_of_day(const std::string& text);
// UI thread: stops the session as Stop does (its worker settles and proves the open order and ends
// the session "application_closed"; new orders stay held), then runs `then` on the UI thread once
// every order's result is recorded, the session ended without it, the user insisted
// (`_close_insisted`), the browser closed, or `limit_seconds` (when given) passed. The UI keeps
// answering meanwhile; a close request during the wait asks whether to exit at once.
void close_after_open_orders(TradingGUI& gui, std::function<void(const OpenOrderWaitEnd&)> then,
                             std::optional<double> limit_seconds = std::nullopt);
// Why the session's open orders have no result: the reconciliation pause's reason, or how the
// session ended.
std::string unproven_order_reason(TradingGUI& gui);
bool restore_launcher(TradingGUI& gui);
// The idempotent shutdown. `in_background` hands the browser's quit to a worker so the UI thread
// is back at once (the window's own close); the exit handler quits it before returning.
void close_browser(TradingGUI& gui);
void _close_browser(TradingGUI& gui, bool in_background);
void register_exit_function(TradingGUI& gui);
// UI thread, for an exit signal: every window of the run with an order open stops its session after
// that order as its close's wait does, and says so on the terminal; `all_closed` runs once they have
// all ended. False when none had an order open (nothing waits, `all_closed` is not called).
bool close_windows_after_open_orders(std::function<void()> all_closed);
// Ends every such wait at once (a second signal).
void insist_on_closing();

// Trading worker.
bool enforce_demo_trade_mode(TradingGUI& gui);
bool check_trade_status(TradingGUI& gui);
bool win_status(TradingGUI& gui);
bool loss_status(TradingGUI& gui);
void _queue_trade_status_ui(TradingGUI& gui, std::function<void()> task);

void bind_gui_runtime_flow();

}  // namespace varnix
