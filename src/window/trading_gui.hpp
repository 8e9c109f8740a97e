// The trading-window controller: the object every trading unit receives and reads and writes
// directly. It holds every window and session value and reaches the screen only through
// TradingWindowHost, so it builds and runs without a display.
//
// Threads: built and destroyed on the UI thread. The trading worker reads and writes the session
// values while a session runs; widgets and form variables belong to the UI thread. The status flags
// are read by the worker without a lock (atomic); `lock` guards the session and shutdown flags.
// Units outside this one reach the window's operations by name through `gui_method`.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/logged_window.hpp"
#include "foundation/target_site.hpp"
#include "page/browser_session.hpp"
#include "recovery/page_unavailable_recovery.hpp"
#include "recovery/recovery_window.hpp"
#include "trading/session/orders_in_flight.hpp"
#include "trading/session/settlement_cycle_slot.hpp"
#include "window/gui_task_queue.hpp"
#include "window/observable.hpp"
#include "window/trading_window_host.hpp"

namespace varnix {

struct OpenOrderWaitEnd;

class MarketStabilityMonitor;
class ObservationWindow;
class PriceSourceComparisonStream;
class SessionMarketObservationStream;
class SessionMarketObservationController;
class WhipsawDetector;
class RuntimeIdentity;
// Built by the units that own them; null until their unit sets them.
class ConnectionStabilityMonitor;
class PageUnavailableRecoveryController;
class TradeSessionPayoutState;
class SessionRun;
class TradingRecoveryWindow;
class TradingCycleView;
struct TradingLoopWindow;

// What closing the trading window does: the browser goes, the plan launcher comes back.
inline constexpr const char* EXIT_CONFIRM_TITLE = "Close Trading Window";
inline constexpr const char* EXIT_CONFIRM_MESSAGE =
    "Close this trading window? Varnix closes the browser it opened and takes you back to the plan launcher.";
inline constexpr const char* CAPITAL_QUESTION =
    "Trade Capital is not defined. Your current account balance will be used as the stake amount. Do you want to "
    "proceed?";
inline constexpr int GUI_QUEUE_POLL_MS = 100;
// The longest slice a worker waits for the UI thread before it looks at the shutdown flags again.
inline constexpr double UI_HANDOVER_SLICE_SECONDS = 0.1;
inline constexpr double WORKER_JOIN_SECONDS = 3.0;

struct TimePeriod {
    std::string label;
    int seconds = 0;
    bool operator==(const TimePeriod&) const = default;
};
// Period key to its row, in table order.
using TimePeriodTable = std::vector<std::pair<std::string, TimePeriod>>;
const TimePeriodTable& base_time_period_table();
// The table as the session holds it: key -> [label, seconds], in table order.
nlohmann::ordered_json time_period_table_json(const TimePeriodTable& table);
// A row of the session's table, or nothing when it is not [label text, whole seconds].
std::optional<TimePeriod> time_period_row(const nlohmann::ordered_json& row);

struct ProfitLimit {
    std::optional<double> target_profit;
    std::optional<double> martingale_profit;
};

// The window's clock: the controller's waits go through it, so tests can run them at once.
struct TradingGuiClock {
    std::function<double()> monotonic;      // seconds
    std::function<void(double)> sleep;      // seconds; never called with a negative time
    std::function<double()> human_seconds;  // a draw of the normal distribution (mean 1, sd 0.2)
};
TradingGuiClock system_trading_gui_clock();

// A worker thread the window can wait for with a time limit and that may outlive the window's
// wait (it is never joined blindly).
class TradingThread {
public:
    TradingThread(std::function<void()> body, std::string name);
    TradingThread(const TradingThread&) = delete;
    TradingThread& operator=(const TradingThread&) = delete;
    ~TradingThread();

