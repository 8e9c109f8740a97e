/*
 * Connects the trading engine to the real window: it fills the engine's tables of operations with
 * small functions over the GUI, the browser session, recovery and market observation, and
 * publishes the engine's phases back onto the GUI by name. One view per GUI holds this wiring; it
 * is built on first request, under a mutex, and reused afterwards. A session starts in
 * execute_trade, which loads the settings into the loop window, runs the loop and marks the
 * session ended however it finishes. The GUI's atomic flags are carried into the window by
 * refresh_live_flags, so an operation that may change them is followed by that call before the
 * engine reads them again. Work on widgets goes to the UI thread, while page reads go through the
 * session that is current at the moment of the call.
 */
#include "window/trading_cycle_view.hpp"

#include <cctype>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "analysis/directionpick/market_meter_sampler.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/defaults.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/cycle_summary.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/values.hpp"
#include "page/liveness.hpp"
#include "page/navigation.hpp"
#include "page/session.hpp"
#include "page/trade_configuration.hpp"
#include "page/trade_history.hpp"
#include "page/view_ownership.hpp"
#include "recovery/connection_stability.hpp"
#include "recovery/observation_bridge.hpp"
#include "recovery/observation_window.hpp"
#include "recovery/page_unavailable_recovery.hpp"
#include "recovery/settlement_freshness.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/broker_balance_reconciliation.hpp"
#include "trading/cycle/closed_card_attribution.hpp"
#include "trading/cycle/next_direction.hpp"
#include "trading/cycle/outcome_precomputation.hpp"
#include "trading/cycle/reconciliation_pause.hpp"
#include "trading/cycle/settlement_verification.hpp"
#include "trading/cycle/trade_cycle_steps.hpp"
#include "trading/session/payout_choice.hpp"
#include "trading/session/payout_gate.hpp"
#include "trading/session/session_console.hpp"
#include "trading/session/trade_configuration_sync.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/stake_entry.hpp"
#include "trading/tradeworks/trade_history_reads.hpp"
#include "window/gui_observation_bridge.hpp"
#include "window/gui_status_controls.hpp"
#include "window/session_lifecycle.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trading_gui.hpp"
#include "window/ui_runtime.hpp"
#include "window/window_log.hpp"

namespace varnix {
// The tradeworks balance reader (its header's period table is not the window's).
std::optional<double> read_account_balance(BrowserSession& driver, double timeout, int retries);
std::optional<std::string> balance_start(BrowserSession& driver, bool write_env);
}  // namespace varnix

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// The controlled refresh's wait for the trade panel (its arguments: phase, reason, this, cycle).
constexpr double REFRESH_READY_SECONDS = 5.0;

// Gives the session for one call. The local handle is gone when the function returns, so the
// reference does not keep the session alive: use it at once and ask again next time rather than
// store it. No session, or a browser marked closed, ends in BrowserSessionError, so an operation
// that uses this can throw even where its signature promises a plain value.
BrowserSession& browser_of(TradingGUI& gui) {
    const auto session = gui.driver_session();
    if (!session || gui._browser_closed.load()) throw BrowserSessionError("The trading browser is closed.");
    return *session;
}

// The set-up's own account of a session that ends before its first order, kept for its end.
void note_session_setup_event(TradingGUI& gui, std::string_view type, const Json& data) {
    // A new set-up clears what an earlier session left, so an old cause cannot be reported for the
    // new one. Only the stop cause is guarded by gui.lock; the other two fields are set before the
    // lock is taken.
    if (type == "trade_setup_started") {
        gui._setup_abort = nullptr;
        gui._session_started_printed = false;
        std::lock_guard guard(gui.lock);
        gui._stop_cause.reset();
        return;
    }
    // The payout question's "Stop Trading": the stop request that follows is the answer's.
    if (type == "payout_stop_selected") set_session_stop_cause(gui, "payout_stop_answered");
    // Every session event passes through here, since the ledger's log operation calls this after
    // each one. Other types end at this line without touching the account.
    if (type != "trade_setup_aborted") return;
    // A copy, so the logged event stays as it was. Data that is not an object is replaced by an
    // empty one, because value() throws on any other JSON type.
    Json abort = data.is_object() ? data : Json::object();
    const bool balance = abort.value("reason", "") == "initial_stable_broker_balance_unavailable";
    if (balance) {
        // What the page shows, for the user: the reader gives no number for a text it cannot read.
        std::optional<std::string> text;
        // browser_of throws when the browser has closed, and the page read may fail as well.
        // Either way the text stays empty and is stored as null: failing to describe the abort
        // must not stop it from being recorded.
        try {
            text = balance_start(browser_of(gui), false);
        } catch (const std::exception&) {
        }
        abort["balance_text"] = text ? Json(*text) : Json(nullptr);
        // This case sets its cause even when the event brought one; the other branch runs only for
        // an event without a cause.
        abort["cause"] = "start_balance_unreadable";
    } else if (!abort.contains("cause")) {
        // What gave up: the sync's own finding, else the answer or the Stop that ended the wait.
        std::optional<std::string> chosen;
        {
            // Copied out under the lock and released at once, so the decisions below run on one
            // fixed value without holding gui.lock.
            std::lock_guard guard(gui.lock);
            chosen = gui._stop_cause;
        }
        // The sync's finding wins over a later Stop. For example, when no pair reached the
        // threshold, sync_configuration left "no_qualifying_pair"; if the user then presses Stop
        // while the message is up, the abort still says "no_qualifying_pair" and not
        // "stop_pressed".
        if (gui._setup_abort.is_object() && gui._setup_abort.contains("cause")) {
            abort["cause"] = gui._setup_abort["cause"];
        } else if (chosen) {
            abort["cause"] = *chosen;
        } else if (gui._stop_trading_requested.load()) {
            // Reached only when a stop was requested and nobody recorded why, which leaves the
            // button as the cause.
            abort["cause"] = "stop_pressed";
        } else {
            // The last resort: no finding, no recorded cause and no stop request.
            abort["cause"] = "configuration_sync_failed";
        }
    }
    // Stored only now, because the branch above still reads the smaller object the sync may have
    // left in the same field. From here on the field holds the event's data together with the
    // cause.
    gui._setup_abort = abort;
    // The session still gets its start line, with what the set-up had (the worker's set-up prints it
    // here, as it prints the line of a session that goes on).
    if (!gui._session_started_printed) print_trade_session_configuration(gui);
}


// The named operation when some unit bound it; the UI's flags it may have changed come back after.
template <class... A>
std::optional<std::any> call_bound(TradingCycleView& view, std::string_view name, A&&... args) {
    // An unbound name gives nullopt, while a bound operation that returns nothing gives an empty
    // std::any inside the optional. Callers rely on the difference: check_trade_status, for one,
    // reads nullopt as "not ended".
    if (!has_gui_method(name)) return std::nullopt;
    std::any result = gui_method(view.gui, name, std::forward<A>(args)...);
    // Skipped when the operation throws, so a caller that catches the exception must refresh the
    // flags itself before trusting them.
    view.refresh_live_flags();
    return result;
}

