// Tests and benchmarks: the real page units bound onto a placement window (or a window derived from
// it) for one browser: the balance, panel and payout reads, the typing and read-back of the stake,
// the press, the Amount control's mode read and reset, the Closed tab as resting view, the demo checks against the given target page, and a
// recorder that keeps the events, the journal records and the counts of balance reads and typings;
// and the first attempt's cycle record of an order.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/app_errors.hpp"
#include "foundation/target_site.hpp"
#include "page/browser_session.hpp"
#include "page/navigation.hpp"
#include "page/session.hpp"
#include "page/trade_configuration.hpp"
#include "page/trade_history.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/tradeworks/page_readers.hpp"
#include "trading/tradeworks/stake_entry.hpp"
#include "trading/tradeworks/trade_history_reads.hpp"

namespace varnix {

struct PlacementPageRecorder {
    using Json = nlohmann::ordered_json;

    std::vector<Json> events;   // {event_type, data}
    std::vector<Json> journal;  // snapshots of the cycles written
    int balance_reads = 0;
    int typings = 0;
    // Runs just before the Closed tab is made the resting view (after the evidence capture).
    std::function<void()> before_resting_view;

    std::vector<Json> events_of(std::string_view type) const {
        std::vector<Json> found;
        for (const Json& event : events)
            if (event["event_type"] == type) found.push_back(event);
        return found;
    }
};

// Binds the page units; the recorder and the browser must outlive the window's use of them.
inline void bind_placement_page_units(PlacementWindow& w, BrowserSession& driver, const TargetSite& demo,
                                      PlacementPageRecorder& r) {
    using Json = nlohmann::ordered_json;
    auto& ledger = w.operations;
    ledger.read_account_balance = [&driver, &r](double timeout, int retries) {
        ++r.balance_reads;
        return read_account_balance(driver, timeout, retries);
    };
    ledger.read_trade_configuration_state = [&driver](double timeout) {
        return read_trade_configuration_state(driver, timeout);
    };
    ledger.read_broker_payout_percentage = [&driver](double timeout, int retries) {
        return read_broker_payout_percentage(driver, timeout, retries);
    };
    ledger.log_trade_session_event = [&r](std::string_view type, std::string_view, const Json& data, std::string_view) {
        r.events.push_back(Json{{"event_type", type}, {"data", data}});
    };
    auto& ops = w.placement;
    ops.has_unresolved_trade_reconciliation = [] { return false; };
    ops.enforce_demo_trade_mode = [&driver, demo] {
        if (!demo.is_page_url(current_url(driver))) throw VarnixRuntimeError("Demo trading page is not shown.");
        return true;
    };
    ops.ensure_varnix_ready_for_new_trade = [] { return true; };
    ops.enter_trade_amount = [&driver, &r](double amount) {
        ++r.typings;
        enter_trade_amount(driver, amount);
    };
    ops.get_current_trade_amount = [&driver] { return get_current_trade_amount(driver); };
    ops.wait_for_trade_amount_value = [&driver](double amount, double timeout) {
        return wait_for_trade_amount_value(driver, amount, timeout);
    };
    ops.enter_trade_on_demo_page = [&driver, demo](const std::string& direction) {
        return enter_trade_on_page(driver, direction, demo);
    };
    ops.ensure_closed_trades_view = [&driver, &r] {
        if (r.before_resting_view) r.before_resting_view();
        return ensure_closed_trades_view(driver);
    };
    ops.read_amount_control = [&driver] { return read_amount_control_state(driver); };
    ops.reset_amount_control = [&driver] { varnix::reset_amount_control(driver); };
    ops.stop_trading = [&w] { w.is_stopped = true; };
    ops.write_trade_journal = [&r](SettlementCycle& cycle) { r.journal.push_back(cycle.snapshot()); };
}

// Attempt 1 of cycle `index` of session S, a call of 10.00 on 100.00 with its intent, as the
// placement phase creates it.
inline SettlementCycle first_attempt_cycle(const std::string& trade_id, int index, int duration_seconds) {
    using Json = nlohmann::ordered_json;
    return SettlementCycle(Json{{"trade_id", trade_id},
                                {"logical_trade_id", trade_id},
                                {"cycle_index", index},
                                {"trade_session_id", "S"},
                                {"phase", "place_trade"},
                                {"action", "continue"},
                                {"direction", "call"},
                                {"placed_amount", 10.0},
                                {"placement_duration_seconds", duration_seconds},
                                {"submission_attempt", 1},
                                {"submission_state", "PENDING"},
                                {"submission_intent", Json{{"direction", "call"},
                                                           {"stake", 10.0},
                                                           {"progression", Json{{"martingale_steps", 0},
                                                                                {"num_losses", 0},
                                                                                {"num_cons_losses", 0},
                                                                                {"total_loss", 0.0},
                                                                                {"total_profit", 0.0},
                                                                                {"current_balance", 100.0}}}}}});
}

}  // namespace varnix
