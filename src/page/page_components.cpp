/*
 * Keeps the process-wide table of page backends and hands out its rows. Registration replaces the
 * whole table under a mutex, and each lookup copies it under the same mutex, so a reader gets the
 * old set or the new one and never a mixture. A null row or an unknown name ends in a
 * BrowserAutomationError that names the component.
 */
#include "page/page_components.hpp"

#include <mutex>
#include <stdexcept>

#include "foundation/app_errors.hpp"

namespace varnix {
namespace {

std::mutex table_lock;
PageComponents table;

PageComponents snapshot() {
    std::lock_guard guard(table_lock);
    return table;
}

[[noreturn]] void missing(std::string_view component) {
    // The failed lookup is kept as the cause, as a lookup by name would report it.
    const std::string name(component);
    const auto cause = std::make_exception_ptr(std::out_of_range(name));
    throw BrowserAutomationError("The Varnix browser integration does not provide the '" + name + "' component.",
                                 std::nullopt, false, std::nullopt, cause);
}

bool present(const PageComponents& c, std::string_view component) {
    if (component == "client")
        return c.client != nullptr;
    if (component == "selectors")
        return c.selectors != nullptr;
    if (component == "session")
        return c.session != nullptr;
    if (component == "trade_configuration")
        return c.trade_configuration != nullptr;
    if (component == "trade_history")
        return c.trade_history != nullptr;
    return false;
}

template <class T>
const T& require(const std::shared_ptr<const T>& component, std::string_view name) {
    // The pointer passed in belongs to a temporary snapshot that is gone once the accessor
    // returns. The reference handed out therefore relies on another owner, normally the table, to
    // keep the component alive.
    if (!component)
        missing(name);
    return *component;
}

}  // namespace

void register_page_components(PageComponents components) {
    std::lock_guard guard(table_lock);
    table = std::move(components);
}

void require_page_components() {
    const auto c = snapshot();
    // Names are checked in table order, so with both client and session absent the error names
    // client.
    for (auto name : PAGE_COMPONENT_NAMES)
        if (!present(c, name))
            missing(name);
}

void varnix_page_backend(std::string_view component) {
    if (!present(snapshot(), component))
        missing(component);
}

// Components live for the program once registered; the table only replaces them in tests, so
// handing out a reference to the registered object is safe.
const PageClientComponent& client_component() { return require(snapshot().client, "client"); }
const SelectorComponent& selector_component() { return require(snapshot().selectors, "selectors"); }
const SessionComponent& session_component() { return require(snapshot().session, "session"); }
const TradeConfigurationComponent& trade_configuration_component() {
    return require(snapshot().trade_configuration, "trade_configuration");
}
const TradeHistoryComponent& trade_history_component() {
    return require(snapshot().trade_history, "trade_history");
}

}  // namespace varnix
