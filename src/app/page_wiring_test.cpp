// The start-up wiring of the page facade: every operation of the landed components is bound, and
// registration refuses a table with a component missing.
#include "app/page_wiring.hpp"

#include <gtest/gtest.h>

#include "foundation/app_errors.hpp"

namespace varnix {
namespace {

// The cast asks each operation whether it holds a target, and the fold over && gives false when
// one is empty. With no arguments the fold is true, so a call must list the operations it means to
// check.
template <class... Operations>
bool all_bound(const Operations&... operations) {
    return (static_cast<bool>(operations) && ...);
}

TEST(PageWiring, EveryOperationOfTheBackendComponentsIsBound) {
    const auto components = varnix_page_components();
    // A fatal assertion, because the lines below dereference these three pointers.
    ASSERT_TRUE(components.client && components.selectors && components.session);
    const auto& c = *components.client;
    EXPECT_TRUE(all_bound(c.execute, c.click_when_ready, c.read_market_meter_text, c.text, c.click, c.replace_text,
                          c.wait_for, c.current_url, c.navigate, c.navigate_with_location, c.refresh,
                          c.stop_loading, c.is_ready, c.set_page_load_timeout,
                          c.wait_for_trade_configuration_ready));
    EXPECT_TRUE(all_bound(components.selectors->require_elements));
    const auto& s = *components.session;
    EXPECT_TRUE(all_bound(s.initialize_default_state, s.is_login_page, s.remove_varnix_popups,
                          s.read_amount_control_state, s.reset_amount_control));
    // A null component is skipped here and in the block below; its absence is the business of the
    // registration test.
    if (const auto& t = components.trade_configuration) {
        EXPECT_TRUE(all_bound(t->current_percent_decimal, t->read_trade_configuration_state, t->select_top_pair,
                              t->select_first_matching_asset_by_percent, t->available_timeframe_labels,
                              t->select_timeframe_label, t->current_trade_time_text, t->set_manual_time_parts));
    }
    if (const auto& h = components.trade_history) {
        EXPECT_TRUE(all_bound(h->select_trade_divider_tab, h->latest_trade_history_row, h->read_current_trade_finance,
                              h->read_expanded_trade_card, h->read_expanded_trade_card_with_diagnostics,
                              h->wait_for_trade_finance_update, h->arm_closed_trade_popup_capture,
                              h->read_captured_closed_trade_finance, h->read_closed_trade_popup_finance,
                              h->has_closed_trade_popup));
    }
}

// The expected outcome is worked out from the table itself: with both optional-looking components
// present registration must pass, and with either one null it must throw.
TEST(PageWiring, RegistrationRequiresEveryComponent) {
    const auto components = varnix_page_components();
    const bool complete = components.trade_configuration && components.trade_history;
    if (complete) {
        EXPECT_NO_THROW(register_varnix_page_components());
    } else {
        EXPECT_THROW(register_varnix_page_components(), BrowserAutomationError);
    }
    // Leaves an empty table registered, so that later tests in this process do not run on the real
    // backends.
    register_page_components({});
}

}  // namespace
}  // namespace varnix
