// Internal to the settlement units of this folder: the window's clock, its event log, number
// readings, outcome and failure kinds, and the settlement controller section, shared by settlement
// verification, the Closed card, the balance wait, the pause and the loop.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/app_errors.hpp"
#include "foundation/values.hpp"
#include "trading/cycle/direction_window.hpp"
#include "trading/cycle/settlement_window.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix::settlement_support {

using Json = nlohmann::ordered_json;

// The phase of the result recovery a settlement enters when the Closed card cannot be read.
inline constexpr const char* RESULT_RECOVERY = "result_recovery";

// A failure of the browser or of its session (the page is gone or cannot be driven).
inline bool is_browser_failure(const std::exception& error) {
    return dynamic_cast<const BrowserAutomationError*>(&error) || dynamic_cast<const BrowserSessionError*>(&error);
}

inline double monotonic(const BalanceWindow& window) {
    if (window.clock.monotonic) return window.clock.monotonic();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double perf_counter(const BalanceWindow& window) {
    if (window.clock.perf_counter) return window.clock.perf_counter();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A pause the rules prescribe (a poll or a quiet time between balance or card reads): the time it
// really took is added to the window's `prescribed_wait_seconds`.
inline void sleep_for(BalanceWindow& window, double seconds) {
    if (seconds <= 0) return;
    const double started = perf_counter(window);
    if (window.clock.sleep) {
        window.clock.sleep(seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    window.prescribed_wait_seconds += perf_counter(window) - started;
}

// A finite number, booleans excluded.
inline std::optional<double> number_of(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// A count kept in a record; 0 when absent.
inline int whole(const Json& value) { return static_cast<int>(to_int(value).value_or(0)); }

inline Json cents_or_null(const Json& value) {
    const auto number = number_of(value);
    return number ? Json(python_round(*number, 2)) : Json(nullptr);
}

template <class Operation>
const Operation& op(const Operation& operation, std::string_view name) {
    return window_operation(operation, name);
}

inline void log_event(BalanceWindow& window, std::string_view type, std::string_view phase, const Json& data = nullptr,
                      std::string_view level = "INFO") {
    op(window.operations.log_trade_session_event, "log_trade_session_event")(type, phase, data, level);
}

inline Json trade_id_of(const SettlementCycle& cycle) { return submitted_value(cycle, "trade_id"); }

// The live settlement controller of the cycle (created when absent).
inline SettlementRecord controller_of(SettlementCycle& cycle) { return *cycle.setdefault_section("settlement_controller"); }

// Appends `value` to the list under `key` in place (a new list when the key holds none) and keeps
// the newest `limit` entries: the older ones are never copied.
inline void append_newest(SettlementRecord& record, std::string_view key, Json value, std::size_t limit) {
    const auto append = [&](Json& list) {
        if (!list.is_array()) list = Json::array();
        list.push_back(std::move(value));
        if (list.size() > limit)
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
    };
    if (!record.edit(key, append)) {
        Json list = Json::array();
        append(list);
        record.set(key, std::move(list));
    }
}

inline Json controller_value(const SettlementCycle& cycle, std::string_view key) {
    // One key of the live section, not a copy of the whole controller to read it from.
    const std::optional<SettlementRecord> controller = cycle.section("settlement_controller");
    return controller ? controller->get(key) : Json(nullptr);
}

// Whether the Closed-card recovery of this settlement has begun.
inline bool episode_started(const SettlementCycle& cycle) {
    return !controller_value(cycle, "closed_recovery_started_monotonic").is_null();
}

// The window's live flags: the bound readers, else the plain values.
inline bool is_running(const SettlementWindow& window) {
    return window.settlement.is_running ? window.settlement.is_running() : window.is_running;
}
inline bool is_stopped(const SettlementWindow& window) {
    return window.settlement.is_stopped ? window.settlement.is_stopped() : window.is_stopped;
}
inline bool stop_requested(const SettlementWindow& window) {
    return window.settlement.stop_trading_requested ? window.settlement.stop_trading_requested()
                                                    : window._stop_trading_requested;
}
inline bool page_unavailable_pause_active(const SettlementWindow& window) {
    return window.settlement.page_unavailable_pause_active ? window.settlement.page_unavailable_pause_active()
                                                           : window.page_unavailable_pause_active;
}

// The order's pending-settlement wait: the window holds the cycle and its next order back.
inline void hold_for_settlement(SettlementWindow& window, SettlementCycle& cycle) {
    window.is_balance_reconciliation_pending = true;
    window.pending_broker_settlement_cycle = cycle;
}

}  // namespace varnix::settlement_support