    const std::string name;
    bool is_alive() const;
    std::thread::id id() const { return id_; }
    // True when the thread ended within `seconds`.
    bool join(double seconds) const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    std::shared_ptr<State> state_;
    std::thread::id id_;
};

class TradingGUI;

// An operation of the table: the window and the call's arguments, in order.
using GuiArgs = std::vector<std::any>;
using GuiOperation = std::function<std::any(TradingGUI&, GuiArgs&)>;

class UnknownGuiOperation : public std::invalid_argument {
public:
    explicit UnknownGuiOperation(const std::string& name)
        : std::invalid_argument("TradingGUI has no operation named '" + name + "'") {}
};

namespace gui_detail {
// The argument as T; text literals count as std::string and integers as double where asked.
template <class T>
std::decay_t<T> any_arg(std::any& value, std::size_t index) {
    using D = std::decay_t<T>;
    if (auto* held = std::any_cast<D>(&value)) return *held;
    if constexpr (std::is_same_v<D, std::string>) {
        if (auto* text = std::any_cast<const char*>(&value)) return std::string(*text);
    }
    if constexpr (std::is_same_v<D, double>) {
        if (auto* number = std::any_cast<int>(&value)) return *number;
    }
    if constexpr (std::is_same_v<D, std::optional<double>>) {
        if (auto* number = std::any_cast<double>(&value)) return *number;
        if (auto* number = std::any_cast<int>(&value)) return static_cast<double>(*number);
    }
    throw std::invalid_argument("argument " + std::to_string(index) + " has the wrong type");
}

template <class R, class... A, std::size_t... I>
std::any call(R (*f)(TradingGUI&, A...), TradingGUI& gui, GuiArgs& args, std::index_sequence<I...>) {
    if (args.size() < sizeof...(A)) throw std::invalid_argument("too few arguments");
    if constexpr (std::is_void_v<R>) {
        f(gui, any_arg<A>(args[I], I)...);
        return {};
    } else {
        return f(gui, any_arg<A>(args[I], I)...);
    }
}
}  // namespace gui_detail

// An operation from a free function that takes the window first.
template <class R, class... A>
GuiOperation gui_operation(R (*f)(TradingGUI&, A...)) {
    return [f](TradingGUI& gui, GuiArgs& args) {
        return gui_detail::call(f, gui, args, std::index_sequence_for<A...>{});
    };
}

class TradingGUI final : public LoggedWindow, public std::enable_shared_from_this<TradingGUI> {
public:
    static const std::map<std::string, ProfitLimit, std::less<>> PROFIT_LIMITS;

    // UI thread. `host` is the window (root); `driver` the browser session, shared with any worker
    // still inside a page call when the window closes; `launcher_root` is the host's business.
    TradingGUI(TradingWindowHost& root, std::shared_ptr<BrowserSession> driver, std::string bot_plan,
               TradingGuiClock clock = system_trading_gui_clock());
    ~TradingGUI();
    TradingGUI(const TradingGUI&) = delete;
    TradingGUI& operator=(const TradingGUI&) = delete;

    // The operation table, one per class: filled by the composition step, read by gui_method.
    static void bind_operations(std::vector<std::pair<std::string, GuiOperation>> operations);
    static void unbind_operation(std::string_view name);
    static bool has_operation(std::string_view name);
    static std::optional<GuiOperation> operation(std::string_view name);

    void _init_flags();
    void _init_variables();

    TradingWindowHost& host() const { return root; }
    TradingGuiClock clock;

    // UI hand-over: runs `call` on the UI thread and waits until it has run (at once when already
    // on the UI thread). Waits in slices of at most 0.1 s and gives up when the window is shutting
    // down; the call is then dropped and the result is false. A failure of `call` reaches the caller.
    // A call that had already begun (a dialog the user still sees) runs on after the worker gave up,
    // so it must own what it uses: capture by value or through a shared pointer, never the
    // worker's locals by reference.
    bool _run_on_ui(const std::function<void()>& call);
    // Shutting down: `_browser_closed` set or `running` false.
    bool _shutting_down() const { return _browser_closed.load() || !running.load(); }
    // Sleeps `seconds` in short slices; false when the window began shutting down meanwhile.
    bool _sleep_unless_closed(double seconds);

    // The browser session, or null after the close. Hold the copy for the length of a page call.
    std::shared_ptr<BrowserSession> driver_session() const;
    void _drop_driver();

