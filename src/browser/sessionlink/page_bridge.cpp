#include "browser/sessionlink/page_bridge.hpp"

#include <algorithm>
#include <cctype>
#include <ios>
#include <system_error>

#include "browser/cdp/errors.hpp"
#include "foundation/app_errors.hpp"

namespace varnix::sessionlink_detail {
namespace {

bool mentions_disconnection(std::string message) {
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* marker : {"connection refused", "connection closed", "disconnected", "websocket"}) {
        if (message.find(marker) != std::string::npos) return true;
    }
    return false;
}

template <class E>
std::exception_ptr made(const std::string& message, std::exception_ptr cause) {
    return std::make_exception_ptr(with_cause(E(message), std::move(cause)));
}

}  // namespace

bool is_browser_failure(std::exception_ptr failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const VarnixtartupError&) {
        return false;
    } catch (const VarnixRuntimeError&) {
        return false;
    } catch (const cdp::Error&) {
        return true;
    } catch (const std::system_error&) {
        return true;
    } catch (const std::runtime_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::exception_ptr browser_error(const std::string& operation, std::exception_ptr failure) {
    const std::string lost = "Unable to " + operation + "; the browser session is unavailable.";
    const std::string plain = "Unable to " + operation + ".";
    try {
        std::rethrow_exception(failure);
    } catch (const cdp::ConnectError&) {
        return made<BrowserSessionError>(lost, failure);
    } catch (const cdp::PageDisconnectedError&) {
        return made<BrowserSessionError>(lost, failure);
    } catch (const cdp::TargetNotFoundError&) {
        return made<BrowserSessionError>(lost, failure);
    } catch (const std::system_error&) {
        // Every operating-system failure means the session is gone.
        return made<BrowserSessionError>(lost, failure);
    } catch (const std::exception& error) {
        if (mentions_disconnection(error.what())) return made<BrowserSessionError>(lost, failure);
        if (dynamic_cast<const cdp::ElementNotFoundError*>(&error)) return made<ElementNotFoundError>(plain, failure);
        if (dynamic_cast<const cdp::WaitTimeoutError*>(&error)) {
            return made<BrowserTimeoutError>("Timed out trying to " + operation + ".", failure);
        }
        return made<BrowserAutomationError>(plain, failure);
    } catch (...) {
        return made<BrowserAutomationError>(plain, failure);
    }
}

namespace {

template <class F>
auto translated(const std::string& operation, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        const auto failure = std::current_exception();
        if (!is_browser_failure(failure)) throw;
        std::rethrow_exception(browser_error(operation, failure));
    }
}

}  // namespace

cdp::Tab current_tab(cdp::Browser& browser) {
    return translated("access the Varnix tab", [&] { return browser.current_tab(); });
}

nlohmann::ordered_json execute(cdp::Browser& browser, std::string_view function_declaration,
                               const std::vector<cdp::CallArgument>& arguments) {
    const cdp::Tab tab = current_tab(browser);
    cdp::ScriptResult result = translated("execute Varnix page JavaScript",
                                          [&] { return tab.call_function(function_declaration, arguments); });
    if (result.kind == cdp::ScriptResult::Kind::non_text_key) {
        throw BrowserAutomationError("Varnix JavaScript returned a non-plain object key.");
    }
    if (result.kind != cdp::ScriptResult::Kind::plain) {
        throw BrowserAutomationError("Varnix JavaScript returned a browser object outside the page-client boundary.");
    }
    return std::move(result.value);
}

std::string current_url(cdp::Browser& browser) {
    const cdp::Tab tab = current_tab(browser);
    return translated("read Varnix page URL", [&] { return tab.url(); });
}

}  // namespace varnix::sessionlink_detail
