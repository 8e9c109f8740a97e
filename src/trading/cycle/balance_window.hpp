// What the balance evidence ledger needs of the trading window: the window values it owns or reads
// (under the window's own field names), the page readers, the event log and the window operations
// of the broker-balance reconciliation wait, reached by name through a table of callables bound once
// by the window's binding step. Tests bind doubles and a clock that advances on sleep.
//
// Thread safety: everything here belongs to the trading worker while a session runs; the session
// reset writes the values before the worker starts. The two pending cycle slots are also read by
// the UI thread's pause alert check, so they lock themselves (settlement_cycle_slot.hpp), and the
// two reconciliation flags, which the window's gates read, are atomic.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trading/session/money_window.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/settlement_cycle_slot.hpp"

namespace varnix {

struct BalanceWindowOperations {
    using Json = nlohmann::ordered_json;

    // The displayed account balance, or nothing; page errors reach the caller.
    std::function<std::optional<double>(double timeout, int retries)> read_account_balance;
    // The trading panel's configuration record; BrowserAutomationError / BrowserSessionError on
    // page failures.
    std::function<Json(double timeout)> read_trade_configuration_state;
    // The payout rate shown on the page as a fraction, or nothing.
    std::function<std::optional<double>(double timeout, int retries)> read_broker_payout_percentage;
    // log_trade_session_event of the window.
    std::function<void(std::string_view event_type, std::string_view phase, const Json& data,
                       std::string_view level)>
        log_trade_session_event;
    // The broker-balance reconciliation wait's episode.
    std::function<void(SettlementCycle& cycle)> begin_balance_reconciliation_wait;
    std::function<void()> clear_balance_reconciliation_wait;
    // Says something to the user at once, an order open or not: a notice beside the window (title,
    // text) and the same text on the terminal. Queued; returns at once. Unbound: said nowhere.
    std::function<void(const std::string& title, const std::string& text)> notify_user;
};

// The balance fell by another amount at an order's press than the stake typed (the cause unknown).
inline constexpr const char* STAKE_NOT_AS_TYPED_TITLE = "Stake Not as Typed";

// The clock of the ledger: monotonic seconds (the clock of the cycle's expected expiry), the
// high-resolution counter of sample times, and the sleep between reads. Empty members use the
// steady clock and a real sleep.
struct BalanceWindowClock {
    std::function<double()> monotonic;
    std::function<double()> perf_counter;
    std::function<void(double seconds)> sleep;
};

struct BalanceWindow : MoneyWindow {
    using Json = nlohmann::ordered_json;

    // Owned by the ledger; the session reset clears the first four.
    std::optional<double> starting_balance;
    std::optional<std::string> balance;
    Json trusted_balance_chain_endpoint = nullptr;
    Json previous_reconciled_trade_identity = nullptr;
    double trade_balance_poll_interval_seconds = 1.0;

    // Read here, beside the money values (trade_percent, trade_session_id). The window's gates read
    // the two flags from the UI thread while the worker sets them, hence atomic.
    std::atomic<bool> is_trade_reconciliation_paused{false};
    // The cycle pending trade reconciliation, or none.
    SettlementCycleSlot pending_trade_reconciliation_cycle;

    // The reconciliation wait's values, written on the re-establishment after a refresh.
    std::atomic<bool> is_balance_reconciliation_pending{false};
    SettlementCycleSlot pending_broker_settlement_cycle;

    // The worker's pauses the rules prescribe between balance and card reads (polls, quiet
    // times), in seconds, summed since the window was made; a cycle records its share in its
    // timings as `prescribed_wait_time`.
    double prescribed_wait_seconds = 0.0;

    BalanceWindowClock clock;
    BalanceWindowOperations operations;
};

}  // namespace varnix
