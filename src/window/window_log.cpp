/*
 * Writes the window's diagnostic lines to standard error, with an error's type and text appended
 * when one is given.
 */
#include "window/window_log.hpp"

#include <iostream>
#include <sstream>

#include "platform/runtime_info.hpp"

namespace varnix {

void window_log(const char* level, const std::string& text) {
    std::ostringstream line;
    line << "varnix.window " << level << " " << text << "\n";
    std::cerr << line.str() << std::flush;
}

void window_log_error(const std::string& text, const std::exception_ptr& error) {
    std::string detail;
    try {
        // Rethrowing recovers the held exception's type; a null pointer leaves `detail` empty.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        detail = " (" + exception_type_name(e) + ": " + e.what() + ")";
    } catch (...) {
        detail = " (unknown error)";
    }
    window_log("ERROR", text + detail);
}

}  // namespace varnix