// These functions are stored once, when the view is built, and look up the browser on each call,
// so a session opened or replaced later is picked up without binding again. They hold the GUI by
// reference and therefore must not outlive it.
void bind_ledger(TradingCycleView& view) {
    TradingGUI& gui = view.gui;
    auto& ops = view.window.operations;
    ops.read_account_balance = [&gui](double timeout, int retries) {
        return read_account_balance(browser_of(gui), timeout, retries);
    };
    ops.read_trade_configuration_state = [&gui](double timeout) {
        return read_trade_configuration_state(browser_of(gui), timeout);
    };
    ops.read_broker_payout_percentage = [&gui](double timeout, int retries) {
        return read_broker_payout_percentage(browser_of(gui), timeout, retries);
    };
    ops.log_trade_session_event = [&gui](std::string_view type, std::string_view phase, const Json& data,
                                         std::string_view level) {
        // The event is logged before it is noted. Noting an abort can print the session's start
        // line, which therefore comes after the event's own log entry.
        log_trade_session_event(gui, type, std::string(phase), data, level);
        note_session_setup_event(gui, type, data);
    };
    // Said while an order may be open: the terminal at once, the notice through the UI queue,
    // beside the window, whose Stop stays in reach.
    ops.notify_user = [&gui](const std::string& title, const std::string& text) {
        // Only the terminal line gets the title in capitals: "Order held" is printed as "ORDER
        // HELD | ..." while the notice keeps the original. The cast to unsigned char is needed
        // because toupper is undefined for negative values, which non-ASCII bytes have where char
        // is signed.
        std::string status = title;
        for (char& c : status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        console_session_status(status + " | " + text);
        // Title and text are captured by value: the task is queued and can run after this call has
        // returned and the caller's strings are gone.
        const auto show = [&gui, title, text] {
            gui.root.show_linked_warning(title, text, WarningHold::beside_window);
        };
        gui.queue.put(GuiTask(show, "module_trading_loop", "notify_user"));
    };
}

// One pass of the configuration sync with the window's plan, table and payout gate. The payout
// dialogs come from the window's table when its Qt half bound them; without them the sync takes
// its safe answers.
// Sova's first sync of a session that found no pair at its threshold: the session ends before
// its first order, and the user is told why, with what the page pays and the threshold.
std::string sova_no_qualifying_pair_text(const TradeConfigurationSnapshot& page, double threshold) {
    // The middle sentence has two independent parts. With an asset and a payout it reads "The
    // active pair (X) pays N%."; with neither it reads "The active pair's payout could not be
    // read." An empty asset name counts as none, so no empty brackets appear.
    const std::string wanted = payout_percent_text(threshold) + "%";
    std::string found = "The active pair";
    if (page.asset() && !page.asset()->empty()) found += " (" + *page.asset() + ")";
    found += page.trade_percent ? " pays " + payout_percent_text(*page.trade_percent) + "%." : "'s payout could not be read.";
    return "None of the first 10 currency pairs pays your payout threshold (" + wanted + "). " + found +
           "\n\nThe session has ended without an order. Start again when a pair pays " + wanted +
           ", or lower the Payout Threshold.";
}

// A settled order's record still in memory (TradingLoopWindow::_journal_before_waiting) is
// written before `call` waits for the user or the page.
void journal_before_waiting(const TradingLoopWindow& window) {
    // The hook may be unset, and calling an empty std::function throws, hence the test.
    if (window._journal_before_waiting) window._journal_before_waiting();
}
template <class Signature>
void journal_first(std::function<Signature>& call, const TradingLoopWindow& window) {
    // An empty dialog stays empty. Wrapping it would make it look bound, and the later tests for a
    // present dialog, as well as the sync's own answers for a missing one, depend on seeing it
    // empty.
    if (!call) return;
    // The old function is copied into the wrapper before the assignment, so the wrapper calls the
    // dialog and not itself. The window is held by reference and must outlive the wrapped call.
    call = [inner = call, &window](auto&&... args) {
        journal_before_waiting(window);
        return inner(std::forward<decltype(args)>(args)...);
    };
}

// Builds the request from the GUI and the loop window, prepares the dialogs, runs the sync and
// turns its result into JSON for the engine. It also leaves a trace of why a session ends: during
// "trading_setup" a cause goes into gui._setup_abort, where note_session_setup_event finds it, and
// in later phases a cancelled wait becomes the session's stop cause. Errors other than a manual
// asset change pass through to the caller, a closed browser among them.
Json sync_configuration(TradingCycleView& view, std::string_view phase) {
    TradingGUI& gui = view.gui;
    const TradingLoopWindow& w = view.window;
    TradeConfigurationSyncRequest request;
    request.bot_plan = gui.bot_plan;
    request.default_payout = w.def_trade_percent;
    request.default_period = w.default_time_period;
    request.current_trade_payout = to_float(w.trade_percent);
    request.current_period = w.time_period;
    // Rows that time_period_row cannot read are left out, so the table may be shorter than the
    // GUI's. The key is kept next to the label.
    for (const auto& [key, row] : gui.time_periods.items()) {
        if (const auto period = time_period_row(row)) request.table.emplace_back(key, period->label);
    }
    // Zero or less means that no threshold was set. The request then has none, and the message
    // further down falls back on the default payout.
    if (gui.payout_alert_threshold > 0) request.payout_threshold = gui.payout_alert_threshold;
    // Borrowed from the GUI, which keeps ownership; null when the session has no payout gate.
    request.payout_gate = gui.payout_decision_state.get();
    // The value in force (the saved one counts only while the Settings feature is offered), read on
    // the UI thread; a window shutting down leaves the form's default.
    auto enabled = std::make_shared<bool>(true);
    // The flag lives in shared storage and not on this stack frame, so the UI task has a valid
    // place to write to whenever it runs, and the initial true stands if it does not run.
    gui._run_on_ui([&gui, enabled] { *enabled = percentage_change_enabled(gui); });
    request.percentage_change_enabled = *enabled;
    request.log = [](const std::string& text) { window_log("INFO", text); };
    // Reads the GUI's atomics directly and not the loop window's flags, so a Stop pressed in the
    // middle of the sync shows at the next check without a refresh.
    request.stop_requested = [&gui] {
        return gui._stop_trading_requested.load() || gui.is_stopped.load() || !gui.is_running.load();
    };
    PayoutDecisionDialogs dialogs;
    if (has_gui_method("payout_decision_dialogs")) {
        // The bound operation has to return exactly PayoutDecisionDialogs; any_cast throws on
        // another type.
        dialogs = std::any_cast<PayoutDecisionDialogs>(gui_method(gui, "payout_decision_dialogs"));
    }
    // Each dialog can hold the worker until the user answers, so the settled order's record is
    // written first. These wrappers go on before the time-out wrapper below, so a payout question
    // runs in this order: journal, question, time-out message.
    journal_first(dialogs.confirm_asset_change, w);
    journal_first(dialogs.prompt_percentage_change_choice, w);
    journal_first(dialogs.check_percentage_until_target, w);
    journal_first(dialogs.show_error, w);
    // The question the time-out answered: the terminal and the window say what it chose.
    if (dialogs.prompt_percentage_change_choice) {
        // The capture takes the present function before the new one is assigned, so the journal
        // step stays inside and the wrapper does not call itself.
        dialogs.prompt_percentage_change_choice = [inner = dialogs.prompt_percentage_change_choice, &gui](
                                                      double threshold, TradeSessionPayoutState* gate,
                                                      const std::optional<PayoutDecisionContext>& context) {
            PayoutPromptResult prompt = inner(threshold, gate, context);
            // Only an answer given by the time-out is announced, since the user did not see it
            // being chosen. The result goes back to the sync unchanged in either case.
            if (prompt.source == "timeout") {
                const std::string text = percentage_timeout_chosen_text(std::get<0>(prompt.legacy_view()));
                console_session_status("PAYOUT QUESTION | " + text);
                gui._run_on_ui([&gui, text] { gui.root.show_notice(PERCENTAGE_TIMEOUT_NOTICE_TITLE, text); });
            }
            return prompt;
        };
    }
    try {
        const TradeConfigurationSyncResult result = sync_trade_configuration(browser_of(gui), dialogs, request);
        // All four conditions are needed. In a later phase a stale result is simply returned to
        // the engine; without an error dialog no cause is left here, and the abort then takes its
        // cause from the recorded stop, the Stop request or "configuration_sync_failed".
        if (phase == "trading_setup" && gui.bot_plan == "sova" && result.status == ConfigurationSyncStatus::STALE &&
            dialogs.show_error) {
            // The threshold named to the user comes from the first source present: the gate's
            // accepted value, then the request's, then the default payout. With no gate and an
            // alert threshold of 85 the text says 85; with no gate and an alert threshold of 0 it
            // names the default.
            const double threshold = request.payout_gate ? request.payout_gate->accepted_threshold()
                                                         : request.payout_threshold.value_or(request.default_payout);
            // Set before the dialog opens, so the cause is already in place whatever the user does
            // while the message is up.
            gui._setup_abort = Json{{"cause", "no_qualifying_pair"}};
            dialogs.show_error(SOVA_NO_QUALIFYING_PAIR_TITLE, sova_no_qualifying_pair_text(result.state, threshold));
        }
        // The question closed or declined, or its wait cancelled (a Stop's invalidation is the Stop's).
        if (result.status == ConfigurationSyncStatus::CANCELLED && !gui._stop_trading_requested.load()) {
            // A result without a decision counts as a closed or declined question, not as a
            // cancelled wait.
            const bool wait_cancelled = result.decision && result.decision->reason == "wait_cancelled";
            if (phase == "trading_setup") {
                gui._setup_abort = Json{{"cause", wait_cancelled ? "payout_wait_cancelled" : "payout_question_cancelled"}};
            } else if (wait_cancelled) {
                // After the set-up only a cancelled wait leaves a cause. A question closed in a
                // later phase is visible to the engine through the returned status alone.
                set_session_stop_cause(gui, "payout_wait_cancelled");
            }
        }
        // Absent values are written as null, so all six keys are present in this answer and a
        // reader can test values without testing for keys.
        return Json{{"status", configuration_sync_status_value(result.status)},
                    {"trade_percent", json_or_null(result.trade_percent)},
                    {"time_period", result.time_period ? Json(*result.time_period) : Json(nullptr)},
                    {"state", result.state.to_json()},
                    {"decision", result.decision ? Json(payout_decision_value(result.decision->decision))
                                                 : Json(nullptr)},
                    {"reason", result.reason ? Json(*result.reason) : Json(nullptr)}};
    } catch (const ManualAssetChangeRequested&) {
        // The user chose to change the asset by hand, which the sync reports by throwing. This
        // answer has just the status and the decision; the other four keys are missing and not
        // null, so check the status before reading them.
        return Json{{"status", "manual_asset_change_requested"}, {"decision", payout_decision_value(PayoutDecision::SWITCH_ASSET)}};
    }
}

// UI thread: the notice of that title, wherever it is kept, is closed and forgotten.
void close_notice_titled(const std::string& title, std::initializer_list<std::shared_ptr<NoticesByTitle>> kept) {
    // Every given map is searched, because a title may sit in either the ordinary or the resume
    // notices. A title that is not there is no error, and an entry without a window is only
    // erased.
    for (const auto& notices : kept) {
        const auto found = notices->find(title);
        if (found == notices->end()) continue;
        if (found->second) found->second->destroy();
        notices->erase(found);
    }
}

// Fills the table that order placement uses. Several of these operations can wait for the user or
// the page, and those write the pending journal record first.
void bind_placement(TradingCycleView& view) {
    TradingGUI& gui = view.gui;
    auto& ops = view.window.placement;
    ops.suspend_passive_market_observation = [&gui](std::string_view reason) {
        suspend_session_market_observation(observation_window(gui), std::string(reason));
    };
    ops.has_unresolved_trade_reconciliation = [&view] { return has_unresolved_trade_reconciliation(view.window); };
    // any_cast throws when the bound operation returns nothing or another type, so a missing
    // answer cannot pass for a yes. The readiness check below works the same way.
    ops.enforce_demo_trade_mode = [&gui] { return std::any_cast<bool>(gui_method(gui, "enforce_demo_trade_mode")); };
    ops.ensure_varnix_ready_for_new_trade = [&gui] {
        return std::any_cast<bool>(gui_method(gui, "ensure_varnix_ready_for_new_trade"));
    };
    ops.enter_trade_amount = [&gui](double amount) { enter_trade_amount(browser_of(gui), amount); };
    ops.get_current_trade_amount = [&gui] { return get_current_trade_amount(browser_of(gui)); };
    ops.wait_for_trade_amount_value = [&gui](double amount, double timeout) {
        return wait_for_trade_amount_value(browser_of(gui), amount, timeout);
    };
    // The demo target is read at each press and not when the table is bound, so a changed target
    // applies to the next order.
    ops.enter_trade_on_demo_page = [&gui](const std::string& direction) {
        return enter_trade_on_page(browser_of(gui), direction, gui.demo_target);
    };
    ops.ensure_closed_trades_view = [&gui] { return ensure_closed_trades_view(browser_of(gui)); };
    ops.capture_page_liveness_snapshot = [&gui] {
        // Kept until the settlement, its quote is admitted now, before the in-trade quotes.
        Json snapshot = capture_page_liveness_snapshot(browser_of(gui));
        keep_quote_feed_progress_admission(gui.recovery_window(), snapshot);
        return snapshot;
    };
    ops.bind_passive_observation_asset = [&gui](const Json& asset, std::string_view reason) {
        set_session_market_observation_asset(observation_window(gui), asset, std::string(reason));
    };
    ops.current_market_condition = [&gui] { return get_current_market_condition(observation_window(gui)); };
    ops.refresh_varnix_after_failed_check = [&gui, &view](std::string_view phase, std::string_view reason,
                                                          SettlementCycle* cycle) {
        journal_before_waiting(view.window);
        // The two texts are passed as owned strings, because std::any stores the exact type it is
        // given and a string_view would be a different argument. The operation's result is dropped
        // here; settlement's refresh_page is the variant that hands it back.
        gui_method(gui, "refresh_varnix_after_failed_check", std::string(phase), std::string(reason),
                   REFRESH_READY_SECONDS, cycle);
    };
    ops.stop_trading = [&view] {
        // The flags are refreshed directly after the request, so the engine sees the Stop on its
        // next check and does not go on with an old value.
        request_stop_trading(view.gui);
        view.refresh_live_flags();
    };
    ops.log_text = [](const std::string& text) { window_log("INFO", text); };
    ops.pause_trade_reconciliation = [&view](SettlementCycle& cycle, const std::string& reason) {
        pause_trade_reconciliation(view.window, cycle, reason);
    };
    ops.write_trade_journal = [&view](SettlementCycle& cycle) {
        // The false marks a write that is not critical; the loop's own journal operation passes
        // this choice through from its caller.
        call_bound(view, "write_trade_journal", &cycle, false);
    };
    // Leads back into the engine: placing an order again runs the full placement phase with the
    // record it replaces.
    ops.place_trade_phase = [&view](SettlementCycle& replaced) { return place_trade_phase(view.window, &replaced); };
    ops.sync_trade_configuration = [&view](std::string_view phase, SettlementCycle*) {
        return sync_configuration(view, phase);
    };
    ops.wait_for_trade_configuration_ready = [&gui](double timeout) {
        return std::any_cast<bool>(gui_method(gui, "wait_for_trade_configuration_ready", timeout));
    };
    ops.trade_status_pause = [&gui, &view] {
        // The pause can hold the worker for as long as the user likes, so the settled order's
        // record is written before it begins.
        journal_before_waiting(view.window);
        return gui._run_on_ui([&gui] { trade_status_pause(gui); });
    };
    ops.sleep_unless_closed = [&gui](double seconds) { return gui._sleep_unless_closed(seconds); };
    ops.begin_press = [&gui](const SettlementCycle* cycle) {
        // The press is registered under the trade's id as text. A string id is used as it is, a
        // number 17 becomes "17", and a missing cycle or id becomes "null". press_dropped must
        // build the same text from the same cycle, or it would not name the press registered here;
        // change both together.
        const Json id = cycle ? cycle->get("trade_id") : Json(nullptr);
        // Time of submission and expiry are null at this point, as the press is only about to
        // happen; the other facts are null as well when no cycle is given.
        const Json facts{{"trade_id", id},
                         {"direction", cycle ? cycle->get("direction") : Json(nullptr)},
                         {"stake", cycle ? cycle->get("placed_amount") : Json(nullptr)},
                         {"submitted_at", nullptr},
                         {"expected_expiry", nullptr}};
        return gui.orders_in_flight.begin_press(id.is_string() ? id.get<std::string>() : id.dump(), facts);
    };
    ops.press_dropped = [&gui](const SettlementCycle* cycle) {
        const Json id = cycle ? cycle->get("trade_id") : Json(nullptr);
        gui.orders_in_flight.press_dropped(id.is_string() ? id.get<std::string>() : id.dump());
    };
    // The session's payout gate, when the session made one.
    auto& gate = ops.payout_gate;
    // An asset that is not a string reaches the gate as "no asset" and does not raise a type
    // error.
    const auto asset_text = [](const Json& asset) {
        return asset.is_string() ? std::optional<std::string>(asset.get<std::string>()) : std::nullopt;
    };
    // Without a gate nothing is held back: is_qualified and authorizes answer true, qualify and
    // block do nothing, and accepted_threshold is empty. The gate is looked up on each call, so
    // one created after binding takes effect.
    gate.is_qualified = [&gui] { return !gui.payout_decision_state || gui.payout_decision_state->gate_qualified(); };
    gate.accepted_threshold = [&gui]() -> std::optional<double> {
        if (!gui.payout_decision_state) return std::nullopt;
        return gui.payout_decision_state->accepted_threshold();
    };
    gate.qualify = [&gui, asset_text](const Json& asset, double payout, std::string_view reason) {
        if (gui.payout_decision_state) gui.payout_decision_state->qualify(asset_text(asset), payout, std::string(reason));
    };
    gate.authorizes = [&gui, asset_text](const Json& asset, double payout) {
        return !gui.payout_decision_state || gui.payout_decision_state->authorizes(asset_text(asset), payout);
    };
    gate.block = [&gui](std::string_view reason, const Json& details) {
        if (gui.payout_decision_state) gui.payout_decision_state->block(std::string(reason), details);
    };
    // True only for a running session that is paused and not stopped. It reads the live atomics,
    // so a Resume or a Stop ends the wait without a refresh of the window's flags.
    ops.waiting_for_resume = [&gui] {
        return gui.is_running.load() && gui.is_paused.load() && !gui.is_stopped.load();
    };
    ops.refresh_live_flags = [&view] { view.refresh_live_flags(); };
    // The notices the session keeps up while what they say holds, by title; the UI thread's.
    auto notices = std::make_shared<NoticesByTitle>();
    // A paused one asks for the Resume: it goes at Stop. Beside the window, whose Stop and Resume
    // stay in reach.
    ops.tell_user = [&gui, notices, resume = view.resume_notices](const std::string& title, const std::string& text,
                                                                  bool paused) {
        // Printed from the calling thread before the UI is involved, so the terminal has the
        // message even if the notice cannot be shown.
        console_session_status((paused ? "PAUSED | " : "NO ORDER | ") + text);
        // The title is closed in both maps before the new notice is stored, so it has at most one
        // notice among them. A title first told as "NO ORDER" and then as "PAUSED" thus moves from
        // the ordinary map to the resume map, where withdraw_resume_notices can find it. Both maps
        // are touched inside the UI task, which is why they need no lock of their own here.
        gui._run_on_ui([&gui, notices, resume, title, text, paused] {
            close_notice_titled(title, {notices, resume});
            (*(paused ? resume : notices))[title] =
                gui.root.show_linked_warning(title, text, WarningHold::beside_window);
        });
    };
    ops.withdraw_notice = [&gui, notices, resume = view.resume_notices](const std::string& title) {
        gui._run_on_ui([notices, resume, title] { close_notice_titled(title, {notices, resume}); });
    };
    ops.read_amount_control = [&gui] { return varnix::read_amount_control_state(browser_of(gui)); };
    ops.reset_amount_control = [&gui] { varnix::reset_amount_control(browser_of(gui)); };
}

// Fills the table for money and outcome steps. It must run before bind_direction, which copies two
// of the functions assigned here.
void bind_money(TradingCycleView& view) {
    TradingGUI& gui = view.gui;
    TradingLoopWindow& w = view.window;
    auto& ops = w.outcome;
    ops.read_disable_martingale = [&gui] {
        // A form value, read on the UI thread only; a window shutting down leaves the form's default.
        auto value = std::make_shared<bool>(false);
        // Shared storage again: the task owns a share of the value, so it can write safely even if
        // this call has already returned.
        gui._run_on_ui([&gui, value] { *value = gui.disable_martingale.get(); });
        return *value;
    };
    // The pause flags are one value on both sides; the UI's flags the user left come back.
    ops.launch_pause_status = [&view] {
        launch_pause_status(view.gui);
        view.refresh_live_flags();
    };
    // The task is queued and not waited for, so it must own whatever it uses; references to the
    // caller's locals would be gone by the time it runs.
    ops._queue_gui_task = [&gui](std::function<void()> task) {
        gui.queue.put(GuiTask(std::move(task), "module_trading_loop", "outcome_application"));
    };
    // A widget update: queued for the UI thread.
    ops.update_net_gain_loss_display = [&gui] {
        // The display is optional. Testing before queuing keeps the UI queue free of tasks that
        // could do nothing.
        if (!has_gui_method("update_net_gain_loss_display")) return;
        gui.queue.put(GuiTask([&gui] { gui_method(gui, "update_net_gain_loss_display"); }, "module_trading_loop",
                              "update_net_gain_loss_display"));
    };
    ops.pause_trade_reconciliation = [&view](SettlementCycle& cycle, const std::string& reason, const Json& diagnostics) {
        pause_trade_reconciliation(view.window, cycle, reason, diagnostics);
    };
    ops.refresh_martingale_progression_capacity = [&w] { return refresh_martingale_progression_capacity(w); };
    // The direction state is loaded for the question but not stored, since the call gives an
    // answer and has no change to bring back.
    ops.adaptive_loss_streak_guard_suppresses_direction_overrides = [&w](const SettlementCycle& cycle) {
        return adaptive_loss_streak_guard_suppresses_direction_overrides(load_direction_view(w), cycle);
    };
    // Wraps a direction step in its required order: load the loop's state into the direction
    // window, apply the step, store the state back. Without the load the step would work on old
    // values, and without the store its choice would not return to the loop. A step that throws
    // skips the store.
    const auto on_direction = [&w](void (*apply)(DirectionWindow&, SettlementCycle&)) {
        return [&w, apply](SettlementCycle& cycle) {
            apply(load_direction_view(w), cycle);
            store_direction_view(w);
        };
    };
    ops.apply_market_meter_direction_override = on_direction(&apply_market_meter_direction_override);
    ops.apply_price_movement_loss_draw_direction = on_direction(&apply_price_movement_loss_draw_direction);
    ops.apply_closing_price_loss_draw_direction = on_direction(&apply_closing_price_loss_draw_direction);
    ops.apply_technical_confluence_direction_override = on_direction(&apply_technical_confluence_direction_override);
    // Same load, apply and store as above, written out because this operation has a second
    // argument, which the step does not use.
    ops.defer_slide_direction_until_whipsaw_release = [&w](SettlementCycle& cycle, const Json&) {
        defer_slide_direction_until_whipsaw_release(load_direction_view(w), cycle);
        store_direction_view(w);
    };
    ops.project_next_trade_direction = [&w](Json& state, const std::string& current) {
        // No store follows: the projection writes into the state it is handed, so several outcomes
        // can be projected without moving the loop's real direction.
        project_next_trade_direction(load_direction_view(w), state, current);
    };
    ops.whipsaw_protection_is_enabled = [&gui] { return whipsaw_protection_is_enabled(observation_window(gui)); };
    ops.assess_whipsaw_protection = [&gui](const Json& trace) {
        return assess_whipsaw_protection(observation_window(gui), trace);
    };
    // Only the keys the assessment writes go back into the order's record: writing the whole
    // record back would turn its frozen identity into a plain mapping and retire its live sections.
    ops.apply_whipsaw_assessment_to_cycle = [](SettlementCycle& cycle, const Json& assessment) {
        Json written = Json::object();
        apply_whipsaw_assessment_to_cycle(written, assessment);
        cycle.update(written);
    };
    // window_log takes a C string, and a string_view need not end in a null character, so the
    // level is copied into a std::string first.
    ops.log_text = [](std::string_view level, const std::string& text) { window_log(std::string(level).c_str(), text); };
}

void bind_direction(TradingCycleView& view) {
    TradingGUI& gui = view.gui;
    auto& ops = view.window.direction.operations;
    // The bridge fills its share first. The assignments below come after it, so they prevail
    // wherever both set the same operation.
    bind_observation_bridge_direction_operations(ops, observation_window(gui));
    ops.normalize_direction_strategy = [](const Json& value) { return normalize_direction_strategy(value); };
    ops.get_starting_trade_capital = [&view] { return json_or_null(view.window.starting_trade_capital); };
    // This and the next line copy the functions as they are now. Had bind_money not run, empty
    // functions would be copied, and a later change to the outcome table is not followed here.
    ops.read_disable_martingale = view.window.outcome.read_disable_martingale;
    ops._queue_gui_task = view.window.outcome._queue_gui_task;
    // The test comes first, so an unbound operation means "do not suppress" and any_cast is not
    // reached.
    ops.session_run_suppress_terminal_message = [&gui] {
        return has_gui_method("session_run_suppress_terminal_message") &&
               std::any_cast<bool>(gui_method(gui, "session_run_suppress_terminal_message"));
    };
    ops.trade_status_idle = [&gui] { trade_status_idle(gui); };
    ops.zero_balance = [&gui](double session_result) { zero_balance(gui, session_result, true); };
    ops.display_target_profit_reached = [&gui](double profit) { display_target_profit_reached(gui, profit, true); };
    ops.refresh_page = [&gui] { refresh(browser_of(gui)); };
    ops.log_warning = [](const std::string& text) { window_log("WARNING", text); };
}

// Fills the table the main loop runs on. Most wrappers only pass the call on; those followed by
// refresh_live_flags call code that may pause, resume or stop the session.
void bind_loop(TradingCycleView& view) {
    TradingGUI& gui = view.gui;
    auto& ops = view.window.loop;
    ops.refresh_live_flags = [&view] { view.refresh_live_flags(); };
    ops.sleep = [&gui](double seconds) { return gui._sleep_unless_closed(seconds); };
    ops.runtime_context = [&gui] { return runtime_context(&gui); };
    ops.check_trade_capital = [&view] {
        // The capital is kept while the flags are refreshed, so when the loop looks at the amount
        // it also sees a stop or pause that the check caused.
        const auto capital = check_trade_capital(view.gui);
        view.refresh_live_flags();
        return capital;
    };
    ops.print_trade_session_configuration = [&view] { call_bound(view, "print_trade_session_configuration"); };
    ops.remove_varnix_popups = [&gui] { return Json(remove_varnix_popups(browser_of(gui))); };
    ops.log_trade_cycle_event = [&gui](std::string_view type, const SettlementCycle& cycle, std::string_view phase,
                                       const Json& data, std::string_view level) {
        // The event reads a few dozen keys: those alone are copied, not the record's samples.
        const Json source = cycle_summary_source([&cycle](std::string_view key, std::span<const std::string_view> fields) {
            return cycle.find_fields(key, fields);
        });
        log_trade_cycle_event(gui, type, source, std::string(phase), data, level);
    };
    // The journal answers the entry it appended and writes the timings it added into the record's
    // `critical_path_timings`; another binding may answer the timings themselves.
    const auto answered_timings = [](const std::optional<std::any>& result) -> const Json* {
        // The pointer form of any_cast gives null for another type and does not throw, which lets
        // the caller try several result types in turn. The pointer leads into the given result, so
        // that result must stay alive while it is used.
        return result ? std::any_cast<Json>(&*result) : nullptr;
    };
    ops.write_trade_journal = [&view, answered_timings](SettlementCycle& cycle, bool critical) -> Json {
        const auto result = call_bound(view, "write_trade_journal", &cycle, critical);
        // Three kinds of answer are handled. A Json is taken as the timings themselves; an
        // appended entry means the timings are now in the record and are read from there; an
        // unbound operation, or one that appended nothing, gives an empty object.
        if (const Json* timings = answered_timings(result)) return *timings;
        const auto* entry = result ? std::any_cast<std::optional<Json>>(&*result) : nullptr;
        if (!entry || !*entry) return Json::object();
        // Read after the write, because the write is what adds the timings. Anything but an object
        // becomes an empty one, so the caller gets an object in every case.
        Json timings = cycle.get("critical_path_timings");
        return timings.is_object() ? timings : Json::object();
    };
    // A plain record keeps what the write added in itself, where its caller reads it.
    ops.write_trade_journal_record = [&view, answered_timings](Json& record, bool critical) -> Json {
        // Here the argument is a Json pointer and not a cycle pointer. std::any keeps that
        // difference, so the bound operation has to accept both kinds of record.
        const auto result = call_bound(view, "write_trade_journal", &record, critical);
        const Json* timings = answered_timings(result);
        return timings ? *timings : Json::object();
    };
    ops.journal_write_halted = [&gui] { return gui.journal_write_halted.load(); };
    ops.write_held_journal_records = [&gui] { return write_held_trade_journal_records(gui); };
    ops.journal_takes_writes = [&gui] { return trade_journal_takes_writes(gui); };
    ops.orders_held = [&gui] { return gui.orders_in_flight.held(); };
    ops.log_trade_cycle_timings = [&view](const SettlementCycle& cycle) {
        // std::any keeps the exact pointer type, and a pointer to const would be a different
        // argument from the plain cycle pointer the other journal calls pass. The cast only makes
        // the types agree.
        call_bound(view, "log_trade_cycle_timings", const_cast<SettlementCycle*>(&cycle));
    };
    ops.log_trade_result_recovery_reason = [&view](SettlementCycle& cycle) {
        call_bound(view, "log_trade_result_recovery_reason", &cycle);
    };
    ops.update_session_market_observation_state = [&gui] {
        update_session_market_observation_state(observation_window(gui));
    };
    ops.resume_page_unavailable_pause = [&view] {
        resume_page_unavailable_pause(view.gui.recovery_window());
        view.refresh_live_flags();
    };
    ops.resume_after_broker_balance_reconciliation = [&view] {
        return resume_after_broker_balance_reconciliation(view.window);
    };
    ops.resume_paused_trade_reconciliation = [&view]() -> std::optional<SettlementCycle> {
        // Cleared first, so a cycle found afterwards can only come from this resume and not from
        // an earlier order. The result may be empty even after a successful resume, if no cycle
        // was evaluated on the way.
        view.window._last_evaluated_cycle.reset();
        if (!resume_paused_trade_reconciliation(view.window)) return std::nullopt;
        return view.window._last_evaluated_cycle;
    };
    ops.wait_for_connection_stability_before_new_trade = [&view] {
        // The wait can be long and the user may press Stop or Pause meanwhile, so the flags are
        // refreshed before the answer goes back to the loop.
        const bool stable = wait_for_connection_stability_before_new_trade(view.gui.recovery_window());
        view.refresh_live_flags();
        return stable;
    };
    ops.launch_pause_status = [&view] {
        launch_pause_status(view.gui);
        view.refresh_live_flags();
    };
    ops.human_delay = [&gui] { human_delay(gui); };
    ops.sample_price_and_market_meter_during_trade = [&gui](PriceSamplerOptions& options) {
        // The sampler gets a try-lock and no blocking lock, so it can pass over a sample while
        // another thread uses the browser. The mutex is recursive: a thread that already holds it
        // succeeds again, and each success needs its own unlock.
        std::recursive_mutex& lock = gui.driver_access_lock;
        options.driver_access_lock = TryLock{[&lock] { return lock.try_lock(); }, [&lock] { lock.unlock(); }};
        // The window's close ends the sampling of an order that would outlast the close's wait.
        options.keep_sampling = [&gui] { return !gui._browser_closed.load(); };
        return sample_price_and_market_meter_during_trade(browser_of(gui), options);
    };
    ops.record_price_source_comparison = [&gui](const Json& comparison, const SamplerComparisonContext& context) {
        record_price_source_comparison(observation_window(gui), comparison, comparison_values_of(context));
    };
    ops.record_active_trade_session_observation = [&gui](const SettlementCycle& cycle, const Json& sample) {
        return record_active_trade_session_observation(observation_window(gui), &cycle, sample);
    };
    ops.record_market_stability_sample = [&gui](const Json& sample) {
        record_market_stability_sample(observation_window(gui), sample);
    };
    ops.get_market_stability_snapshot = [&gui] { return get_market_stability_snapshot(observation_window(gui)); };
    // Tests the same two conditions as browser_of, but answers false where that would throw, so
    // the loop can ask before it starts a liveness check.
    ops.page_liveness_available = [&gui] { return gui.driver_session() != nullptr && !gui._browser_closed.load(); };
    // The earlier snapshot comes from the caller, so the comparison spans the time since it was
    // taken. Settlement's check_page_liveness takes its own just before monitoring.
    ops.monitor_page_liveness_cycle = [&gui](SettlementCycle& cycle, const Json& before) {
        PageLivenessMonitor monitor(browser_of(gui));
        return monitor_page_liveness_cycle(gui.recovery_window(), &cycle, monitor, before);
    };
    ops.sample_market_meter_profile_during_close_window = [&view] {
        return sample_market_meter_profile_during_close_window(browser_of(view.gui), 0.0, 0.5,
                                                               view.window.direction.market_meter_history);
    };
    ops.collect_trade_settlement_evidence = [&view](SettlementCycle& cycle) {
        collect_trade_settlement_evidence(view.window, cycle);
    };
    ops.recover_trade_result_before_state_update = [&view](SettlementCycle& cycle) {
        recover_trade_result_before_state_update(view.window, cycle);
    };
    ops.check_trade_status = [&view] {
        // Unbound means the session has not ended. A bound operation must return a bool, or
        // any_cast throws.
        const auto ended = call_bound(view, "check_trade_status");
        return ended && std::any_cast<bool>(*ended);
    };
}

// Settlement verification's window operations over the real window (after the merge).
void bind_settlement(TradingCycleView& view) {
    // Fills the table for settlement. Some entries lead to the GUI, the page and recovery, and
    // others lead back to the engine's own phases with the same loop window.
    TradingGUI& gui = view.gui;
    TradingLoopWindow& w = view.window;
    auto& s = w.settlement;
    s.establish_post_expiry_freshness = [&gui](SettlementCycle& cycle) {
        return establish_post_expiry_freshness(gui.recovery_window(), &cycle);
    };
    s.invalidate_settlement_balance_context = [](SettlementCycle* cycle, const std::string& reason) {
        invalidate_settlement_balance_context(cycle, reason);
    };
    // Only the cause is recorded; the accompanying JSON is not passed on.
    s.record_connection_stability_failure = [&gui](const std::string& cause, const Json&) {
        record_connection_stability_failure(gui.recovery_window(), cause);
    };
    s.probe_target_application_availability = [&gui](bool require_normal_view) {
        return probe_target_application_availability(gui.recovery_window(), nullptr, require_normal_view);
    };
    s.refresh_page = [&gui](std::string_view phase, std::string_view reason, SettlementCycle* cycle) {
        // Unlike the placement version, this one returns the refresh's answer, so settlement can
        // act on whether it succeeded.
        return std::any_cast<bool>(gui_method(gui, "refresh_varnix_after_failed_check", std::string(phase),
                                              std::string(reason), REFRESH_READY_SECONDS, cycle));
    };
    s.confirm_page_unavailable_after_short_recovery = [&gui](SettlementCycle& cycle, const Json& probe) {
        return confirm_page_unavailable_after_short_recovery(gui.recovery_window(), probe, &cycle);
    };
    s.run_extended_page_unavailable_recovery = [&gui](SettlementCycle& cycle) {
        run_extended_page_unavailable_recovery(gui.recovery_window(), &cycle);
    };
    s.begin_session_market_observation_epoch = [&gui](const std::string& reason) {
        begin_session_market_observation_epoch(observation_window(gui), reason);
    };
    s.set_session_market_observation_asset = [&gui](const Json& asset, const std::string& reason) {
        set_session_market_observation_asset(observation_window(gui), asset, reason);
    };
    s.check_page_liveness = [&gui](SettlementCycle& cycle) {
        // One session serves both the snapshot and the monitor, so the two readings are compared
        // within the same browser. The snapshot must come first, as it is what the monitor
        // measures progress against.
        BrowserSession& browser = browser_of(gui);
        PageLivenessMonitor monitor(browser);
        const Json before = capture_page_liveness_snapshot(browser);
        monitor_page_liveness_cycle(gui.recovery_window(), &cycle, monitor, before);
        // The monitor's answer is read back from the record after the call, under the key
        // "page_liveness".
        return cycle.get("page_liveness");
    };
    s.read_expanded_trade_card_with_diagnostics = [&gui](const std::string& tab, double timeout) {
        return read_expanded_trade_card_with_diagnostics(browser_of(gui), tab, timeout);
    };
    s.read_expanded_trade_cards = [&gui](const std::string& tab, std::size_t first, std::size_t count,
                                         double timeout) {
        return read_expanded_trade_cards(browser_of(gui), tab, first, count, timeout);
    };
    s.closed_validation_view = [&gui](Json& diagnostics, const std::function<void()>& body) {
        closed_validation_view(browser_of(gui), diagnostics, body);
    };
    s.closed_view_owned = [&gui] { return closed_view_owned(browser_of(gui)); };
    // For comparison only: the temporary handle is released at once, so the address must not be
    // dereferenced. With no session it is null and nothing is thrown, which lets a caller notice a
    // lost or replaced browser.
    s.driver_identity = [&gui]() -> const void* { return gui.driver_session().get(); };
    s.ensure_closed_trades_view = [&gui](double timeout) { return ensure_closed_trades_view(browser_of(gui), timeout); };
    s.resolve_trade_result_phase = [&w](SettlementCycle& cycle) { return resolve_trade_result_phase(w, cycle); };
    s.resolve_submission_attempts = [&w](SettlementCycle& cycle) {
        // The engine's function needs the current time; it is taken from the window's clock at the
        // moment of the call, in line with the other timing of this window.
        return resolve_submission_attempts(w, cycle, perf_now(w));
    };
    s.sync_broker_configuration_phase = [&w](SettlementCycle& cycle) { return sync_broker_configuration_phase(w, cycle); };
    s.evaluate_trade_cycle_completion = [&w](SettlementCycle& cycle) { return evaluate_trade_cycle_completion(w, cycle); };
    // Runs directly, without going through _run_on_ui as the placement version does, so it has to
    // be called on the UI thread already. The linked warning below likewise writes to the notice
    // map directly.
    s.trade_status_pause_on_ui = [&gui] { trade_status_pause(gui); };
    s.hold_window_pause = [&gui] { gui.is_paused = true; };
    // Beside the window: the notice points to its Resume and Stop, and the window keeps its place
    // on top through the pause (a warning that holds it would drop it beneath the browser).
    s.show_warning_with_link = [&gui, resume = view.resume_notices](const std::string& title,
                                                                   const std::string& message) {
        (*resume)[title] = gui.root.show_linked_warning(title, message, WarningHold::beside_window);
    };
    s.log_process_warning = [](const std::string& text) { window_log("WARNING", text); };
    s.is_running = [&gui] { return gui.is_running.load(); };
    s.is_stopped = [&gui] { return gui.is_stopped.load(); };
    s.stop_trading_requested = [&gui] { return gui._stop_trading_requested.load(); };
    s.page_unavailable_pause_active = [&gui] { return gui.page_unavailable.pause_active.load(); };
    // An open order is waited for only while the browser is there and the user has not insisted on
    // closing. Either flag ends the wait even though the order is still counted as awaited.
    s.open_order_awaited = [&gui] {
        return gui.orders_in_flight.awaited() && !gui._browser_closed.load() && !gui._close_insisted.load();
    };
    // A plain pointer to the GUI's own lock, so engine and window guard the browser with one
    // mutex. The GUI must outlive each use of it.
    w.driver_access_lock = &gui.driver_access_lock;
    // Comes last, when the table above is complete.
    bind_settlement_operations(w);
}

// A static inside a function is created on first use, and C++ makes that creation thread-safe. One
// mutex serves all GUIs; it guards the pointer to the view, not the view's contents.
std::mutex& view_mutex() {
    static std::mutex mutex;
    return mutex;
}

template <class T>
T argument(GuiArgs& args, std::size_t index, T fallback = T{}) {
    // A missing argument and an empty one both give the fallback. A present argument of another
    // type throws in any_cast: a string literal passed where a std::string is expected is an error
    // and not a default.
    if (index >= args.size() || !args[index].has_value()) return fallback;
    return std::any_cast<T>(args[index]);
}

SettlementCycle& cycle_argument(GuiArgs& args) {
    auto* cycle = argument<SettlementCycle*>(args, 0, nullptr);
    // A missing and a null cycle are rejected alike, so the phases can take a reference. The
    // record stays the caller's, and the phase changes it in place.
    if (!cycle) throw std::invalid_argument("a cycle record is required");
    return *cycle;
}

// A phase on the table: the view's window, the cycle given by pointer, the same cycle back.
GuiOperation phase_operation(SettlementCycle& (*phase)(TradingLoopWindow&, SettlementCycle&)) {
    return [phase](TradingGUI& gui, GuiArgs& args) -> std::any {
        TradingCycleView& view = trading_cycle_view(gui);
        // Callers by name may come from outside the running loop, so the flags are brought up to
        // date before the phase acts on them.
        view.refresh_live_flags();
        // A copy, since std::any must own what it carries. The caller's record has the phase's
        // changes too, but later edits to one of them do not reach the other.
        SettlementCycle result = phase(view.window, cycle_argument(args));
        return result;
    };
}

}  // namespace

