// What the unit's operations share: the failure boundary, the pollers, whitespace handling, the
// picker-closing rule and the unit's diagnostic lines. Not for use outside tradeform.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/tab.hpp"
#include "browser/sessionlink/wait_loop.hpp"
#include "foundation/app_errors.hpp"

namespace varnix::tradeform::tradeform_detail {

using sessionlink_detail::poll_until;

// Diagnostic lines of the unit (standard error; nothing reads them back).
void log_warning(const std::string& text);
void log_debug(const std::string& text);

// Trimmed at both ends (Unicode white space included).
std::string trimmed(std::string_view text);
// Length of the UTF-8 white-space sequence at the start of `text` (0 when none): ASCII white
// space and the Unicode spaces a browser's innerText may hold (no-break, en/em, ideographic …).
std::size_t space_length(std::string_view text);
// Runs of white space become one blank; ends trimmed.
std::string normalize_whitespace(std::string_view text);
// Python's repr of a text: 'text', or "text" when it holds a single quote and no double quote.
std::string repr_text(std::string_view text);

// A currency row's payout: the first "<digits>[.<digits>]<blanks>%" in its text (digits not glued
// to a word, an underscore or a point) as a fraction in (0, 1]; nothing when the text has none or
// it lies outside that range.
std::optional<double> _asset_percent(const std::string& text);

// Runs `body`; family errors pass unchanged, anything else goes through _raise with `operation`.
template <class Body>
auto failure_boundary(const std::string& operation, Body&& body) -> decltype(body());

// Runs `body`, then `close` whatever happened; an error of `close` replaces the outcome.
template <class Body, class Close>
auto then_close(Body&& body, Close&& close) -> decltype(body()) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
        close();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<decltype(body())> result;
        try {
            result.emplace(body());
        } catch (...) {
            failure = std::current_exception();
        }
        close();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

// The best-effort closing rule of both pickers: a lost session and failures outside the family
// propagate; any other family error is logged at debug level as "<prefix>: <message>" and gives
// false.
template <class Step>
bool best_effort(const std::string& prefix, Step&& step) {
    try {
        step();
        return true;
    } catch (const BrowserSessionError&) {
        throw;
    } catch (const VarnixtartupError& error) {
        log_debug(prefix + ": " + error.what());
        return false;
    }
}

// The time-frame picker routines that the manual expiry shares.
void _ensure_time_control_state(cdp::Browser& browser);
std::vector<cdp::Element> _open_standard_timeframe_picker(cdp::Browser& browser, double timeout);
void _close_timeframe_picker(cdp::Browser& browser);

// A manual row's value: the input's value attribute, else its text, else 0; BrowserAutomationError
// for anything but a whole number.
int _read_manual_input(const cdp::Element& input);

}  // namespace varnix::tradeform::tradeform_detail

namespace varnix::tradeform {
[[noreturn]] void _raise(const std::string& operation, std::exception_ptr error);
}

template <class Body>
auto varnix::tradeform::tradeform_detail::failure_boundary(const std::string& operation, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const VarnixtartupError&) {
        throw;
    } catch (...) {
        _raise(operation, std::current_exception());
    }
}
