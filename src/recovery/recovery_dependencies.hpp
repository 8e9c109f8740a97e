// The recovery dependency table: everything connection recovery needs from outside (page facade,
// operational log, connectivity check, dialogs, trade-integrity rules, the window's operations),
// as fifteen named callables. The composition root fills it once, right after it binds the
// operations on the window type and before any trading window exists; it is only read afterwards
// and needs no lock. The program refuses to start while an entry is missing
// (require_connection_recovery_dependencies).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"
#include "page/liveness.hpp"
#include "recovery/recovery_window.hpp"

namespace varnix {

// The page client as recovery uses it: a reload of the current tab that raises
// BrowserAutomationError or BrowserSessionError on failure.
struct RecoveryPageClient {
    std::function<void()> refresh;
};

struct ConnectionRecoveryDependencies {
    using Json = nlohmann::ordered_json;
    // (window, event type, phase, level, data); never fails the caller.
    std::function<void(RecoveryWindow&, std::string_view, const std::optional<std::string>&, std::string_view,
                       const Json&)>
        event_logger;
    std::function<bool(BrowserSession&)> closed_view_owned;
    std::function<RecoveryPageClient(BrowserSession&)> page;
    // (driver, require_normal_view, liveness_report, configuration_timeout) -> the observation.
    std::function<Json(BrowserSession&, bool, const Json&, std::optional<double>)> page_availability_probe;
    std::function<PageLivenessMonitor(BrowserSession&)> page_liveness_monitor;
    std::function<void(BrowserSession&, double)> set_page_load_timeout;
    std::function<bool(BrowserSession&, double)> wait_for_trade_configuration_ready;
    std::function<Json(const Json&, const Json&)> compare_page_liveness_snapshots;
    // (quote candidate, expected asset) -> a PriceSample record or null.
    std::function<Json(const Json&, const std::optional<std::string>&)> normalize_react_chart_quote_sample;
    // (window, title, message, hold) -> the dialog, opened or focused on the UI thread.
    std::function<std::shared_ptr<WarningDialog>(RecoveryWindow&, std::string_view, std::string_view, WarningHold)>
        show_warning_with_link;
    std::function<bool(bool notify)> check_internet_connection;
    std::function<Json(const SettlementCycle&, std::string_view field)> submitted_value;
    std::function<bool(const SettlementCycle&)> post_expiry_balance_freshness_confirmed;
    std::function<std::string()> post_expiry_settlement_phase;
    // (window, operation name, further arguments) -> the operation's result.
    std::function<std::any(RecoveryWindow&, std::string_view, OperationArguments&)> gui_method;
};

// Merges the entries that are set into the table; an entry given again replaces the earlier one.
void configure_connection_recovery_dependencies(const ConnectionRecoveryDependencies& entries);

// The names of the entries not configured, in table order.
std::vector<std::string> missing_connection_recovery_dependencies();

// Throws std::logic_error naming every missing entry (the start-up check).
void require_connection_recovery_dependencies();

// The table; an operation reads the entry it needs at the moment it needs it.
const ConnectionRecoveryDependencies& recovery_dependencies();

// The entry of that name, or std::logic_error naming it when it was never configured.
template <class Entry>
const Entry& recovery_dependency(const Entry& entry, std::string_view name) {
    if (!entry) throw std::logic_error("connection recovery dependency not configured: " + std::string(name));
    return entry;
}
#define VARNIX_RECOVERY_DEPENDENCY(name) ::varnix::recovery_dependency(::varnix::recovery_dependencies().name, #name)

// Calls the window operation `name` through the gui_method entry, the window first.
std::any call_gui_method(RecoveryWindow& window, std::string_view name, OperationArguments arguments = {});

template <class Result, class... Arguments>
Result call_gui_method_as(RecoveryWindow& window, std::string_view name, Arguments&&... arguments) {
    OperationArguments list;
    (list.emplace_back(std::forward<Arguments>(arguments)), ...);
    if constexpr (std::is_void_v<Result>) {
        call_gui_method(window, name, std::move(list));
    } else {
        return std::any_cast<Result>(call_gui_method(window, name, std::move(list)));
    }
}

// Hands `task` to the window's UI task queue (the `_queue_gui_task` operation).
inline void queue_gui_task(RecoveryWindow& window, std::function<void()> task) {
    call_gui_method(window, "_queue_gui_task", {std::move(task)});
}

}  // namespace varnix