    // LoggedWindow.
    std::optional<nlohmann::ordered_json> logged_attribute(std::string_view name) const override;
    std::optional<SessionRunIdentity> logged_session_run() const override;
    const RuntimeIdentity* logged_runtime_identity() const override { return runtime_identity; }

    // The session values the cycle engine reads and writes (trading/cycle/trading_loop_window.hpp).
    // The fields below that carry the engine's names and types are references into it, so the
    // window, its other units and the engine share one copy. Built with the window, never replaced.
    const std::unique_ptr<TradingLoopWindow> _loop_window;

    // 1. Time-period table.
    TimePeriodTable base_time_periods;
    // The session's table (key -> [label, seconds]), the engine's own.
    nlohmann::ordered_json& time_periods;
    std::vector<std::string> all_time_period_options;

    // 2. Handles and identity.
    TradingWindowHost& root;
    std::shared_ptr<BrowserSession> driver;
    const std::string bot_plan;
    std::string app_version;
    std::string& bot_type;
    // Stored by Start on the UI thread, cleared by the worker itself at its end, read by the close.
    std::atomic<std::shared_ptr<TradingThread>> trading_thread;
    std::atomic<bool> _browser_closed{false};

    // 3. Session trade values.
    // The starting balance as text (two decimals).
    std::optional<std::string>& balance;
    std::optional<double>& current_balance;
    std::optional<double>& starting_balance;
    std::optional<double>& trade_amount;
    std::optional<double>& target_profit;
    // The payout rate as a fraction, or null.
    nlohmann::ordered_json& trade_percent;
    std::optional<std::string>& stack_method;
    std::optional<std::string>& time_period;
    std::optional<std::string> trade_status;
    std::optional<std::string>& trade_style;
    // A direction text or null.
    nlohmann::ordered_json& trade_type;
    std::string& direction_strategy;

    // 4. Direction histories.
    nlohmann::ordered_json& market_meter_history;
    nlohmann::ordered_json& technical_confluence_history;
    nlohmann::ordered_json confluence_context_samples = nlohmann::ordered_json::array();
    std::recursive_mutex confluence_context_lock;

    // 5. Observation.
    std::unique_ptr<MarketStabilityMonitor> market_stability_monitor;
    std::unique_ptr<SessionMarketObservationStream> session_market_observations;
    std::unique_ptr<WhipsawDetector> whipsaw_detector;
    bool whipsaw_protection_enabled = false;
    nlohmann::ordered_json _last_reported_whipsaw_state = nullptr;
    std::recursive_mutex driver_access_lock;
    double session_market_observation_interval_seconds = 1.0;
    std::unique_ptr<SessionMarketObservationController> session_market_observation_controller;
    std::unique_ptr<PriceSourceComparisonStream> price_source_comparisons;
    std::optional<std::string>& session_market_observation_asset;
    bool session_market_observation_recovery_pending = false;
    std::optional<double> session_market_observation_freshness_seconds;
    // The cycle record of the order placement under way (the placement sets and clears it).
    std::optional<SettlementCycle>& _active_balance_lifecycle;
    // The observation bridge's view of this window, built with it (gui_observation_bridge.hpp).
    std::unique_ptr<ObservationWindow> _observation_window;

    // 6. Connection stability. The values its incident handling owns are one record, which
    // connection recovery reads through recovery_window().
    bool& platform_safety_checks_enabled;
    std::shared_ptr<ConnectionStabilityMonitor> connection_stability_monitor;
    ConnectionStabilityState connection_stability;

    // 7. Page-unavailability recovery.
    std::shared_ptr<PageUnavailableRecoveryController> page_unavailable_recovery_controller;
    // Its flags, incident sequence and last snapshot: the record the recovery owns.
    PageUnavailableState page_unavailable;

    // 8. Payout-pause market samples.
    nlohmann::ordered_json percentage_pause_market_samples = nlohmann::ordered_json::array();
    nlohmann::ordered_json percentage_pause_market_profile = nullptr;
    std::int64_t percentage_pause_market_sample_count = 0;

