// Navigation of the browser's current tab and the two location waits. Every operation resolves
// the current tab again on each call through the registered page client; nothing is cached.
// Failures arrive as errors of the family, unchanged. Safe from any thread that may use the
// browser session.
#pragma once

#include <functional>
#include <string>

#include "page/browser_session.hpp"

namespace varnix {

bool is_ready(BrowserSession& browser);
void stop_loading(BrowserSession& browser);
void navigate(BrowserSession& browser, const std::string& url);
void navigate_with_location(BrowserSession& browser, const std::string& url);
void refresh(BrowserSession& browser);
std::string current_url(BrowserSession& browser);

using UrlPredicate = std::function<bool(const std::string& url)>;

// The first current URL the predicate accepts; BrowserTimeoutError "Timed out waiting for the
// expected Varnix page." at the deadline. Other failures pass unchanged.
std::string wait_until_location_matches(BrowserSession& browser, const UrlPredicate& predicate,
                                        double timeout = 15.0);

// As above, but the URL counts only once the page is also ready (readiness is asked only of a
// matching URL); BrowserTimeoutError "Timed out waiting for Varnix to become ready at the
// expected page." at the deadline.
std::string wait_until_ready_at_location(BrowserSession& browser, const UrlPredicate& predicate,
                                         double timeout = 15.0);

// Waits until `page_body` matches; BrowserTimeoutError at the deadline.
void wait_for_body(BrowserSession& browser, double timeout);

}  // namespace varnix
