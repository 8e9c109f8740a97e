/*
 * Carries out named page operations on a browser or a single tab, and turns the browser layer's
 * failures into the program's own errors. An operation fetches the current tab, resolves a
 * control's name to a locator and runs the browser call inside translated(), which uses
 * _browser_error to pick the error type and wording. Text reads and clicks first try a single
 * in-page call; clicks and typing fall back to TolkaInteraction when the control is not plainly
 * ready. Script results pass through _plain_script_value, so browser objects do not reach callers.
 * The polling waits here look first and check the deadline afterwards, so a zero timeout means one
 * look.
 */
#include "browser/pageclient/varnix_page.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "browser/cdp/errors.hpp"
#include "browser/elementfind/locator.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/values.hpp"
#include "page/selectors.hpp"
#include "resources/page_scripts.hpp"

namespace varnix {

const std::string_view PAGE_READY_SCRIPT = page_script("page_ready.js");
const std::string_view READ_MARKET_METER_SCRIPT = page_script("read_market_meter.js");

namespace {

using Clock = std::chrono::steady_clock;

constexpr double POLL_SECONDS = 0.05;

const std::string EXECUTE_PHRASE = "execute Varnix page JavaScript";

// Runs `body`; errors of the family and the program's own pass unchanged, other runtime failures
// (the layer's family, OS and connection failures) leave translated for `operation`. Logic errors
// (a name not in the table) and anything else pass untranslated.
template <class F>
auto translated(const std::string& operation, F&& body) -> decltype(body()) {
    // The order of the handlers matters. The two that rethrow come first, so an error that is
    // already worded is not wrapped a second time by the general runtime_error handler.
    try {
        return body();
    } catch (const VarnixtartupError&) {
        throw;
    } catch (const VarnixRuntimeError&) {
        throw;
    } catch (const std::runtime_error&) {
        std::rethrow_exception(VarnixPage::_browser_error(operation, std::current_exception()));
    }
}

// A negative timeout counts as zero, which puts the deadline at the present moment.
Clock::time_point deadline_after(double timeout) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, timeout)));
}

// Sleeps the smaller of one poll interval and the time left, never past the deadline.
void sleep_toward(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    const auto poll = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(POLL_SECONDS));
    // With 300 ms left this sleeps 50 ms, with 20 ms left it sleeps 20, and past the deadline it
    // does not sleep.
    const auto nap = std::min(poll, left);
    if (nap > Clock::duration::zero()) std::this_thread::sleep_for(nap);
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A control that was not there: a miss of a wait is a time-out, of one look a not-found.
[[noreturn]] void throw_missing(const std::string& label, bool waiting) {
    if (waiting) throw BrowserTimeoutError("Timed out trying to wait for Varnix control: " + label + ".");
    throw ElementNotFoundError("Unable to find Varnix control: " + label + ".");
}

// Builds an error of the wanted type with the original failure attached as its cause, so the new
// wording does not hide what happened.
template <class E>
std::exception_ptr make_error(const std::string& message, std::exception_ptr cause) {
    return std::make_exception_ptr(with_cause(E(message), std::move(cause)));
}

}  // namespace

// Tells a lost connection from an ordinary failure, first by type and then by words in the
// message. The message is lowercased before the search, so the markers must be written in lower
// case: "WebSocket is closed" matches "websocket".
bool is_browser_connection_error(const std::exception& error) {
    if (dynamic_cast<const cdp::ConnectError*>(&error) || dynamic_cast<const cdp::PageDisconnectedError*>(&error) ||
        dynamic_cast<const std::system_error*>(&error)) {
        return true;
    }
    const std::string message = lower(error.what());
    for (const char* marker : {"connection refused", "connection closed", "disconnected", "websocket"}) {
        if (message.find(marker) != std::string::npos) return true;
    }
    return false;
}

// The same test for a captured exception. A null pointer, or something thrown that is not a
// std::exception, counts as no connection error.
bool is_browser_connection_error(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return is_browser_connection_error(e);
    } catch (...) {
        return false;
    }
}

bool _is_none_element(const std::optional<cdp::Element>& value) { return !value.has_value(); }

