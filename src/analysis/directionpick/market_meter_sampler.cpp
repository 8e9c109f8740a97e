/*
 * Turns the meter text on the trading page into numbers and gathers them over a limited time into
 * one profile. Each reading passes from the page facade through the text parser into a local list,
 * which is analyzed once after the deadline; the direction is then worked out from that profile
 * and the caller's history. No state outlives a call, and the timing runs on the caller's clock
 * where one is given.
 */
#include "analysis/directionpick/market_meter_sampler.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "analysis/directionpick/market_meter.hpp"
#include "page/market_data.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<double> market_meter_percentage_from_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string& s = *text;
    // The first run of digits with an optional fraction; a sign is never part of it.
    std::size_t begin = 0;
    while (begin < s.size() && !ascii_digit(s[begin])) ++begin;
    if (begin == s.size()) return std::nullopt;
    std::size_t end = begin;
    while (end < s.size() && ascii_digit(s[end])) ++end;
    // The point counts only with a digit after it, so "7.%" gives 7 and "1.2.3" gives 1.2. The
    // size test comes first because it guards the look at s[end + 1].
    if (end + 1 < s.size() && s[end] == '.' && ascii_digit(s[end + 1])) {
        end += 1;
        while (end < s.size() && ascii_digit(s[end])) ++end;
    }
    double value = 0.0;
    const auto [ptr, error] = std::from_chars(s.data() + begin, s.data() + end, value);
    if (error == std::errc::result_out_of_range) return std::nullopt;  // too large for a double: above 100
    if (error != std::errc() || ptr != s.data() + end) return std::nullopt;
    if (value > 100) return std::nullopt;
    return value;
}

std::optional<double> read_market_meter_percentage(BrowserSession& driver) {
    std::optional<std::string> text;
    try {
        text = read_market_meter_text(driver);
    } catch (...) {
        // A lost page or a failed read is no reading; the sampler carries on without it.
        return std::nullopt;
    }
    return market_meter_percentage_from_text(text);
}

Json sample_market_meter_profile_during_close_window(BrowserSession& driver, double duration_seconds,
                                                     double sample_interval, const Json& history,
                                                     const MeterSamplerClock& clock) {
    const auto now = [&] { return clock.now ? clock.now() : steady_now(); };
    const auto sleep = [&](double seconds) {
        if (clock.sleep) {
            clock.sleep(seconds);
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        }
    };
    Json readings = Json::array();
    const auto take_reading = [&] {
        if (auto value = read_market_meter_percentage(driver)) readings.push_back(*value);
    };

    const double start = now();
    // A negative duration counts as zero: the loop is skipped and the read after it is the only
    // one.
    const double deadline = start + std::max(0.0, duration_seconds);
    double next_sample_at = start;
    // Sleep slices stay within 0.01 to 0.05 s: an interval of 0.5 polls every 0.05 s, one of 0.001
    // every 0.01 s.
    const double poll_interval = std::min(0.05, std::max(0.01, sample_interval));
    const double spacing = std::max(0.05, sample_interval);
    while (now() < deadline) {
        const double t = now();
        if (t >= next_sample_at) {
            take_reading();
            // Counted from t, taken before the read, so a slow read uses up part of the spacing,
            // and a late pass moves later reads back instead of bunching them.
            next_sample_at = t + spacing;
        }
        // The clock is asked again because the read above may have run past the deadline.
        const double remaining = deadline - now();
        if (remaining > 0) sleep(std::min(poll_interval, remaining));
    }
    take_reading();

    Json profile = analyze_market_meter_samples(readings);
    // The analysis leaves the direction null; with no previous direction passed, a score under the
    // floor keeps it null.
    profile["direction"] = direction_from_market_meter_profile(profile, history);
    return profile;
}

Json sample_market_meter_direction_during_close_window(BrowserSession& driver, double duration_seconds,
                                                       double sample_interval, const MeterSamplerClock& clock) {
    return sample_market_meter_profile_during_close_window(driver, duration_seconds, sample_interval, nullptr, clock)
        .value("direction", Json());
}

Json direction_from_market_meter_samples(const Json& samples) {
    return direction_from_market_meter_profile(analyze_market_meter_samples(samples));
}

}  // namespace varnix
