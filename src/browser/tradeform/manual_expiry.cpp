// The expiry the panel shows, and a custom expiry set through the picker's manual rows one step
// at a time: every click is followed by a wait for the page to show it before the next is sent.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "browser/sessionlink/element_routines.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "browser/tradeform/tradeform_internal.hpp"
#include "foundation/values.hpp"

namespace varnix::tradeform {
namespace tradeform_detail {

// Prefers the value attribute and falls back to the element's text. An input that is empty or
// blank in both counts as 0, while other text that is no integer is an error.
int _read_manual_input(const cdp::Element& input) {
    std::string text = _element_attribute(input, "value");
    if (text.empty()) text = _element_text(input);
    if (text.empty()) text = "0";
    text = trimmed(text);
    if (text.empty()) return 0;
    const std::optional<std::int64_t> value = parse_int_text(text);
    // The range is tested on the 64-bit value, before the cast below could change a number that
    // does not fit.
    if (!value || *value < INT32_MIN || *value > INT32_MAX) {
        throw with_cause(BrowserAutomationError("The Varnix manual time input contains an invalid value."),
                         std::make_exception_ptr(std::invalid_argument(
                             "invalid literal for int() with base 10: " + repr_text(text))));
    }
    return static_cast<int>(*value);
}

}  // namespace tradeform_detail
namespace {

using namespace tradeform_detail;

// Also the required length of target_parts. expected_time_text indexes exactly three parts, so it
// has to change along with this.
constexpr std::size_t MANUAL_ROW_COUNT = 3;

std::vector<cdp::Element> _manual_time_rows(cdp::Browser& browser, double timeout) {
    std::vector<cdp::Element> rows = poll_until(
        timeout, [&] { return _find_many(browser, "manual_time_rows"); },
        [](const std::vector<cdp::Element>& found) { return found.size() >= MANUAL_ROW_COUNT; });
    // poll_until hands back its last result at the deadline too, so the count must be tested
    // again. Rows beyond the third are dropped below.
    if (rows.size() < MANUAL_ROW_COUNT) throw BrowserTimeoutError("Timed out waiting for the Varnix manual time controls.");
    rows.erase(rows.begin() + MANUAL_ROW_COUNT, rows.end());
    return rows;
}

// Waits for any value other than the previous one, not for a particular number, so a control that
// wraps around also counts as changed. At the deadline poll_until returns the unchanged value,
// which is why it is compared once more.
void _wait_for_manual_change(const cdp::Element& input, int previous_value, double timeout) {
    const int value = poll_until(
        timeout, [&] { return _read_manual_input(input); }, [&](int read) { return read != previous_value; });
    if (value == previous_value) throw BrowserTimeoutError("Timed out waiting for a Varnix manual time value to change.");
}

// The sign is kept outside the padding: 7 becomes "07", -7 becomes "-07" and 123 stays "123".
std::string two_digits(int value) {
    std::string text = std::to_string(std::abs(value));
    if (text.size() < 2) text.insert(0, 1, '0');
    return value < 0 ? "-" + text : text;
}

// Parts 0, 5 and 30 become "00:05:30". The caller must have checked that there are three.
std::string expected_time_text(const std::vector<int>& parts) {
    return two_digits(parts[0]) + ":" + two_digits(parts[1]) + ":" + two_digits(parts[2]);
}

}  // namespace

std::string current_trade_time_text(cdp::Browser& browser, double timeout) {
    return failure_boundary("read the Varnix trade time control", [&] {
        const auto value = _wait_for_one(browser, "trade_time_value", timeout);
        if (!value) throw BrowserTimeoutError("Timed out waiting for the Varnix trade time control.");
        return _element_text(*value);
    });
}

// Chooses an accepted standard option, steps each row to its target, closes the picker and then
// checks the time the panel shows. The result holds the values read back from the inputs, not a
// copy of the target.
std::vector<int> set_manual_time_parts(cdp::Browser& browser, const std::vector<int>& target_parts,
                                       const std::set<std::string>& accepted_standard_labels, double timeout) {
    if (target_parts.size() != MANUAL_ROW_COUNT)
        throw BrowserAutomationError("Varnix manual time requires exactly three integer parts.");

    // Lives outside the try block so that the handler can tell whether the picker still needs
    // closing; a failure in the final check comes after it was closed.
    bool picker_closed = false;
    try {
        return failure_boundary("set the Varnix manual time", [&] {
            bool selected = false;
            for (const cdp::Element& option : _open_standard_timeframe_picker(browser, timeout)) {
                // The option's text must equal one of the accepted labels exactly, and the first
                // such option is used.
                if (!accepted_standard_labels.contains(_element_text(option))) continue;
                _click(browser, option, "select the Varnix manual-time mode");
                selected = true;
                break;
            }
            if (!selected) throw ElementNotFoundError("The requested Varnix standard timeframe is unavailable.");

            // Rows are read after the standard option, which is where the adjustment starts from.
            const std::vector<cdp::Element> rows = _manual_time_rows(browser, timeout);
            // All three inputs are found and read before the first adjusting click, so a missing
            // or unreadable one fails with no value stepped yet.
            std::vector<cdp::Element> inputs;
            for (const cdp::Element& row : rows) {
                auto input = _find_one(browser, "manual_time_input", row);
                if (!input) throw ElementNotFoundError("The Varnix manual time controls are unavailable.");
                inputs.push_back(std::move(*input));
            }
            std::vector<int> start;
            for (const cdp::Element& input : inputs) start.push_back(_read_manual_input(input));

            for (std::size_t i = 0; i < MANUAL_ROW_COUNT; ++i) {
                // Start 2 and target 5 give 3 clicks on increment; start 2 and target 0 give 2 on
                // decrement. The subtraction is done in long long because the difference of two
                // ints may not fit an int.
                const long long steps = static_cast<long long>(target_parts[i]) - start[i];
                if (steps == 0) continue;
                const auto button =
                    _find_one(browser, steps > 0 ? "manual_time_increment" : "manual_time_decrement", rows[i]);
                if (!button) throw ElementNotFoundError("The Varnix manual time controls are unavailable.");
                for (long long click = 0; click < std::llabs(steps); ++click) {
                    // Read afresh before each click, so the wait compares with the value this
                    // click starts from.
                    const int before = _read_manual_input(inputs[i]);
                    _click(browser, *button, "adjust a Varnix manual time value");
                    _wait_for_manual_change(inputs[i], before, timeout);
                }
            }

            std::vector<int> result;
            // Read while the picker is still open, since the inputs are part of it.
            for (const cdp::Element& input : inputs) result.push_back(_read_manual_input(input));
            _close_timeframe_picker(browser);
            picker_closed = true;

            const std::string expected = expected_time_text(target_parts);
            // The inner read gets a timeout of 0 because the outer poll does the waiting. This
            // checks the panel itself, whose text must match the padded form exactly.
            const bool shown = poll_until(
                timeout, [&] { return current_trade_time_text(browser, 0) == expected; }, [](bool ok) { return ok; });
            if (!shown) throw BrowserTimeoutError("Timed out verifying the Varnix manual trade time.");
            return result;
        });
    } catch (...) {
        // The failure is kept before the picker is closed and rethrown afterwards, so the caller
        // sees the original error.
        const auto failure = std::current_exception();
        if (!picker_closed) _close_timeframe_picker(browser);
        std::rethrow_exception(failure);
    }
}

}  // namespace varnix::tradeform