// Lets only plain data out. An object with a non-text key and a live browser object get different
// messages, but both are refused.
nlohmann::ordered_json _plain_script_value(const cdp::ScriptResult& value) {
    switch (value.kind) {
        case cdp::ScriptResult::Kind::plain:
            return value.value;
        case cdp::ScriptResult::Kind::non_text_key:
            throw BrowserAutomationError("Varnix JavaScript returned a non-plain object key.");
        case cdp::ScriptResult::Kind::browser_object:
            break;
    }
    throw BrowserAutomationError("Varnix JavaScript returned a browser object outside the page-client boundary.");
}

// Saves copying a large result by moving it out. The cast sends the refused kinds to the const
// overload; without it the call would pick this overload again and never end.
nlohmann::ordered_json _plain_script_value(cdp::ScriptResult&& value) {
    if (value.kind == cdp::ScriptResult::Kind::plain) return std::move(value.value);
    return _plain_script_value(static_cast<const cdp::ScriptResult&>(value));
}

// Sorts a failure into one of four errors; `error` must not be null, because it is rethrown here
// to find its type. A lost session outranks the rest: a lookup miss or time-out whose message
// speaks of a closed connection becomes BrowserSessionError, so callers do not keep polling a
// browser that is gone.
std::exception_ptr VarnixPage::_browser_error(const std::string& operation, std::exception_ptr error) {
    bool session_lost = false;
    bool not_found = false;
    bool timed_out = false;
    try {
        std::rethrow_exception(error);
    } catch (const cdp::TargetNotFoundError&) {
        session_lost = true;
    } catch (const cdp::ElementNotFoundError& e) {
        session_lost = is_browser_connection_error(e);
        not_found = true;
    } catch (const cdp::WaitTimeoutError& e) {
        session_lost = is_browser_connection_error(e);
        timed_out = true;
    } catch (const std::exception& e) {
        session_lost = is_browser_connection_error(e);
    } catch (...) {
    }
    if (session_lost) {
        return make_error<BrowserSessionError>("Unable to " + operation + "; the browser session is unavailable.",
                                               error);
    }
    if (not_found) return make_error<ElementNotFoundError>("Unable to " + operation + ".", error);
    if (timed_out) return make_error<BrowserTimeoutError>("Timed out trying to " + operation + ".", error);
    return make_error<BrowserAutomationError>("Unable to " + operation + ".", error);
}

// A client built on a browser asks for the current tab on each operation, so it follows a change
// of tab. One built on a tab stays with that tab.
cdp::Tab VarnixPage::_tab() const {
    return translated("access the Varnix tab", [&]() -> cdp::Tab {
        if (auto* const* whole = std::get_if<cdp::Browser*>(&browser)) return (*whole)->current_tab();
        return std::get<cdp::Tab>(browser);
    });
}

// An absent timeout means a single look. `waiting` does not change the lookup, only the error for
// a miss: BrowserTimeoutError when true, ElementNotFoundError when false.
cdp::Element VarnixPage::_element(std::string_view name, std::optional<double> timeout, bool waiting) const {
    const cdp::Tab tab = _tab();
    const cdp::Locator where = locator(name);
    const std::string label(name);
    std::optional<cdp::Element> found = translated(
        "find Varnix control: " + label, [&] { return tab.find_first(where, timeout.value_or(0.0)); });
    if (!_is_none_element(found)) return std::move(*found);
    throw_missing(label, waiting);
}

std::vector<cdp::Element> VarnixPage::_elements(std::string_view name, std::optional<double> timeout,
                                                bool waiting) const {
    const cdp::Tab tab = _tab();
    const cdp::Locator where = locator(name);
    const std::string label(name);
    std::vector<cdp::Element> found = translated(
        "find Varnix controls: " + label, [&] { return tab.find_all(where, timeout.value_or(0.0)); });
    // An empty list is a valid answer when the caller did not wait; only a wait that found nothing
    // is an error.
    if (found.empty() && waiting) {
        throw BrowserTimeoutError("Timed out trying to wait for Varnix controls: " + label + ".");
    }
    return found;
}

