/*
 * Builds the trading window's state and supplies what the other units run on: a name-to-function
 * operation table, a detached worker thread, a blocking hand-over to the UI thread and a by-name
 * reader of values for the log. Construction binds the table first, then creates the observation,
 * stability and recovery parts, sets flags and form defaults, and arms the queue timer last. Many
 * session values are references into the cycle engine's window, so a write on either side is seen
 * by both. Worker code reaches dialogs through _run_on_ui and takes its own hold on the browser
 * session through driver_session.
 */
#include "window/trading_gui.hpp"

#include <chrono>
#include <random>
#include <shared_mutex>

#include "analysis/chopguard/whipsaw_detector.hpp"
#include "analysis/steadiness/market_stability.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/build_metadata.hpp"
#include "foundation/defaults.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/initial_gui_defaults.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/values.hpp"
#include "observation/price_source_comparison_stream.hpp"
#include "observation/session_market_observation_controller.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "page/controls.hpp"
#include "platform/environment_edit.hpp"
#include "recovery/connection_stability_monitor.hpp"
#include "recovery/observation_window.hpp"
#include "recovery/page_unavailable_recovery_controller.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"
#include "window/gui_observation_bridge.hpp"
#include "window/gui_runtime_flow.hpp"
#include "window/gui_status_controls.hpp"
#include "window/orders_left_open.hpp"
#include "trading/session/session_run.hpp"
#include "window/recovery_view.hpp"
#include "window/session_lifecycle.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trade_time_controls.hpp"
#include "window/trading_cycle_view.hpp"
#include "window/ui_runtime.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

// Each row gives the same span twice, as an "HH:MM:SS" label and in seconds: M5 is "00:05:00" and
// 300, and the two have to be changed together. The table is built on the first call and shared as
// const, so the constructor copies it into the window.
const TimePeriodTable& base_time_period_table() {
    static const TimePeriodTable table = {
        {"S3", {"00:00:03", 3}},       {"S15", {"00:00:15", 15}},     {"S30", {"00:00:30", 30}},
        {"M1", {"00:01:00", 60}},      {"M3", {"00:03:00", 180}},     {"M5", {"00:05:00", 300}},
        {"M30", {"00:30:00", 1800}},   {"H1", {"01:00:00", 3600}},    {"H2", {"02:00:00", 7200}},
        {"H4", {"04:00:00", 14400}},
    };
    return table;
}

// Each row becomes a two-element array, so M1 is written as "M1": ["00:01:00", 60].
// time_period_row reads one such array back; the key is not part of it.
Json time_period_table_json(const TimePeriodTable& table) {
    Json periods = Json::object();
    for (const auto& [key, row] : table) periods[key] = Json::array({row.label, row.seconds});
    return periods;
}

// The shape is checked before the values are read, so a malformed row gives nullopt instead of a
// JSON exception. ["00:01:00", 60] passes; 60.0 in second place does not, because it is a
// floating-point number. Elements after the second are ignored.
std::optional<TimePeriod> time_period_row(const Json& row) {
    if (!row.is_array() || row.size() < 2 || !row[0].is_string() || !row[1].is_number_integer()) return std::nullopt;
    return TimePeriod{row[0].get<std::string>(), row[1].get<int>()};
}

// Keys match exactly, so "Sova" finds no row here. The transparent comparator lets a string_view
// be looked up without building a string.
const std::map<std::string, ProfitLimit, std::less<>> TradingGUI::PROFIT_LIMITS = {
    {"sova", {5.0, std::nullopt}},
    {"kelda", {200.0, std::nullopt}},
    {"zimra", {std::nullopt, std::nullopt}},
};

