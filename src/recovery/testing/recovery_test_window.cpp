/*
 * Builds the window that connection recovery runs against in tests and wires the dependency table
 * recovery calls through. Recovery reaches the trading side by operation name: the gui_method
 * entry looks the name up in the window's own table, where the doubles record the call or flip a
 * flag. Page entries go to the real page functions, apart from the availability probe and the
 * quote normaliser, which give fixed empty answers. Some dependency entries receive a browser but
 * no window, so they find their window through a global pointer that configure_recovery_for must
 * set first. Text notes, events, popups and queued UI tasks share the window's one non-recursive
 * mutex.
 */
#include "recovery/testing/recovery_test_window.hpp"

#include "page/controls.hpp"
#include "page/liveness.hpp"
#include "page/navigation.hpp"
#include "page/view_ownership.hpp"
#include "recovery/recovery_operations.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"
#include "tests/support/chromium_environment.hpp"

namespace varnix::test {

namespace {

using Json = nlohmann::ordered_json;

// Used by the dependency entries that are not handed a window. It does not own the window, so a
// window must outlive any recovery work that may still call those entries. It is atomic because
// recovery may read it from another thread.
std::atomic<RecoveryTestWindow*> current_window{nullptr};

// An unchecked downcast: it is valid because the windows passed in these tests are
// RecoveryTestWindow objects. Any other RecoveryWindow here would be undefined behaviour.
RecoveryTestWindow& as_test(RecoveryWindow& window) { return static_cast<RecoveryTestWindow&>(window); }

// The trading side's operations recovery calls by name, as doubles that note their calls.
void bind_trading_doubles(RecoveryOperationTable& table) {
    for (const char* name : {"invalidate_broker_local_clock_relationship", "invalidate_trusted_balance_chain",
                             "invalidate_trade_configuration"}) {
        // The name is captured by value, as the lambda outlives the loop variable. The pointer
        // stays good because it points at a string literal. A call with reason "refresh" is noted
        // as "invalidate_trade_configuration:refresh", and a missing reason leaves nothing after
        // the colon.
        table.bind(name, [name](RecoveryWindow& w, OperationArguments& a) -> std::any {
            as_test(w).note_call(std::string(name) + ":" + text_argument(a, 0, "").value_or(""));
            // False is returned as a bool inside std::any, so a caller must cast it to exactly
            // bool.
            return false;
        });
    }
    // Notes argument 1 where the doubles above note argument 0, so the text after the colon comes
    // from the second argument.
    table.bind("invalidate_settlement_balance_context", [](RecoveryWindow& w, OperationArguments& a) -> std::any {
        as_test(w).note_call("invalidate_settlement_balance_context:" + text_argument(a, 1, "").value_or(""));
        return {};
    });
    table.bind("begin_session_market_observation_epoch", [](RecoveryWindow& w, OperationArguments& a) -> std::any {
        as_test(w).note_call("begin_session_market_observation_epoch:" + text_argument(a, 0, "").value_or(""));
        return Json(nullptr);
    });
    table.bind("has_unresolved_trade_reconciliation", [](RecoveryWindow& w, OperationArguments&) -> std::any {
        return as_test(w).unresolved_reconciliation.load();
    });
    table.bind("_queue_gui_task", [](RecoveryWindow& w, OperationArguments& a) -> std::any {
        auto& window = as_test(w);
        // The task is only queued here, under the mutex. It runs when the test calls run_ui_tasks,
        // so recovery code cannot count on its effects right after queuing. The cast throws if the
        // argument is not exactly a std::function<void()>.
        std::lock_guard lock(window.mutex);
        window.ui_tasks.push_back(std::any_cast<std::function<void()>>(a.at(0)));
        return true;
    });
    // The flag shows the latest state and the counter shows how often a pause was asked for, so a
    // repeated pause is visible even though the flag does not change.
    table.bind("trade_status_pause", [](RecoveryWindow& w, OperationArguments&) -> std::any {
        as_test(w).paused = true;
        ++as_test(w).pauses;
        return {};
    });
    table.bind("trade_status_resume", [](RecoveryWindow& w, OperationArguments&) -> std::any {
        as_test(w).paused = false;
        ++as_test(w).resumes;
        return {};
    });
}

}  // namespace

// The browser belongs to the test environment, so the shared pointer is given a deleter that does
// nothing and dropping the window leaves the browser running. The health check interval is set to
// a tenth of a second. The page recovery controller and the observation stream stay null until a
// test supplies them.
RecoveryTestWindow::RecoveryTestWindow()
    : browser(&ChromiumEnvironment::browser(), [](BrowserSession*) {}),
      monitor(std::make_unique<ConnectionStabilityMonitor>()) {
    state.health_check_interval_seconds = 0.1;
    bind_connection_recovery_operations(operations);
    bind_trading_doubles(operations);
}

std::shared_ptr<BrowserSession> RecoveryTestWindow::driver() const {
    std::lock_guard lock(mutex);
    return browser;
}

std::optional<std::string> RecoveryTestWindow::session_market_observation_asset() const {
    std::lock_guard lock(mutex);
    return observation_asset;
}

std::string RecoveryTestWindow::runtime_id() const {
    std::lock_guard lock(mutex);
    return runtime_id_;
}

std::optional<std::string> RecoveryTestWindow::trade_session_id() const {
    std::lock_guard lock(mutex);
    return trade_session_id_;
}

std::string RecoveryTestWindow::session_state() const {
    std::lock_guard lock(mutex);
    return session_state_;
}

void RecoveryTestWindow::set_session(const std::string& runtime_id, const std::string& trade_session_id,
                                     const std::string& state_text) {
    // All three values change under one lock, but the getters lock separately, so a reader calling
    // two of them can still see one value from before the change and one from after.
    std::lock_guard lock(mutex);
    runtime_id_ = runtime_id;
    trade_session_id_ = trade_session_id;
    session_state_ = state_text;
}

std::vector<LoggedEvent> RecoveryTestWindow::events_of(const std::string& event_type) const {
    std::lock_guard lock(mutex);
    std::vector<LoggedEvent> found;
    for (const auto& event : events)
        if (event.event_type == event_type) found.push_back(event);
    return found;
}

std::vector<std::string> RecoveryTestWindow::event_types() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> types;
    for (const auto& event : events) types.push_back(event.event_type);
    return types;
}