std::string VarnixPage::text(std::string_view name, std::optional<double> timeout) const {
    // Found and read in one in-page call: the round trips are the cost of a read.
    const cdp::Tab tab = _tab();
    const cdp::Locator where = locator(name);
    const std::string label(name);
    // The inner handler rewords a lookup miss before the outer translation can describe it as a
    // failed read. The error it throws is already in the program's own form, so translated() lets
    // it through.
    std::optional<std::string> read = translated("read Varnix control: " + label, [&] {
        try {
            return tab.read_text(where, timeout.value_or(0.0));
        } catch (const cdp::ElementNotFoundError&) {
            // The lookup half of the one call missed: worded as every other lookup's miss.
            std::rethrow_exception(_browser_error("find Varnix control: " + label, std::current_exception()));
        }
    });
    if (read) return std::move(*read);
    throw_missing(label, timeout.has_value());
}

// The elements are found together but read one by one. If reading any of them fails, the whole
// call fails and no partial list is returned.
std::vector<std::string> VarnixPage::texts(std::string_view name, std::optional<double> timeout) const {
    const std::vector<cdp::Element> elements = _elements(name, timeout, timeout.has_value());
    return translated("read Varnix controls: " + std::string(name), [&] {
        std::vector<std::string> out;
        out.reserve(elements.size());
        for (const auto& element : elements) out.push_back(element.text());
        return out;
    });
}

std::optional<std::string> VarnixPage::attribute(std::string_view name, const std::string& attribute_name,
                                                 std::optional<double> timeout) const {
    // Found and read in one in-page call, as text() is.
    const cdp::Tab tab = _tab();
    const cdp::Locator where = locator(name);
    const std::string label(name);
    // An empty optional means that no control was found, which is different from a control without
    // the attribute: the first throws below, the second returns nullopt.
    const std::optional<cdp::ScriptResult> read = translated("read Varnix control attribute: " + label, [&] {
        // An input's value is read as a browser driver reads it: the live value that typing
        // changes, not the markup's initial one.
        return tab.call_on_first(where,
                                 "function (name) { if (name === 'value' && typeof this.value === 'string')"
                                 " return this.value; return this.getAttribute(name); }",
                                 {cdp::CallArgument(attribute_name)}, timeout.value_or(0.0));
    });
    if (!read) throw_missing(label, timeout.has_value());
    // getAttribute gives null for an absent attribute, which ends up as nullopt. An attribute that
    // is present but empty still comes back as an empty string.
    if (read->value.is_string()) return read->value.get<std::string>();
    return std::nullopt;
}

void VarnixPage::replace_text(std::string_view name, std::string_view value, std::optional<double> timeout) const {
    const std::string operation = "replace text in Varnix control: " + std::string(name);
    // The checks and the focus in one in-page call; a control not plainly ready takes the
    // interaction's own road, which scrolls it into view or words the refusal.
    const cdp::Tab tab = _tab();
    const cdp::ReadyCheck check = translated("find Varnix control: " + std::string(name), [&] {
        return tab.focus_for_typing(locator(name), timeout.value_or(0.0));
    });
    if (check.kind == cdp::ReadyCheck::Kind::missing) throw_missing(std::string(name), timeout.has_value());
    if (check.kind == cdp::ReadyCheck::Kind::ready) {
        // Types into whatever holds the focus, so it depends on focus_for_typing having just
        // focused this control. Keep other page calls from coming between the two.
        translated(operation, [&] { tab.type_over_focus(value); });
        return;
    }
    // The control is looked up again here with the full timeout, so the slow road can wait a
    // second time.
    const cdp::Element element = _element(name, timeout, timeout.has_value());
    _interaction().replace_text(element, value, operation);
}

// Runs the lookup only for its outcome and drops the element. A miss is reported as a time-out
// even when no timeout was given.
void VarnixPage::wait_for(std::string_view name, std::optional<double> timeout) const {
    (void)_element(name, timeout, true);
}

// Polls until the condition gives a truthy value and returns that value, not just true. The
// condition runs at least once, and an error it throws ends the wait at once, with no retry.
nlohmann::ordered_json VarnixPage::wait_until_result(const std::function<cdp::ScriptResult()>& condition,
                                                     double timeout) const {
    const auto deadline = deadline_after(timeout);
    for (;;) {
        const cdp::ScriptResult result = translated("wait for a Varnix page condition", condition);
        // A browser object is met (not null, false, zero or empty) and must still be refused.
        if (result.kind != cdp::ScriptResult::Kind::plain || truthy(result.value)) {
            // Does two jobs: it returns a plain value that met the condition, and throws for a
            // result that is not plain.
            return _plain_script_value(result);
        }
        if (Clock::now() >= deadline) {
            throw BrowserTimeoutError("Timed out trying to wait for a Varnix page condition.");
        }
        sleep_toward(deadline);
    }
}

