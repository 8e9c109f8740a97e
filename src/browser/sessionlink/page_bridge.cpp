/*
 * Builds a VarnixPage for each tab or URL request instead of keeping one between calls. execute
 * takes the tab first, runs the script in it and unwraps the answer; a failure on the way is
 * sorted by is_browser_failure, then either passes unchanged or is rethrown through browser_error.
 */
#include "browser/sessionlink/page_bridge.hpp"

#include "browser/pageclient/varnix_page.hpp"
#include "foundation/app_errors.hpp"

namespace varnix::sessionlink_detail {

// The same boundary as the page client's: the family and the program's own errors pass, other
// runtime failures (the layer's, the operating system's) are translated.
bool is_browser_failure(std::exception_ptr failure) {
    if (!failure) return false;
    try {
        // Handlers are tried in order, so the program's own errors are named ahead of
        // std::runtime_error.
        std::rethrow_exception(failure);
    } catch (const VarnixtartupError&) {
        return false;
    } catch (const VarnixRuntimeError&) {
        return false;
    } catch (const std::runtime_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::exception_ptr browser_error(const std::string& operation, std::exception_ptr failure) {
    return VarnixPage::_browser_error(operation, std::move(failure));
}

cdp::Tab current_tab(cdp::Browser& browser) { return VarnixPage(browser)._tab(); }

nlohmann::ordered_json execute(cdp::Browser& browser, std::string_view function_declaration,
                               const std::vector<cdp::CallArgument>& arguments) {
    // Outside the try, so a failure here keeps its own tab-access wording.
    const cdp::Tab tab = current_tab(browser);
    try {
        return _plain_script_value(tab.call_function(function_declaration, arguments));
    } catch (...) {
        const auto failure = std::current_exception();
        if (!is_browser_failure(failure)) throw;
        std::rethrow_exception(browser_error("execute Varnix page JavaScript", failure));
    }
}

std::string current_url(cdp::Browser& browser) { return VarnixPage(browser).current_url(); }

}  // namespace varnix::sessionlink_detail
