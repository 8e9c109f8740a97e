/*
 * Drives one trading window through three states in turn: no gate, an open payout episode
 * cancelled by name, and a second episode ended by closing the browser. Each episode handle is
 * held across its cancel, so the result is read from the decision itself.
 */
#include "window/qt/payout_gate_operations.hpp"

#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

#include "foundation/test_scaffold.hpp"
#include "trading/session/payout_gate.hpp"
#include "window/gui_runtime_flow.hpp"
#include "window/qt/trading_window.hpp"

namespace varnix {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

TEST(PayoutGateOperations, TheWindowsCancelReachesTheSessionsGate) {
    // Declared before the widgets, so the folder and the variable outlive the window that is
    // created under them.
    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    auto master = std::make_unique<QWidget>();
    QWidget* launcher = new QWidget(master.get(), Qt::Window);
    QWidget* window = new QWidget(master.get(), Qt::Window);
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    compose_payout_gate_operations();

    // No gate: nothing to cancel.
    EXPECT_FALSE(std::any_cast<bool>(gui_method(gui, "cancel_active", std::string("application_closed"))));

    gui.payout_decision_state = std::make_shared<TradeSessionPayoutState>(0.92, "run", std::nullopt, "session");
    const auto [episode, created] =
        gui.payout_decision_state->begin_episode(gui.payout_decision_state->new_context("EUR/USD", 0.85));
    ASSERT_TRUE(created);
    gui.payout_decision_state->qualify("EUR/USD", 0.93);
    EXPECT_TRUE(std::any_cast<bool>(gui_method(gui, "cancel_active", std::string("application_closed"))));
    // Stops the test here when no result was set, since the next lines dereference it.
    ASSERT_TRUE(episode->result());
    EXPECT_EQ(episode->result()->decision, PayoutDecision::INVALIDATED);
    EXPECT_EQ(episode->result()->reason, "application_closed");
    EXPECT_FALSE(gui.payout_decision_state->gate_qualified());

    // The window's close reaches it by name.
    const auto later = gui.payout_decision_state->begin_episode(gui.payout_decision_state->new_context("EUR/USD", 0.84));
    // Must be a new episode: the first already carries "application_closed", so getting it back
    // would let the last check pass without close_browser doing anything.
    ASSERT_TRUE(later.second);
    close_browser(gui);
    ASSERT_TRUE(later.first->result());
    EXPECT_EQ(later.first->result()->reason, "application_closed");
}

}  // namespace
}  // namespace varnix
