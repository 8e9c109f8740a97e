// The time-frame picker: bring the panel to its Time block, open the picker from the Time value,
// read or click its standard options, and close it again in every outcome.
#include "browser/sessionlink/element_routines.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "browser/tradeform/tradeform_internal.hpp"

namespace varnix::tradeform {
namespace tradeform_detail {

// Fixed: the panel's own titles appear at once or not at all, whatever the caller's limit.
constexpr double TITLE_WAIT_SECONDS = 5;

void _ensure_time_control_state(cdp::Browser& browser) {
    const auto titles = _wait_for_many(browser, "trade_control_title", TITLE_WAIT_SECONDS);
    if (titles.empty() || _element_text(titles.front()) == "Time") return;
    // Not confirmed here: the wait for the Time value that follows absorbs the panel's rebuild.
    const auto wrappers = _find_many(browser, "trade_control_wrapper");
    if (!wrappers.empty()) _click(browser, wrappers.front(), "switch the Varnix trade-control panel to Time");
}

std::vector<cdp::Element> _open_standard_timeframe_picker(cdp::Browser& browser, double timeout) {
    _ensure_time_control_state(browser);
    const auto value = _wait_for_one(browser, "trade_time_value", timeout);
    if (!value) throw ElementNotFoundError("The Varnix trade time control is unavailable.");
    _click(browser, *value, "open the Varnix timeframe picker");
    auto options = _wait_for_many(browser, "timeframe_option", timeout);
    if (options.empty()) throw BrowserTimeoutError("Timed out waiting for Varnix timeframes.");
    return options;
}

void _close_timeframe_picker(cdp::Browser& browser) {
    const std::string phrase = "close the Varnix timeframe picker";
    best_effort("Unable to close the Varnix timeframe picker", [&] {
        if (const auto header = _find_one(browser, "page_header")) {
            _click(browser, *header, phrase);
            return;
        }
        _interaction(browser).press_keys(cdp::Key::Tab, phrase);
        _interaction(browser).press_keys(cdp::Key::Escape, phrase);
    });
}

}  // namespace tradeform_detail

using namespace tradeform_detail;

std::set<std::string> available_timeframe_labels(cdp::Browser& browser, double timeout) {
    return then_close(
        [&] {
            return failure_boundary("read Varnix timeframes", [&] {
                std::set<std::string> labels;
                for (const cdp::Element& option : _open_standard_timeframe_picker(browser, timeout)) {
                    std::string label = _element_text(option);
                    if (!label.empty()) labels.insert(std::move(label));
                }
                return labels;
            });
        },
        [&] { _close_timeframe_picker(browser); });
}

std::optional<std::string> select_timeframe_label(cdp::Browser& browser, const std::set<std::string>& accepted_labels,
                                                  double timeout) {
    return then_close(
        [&] {
            return failure_boundary("select a Varnix timeframe", [&]() -> std::optional<std::string> {
                for (const cdp::Element& option : _open_standard_timeframe_picker(browser, timeout)) {
                    std::string label = _element_text(option);
                    if (!accepted_labels.contains(label)) continue;
                    _click(browser, option, "select a Varnix timeframe");
                    return label;
                }
                return std::nullopt;
            });
        },
        [&] { _close_timeframe_picker(browser); });
}

}  // namespace varnix::tradeform
