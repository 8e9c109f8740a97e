// The fixed projection of one trade cycle's record that every cycle event carries under `cycle`.
//
// The key set is a file format: the runtime evidence reports read these events back, so keys are
// never added, dropped or renamed here without them. The projection copies facts, never the raw
// price samples. Stateless; any thread may call it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/logged_window.hpp"

namespace varnix {

// The 73-key summary of a cycle record (a plain entry-gate record or the snapshot of a placed
// order's SettlementCycle), keys in their documented order; submitted-order facts are read by the
// rule of submitted_trade_facts.hpp. Anything that is not an object yields an empty object. Reads
// the record, never changes it.
nlohmann::ordered_json summarize_cycle(const nlohmann::ordered_json& cycle);

// The part of a cycle record that `summarize_cycle` and `log_trade_cycle_event` read, taken key by
// key through `lookup` (a key it does not find stays absent): a caller that keeps the record in
// another form copies these alone, not the whole record with its price samples, its settlement
// evidence and its liveness reports. `lookup(key, fields)` answers the value under `key`; given
// fields, a mapping may come cut to those of them it holds (the summary reads no others). Summarizing
// the result gives the summary of the whole record.
using CycleSummaryLookup =
    std::function<std::optional<nlohmann::ordered_json>(std::string_view key, std::span<const std::string_view> fields)>;
nlohmann::ordered_json cycle_summary_source(const CycleSummaryLookup& lookup);

// Writes an event about one trade cycle through the operational log. Its data is {cycle: the
// summary, snapshot: the window's runtime snapshot} with the caller's keys laid over it. The phase
// is the caller's, else the record's `phase`. The record's `runtime_id` and `trade_session_id`
// become the identity context wherever the record holds the key, even holding null, so an event is
// stamped with the session that placed the order, not the window's current one.
nlohmann::ordered_json log_trade_cycle_event(const LoggedWindow& gui, std::string_view event_type,
                                             const nlohmann::ordered_json& cycle,
                                             const std::optional<std::string>& phase = std::nullopt,
                                             const nlohmann::ordered_json& data = nullptr,
                                             std::string_view level = "INFO",
                                             const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace varnix
