/*
 * Each function fetches the session component when called and hands it the browser. The first
 * three call it directly, while the two Amount control operations go through a check because a
 * component may leave them unset.
 */
#include "page/session.hpp"

#include "foundation/app_errors.hpp"
#include "page/page_components.hpp"

namespace varnix {

bool is_login_page(BrowserSession& browser) { return session_component().is_login_page(browser); }
int remove_varnix_popups(BrowserSession& browser) { return session_component().remove_varnix_popups(browser); }
void initialize_default_state(BrowserSession& browser) { session_component().initialize_default_state(browser); }
namespace {

// A session component without the operation is one that does not provide it.
template <class Operation>
const Operation& provided(const Operation& operation) {
    // Testing before the call turns an unset operation into an error of the browser family, which
    // callers already handle.
    if (!operation) throw BrowserAutomationError("The Varnix browser integration does not provide the Amount control.");
    return operation;
}

}  // namespace


nlohmann::ordered_json read_amount_control_state(BrowserSession& browser) {
    return provided(session_component().read_amount_control_state)(browser);
}
void reset_amount_control(BrowserSession& browser) { provided(session_component().reset_amount_control)(browser); }

}  // namespace varnix
