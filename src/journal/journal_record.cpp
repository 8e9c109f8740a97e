/*
 * Flattens one trade cycle into a journal entry with a fixed key order, and expands the short
 * references a stored entry may hold back into full values. The builder first checks the cycle and
 * settles the values that several keys share, then appends the keys in sequence, drawing on the
 * cycle, its submitted identity, nested sections and attributes logged by the window. Malformed
 * input takes one of two paths: some helpers read it as an empty record or null, while others
 * throw std::invalid_argument so that no entry is made. The readers at the end take a finished
 * record and return values without changing it.
 */
#include "journal/journal_record.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/decimal.hpp"
#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/submitted_trade_facts.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "journal/record_fields.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using journal_detail::field;
using journal_detail::null_json;
using journal_detail::text_is;

// One shared static object, so the helpers below can return a reference to an empty record that
// stays valid after they return.
const Json& empty_record() {
    static const Json value = Json::object();
    return value;
}

// Tests presence only: a key that holds null counts as present, which decides between the cycle
// and its substitute in several places below.
bool has(const Json& record, std::string_view key) { return record.find(key) != record.end(); }

// The value at `key`, or `fallback` when the key is absent (a present null stays null).
Json field_or(const Json& record, std::string_view key, Json fallback) {
    // The result is a value, not a reference, because the fallback is a parameter that dies with
    // the call.
    const auto found = record.find(key);
    return found == record.end() ? std::move(fallback) : *found;
}

// A nested level read as a record: the value when it tests true (it must then be a record), else an
// empty record.
const Json& section(const Json& record, std::string_view key) {
    const Json& value = field(record, key);
    // Null, false, zero and the like count as no section. Callers can therefore chain section()
    // through several levels without checking each one.
    if (!truthy(value)) {
        return empty_record();
    }
    // A value that tests true but is not a record, such as a filled list or string, stops the
    // build here instead of being journaled as if the section were missing.
    if (!value.is_object()) {
        throw std::invalid_argument("journal record: '" + std::string(key) + "' is a " + value.type_name() +
                                    ", not a record");
    }
    return value;
}

// The value at `key` when it is a record, else an empty record; never fails.
const Json& record_or_empty(const Json& record, std::string_view key) {
    const Json& value = field(record, key);
    return value.is_object() ? value : empty_record();
}

// The first value that tests true, else the last one given.
const Json& first_true(std::initializer_list<const Json*> values) {
    // Starting from the shared null gives an empty list a valid result. The returned reference
    // points at one of the caller's values, so those must outlive its use.
    const Json* last = &null_json();
    for (const Json* value : values) {
        if (truthy(*value)) {
            return *value;
        }
        // Remembering the last candidate keeps its exact false value: for {null, 0} the result is
        // 0, not null.
        last = value;
    }
    return *last;
}

// Keys of an acquisition attempt whose value can be the record's own at the key beside it.
constexpr std::pair<const char*, const char*> kAttemptValuesHeldByTheRecord[] = {
    {"attribution_snapshot", "closed_card_attribution"},
    {"post_card_balance", "closed_card_post_balance"},
};

// An attempt's value held, in records written before, as {"value_of": own}.
bool is_attempt_value_reference(const Json& value, std::string_view own) {
    // All three tests matter: a record with a second key, or one naming a different own key, is
    // ordinary data and must not be replaced.
    return value.is_object() && value.size() == 1 && text_is(field(value, "value_of"), own);
}

// An attribute for which the window gives no value is journaled as null, so the key still appears
// in the entry.
Json window(const LoggedWindow& gui, std::string_view attribute) {
    return gui.logged_attribute(attribute).value_or(Json(nullptr));
}

// Appends keys to a record in build order. The builder writes each key once, so the record's
// key list can grow without a search per key.
class EntryBuilder {
public:
    EntryBuilder() : record_(Json::object()) {
        // Reserving the expected key count up front avoids moving the entries already written each
        // time the list would grow.
        object().reserve(TRADE_JOURNAL_ENTRY_KEY_COUNT);
    }
    // emplace_back goes straight to the underlying list and skips the duplicate check. Putting the
    // same key twice would leave two entries with that key, so each key must be put once.
    void put(std::string_view key, Json value) { object().emplace_back(std::string(key), std::move(value)); }
    // Moves the record out and leaves null behind, so this is the last call on a builder: a later
    // put() would throw, as object() needs an object.
    Json finish() { return std::move(record_); }

private:
    Json::object_t& object() { return record_.get_ref<Json::object_t&>(); }
    Json record_;
};