// The GUI's loop window must exist already, as it is dereferenced here. Many of the stored
// functions keep a reference to this view, so it must stay at one address; trading_cycle_view
// ensures that by creating it on the heap.
TradingCycleView::TradingCycleView(TradingGUI& gui_) : gui(gui_), window(*gui_._loop_window) {
    // The worker's pauses go through the window's clock (tests and the bench watch them).
    window.clock.sleep = [&gui = gui](double seconds) { gui.clock.sleep(seconds); };
    bind_ledger(*this);
    bind_placement(*this);
    bind_money(*this);
    // Must follow bind_money, whose functions it copies.
    bind_direction(*this);
    bind_loop(*this);
    bind_settlement(*this);
}

// Takes over the settings a session runs with. It is called once, before the loop starts; during
// the session only refresh_live_flags runs again, so a plan changed in the window later does not
// reach w.bot_plan until the next start.
void TradingCycleView::load_from_gui() {
    TradingLoopWindow& w = window;
    w.bot_plan = gui.bot_plan;
    w.disable_martingale = w.outcome.read_disable_martingale();
    w.connection_health_check_interval_seconds = gui.connection_stability.health_check_interval_seconds;
    w.trade_recovery_poll_interval_seconds = trade_recovery_policy().poll_interval_seconds;
    // Only the presence of a gate is noted here. Its decisions are still asked live through the
    // placement table.
    w.payout_gate_present = gui.payout_decision_state != nullptr;
    {
        // The UI thread's pause alert check reads the session's identity meanwhile.
        std::lock_guard guard(w.lifecycle_context_lock);
        // The identity object's id is preferred, with the GUI's plain id as the fallback when
        // there is none.
        w.runtime_id = gui.runtime_identity ? gui.runtime_identity->runtime_id : gui.runtime_id;
    }

    DirectionWindow& d = w.direction;
    // Borrowed from the GUI and fetched anew at each session start. Replacing the detector in the
    // middle of a session would leave the direction window with the old address.
    d.whipsaw_detector = gui.whipsaw_detector.get();
    refresh_live_flags();
}

