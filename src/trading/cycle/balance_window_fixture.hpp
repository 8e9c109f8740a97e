// Test fixture: a trading window's balance ledger bound to doubles: a scripted balance display, a
// panel record (or a failing panel read), a payout reader, an event recorder and a clock that moves
// only when the ledger sleeps.
#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/app_errors.hpp"
#include "trading/cycle/balance_window.hpp"

namespace varnix {

template <class Window = BalanceWindow>
struct LedgerDoubles {
    using Json = nlohmann::ordered_json;

    double now = 1000.0;
    // The display's value at the current time; null: nothing shown.
    std::function<std::optional<double>(double)> display = [](double) { return 100.0; };
    int reads = 0;
    Json configuration = Json{{"asset", "EUR/USD"}, {"expiry", "00:00:30"}, {"payout_percentage", 0.92}};
    bool configuration_fails = false;
    std::optional<double> page_payout;
    int payout_reads = 0;
    std::vector<Json> events;
    int waits_begun = 0;
    int waits_cleared = 0;
    Window window;

    LedgerDoubles(const LedgerDoubles&) = delete;  // the doubles hold `this`
    LedgerDoubles& operator=(const LedgerDoubles&) = delete;
    LedgerDoubles() {
        window.trade_session_id = "S";
        window.trade_percent = 0.92;
        window.clock.monotonic = [this] { return now; };
        window.clock.perf_counter = [this] { return now; };
        // Whole microseconds, so that six polls of 0.15 s make exactly 0.75 s.
        window.clock.sleep = [this](double seconds) {
            now = static_cast<double>(std::llround(now * 1e6) + std::llround(seconds * 1e6)) / 1e6;
        };
        auto& ops = window.operations;
        ops.read_account_balance = [this](double, int) {
            ++reads;
            return display(now);
        };
        ops.read_trade_configuration_state = [this](double) -> Json {
            if (configuration_fails) throw BrowserAutomationError("Unable to read the trade configuration");
            return configuration;
        };
        ops.read_broker_payout_percentage = [this](double, int) {
            ++payout_reads;
            return page_payout;
        };
        ops.log_trade_session_event = [this](std::string_view type, std::string_view phase, const Json& data,
                                             std::string_view level) {
            events.push_back(Json{{"event_type", type}, {"phase", phase}, {"data", data}, {"level", level}});
        };
        ops.begin_balance_reconciliation_wait = [this](SettlementCycle&) { ++waits_begun; };
        ops.clear_balance_reconciliation_wait = [this] { ++waits_cleared; };
    }

    std::vector<Json> events_of(std::string_view type) const {
        std::vector<Json> found;
        for (const Json& event : events)
            if (event["event_type"] == type) found.push_back(event);
        return found;
    }
};

using LedgerFixture = LedgerDoubles<>;

}  // namespace varnix
