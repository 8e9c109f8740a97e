#include "page/page_errors.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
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

std::string local_iso_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    const std::time_t seconds = system_clock::to_time_t(now);
    char stamp[32] = {};
    char zone[8] = {};
    {
        // std::localtime shares one buffer per process.
        static std::mutex lock;
        std::lock_guard guard(lock);
        const std::tm* local = std::localtime(&seconds);
        if (local) {
            std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", local);
            std::strftime(zone, sizeof zone, "%z", local);
        }
    }
    // "%z" gives +HHMM; the record form is +HH:MM.
    const bool zoned = std::strlen(zone) == 5;
    char tail[32];
    std::snprintf(tail, sizeof tail, ".%06lld%.3s:%.2s", static_cast<long long>(micros < 0 ? 0 : micros),
                  zoned ? zone : "+00", zoned ? zone + 3 : "00");
    return std::string(stamp) + tail;
}

}  // namespace varnix::page_detail