// Carries the GUI's flags into the loop window. Each atomic is read on its own, so the set is not
// one consistent moment: a Stop during the call may show in one flag and not yet in another. Call
// it again after anything that may block or change the session's state.
void TradingCycleView::refresh_live_flags() {
    TradingLoopWindow& w = window;
    w.is_stopped = gui.is_stopped.load();
    w.is_running = gui.is_running.load();
    w.is_paused = gui.is_paused.load();
    w.is_hold_pause = gui.is_hold_pause.load();
    w._stop_trading_requested = gui._stop_trading_requested.load();
    w._browser_closed = gui._browser_closed.load();
    w.page_unavailable_resume_requested = gui.page_unavailable.resume_requested.load();
    w.page_unavailable_pause_active = gui.page_unavailable.pause_active.load();
    // Comes from gui.running, which is a different flag from the gui.is_running used above.
    w.has_root = gui.running.load();
}

// Closes the notices that ask for a Resume. It must run on the UI thread, as it destroys windows
// and changes a map that belongs to that thread.
void withdraw_resume_notices(TradingGUI& gui) {
    std::shared_ptr<NoticesByTitle> resume;
    {
        std::lock_guard lock(view_mutex());
        // No view means no notice was shown through one, so nothing is built just to find it
        // empty.
        if (!gui._trading_cycle_view) return;
        resume = gui._trading_cycle_view->resume_notices;
    }
    // The mutex is already released here. It is not recursive, so a destroyed window whose
    // handlers asked for the view while it was still held would lock up.
    for (auto& [title, shown] : *resume)
        if (shown) shown->destroy();
    resume->clear();
}