// The real time sources. The window takes its clock as a constructor argument, so code that has a
// window should use gui.clock and not call this again, or a substituted clock would be bypassed.
TradingGuiClock system_trading_gui_clock() {
    TradingGuiClock clock;
    // The steady clock does not jump when the system time is changed. A reading has meaning only
    // as a difference from another reading, not as a date.
    clock.monotonic = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    clock.sleep = [](double seconds) {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    clock.human_seconds = [] {
        // One engine per thread, so draws need no lock. With mean 1.0 and deviation 0.2 about 95
        // in 100 draws fall between 0.6 and 1.4 seconds, but the distribution has no lower bound,
        // which is why human_delay tests for a positive value.
        thread_local std::mt19937_64 engine{std::random_device{}()};
        return std::normal_distribution<double>(1.0, 0.2)(engine);
    };
    return clock;
}

// --- the worker thread ---

TradingThread::TradingThread(std::function<void()> body, std::string name_)
    : name(std::move(name_)), state_(std::make_shared<State>()) {
    // The thread takes a shared pointer to the state and its own body, and nothing that points to
    // the TradingThread object, which may be destroyed first.
    std::thread thread([state = state_, body = std::move(body)] {
        // The end is signalled from a destructor, so every return path out of body sets done and
        // wakes all joiners. Body must catch its own exceptions: one that escapes a std::thread
        // ends the process.
        struct Done {
            State& state;
            ~Done() {
                std::lock_guard lock(state.mutex);
                state.done = true;
                state.ended.notify_all();
            }
        } done{*state};
        body();
    });
    // The id has to be read before detach(); afterwards the std::thread object represents no
    // thread and get_id() returns the empty id.
    id_ = thread.get_id();
    // The thread keeps only its own state: it may outlive this handle and the window.
    thread.detach();
}

// Destroying the handle neither stops nor waits for the worker. Code that needs the worker
// finished must call join first and look at its result.
TradingThread::~TradingThread() = default;

// True from construction on, even before the new thread has been scheduled, until body has
// returned.
bool TradingThread::is_alive() const {
    std::lock_guard lock(state_->mutex);
    return !state_->done;
}

// A bounded wait, unlike std::thread::join: true once body has ended, false when the time runs out
// with the worker still going. The predicate is tested first, so a finished worker returns at
// once, and spurious wake-ups do not end the wait. Called from inside body it can only time out.
bool TradingThread::join(double seconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return state_->done; });
}

// --- the operation table ---

