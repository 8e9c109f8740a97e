// Small helpers the trading loop's files share: the cycle's clocks and its timing sections.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trading/cycle/trading_loop_window.hpp"

namespace varnix {

// The high-resolution counter of phase timings (seconds).
double perf_now(const TradingLoopWindow& window);
// Monotonic seconds, the clock of the expected expiry.
double loop_monotonic_now(const TradingLoopWindow& window);
void refresh_live_flags(TradingLoopWindow& window);
void set_cycle_timing(SettlementCycle& cycle, std::string_view key, double seconds);
void set_critical_path_timing(SettlementCycle& cycle, std::string_view key, double seconds);
// The seconds of a period key in the window's table.
std::optional<double> period_seconds(const TradingLoopWindow& window, const nlohmann::ordered_json& period);

}  // namespace varnix
