// The loss-streak threshold after which a reversing style switches direction: the expiry baseline,
// lowered by what the martingale capacity and the session outcome projection say about the ladder.
// A pure function; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace varnix {

// The risk data a caller may add, each optional.
struct SlideSwitchRiskData {
    // A MartingaleCapacity record; anything that is not a record counts as an empty one.
    std::optional<nlohmann::ordered_json> martingale_capacity;
    // A SessionOutcomeProjection record; same rule.
    std::optional<nlohmann::ordered_json> session_outcome_projection;
    // The stop reason of the caller's projected trade state (text or null).
    std::optional<nlohmann::ordered_json> projected_stop_reason;
    // The caller's projected trade state requires a pause (read for truthiness).
    std::optional<nlohmann::ordered_json> projected_requires_pause;
};

// A SlideSwitchDecision: base_loss_threshold, adaptive_loss_threshold, loss_streak, should_switch,
// was_adjusted, reasons (exactly one), and the echoed martingale_capacity and
// session_outcome_projection sections. Never fails.
nlohmann::ordered_json calculate_slide_switch_decision(const nlohmann::ordered_json& base_loss_threshold,
                                                       const nlohmann::ordered_json& loss_streak,
                                                       const SlideSwitchRiskData& risk = {});

// The value as a number truncated toward zero, at least 0; `fallback` unchanged when it has no
// numeric value (null, a record or list, text that is no number, NaN, an infinity).
std::int64_t _positive_integer(const nlohmann::ordered_json& value, std::int64_t fallback = 0);

}  // namespace varnix
