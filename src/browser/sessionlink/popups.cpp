/*
 * Recognises the sign-in page from the URL and clears overlays through page scripts.
 * remove_varnix_popups installs the notification guard first, then runs the removal script, whose
 * answer alone makes the returned count. Both steps treat a lost session apart from the other
 * family errors, so the caller learns of it while lesser failures still end in a count.
 */
#include "browser/sessionlink/popups.hpp"

#include <string>

#include "browser/sessionlink/page_bridge.hpp"
#include "browser/sessionlink/sessionlink.hpp"
#include "foundation/app_errors.hpp"
#include "page/selectors.hpp"
#include "resources/page_scripts.hpp"

namespace varnix {

bool sessionlink::is_login_page(cdp::Browser& browser) {
    return sessionlink_detail::current_url(browser).find("login") != std::string::npos;
}

bool _install_good_job_notification_guard(cdp::Browser& browser) {
    nlohmann::ordered_json selectors_record = {{"good_job_notification", selector("good_job_notification")},
                                               {"notification_close", selector("notification_close")}};
    const auto value = sessionlink_detail::execute(browser, page_script("good_job_notification_guard.js"),
                                                   {cdp::CallArgument(std::move(selectors_record))});
    // The type is tested first because get<bool> throws on a value of another type.
    return value.is_boolean() && value.get<bool>();
}

int sessionlink::remove_varnix_popups(cdp::Browser* browser) {
    if (browser == nullptr) return 0;
    try {
        (void)_install_good_job_notification_guard(*browser);
    } catch (const BrowserSessionError&) {
        // Caught ahead of the wider family type, whose handler would otherwise absorb the lost
        // session.
        throw;
    } catch (const VarnixtartupError&) {
        // Best effort: the overlays are still removed.
    }
    nlohmann::ordered_json value;
    try {
        value = sessionlink_detail::execute(*browser, page_script("popup_removal.js"),
                                            {cdp::CallArgument(selector("dismissible_overlays"))});
    } catch (const BrowserSessionError&) {
        throw;
    } catch (const VarnixtartupError&) {
        return 0;
    }
    // Only a whole number is a count; booleans, reals, texts and null are not.
    if (value.is_number_integer()) return value.get<int>();
    return 0;
}

}  // namespace varnix
