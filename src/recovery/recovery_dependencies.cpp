/*
 * Keeps one process-wide table of callables and fills it piece by piece. Configuration merges the
 * set entries into it, the start-up check walks the same table for empty ones, and later reads go
 * through it, including the forwarding of window operations by name. Nothing here locks the table,
 * so configuration has to be finished before other threads read it.
 */
#include "recovery/recovery_dependencies.hpp"

#include <stdexcept>

#include "recovery/connection_stability_monitor.hpp"

namespace varnix {

namespace {

// The static local is built on the first call, so code running during static initialisation can
// already configure it. It starts with every entry empty.
ConnectionRecoveryDependencies& table() {
    static ConnectionRecoveryDependencies dependencies;
    return dependencies;
}

// An empty entry leaves the earlier one in place, so several partial configurations can add up. It
// also means that a set entry cannot be cleared this way.
template <class Entry>
void merge(Entry& into, const Entry& given) {
    if (given) into = given;
}

// Every entry with its name, in table order.
template <class Visit>
void each_entry(ConnectionRecoveryDependencies& d, Visit&& visit) {
    // A new field needs a line here and a merge line in
    // configure_connection_recovery_dependencies. Without this one the start-up check would not
    // report it; without the merge it would stay empty.
    visit(d.event_logger, "event_logger");
    visit(d.closed_view_owned, "closed_view_owned");
    visit(d.page, "page");
    visit(d.page_availability_probe, "page_availability_probe");
    visit(d.page_liveness_monitor, "page_liveness_monitor");
    visit(d.set_page_load_timeout, "set_page_load_timeout");
    visit(d.wait_for_trade_configuration_ready, "wait_for_trade_configuration_ready");
    visit(d.compare_page_liveness_snapshots, "compare_page_liveness_snapshots");
    visit(d.normalize_react_chart_quote_sample, "normalize_react_chart_quote_sample");
    visit(d.show_warning_with_link, "show_warning_with_link");
    visit(d.check_internet_connection, "check_internet_connection");
    visit(d.submitted_value, "submitted_value");
    visit(d.post_expiry_balance_freshness_confirmed, "post_expiry_balance_freshness_confirmed");
    visit(d.post_expiry_settlement_phase, "post_expiry_settlement_phase");
    visit(d.gui_method, "gui_method");
}

}  // namespace

void configure_connection_recovery_dependencies(const ConnectionRecoveryDependencies& entries) {
    auto& into = table();
    const auto& given = entries;
    merge(into.event_logger, given.event_logger);
    merge(into.closed_view_owned, given.closed_view_owned);
    merge(into.page, given.page);
    merge(into.page_availability_probe, given.page_availability_probe);
    merge(into.page_liveness_monitor, given.page_liveness_monitor);
    merge(into.set_page_load_timeout, given.set_page_load_timeout);
    merge(into.wait_for_trade_configuration_ready, given.wait_for_trade_configuration_ready);
    merge(into.compare_page_liveness_snapshots, given.compare_page_liveness_snapshots);
    merge(into.normalize_react_chart_quote_sample, given.normalize_react_chart_quote_sample);
    merge(into.show_warning_with_link, given.show_warning_with_link);
    merge(into.check_internet_connection, given.check_internet_connection);
    merge(into.submitted_value, given.submitted_value);
    merge(into.post_expiry_balance_freshness_confirmed, given.post_expiry_balance_freshness_confirmed);
    merge(into.post_expiry_settlement_phase, given.post_expiry_settlement_phase);
    merge(into.gui_method, given.gui_method);
}

std::vector<std::string> missing_connection_recovery_dependencies() {
    std::vector<std::string> missing;
    // The lambda is generic because the entries are std::function types with different signatures.
    each_entry(table(), [&](const auto& entry, const char* name) {
        if (!entry) missing.emplace_back(name);
    });
    return missing;
}

void require_connection_recovery_dependencies() {
    const auto missing = missing_connection_recovery_dependencies();
    if (missing.empty()) return;
    std::string names;
    // The separator is chosen before the name is appended, so the first name gets none: "page" and
    // "gui_method" give "page, gui_method".
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    throw std::logic_error("connection recovery dependencies not configured: " + names);
}

const ConnectionRecoveryDependencies& recovery_dependencies() { return table(); }

std::any call_gui_method(RecoveryWindow& window, std::string_view name, OperationArguments arguments) {
    // The macro throws std::logic_error if the entry is empty, before anything is called. The
    // by-value list is passed on as an lvalue, so an operation that changes it changes only this
    // call's copy.
    return VARNIX_RECOVERY_DEPENDENCY(gui_method)(window, name, arguments);
}

}  // namespace varnix
