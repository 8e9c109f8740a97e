/*
 * Gives the type name a record keeps for a caught exception by testing its dynamic type against
 * known classes in turn. The first match wins, so a derived class has to be tested before its
 * base; anything unmatched is left to exception_type_name.
 */
#include "page/page_errors.hpp"

#include <stdexcept>
#include <typeinfo>

#include "foundation/app_errors.hpp"
#include "platform/runtime_info.hpp"

namespace varnix::page_detail {

std::string failure_type_name(const std::exception& error) {
    if (dynamic_cast<const BrowserTimeoutError*>(&error))
        return "BrowserTimeoutError";
    if (dynamic_cast<const ElementNotFoundError*>(&error))
        return "ElementNotFoundError";
    if (dynamic_cast<const BrowserAutomationError*>(&error))
        return "BrowserAutomationError";
    if (dynamic_cast<const BrowserSessionError*>(&error))
        return "BrowserSessionError";
    if (dynamic_cast<const VarnixtartupError*>(&error))
        return "VarnixtartupError";
    if (dynamic_cast<const std::out_of_range*>(&error))
        return "KeyError";
    return exception_type_name(error);
}

}  // namespace varnix::page_detail