namespace {

// One table for the process, not one per window, which is why operations receive the window as an
// argument. Lookups share the mutex; binding and unbinding take it exclusively.
struct OperationTable {
    std::shared_mutex mutex;
    std::map<std::string, GuiOperation, std::less<>> operations;
};

// A function-local static, so the table exists from its first use whatever the order in which the
// units' own statics are initialised.
OperationTable& table() {
    static OperationTable instance;
    return instance;
}

void set_bot_type_flag(const std::string& value) { set_environment_variable("BOT_TYPE", value.c_str()); }

// A missing key and a JSON null both give an empty string, so the form field is left blank instead
// of showing a null as text.
std::string default_text(const Json& defaults, const char* key) {
    const auto found = defaults.find(key);
    if (found == defaults.end() || found->is_null()) return "";
    return python_str(*found);
}

// Only a JSON true turns a flag on; a missing key, the number 1 and the string "true" all give
// false.
bool default_flag(const Json& defaults, const char* key) {
    const auto found = defaults.find(key);
    return found != defaults.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

// The batch goes in under one exclusive lock, so a lookup sees none of it or all of it. A name
// already present is replaced: the later binding wins.
void TradingGUI::bind_operations(std::vector<std::pair<std::string, GuiOperation>> operations) {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    for (auto& [name, operation] : operations) t.operations[name] = std::move(operation);
}

// Found first and erased by iterator, because erasing by string_view is not available for std::map
// before C++23. An unknown name is ignored.
void TradingGUI::unbind_operation(std::string_view name) {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    if (auto found = t.operations.find(name); found != t.operations.end()) t.operations.erase(found);
}

// The answer holds only for the moment of the call. If another thread unbinds the name afterwards,
// gui_method_call throws.
bool TradingGUI::has_operation(std::string_view name) {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    return t.operations.find(name) != t.operations.end();
}

// Returns a copy made under the shared lock, so the caller runs the operation with the table
// unlocked. An operation that binds others would otherwise wait on a lock its own thread holds.
std::optional<GuiOperation> TradingGUI::operation(std::string_view name) {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    const auto found = t.operations.find(name);
    if (found == t.operations.end()) return std::nullopt;
    return found->second;
}

// The name is looked up on each call, so a rebinding takes effect from the next call on. An
// unbound name throws UnknownGuiOperation; callers for whom the operation is optional test
// has_gui_method first.
std::any gui_method_call(TradingGUI& gui, std::string_view name, GuiArgs args) {
    // A copy: the operation may bind or unbind others while it runs.
    auto operation = TradingGUI::operation(name);
    if (!operation) throw UnknownGuiOperation(std::string(name));
    return (*operation)(gui, args);
}

namespace {

// human_delay has two overloads, so the cast picks the one that takes the window. The member
// functions are wrapped in lambdas that return an empty std::any, the table's form of no result.
void bind_own_operations() {
    TradingGUI::bind_operations({
        {"show_warning", gui_operation(&show_warning)},
        {"check_resume_status", gui_operation(&check_resume_status)},
        {"wait_until_resumed", gui_operation(&wait_until_resumed)},
        {"check_trade_capital", gui_operation(&check_trade_capital)},
        {"session_run_readiness_check", gui_operation(&session_run_readiness_check)},
        {"human_delay", gui_operation(static_cast<void (*)(TradingGUI&)>(&human_delay))},
        {"_init_flags", [](TradingGUI& gui, GuiArgs&) -> std::any {
             gui._init_flags();
             return {};
         }},
        {"_init_variables", [](TradingGUI& gui, GuiArgs&) -> std::any {
             gui._init_variables();
             return {};
         }},
    });
}

}  // namespace

// Runs once per process, and a second caller waits until the first has finished. Since a later
// binding replaces an earlier one, the order of these calls decides which unit wins a shared name.
// If one of them throws, the once flag stays unset and the next call starts again from the top.
void compose_trading_gui_operations() {
    static std::once_flag once;
    std::call_once(once, [] {
        bind_own_operations();
        bind_gui_status_controls();
        bind_gui_runtime_flow();
        bind_ui_runtime();
        bind_trade_plan_settings();
        bind_trade_time_controls();
        bind_observation_bridge();
        bind_session_lifecycle();
        bind_trading_loop_onto_trading_gui();
    });
}

// --- construction ---

TradingGUI::TradingGUI(TradingWindowHost& root_, std::shared_ptr<BrowserSession> driver_, std::string bot_plan_,
                       TradingGuiClock clock_)
    : clock(std::move(clock_)),
      _loop_window(std::make_unique<TradingLoopWindow>()),
      time_periods(_loop_window->time_periods),
      root(root_),
      driver(std::move(driver_)),
      bot_plan(std::move(bot_plan_)),
      bot_type(_loop_window->direction.bot_type),
      balance(_loop_window->balance),
      current_balance(_loop_window->current_balance),
      starting_balance(_loop_window->starting_balance),
      trade_amount(_loop_window->trade_amount),
      target_profit(_loop_window->target_profit),
      trade_percent(_loop_window->trade_percent),
      stack_method(_loop_window->stack_method),
      time_period(_loop_window->time_period),
      trade_style(_loop_window->trade_style),
      trade_type(_loop_window->trade_type),
      direction_strategy(_loop_window->direction_strategy),
      market_meter_history(_loop_window->direction.market_meter_history),
      technical_confluence_history(_loop_window->direction.technical_confluence_history),
      session_market_observation_asset(_loop_window->session_market_observation_asset),
      _active_balance_lifecycle(_loop_window->_active_balance_lifecycle),
      platform_safety_checks_enabled(_loop_window->platform_safety_checks_enabled),
      confluence_auto_mode(_loop_window->direction.confluence_auto_mode),
      confluence_confidence_threshold(_loop_window->direction.confluence_confidence_threshold),
      confluence_fallback_direction(_loop_window->direction.confluence_fallback_direction),
      confluence_fallback_streak(_loop_window->direction.confluence_fallback_streak),
      confluence_fallback_last_seen_at(_loop_window->direction.confluence_fallback_last_seen_at),
      previous_trade_close_price(_loop_window->previous_trade_close_price),
      slide_whipsaw_reassessment_pending(_loop_window->direction.slide_whipsaw_reassessment_pending),
      slide_whipsaw_preserved_direction(_loop_window->direction.slide_whipsaw_preserved_direction),
      slide_whipsaw_observation_cycles(_loop_window->direction.slide_whipsaw_observation_cycles),
      trade_capital(_loop_window->trade_capital),
      starting_trade_capital(_loop_window->starting_trade_capital),
      martingale_profit(_loop_window->martingale_profit),
      martingale_limit(_loop_window->martingale_limit),
      max_martingale_amount(_loop_window->max_martingale_amount),
      martingale_action(_loop_window->martingale_action),
      target_balance(_loop_window->direction.target_balance),
      _session_summary_printed(_loop_window->_session_summary_printed),
      _market_stability_performance_report_printed(_loop_window->_market_stability_performance_report_printed),
      trade_session_started_at(_loop_window->trade_session_started_at),
      trade_session_id(_loop_window->trade_session_id),
      session_state(_loop_window->session_state),
      trade_cycle_index(_loop_window->trade_cycle_index),
      peak_internal_trade_balance(_loop_window->peak_internal_trade_balance),
      broker_balance(_loop_window->broker_balance),
      broker_balance_delta(_loop_window->broker_balance_delta),
      broker_balance_mismatch(_loop_window->broker_balance_mismatch),
      is_balance_reconciliation_pending(_loop_window->is_balance_reconciliation_pending),
      pending_broker_settlement_cycle(_loop_window->pending_broker_settlement_cycle),
      current_profit(_loop_window->direction.current_profit),
      is_auto_paused(_loop_window->is_auto_paused),
      is_auto_stopped(_loop_window->is_auto_stopped),
      is_result_recovery_paused(_loop_window->is_result_recovery_paused),
      is_trade_reconciliation_paused(_loop_window->is_trade_reconciliation_paused),
      trade_reconciliation_pause_alerted_trade_id(_loop_window->trade_reconciliation_pause_alerted_trade_id),
      pending_trade_reconciliation_cycle(_loop_window->pending_trade_reconciliation_cycle),
      previous_reconciled_trade_identity(_loop_window->previous_reconciled_trade_identity),
      trusted_balance_chain_endpoint(_loop_window->trusted_balance_chain_endpoint),
      _balance_reconciliation_wait_logged(_loop_window->_balance_reconciliation_wait_logged),
      base_amount(_loop_window->base_amount),
      default_time_period(_loop_window->default_time_period),
      def_trade_percent(_loop_window->def_trade_percent),
      total_profit(_loop_window->total_profit),
      total_loss(_loop_window->total_loss),
      num_losses(_loop_window->num_losses),
      num_cons_losses(_loop_window->num_cons_losses),
      profit(_loop_window->profit),
      martingale_steps(_loop_window->martingale_steps),
      demo_target(target_site()) {
    // Has to come before the by-name calls further down: has_gui_method would report an unbound
    // form step as absent, and the step would be skipped without an error.
    compose_trading_gui_operations();
    // Holders of the exit token reach the window through this pointer. They have to lock the
    // token's mutex and test for null, since the destructor clears the pointer under that mutex.
    _exit_token->gui = this;

    // 1. Time-period table.
    base_time_periods = base_time_period_table();
    // time_periods refers to the loop window's table, so this assignment also gives the engine its
    // periods. base_time_periods keeps the typed rows, from which the option list is filled.
    time_periods = time_period_table_json(base_time_periods);
    for (const auto& [key, row] : base_time_periods) all_time_period_options.push_back(key);
    time_period_options.set(all_time_period_options);

    // 2. Handles and identity.
    app_version = get_app_version();

    // 3. Session trade values: none until a session starts (the engine's own defaults are for a
    // cycle window built without a window).
    trade_style.reset();
    trade_type = nullptr;

    // 5. Observation.
    market_stability_monitor = std::make_unique<MarketStabilityMonitor>();
    session_market_observations = std::make_unique<SessionMarketObservationStream>();
    whipsaw_detector = std::make_unique<WhipsawDetector>();
    whipsaw_protection_enabled = oscillate_whipsaw_protection_enabled() || slide_whipsaw_protection_enabled();
    session_market_observation_interval_seconds = DEFAULT_SESSION_MARKET_OBSERVATION_INTERVAL_SECONDS;
    SessionMarketObservationControllerOptions observer;
    observer.sample_reader = [this](const Json& expected_asset) {
        // The local shared pointer keeps the browser session alive for the whole read, even if
        // _drop_driver runs meanwhile. With no session or a closed browser the reader returns a
        // null sample marked "unavailable" and does not throw.
        const auto session = driver_session();
        if (!session || _browser_closed.load()) return ObservationRead{nullptr, {{"result", "unavailable"}}};
        auto [sample, diagnostics] = read_chart_quote_sample_with_diagnostics(*session, expected_asset);
        return ObservationRead{std::move(sample), std::move(diagnostics)};
    };
    observer.market_stability_callback = [this](const Json& sample) {
        // Looked up for each sample, so the operation may be bound after the controller is built;
        // until then samples pass by unrecorded.
        if (has_gui_method("record_market_stability_sample")) gui_method(*this, "record_market_stability_sample", sample);
    };
    // Lent by address, like the window captured by the callbacks above, so the controller must not
    // be used after the window is gone.
    observer.driver_access_lock = &driver_access_lock;
    observer.interval_seconds = session_market_observation_interval_seconds;
    session_market_observation_controller =
        std::make_unique<SessionMarketObservationController>(*session_market_observations, std::move(observer));
    _observation_window = make_observation_window(*this);

    // 6. Connection stability: the repeated-failure gate, on the developer policy.
    const ConnectionStabilityPolicy stability = connection_stability_policy();
    // The monitor and the health-check interval are taken from the same policy value, so they
    // cannot disagree.
    connection_stability_monitor = std::make_shared<ConnectionStabilityMonitor>(stability);
    connection_stability.health_check_interval_seconds = stability.health_check_interval_seconds;

    // 7. Page-unavailability recovery: one incident controller for the window's life.
    page_unavailable_recovery_controller =
        std::make_shared<PageUnavailableRecoveryController>(page_unavailable_recovery_policy_in_force());
    // recovery_window() dereferences this pointer without a test, so nothing may ask for the
    // recovery window before this line.
    recovery_view_ = std::make_unique<TradingRecoveryWindow>(*this);

    // 12. Session identity.
    runtime_identity = &RUNTIME;
    runtime_id = RUNTIME.runtime_id;

    // 13.
    set_bot_type_flag(bot_type);

    // Flags and plan defaults are set before the by-name form steps below, so whatever those steps
    // set stands over the defaults.
    _init_flags();
    _init_variables();
    // A pending pause and the Stop and Pause captions follow the orders in flight (UI thread).
    orders_in_flight.on_change([this] {
        // The work is queued as a task and not done in the callback, so the thread that changed
        // the orders does not touch the window. pressing() is read when the task runs, so after
        // several quick changes it reflects the latest state, not the one that queued the task.
        _queue_gui_task(*this, GuiTask(
                                   [this] {
                                       sync_pause_with_orders(*this);
                                       resume_start_after_orders_left_open(*this);
                                       if (!orders_in_flight.pressing()) root.press_ended();
                                   },
                                   "module_gui_status_controls", "sync_pause_with_orders"));
    });
    // Steps 4 to 6 (validators, the form, the saved settings) belong to the form's units.
    for (const char* step : {"_init_validation", "initialize_gui", "load_settings"}) {
        // The steps run in list order, and one that no unit has bound is skipped.
        if (has_gui_method(step)) gui_method(*this, step);
    }
    // 7. The pump, re-arming itself from then on.
    root.arm_timer(GUI_QUEUE_POLL_MS, [this] { check_queue(*this); });
}

TradingGUI::~TradingGUI() {
    // Waits for a token holder that is using the window under the mutex. The lock is released at
    // the end of this body, before the members are destroyed, and later holders find null.
    std::lock_guard lock(_exit_token->mutex);
    _exit_token->gui = nullptr;
}

// Also bound as an operation, so it can run again after construction. Several of these flags and
// all four reconciliation values refer into the loop window: a call clears the engine's state too,
// including a reconciliation still pending.
void TradingGUI::_init_flags() {
    close_request_handler = [this] { on_close(*this); };
    for (auto* flag : {&is_call, &is_running, &is_paused, &is_start, &is_stopped, &is_resumed, &is_auto_paused,
                       &is_auto_paused_con, &is_auto_stopped, &is_idle, &is_active, &is_hold_pause,
                       &is_result_recovery_paused, &is_trade_reconciliation_paused}) {
        flag->store(false);
    }
    trade_reconciliation_pause_alerted_trade_id = nullptr;
    pending_trade_reconciliation_cycle.reset();
    previous_reconciled_trade_identity = nullptr;
    trusted_balance_chain_endpoint = nullptr;
}

void TradingGUI::_init_variables() {
    // Forgets the remembered answer, so the next check_trade_capital that finds no capital asks
    // the user again.
    keep_default.reset();
    running = true;
    default_settings = load_initial_gui_defaults(bot_plan);
    // An alias, not a copy: the fields below read from the defaults just loaded for this plan.
    const Json& d = default_settings;
    target_profit_var.set(default_text(d, "TARGET_PROFIT"));
    trade_capital_var.set(default_text(d, "TRADE_CAPITAL"));
    base_amount_var.set(default_text(d, "BASE_AMOUNT"));
    stack_method_var.set(default_text(d, "STACK_METHOD"));
    time_period_var.set(default_text(d, "TIME_PERIOD"));
    custom_time_enabled_var.set(default_flag(d, "CUSTOM_TIME_ENABLED"));
    custom_time_hours_var.set(default_text(d, "CUSTOM_TIME_HOURS"));
    custom_time_minutes_var.set(default_text(d, "CUSTOM_TIME_MINUTES"));
    custom_time_seconds_var.set(default_text(d, "CUSTOM_TIME_SECONDS"));
    direction_strategy_var.set(default_text(d, "DIRECTION_STRATEGY"));
    confluence_auto_mode_var.set(default_flag(d, "CONFLUENCE_AUTO_MODE"));
    confluence_balance_preset_var.set(default_text(d, "CONFLUENCE_BALANCE_PRESET"));
    confluence_confidence_threshold_var.set(default_text(d, "CONFLUENCE_CONFIDENCE_THRESHOLD"));
    confluence_observation_seconds_var.set(default_text(d, "CONFLUENCE_OBSERVATION_SECONDS"));
    payout_alert_threshold_var.set(default_text(d, "PAYOUT_ALERT_THRESHOLD"));
    martingale_limit_var.set(default_text(d, "MARTINGALE_LIMIT"));
    max_martingale_amount_var.set(default_text(d, "MAX_MARTINGALE_AMOUNT"));
    martingale_action_var.set(default_text(d, "MARTINGALE_ACTION"));
    disable_martingale.set(default_flag(d, "DISABLE_MARTINGALE"));
    show_compact_net_gain_loss_var.set(default_flag(d, "SHOW_COMPACT_NET_GAIN_LOSS"));
    // The member has the same name as the free function and hides it here, so the varnix::
    // qualifier is needed to reach the function.
    session_run_readiness_check = [this] { return varnix::session_run_readiness_check(*this); };
    def_trade_percent = default_trade_percent();
    payout_alert_threshold = def_trade_percent;
}

// --- UI hand-over ---

bool TradingGUI::_run_on_ui(const std::function<void()>& call) {
    // On the UI thread the call runs in place. Posting it and waiting would block the one thread
    // that could run it.
    if (root.on_ui_thread()) {
        call();
        return true;
    }
    // Shared by the waiting thread and the posted task. It is reference-counted because the task
    // may still be in the UI queue after the waiter has given up and returned.
    struct Handover {
        std::mutex mutex;
        std::condition_variable done_signal;
        bool done = false;
        bool abandoned = false;
        std::exception_ptr failure;
    };
    auto state = std::make_shared<Handover>();
    // Captures call by copy, since the parameter is a reference that may be gone by the time a
    // queued task is reached.
    root.post_to_ui([state, call] {
        {
            std::lock_guard lock(state->mutex);
            // The waiter gave up before the task started, so the call is skipped: its caller has
            // already been told false.
            if (state->abandoned) return;
        }
        std::exception_ptr failure;
        try {
            call();
        } catch (...) {
            failure = std::current_exception();
        }
        // The call ran without the lock, so a dialog that stays open does not keep the waiter from
        // its shutdown test. The result and done are published together under the lock.
        std::lock_guard lock(state->mutex);
        state->failure = failure;
        state->done = true;
        state->done_signal.notify_all();
    });
    std::unique_lock lock(state->mutex);
    // Waits in slices because shutdown does not signal done_signal; the flag is looked at between
    // slices. done is tested first, so a call that has finished counts as finished even during
    // shutdown.
    while (!state->done) {
        if (_shutting_down()) {
            state->abandoned = true;
            return false;
        }
        state->done_signal.wait_for(lock, std::chrono::duration<double>(UI_HANDOVER_SLICE_SECONDS));
    }
    // An exception thrown by the call on the UI thread continues here in the caller's thread, so
    // callers handle failures alike on either thread.
    if (state->failure) std::rethrow_exception(state->failure);
    return true;
}

// Sleeps in slices so that a closed browser ends the wait early. If the slice were 0.4, a wait of
// 1.0 would become 0.4, 0.4 and 0.2. Zero or less does not sleep and only reports whether the
// browser is still open.
bool TradingGUI::_sleep_unless_closed(double seconds) {
    while (seconds > 0) {
        if (_browser_closed.load()) return false;
        const double slice = std::min(seconds, UI_HANDOVER_SLICE_SECONDS);
        clock.sleep(slice);
        seconds -= slice;
    }
    return !_browser_closed.load();
}

// Returns a counted copy made under the lock. Callers keep that copy for the whole of their work
// and test it for null, since _drop_driver may empty the member at any time.
std::shared_ptr<BrowserSession> TradingGUI::driver_session() const {
    std::lock_guard lock(driver_mutex_);
    return driver;
}

// Gives up only the window's share; a session still held by a driver_session caller lives until
// that copy goes.
void TradingGUI::_drop_driver() {
    std::lock_guard lock(driver_mutex_);
    driver.reset();
}

// --- what the log reads ---

std::optional<Json> TradingGUI::logged_attribute(std::string_view name) const {
    // An absent value is logged as JSON null, while a name not listed here returns nullopt, so the
    // log can tell an empty value from an unknown one.
    const auto number = [](const std::optional<double>& value) -> Json {
        return value ? Json(*value) : Json(nullptr);
    };
    const auto text = [](const std::optional<std::string>& value) -> Json {
        return value ? Json(*value) : Json(nullptr);
    };
    if (name == "app_version") return app_version;
    if (name == "bot_plan") return bot_plan;
    if (name == "bot_type") return bot_type;
    // The session id, and the state further down, are read through accessors that take the
    // lifecycle lock, because they are strings the setters may be replacing at that moment.
    if (name == "trade_session_id") return text(current_trade_session_id(*this));
    if (name == "balance") return text(balance);
    if (name == "current_balance") return number(current_balance);
    if (name == "starting_balance") return number(starting_balance);
    if (name == "trade_amount") return number(trade_amount);
    if (name == "target_profit") return number(target_profit);
    if (name == "trade_capital") return number(trade_capital);
    if (name == "trade_status") return text(trade_status);
    // The journal record's window values.
    if (name == "trade_style") return text(trade_style);
    if (name == "trade_percent") return trade_percent;
    if (name == "time_period") return text(time_period);
    if (name == "starting_trade_capital") return number(starting_trade_capital);
    if (name == "martingale_steps") return martingale_steps;
    if (name == "num_losses") return num_losses;
    if (name == "num_cons_losses") return num_cons_losses;
    if (name == "runtime_code_sha") return text(runtime_code_sha);
    if (name == "is_running") return is_running.load();
    if (name == "is_paused") return is_paused.load();
    if (name == "is_stopped") return is_stopped.load();
    if (name == "runtime_id") return runtime_id;
    if (name == "session_run_id") return text(session_run_id);
    if (name == "session_run_sequence") {
        return session_run_sequence ? nlohmann::ordered_json(*session_run_sequence) : nlohmann::ordered_json(nullptr);
    }
    if (name == "session_started_at") return text(session_started_at);
    if (name == "session_ended_at") return text(session_ended_at);
    if (name == "session_state") return text(current_session_state(*this));
    return std::nullopt;
}

std::optional<SessionRunIdentity> TradingGUI::logged_session_run() const {
    // Loaded once, so both parts of the identity come from the same run even if session_run is
    // replaced in between.
    const auto run = session_run.load();
    if (!run) return std::nullopt;
    return SessionRunIdentity{run->run_id, run->current_session_id()};
}

RecoveryWindow& TradingGUI::recovery_window() { return *recovery_view_; }

// Copies the string under the lock. Reading gui.trade_session_id directly could meet
// set_trade_session_id halfway through a write.
std::optional<std::string> current_trade_session_id(const TradingGUI& gui) {
    std::lock_guard guard(gui._loop_window->lifecycle_context_lock);
    return gui.trade_session_id;
}

std::optional<std::string> current_session_state(const TradingGUI& gui) {
    std::lock_guard guard(gui._loop_window->lifecycle_context_lock);
    return gui.session_state;
}

// The id and the state are set by separate locked calls, so a reader between the two can see a new
// id beside the old state.
void set_trade_session_id(TradingGUI& gui, std::optional<std::string> id) {
    std::lock_guard guard(gui._loop_window->lifecycle_context_lock);
    gui.trade_session_id = std::move(id);
}

void set_session_state(TradingGUI& gui, std::optional<std::string> state) {
    std::lock_guard guard(gui._loop_window->lifecycle_context_lock);
    gui.session_state = std::move(state);
}

// --- utility operations ---

void human_delay(TradingGUI& gui) {
    const double seconds = gui.clock.human_seconds();
    if (seconds > 0) gui.clock.sleep(seconds);
}

// For callers that have no window: it uses the real clock, so a substituted window clock has no
// effect here.
void human_delay() {
    const auto clock = system_trading_gui_clock();
    const double seconds = clock.human_seconds();
    if (seconds > 0) clock.sleep(seconds);
}

// Inline, so the two conversions can be called as members of varnix without naming this namespace.
inline namespace window_conversion {

// An empty result from to_float becomes an exception with the offending value in its text, so
// callers never mistake a failed conversion for 0.
double _as_float(const Json& value) {
    const auto number = to_float(value);
    if (!number) throw std::invalid_argument("could not convert to float: " + python_str(value));
    return *number;
}

std::int64_t _as_int(const Json& value) {
    const auto number = to_int(value);
    if (!number) throw std::invalid_argument("invalid literal for int(): " + python_str(value));
    return *number;
}

}  // namespace window_conversion

// --- own operations ---

bool session_run_readiness_check(TradingGUI& gui) {
    const auto session = gui.driver_session();
    if (!session) return false;
    // These three kinds of failure count as "not ready"; any other exception goes on to the
    // caller.
    try {
        return wait_for_trade_configuration_ready(*session, 5.0);
    } catch (const BrowserAutomationError&) {
        return false;
    } catch (const BrowserSessionError&) {
        return false;
    } catch (const VarnixRuntimeError&) {
        return false;
    }
}

// The status stays idle while the dialog is up, because _run_on_ui returns only when the UI call
// has ended. It is set active again even when shutdown cut the hand-over short.
void show_warning(TradingGUI& gui, const std::string& title, const std::string& message) {
    trade_status_idle(gui);
    gui._run_on_ui([&gui, title, message] { gui.root.show_linked_warning(title, message, WarningHold::holds_window); });
    trade_status_active(gui);
}

// Looks at three pause flags only; the hold, result-recovery and reconciliation flags do not count
// here.
bool check_resume_status(TradingGUI& gui) {
    return !gui.is_paused.load() && !gui.is_auto_paused.load() && !gui.is_auto_paused_con.load();
}

// Polls about once a second. It returns nothing, so a caller that must know whether trading goes
// on has to test _browser_closed itself. The test after the loop covers a browser that closed just
// as the pause ended, so the status is not set to resumed then.
void wait_until_resumed(TradingGUI& gui) {
    while (!check_resume_status(gui)) {
        if (!gui._sleep_unless_closed(1.0)) return;
    }
    if (gui._browser_closed.load()) return;
    trade_status_resume(gui);
}

void request_stop_trading(TradingGUI& gui) {
    // Set before the operation runs, so stop_trading already sees the request, and the request
    // stands even if no operation is bound.
    gui._stop_trading_requested = true;
    if (has_gui_method("stop_trading")) gui_method(gui, "stop_trading");
}

std::optional<double> check_trade_capital(TradingGUI& gui) {
    // Written as not greater than zero, so NaN counts as undefined too; a test for <= 0 would let
    // it through.
    const bool undefined = !gui.trade_capital || !(*gui.trade_capital > 0);
    if (undefined) {
        // Never asked and answered no both read as false here, so the question comes up again in
        // either case.
        if (gui.keep_default.value_or(false)) {
            gui.trade_capital = gui.starting_balance;
            return gui.trade_capital;
        }
        trade_status_idle(gui);
        // Shared with the UI call, which may outlast this wait. On shutdown the capital is
        // returned as it stands, and the stored answer is left unchanged.
        auto answer = std::make_shared<std::optional<NoteAnswer>>();
        if (!gui._run_on_ui([&gui, answer] { *answer = gui.root.ask_note(CAPITAL_QUESTION); })) return gui.trade_capital;
        // Closed by the window's own button: no answer, so no capital and no balance limit on the
        // orders; counted as Cancel.
        const NoteAnswer given = answer->value_or(NoteAnswer{false, false});
        gui.response = given.first;
        gui.keep_default = given.second;
        if (given.first) {
            trade_status_resume(gui);
            gui.trade_capital = gui.starting_balance;
        } else {
            {
                // The inner scope releases the lock before request_stop_trading, which runs an
                // operation bound elsewhere that may need the same lock.
                std::lock_guard lock(gui.lock);
                gui.is_running = false;
            }
            request_stop_trading(gui);
        }
    } else if (gui.starting_balance && *gui.trade_capital > *gui.starting_balance) {
        // Reached only when both amounts are known and the capital is strictly greater: with a
        // starting balance of 500, a capital of 500 passes and 501 ends the run. The capital is
        // returned unchanged, so the caller learns of the stop from is_running, not from the
        // result.
        trade_status_idle(gui);
        {
            // Cleared before the dialog opens, so other threads see the run as ended while the
            // user is still reading it.
            std::lock_guard lock(gui.lock);
            gui.is_running = false;
        }
        gui._run_on_ui([&gui] { gui.root.show_trade_capital_over_balance(); });
        request_stop_trading(gui);
    }
    return gui.trade_capital;
}

}  // namespace varnix
