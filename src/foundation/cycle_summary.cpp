/*
 * Turns a loosely filled trade cycle record into a summary of fixed shape and sends it to the
 * operational log. The summary names its output keys itself and fills them from the record, so
 * missing facts show up as null or a set default instead of a missing key. A second entry point
 * gathers just the needed keys through a callback, for callers that hold the record in another
 * form; its key lists must stay in step with what the summary reads. The event writer puts the
 * summary beside a window snapshot, lays the caller's data over both, and derives phase and
 * identity from the record.
 */
#include "foundation/cycle_summary.hpp"

#include <array>
#include <string_view>

#include "foundation/operational_logger.hpp"
#include "foundation/submitted_trade_facts.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Serves twice: as the keys written to the summary's price trace, in this order, and as the fields
// requested when a trace is fetched through a lookup. Change the size along with the list: a size
// larger than the list would leave empty names at the end.
constexpr std::array<std::string_view, 23> kPriceTraceFields = {
    "quality",
    "usable",
    "sample_count",
    "raw_observation_count",
    "retained_sample_count",
    "observed_seconds",
    "sampling_source",
    "unusable_reason",
    "statistical_limit_reason",
    "decimated",
    "decimation_count",
    "discarded_sample_count",
    "post_window_observation_count",
    "trade_window_started_at",
    "trade_window_expected_end_at",
    "entry_price",
    "exit_price",
    "price_delta",
    "late_delta",
    "slope",
    "consistency",
    "volatility",
    "draw_tolerance",
};

// The fallback replaces an absent key only. A key that is present and holds null comes back as
// null, so a default of 0 or false does not hide a recorded null. The result is a copy.
Json field(const Json& record, std::string_view key, const Json& fallback = nullptr) {
    if (!record.is_object()) {
        return fallback;
    }
    const auto it = record.find(key);
    return it == record.end() ? fallback : *it;
}

// Treats a missing key and a value of another type alike, as nullptr. The pointer refers into the
// record, so it is good only while the record lives and is not changed.
const Json* object_field(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_object() ? &*it : nullptr;
}

// Integer and floating zeros both count; a text such as "0" or a false does not.
bool null_or_zero(const Json& value) {
    return value.is_null() || (value.is_number() && value.get<double>() == 0.0);
}

// A null source still yields all the keys, each holding null, so the shape does not depend on what
// was recorded.
Json pick(const Json* source, std::initializer_list<std::string_view> keys) {
    Json out = Json::object();
    for (const auto key : keys) {
        out[std::string(key)] = source ? field(*source, key) : Json();
    }
    return out;
}

// Treats null and zero as "no percentage known". With a submitted identity the submitted payout
// wins and the recorded placement value is the fallback. Without one, the first usable of three
// record keys is taken: a placement payout of 0 followed by a payout_percentage of 82 gives 82.
Json placement_trade_percent(const Json& cycle) {
    const Json recorded = field(cycle, "placement_trade_percent");
    if (submitted_identity_of(cycle)) {
        const Json frozen = submitted_value(cycle, "payout_percentage");
        return null_or_zero(frozen) ? recorded : frozen;
    }
    for (const auto key : {"placement_payout_percentage", "payout_percentage", "placement_trade_percent"}) {
        const Json candidate = field(cycle, key);
        if (!null_or_zero(candidate)) {
            return candidate;
        }
    }
    // The loop has already tried this value, so here it is null or zero; returning it keeps a
    // recorded 0 distinct from an absent value.
    return recorded;
}

}  // namespace