// Values for the script belong in `arguments`, where it reads them as arguments[0] and so on;
// joining them into the script text would let a quote in a value change the code.
nlohmann::ordered_json VarnixPage::execute(std::string_view script,
                                           const std::vector<cdp::CallArgument>& arguments) const {
    const cdp::Tab tab = _tab();
    cdp::ScriptResult result = translated(EXECUTE_PHRASE, [&] { return tab.run_script(script, arguments); });
    return _plain_script_value(std::move(result));
}

// The result is empty when the control was pressed directly. `javascript` matters only on the
// slower road, where it is handed to the interaction.
std::optional<bool> VarnixPage::click(std::string_view name, bool javascript) const {
    // Found, checked and hit-tested in one in-page call, then pressed: round trips are the cost
    // of a click. A control not plainly ready takes the interaction's own road, which scrolls,
    // falls back and words each refusal.
    const cdp::Tab tab = _tab();
    const cdp::ReadyCheck check = translated("find Varnix control: " + std::string(name),
                                             [&] { return tab.check_for_click(locator(name)); });
    return _click_checked(tab, name, check, javascript);
}

// Presses only if the address passes the caller's test. The address and the check of the control
// come from the same look, so they describe the same page. A refused address returns a default
// PagePress before anything is pressed, even when the control is absent.
PagePress VarnixPage::click_on_page(std::string_view name, const PageAddressTest& accept_page) const {
    const cdp::Tab tab = _tab();
    const cdp::PageClickCheck look = translated("find Varnix control: " + std::string(name),
                                                [&] { return tab.check_for_click_on_page(locator(name)); });
    if (!accept_page(look.page_url)) return {};
    PagePress press{true, _click_checked(tab, name, look.check, false), std::nullopt, std::nullopt};
    // The press's effect on the page's address, read in one call once the press was handled: the
    // order went to the address the page showed by then.
    const auto after = translated("read the page address after the press", [&] { return tab.evaluate("location.href"); });
    if (after.is_string()) {
        press.page_url_after = after.get<std::string>();
        press.page_accepted_after = accept_page(*press.page_url_after);
    }
    return press;
}

// The second half shared by click and click_on_page. It relies on a check made just before on the
// same tab, because the direct press goes to the coordinates that the check measured.
std::optional<bool> VarnixPage::_click_checked(const cdp::Tab& tab, std::string_view name,
                                               const cdp::ReadyCheck& check, bool javascript) const {
    const std::string operation = "click Varnix control: " + std::string(name);
    if (check.kind == cdp::ReadyCheck::Kind::missing) throw_missing(std::string(name), false);
    if (check.kind == cdp::ReadyCheck::Kind::ready) {
        translated(operation, [&] { tab.click_at(check.x, check.y); });
        return std::nullopt;
    }
    const cdp::Element element = _element(name);
    // A refused native click on a trade button must surface: a pointer retry could place a
    // second, unintended order.
    const bool pointer = name != "call_button" && name != "put_button";
    return _interaction().click(element, operation, std::nullopt, javascript, pointer);
}

void VarnixPage::click_at(std::string_view name, long long index) const {
    std::vector<cdp::Element> elements = _elements(name);
    const auto count = static_cast<long long>(elements.size());
    // A negative index counts from the end: with three matches, -1 becomes position 2, while -4
    // becomes -1 and is refused below, as is 3.
    const long long position = index < 0 ? count + index : index;
    const std::string label = std::string(name) + "[" + std::to_string(index) + "]";
    if (position < 0 || position >= count) {
        const auto cause = std::make_exception_ptr(std::out_of_range(
            "position " + std::to_string(index) + " of " + std::to_string(count) + " matches"));
        // The message keeps the index as the caller gave it, and the attached cause adds how many
        // matches there were.
        throw with_cause(ElementNotFoundError("Unable to find Varnix control: " + label + "."), cause);
    }
    (void)_interaction().click(elements[static_cast<std::size_t>(position)], "click Varnix control: " + label);
}

