/*
 * Looks each checkable name up once on the current page and collects the ones that yield no
 * element. Both overloads wrap their argument in a VarnixPage and hand it to check, which throws
 * only after the whole list has been walked, unless a lookup itself fails.
 */
#include "browser/selectorset/selectorset.hpp"

#include <optional>
#include <stdexcept>

#include "browser/elementfind/locator.hpp"
#include "browser/pageclient/varnix_page.hpp"
#include "foundation/app_errors.hpp"
#include "page/selectors.hpp"

namespace varnix {
namespace {

bool check(const VarnixPage& adapter, const std::vector<std::string>& names) {
    std::vector<std::string> missing;
    std::optional<cdp::Tab> tab;
    for (const std::string& name : names) {
        (void)selector(name);  // a name outside the table fails here, untranslated
        if (requires_formatting(name) || requires_element_context(name)) continue;
        if (!tab) tab = adapter._tab();
        std::optional<cdp::Element> found;
        try {
            // The handler order below matters: application errors leave as they are, while other
            // runtime_errors are rethrown through _browser_error with the control's name. Absence
            // alone is no error here; it is recorded after the try block.
            found = tab->find_first(locator(name), 0);
        } catch (const VarnixtartupError&) {
            throw;
        } catch (const VarnixRuntimeError&) {
            throw;
        } catch (const std::runtime_error&) {
            std::rethrow_exception(
                VarnixPage::_browser_error("validate Varnix control: " + name, std::current_exception()));
        }
        if (_is_none_element(found)) missing.push_back(name);
    }
    if (!missing.empty()) {
        std::string message = "Missing required Varnix elements: ";
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i) message += ", ";
            message += describe_missing_selector(missing[i]);
        }
        throw ElementNotFoundError(message);
    }
    return true;
}

}  // namespace

bool require_elements(cdp::Browser& browser, const std::vector<std::string>& names) {
    return check(VarnixPage(browser), names);
}

bool require_elements(cdp::Tab tab, const std::vector<std::string>& names) {
    return check(VarnixPage(std::move(tab)), names);
}

}  // namespace varnix