    // 9. Confluence.
    bool& confluence_auto_mode;
    // A fraction (the Start writes a number).
    nlohmann::ordered_json& confluence_confidence_threshold;
    double confluence_observation_seconds = 6.0;
    // A direction text or null.
    nlohmann::ordered_json& confluence_fallback_direction;
    std::int64_t& confluence_fallback_streak;
    std::optional<double>& confluence_fallback_last_seen_at;
    std::optional<double>& previous_trade_close_price;

    // 10. Slide whipsaw.
    bool& slide_whipsaw_reassessment_pending;
    // A direction text or null.
    nlohmann::ordered_json& slide_whipsaw_preserved_direction;
    std::int64_t& slide_whipsaw_observation_cycles;

    // 11. Capital and martingale.
    std::optional<double>& trade_capital;
    std::optional<double>& starting_trade_capital;
    double last_session_net_gain_loss = 0.0;
    std::optional<bool> response;
    std::optional<double>& martingale_profit;
    std::optional<double>& martingale_limit;
    double& max_martingale_amount;
    std::optional<std::string>& martingale_action;
    std::optional<double>& target_balance;

    // 12. Session identity and bookkeeping.
    bool& _session_summary_printed;
    bool& _market_stability_performance_report_printed;
    // Monotonic seconds; set by session setup.
    std::optional<double>& trade_session_started_at;
    std::optional<std::string>& trade_session_id;
    const RuntimeIdentity* runtime_identity = nullptr;
    std::string runtime_id;
    std::optional<std::string> runtime_code_sha;
    std::optional<std::string> session_started_at;
    std::optional<std::string> session_ended_at;
    std::optional<std::string>& session_state;
    std::optional<std::string> session_stop_reason;
    std::optional<std::string> session_run_id;
    std::optional<std::int64_t> session_run_sequence;
    bool _session_values_reset = true;
    bool _session_finalization_started = true;
    std::optional<std::string> _session_termination_reason;
    std::atomic<bool> _stop_trading_requested{false};
    std::int64_t& trade_cycle_index;
    // Written by the UI thread (start, the close's finalisation) and by the worker.
    std::atomic<std::int64_t> completed_trade_count{0};
    std::set<std::string> _completed_trade_ids;
    std::mutex _completed_trade_ids_lock;
    std::atomic<std::int64_t> journal_entries_written{0};
    std::atomic<std::int64_t> journal_entries_failed{0};
    // A journal write failed this session: no further order is placed (any thread sets it).
    std::atomic<bool> journal_write_halted{false};
    // The orders open or being placed (and those an earlier run left open while they are proven):
    // the worker marks its press there and its journal writes open and resolve the orders; the
    // close, Stop, Pause, an exit signal and Start ask it and wait on it.
    OrdersInFlight orders_in_flight;
    // A Start that waits for the proof of the orders an earlier run left open (UI thread).
    std::function<void()> _start_after_orders_left_open;
    // When the user last pressed Stop, on the window's clock (UI thread).
    std::optional<double> _stop_pressed_at;
    // A stop was requested while the session's worker still runs: the window shows the session
    // stopping, with no Start, until the worker's session has ended.
    std::atomic<bool> is_stopping{false};
    // The Session Run's continuation (UI thread).
    bool _session_run_retry_scheduled = false;
    bool _session_run_completion_notified = false;
    std::optional<int> _session_run_selected_option;
    // A direction text or null.
    nlohmann::ordered_json _session_run_requested_direction = nullptr;
    std::optional<std::string> oscillate_first_direction_signal;
    std::string _compact_start_direction = "call";
    std::optional<double>& peak_internal_trade_balance;
    std::optional<double>& broker_balance;
    std::optional<double>& broker_balance_delta;
    bool& broker_balance_mismatch;
    // The engine's own flags and slots: the worker sets them while the window's gates read them.
    std::atomic<bool>& is_balance_reconciliation_pending;
    SettlementCycleSlot& pending_broker_settlement_cycle;