// The order's asset and payout percentage (step 4 of the asset rule included).
struct OrderFacts {
    Json asset;
    Json payout_percentage;
};

// With an identity, both facts come from it and the cycle's own percentages are not consulted.
// Without one, the asset comes from the evidence snapshot and the percentage from the placement,
// then from the cycle. Only the asset has further substitutes; a payout percentage that tests
// false is returned as it is.
OrderFacts order_facts(const Json& cycle, const Json* identity, const Json& pre_entry, const Json& during_trade) {
    OrderFacts facts;
    if (identity != nullptr) {
        facts.asset = field(*identity, "asset");
        facts.payout_percentage = field(*identity, "payout_percentage");
    } else {
        facts.asset = field(section(cycle, "trade_evidence_snapshot"), "asset");
        const Json& placement = field(cycle, "placement_payout_percentage");
        // A placement percentage of 92 wins over a cycle value of 85, while a placement of null or
        // 0 gives 85.
        facts.payout_percentage = truthy(placement) ? placement : field(cycle, "payout_percentage");
    }
    if (!truthy(facts.asset)) {
        // Tried in order: the configuration before the trade, the pre-entry condition, then the
        // condition during the trade. This also covers an identity whose asset tests false. If
        // none tests true, the last one's value is kept.
        facts.asset = first_true({&field(section(cycle, "active_configuration_before"), "asset"),
                                  &field(pre_entry, "asset"), &field(during_trade, "asset")});
    }
    return facts;
}

// The cycle's frozen identity record, or null without one. Anything else under the key is not an
// identity: the record cannot be built from it.
const Json* frozen_identity(const Json& cycle) {
    const Json& held = field(cycle, "submitted_trade_identity");
    // Stricter than section(): false, 0 or an empty string under this key throws too, since only
    // null passes as having no identity.
    if (!held.is_null() && !held.is_object()) {
        throw std::invalid_argument(std::string("journal record: submitted_trade_identity is a ") + held.type_name() +
                                    ", not a submitted-order identity");
    }
    // The null pointer for a cycle without an identity is what order_facts and the builder branch
    // on.
    return submitted_identity_of(cycle);
}

// The first and last retained sample's local_time.
std::pair<Json, Json> sample_bounds(const Json& trace) {
    const Json& samples = field(trace, "samples");
    // Missing or empty samples give a pair of nulls and are not an error. This test also has to
    // come before front() and back(), which need at least one element.
    if (!truthy(samples)) {
        return {nullptr, nullptr};
    }
    // is_array is tested first, so front() and back() are reached only for a list. Only the two
    // end samples are checked; those between are not looked at.
    if (!samples.is_array() || !samples.front().is_object() || !samples.back().is_object()) {
        throw std::invalid_argument("journal record: the price trace's samples are not a list of records");
    }
    return {field(samples.front(), "local_time"), field(samples.back(), "local_time")};
}

}  // namespace

// Lets strings, numbers and booleans through to to_float; null, lists and records give no value,
// which _realized_trade_profit treats as missing.
std::optional<double> _number(const nlohmann::ordered_json& value) {
    if (value.is_string() || value.is_number() || value.is_boolean()) {
        return to_float(value);
    }
    return std::nullopt;
}

// Accepts a cycle that is not a record and answers with an empty record, so the result can be read
// like any other condition.
nlohmann::ordered_json _market_condition(const nlohmann::ordered_json& cycle, std::string_view key) {
    return cycle.is_object() ? record_or_empty(cycle, key) : Json::object();
}

// Looks one level down, in the condition's "measurements" record; a condition without such a
// record is read as having an empty one.
nlohmann::ordered_json _condition_measurement(const nlohmann::ordered_json& condition, std::string_view key) {
    return field(record_or_empty(condition, "measurements"), key);
}