// The timeout is given to the lookup and then again to the click, so it limits each of them and
// not their sum.
void VarnixPage::click_when_ready(std::string_view name, double timeout) const {
    const cdp::Element element = _element(name, timeout, true);
    (void)_interaction().click(element, "click Varnix control: " + std::string(name), timeout);
}

// Made afresh for each use, so it works on the tab that is current now. It gets _browser_error so
// that its failures are worded and sorted like those of the direct calls.
TolkaInteraction VarnixPage::_interaction() const { return TolkaInteraction(_tab(), &VarnixPage::_browser_error); }

std::string VarnixPage::current_url() const {
    const cdp::Tab tab = _tab();
    return translated("read Varnix page URL", [&] { return tab.url(); });
}

void VarnixPage::navigate(const std::string& url) const {
    const cdp::Tab tab = _tab();
    // A load can fail in two ways: get() may throw, which translated() rewords, or return false,
    // which becomes a time-out below.
    const bool loaded = translated("navigate to the Varnix page", [&] { return tab.get(url); });
    if (!loaded) throw BrowserTimeoutError("Timed out trying to navigate to the Varnix page.");
}

// Starts the navigation from inside the page and does not wait for the load. A caller that needs
// the new page has to wait for its address and readiness.
void VarnixPage::navigate_with_location(const std::string& url) const {
    (void)execute("window.location.href = arguments[0];", {url});
}

void VarnixPage::refresh() const {
    const cdp::Tab tab = _tab();
    translated("refresh the Varnix page", [&] { tab.reload(); });
}

void VarnixPage::set_page_load_timeout(double timeout) const {
    const cdp::Tab tab = _tab();
    translated("set the Varnix page load timeout", [&] { tab.set_page_load_timeout(timeout); });
}

// A failed read counts as not ready, and so does a lost session, so false alone does not tell a
// loading page from a browser that is gone.
bool VarnixPage::is_ready() const {
    try {
        return truthy(execute(PAGE_READY_SCRIPT, {selector("page_header")}));
    } catch (const VarnixtartupError&) {
        return false;
    }
}

void VarnixPage::stop_loading() const {
    const cdp::Tab tab = _tab();
    try {
        tab.stop_loading();
    } catch (const VarnixtartupError&) {
        throw;
    } catch (const VarnixRuntimeError&) {
        throw;
    } catch (const std::runtime_error&) {
        // A load that cannot be stopped is left to finish; the caller's own waits bound it.
    }
}

// True once both the payout and the time show something other than white space. Each pass reads
// the controls with a single look, so this loop alone does the waiting, and the time is not read
// while the payout is blank.
bool VarnixPage::wait_for_trade_configuration_ready(double timeout) const {
    const auto deadline = deadline_after(timeout);
    const auto trimmed_text = [this](std::string_view name) {
        const std::string read = text(name);
        const auto first = read.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string::npos) return std::string();
        // The length runs from the first to the last character that is not blank: for "  92% "
        // these are at 2 and 4, so substr(2, 3) gives "92%".
        return read.substr(first, read.find_last_not_of(" \t\r\n\f\v") - first + 1);
    };
    for (;;) {
        try {
            if (!trimmed_text("trade_payout_percentage").empty() && !trimmed_text("trade_time_value").empty()) {
                return true;
            }
        } catch (const BrowserSessionError&) {
            // A lost session will not come back by polling, so the wait ends early. The caller
            // sees the same false as for a time-out.
            return false;
        } catch (const BrowserAutomationError&) {
            // Not shown yet (or a passing layer failure): look again.
        }
        if (Clock::now() >= deadline) return false;
        sleep_toward(deadline);
    }
}

// Gives the text untrimmed. A meter that is not on the page and a failed read both come back as
// nullopt, so callers cannot tell them apart.
std::optional<std::string> VarnixPage::read_market_meter_text() const {
    try {
        const nlohmann::ordered_json value = execute(READ_MARKET_METER_SCRIPT, {selector("market_meter_value")});
        if (value.is_string()) return value.get<std::string>();
        return std::nullopt;
    } catch (const VarnixtartupError&) {
        return std::nullopt;
    }
}

nlohmann::ordered_json VarnixPage::selector_arguments(const std::vector<std::string>& names) const {
    return selectors(names);
}

}  // namespace varnix
