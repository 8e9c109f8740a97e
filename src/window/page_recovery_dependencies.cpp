/*
 * Fills the table of callables through which connection recovery reaches the page, the log, the
 * quote rules and the trade rules. The table holds no browser, window or settlement cycle:
 * recovery passes the one it means on each call, and the entry hands it to the function that does
 * the work. Most entries only adapt argument types, while the readiness entry joins two checks, a
 * timed wait and then a single look at the order controls.
 */
#include "window/page_recovery_dependencies.hpp"

#include <optional>
#include <string>

#include "foundation/logged_window.hpp"
#include "foundation/operational_logger.hpp"
#include "page/availability.hpp"
#include "page/controls.hpp"
#include "page/liveness.hpp"
#include "page/navigation.hpp"
#include "page/page_components.hpp"
#include "foundation/app_errors.hpp"
#include "page/view_ownership.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"

namespace varnix {

// Both browser exception types count as "not there", so a readiness check gets a plain false and
// recovery need not catch them here. Any other exception still reaches the caller.
bool order_controls_present(BrowserSession& browser) {
    try {
        return selector_component().require_elements(browser, {"amount_input", "call_button", "put_button"});
    } catch (const BrowserAutomationError&) {  // ElementNotFoundError among them
        return false;
    } catch (const BrowserSessionError&) {
        return false;
    }
}

ConnectionRecoveryDependencies page_connection_recovery_dependencies() {
    using Json = nlohmann::ordered_json;
    ConnectionRecoveryDependencies d;
    d.event_logger = [](RecoveryWindow& window, std::string_view type, const std::optional<std::string>& phase,
                        std::string_view level, const Json& data) {
        // The trading window is also the log's LoggedWindow; without one the event has no session.
        if (const auto* logged = dynamic_cast<const LoggedWindow*>(&window)) {
            log_trade_session_event(*logged, type, phase, data, level);
        } else {
            write_operational_event(type, phase, data, nullptr, level);
        }
    };
    d.closed_view_owned = [](BrowserSession& browser) { return closed_view_owned(browser); };
    // The client's refresh action keeps a reference to the session, not a share in it, so the
    // client must not be used after that session is gone.
    d.page = [](BrowserSession& browser) { return RecoveryPageClient{[&browser] { refresh(browser); }}; };
    d.page_availability_probe = [](BrowserSession& browser, bool require_normal_view, const Json& liveness_report,
                                   std::optional<double> configuration_timeout) {
        AvailabilityProbeOptions options;
        options.require_normal_view = require_normal_view;
        options.liveness_report = liveness_report;
        // With no timeout given, the value that AvailabilityProbeOptions starts with stays in
        // force; a given 0.0 is still a value and replaces it.
        if (configuration_timeout) options.configuration_timeout = *configuration_timeout;
        return probe_target_application_availability(browser, options);
    };
    d.page_liveness_monitor = [](BrowserSession& browser) { return PageLivenessMonitor(browser); };
    d.set_page_load_timeout = [](BrowserSession& browser, double seconds) { set_page_load_timeout(browser, seconds); };
    // Ready for an order means able to take one: a page whose own calls fail may show its error view
    // in place of its content without a load and keep the payout and time texts, with no stake input
    // or order buttons left under them.
    d.wait_for_trade_configuration_ready = [](BrowserSession& browser, double timeout) {
        // The order matters: the controls are looked up only after the wait succeeds, so they are
        // judged on the page as it stands then. The timeout is passed to the wait alone. With 10
        // seconds, a wait that ends in false returns false without any lookup, and one that
        // succeeds after 4 seconds is followed by one lookup, not by 6 more seconds of trying.
        return wait_for_trade_configuration_ready(browser, timeout) && order_controls_present(browser);
    };
    d.compare_page_liveness_snapshots = [](const Json& before, const Json& after) {
        return compare_page_liveness_snapshots(before, after);
    };
    d.normalize_react_chart_quote_sample = [](const Json& candidate, const std::optional<std::string>& asset) {
        // A missing asset becomes JSON null, which stays distinct from an empty string.
        return normalize_react_chart_quote_sample(candidate, asset ? Json(*asset) : Json(nullptr));
    };
    d.submitted_value = [](const SettlementCycle& cycle, std::string_view field) {
        return submitted_value(cycle, field);
    };
    d.post_expiry_balance_freshness_confirmed = [](const SettlementCycle& cycle) {
        // The callee takes a pointer; the address comes from a reference, so this entry never
        // passes null.
        return post_expiry_balance_freshness_confirmed(&cycle);
    };
    d.post_expiry_settlement_phase = [] { return std::string(LIFECYCLE_POST_EXPIRY_SETTLEMENT); };
    return d;
}

}  // namespace varnix