// Tries three sources in order: a loss with a known stake is minus the stake, then the reported
// profit is used unchanged, then payout minus stake. Null means that none of them could be worked
// out.
nlohmann::ordered_json _realized_trade_profit(const nlohmann::ordered_json& cycle) {
    const std::optional<double> stake = _number(submitted_value(cycle, "placed_amount"));
    const Json& outcome = field(cycle, "outcome");
    // A loss takes precedence over any reported profit: with a stake of 10 the result is -10 even
    // if trade_result_profit holds another number. A loss without a readable stake falls through
    // to the sources below.
    if (text_is(outcome, "loss") && stake) {
        return -*stake;
    }
    if (const std::optional<double> profit = _number(field(cycle, "trade_result_profit"))) {
        return *profit;
    }
    // Presence decides here, not content: a trade_result_payout that is present but null hides
    // payout, and the result is then null.
    const std::optional<double> payout =
        _number(has(cycle, "trade_result_payout") ? field(cycle, "trade_result_payout") : field(cycle, "payout"));
    if (!payout || !stake) {
        return nullptr;
    }
    // The payout includes the returned stake, so the stake is taken off: a payout of 18.5 on a
    // stake of 10 gives 8.5. Only this branch rounds to two decimals.
    return round_binary(*payout - *stake, 2);
}

// Projects the raw click evidence onto a small set of keys with checked types, dropping whatever
// else it holds. It does not throw over a field of the wrong type: a text field that is not a
// string becomes null.
nlohmann::ordered_json _journal_click_evidence(const nlohmann::ordered_json& cycle) {
    if (!cycle.is_object()) {
        return nullptr;
    }
    const Json& evidence = field(cycle, "click_evidence");
    if (!evidence.is_object()) {
        return nullptr;
    }
    const Json& raised = field(evidence, "exception");
    Json exception = nullptr;
    // A record keeps its type and message, each only if it is a string. Any other value except
    // null is described by its JSON type name and its text, so an error in an unexpected shape is
    // still journaled.
    if (raised.is_object()) {
        const Json& type = field(raised, "type");
        const Json& message = field(raised, "message");
        exception = Json::object();
        exception["type"] = type.is_string() ? type : Json(nullptr);
        exception["message"] = message.is_string() ? message : Json(nullptr);
    } else if (!raised.is_null()) {
        exception = Json::object();
        exception["type"] = raised.type_name();
        exception["message"] = python_str(raised);
    }
    const Json& status = field(evidence, "status");
    Json projected = Json::object();
    projected["requested"] = truthy(field(evidence, "requested"));
    projected["status"] = status.is_string() ? status : Json(nullptr);
    projected["exception"] = std::move(exception);
    // The page's address right after the press and whether it was the demo page, once read.
    if (const Json& page_url = field(evidence, "page_url"); page_url.is_string()) {
        projected["page_url"] = page_url;
        const Json& on_target = field(evidence, "page_on_target");
        projected["page_on_target"] = on_target.is_boolean() ? on_target : Json(nullptr);
    }
    return projected;
}

