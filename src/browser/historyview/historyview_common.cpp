// What the parts of the trade-history backend share: names, the fixed-label locators, record
// fields, error names and the page-program call.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "browser/elementfind/locator.hpp"
#include "browser/historyview/historyview_internal.hpp"
#include "browser/pageclient/varnix_page.hpp"
#include "foundation/app_errors.hpp"

namespace varnix::historyview::historyview_detail {

// Reduces tab names and labels to the fixed words the locator templates take, looks up record
// fields without throwing, and turns a caught exception into the name and message a record can
// keep. fixed_tab_name yields exactly the two names trade_divider_tab_locator accepts, and the
// locator builders throw on any other label. Nothing here keeps state between calls.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string normalized_name(std::string_view text) {
    // The cast matters: std::isspace is undefined for negative values, which a plain char holding
    // a non-ASCII byte can be.
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return lowered(std::string(text));
}

std::optional<std::string> fixed_tab_name(std::string_view tab_name) {
    std::string name = normalized_name(tab_name);
    if (name == "opened" || name == "closed") return name;
    return std::nullopt;
}

cdp::Locator trade_divider_tab_locator(std::string_view tab) {
    // The template takes a quoted label; only the two fixed names ever reach it.
    if (tab != "opened" && tab != "closed")
        throw std::invalid_argument("no divider tab locator for: " + std::string(tab));
    return label_locator("trade_divider_tab_xpath", tab);
}

cdp::Locator closed_trade_popup_label_locator(std::string_view label) {
    if (label != "payout" && label != "profit")
        throw std::invalid_argument("no popup label locator for: " + std::string(label));
    return label_locator("closed_trade_popup_label_xpath", label);
}

// Returns a copy, so the result outlives the record. A missing field and a field that holds null
// look the same to the caller.
Json field(const Json& record, const std::string& key) {
    if (!record.is_object()) return nullptr;
    const auto found = record.find(key);
    return found == record.end() ? Json(nullptr) : *found;
}

// Rethrows so that the catch clauses can match by type. The first match wins, so a class has to
// stand above its base: BrowserTimeoutError comes before BrowserAutomationError, or timeouts would
// lose their name. A subclass without a clause of its own gets its base's name, and any other type
// becomes "Exception". The pointer must not be null.
std::string error_class_name(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const BrowserTimeoutError&) {
        return "BrowserTimeoutError";
    } catch (const ElementNotFoundError&) {
        return "ElementNotFoundError";
    } catch (const BrowserAutomationError&) {
        return "BrowserAutomationError";
    } catch (const BrowserSessionError&) {
        return "BrowserSessionError";
    } catch (const BrowserCompatibilityError&) {
        return "BrowserCompatibilityError";
    } catch (const NavigationError&) {
        return "NavigationError";
    } catch (const AuthenticationTimeoutError&) {
        return "AuthenticationTimeoutError";
    } catch (const UnexpectedStartupError&) {
        return "UnexpectedStartupError";
    } catch (const VarnixtartupError&) {
        return "VarnixtartupError";
    } catch (...) {
        return "Exception";
    }
}

// Anything thrown that does not derive from std::exception carries no text, so it gets a fixed
// one. As above, the pointer must not be null.
std::string error_message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown failure";
    }
}

Json run_page_program(cdp::Browser& browser, std::string_view script, const std::vector<cdp::CallArgument>& arguments) {
    return VarnixPage(browser).execute(script, arguments);
}

}  // namespace varnix::historyview::historyview_detail