// The JSON type keeps insertion order, so the order of the statements below is the order of keys
// in the output. Moving a statement moves its key in the written event.
Json summarize_cycle(const Json& cycle) {
    if (!cycle.is_object()) {
        return Json::object();
    }
    Json out = Json::object();
    // Writes the key even when the record lacks it, with null as the value.
    const auto copy = [&](std::string_view key) { out[std::string(key)] = field(cycle, key); };
    // For facts fixed when the order was submitted: the value comes from submitted_value rather
    // than straight from the record's key.
    const auto submitted = [&](std::string_view key) { out[std::string(key)] = submitted_value(cycle, key); };

    const Json* identity = submitted_identity_of(cycle);
    out["submitted_trade_identity"] = identity ? submitted_identity_dict(*identity) : Json();
    for (const auto key : {"action", "click_evidence", "logical_trade_id", "submission_attempt",
                           "submission_attempt_limit", "submission_retry_status", "acceptance_status",
                           "outcome_status", "phase"}) {
        copy(key);
    }
    submitted("trade_id");
    submitted("placed_amount");
    out["placement_trade_percent"] = placement_trade_percent(cycle);
    submitted("placement_time_period");
    submitted("placement_duration_seconds");
    submitted("direction");
    for (const auto key : {"outcome", "payout", "profit", "next_amount", "next_direction", "next_trade_percent",
                           "next_time_period", "configuration_change", "result_source", "result_verified",
                           "result_verification", "precomputed_verified", "precomputed_verification",
                           "stop_reason", "should_stop", "broker_balance", "expected_broker_balance",
                           "broker_balance_delta", "broker_balance_reconciliation",
                           "placement_deduction_observed", "latest_valid_balance",
                           "final_reconciliation_state"}) {
        copy(key);
    }
    submitted("pre_trade_balance");
    submitted("expected_post_placement_balance");
    // What was observed after placement is copied directly, while the expected balances around it
    // go through the submitted-order rule.
    copy("actual_post_placement_balance");
    copy("post_placement_balance_status");
    submitted("expected_loss_balance");
    submitted("expected_draw_balance");
    submitted("expected_win_balance");
    for (const auto key : {"actual_final_balance", "final_balance_status", "last_balance_read",
                           "last_balance_read_at", "last_balance_read_status", "reconciliation_wait_reason"}) {
        copy(key);
    }

    const Json* controller = object_field(cycle, "settlement_controller");
    // The fallback applies both when there is no controller mapping and when the mapping lacks the
    // key. Counters then read 0 and the suspended flag false, while purpose, status and seconds
    // read null.
    const auto controlled = [&](std::string_view key, const Json& fallback) {
        out[std::string(key)] = controller ? field(*controller, key, fallback) : fallback;
    };
    controlled("closed_validation_purpose", nullptr);
    controlled("closed_validation_status", nullptr);
    controlled("closed_validation_page_unavailable_interruptions", 0);
    controlled("closed_recovery_active_elapsed_seconds", nullptr);
    controlled("closed_recovery_remaining_seconds", nullptr);
    controlled("closed_recovery_suspended", false);
    controlled("closed_card_resolution_attempts", 0);
    controlled("closed_card_refresh_attempts", 0);

    for (const auto key : {"page_unavailable_recovery", "balance_reconciliation_observations",
                           "target_profit_reached", "insufficient_balance"}) {
        copy(key);
    }

    // Fields are picked by name, so anything else in the trace, such as a list of samples, stays
    // out of the event. Without a trace the same keys appear, all null.
    const Json* trace = object_field(cycle, "price_trace");
    Json price_trace = Json::object();
    for (const auto name : kPriceTraceFields) {
        price_trace[std::string(name)] = trace ? field(*trace, name) : Json();
    }
    out["price_trace"] = std::move(price_trace);
    copy("price_trace_outcome");

    Json conditions = Json::object();
    // Only the pre-entry reading carries the asset; the other two have the three shared fields.
    conditions["pre_entry"] =
        pick(object_field(cycle, "market_condition_pre_entry"), {"timestamp", "score", "classification", "asset"});
    conditions["during_trade"] =
        pick(object_field(cycle, "market_condition_during_trade"), {"timestamp", "score", "classification"});
    conditions["post_trade"] =
        pick(object_field(cycle, "market_condition_post_trade"), {"timestamp", "score", "classification"});
    out["market_conditions"] = std::move(conditions);

    Json meter = Json::object();
    meter["direction"] = field(cycle, "market_meter_direction");
    const Json profile = pick(object_field(cycle, "market_meter_profile"),
                              {"confidence", "sample_count", "average", "late_average"});
    // The update adds the profile's four keys after the direction. None of them is named
    // "direction", so the value set above survives.
    meter.update(profile);
    out["market_meter"] = std::move(meter);

    // These two default to an empty object only when absent; a recorded null or list passes
    // through unchanged. The selected outcome state below is stricter and becomes an empty object
    // whenever it is not a mapping.
    out["timings"] = field(cycle, "timings", Json::object());
    out["critical_path_timings"] = field(cycle, "critical_path_timings", Json::object());
    const Json* selected = object_field(cycle, "selected_outcome_state");
    out["selected_outcome_state"] = selected ? *selected : Json::object();
    copy("precomputed_outcomes");
    copy("metadata");
    copy("trading_view_status");
    return out;
}

