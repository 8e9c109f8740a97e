// The few page-client services the session backend needs (the current tab, the failure
// translation, page scripts and the URL), served by the page client VarnixPage.
//
// No state; safe from any thread that may use the browser session.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/tab.hpp"

namespace varnix::sessionlink_detail {

// True for a failure the browser boundary translates: the layer's own failures, operating-system
// (input/output) failures and generic runtime failures; never an error of the program's family.
bool is_browser_failure(std::exception_ptr failure);

// The translation rule: BrowserSessionError for a lost session, ElementNotFoundError,
// BrowserTimeoutError or BrowserAutomationError otherwise, with `failure` as the cause.
std::exception_ptr browser_error(const std::string& operation, std::exception_ptr failure);

// The browser's current tab; a failure is translated with "access the Varnix tab".
cdp::Tab current_tab(cdp::Browser& browser);

// Runs a function declaration in the current tab with JSON arguments and gives its plain value.
// Failures are translated with "execute Varnix page JavaScript"; a browser object in the result
// is BrowserAutomationError.
nlohmann::ordered_json execute(cdp::Browser& browser, std::string_view function_declaration,
                               const std::vector<cdp::CallArgument>& arguments = {});

// The current tab's URL, "" when the browser reports none; translated with "read Varnix page URL".
std::string current_url(cdp::Browser& browser);

}  // namespace varnix::sessionlink_detail