TradingCycleView& trading_cycle_view(TradingGUI& gui) {
    std::lock_guard lock(view_mutex());
    // The mutex is held while the view is being built, so two threads cannot create two views. For
    // the same reason the binding code must not call trading_cycle_view itself, as it would wait
    // for its own lock.
    if (!gui._trading_cycle_view) gui._trading_cycle_view = std::make_shared<TradingCycleView>(gui);
    return *gui._trading_cycle_view;
}

// Runs one whole session on the calling thread and returns how it finished, if the engine gave a
// reason. The view's settings are loaded before the engine's loop of the same name begins.
std::optional<std::string> execute_trade(TradingGUI& gui) {
    TradingCycleView& view = trading_cycle_view(gui);
    view.load_from_gui();
    // The loop is over, so the session is ending: a pause alert still queued for it must not act.
    const auto end_session = [&view] {
        // The same lock that load_from_gui takes for the session's identity, so the UI thread's
        // pause alert sees the state either before or after the change.
        std::lock_guard guard(view.window.lifecycle_context_lock);
        view.window.session_state = "ended";
    };
    try {
        const auto finish = execute_trade(view.window);
        end_session();
        return finish;
    } catch (...) {
        // A session that ends in an exception is marked ended too; the original exception then
        // goes on to the caller.
        end_session();
        throw;
    }
}

