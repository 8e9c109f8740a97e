// The value-level operations the summaries are built from: the canonical text used as a fingerprint
// and a size measure, value equality, compaction (long sample lists become sample summaries), the
// semantic view that ignores volatile keys, recursive state patches, id and time normalisation, and
// the replacement of repeated large subtrees of one trade entry by local JSON pointers.
//
// All pure (they return new values), except _share_repeated_evidence, which rewrites the entry it is
// given. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "evidence/evidence_sources.hpp"

namespace varnix::evidence {

using KeySet = std::set<std::string, std::less<>>;

// A list stored under one of these keys is replaced by its sample summary.
const KeySet& _SAMPLES();
// Ignored when the contexts of two samples are compared.
const KeySet& _VOLATILE();

// Subtrees whose canonical text has at least this many characters are shared.
inline constexpr std::size_t SHARED_EVIDENCE_MIN_CHARS = 500;

// The value when it is a map, else an empty map.
const Json& _mapping(const Json& value);

// The canonical text: the foundation's one-line JSON form (sorted keys, ", " and ": ", pure ASCII,
// shortest floats, NaN words). Two values with the same text are exact duplicates.
std::string _signature(const Json& value);

// The same JSON value: key order does not count, numbers compare by value (2 equals 2.0).
bool values_equal(const Json& a, const Json& b);

// The value with every _VOLATILE key removed from every map at any depth.
Json _semantic(const Json& value);

// A copy in which every list stored under a _SAMPLES key (at any depth) is its sample summary.
// `key` is the key the value itself is stored under; empty for none.
Json _compact(const Json& value, std::string_view key = {});

// The record's keys that belong to `keys`, each compacted under its key.
Json _pick(const Json& record, const KeySet& keys);

// {sample_count, first, last, numeric_ranges, transitions} of a list of samples.
Json _sample_summary(const Json& samples);

// The StatePatch from `before` to `after`: changed and new keys of `after`; maps on both sides give
// {object_changes, removed_keys}; explicit nulls stay; lists are replaced whole.
Json _changes(const Json& before, const Json& after);

// POSIX seconds of an ISO 8601 text (no trimming; "Z" is UTC, no offset is UTC), else nothing.
std::optional<double> _time(const Json& value);

// A text as itself, an integer as its decimal text, anything else nothing.
std::optional<std::string> _id(const Json& value);
// A non-empty id.
inline bool id_set(const std::optional<std::string>& id) { return id && !id->empty(); }

// The record's submitted_trade_identity when it is a map, else null.
Json _identity(const Json& record);

// A map key as a JSON Pointer reference token: "~" becomes "~0", then "/" becomes "~1".
std::string pointer_token(std::string_view key);

// Replaces, within the trade entry at `index` of the summary's trades, every large subtree already
// seen earlier in the entry (state first, then lifecycle, events and active_balance_samples) by
// {"$ref": "#/trades/<index>/..."}. The state root itself always stays inline.
void _share_repeated_evidence(Json& entry, std::size_t index);

}  // namespace varnix::evidence
