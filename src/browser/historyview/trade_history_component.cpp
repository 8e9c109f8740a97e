// The backend as the page facade holds it: every trade_history operation forwards unchanged.
#include "browser/historyview/historyview.hpp"

namespace varnix::historyview {

// Each field is given the free function of the same name, so the component holds no browser and no
// state, and the caller supplies both browser and timeout on a call. It is filled while mutable
// and returned as a pointer to const, so holders can call the operations but not replace them. A
// new operation has to be bound here as well.
std::shared_ptr<const TradeHistoryComponent> make_trade_history_component() {
    auto component = std::make_shared<TradeHistoryComponent>();
    component->select_trade_divider_tab = &select_trade_divider_tab;
    component->latest_trade_history_row = &latest_trade_history_row;
    component->read_current_trade_finance = &read_current_trade_finance;
    component->read_expanded_trade_card = &read_expanded_trade_card;
    component->read_expanded_trade_card_with_diagnostics = &read_expanded_trade_card_with_diagnostics;
    component->read_expanded_trade_cards = &read_expanded_trade_cards;
    component->wait_for_trade_finance_update = &wait_for_trade_finance_update;
    component->arm_closed_trade_popup_capture = &arm_closed_trade_popup_capture;
    component->read_captured_closed_trade_finance = &read_captured_closed_trade_finance;
    component->read_closed_trade_popup_finance = &read_closed_trade_popup_finance;
    component->has_closed_trade_popup = &has_closed_trade_popup;
    return component;
}

}  // namespace varnix::historyview
