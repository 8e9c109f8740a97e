// What the order's Closed card must show, built from the order's frozen evidence only: the
// submitted identity when there is one, else the cycle's own evidence snapshot and placement keys.
// Never the current window state, and never the scheduled wait (which may hold a default).
#include "foundation/values.hpp"
#include "trading/session/closed_card_matching.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

// Writes the seconds under both names, or null in both when the raw value gives no duration. The
// raw value and its source are kept either way, so an unreadable period can still be traced.
void set_timeframe(Json& expectation, const Json& raw, const char* source) {
    const auto seconds = integrity_duration_seconds(raw);
    expectation["timeframe"] = seconds ? Json(*seconds) : Json(nullptr);
    expectation["timeframe_seconds"] = seconds ? Json(*seconds) : Json(nullptr);
    expectation["timeframe_raw"] = raw;
    expectation["timeframe_source"] = source;
}

}  // namespace

// A submitted identity settles the timeframe outright; without one the expectation is pieced
// together from the cycle.
Json build_closed_card_expectation(const SettlementCycle& cycle) {
    if (const auto identity = cycle.submitted_trade_identity()) {
        Json expectation = submitted_value(cycle, "trade_evidence_snapshot");
        if (!expectation.is_object())
            expectation = Json::object();
        // Replaces whatever timeframe the snapshot carried, so the four keys agree with the
        // identity.
        expectation["timeframe"] = identity->duration_seconds();
        expectation["timeframe_seconds"] = identity->duration_seconds();
        expectation["timeframe_raw"] = identity->duration_raw();
        expectation["timeframe_source"] = "submitted_trade_identity.duration_raw";
        return expectation;
    }
    Json expectation = cycle.get("trade_evidence_snapshot");
    if (!expectation.is_object())
        expectation = Json::object();
    // Only an absent key is filled; one present with null keeps its null.
    auto fill = [&](const char* key, const Json& value) {
        if (!expectation.contains(key))
            expectation[key] = value;
    };
    const Json before = cycle.get("active_configuration_before");
    fill("asset", before.is_object() && before.contains("asset") ? before["asset"] : Json(nullptr));
    fill("direction", submitted_value(cycle, "direction"));
    fill("stake", submitted_value(cycle, "placed_amount"));
    fill("payout_percentage", submitted_value(cycle, "payout_percentage"));
    fill("expiry", submitted_value(cycle, "placement_time_period"));
    fill("submission_recorded_at", submitted_value(cycle, "trade_placed_recorded_at"));
    fill("expected_expiry_recorded_at", submitted_value(cycle, "expected_expiry_recorded_at"));
    // Returns a copy on purpose: set_timeframe overwrites "timeframe" before it stores raw, so a
    // reference into the expectation would change under it.
    auto text_of = [&](const char* key) -> Json {
        const auto found = expectation.find(key);
        return found != expectation.end() && truthy(*found) ? *found : Json(nullptr);
    };
    // Must follow the fills, which may have supplied the expiry. With expiry null in the snapshot
    // and timeframe "00:01:00", the second branch is taken; the placement period serves only when
    // both are empty.
    if (const Json expiry = text_of("expiry"); !expiry.is_null())
        set_timeframe(expectation, expiry, "trade_evidence_snapshot.expiry");
    else if (const Json timeframe = text_of("timeframe"); !timeframe.is_null())
        set_timeframe(expectation, timeframe, "trade_evidence_snapshot.timeframe");
    else
        set_timeframe(expectation, submitted_value(cycle, "placement_time_period"), "placement_time_period");
    return expectation;
}

}  // namespace varnix
