// Test fixture: a whole trading window for the loop, on Kelda's defaults (capital 50, base 1,
// payout 0.92, 3-second orders), bound to doubles: a broker whose balance drops by the stake at
// the press and settles at expiry by a scripted outcome, a settlement check that reads that
// outcome, a journal and an event log that record, and a clock that moves only when the worker
// sleeps or the sampler waits.
#pragma once

#include <cmath>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/app_errors.hpp"
#include "trading/cycle/balance_window_fixture.hpp"
#include "trading/cycle/direction_window_fixture.hpp"
#include "trading/cycle/trading_loop_window.hpp"
#include "trading/session/outcome_application.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/price_sampler.hpp"

namespace varnix {

struct LoopDoubles : LedgerDoubles<TradingLoopWindow> {
    using Json = nlohmann::ordered_json;

    // The broker.
    double broker = 100.0;
    std::optional<double> input;
    struct Order {
        std::string direction;
        double stake;
        double expires_at;
        std::string outcome;
        bool settled = false;
        Json expiry = nullptr;  // the panel's at the press
    };
    std::vector<Order> ledger;
    std::deque<std::string> outcomes;  // scripted, in order; "win" when empty
    bool click_raises = false;
    // The address the page shows once a press was handled, when the press itself moved it off the
    // demo page; nothing: the press leaves the page where it was.
    std::optional<std::string> press_moves_page_to;

    // What the loop wrote.
    std::vector<Json> journal;
    std::vector<Json> cycle_events;
    std::vector<double> sample_times;
    std::vector<double> sleeps;
    std::vector<std::string> texts;
    std::vector<std::string> lifecycle_seen;
    // Loop-head answers.
    bool connection_stable = true;
    std::optional<double> capital_answer = 50.0;
    bool sync_fails = false;
    int sync_calls = 0;
    // The page does not take the period the sync asks for.
    bool page_keeps_its_expiry = false;
    // The panel's Amount control: in dollars, or in a share of the balance; whether its reset to
    // dollars works, and the resets asked.
    bool amount_in_dollars = true;
    bool amount_reset_works = true;
    int amount_resets = 0;
    // What the user was told while the session waits (title, text).
    std::vector<std::pair<std::string, std::string>> told;
    std::vector<bool> told_paused;  // each told as a pause, or not
    std::vector<std::string> withdrawn;  // the notices closed, by title
    // The answer of a sync by its number (1: the set-up's); unset or null: the plain answer.
    std::function<Json(int call)> sync_answer;
    // The settlement check advances the balance chain itself (as a trusted final balance does).
    bool chain_advanced_at_settlement = true;
    // The sampler reads a price (true) or nothing.
    bool sampler_reads = true;
    int resumes = 0;
    std::function<std::optional<SettlementCycle>()> resume;
    std::function<bool()> balance_resume = [] { return true; };
    // Called once per sleep with the new time (tests press Stop there).
    std::function<void(double)> on_sleep;
    test::TestWindow direction_doubles;

    LoopDoubles() {
        auto& w = window;
        w.bot_plan = "kelda";
        w.trade_session_id = "S";
        w.trade_capital = 50.0;
        w.base_amount = 1.0;
        w.def_trade_percent = 0.92;
        w.target_profit = 1.0;
        w.stack_method = "Tolka";
        w.martingale_profit = 0.0;
        w.martingale_limit = 0.0;
        w.default_time_period = "S3";
        w.time_periods = test::standard_time_periods();
        w.is_running = true;
        w.platform_safety_checks_enabled = false;
        configuration = Json{{"asset", "EUR/USD"}, {"expiry", "00:00:03"}, {"payout_percentage", 0.92}};
        display = [this](double) { return broker; };
        w.clock.sleep = [this](double seconds) {
            sleeps.push_back(seconds);
            now = static_cast<double>(std::llround(now * 1e6) + std::llround(seconds * 1e6)) / 1e6;
            settle_due();
            if (on_sleep) on_sleep(now);
        };
        w.loop.sleep = [this](double seconds) {
            window.clock.sleep(seconds);
            return true;
        };
        bind_direction();
        bind_money();
        bind_placement();
        bind_loop();
    }

    void settle_due() {
        for (Order& order : ledger) {
            if (order.settled || now < order.expires_at) continue;
            order.settled = true;
            if (order.outcome == "win") broker += order.stake * 1.92;
            if (order.outcome == "draw") broker += order.stake;
        }
        broker = std::round(broker * 100) / 100;
    }

    void bind_direction() {
        // The loop's direction view stays bound to the loop's values; it takes the doubles' switch
        // table, clocks and operations.
        window.direction.switches = direction_doubles.window.switches;
        window.direction.uniform = direction_doubles.window.uniform;
        window.direction.monotonic = direction_doubles.window.monotonic;
        window.direction.operations = direction_doubles.window.operations;
        window.direction.operations.get_starting_trade_capital = [this] {
            return window.starting_trade_capital ? Json(*window.starting_trade_capital) : Json(nullptr);
        };
        window.direction.operations.whipsaw_protection_is_enabled = [] { return false; };
        window.direction.operations._queue_gui_task = [this](std::function<void()> task) {
            direction_doubles.queued.push_back(std::move(task));
        };
    }

