// One Trade Session of the trading window: Start opens it (its identity, its "session_started"
// journal record, its worker "varnix-trading-loop"), Stop requests its end, finalisation ends it
// exactly once ("session_ended", the summary, the market report, the Session Run record, the reset
// of every per-session value) and the UI restoration chains the next session of a Session Run.
// Also the hand-over of window work to the UI thread (_queue_gui_task, with its context record).
//
// Threads: start_call, start_put, start_trading, every queued task and the continuation with its
// 500 ms retries run on the UI thread; trading_loop, finalisation at the end of a session and
// stop_trading from a give-up check run on the worker. `gui.lock` guards is_running,
// _stop_trading_requested, _session_termination_reason and _session_finalization_started; it is
// held for those flag updates only (and while trading_loop writes its skip event), never twice by
// one thread and never while another lock is taken. Nothing here touches a widget from the worker.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/marketgauge/market_performance_analyzer.hpp"  // RecordVisitor
#include "window/gui_task_queue.hpp"
// Complete types: a record argument must not be tried against an incomplete cycle overload.
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix {

class RuntimeIdentity;
class SessionRunConfiguration;
class TradingGUI;
class TradingThread;

inline constexpr const char* TRADING_LOOP_THREAD_NAME = "varnix-trading-loop";
inline constexpr int SESSION_RUN_RETRY_MS = 500;

// What the lifecycle needs from outside the window, injected once (all ten replaced together).
struct LifecycleDependencies {
    std::function<void(TradingGUI&, std::string_view event_type, std::string_view phase,
                       const nlohmann::ordered_json& data, std::string_view level,
                       const nlohmann::ordered_json& identity_context)>
        event_logger;
    std::function<std::string()> new_session_id;
    // (error, parent window, phase, session id): shows a coded user error (UI thread).
    std::function<void(std::exception_ptr, TradingGUI&, const std::string&, const std::optional<std::string>&)>
        show_user_error;
    // The session's journal records (every record without an id), handed to the visitor one at a time.
    std::function<void(const std::optional<std::string>& session_id, const RecordVisitor& visitor)>
        read_trade_journal_entries;
    std::function<std::optional<std::string>()> runtime_code_sha;
    std::function<void(TradingGUI&)> start_session_market_observation;
    std::function<void(TradingGUI&, const std::string& reason)> stop_session_market_observation;
    std::function<std::optional<double>(TradingGUI&)> get_starting_trade_capital;
    std::function<nlohmann::ordered_json(TradingGUI&)> get_market_stability_history;
    // (body, daemon, name) -> the started worker.
    std::function<std::shared_ptr<TradingThread>(std::function<void()>, bool, const std::string&)> thread_factory;
};
// The seams before injection: the operational log, a new id, the window host's user error, the
// journal, no code sha, no observation, no capital, no history, a plain thread.
LifecycleDependencies default_lifecycle_dependencies();
// Every seam must be set (std::invalid_argument naming the first missing one).
void configure_lifecycle_dependencies(LifecycleDependencies dependencies);
const LifecycleDependencies& lifecycle_dependencies();

// UI thread: the Start/Call and Put commands. One pressed within
// START_AFTER_STOP_PRESS_IGNORED_SECONDS of the user's press on Stop is not taken.
void start_call(TradingGUI& gui);
void start_put(TradingGUI& gui);
// Start and Stop share one place in the compact view: the second press of a double click on Stop
// lands on Start once the first has ended the session.
inline constexpr double START_AFTER_STOP_PRESS_IGNORED_SECONDS = 0.5;
// UI thread: the user's press on Stop. It withdraws a Start that waits for an order left open;
// otherwise it stops the session (stop_trading, by name).
void press_stop(TradingGUI& gui);
// Oscillate (0) draws the first direction at random; other options keep trade_type.
nlohmann::ordered_json initialize_first_trade_direction(TradingGUI& gui, int selected_option);
// The random source of the Oscillate draw (true = "call"); tests replace it.
void set_first_direction_source(std::function<bool()> draw_call);
// UI thread. A refused start leaves no worker, no journal record and the window as it was.
void start_trading(TradingGUI& gui, int selected_option, bool session_run_continuation = false,
                   const std::optional<std::string>& session_run_previous_session_id = std::nullopt);
// The start's payout gate: the form's payout alert threshold as a fraction, the default payout
// fraction when that is unset or zero.
void create_session_payout_gate(TradingGUI& gui);
// The Payout Threshold field shows `accepted` (a lower threshold the session accepted) until
// restore_form_payout_threshold gives it back its own text, as the session's end does. UI thread.
void show_session_payout_threshold(TradingGUI& gui, double accepted);
void restore_form_payout_threshold(TradingGUI& gui);
// The worker body: execute_trade (by name), then always finish_trading_session.
void trading_loop(TradingGUI& gui);
// True when this call made the first stop request.
bool stop_trading(TradingGUI& gui);
// True when this call finalised the session (once per session).
bool finish_trading_session(TradingGUI& gui, const std::string& reason = "completed", bool update_ui = true);
// True when this call reset the per-session values (once per session).
bool reset_trading_session_values(TradingGUI& gui, const std::string& reason = "completed");

// True while a session's worker other than the calling thread is still alive (its handle is
// cleared only at its very end).
bool session_worker_running(TradingGUI& gui);
// Keeps the session's open orders from an appended journal entry: "trade_submitted" opens its
// trade id, a verified "cycle_completed" or a "submission_attempt_finalized" closes it.
void note_journalled_order(TradingGUI& gui, const nlohmann::ordered_json& entry);
// How many orders of the session are journalled as submitted with no result recorded.
std::size_t open_order_count(TradingGUI& gui);
// The facts of those orders (trade_id, direction, stake, submitted_at, expected_expiry), oldest first.
std::vector<nlohmann::ordered_json> open_orders(TradingGUI& gui);
nlohmann::ordered_json journalled_order_facts(const nlohmann::ordered_json& entry);

// Any thread: puts `task` on the UI task queue with its context record; always true.
bool _queue_gui_task(TradingGUI& gui, GuiTask task);
// The context record a task queued now would carry.
nlohmann::ordered_json gui_task_context(TradingGUI& gui, const GuiTask& task);
void _restore_inputs_after_trading_session(TradingGUI& gui);
void _sync_stop_requested_controls(TradingGUI& gui);
bool _recover_session_run_continuation_after_gui_task_failure(TradingGUI& gui, const nlohmann::ordered_json& context);

// The Session Run configuration of the form (single session while the Settings feature is off);
// std::invalid_argument with the user's message for an invalid parameter.
SessionRunConfiguration session_run_configuration_from_gui(TradingGUI& gui);
// From the four settings variables' texts (the Settings window's validation uses it too).
SessionRunConfiguration session_run_configuration_from_values(const std::string& mode_text,
                                                              const std::string& count_text,
                                                              const std::string& win_target_text,
                                                              const std::string& loss_limit_text);
// True while a bound, active run continues automatically.
bool session_run_suppress_terminal_message(TradingGUI& gui);
bool percentage_change_enabled(TradingGUI& gui);

// The journal bridge over this window.
std::optional<nlohmann::ordered_json> write_trade_journal(TradingGUI& gui, nlohmann::ordered_json& record,
                                                          bool critical_submission = false);
std::optional<nlohmann::ordered_json> write_trade_journal(TradingGUI& gui, SettlementCycle& cycle,
                                                          bool critical_submission = false);
void _record_completed_trade_journal_entry(TradingGUI& gui, const nlohmann::ordered_json& entry);

// A journal write failed: the session places no order from now on, the user is told once, at once,
// in the coded notice naming the data folder and the reason, and the halt is logged.
void halt_trading_for_journal(TradingGUI& gui, const nlohmann::ordered_json& failure);
// Right before a press: true when the journal takes a record now; else the halt, and false.
bool trade_journal_takes_writes(TradingGUI& gui);
// The held records to the journal, once the folder takes them; true when none is left.
bool write_held_trade_journal_records(TradingGUI& gui);
// At the session's end: records the journal still did not take are logged and told on the console.
void report_unwritten_journal_records(TradingGUI& gui);

// Session console lines and reports of this window.
void print_trade_session_configuration(TradingGUI& gui);
std::string format_trade_duration(TradingGUI& gui);
void print_trade_session_summary(TradingGUI& gui);
// What ended the session when its reason alone does not say it: the set-up's "no_qualifying_pair",
// "start_balance_unreadable", "configuration_sync_failed", "payout_question_cancelled", "payout_wait_cancelled"; the one
// set where the end was chosen ("payout_stop_answered", "martingale_limit", "payout_wait_cancelled");
// "stop_pressed"; else nothing.
std::optional<std::string> session_stop_cause(TradingGUI& gui);
// Keeps the first cause of the session's end chosen by the program or a question (not the Stop button).
void set_session_stop_cause(TradingGUI& gui, const std::string& cause);
// The user's words for a set-up that gave up before the first order (the window's _setup_abort).
std::optional<std::string> session_setup_abort_text(const nlohmann::ordered_json& abort);
// For a session that ended before its first order: the SESSION ENDED line the summary could not
// print (no balance read), and when its set-up gave up a "NO ORDER" line with why, and the same
// on screen. Nothing for a session that placed an order.
void report_session_ended_before_first_order(TradingGUI& gui);
std::optional<nlohmann::ordered_json> print_market_stability_performance_report(TradingGUI& gui);

// Binds the operations above onto the window's table under their names.
void bind_session_lifecycle();

}  // namespace varnix