// Keys appear in the entry in the order of the put calls, so moving a call changes the journal's
// layout. A new key needs its own put and a matching TRADE_JOURNAL_ENTRY_KEY_COUNT, from which the
// space is reserved.
nlohmann::ordered_json build_trade_journal_entry(const nlohmann::ordered_json& cycle, const LoggedWindow& gui,
                                                 const JournalClock& clock) {
    if (!cycle.is_object()) {
        throw std::invalid_argument(std::string("journal record: the cycle is a ") + cycle.type_name() +
                                    ", not a record");
    }

    // Derived values, in their documented order.
    const Json& trace = record_or_empty(cycle, "price_trace");
    const Json& profile = record_or_empty(cycle, "market_meter_profile");
    const Json& pre_entry = record_or_empty(cycle, "market_condition_pre_entry");
    const Json& during_trade = record_or_empty(cycle, "market_condition_during_trade");
    const Json& post_trade = record_or_empty(cycle, "market_condition_post_trade");
    // Throws on a malformed identity, and must come before order_facts, which picks its sources by
    // whether this pointer is null.
    const Json* identity = frozen_identity(cycle);
    const OrderFacts facts = order_facts(cycle, identity, pre_entry, during_trade);
    // The payout percentage comes first here: a payout of 85 makes trade_percent 85 as well. Only
    // when it tests false are the placement's value, the next trade's value and at last the
    // window's tried in turn.
    Json trade_percent = facts.payout_percentage;
    if (!truthy(trade_percent)) {
        trade_percent = first_true({&field(cycle, "placement_trade_percent"), &field(cycle, "next_trade_percent")});
        if (!truthy(trade_percent)) {
            trade_percent = window(gui, "trade_percent");
        }
    }
    // Kept in a named local because first_true works on addresses, and this one must stay valid
    // until the chosen value is copied into time_period.
    const Json placement_time_period = submitted_value(cycle, "placement_time_period");
    Json time_period = first_true({&placement_time_period, &field(cycle, "next_time_period")});
    // The window's value replaces one that tests false outright, so a time period of 0 becomes
    // null if the window has no value either.
    if (!truthy(time_period)) {
        time_period = window(gui, "time_period");
    }

    EntryBuilder out;
    // These short helpers each put one key and differ only in where the value comes from. They
    // capture by reference and are meant for use within this function alone.
    const auto copy = [&](std::string_view key) { out.put(key, field(cycle, key)); };
    const auto submitted = [&](std::string_view key) { out.put(key, submitted_value(cycle, key)); };
    const auto from_window = [&](std::string_view key, std::string_view attribute) {
        out.put(key, window(gui, attribute));
    };
    const auto cycle_or_window = [&](std::string_view key) {
        // The cycle wins whenever it has the key, even with null. Use this where a null in the
        // cycle is an answer in itself and the window must not overwrite it.
        out.put(key, has(cycle, key) ? field(cycle, key) : window(gui, key));
    };
    const auto true_or_window = [&](std::string_view key, std::string_view cycle_key, std::string_view attribute) {
        const Json& value = field(cycle, cycle_key);
        // Here the cycle's value must test true to win; null, 0 or an empty string gives way to
        // the window. The journal key and the cycle key may differ, as with session_ended_at and
        // ended_at.
        out.put(key, truthy(value) ? value : window(gui, attribute));
    };

    // Identity and runtime context.
    out.put("submitted_trade_identity", identity == nullptr ? Json(nullptr) : submitted_identity_dict(*identity));
    out.put("timestamp", _utc_now_iso(clock));
    // The same moment on the monotonic clock: durations between two records of one run are
    // measured on it, whatever the wall clock did meanwhile. A given clock is a test's whole time.
    out.put("timestamp_monotonic",
            clock ? std::chrono::duration<double>(clock().time_since_epoch()).count() : monotonic_seconds());
    out.put("run_id", RUN_ID);
    // Taken once and read for all the runtime fields, so they come from the same context.
    Json context = runtime_context(&gui);
    out.put("lifecycle_schema_version", field(context, "lifecycle_schema_version"));
    out.put("runtime_started_at", field(context, "runtime_started_at"));
    out.put("runtime_ended_at", field(context, "runtime_ended_at"));
    {
        const Json& own = field(cycle, "runtime_id");
        // A runtime id carried by the cycle wins over the one in the context.
        out.put("runtime_id", truthy(own) ? own : field(context, "runtime_id"));
    }
    cycle_or_window("trade_session_id");
    cycle_or_window("session_run_id");
    cycle_or_window("session_run_sequence");
    from_window("session_started_at", "session_started_at");
    true_or_window("session_ended_at", "ended_at", "session_ended_at");
    from_window("session_state", "session_state");
    from_window("app_version", "app_version");
    true_or_window("runtime_code_sha", "runtime_code_sha", "runtime_code_sha");
    from_window("bot_plan", "bot_plan");
    from_window("bot_type", "bot_type");

    // Event and submission attempt.
    out.put("journal_event", field_or(cycle, "journal_event", "cycle_completed"));
    for (const char* key : {"cycle_index", "logical_trade_id", "submission_intent", "submission_attempt",
                            "submission_attempt_limit", "previous_submission_attempt_id", "submission_retry_status",
                            "submission_retry_preparation"}) {
        copy(key);
    }
    submitted("trade_id");
    copy("ended_at");
    copy("action");
    copy("phase");

    // Order and configuration.
    out.put("asset", facts.asset);
    from_window("trading_style", "trade_style");
    submitted("direction");
    copy("next_direction");
    // Comes from placed_amount, the same value _realized_trade_profit uses as the stake, so amount
    // and realized profit agree within one entry.
    out.put("amount", submitted_value(cycle, "placed_amount"));
    copy("next_amount");
    out.put("trade_percent", trade_percent);
    out.put("payout_percentage", facts.payout_percentage);
    copy("payout_percentage_source");
    copy("payout_percentage_captured_at");
    out.put("time_period", time_period);
    // Both keys carry the one time period worked out above; change them together.
    out.put("trade_time", time_period);
    submitted("placement_duration_seconds");
    copy("next_trade_percent");
    copy("next_time_period");
    copy("configuration_change");

    // Timing.
    copy("trade_decision_timestamp");
    copy("trade_decision_recorded_at");
    for (const char* key : {"trade_placed_timestamp", "trade_placed_recorded_at", "submission_monotonic_timestamp",
                            "expected_expiry_monotonic"}) {
        submitted(key);
    }
    copy("critical_path_timings");
    copy("deferred_journal_maintenance");
    submitted("expected_expiry_recorded_at");
    copy("lifecycle_phase");
    copy("post_expiry_started_monotonic");

    // Result.
    for (const char* key : {"outcome", "payout", "profit", "trade_result_payout", "trade_result_profit"}) {
        copy(key);
    }
    out.put("realized_trade_profit", _realized_trade_profit(cycle));
    copy("result_source");
    copy("result_verified");
    copy("result_verification");
    // Throws if the baseline tests true without being a record; a missing one is read as empty.
    const Json& history_baseline = section(cycle, "history_baseline");
    out.put("history_baseline_fingerprint", field(history_baseline, "fingerprint"));
    out.put("history_baseline_available", field(history_baseline, "available"));
    {
        const Json& own = field(cycle, "history_baseline_source");
        // The cycle's own source wins over the one inside the baseline when it tests true.
        out.put("history_baseline_source", truthy(own) ? own : field(history_baseline, "source"));
    }

    // Submission acceptance.
    copy("balance_evidence_state");
    copy("submission_state");
    out.put("click_evidence", _journal_click_evidence(cycle));
    for (const char* key : {"acceptance_status", "outcome_status", "trade_submission_confirmation",
                            "submission_recovery"}) {
        copy(key);
    }

    // Settlement controller and closed-card recovery.
    const Json& controller = section(cycle, "settlement_controller");
    const auto controlled = [&](std::string_view key, std::string_view controller_key, Json fallback) {
        // The fallback is for an absent key only. Without a controller,
        // closed_card_refresh_attempts is 0, but a controller that holds null there yields null,
        // so readers must accept both.
        out.put(key, field_or(controller, controller_key, std::move(fallback)));
    };
    controlled("history_latest_fingerprint", "history_latest_fingerprint", nullptr);
    controlled("history_verification", "history_verification", nullptr);
    copy("settlement_validation");
    copy("historical_settlement_candidate");
    controlled("closed_card_recovery_exhausted", "closed_card_recovery_exhausted", false);
    controlled("closed_card_blocker", "closed_card_blocker", nullptr);
    controlled("closed_card_recovery_limit", "closed_card_recovery_limit", nullptr);
    controlled("closed_validation_purpose", "closed_validation_purpose", nullptr);
    controlled("closed_validation_status", "closed_validation_status", nullptr);
    controlled("closed_validation_page_unavailable_interruptions", "closed_validation_page_unavailable_interruptions", 0);
    controlled("closed_recovery_active_elapsed_seconds", "closed_recovery_active_elapsed_seconds", nullptr);
    controlled("closed_recovery_remaining_seconds", "closed_recovery_remaining_seconds", nullptr);
    controlled("closed_recovery_suspended", "closed_recovery_suspended", false);
    controlled("closed_card_resolution_attempts", "closed_card_resolution_attempts", 0);
    controlled("closed_card_refresh_attempts", "closed_card_refresh_attempts", 0);
    copy("page_unavailable_recovery");
    copy("settlement_balance_observation");
    // From here the journal key and the controller key differ: the controller's short names gain a
    // prefix in the entry.
    controlled("settlement_controller_state", "state", nullptr);
    controlled("settlement_controller_attempts", "attempts", nullptr);
    controlled("settlement_controller_last_checked_at", "last_checked_at", nullptr);
    controlled("settlement_controller_last_evidence", "last_evidence", nullptr);
    for (const char* key : {"closed_card_acquisition", "closed_card_attribution", "closed_card_evidence",
                            "closed_card_post_balance"}) {
        copy(key);
    }
    controlled("closed_card_attempt_history", "closed_card_attempt_history", nullptr);

    // Configuration integrity and precomputation.
    submitted("trade_evidence_snapshot");
    for (const char* key : {"active_configuration_before", "active_configuration_after", "trade_integrity",
                            "trade_integrity_state", "trade_integrity_reason", "precomputed_verified",
                            "precomputed_verification"}) {
        copy(key);
    }

    // Window balances and counters, stop decision.
    from_window("balance", "current_balance");
    from_window("starting_trade_capital", "starting_trade_capital");
    from_window("trade_capital", "trade_capital");
    from_window("target_profit", "target_profit");
    // The ladder step the stake stands on: the martingale limit's Pause starts the step count again
    // (martingale_steps 0) while the recovery stake still stands for every loss (num_losses).
    {
        const Json steps = window(gui, "martingale_steps");
        const Json losses = window(gui, "num_losses");
        // Both must be integers before they are read as such, since the window may give null or
        // another type; if either is not, the step count is written unchanged. With steps 0 and
        // losses 3 the step is 3; with steps 2 and losses 2 it is 2.
        const bool recovering = steps.is_number_integer() && losses.is_number_integer() &&
                                losses.get<std::int64_t>() > steps.get<std::int64_t>();
        out.put("martingale_step", recovering ? losses : steps);
    }
    from_window("num_losses", "num_losses");
    from_window("num_cons_losses", "num_cons_losses");
    copy("stop_reason");
    copy("should_stop");

    // Broker balance and reconciliation.
    for (const char* key : {"broker_balance", "expected_broker_balance", "broker_balance_delta",
                            "pre_trade_balance_source", "settlement_freshness", "balance_chain_endpoint",
                            "balance_chain_invalidated", "balance_chain_advanced", "broker_balance_reconciliation"}) {
        copy(key);
    }
    submitted("pre_trade_balance");
    for (const char* key : {"pre_trade_balance_status", "placement_deduction_observed",
                            "placement_deduction_observed_at", "latest_valid_balance", "latest_valid_balance_at",
                            "balance_observations", "final_reconciliation_state"}) {
        copy(key);
    }
    submitted("expected_post_placement_balance");
    for (const char* key : {"actual_post_placement_balance", "post_placement_balance_read_count",
                            "post_placement_balance_readings", "post_placement_balance_sampled_at",
                            "post_placement_balance_stabilization", "post_placement_balance_evidence",
                            "post_placement_balance_status"}) {
        copy(key);
    }
    submitted("expected_loss_balance");
    submitted("expected_draw_balance");
    submitted("expected_win_balance");
    for (const char* key : {"actual_final_balance", "final_balance_status", "last_balance_read",
                            "last_balance_read_at", "last_balance_read_status", "reconciliation_wait_reason",
                            "balance_reconciliation_observations", "target_aware_stake_applied",
                            "target_aware_original_amount"}) {
        copy(key);
    }

    // Market conditions: each whole when it holds anything, the pre-entry one also flattened.
    const auto whole = [&](std::string_view key, const Json& condition) {
        // An empty condition becomes null. Because a missing or malformed condition was read as an
        // empty record, those cases end up as null too.
        out.put(key, condition.empty() ? Json(nullptr) : condition);
    };
    whole("market_condition_pre_entry", pre_entry);
    out.put("pre_entry_condition_timestamp", field(pre_entry, "timestamp"));
    out.put("pre_entry_stability_score", field(pre_entry, "score"));
    out.put("pre_entry_stability_classification", field(pre_entry, "classification"));
    // Pairs each journal key with its name under the condition's measurements. The names are not
    // derived from one another, as short_term_volatility becomes pre_entry_volatility.
    for (const auto& [key, measurement] :
         {std::pair{"pre_entry_volatility", "short_term_volatility"},
          std::pair{"pre_entry_direction_change_frequency", "direction_change_frequency"},
          std::pair{"pre_entry_choppiness", "choppiness"},
          std::pair{"pre_entry_price_movement_magnitude", "price_movement_magnitude"},
          std::pair{"pre_entry_price_movement_rate", "price_movement_rate"},
          std::pair{"pre_entry_directional_consistency", "directional_consistency"},
          std::pair{"pre_entry_trend_strength", "trend_strength"}}) {
        out.put(key, _condition_measurement(pre_entry, measurement));
    }
    whole("market_condition_during_trade", during_trade);
    out.put("during_trade_condition_timestamp", field(during_trade, "timestamp"));
    out.put("during_trade_stability_score", field(during_trade, "score"));
    out.put("during_trade_stability_classification", field(during_trade, "classification"));
    whole("market_condition_post_trade", post_trade);
    out.put("post_trade_condition_timestamp", field(post_trade, "timestamp"));
    out.put("post_trade_stability_score", field(post_trade, "score"));
    out.put("post_trade_stability_classification", field(post_trade, "classification"));

    // Price trace.
    const auto traced = [&](std::string_view key, std::string_view trace_key) { out.put(key, field(trace, trace_key)); };
    traced("price_trace_quality", "quality");
    traced("price_trace_usable", "usable");
    copy("price_trace_outcome");
    traced("price_samples", "sample_count");
    traced("price_raw_observations", "raw_observation_count");
    traced("price_trace_observed_seconds", "observed_seconds");
    // Called once for both keys, since one check of the samples covers both ends; malformed
    // samples throw here, late in the build, and the partial entry is discarded.
    auto [first_sample_at, last_sample_at] = sample_bounds(trace);
    out.put("price_trace_first_sample_at", std::move(first_sample_at));
    out.put("price_trace_last_sample_at", std::move(last_sample_at));
    for (const char* trace_key :
         {"sampling_source", "expected_expiry_monotonic", "sampling_started_at", "sampling_ended_at",
          "first_price_read_attempt_monotonic", "first_retained_observation_monotonic", "sampling_diagnostic_counts",
          "sampling_diagnostics", "unusable_reason", "statistical_limit_reason", "decimated", "decimation_count",
          "discarded_sample_count", "post_window_observation_count", "trade_window_started_at",
          "trade_window_expected_end_at"}) {
        // These keys are the trace's own names with a prefix, so sampling_source becomes
        // price_trace_sampling_source. The prefix also keeps price_trace_expected_expiry_monotonic
        // apart from the submitted key of the same base name.
        traced(std::string("price_trace_") + trace_key, trace_key);
    }

    // Session observation and page liveness.
    copy("session_observation_evidence");
    const Json& liveness = section(cycle, "page_liveness");
    // Reads through the section above: without page_liveness this is an empty record as well, but
    // a malformed level in either place throws.
    const Json& recovery = section(liveness, "recovery");
    out.put("page_liveness_status", field(liveness, "status"));
    out.put("page_liveness_recovery_status", field(recovery, "status"));
    out.put("page_liveness_retry_count", field(recovery, "retry_count"));
    out.put("page_liveness_unchanged_signals", field(section(liveness, "initial_comparison"), "unchanged_signals"));

    // Direction signals and entry gate.
    for (const char* key : {"previous_closing_price", "closing_price", "close_direction_signal",
                            "price_movement_signal", "oscillate_price_history", "entry_gate_signal",
                            "entry_gate_direction", "entry_gate_wait_seconds"}) {
        copy(key);
    }

    // Confluence and technical confluence.
    for (const char* key : {"confluence_mode", "confluence_confidence_threshold", "confluence_supporting_categories",
                            "confluence_opposing_categories", "confluence_market_quality",
                            "confluence_market_quality_score", "confluence_context_window_seconds",
                            "confluence_context_observed_seconds", "confluence_context_direction",
                            "confluence_context_conflicts"}) {
        copy(key);
    }
    const Json& context_profile = section(cycle, "confluence_context_profile");
    out.put("confluence_context_score", field(context_profile, "score"));
    out.put("confluence_context_confidence", field(context_profile, "confidence"));
    copy("confluence_fallback_streak");
    copy("technical_confluence_signal");
    const Json& technical = section(cycle, "technical_confluence_profile");
    out.put("technical_confluence_score", field(technical, "score"));
    out.put("technical_confluence_confidence", field(technical, "confidence"));
    out.put("technical_confluence_regime", field(technical, "regime"));

    // Whipsaw, market meter and timings.
    for (const char* key : {"whipsaw_protection_enabled", "whipsaw_state", "whipsaw_classification",
                            "whipsaw_efficiency", "whipsaw_flip_rate", "whipsaw_choppy_streak",
                            "whipsaw_directional_streak", "martingale_suspended_by_whipsaw",
                            "market_meter_direction"}) {
        copy(key);
    }
    out.put("market_meter_confidence", field(profile, "confidence"));
    // A cycle without timings gets an empty record, unlike the neighbouring keys, so a reader can
    // look inside it; an explicit null is still kept.
    out.put("timings", field_or(cycle, "timings", Json::object()));
    return out.finish();
}