bool has_unresolved_trade_reconciliation(TradingGUI& gui) {
    // The engine's flags and slots are the window's own: atomic and self-locking, so the UI
    // thread's gates may ask while the worker changes them.
    return has_unresolved_trade_reconciliation(trading_cycle_view(gui).window);
}

void bind_trading_loop_onto_trading_gui() {
    // Binding happens once per process, and further calls do nothing. The table belongs to the
    // class, so each entry finds its own view from the GUI it is given.
    static std::once_flag once;
    std::call_once(once, [] { TradingGUI::bind_operations({
            {"execute_trade",
             [](TradingGUI& gui, GuiArgs&) -> std::any {
                 const auto finish = execute_trade(gui);
                 // No finish reason becomes an empty std::any, so callers have to test has_value
                 // before casting to std::string.
                 return finish ? std::any(*finish) : std::any();
             }},
            {"has_unresolved_trade_reconciliation",
             [](TradingGUI& gui, GuiArgs&) -> std::any { return has_unresolved_trade_reconciliation(gui); }},
            // Stop (UI thread) and finalisation end the wait the worker's settlement began.
            {"clear_balance_reconciliation_wait",
             [](TradingGUI& gui, GuiArgs&) -> std::any {
                 clear_balance_reconciliation_wait(trading_cycle_view(gui).window);
                 return {};
             }},
            {"execute_trade_cycle",
             [](TradingGUI& gui, GuiArgs&) -> std::any {
                 TradingCycleView& view = trading_cycle_view(gui);
                 SettlementCycle cycle = execute_trade_cycle(view.window);
                 return cycle;
             }},
            {"place_trade_phase",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 TradingCycleView& view = trading_cycle_view(gui);
                 // A missing or null argument means a new order with nothing to replace, so this
                 // entry does not use cycle_argument, which would reject it.
                 SettlementCycle cycle = place_trade_phase(view.window, argument<SettlementCycle*>(args, 0, nullptr));
                 return cycle;
             }},
            {"resolve_submission_attempts",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 TradingCycleView& view = trading_cycle_view(gui);
                 // Refreshed first so that the attempts are resolved against the present stop and
                 // pause state. Without a second argument the time defaults to 0.0.
                 view.refresh_live_flags();
                 SettlementCycle cycle = resolve_submission_attempts(view.window, cycle_argument(args),
                                                                     argument<double>(args, 1, 0.0));
                 return cycle;
             }},
            {"observe_submission_attempt",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 TradingCycleView& view = trading_cycle_view(gui);
                 SettlementCycle cycle =
                     observe_submission_attempt(view.window, cycle_argument(args), argument<double>(args, 1, 0.0));
                 return cycle;
             }},
            {"precompute_outcome_branches_phase", phase_operation(&precompute_outcome_branches_phase)},
            {"wait_for_close_window_phase", phase_operation(&wait_for_close_window_phase)},
            {"resolve_trade_result_phase", phase_operation(&resolve_trade_result_phase)},
            {"sync_broker_configuration_phase", phase_operation(&sync_broker_configuration_phase)},
            {"evaluate_trade_cycle_completion", phase_operation(&evaluate_trade_cycle_completion)},
            // The controlled refresh retires these before a reload, by name.
            {"invalidate_broker_local_clock_relationship",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 // The reason and the cycle are both optional here: left out, they become an empty
                 // string and a null pointer.
                 invalidate_broker_local_clock_relationship(trading_cycle_view(gui).window,
                                                            argument<std::string>(args, 0),
                                                            argument<SettlementCycle*>(args, 1, nullptr));
                 return {};
             }},
            {"invalidate_trusted_balance_chain",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 return invalidate_trusted_balance_chain(trading_cycle_view(gui).window, argument<std::string>(args, 0),
                                                         argument<SettlementCycle*>(args, 1, nullptr));
             }},
            {"invalidate_trade_configuration",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 invalidate_trade_configuration(trading_cycle_view(gui).window, argument<std::string>(args, 0));
                 return {};
             }},
            {"update_submission_recovery_evidence",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 TradingCycleView& view = trading_cycle_view(gui);
                 return update_submission_recovery_evidence(view.window, cycle_argument(args));
             }},
            {"flush_deferred_post_submission_events",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 return flush_deferred_post_submission_events(trading_cycle_view(gui).window, cycle_argument(args));
             }},
            // Page-unavailable recovery hands an order in flight to the engine by these names: its
            // Closed validation held and resumed, its context reacquired, its pause and its Resume.
            {"suspend_closed_validation_episode",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 // The default reason appears twice because text_argument returns an optional:
                 // once for a missing argument, and once for an optional that comes back empty.
                 return suspend_closed_validation_episode(
                     trading_cycle_view(gui).window, cycle_argument(args),
                     text_argument(args, 1, "target_application_unavailable").value_or("target_application_unavailable"));
             }},
            {"resume_closed_validation_episode",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 return resume_closed_validation_episode(trading_cycle_view(gui).window, cycle_argument(args));
             }},
            {"reacquire_active_trade_recovery_context",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 TradingCycleView& view = trading_cycle_view(gui);
                 // Recovery may have waited a long time for the page, so the flags are refreshed
                 // before the order's context is taken up again.
                 view.refresh_live_flags();
                 return reacquire_active_trade_recovery_context(view.window, cycle_argument(args));
             }},
            {"pause_trade_reconciliation",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 TradingCycleView& view = trading_cycle_view(gui);
                 // Left-out diagnostics become JSON null, and a left-out reason an empty text;
                 // only the cycle is required.
                 pause_trade_reconciliation(view.window, cycle_argument(args), text_argument(args, 1, "").value_or(""),
                                            argument<Json>(args, 2, nullptr));
                 return {};
             }},
            {"resume_paused_trade_reconciliation",
             [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 TradingCycleView& view = trading_cycle_view(gui);
                 view.refresh_live_flags();
                 // Clears the last evaluated cycle before resuming, as the loop's own version
                 // does, so that one from an earlier order is not taken for this one's. This entry
                 // returns the engine's answer itself, not the cycle, and its option defaults to
                 // false.
                 view.window._last_evaluated_cycle.reset();
                 return resume_paused_trade_reconciliation(view.window, argument<bool>(args, 0, false));
             }},
    }); });
}

}  // namespace varnix