// A key that summarize_cycle starts to read must be added here too. Otherwise the summary of a
// whole record would show its value, while the summary of a gathered one would show null or a
// default. The lookup must hold a callable, since calling an empty std::function throws.
Json cycle_summary_source(const CycleSummaryLookup& lookup) {
    // Every record key the summary above reads, and the event's phase and identity keys.
    static constexpr std::string_view kSourceKeys[] = {
        "submitted_trade_identity", "trade_evidence_snapshot", "action", "click_evidence", "logical_trade_id",
        "submission_attempt", "submission_attempt_limit", "submission_retry_status", "acceptance_status",
        "outcome_status", "phase", "trade_id", "placed_amount", "placement_trade_percent",
        "placement_payout_percentage", "payout_percentage", "placement_time_period", "placement_duration_seconds",
        "direction", "asset", "duration_raw", "duration_seconds", "outcome", "payout", "profit", "next_amount",
        "next_direction", "next_trade_percent", "next_time_period", "configuration_change", "result_source",
        "result_verified", "result_verification", "precomputed_verified", "precomputed_verification",
        "stop_reason", "should_stop", "broker_balance", "expected_broker_balance", "broker_balance_delta",
        "broker_balance_reconciliation", "placement_deduction_observed", "latest_valid_balance",
        "final_reconciliation_state", "pre_trade_balance", "expected_post_placement_balance",
        "actual_post_placement_balance", "post_placement_balance_status", "expected_loss_balance",
        "expected_draw_balance", "expected_win_balance", "actual_final_balance", "final_balance_status",
        "last_balance_read", "last_balance_read_at", "last_balance_read_status", "reconciliation_wait_reason",
        "page_unavailable_recovery", "balance_reconciliation_observations", "target_profit_reached",
        "insufficient_balance", "price_trace_outcome", "market_meter_direction", "timings",
        "critical_path_timings", "selected_outcome_state", "precomputed_outcomes", "metadata",
        "trading_view_status", "runtime_id", "trade_session_id"};
    // The mappings the summary reads a few fields of.
    static constexpr std::string_view kControllerFields[] = {
        "closed_validation_purpose", "closed_validation_status", "closed_validation_page_unavailable_interruptions",
        "closed_recovery_active_elapsed_seconds", "closed_recovery_remaining_seconds", "closed_recovery_suspended",
        "closed_card_resolution_attempts", "closed_card_refresh_attempts"};
    static constexpr std::string_view kPreEntryFields[] = {"timestamp", "score", "classification", "asset"};
    static constexpr std::string_view kConditionFields[] = {"timestamp", "score", "classification"};
    static constexpr std::string_view kMeterFields[] = {"confidence", "sample_count", "average", "late_average"};
    // Pairs a nested mapping with the fields wanted from it. The spans point at arrays with static
    // storage, so they remain valid in a lookup that keeps them past the call.
    static constexpr std::pair<std::string_view, std::span<const std::string_view>> kCutKeys[] = {
        {"settlement_controller", kControllerFields},
        {"price_trace", kPriceTraceFields},
        {"market_condition_pre_entry", kPreEntryFields},
        {"market_condition_during_trade", kConditionFields},
        {"market_condition_post_trade", kConditionFields},
        {"market_meter_profile", kMeterFields},
    };
    Json source = Json::object();
    for (const std::string_view key : kSourceKeys) {
        // Empty fields ask for the whole value. A key not found is left out rather than stored as
        // null, because the two differ later: absent timings become an empty object, null timings
        // stay null.
        if (std::optional<Json> value = lookup(key, {})) source[std::string(key)] = std::move(*value);
    }
    for (const auto& [key, fields] : kCutKeys) {
        if (std::optional<Json> value = lookup(key, fields)) source[std::string(key)] = std::move(*value);
    }
    // Brings in the cycle keys of the submitted-trade table that are not gathered yet, so the
    // submitted-order rule finds the same record values as in the whole record. Keys already
    // present are not fetched again.
    for (const auto& [cycle_key, name] : SUBMITTED_TRADE_CYCLE_FIELDS) {
        if (source.contains(cycle_key)) continue;
        if (std::optional<Json> value = lookup(cycle_key, {})) source[std::string(cycle_key)] = std::move(*value);
    }
    return source;
}

Json log_trade_cycle_event(const LoggedWindow& gui, std::string_view event_type, const Json& cycle,
                           const std::optional<std::string>& phase, const Json& data, std::string_view level,
                           const std::optional<std::filesystem::path>& path) {
    Json payload = Json::object();
    payload["cycle"] = summarize_cycle(cycle);
    payload["snapshot"] = build_runtime_snapshot(&gui);
    // The default null adds nothing. The overlay replaces whole top-level values and does not
    // merge: data holding its own "cycle" key drops the summary built above.
    if (data.is_object()) {
        for (const auto& [key, value] : data.items()) {
            payload[key] = value;
        }
    }
    std::optional<std::string> event_phase = phase;
    // A phase passed by the caller wins even if it is an empty text. A recorded phase counts only
    // when it is a string; a record that is not an object leaves the phase unset.
    if (!event_phase) {
        const Json recorded = field(cycle, "phase");
        if (recorded.is_string()) {
            event_phase = recorded.get<std::string>();
        }
    }
    // Starts as null and becomes an object with the first key assigned. So null says the record
    // held neither key, while an object holding null says the record explicitly had no such id.
    Json identity = nullptr;
    for (const auto key : {"runtime_id", "trade_session_id"}) {
        // The check must come before the read: indexing a const JSON object with a missing key is
        // undefined behaviour, and a non-object cycle cannot be indexed by key.
        if (cycle.is_object() && cycle.contains(key)) {
            identity[key] = cycle[key];
        }
    }
    return write_operational_event(event_type, event_phase, payload, &gui, level, path, identity);
}

}  // namespace varnix