// Builds the same entry without copying the session observation evidence. The evidence is moved
// out of the cycle, the copying overload runs on what is left, and the evidence is then moved into
// the entry. The caller must not expect to find it in the cycle afterwards, even if the build
// throws.
nlohmann::ordered_json build_trade_journal_entry(nlohmann::ordered_json&& cycle, const LoggedWindow& gui,
                                                 const JournalClock& clock) {
    static const std::string kEvidence = "session_observation_evidence";
    Json evidence;
    if (cycle.is_object()) {
        // Moving leaves null at the key but keeps the key itself, so the overload below copies a
        // cheap null in its place.
        if (const auto found = cycle.find(kEvidence); found != cycle.end()) evidence = std::move(*found);
    }
    // The const view selects the copying overload above, so this does not call itself.
    Json record = build_trade_journal_entry(std::as_const(cycle), gui, clock);
    // The entry already has this key at its usual position, so only the value is replaced and the
    // key order stays the same. If the cycle had no evidence, null is written.
    if (const auto found = record.find(kEvidence); found != record.end()) *found = std::move(evidence);
    return record;
}

// Stands in for an acquisition that equals an entry of the attempt history.
// closed_card_acquisition_of expects exactly these two keys' names and a zero-based index.
Json closed_card_acquisition_reference(std::size_t index) {
    return {{"entry_of", "closed_card_attempt_history"}, {"entry_index", index}};
}

