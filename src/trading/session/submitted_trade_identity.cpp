/*
 * Turns the facts of a submitted order into one frozen JSON object and answers later questions
 * from that object before the cycle's own keys. Establishing reads the pre-placement snapshot and
 * the placement keys, stores the identity in the cycle, then projects it back, so those keys must
 * be written before the call. The precedence and merge rules sit in the foundation functions,
 * which are handed the identity's object and a key lookup on the cycle.
 */
#include "trading/session/submitted_trade_identity.hpp"

#include <stdexcept>
#include <string>

#include "foundation/submitted_trade_facts.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

SubmittedTradeIdentity::SubmittedTradeIdentity(const Fields& f) {
    // Values are paired with names by index, so this order must follow
    // SUBMITTED_TRADE_IDENTITY_FIELDS. Two swapped lines would still compile and store each value
    // under the other's name.
    const Json* values[] = {&f.trade_id,
                            &f.asset,
                            &f.direction,
                            &f.stake,
                            &f.payout_percentage,
                            &f.duration_raw,
                            &f.duration_seconds,
                            &f.submitted_at,
                            &f.submitted_monotonic,
                            &f.expected_expiry,
                            &f.expected_expiry_monotonic,
                            &f.pre_trade_balance,
                            &f.expected_win_balance,
                            &f.expected_draw_balance,
                            &f.expected_loss_balance,
                            &f.expected_profit,
                            &f.selection_key,
                            &f.scheduled_duration_seconds,
                            &f.click_return_monotonic};
    // This compares counts only: it catches a field added to one list, not a changed order.
    static_assert(std::size(values) == SUBMITTED_TRADE_IDENTITY_FIELDS.size());
    dict_ = Json::object();
    for (std::size_t i = 0; i < SUBMITTED_TRADE_IDENTITY_FIELDS.size(); ++i) {
        // Null fields get a key as well, so field() finds them and equality compares them.
        dict_[std::string(SUBMITTED_TRADE_IDENTITY_FIELDS[i])] = *values[i];
    }
}

const Json& SubmittedTradeIdentity::field(std::string_view name) const {
    const auto it = dict_.find(name);
    if (it == dict_.end()) {
        throw std::out_of_range("no identity field " + std::string(name));
    }
    return *it;
}

Json SubmittedTradeIdentity::snapshot_projection() const { return submitted_snapshot_projection(dict_); }

namespace {

SubmittedCycleLookup record_lookup(const SettlementCycle& cycle) {
    // The lambda holds a reference, so it must not outlive the cycle; both users pass it straight
    // into one foundation call.
    return [&cycle](std::string_view key) { return cycle.find(key); };
}

Json from_record(const Json& record, std::string_view key) {
    if (!record.is_object()) {
        return nullptr;
    }
    const auto it = record.find(key);
    return it == record.end() ? Json() : *it;
}

}  // namespace

Json submitted_value(const SettlementCycle* cycle, std::string_view field, const Json& fallback) {
    if (!cycle) {
        return fallback;
    }
    return submitted_value(*cycle, field, fallback);
}

Json submitted_value(const SettlementCycle& cycle, std::string_view field, const Json& fallback) {
    // The local keeps the identity alive while the foundation function reads through the pointer
    // to its object.
    const auto identity = cycle.submitted_trade_identity();
    return submitted_fact(identity ? &identity->as_dict() : nullptr, field, record_lookup(cycle), fallback);
}

bool project_submitted_trade(SettlementCycle& cycle) {
    const auto identity = cycle.submitted_trade_identity();
    if (!identity) {
        return false;
    }
    // The projection is computed in full before update() runs, so a throw from it leaves the cycle
    // unchanged.
    cycle.update(submitted_trade_projection(identity->as_dict(), record_lookup(cycle)));
    return true;
}

SubmittedTradeIdentity establish_submitted_trade(SettlementCycle& cycle, std::string_view submitted_at,
                                                 double click_return_monotonic) {
    if (const auto held = cycle.submitted_trade_identity()) {
        return *held;
    }
    const Json snapshot = cycle.get("trade_evidence_snapshot");
    if (!snapshot.is_object()) {
        throw std::invalid_argument("establish_submitted_trade needs the cycle's trade_evidence_snapshot record");
    }
    SubmittedTradeIdentity::Fields fields;
    fields.trade_id = cycle.get("trade_id");
    fields.asset = from_record(snapshot, "asset");
    fields.direction = from_record(snapshot, "direction");
    fields.stake = from_record(snapshot, "stake");
    fields.payout_percentage = from_record(snapshot, "payout_percentage");
    // The snapshot's "expiry" is a length such as "00:00:30"; the moment of expiry comes from the
    // cycle's expected_expiry keys below.
    fields.duration_raw = from_record(snapshot, "expiry");
    fields.duration_seconds = from_record(snapshot, "timeframe_seconds");
    fields.pre_trade_balance = from_record(snapshot, "broker_balance");
    fields.submitted_at = std::string(submitted_at);
    fields.click_return_monotonic = click_return_monotonic;
    fields.submitted_monotonic = cycle.get("submission_monotonic_timestamp");
    fields.expected_expiry = cycle.get("expected_expiry_recorded_at");
    fields.expected_expiry_monotonic = cycle.get("expected_expiry_monotonic");
    fields.expected_win_balance = cycle.get("expected_win_balance");
    fields.expected_draw_balance = cycle.get("expected_draw_balance");
    fields.expected_loss_balance = cycle.get("expected_loss_balance");
    fields.expected_profit = cycle.get("expected_trade_profit");
    fields.selection_key = cycle.get("placement_time_period");
    fields.scheduled_duration_seconds = cycle.get("placement_duration_seconds");
    const SubmittedTradeIdentity identity(fields);
    cycle.set("submitted_trade_identity", identity);
    // This must follow the set() above: without a stored identity the projection returns false and
    // writes nothing.
    project_submitted_trade(cycle);
    return identity;
}

}  // namespace varnix
