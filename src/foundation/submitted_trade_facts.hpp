// How a submitted order's facts are read from a cycle record in its JSON form: a cycle record
// written to a journal or an operational log, or the plain copy of a live cycle. The live cycle
// record (trading/session) answers through the same rule, so the journal, the direction rules and
// the operational log's cycle summary, which see only JSON, agree with the trading loop.
//
// The JSON form of a frozen identity is its 19-field record under the cycle key
// `submitted_trade_identity`; a cycle holds an identity exactly when that key holds a record. A
// field the record lacks reads as null: the identity still answers it.
//
// Stateless; any thread may call these.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnix {

// The identity's fields in their declared order.
inline constexpr std::array<std::string_view, 19> SUBMITTED_TRADE_IDENTITY_FIELDS = {
    "trade_id",
    "asset",
    "direction",
    "stake",
    "payout_percentage",
    "duration_raw",
    "duration_seconds",
    "submitted_at",
    "submitted_monotonic",
    "expected_expiry",
    "expected_expiry_monotonic",
    "pre_trade_balance",
    "expected_win_balance",
    "expected_draw_balance",
    "expected_loss_balance",
    "expected_profit",
    "selection_key",
    "scheduled_duration_seconds",
    "click_return_monotonic",
};

// The cycle keys older code reads, each with the identity field that answers it, in table order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 18> SUBMITTED_TRADE_CYCLE_FIELDS = {{
    {"trade_id", "trade_id"},
    {"direction", "direction"},
    {"placed_amount", "stake"},
    {"payout_percentage", "payout_percentage"},
    {"placement_payout_percentage", "payout_percentage"},
    {"trade_placed_recorded_at", "submitted_at"},
    {"submission_monotonic_timestamp", "submitted_monotonic"},
    {"trade_placed_timestamp", "click_return_monotonic"},
    {"expected_expiry_recorded_at", "expected_expiry"},
    {"expected_expiry_monotonic", "expected_expiry_monotonic"},
    {"pre_trade_balance", "pre_trade_balance"},
    {"expected_win_balance", "expected_win_balance"},
    {"expected_draw_balance", "expected_draw_balance"},
    {"expected_loss_balance", "expected_loss_balance"},
    {"expected_post_placement_balance", "expected_loss_balance"},
    {"expected_trade_profit", "expected_profit"},
    {"placement_time_period", "selection_key"},
    {"placement_duration_seconds", "scheduled_duration_seconds"},
}};

// The identity in the shape of the pre-placement evidence snapshot: snapshot key, identity field.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> SUBMITTED_TRADE_SNAPSHOT_FIELDS = {{
    {"asset", "asset"},
    {"direction", "direction"},
    {"stake", "stake"},
    {"payout_percentage", "payout_percentage"},
    {"expiry", "duration_raw"},
    {"timeframe_seconds", "duration_seconds"},
    {"broker_balance", "pre_trade_balance"},
    {"submission_recorded_at", "submitted_at"},
    {"expected_expiry_recorded_at", "expected_expiry"},
}};

// The identity field that answers `field` of a cycle holding an identity: the legacy map, then
// asset, duration_raw and duration_seconds by their own name; nothing for any other field.
std::optional<std::string_view> submitted_identity_field(std::string_view field);

// An identity record as its 19 fields in declared order (missing ones null). Anything that is not
// a record yields null.
nlohmann::ordered_json submitted_identity_dict(const nlohmann::ordered_json& identity);

// The nine-key snapshot projection of an identity record (missing fields null).
nlohmann::ordered_json submitted_snapshot_projection(const nlohmann::ordered_json& identity);

// The cycle's own value of a key, or nothing when the cycle has no such key.
using SubmittedCycleLookup = std::function<std::optional<nlohmann::ordered_json>(std::string_view key)>;

// The one rule, for any form of cycle. `identity` is the identity's record (null pointer: the
// cycle holds none). With an identity: a field it answers comes from it, even when null;
// `trade_evidence_snapshot` is the cycle's own snapshot (an empty record when it tests false)
// overlaid with the identity's snapshot projection. Otherwise the cycle's own value, else
// `fallback`. Throws std::invalid_argument when, with an identity, the cycle's snapshot tests true
// and is not a record.
nlohmann::ordered_json submitted_fact(const nlohmann::ordered_json* identity, std::string_view field,
                                      const SubmittedCycleLookup& cycle_value,
                                      const nlohmann::ordered_json& fallback);

// One submitted-order fact of a cycle record in JSON form. A cycle that is not a record (null
// included) reads as an empty one and gives `fallback`.
nlohmann::ordered_json submitted_value(const nlohmann::ordered_json& cycle, std::string_view field,
                                       const nlohmann::ordered_json& fallback = nullptr);

// The identity record of a cycle in JSON form, or null when it holds none.
const nlohmann::ordered_json* submitted_identity_of(const nlohmann::ordered_json& cycle);

// The legacy keys, in table order, each with the identity's value, then `trade_evidence_snapshot`
// with the merged snapshot: what projecting an identity writes into its cycle. Null when the cycle
// holds no identity. `cycle_value` supplies the cycle's own snapshot for the merge.
nlohmann::ordered_json submitted_trade_projection(const nlohmann::ordered_json& identity,
                                                  const SubmittedCycleLookup& cycle_value);

// Writes the identity's facts back onto a cycle record in JSON form (the legacy keys, then the
// merged snapshot) and returns true; false, changing nothing, when it holds no identity.
bool project_submitted_trade(nlohmann::ordered_json& cycle);

}  // namespace varnix
