// The operator's session console: "[VARNIX] " lines on standard output, flushed at once, and the
// duration and stop-reason texts they use. Any thread; the line write is one call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/time_text.hpp"

namespace varnix {

inline constexpr const char* CONSOLE_PREFIX = "[VARNIX] ";

void console_session_status(const std::string& message);
// Whole seconds (halves to even): "1 second", "1 minute 1 second", "2 hours", "1 hour 1 minute".
std::string format_duration_seconds(double seconds);
// "Unlimited" for 0 or less, else up to six significant digits ("3", "2.5").
std::string martingale_limit_text(double limit);
// "target_profit" -> "Target Profit".
std::string reason_title(const std::string& reason);
// Where an order a session ended without its result is looked for: when a trading window next
// opens, or by the window that stays open (once the trading page answers; Start waits for it).
enum class LookedForBy { next_window, this_window };
// The one line for a session that ends with orders open: how many, that their results are not
// recorded, and where they are looked for.
std::string open_orders_not_recorded_line(std::size_t open_orders, LookedForBy by = LookedForBy::next_window);
// The one line for a session that ends with orders whose results are not proven though they are
// no longer open (their expiry has passed, so the broker has settled them): how many, why (the
// reasons, each once, in order), and where they are looked for.
std::string orders_not_proven_line(std::size_t orders, const std::vector<std::string>& reasons,
                                   LookedForBy by = LookedForBy::next_window);

// An order of the window's owner (its facts: expected_expiry, and unresolved_reason once a
// completion without proof was recorded) that is no longer open at `now`: its expiry has passed.
bool order_past_open(const nlohmann::ordered_json& facts, UtcTime now);
// The terminal's lines for a session that ends with these orders unrecorded: one for the orders
// still open, one for those no longer open and not proven (order_past_open), each only when it has
// an order.
std::vector<std::string> unrecorded_orders_lines(const std::vector<nlohmann::ordered_json>& orders, UtcTime now,
                                                 LookedForBy by = LookedForBy::next_window);

}  // namespace varnix

namespace varnix {
// The session units' text-log line on standard error ("varnix.session LEVEL text").
void session_log(const char* level, const std::string& text);
}  // namespace varnix
