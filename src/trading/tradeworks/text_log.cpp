/*
 * Formats diagnostics as "tradeworks LEVEL: text" on standard error. The overload that takes an
 * error collects the whole cause chain into one string first, then hands it to the same writer as
 * the plain messages, so an error and its causes leave in a single fprintf call.
 */
#include "trading/tradeworks/text_log.hpp"

#include <cstdio>

#include "foundation/app_errors.hpp"

namespace varnix::tradeworks {
namespace {

void write_line(const char* level, const std::string& text) {
    std::fprintf(stderr, "tradeworks %s: %s\n", level, text.c_str());
}

// The cause an error of the family keeps, or null.
std::exception_ptr cause_of(const std::exception& error) {
    // These two types are the ones asked for a cause; an error of another type ends the chain with
    // null.
    if (const auto* startup = dynamic_cast<const VarnixtartupError*>(&error)) return startup->cause;
    if (const auto* runtime = dynamic_cast<const VarnixRuntimeError*>(&error)) return runtime->cause;
    return nullptr;
}

}  // namespace

void log_warning(const std::string& text) { write_line("WARNING", text); }
void log_error(const std::string& text) { write_line("ERROR", text); }

void log_error(const std::string& text, const std::exception& error) {
    std::string line = text + "\n  " + error.what();
    std::exception_ptr cause = cause_of(error);
    // A cause chain is short; the bound only guards against a cycle.
    for (int depth = 0; cause && depth < 8; ++depth) {
        // A stored exception can be inspected only by throwing it again. One not derived from
        // std::exception has no text to add, so it ends the chain.
        try {
            std::rethrow_exception(cause);
        } catch (const std::exception& inner) {
            line += "\n  caused by: " + std::string(inner.what());
            cause = cause_of(inner);
        } catch (...) {
            cause = nullptr;
        }
    }
    write_line("ERROR", line);
}

}  // namespace varnix::tradeworks