    // Set by the close and the terminal tests.
    std::optional<double>& current_profit;
    std::shared_ptr<TradeSessionPayoutState> payout_decision_state;
    // The Payout Threshold field's own text while it shows a lower threshold the session accepted;
    // the field gets it back when the session ends. UI thread.
    std::optional<std::string> _payout_threshold_form_text;
    // Why the session's set-up gave up before its first order (the "trade_setup_aborted" data, with
    // the balance text the page showed, and `cause`); null while it has not. Worker thread.
    nlohmann::ordered_json _setup_abort;
    // What chose the session's end, where a Stop request alone would read as the user's Stop:
    // "payout_stop_answered" (the payout question's "Stop Trading") or "martingale_limit" (the
    // limit's action Stop); nothing otherwise. Under `lock`.
    std::optional<std::string> _stop_cause;
    // The session's SESSION STARTED line is out.
    bool _session_started_printed = false;
    // Bound on the UI thread; read by every thread that logs for the window.
    std::atomic<std::shared_ptr<SessionRun>> session_run;

    // _init_flags.
    std::mutex lock;
    std::atomic<bool> is_call{false}, is_running{false}, is_paused{false}, is_start{false}, is_stopped{false},
        is_resumed{false}, is_auto_paused_con{false}, is_idle{false}, is_active{false}, is_hold_pause{false};
    std::atomic<bool>& is_auto_paused;
    std::atomic<bool>& is_auto_stopped;
    std::atomic<bool>& is_result_recovery_paused;
    std::atomic<bool>& is_trade_reconciliation_paused;
    nlohmann::ordered_json& trade_reconciliation_pause_alerted_trade_id;
    SettlementCycleSlot& pending_trade_reconciliation_cycle;
    nlohmann::ordered_json& previous_reconciled_trade_identity;
    nlohmann::ordered_json& trusted_balance_chain_endpoint;
    // What the window's close request runs (on_close; nothing while the exit question is open).
    std::function<void()> close_request_handler;

    // _init_variables.
    std::optional<bool> keep_default;
    GuiTaskQueue queue;
    std::atomic<bool> running{true};
    std::any custom_time_window;
    std::vector<std::any> custom_time_spinboxes;
    std::any custom_time_button;
    std::atomic<bool>& _balance_reconciliation_wait_logged;
    int form_label_width = 18;
    int form_input_width = 16;
    std::pair<int, int> form_row_padx{10, 10};
    std::pair<int, int> form_content_padx{18, 10};
    std::pair<std::string, int> field_label_font{"Segoe UI", 9};
    nlohmann::ordered_json default_settings = nlohmann::ordered_json::object();
    nlohmann::ordered_json _style_profiles = nlohmann::ordered_json::object();
    int _active_trade_style_option = 0;
    bool _loading_style_profile = false;
    Observable<std::string> target_profit_var, trade_capital_var, base_amount_var, stack_method_var,
        time_period_var;
    Observable<bool> custom_time_enabled_var;
    Observable<std::string> custom_time_hours_var, custom_time_minutes_var, custom_time_seconds_var,
        direction_strategy_var;
    Observable<bool> confluence_auto_mode_var;
    Observable<std::string> confluence_balance_preset_var, confluence_confidence_threshold_var,
        confluence_observation_seconds_var, payout_alert_threshold_var, martingale_limit_var,
        max_martingale_amount_var, martingale_action_var;
    Observable<bool> disable_martingale, show_compact_net_gain_loss_var;
    Observable<bool> percentage_change_enabled_var{true};
    Observable<std::string> session_run_mode_var{"Single Session"}, session_run_count_var{"1"},
        session_run_win_target_var{"1"}, session_run_loss_limit_var{"1"};
    std::any settings_window;
    // The form's key validators (the text the field would hold after the key stroke), set by
    // _init_validation before the form is built.
    std::function<bool(const std::string&)> validate_number, validate_target_profit,
        validate_payout_alert_threshold;
    std::optional<std::string> _session_run_continuation_previous_session_id;
    std::function<bool()> session_run_readiness_check;
    double& base_amount;
    std::string& default_time_period;
    double& def_trade_percent;
    double payout_alert_threshold = 0;
    double& total_profit;
    double& total_loss;
    std::int64_t& num_losses;
    std::int64_t& num_cons_losses;
    double cumulative_losses = 0;
    double& profit;
    std::int64_t& martingale_steps;

