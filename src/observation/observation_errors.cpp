/*
 * Turns an exception, or a captured pointer to one, into the class name that records report; the
 * pointer form rethrows to reach the object.
 */
#include "observation/observation_errors.hpp"

#include "platform/runtime_info.hpp"

namespace varnix {

std::string observation_error_type(const std::exception& error) {
    std::string name = exception_type_name(error);
    constexpr std::string_view own = "varnix::";
    if (name.compare(0, own.size(), own) == 0)
        name.erase(0, own.size());
    return name;
}

std::string observation_error_type(std::exception_ptr error) {
    try {
        // Rethrowing a null pointer is undefined, so null falls through to "unknown".
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return observation_error_type(e);
    } catch (...) {
    }
    return "unknown";
}

}  // namespace varnix