// Stands in for a post-trade condition equal to the one during the trade;
// market_condition_post_trade_of recognises it by comparing the whole value, so both must change
// together.
Json market_condition_post_trade_reference() {
    return {{"value_of", "market_condition_during_trade"}};
}

Json market_condition_post_trade_of(const Json& record) {
    const Json& condition = field(record, "market_condition_post_trade");
    // Only an exact match counts as a reference. A condition with any further key is returned as
    // real data.
    if (condition == market_condition_post_trade_reference())
        return field(record, "market_condition_during_trade");
    return condition;
}

// Returns a copy of the attempt with its references replaced by the record's own values; the
// record is left as it was. An attempt that is not a record comes back unchanged.
Json closed_card_attempt_of(const Json& record, const Json& attempt) {
    if (!attempt.is_object())
        return attempt;
    Json read = attempt;
    for (const auto& [key, own] : kAttemptValuesHeldByTheRecord) {
        const auto found = read.find(key);
        // A key is replaced only when it refers to the own key paired with it:
        // attribution_snapshot holding {"value_of": "closed_card_attribution"} takes the record's
        // closed_card_attribution, and any full value stays.
        if (found != read.end() && is_attempt_value_reference(*found, own))
            *found = field(record, own);
    }
    return read;
}

// Expands the attempts one by one, keeping their number and order, so an entry_index still points
// at the same attempt. A history that is not a list is returned as it is.
Json closed_card_attempt_history_of(const Json& record) {
    const Json& history = field(record, "closed_card_attempt_history");
    if (!history.is_array())
        return history;
    Json read = Json::array();
    for (const Json& attempt : history) read.push_back(closed_card_attempt_of(record, attempt));
    return read;
}

