// The market meter read from the trading page, and sampled for a bounded time during the close
// window. The page is reached only through the page facade.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

// The first unsigned decimal number of the meter's text, or null without one or above 100.
std::optional<double> market_meter_percentage_from_text(const std::optional<std::string>& text);

// The meter's percentage in [0, 100]; every failure of the page read gives null.
std::optional<double> read_market_meter_percentage(BrowserSession& driver);

// The sampler's monotonic clock (seconds) and sleep; empty members use the steady clock and a
// real sleep.
struct MeterSamplerClock {
    std::function<double()> now;
    std::function<void(double seconds)> sleep;
};

// Reads at once, then at least max(0.05, sample_interval) apart until the deadline, then once
// more; the profile's `direction` comes from the history-weighted meter direction. Blocks the
// calling thread for about `duration_seconds` plus one read.
nlohmann::ordered_json sample_market_meter_profile_during_close_window(
    BrowserSession& driver, double duration_seconds, double sample_interval = 0.5,
    const nlohmann::ordered_json& history = nullptr, const MeterSamplerClock& clock = {});

nlohmann::ordered_json sample_market_meter_direction_during_close_window(BrowserSession& driver,
                                                                         double duration_seconds,
                                                                         double sample_interval = 0.5,
                                                                         const MeterSamplerClock& clock = {});

nlohmann::ordered_json direction_from_market_meter_samples(const nlohmann::ordered_json& samples);

}  // namespace varnix
