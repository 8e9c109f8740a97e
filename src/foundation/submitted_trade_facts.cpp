/*
 * Chooses, for each fact of a cycle, between the frozen identity and the cycle's own value.
 * submitted_value finds the identity and wraps the cycle in a lookup, and submitted_fact makes the
 * choice. submitted_trade_projection answers the whole key table at once, and
 * project_submitted_trade copies that result into the cycle. The loops run over the header's
 * tables, so a new table row reaches them without a change here.
 */
#include "foundation/submitted_trade_facts.hpp"

#include <stdexcept>
#include <string>

#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// A missing field and a stored null look the same to the caller.
Json identity_field(const Json& identity, std::string_view name) {
    if (!identity.is_object()) {
        return nullptr;
    }
    const auto it = identity.find(name);
    return it == identity.end() ? Json() : *it;
}

// Starts from the cycle's snapshot and overwrites the nine projected keys, even with null; other
// keys survive. Own {"stake": 3, "note": "x"} with identity stake 4 gives stake 4, the note kept
// and asset null.
Json merged_snapshot(const Json& identity, const SubmittedCycleLookup& cycle_value) {
    Json merged = Json::object();
    if (const auto own = cycle_value("trade_evidence_snapshot"); own && truthy(*own)) {
        if (!own->is_object()) {
            throw std::invalid_argument("trade_evidence_snapshot is not a record");
        }
        merged = *own;
    }
    for (const auto& [snapshot_key, name] : SUBMITTED_TRADE_SNAPSHOT_FIELDS) {
        merged[std::string(snapshot_key)] = identity_field(identity, name);
    }
    return merged;
}

// The lookup holds a reference, so the cycle must outlive it. A key stored as null is returned as
// null, not as nothing, and so keeps the fallback from being used.
SubmittedCycleLookup json_lookup(const Json& cycle) {
    return [&cycle](std::string_view key) -> std::optional<Json> {
        if (!cycle.is_object()) {
            return std::nullopt;
        }
        const auto it = cycle.find(key);
        if (it == cycle.end()) {
            return std::nullopt;
        }
        return *it;
    };
}

}  // namespace

std::optional<std::string_view> submitted_identity_field(std::string_view field) {
    for (const auto& [cycle_key, name] : SUBMITTED_TRADE_CYCLE_FIELDS) {
        if (cycle_key == field) {
            return name;
        }
    }
    if (field == "asset" || field == "duration_raw" || field == "duration_seconds") {
        return field;
    }
    return std::nullopt;
}

Json submitted_identity_dict(const Json& identity) {
    if (!identity.is_object()) {
        return nullptr;
    }
    Json out = Json::object();
    for (const auto name : SUBMITTED_TRADE_IDENTITY_FIELDS) {
        out[std::string(name)] = identity_field(identity, name);
    }
    return out;
}

Json submitted_snapshot_projection(const Json& identity) {
    Json out = Json::object();
    for (const auto& [snapshot_key, name] : SUBMITTED_TRADE_SNAPSHOT_FIELDS) {
        out[std::string(snapshot_key)] = identity_field(identity, name);
    }
    return out;
}

Json submitted_fact(const Json* identity, std::string_view field, const SubmittedCycleLookup& cycle_value,
                    const Json& fallback) {
    if (identity) {
        // Tested first because submitted_identity_field knows no such name; without this branch
        // the cycle's snapshot would come back without the identity's values.
        if (field == "trade_evidence_snapshot") {
            return merged_snapshot(*identity, cycle_value);
        }
        if (const auto name = submitted_identity_field(field)) {
            return identity_field(*identity, *name);
        }
    }
    if (auto own = cycle_value(field)) {
        return std::move(*own);
    }
    return fallback;
}

const Json* submitted_identity_of(const Json& cycle) {
    if (!cycle.is_object()) {
        return nullptr;
    }
    const auto it = cycle.find("submitted_trade_identity");
    // Points into the cycle itself, so it holds only while the cycle is neither changed nor
    // destroyed.
    return it != cycle.end() && it->is_object() ? &*it : nullptr;
}

Json submitted_value(const Json& cycle, std::string_view field, const Json& fallback) {
    return submitted_fact(submitted_identity_of(cycle), field, json_lookup(cycle), fallback);
}

Json submitted_trade_projection(const Json& identity, const SubmittedCycleLookup& cycle_value) {
    if (!identity.is_object()) {
        return nullptr;
    }
    Json out = Json::object();
    for (const auto& [cycle_key, name] : SUBMITTED_TRADE_CYCLE_FIELDS) {
        out[std::string(cycle_key)] = identity_field(identity, name);
    }
    out["trade_evidence_snapshot"] = merged_snapshot(identity, cycle_value);
    return out;
}

bool project_submitted_trade(Json& cycle) {
    const Json* identity = submitted_identity_of(cycle);
    if (!identity) {
        return false;
    }
    // Built whole before the first write: writing into the cycle may move the identity.
    Json projection = submitted_trade_projection(*identity, json_lookup(cycle));
    // A key the cycle already has keeps its place and gets the new value; the others are appended
    // in projection order.
    for (auto& [key, value] : projection.items()) {
        cycle[key] = std::move(value);
    }
    return true;
}

}  // namespace varnix