// Adds up the text size of the values that references stand for, once for each reference. If three
// attempts refer to a value whose line is 200 bytes, that adds 600. The size of the references
// themselves is not subtracted.
std::size_t closed_card_attempt_history_reference_bytes(const Json& record) {
    const Json& history = field(record, "closed_card_attempt_history");
    if (!history.is_array())
        return 0;
    std::size_t total = 0;
    for (const auto& [key, own] : kAttemptValuesHeldByTheRecord) {
        std::size_t references = 0;
        for (const Json& attempt : history) {
            // The type test comes first because a history may hold entries that are not records;
            // they count as holding no reference.
            if (attempt.is_object() && is_attempt_value_reference(field(attempt, key), own))
                ++references;
        }
        // The value's text is made once, however many attempts name it.
        if (references > 0)
            total += references * json_line(field(record, own)).size();
    }
    return total;
}

// Gives the acquisition itself, or the history entry it refers to. Null is the result when a
// reference cannot be followed, which differs from an acquisition that was never a reference and
// is returned unchanged.
Json closed_card_acquisition_of(const Json& record) {
    const Json& acquisition = field(record, "closed_card_acquisition");
    if (!acquisition.is_object() || !text_is(field(acquisition, "entry_of"), "closed_card_attempt_history")) {
        return acquisition;
    }
    const Json& index = field(acquisition, "entry_index");
    const Json& history = field(record, "closed_card_attempt_history");
    // The order of these tests matters. The sign is checked before the unsigned read, where -1
    // would turn into a huge number, and the list test comes before size(). With two attempts,
    // indexes 0 and 1 are valid and 2 gives null.
    if (!index.is_number_integer() || index.get<std::int64_t>() < 0 || !history.is_array() ||
        index.get<std::uint64_t>() >= history.size()) {
        return nullptr;
    }
    // The entry may itself hold references to the record's values, so it is expanded in the same
    // way as when the whole history is read.
    return closed_card_attempt_of(record, history[index.get<std::size_t>()]);
}

}  // namespace varnix