    void bind_money() {
        auto& ops = window.outcome;
        ops.log_text = [this](std::string_view, const std::string& text) { texts.push_back(text); };
        ops.launch_pause_status = [] {};
        ops._queue_gui_task = [](std::function<void()>) {};
        ops.update_net_gain_loss_display = [] {};
        ops.pause_trade_reconciliation = [this](SettlementCycle& cycle, const std::string& reason, const Json&) {
            pause(cycle, reason);
        };
        ops.reconcile_broker_balance_after_trade = [](SettlementCycle&) {};
    }

    void pause(SettlementCycle& cycle, const std::string& reason) {
        pause_cycle_for_reconciliation(cycle, reason);
        window.is_trade_reconciliation_paused = true;
        window.pending_trade_reconciliation_cycle = cycle;
    }

    void bind_placement() {
        auto& ops = window.placement;
        ops.enforce_demo_trade_mode = [] { return true; };
        ops.ensure_varnix_ready_for_new_trade = [] { return true; };
        ops.enter_trade_amount = [this](double amount) { input = amount; };
        ops.get_current_trade_amount = [this] { return input; };
        ops.wait_for_trade_amount_value = [this](double amount, double) -> std::optional<double> {
            if (input && *input == amount) return input;
            return std::nullopt;
        };
        ops.enter_trade_on_demo_page = [this](const std::string& direction) {
            if (click_raises) throw std::runtime_error("click failed");
            const std::string outcome = outcomes.empty() ? "win" : outcomes.front();
            if (!outcomes.empty()) outcomes.pop_front();
            // The Amount control in a share of the balance takes the typed "1" as 1 % of it.
            const double stake = amount_in_dollars ? *input : std::round(broker * *input) / 100;
            ledger.push_back({direction, stake, now + 3.0, outcome, false, configuration.value("expiry", Json())});
            broker = std::round((broker - stake) * 100) / 100;
            PagePress press;
            press.page_accepted = true;
            press.result = true;
            press.page_url_after = press_moves_page_to.value_or("https://trade.varnix.test/en/trading/demo/");
            press.page_accepted_after = !press_moves_page_to;
            return press;
        };
        ops.ensure_closed_trades_view = [] { return Json{{"activation_verified", true}}; };
        ops.read_amount_control = [this] { return Json{{"found", true}, {"dollar_mode", amount_in_dollars}}; };
        ops.reset_amount_control = [this] {
            ++amount_resets;
            if (!amount_reset_works) {
                throw BrowserAutomationError("Unable to initialize Amount state: dollar mode did not become active.");
            }
            amount_in_dollars = true;
        };
        ops.stop_trading = [this] { window.is_stopped = true; };
        ops.log_text = [this](const std::string& text) { texts.push_back(text); };
        ops.pause_trade_reconciliation = [this](SettlementCycle& cycle, const std::string& reason) {
            pause(cycle, reason);
        };
        ops.write_trade_journal = [this](SettlementCycle& cycle) { journal.push_back(cycle.snapshot()); };
        ops.place_trade_phase = [this](SettlementCycle& replaced) { return place_trade_phase(window, &replaced); };
        ops.has_unresolved_trade_reconciliation = [this] { return has_unresolved_trade_reconciliation(window); };
        ops.sync_trade_configuration = [this](std::string_view, SettlementCycle*) -> Json {
            ++sync_calls;
            Json answer = sync_answer ? sync_answer(sync_calls) : Json(nullptr);
            if (answer.is_null() && sync_fails) return Json{{"status", "failed"}};
            if (answer.is_null()) {
                answer = Json{{"status", "ok"}, {"trade_percent", 0.92}, {"time_period", "S3"}, {"state", configuration}};
            }
            // The sync makes its period the page's active one, unless the page keeps its own.
            const Json period = answer.value("time_period", Json());
            if (!page_keeps_its_expiry && period.is_string() && window.time_periods.contains(period.get<std::string>())) {
                configuration["expiry"] = window.time_periods[period.get<std::string>()][0];
            }
            return answer;
        };
        ops.wait_for_trade_configuration_ready = [](double) { return true; };
        ops.tell_user = [this](const std::string& title, const std::string& text, bool paused) {
            told.emplace_back(title, text);
            told_paused.push_back(paused);
        };
        ops.withdraw_notice = [this](const std::string& title) { withdrawn.push_back(title); };
        ops.sleep_unless_closed = [this](double seconds) {
            window.clock.sleep(seconds);
            return true;
        };
    }

