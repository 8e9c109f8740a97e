// The Trade Closed popup: an in-page capture armed ahead of time (the popup may be gone before the
// program looks) and a direct read of the latest popup on the page. Best effort throughout: a
// browser failure reads as no popup or null amounts.
#include "browser/elementfind/locator.hpp"
#include "browser/historyview/historyview.hpp"
#include "browser/historyview/historyview_internal.hpp"
#include "browser/sessionlink/element_routines.hpp"
#include "foundation/money_text.hpp"
#include "page/selectors.hpp"
#include "resources/page_scripts.hpp"

namespace varnix::historyview {
namespace historyview_detail {

const std::string_view TRADE_CLOSED_POPUP_CAPTURE_SCRIPT = page_script("trade_closed_popup_capture.js");
const std::string_view READ_CAPTURED_TRADE_CLOSED_FINANCE_SCRIPT =
    page_script("read_captured_trade_closed_finance.js");

namespace {

constexpr const char* POPUP_LABELS[] = {"payout", "profit"};

Json no_finance() { return Json{{"payout", nullptr}, {"profit", nullptr}}; }

Json amount_json(std::optional<double> amount) { return amount ? Json(*amount) : Json(nullptr); }

}  // namespace

std::optional<cdp::Element> _latest_trade_closed_popup(cdp::Browser& browser) {
    try {
        std::optional<cdp::Element> latest;
        for (const cdp::Element& popup : _find_many(browser, "closed_trade_popup"))
            if (lowered(_element_text(popup)).find("trade closed") != std::string::npos) latest = popup;
        return latest;
    } catch (const VarnixtartupError&) {
        return std::nullopt;
    }
}

Json _popup_finance(cdp::Browser&, const cdp::Element& popup) {
    Json finance = no_finance();
    for (const char* key : POPUP_LABELS) {
        try {
            const auto label = popup.find_first(closed_trade_popup_label_locator(key), 0);
            if (!label) continue;
            const auto value = label->find_first(locator("closed_trade_popup_value_xpath"), 0);
            if (!value) continue;
            finance[key] = amount_json(_parse_money(_element_text(*value)));
        } catch (const std::runtime_error&) {
            // Family errors and the layer's own failures alike: this amount stays null.
        }
    }
    return finance;
}

}  // namespace historyview_detail

using namespace historyview_detail;

std::optional<double> _parse_money(std::optional<std::string_view> text) {
    // The same reader as the trade runtime's, so the popup and the history row never disagree on
    // the sign or the size of one amount.
    return read_money_text(text.value_or(""));
}

bool arm_closed_trade_popup_capture(cdp::Browser& browser) {
    try {
        (void)run_page_program(browser, TRADE_CLOSED_POPUP_CAPTURE_SCRIPT,
                               {selectors({"closed_trade_popup", "closed_trade_popup_label"})});
        return true;
    } catch (const BrowserAutomationError&) {
        return false;
    } catch (const BrowserSessionError&) {
        return false;
    }
}

Json read_captured_closed_trade_finance(cdp::Browser& browser, bool clear) {
    Json captured;
    try {
        captured = run_page_program(browser, READ_CAPTURED_TRADE_CLOSED_FINANCE_SCRIPT, {Json(clear)});
    } catch (const BrowserAutomationError&) {
        return no_finance();
    } catch (const BrowserSessionError&) {
        return no_finance();
    }
    if (!captured.is_object()) return no_finance();
    // The page kept the texts; they are read here, by the one reader of every page amount.
    const auto amount_of = [&](const char* key) {
        const Json& text = field(captured, key);
        return text.is_string() ? amount_json(_parse_money(text.get_ref<const std::string&>())) : Json(nullptr);
    };
    return Json{{"payout", amount_of("payoutText")}, {"profit", amount_of("profitText")}};
}

Json read_closed_trade_popup_finance(cdp::Browser& browser, double timeout, double poll_interval) {
    const Deadline deadline(timeout);
    Json finance = no_finance();
    // At least one look, also with no time at all: a popup already showing is read.
    do {
        if (const auto popup = _latest_trade_closed_popup(browser)) {
            finance = _popup_finance(browser, *popup);
            if (!finance["payout"].is_null()) return finance;
        }
        deadline.pause(poll_interval);
    } while (!deadline.passed());
    return finance;
}

bool has_closed_trade_popup(cdp::Browser& browser) { return _latest_trade_closed_popup(browser).has_value(); }

}  // namespace varnix::historyview
