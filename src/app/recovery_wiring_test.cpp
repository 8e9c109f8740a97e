/*
 * Tests that the recovery table is complete once wired, and that a real TradingGUI on a test host
 * and the recovery code reach each other through it. The second test follows one incident from
 * repeated failures to a blocked trade, a queued pause, a linked warning and the logged events.
 */
#include "app/recovery_wiring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "foundation/developer_configuration.hpp"
#include "foundation/test_scaffold.hpp"
#include "recovery/connection_stability.hpp"
#include "recovery/connection_stability_monitor.hpp"
#include "recovery/page_unavailable_recovery_controller.hpp"
#include "window/gui_status_controls.hpp"
#include "window/recovery_view.hpp"
#include "window/test_window_host.hpp"
#include "window/trading_gui.hpp"

namespace varnix {
namespace {

using testing_support::events_of;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

TEST(RecoveryWiring, TheProgramAndTheWindowFillEveryEntry) {
    const auto program = program_connection_recovery_dependencies();
    // These two stay empty until configure_program_connection_recovery merges the window's part.
    EXPECT_FALSE(program.gui_method);
    EXPECT_FALSE(program.show_warning_with_link);
    EXPECT_TRUE(program.event_logger && program.page && program.submitted_value);

    configure_program_connection_recovery();
    EXPECT_TRUE(missing_connection_recovery_dependencies().empty());
    EXPECT_NO_THROW(require_connection_recovery_dependencies());
    EXPECT_EQ(recovery_dependencies().post_expiry_settlement_phase(), "POST_EXPIRY_SETTLEMENT");
}

// The trading window reaches recovery's operations by name, and recovery reaches the window's own
// (its pause status, its UI queue, its linked warning) and logs with the window's session.
TEST(RecoveryWiring, AnExhaustedIncidentPausesTheTradingWindowThroughItsOwnOperations) {
    TempFolder data;
    // Points the data root at a fresh folder before anything is logged, so the event counts at the
    // end cover this test alone.
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    configure_program_connection_recovery();
    test::TestWindowHost host;
    auto gui = std::make_shared<TradingGUI>(host, nullptr, "kelda");
    // Compares addresses: the recovery window must lead back to this very window and its state,
    // not to a copy.
    EXPECT_EQ(&trading_gui_of(gui->recovery_window()), gui.get());
    EXPECT_EQ(&gui->recovery_window().connection_stability(), &gui->connection_stability);
    // The window builds its repeated-failure gate and its page-incident controller itself, on the
    // developer policies.
    ASSERT_TRUE(gui->connection_stability_monitor);
    ASSERT_TRUE(gui->page_unavailable_recovery_controller);
    EXPECT_EQ(gui->connection_stability_monitor->policy(), connection_stability_policy());
    EXPECT_EQ(gui->page_unavailable_recovery_controller->policy(), page_unavailable_recovery_policy());
    EXPECT_EQ(gui->recovery_window().connection_stability_monitor(), gui->connection_stability_monitor.get());
    EXPECT_EQ(gui->recovery_window().page_unavailable_recovery_controller(),
              gui->page_unavailable_recovery_controller.get());
    EXPECT_EQ(gui->connection_stability.health_check_interval_seconds,
              connection_stability_policy().health_check_interval_seconds);
    EXPECT_FALSE(std::any_cast<bool>(gui_method(*gui, "connection_stability_blocks_new_trades")));

    // This id must reappear in the pause event checked at the end.
    gui->trade_session_id = "S1";
    gui->session_state = "active";
    gui->is_running = true;
    // Three failures under one name are enough under the developer policy: new trades, allowed
    // just before, are now blocked, and the incident number is 1.
    for (int i = 0; i < 3; ++i) gui_method(*gui, "record_connection_stability_failure", std::string("broker_page_readiness"));
    EXPECT_TRUE(std::any_cast<bool>(gui_method(*gui, "connection_stability_blocks_new_trades")));
    EXPECT_EQ(gui->connection_stability.pause_incident.load(), 1);

    // Set by hand in place of a recovery that ran out of attempts, so the announcement can be
    // tested without running one.
    gui->connection_stability.recovery_exhausted = true;
    gui_method(*gui, "_announce_connection_stability_pause", gui->connection_stability_monitor->snapshot());
    EXPECT_FALSE(gui->is_paused.load());  // queued for the UI thread, not applied by the worker
    // Runs the queued work on this thread, which is when the pause takes effect and the warning is
    // shown.
    check_queue(*gui);
    EXPECT_TRUE(gui->is_paused.load());
    EXPECT_TRUE(gui->connection_stability.pause_owned.load());
    const auto warning = std::string("warning ") + CONNECTION_STABILITY_PAUSE_TITLE + " / " + CONNECTION_STABILITY_PAUSE_MESSAGE;
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), warning), 1);
    ASSERT_EQ(host.linked_warnings.size(), 1u);
    {
        // pause_popup is read under the state's mutex. It must be the warning the host opened, so
        // that recovery keeps hold of the one on screen.
        std::lock_guard lock(gui->connection_stability.mutex);
        EXPECT_EQ(gui->connection_stability.pause_popup, host.linked_warnings[0]);
    }

    const auto started = events_of("connection_stability_pause_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].value("trade_session_id", nlohmann::ordered_json()), "S1");
    // Each failure is logged on its own, while the three together start a single pause.
    EXPECT_EQ(events_of("connection_stability_failure_detected").size(), 3u);
}

}  // namespace
}  // namespace varnix
