// The first phase of every trade cycle: whether this cycle may enter and, for the Confluence
// style, in which direction. Slide and Oscillate are held back while the whipsaw detector confirms
// a choppy market (Slide only for a bounded number of observations); Confluence observes the
// market, asks the confluence engine for an entry, checks it against a longer rolling context and
// falls back to a price-and-meter direction only after two consistent confirmations.
//
// A trading-window operation on the worker thread. The record it returns is plain and new; the
// window's direction, Slide observation count and fallback memory are the only window values it
// changes.
#pragma once

#include <nlohmann/json.hpp>

#include "trading/cycle/direction_window.hpp"

namespace varnix {

// Two equal fallback directions within this many seconds confirm each other.
inline constexpr double CONFLUENCE_FALLBACK_MEMORY_SECONDS = 30.0;
inline constexpr double CONFLUENCE_SAMPLE_INTERVAL_SECONDS = 0.35;
inline constexpr double CONFLUENCE_SKIP_RETRY_DELAY_SECONDS = 0.05;

// The gate record: action "continue" or "skip", phase "entry_gate", and every key of the gate.
nlohmann::ordered_json entry_gate_phase(DirectionWindow& window);

// The loop's wait after a skipped entry: the record's retry delay when it has one, else half its
// observation seconds (1.0 when unset) held to 0.35..1.5; never negative.
double entry_gate_skip_wait_seconds(const nlohmann::ordered_json& record);

}  // namespace varnix