    // The (width, height) of the window's full view; the form sets it.
    std::pair<int, int> _expanded_window_size{560, 420};
    // The form's trade-style choice (0 Oscillate, 1 Slide, 2 Confluence); the form sets it.
    std::atomic<int> selected_option{0};

    // The demo page every order must come from (the build's target; tests point it elsewhere).
    TargetSite demo_target;
    // Shows a failure of a UI callback (the host's error dialog); logs it when unset.
    std::function<void(std::exception_ptr)> report_ui_error;

    // Set by the first shutdown caller.
    std::atomic<bool> _browser_close_started{false};
    // The close waits for the open orders' settlement (UI thread); `_close_insisted` ends that
    // wait at once (the user's second close, a second signal).
    bool _closing_after_open_orders = false;
    std::vector<std::function<void(const OpenOrderWaitEnd&)>> _after_open_order_wait;
    // The monotonic time an exit signal's wait gives up at; the close alone waits for the session.
    std::optional<double> _open_order_wait_limit;
    std::atomic<bool> _close_insisted{false};
    // What the exit handler holds: the window while it lives, null after.
    struct ExitToken {
        std::mutex mutex;
        TradingGUI* gui = nullptr;
    };
    std::shared_ptr<ExitToken> _exit_token = std::make_shared<ExitToken>();

    // The cycle engine's view of this window (trading_cycle_view.hpp), built on first use.
    std::shared_ptr<TradingCycleView> _trading_cycle_view;

    // The window as connection recovery reads it.
    RecoveryWindow& recovery_window();
    // The trading form: the Trade Time options the page offers (all ten keys until read), and the
    // guard of a balance preset writing its two values.
    Observable<std::vector<std::string>> time_period_options;
    bool _applying_confluence_balance_preset = false;

private:
    mutable std::mutex driver_mutex_;
    std::unique_ptr<TradingRecoveryWindow> recovery_view_;
};

// Calls the named operation of the table with the window inserted first; UnknownGuiOperation for a
// name that is not in the table. The result is the operation's (empty for none).
std::any gui_method_call(TradingGUI& gui, std::string_view name, GuiArgs args);

template <class... A>
std::any gui_method(TradingGUI& gui, std::string_view name, A&&... args) {
    GuiArgs packed;
    packed.reserve(sizeof...(A));
    (packed.emplace_back(std::forward<A>(args)), ...);
    return gui_method_call(gui, name, std::move(packed));
}

// The session's id and state, written under the engine's `lifecycle_context_lock`: the UI thread's
// pause alert check, the logger and the queued tasks read them from other threads than the writer's.
std::optional<std::string> current_trade_session_id(const TradingGUI& gui);
std::optional<std::string> current_session_state(const TradingGUI& gui);
void set_trade_session_id(TradingGUI& gui, std::optional<std::string> id);
void set_session_state(TradingGUI& gui, std::optional<std::string> state);

// Whether the table holds `name` (callers that skip an absent operation).
inline bool has_gui_method(std::string_view name) { return TradingGUI::has_operation(name); }

// Binds this unit's operations onto the table (once; later calls do nothing). The program calls it
// when it loads; the constructor makes sure it has run.
void compose_trading_gui_operations();

// Utility operations of the window unit.
void human_delay(TradingGUI& gui);
void human_delay();
// In a namespace of their own: the confluence and trade-runtime units linked into the same program
// have an `_as_float` of their own.
inline namespace window_conversion {
double _as_float(const nlohmann::ordered_json& value);
std::int64_t _as_int(const nlohmann::ordered_json& value);
}  // namespace window_conversion

// Own operations (all take the window).
bool session_run_readiness_check(TradingGUI& gui);
void show_warning(TradingGUI& gui, const std::string& title, const std::string& message);
bool check_resume_status(TradingGUI& gui);
void wait_until_resumed(TradingGUI& gui);
std::optional<double> check_trade_capital(TradingGUI& gui);
// The session stop request: `stop_trading` when its unit is bound, else only the request flag.
void request_stop_trading(TradingGUI& gui);

}  // namespace varnix
