/*
 * Performs one controlled page reload after a failed check and reports whether the trade
 * configuration became ready again. Evidence tied to the old page is retired first, then the tab
 * gets a temporary load timeout, the page is reloaded and readiness is awaited. Only a ready page
 * marks the settlement cycle's balance source as reacquired. Browser calls go through replaceable
 * dependencies and window methods called by name, and the outcome is logged as an event.
 */
#include "recovery/controlled_refresh.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "foundation/app_errors.hpp"
#include "page/page_errors.hpp"
#include "recovery/connection_stability_monitor.hpp"
#include "recovery/recovery_dependencies.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

// Retired before the reload, whatever it brings: the reload breaks their provenance.
void retire_evidence(RecoveryWindow& window, const std::string& context_reason, SettlementCycle* cycle) {
    // The cycle may be null here and is passed on as it is; only the block below needs a real one.
    call_gui_method(window, "invalidate_settlement_balance_context", {cycle, context_reason});
    call_gui_method(window, "invalidate_broker_local_clock_relationship", {context_reason, cycle});
    call_gui_method(window, "invalidate_trusted_balance_chain", {context_reason, cycle});
    // The page may come back in its own defaults: the panel is set again before the next press.
    call_gui_method(window, "invalidate_trade_configuration", {context_reason});
    call_gui_method(window, "begin_session_market_observation_epoch", {context_reason});
    // Only a cycle with a verified result has its chain endpoint marked for re-establishment; an
    // unverified one keeps its fields.
    if (cycle && cycle->get("result_verified") == true) {
        cycle->set("chain_endpoint_reestablishment_required", true);
        cycle->set("balance_chain_advanced", false);
    }
}

void stamp_reacquired_balance_source(SettlementCycle& cycle) {
    auto freshness = cycle.setdefault_section("settlement_freshness");
    if (!freshness) {
        // A null (or other non-record) section counts as missing.
        cycle.erase("settlement_freshness");
        freshness = cycle.setdefault_section("settlement_freshness");
        if (!freshness) return;
    }
    const Json generation = freshness->get("balance_source_generation");
    // A missing or non-integer generation counts as 0, so the first reacquisition stores 1 and a
    // stored 4 becomes 5.
    const std::int64_t previous = generation.is_number_integer() ? generation.get<std::int64_t>() : 0;
    freshness->set("balance_source_generation", previous + 1);
    freshness->set("balance_source_reacquired_monotonic", monotonic_seconds());
    freshness->set("balance_source_reacquired_at", page_detail::local_iso_now());
    freshness->set("balance_evidence_invalidated", false);
}

// Sets the tab's page-load timeout back on every exit once it was changed; a failure is ignored.
class PageLoadTimeoutRestore {
public:
    // Holds only a reference, so the session must outlive this object.
    explicit PageLoadTimeoutRestore(BrowserSession& driver) : driver_(driver) {}
    PageLoadTimeoutRestore(const PageLoadTimeoutRestore&) = delete;
    PageLoadTimeoutRestore& operator=(const PageLoadTimeoutRestore&) = delete;
    ~PageLoadTimeoutRestore() {
        if (!armed_) return;
        try {
            // An exception leaving a destructor would end the program, so everything is caught
            // here.
            VARNIX_RECOVERY_DEPENDENCY(set_page_load_timeout)(driver_, DEFAULT_PAGE_LOAD_TIMEOUT_SECONDS);
        } catch (...) {
            // The tab keeps the refresh timeout; the next refresh sets it again.
        }
    }
    void arm() { armed_ = true; }

private:
    BrowserSession& driver_;
    bool armed_ = false;
};

}  // namespace

void log_recovery_event(RecoveryWindow& window, const std::string& event_type,
                        const std::optional<std::string>& phase, const std::string& level, const Json& data) {
    VARNIX_RECOVERY_DEPENDENCY(event_logger)(window, event_type, phase, level, data);
}

bool wait_for_trade_configuration_ready(RecoveryWindow& window, double timeout) {
    const auto driver = window.driver();
    // Without a browser session there is nothing to wait on, which counts as not ready.
    if (!driver) return false;
    return VARNIX_RECOVERY_DEPENDENCY(wait_for_trade_configuration_ready)(*driver, timeout);
}

bool refresh_varnix_after_failed_check(RecoveryWindow& window, const std::string& phase, const std::string& reason,
                                       double timeout, SettlementCycle* cycle) {
    const auto driver = window.driver();
    if (!driver) return false;
    const std::string context_reason = "page_refresh:" + reason;
    // Runs outside the try block and before the reload, so the evidence stays retired even when
    // the reload fails.
    retire_evidence(window, context_reason, cycle);
    // At least one second. The page load and the readiness wait each get this limit, so together
    // they can take about twice as long.
    const double refresh_timeout = std::max(1.0, timeout);
    log_recovery_event(window, "varnix_refresh_started", phase, "WARNING",
                       {{"reason", reason}, {"timeout_seconds", refresh_timeout}});
    // Declared after the driver and outside the try block, so it is destroyed before the driver,
    // and on the failure paths only after the event is logged.
    PageLoadTimeoutRestore restore(*driver);
    try {
        VARNIX_RECOVERY_DEPENDENCY(set_page_load_timeout)(*driver, refresh_timeout);
        // Armed only once the timeout was really changed; if setting it throws, there is nothing
        // to put back.
        restore.arm();
        VARNIX_RECOVERY_DEPENDENCY(page)(*driver).refresh();
        const bool ready = call_gui_method_as<bool>(window, "wait_for_trade_configuration_ready", refresh_timeout);
        // A page that is not ready leaves the cycle's balance source unstamped.
        if (ready && cycle) stamp_reacquired_balance_source(*cycle);
        // A reload that ends without readiness is still "completed", logged as a warning with
        // page_ready false; the failed event is for exceptions.
        log_recovery_event(window, "varnix_refresh_completed", phase, ready ? "INFO" : "WARNING",
                           {{"reason", reason}, {"page_ready", ready}});
        return ready;
    } catch (const BrowserAutomationError& error) {
        // The two browser error types turn into a false result; other exceptions pass to the
        // caller, with the timeout still restored during unwinding.
        log_recovery_event(window, "varnix_refresh_failed", phase, "ERROR",
                           {{"reason", reason}, {"error_type", page_detail::failure_type_name(error)},
                            {"error", error.what()}});
    } catch (const BrowserSessionError& error) {
        log_recovery_event(window, "varnix_refresh_failed", phase, "ERROR",
                           {{"reason", reason}, {"error_type", page_detail::failure_type_name(error)},
                            {"error", error.what()}});
    }
    return false;
}

}  // namespace varnix
