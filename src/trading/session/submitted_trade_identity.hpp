// The submitted-order identity: the facts that identify an order, frozen once when its call or put
// click has returned (or failed) and kept in the cycle record under `submitted_trade_identity`.
// It records that a submission command returned, nothing about acceptance or outcome.
//
// Every reader takes an order's facts through `submitted_value`, which prefers the frozen identity
// and falls back to the record's own keys for records that hold none. The rule is the one of
// foundation/submitted_trade_facts.hpp, which reads the same facts from a cycle's JSON form.
//
// An identity is an immutable value: copied freely, compared by content. Thread safety: the
// identity itself is immutable; the functions here take the cycle record's lock per operation
// (settlement_cycle.hpp), so establishing an identity is meant for the worker that owns the cycle.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trading/session/settlement_cycle.hpp"

namespace varnix {

class SubmittedTradeIdentity {
public:
    // The 19 fields in declared order; each may be null.
    struct Fields {
        nlohmann::ordered_json trade_id;
        nlohmann::ordered_json asset;
        nlohmann::ordered_json direction;
        nlohmann::ordered_json stake;
        nlohmann::ordered_json payout_percentage;
        nlohmann::ordered_json duration_raw;
        nlohmann::ordered_json duration_seconds;
        nlohmann::ordered_json submitted_at;
        nlohmann::ordered_json submitted_monotonic;
        nlohmann::ordered_json expected_expiry;
        nlohmann::ordered_json expected_expiry_monotonic;
        nlohmann::ordered_json pre_trade_balance;
        nlohmann::ordered_json expected_win_balance;
        nlohmann::ordered_json expected_draw_balance;
        nlohmann::ordered_json expected_loss_balance;
        nlohmann::ordered_json expected_profit;
        nlohmann::ordered_json selection_key;
        nlohmann::ordered_json scheduled_duration_seconds;
        nlohmann::ordered_json click_return_monotonic;
    };

    explicit SubmittedTradeIdentity(const Fields& fields);

    const nlohmann::ordered_json& trade_id() const { return field("trade_id"); }
    const nlohmann::ordered_json& asset() const { return field("asset"); }
    const nlohmann::ordered_json& direction() const { return field("direction"); }
    const nlohmann::ordered_json& stake() const { return field("stake"); }
    const nlohmann::ordered_json& payout_percentage() const { return field("payout_percentage"); }
    const nlohmann::ordered_json& duration_raw() const { return field("duration_raw"); }
    const nlohmann::ordered_json& duration_seconds() const { return field("duration_seconds"); }
    const nlohmann::ordered_json& submitted_at() const { return field("submitted_at"); }
    const nlohmann::ordered_json& submitted_monotonic() const { return field("submitted_monotonic"); }
    const nlohmann::ordered_json& expected_expiry() const { return field("expected_expiry"); }
    const nlohmann::ordered_json& expected_expiry_monotonic() const { return field("expected_expiry_monotonic"); }
    const nlohmann::ordered_json& pre_trade_balance() const { return field("pre_trade_balance"); }
    const nlohmann::ordered_json& expected_win_balance() const { return field("expected_win_balance"); }
    const nlohmann::ordered_json& expected_draw_balance() const { return field("expected_draw_balance"); }
    const nlohmann::ordered_json& expected_loss_balance() const { return field("expected_loss_balance"); }
    const nlohmann::ordered_json& expected_profit() const { return field("expected_profit"); }
    const nlohmann::ordered_json& selection_key() const { return field("selection_key"); }
    const nlohmann::ordered_json& scheduled_duration_seconds() const { return field("scheduled_duration_seconds"); }
    const nlohmann::ordered_json& click_return_monotonic() const { return field("click_return_monotonic"); }

    // A field by its name; throws std::out_of_range for a name that is no field.
    const nlohmann::ordered_json& field(std::string_view name) const;

    // All 19 fields in declared order.
    const nlohmann::ordered_json& as_dict() const { return dict_; }
    // The nine-key view in the shape of the pre-placement evidence snapshot.
    nlohmann::ordered_json snapshot_projection() const;

    friend bool operator==(const SubmittedTradeIdentity& a, const SubmittedTradeIdentity& b) {
        return a.dict_ == b.dict_;
    }

private:
    nlohmann::ordered_json dict_;
};

// One submitted-order fact of a cycle (null: an absent cycle, read as an empty one). With an
// identity under `submitted_trade_identity` the identity answers its fields, even with null, and
// `trade_evidence_snapshot` is the cycle's snapshot overlaid with the identity's projection
// (std::invalid_argument when that snapshot tests true and is not a record); otherwise the cycle's
// own value, else `fallback`.
nlohmann::ordered_json submitted_value(const SettlementCycle* cycle, std::string_view field,
                                       const nlohmann::ordered_json& fallback = nullptr);
nlohmann::ordered_json submitted_value(const SettlementCycle& cycle, std::string_view field,
                                       const nlohmann::ordered_json& fallback = nullptr);

// Writes the identity's facts onto the cycle's legacy keys (one update, table order), then the
// merged `trade_evidence_snapshot`; true. Without an identity: false, nothing changed.
bool project_submitted_trade(SettlementCycle& cycle);

// Freezes the cycle's identity from its pre-placement snapshot and placement keys, stores it,
// projects it and returns it; a cycle that already holds one gets it back unchanged. Throws
// std::invalid_argument, the cycle unchanged, when the cycle holds no pre-placement snapshot record.
SubmittedTradeIdentity establish_submitted_trade(SettlementCycle& cycle, std::string_view submitted_at,
                                                 double click_return_monotonic);

}  // namespace varnix
