#include "foundation/time_text.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace varnix {

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

using namespace std::chrono;

// Reads exactly `digits` decimal digits at `pos`; advances `pos` on success.
bool read_digits(std::string_view text, std::size_t& pos, int digits, int& value) {
    if (pos + static_cast<std::size_t>(digits) > text.size()) {
        return false;
    }
    int result = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(digits);
    value = result;
    return true;
}

bool accept(std::string_view text, std::size_t& pos, char expected) {
    if (pos < text.size() && text[pos] == expected) {
        ++pos;
        return true;
    }
    return false;
}

// Parses the offset after a time; `offset` is what must be subtracted to reach UTC.
bool read_offset(std::string_view text, std::size_t& pos, microseconds& offset) {
    if (pos == text.size()) {
        offset = microseconds{0};
        return true;
    }
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
        offset = microseconds{0};
        return true;
    }
    if (text[pos] != '+' && text[pos] != '-') {
        return false;
    }
    const bool negative = text[pos] == '-';
    ++pos;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (!read_digits(text, pos, 2, hours)) {
        return false;
    }
    const bool colon = accept(text, pos, ':');
    if (!read_digits(text, pos, 2, minutes)) {
        return false;
    }
    if (colon && accept(text, pos, ':') && !read_digits(text, pos, 2, seconds)) {
        return false;
    }
    if (hours > 23 || minutes > 59 || seconds > 59) {
        return false;
    }
    const microseconds magnitude = duration_cast<microseconds>(hours * 1h + minutes * 1min + seconds * 1s);
    offset = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace

system_clock::time_point wall_clock_now() {
    static const char* const offset_file = std::getenv("VARNIX_TEST_WALL_CLOCK_OFFSET_FILE");
    if (offset_file == nullptr || *offset_file == '\0') return system_clock::now();
    static std::mutex lock;
    static steady_clock::time_point read_at{};
    static double offset_seconds = 0.0;
    {
        std::scoped_lock guard(lock);
        const auto now = steady_clock::now();
        if (read_at == steady_clock::time_point{} || now - read_at >= milliseconds(100)) {
            read_at = now;
            double value = 0.0;
            if (std::ifstream in(offset_file); in >> value) offset_seconds = value;
        }
    }
    return system_clock::now() + duration_cast<system_clock::duration>(duration<double>(offset_seconds));
}

UtcTime utc_now() { return floor<microseconds>(wall_clock_now()); }

std::string utc_iso_text(UtcTime instant, char separator) {
    const sys_days day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> time{instant - day};
    char buffer[48];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), separator,
                               static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                               static_cast<int>(time.seconds().count()));
    const long long fraction = time.subseconds().count();
    if (fraction != 0) {
        length += std::snprintf(buffer + length, sizeof buffer - static_cast<std::size_t>(length), ".%06lld",
                                fraction);
    }
    std::string text(buffer, static_cast<std::size_t>(length));
    text += "+00:00";
    return text;
}

std::string utc_now_iso() { return utc_iso_text(utc_now()); }

std::optional<UtcTime> parse_iso_datetime(std::string_view text) {
    std::size_t pos = 0;
    int y = 0;
    int mo = 0;
    int d = 0;
    if (!read_digits(text, pos, 4, y) || !accept(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
        !accept(text, pos, '-') || !read_digits(text, pos, 2, d)) {
        return std::nullopt;
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (y < 1 || !date.ok()) {
        return std::nullopt;
    }
    int h = 0;
    int mi = 0;
    int s = 0;
    long long fraction = 0;
    microseconds offset{0};
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
        ++pos;
        if (!read_digits(text, pos, 2, h) || !accept(text, pos, ':') || !read_digits(text, pos, 2, mi)) {
            return std::nullopt;
        }
        if (accept(text, pos, ':')) {
            if (!read_digits(text, pos, 2, s)) {
                return std::nullopt;
            }
            if (accept(text, pos, '.') || accept(text, pos, ',')) {
                int digits = 0;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    if (digits < 6) {
                        fraction = fraction * 10 + (text[pos] - '0');
                    }
                    ++digits;
                    ++pos;
                }
                if (digits == 0) {
                    return std::nullopt;
                }
                for (int i = digits; i < 6; ++i) {
                    fraction *= 10;
                }
            }
        }
        if (h > 23 || mi > 59 || s > 59) {
            return std::nullopt;
        }
        if (!read_offset(text, pos, offset)) {
            return std::nullopt;
        }
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    const auto local = time_point_cast<microseconds>(sys_days{date}) + hours{h} + minutes{mi} + seconds{s} +
                       microseconds{fraction};
    return local - offset;
}

namespace {

// The C library's localtime() looks the zone file up again on every call, a file-system lookup
// that costs more than the rest of a time stamp; the zone is looked up again at most once a second
// instead, so a changed system zone still shows within a second.
bool local_time_of(std::time_t seconds, std::tm& local) {
    constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::min();
    static std::atomic<std::int64_t> last_zone_lookup{NEVER};
    const std::int64_t now = duration_cast<std::chrono::seconds>(steady_clock::now().time_since_epoch()).count();
    std::int64_t last = last_zone_lookup.load(std::memory_order_relaxed);
    if ((last == NEVER || now - last >= 1) &&
        last_zone_lookup.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        tzset();
    }
    return localtime_r(&seconds, &local) != nullptr;
}

}  // namespace

std::string local_iso_now() {
    const auto now = wall_clock_now();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    const std::time_t seconds = system_clock::to_time_t(now);
    char stamp[32] = {};
    char zone[8] = {};
    if (std::tm local{}; local_time_of(seconds, local)) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
        std::strftime(zone, sizeof zone, "%z", &local);
    }
    // "%z" gives +HHMM; the record form is +HH:MM.
    const bool zoned = std::strlen(zone) == 5;
    char tail[32];
    std::snprintf(tail, sizeof tail, ".%06lld%.3s:%.2s", static_cast<long long>(micros < 0 ? 0 : micros),
                  zoned ? zone : "+00", zoned ? zone + 3 : "00");
    return std::string(stamp) + tail;
}

std::string local_datetime_zone_text() {
    // GCC 12's library has no time-zone database; the C library's local time gives the zone name.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wall_clock_now());
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return {};
    char text[96] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
    return text;
}

}  // namespace varnix