std::vector<std::string> RecoveryTestWindow::calls_made() const {
    std::lock_guard lock(mutex);
    return calls;
}

// Takes the mutex itself, so it must not be called by code already holding it. The popup entry
// below pushes onto calls directly for that reason.
void RecoveryTestWindow::note_call(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
}

// Goes on until the queue is empty, so tasks queued by a running task are run and counted too. A
// task that always queues another would keep this from returning.
int RecoveryTestWindow::run_ui_tasks() {
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            if (ui_tasks.empty()) return ran;
            task = std::move(ui_tasks.front());
            ui_tasks.pop_front();
        }
        // Runs with the mutex released, because a task may log, note a call or queue more work,
        // and each of those locks the same mutex.
        task();
        ++ran;
    }
}

void configure_recovery_for(RecoveryTestWindow& window) {
    // Set before the dependencies are installed, so no entry that relies on it can run while it is
    // still null.
    current_window = &window;
    ConnectionRecoveryDependencies d;
    d.event_logger = [](RecoveryWindow& w, std::string_view type, const std::optional<std::string>& phase,
                        std::string_view level, const Json& data) {
        auto& window = as_test(w);
        std::lock_guard lock(window.mutex);
        window.events.push_back({std::string(type), phase, std::string(level), data});
    };
    d.closed_view_owned = [](BrowserSession& b) { return closed_view_owned(b); };
    // The call is noted as "reload" when the page client is made, not when its refresh runs. The
    // client holds a reference to the browser, so it must not outlive it.
    d.page = [](BrowserSession& b) {
        as_test(*current_window.load()).note_call("reload");
        return RecoveryPageClient{[&b] { refresh(b); }};
    };
    d.page_availability_probe = [](BrowserSession&, bool, const Json&, std::optional<double>) {
        return Json::object();
    };
    d.page_liveness_monitor = [](BrowserSession& b) { return PageLivenessMonitor(b); };
    d.set_page_load_timeout = [](BrowserSession& b, double seconds) {
        // std::to_string writes six decimals, so a timeout of 30 is noted as
        // "page_load_timeout:30.000000".
        as_test(*current_window.load()).note_call("page_load_timeout:" + std::to_string(seconds));
        set_page_load_timeout(b, seconds);
    };
    d.wait_for_trade_configuration_ready = [](BrowserSession& b, double timeout) {
        return wait_for_trade_configuration_ready(b, timeout);
    };
    d.compare_page_liveness_snapshots = [](const Json& before, const Json& after) {
        return compare_page_liveness_snapshots(before, after);
    };
    d.normalize_react_chart_quote_sample = [](const Json&, const std::optional<std::string>&) { return Json(); };
    d.show_warning_with_link = [](RecoveryWindow& w, std::string_view title, std::string_view message, WarningHold hold) {
        auto& window = as_test(w);
        auto popup = std::make_shared<TestWarningDialog>();
        std::lock_guard lock(window.mutex);
        // The popup, its text and its hold are appended under one lock, so the same index in the
        // three lists refers to the same popup.
        window.calls.push_back("popup:" + std::string(title));
        window.popups.push_back(popup);
        window.popup_messages.emplace_back(message);
        window.popup_holds.push_back(hold);
        return std::static_pointer_cast<WarningDialog>(popup);
    };
    // Answers true only for a quiet check with the internet flag set; a check asking to notify is
    // answered false whatever the flag says.
    d.check_internet_connection = [](bool notify) {
        return !notify && as_test(*current_window.load()).internet.load();
    };
    d.submitted_value = [](const SettlementCycle& cycle, std::string_view field) {
        return submitted_value(cycle, field);
    };
    d.post_expiry_balance_freshness_confirmed = [](const SettlementCycle& cycle) {
        return post_expiry_balance_freshness_confirmed(&cycle);
    };
    d.post_expiry_settlement_phase = [] { return std::string(LIFECYCLE_POST_EXPIRY_SETTLEMENT); };
    d.gui_method = [](RecoveryWindow& w, std::string_view name, OperationArguments& arguments) {
        return as_test(w).operations.call(w, name, arguments);
    };
    configure_connection_recovery_dependencies(d);
}

}  // namespace varnix::test
