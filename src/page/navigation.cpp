/*
 * Forwards page operations to the registered page client and builds two location waits on one
 * shared polling loop. The client is looked up again on each call, so a newly registered one takes
 * effect at once. The two waits differ only in whether the page must also be ready and in the
 * message of their time-out.
 */
#include "page/navigation.hpp"

#include <exception>
#include <optional>

#include "foundation/app_errors.hpp"
#include "page/page_components.hpp"
#include "page/page_wait.hpp"

namespace varnix {
namespace {

// Returns the URL that passed the checks, not one read again afterwards, so the caller gets what
// the predicate accepted even if the page moves on.
std::string wait_for_location(BrowserSession& browser, const UrlPredicate& predicate, double timeout,
                              bool ready, const char* message) {
    auto url = page_detail::poll_until_deadline(timeout, [&]() -> std::optional<std::string> {
        auto current = current_url(browser);
        if (!predicate(current))
            return std::nullopt;
        // Asked only after the URL has matched, and both must hold in the same round: a page that
        // is not ready yet has its URL read and tested afresh next time.
        if (ready && !is_ready(browser))
            return std::nullopt;
        return current;
    });
    if (!url) {
        // The wait's own time-out is the cause of the one the caller sees.
        const auto cause = std::make_exception_ptr(BrowserTimeoutError("Timed out waiting for the page condition."));
        throw BrowserTimeoutError(message, std::nullopt, false, std::nullopt, cause);
    }
    return *url;
}

}  // namespace

bool is_ready(BrowserSession& browser) { return client_component().is_ready(browser); }
void stop_loading(BrowserSession& browser) { client_component().stop_loading(browser); }
void navigate(BrowserSession& browser, const std::string& url) { client_component().navigate(browser, url); }
void navigate_with_location(BrowserSession& browser, const std::string& url) {
    client_component().navigate_with_location(browser, url);
}
void refresh(BrowserSession& browser) { client_component().refresh(browser); }
std::string current_url(BrowserSession& browser) { return client_component().current_url(browser); }

std::string wait_until_location_matches(BrowserSession& browser, const UrlPredicate& predicate, double timeout) {
    return wait_for_location(browser, predicate, timeout, false, "Timed out waiting for the expected Varnix page.");
}

std::string wait_until_ready_at_location(BrowserSession& browser, const UrlPredicate& predicate, double timeout) {
    return wait_for_location(browser, predicate, timeout, true,
                             "Timed out waiting for Varnix to become ready at the expected page.");
}

// Uses the client's own wait instead of the polling loop above, so a time-out here carries no
// message from these functions.
void wait_for_body(BrowserSession& browser, double timeout) {
    client_component().wait_for(browser, "page_body", timeout);
}

}  // namespace varnix
