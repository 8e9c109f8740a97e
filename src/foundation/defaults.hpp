// The default minimum payout of the process (DEFAULT_TRADE_PERCENT), fixed once per process.
//
// The trading window takes it as its payout target and initial alert threshold; the session
// lifecycle falls back to it. An override comes from the environment only. Thread-safe: the value
// is computed once under the language's static-initialisation guarantee.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnix {

inline constexpr std::string_view DEFAULT_TRADE_PERCENT_ENV = "VARNIX_DEFAULT_TRADE_PERCENT";
inline constexpr double SHIPPED_DEFAULT_TRADE_PERCENT = 0.92;

// The override rules, for a raw environment value (absent when unset): blank gives 0.92; "92%",
// "92 %", "92" and "0.92" give 0.92; a value above 1 without "%" is read as percent. Throws
// std::invalid_argument for text that is not a number, for a result of 0 or less ("... must be
// greater than 0") and for one above 100 %, which no page ever offers.
double parse_default_trade_percent(std::optional<std::string_view> raw);

// DEFAULT_TRADE_PERCENT: the fraction resolved from the environment on first use and constant
// afterwards. The start-up reads it before the launcher opens, so a bad override stops the program
// there with the error above (a failed first read is retried by the next call).
double default_trade_percent();

// The percent text of a fraction as the payout-threshold field shows it: six significant digits,
// no trailing zeros ("92", "92.5", "100", "0.5").
std::string payout_percent_text(double fraction);

}  // namespace varnix