    void bind_loop() {
        auto& ops = window.loop;
        ops.runtime_context = [] { return Json{{"lifecycle_schema_version", 1}, {"runtime_id", "R"}}; };
        ops.check_trade_capital = [this]() -> std::optional<double> {
            if (!capital_answer) window.is_running = false;
            return capital_answer;
        };
        ops.print_trade_session_configuration = [this] { texts.push_back("SESSION STARTED"); };
        ops.remove_varnix_popups = [] { return Json(0); };
        ops.log_trade_cycle_event = [this](std::string_view type, const SettlementCycle& cycle, std::string_view phase,
                                           const Json& data, std::string_view level) {
            cycle_events.push_back(Json{{"event_type", type},
                                        {"phase", phase},
                                        {"data", data},
                                        {"level", level},
                                        {"action", cycle.get("action")}});
        };
        ops.write_trade_journal = [this](SettlementCycle& cycle, bool critical) {
            Json entry = cycle.snapshot();
            entry["critical_submission"] = critical;
            journal.push_back(entry);
            return Json{{"journal_append_seconds", 0.0}};
        };
        ops.write_trade_journal_record = [this](Json& record, bool critical) {
            Json entry = record;
            entry["critical_submission"] = critical;
            journal.push_back(entry);
            return Json{{"journal_append_seconds", 0.0}};
        };
        ops.log_trade_cycle_timings = [](const SettlementCycle&) {};
        ops.update_session_market_observation_state = [] {};
        ops.resume_page_unavailable_pause = [this] { window.page_unavailable_resume_requested = false; };
        ops.resume_after_broker_balance_reconciliation = [this] {
            if (!balance_resume()) return false;
            window.is_balance_reconciliation_pending = false;
            window.pending_broker_settlement_cycle.reset();
            return true;
        };
        ops.resume_paused_trade_reconciliation = [this]() -> std::optional<SettlementCycle> {
            ++resumes;
            if (resume) return resume();
            window.is_trade_reconciliation_paused = false;
            window.pending_trade_reconciliation_cycle.reset();
            return std::nullopt;
        };
        ops.wait_for_connection_stability_before_new_trade = [this] { return connection_stable; };
        ops.launch_pause_status = [] {};
        ops.human_delay = [] {};
        ops.sample_price_and_market_meter_during_trade = [this](PriceSamplerOptions& options) {
            return sample(options);
        };
        ops.collect_trade_settlement_evidence = [this](SettlementCycle& cycle) { settle(cycle); };
        ops.recover_trade_result_before_state_update = [this](SettlementCycle& cycle) {
            pause(cycle, "outcome_unresolved");
        };
        ops.check_trade_status = [this] { return window.is_stopped; };
    }

    // The sampler's cadence on the fixture's clock: every second, then every 0.05 s in the final
    // window, ending at expiry.
    Json sample(PriceSamplerOptions& options) {
        const double end = options.expected_expiry_monotonic.value_or(now + options.duration_seconds);
        const double final_start = end - options.final_window_seconds;
        Json samples = Json::array();
        const double first = now;
        while (now < end - 1e-9) {
            if (sampler_reads) {
                Json sample{{"price", 1.1}, {"local_time", now}};
                sample_times.push_back(now);
                if (options.sample_callback) options.sample_callback(sample);
                samples.push_back(sample);
            }
            const double step = now < final_start - 1e-9 ? std::min(options.sample_interval, final_start - now)
                                                         : options.final_sample_interval;
            window.clock.sleep(std::min(step, end - now));
        }
        return Json{{"samples", samples}, {"sampling_started_at", first}, {"exit_price", 1.1}};
    }

    // The settlement check: the order's outcome from the broker's balance after expiry.
    void settle(SettlementCycle& cycle) {
        lifecycle_seen.push_back(cycle.get("lifecycle_phase").get<std::string>());
        const Order& order = ledger.back();
        const double payout = order.outcome == "win" ? order.stake * 1.92 : order.outcome == "draw" ? order.stake : 0.0;
        const double profit = std::round((payout - order.stake) * 100) / 100;
        cycle.set("outcome", order.outcome);
        cycle.set("result_verified", true);
        cycle.set("payout", payout);
        cycle.set("profit", profit);
        cycle.set("trade_result", Json{{"outcome", order.outcome},
                                       {"payout", payout},
                                       {"profit", profit},
                                       {"verified", true},
                                       {"source", "broker_balance"}});
        if (chain_advanced_at_settlement) cycle.set("balance_chain_advanced", true);
    }

    std::vector<Json> journal_of(std::string_view event) const {
        std::vector<Json> found;
        for (const Json& entry : journal)
            if (entry.value("journal_event", "") == event) found.push_back(entry);
        return found;
    }
    std::vector<Json> cycle_events_of(std::string_view type) const {
        std::vector<Json> found;
        for (const Json& event : cycle_events)
            if (event["event_type"] == type) found.push_back(event);
        return found;
    }
};

}  // namespace varnix
