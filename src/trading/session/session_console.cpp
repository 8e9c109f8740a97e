#include "trading/session/session_console.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "foundation/values.hpp"

namespace varnix {

void console_session_status(const std::string& message) {
    // One write per line, so lines of two threads never interleave.
    std::cout << (CONSOLE_PREFIX + message + "\n") << std::flush;
}

void session_log(const char* level, const std::string& text) {
    std::cerr << ("varnix.session " + std::string(level) + " " + text + "\n") << std::flush;
}

namespace {
std::string count_text(std::int64_t count, const char* unit) {
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}
}  // namespace

std::string format_duration_seconds(double seconds) {
    const std::int64_t total = python_round_to_int(seconds).value_or(0);
    if (total < 60) return count_text(total, "second");
    if (total < 3600) {
        const auto remainder = total % 60;
        return count_text(total / 60, "minute") + (remainder ? " " + count_text(remainder, "second") : "");
    }
    const auto minutes = (total % 3600) / 60;
    return count_text(total / 3600, "hour") + (minutes ? " " + count_text(minutes, "minute") : "");
}

std::string martingale_limit_text(double limit) {
    if (limit <= 0) return "Unlimited";
    char text[64];
    std::snprintf(text, sizeof text, "%g", limit);
    return text;
}

std::string reason_title(const std::string& reason) {
    std::string out = reason;
    bool word_start = true;
    for (char& c : out) {
        if (c == '_') c = ' ';
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            c = static_cast<char>(word_start ? std::toupper(u) : std::tolower(u));
            word_start = false;
        } else {
            word_start = true;
        }
    }
    return out;
}

std::string open_orders_not_recorded_line(std::size_t open_orders) {
    if (open_orders == 1) {
        return "OPEN ORDER | 1 order was still open when the session ended; its result is not recorded yet "
               "(looked for on the Closed list when a trading window next opens).";
    }
    return "OPEN ORDERS | " + std::to_string(open_orders) +
           " orders were still open when the session ended; their results are not recorded yet (looked for "
           "on the Closed list when a trading window next opens).";
}

}  // namespace varnix
