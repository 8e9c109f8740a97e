/*
 * Shrinks and compares JSON evidence, with two notions of sameness kept apart. values_equal takes
 * 2 and 2.0 as one value and decides what _changes reports and when a map sample starts a
 * transition, whereas sharing matches exact _signature text. _compact and _sample_summary call
 * each other, so sample lists inside samples shrink as well. _share_repeated_evidence writes the
 * text of a part first, then walks that part in the same order and replaces repeats in place; its
 * registry lives for one call.
 */
#include "evidence/summary_values.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/json_line.hpp"

namespace varnix::evidence {

const KeySet& _SAMPLES() {
    static const KeySet keys = {"records",
                                "samples",
                                "readings",
                                "sampled_at",
                                "chronological_rows",
                                "confirmation_checks",
                                "balance_observations",
                                "recent_observation_tail",
                                "post_placement_balance_readings",
                                "price_trace_sampling_diagnostics",
                                "post_placement_balance_sampled_at",
                                "balance_reconciliation_observations"};
    return keys;
}

// These keys are left out of the context, not out of the ranges: a price going from 1.5 to 1.7 is
// no transition, yet widen records both ends.
const KeySet& _VOLATILE() {
    static const KeySet keys = {"price",       "value",       "balance",          "sequence",          "timestamp",
                                "local_time",  "sampled_at",  "captured_at",      "observed_at",       "recorded_at",
                                "captured_monotonic", "observed_monotonic", "monotonic_timestamp"};
    return keys;
}

// The result refers to the argument or to the static empty map, so it must not outlive the
// argument.
const Json& _mapping(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

std::string _signature(const Json& value) { return json_line(value); }

bool values_equal(const Json& a, const Json& b) {
    // Numbers come before the type check because an integer and a float differ in type(), which
    // would make 2 and 2.0 unequal. A NaN equals nothing, itself included.
    if (a.is_number() && b.is_number()) {
        return a == b;
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_object()) {
        // With equal sizes and unique keys, finding each key of a in b proves that the key sets
        // match, so b needs no pass of its own.
        if (a.size() != b.size()) {
            return false;
        }
        for (const auto& [key, item] : a.items()) {
            const auto other = b.find(key);
            if (other == b.end() || !values_equal(item, *other)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!values_equal(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

Json _semantic(const Json& value) {
    if (value.is_object()) {
        Json view = Json::object();
        for (const auto& [key, item] : value.items()) {
            // A volatile key goes with its whole subtree. A list keeps its length: a map element
            // left without keys stays as {}.
            if (_VOLATILE().count(key) == 0) view[key] = _semantic(item);
        }
        return view;
    }
    if (value.is_array()) {
        Json view = Json::array();
        for (const Json& item : value) view.push_back(_semantic(item));
        return view;
    }
    return value;
}

Json _compact(const Json& value, std::string_view key) {
    if (value.is_object()) {
        Json copy = Json::object();
        for (const auto& [name, item] : value.items()) copy[name] = _compact(item, name);
        return copy;
    }
    if (value.is_array()) {
        // The elements of a list are compacted without a key, so a list directly inside another
        // list is copied, not summarised.
        if (!key.empty() && _SAMPLES().count(key) != 0) {
            return _sample_summary(value);
        }
        Json copy = Json::array();
        for (const Json& item : value) copy.push_back(_compact(item));
        return copy;
    }
    return value;
}

Json _pick(const Json& record, const KeySet& keys) {
    Json picked = Json::object();
    for (const auto& [key, item] : _mapping(record).items()) {
        if (keys.count(key) != 0) picked[key] = _compact(item, key);
    }
    return picked;
}

namespace {

bool finite_number(const Json& value) {
    return value.is_number() && (!value.is_number_float() || std::isfinite(value.get<double>()));
}

void widen(Json& ranges, const std::string& key, const Json& number) {
    // A NaN stored as the first min and max would stay for good: comparisons with NaN are false,
    // so no later number could replace it.
    if (!finite_number(number)) {
        return;
    }
    auto found = ranges.find(key);
    if (found == ranges.end()) {
        ranges[key] = Json{{"min", number}, {"max", number}};
        return;
    }
    // Doubles serve for comparing, but the original number is stored, so 1, 2, 2.5 gives min 1 as
    // an integer and max 2.5. Strict comparisons keep the earlier of two equal values.
    const double x = number.get<double>();
    if (x < (*found)["min"].get<double>()) (*found)["min"] = number;
    if (x > (*found)["max"].get<double>()) (*found)["max"] = number;
}

// A map sample's context is its semantic view; any other sample's is only its kind.
struct SampleContext {
    enum class Kind { map, integer, fractional, text, boolean, null, list, other } kind;
    Json view;

    explicit SampleContext(const Json& sample) : kind(kind_of(sample)) {
        if (kind == Kind::map) view = _semantic(sample);
    }
    static Kind kind_of(const Json& sample) {
        if (sample.is_object()) return Kind::map;
        if (sample.is_number_integer()) return Kind::integer;
        if (sample.is_number_float()) return Kind::fractional;
        if (sample.is_string()) return Kind::text;
        if (sample.is_boolean()) return Kind::boolean;
        if (sample.is_null()) return Kind::null;
        if (sample.is_array()) return Kind::list;
        return Kind::other;
    }
    bool operator==(const SampleContext& other) const {
        return kind == other.kind && (kind != Kind::map || values_equal(view, other.view));
    }
};

}  // namespace

// Compares each sample with the one just before it, not with the last transition: statuses ok,
// stale, ok give transitions at 1 and 2. The first sample has no predecessor and gives none.
// Anything but a list is summarised as an empty list.
Json _sample_summary(const Json& samples) {
    const Json& list = samples.is_array() ? samples : Json::array();
    Json ranges = Json::object();
    Json transitions = Json::array();
    std::optional<SampleContext> previous;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& sample = list[i];
        if (sample.is_object()) {
            // Only a map's top-level numbers count. A bare number shares the range of a map's own
            // value key, so 3 followed by {"value": 7} gives min 3 and max 7.
            for (const auto& [key, item] : sample.items()) widen(ranges, key, item);
        } else {
            widen(ranges, "value", sample);
        }
        SampleContext context(sample);
        if (previous && !(context == *previous)) {
            transitions.push_back(Json{{"index", i}, {"observation", _compact(sample)}});
        }
        previous = std::move(context);
    }
    return Json{{"sample_count", list.size()},
                {"first", list.empty() ? Json() : _compact(list.front())},
                {"last", list.empty() ? Json() : _compact(list.back())},
                {"numeric_ranges", std::move(ranges)},
                {"transitions", std::move(transitions)}};
}

namespace {

// share takes the spans in sequence, so this has to be the order in which json_line writes the
// keys.
std::vector<std::string> sorted_keys(const Json& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& [key, item] : map.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

// Keys missing from after go unreported at the top level. For nested maps the caller of the
// recursion adds removed_keys, since the recursive result holds just changed and new keys.
Json _changes(const Json& before, const Json& after) {
    const Json& old_map = _mapping(before);
    Json patch = Json::object();
    for (const auto& [key, item] : _mapping(after).items()) {
        const auto old = old_map.find(key);
        if (old != old_map.end() && values_equal(*old, item)) {
            continue;
        }
        if (old != old_map.end() && old->is_object() && item.is_object()) {
            Json removed = Json::array();
            for (const std::string& name : sorted_keys(*old)) {
                if (!item.contains(name)) removed.push_back(name);
            }
            patch[key] = Json{{"object_changes", _changes(*old, item)}, {"removed_keys", std::move(removed)}};
        } else {
            patch[key] = item;
        }
    }
    return patch;
}

std::optional<double> _time(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string& text = value.get_ref<const std::string&>();
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    // The shared reader trims; this one does not.
    if (text.empty() || is_space(text.front()) || is_space(text.back())) {
        return std::nullopt;
    }
    const std::optional<UtcTime> instant = _parse_timestamp(value);
    if (!instant) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(instant->time_since_epoch()).count();
}

std::optional<std::string> _id(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Large unsigned values need their own read: 18446744073709551615 taken as a signed 64-bit
    // number would come out as -1.
    if (value.is_number_integer()) return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                                                      : std::to_string(value.get<std::int64_t>());
    return std::nullopt;
}

Json _identity(const Json& record) {
    const Json& identity = field(record, "submitted_trade_identity");
    return identity.is_object() ? identity : Json();
}

// Escapes in a single pass over the source, so the ~ that an escape adds is not escaped again: a/b
// becomes a~1b, not a~01b.
std::string pointer_token(std::string_view key) {
    std::string token;
    token.reserve(key.size());
    for (const char c : key) {
        if (c == '~') {
            token += "~0";
        } else if (c == '/') {
            token += "~1";
        } else {
            token += c;
        }
    }
    return token;
}

namespace {

// Canonical text to the pointer of its first registered occurrence, for one trade entry. The texts
// are views into the canonical texts of the parts of the entry, which outlive the registry.
using Registry = std::unordered_map<std::string_view, std::string>;

// Where the canonical text of each map and list of a value lies within the value's own canonical
// text, in the order share visits them: the text of a part is the part of its parent's text, so
// one writing of the whole gives every node's text.
struct NodeSpan {
    // Offsets rather than views, so a CanonicalText can be moved without spoiling its spans. end
    // is one past the closing bracket.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t after = 0;  // the index of the first span past this node's own
};

struct CanonicalText {
    std::string text;
    std::vector<NodeSpan> spans;
};

// The canonical text of `value` and the spans of its maps and lists, found in the text itself:
// the writer puts them down in the order share visits them, each opened where it begins.
CanonicalText canonical_text(const Json& value) {
    // For {"a": [1], "b": {}} the spans (begin, end, after) are (0, 19, 3) for the outer map, (6,
    // 9, 2) for the list and (16, 18, 3) for the inner map.
    CanonicalText canonical{_signature(value), {}};
    const std::string& text = canonical.text;
    std::vector<std::size_t> open;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            // Brackets inside a string are not structure. Skipping the character after a backslash
            // keeps an escaped quote from ending the string early.
            for (++at; text[at] != '"'; ++at) {
                if (text[at] == '\\') ++at;
            }
        } else if (c == '{' || c == '[') {
            open.push_back(canonical.spans.size());
            canonical.spans.push_back({at, 0, 0});
        } else if (c == '}' || c == ']') {
            NodeSpan& span = canonical.spans[open.back()];
            open.pop_back();
            span.end = at + 1;
            // By now every container nested in this one has its span, so the count is the index of
            // whatever comes next.
            span.after = canonical.spans.size();
        }
    }
    return canonical;
}



// Children are visited in sorted key order, the order the file is written in, so the occurrence
// kept in full is the first one a reader meets within a map. The value is changed in place;
// `pointer` is its own pointer, grown and cut back as the walk goes down and up.
void share(Json& value, std::string& pointer, bool replaceable, bool state_root, Registry& registry,
           const CanonicalText& canonical, std::size_t& next) {
    // Scalars have no span, so next must stay where it is.
    if (!value.is_object() && !value.is_array()) {
        return;
    }
    const NodeSpan& span = canonical.spans[next++];
    const std::string_view text = std::string_view(canonical.text).substr(span.begin, span.end - span.begin);
    if (text.size() >= SHARED_EVIDENCE_MIN_CHARS) {
        // try_emplace leaves an existing entry alone, so the first pointer wins. A node that may
        // not be replaced is registered too and can be the target of later copies.
        const auto [found, registered] = registry.try_emplace(text, pointer);
        if (!registered && replaceable) {
            // The replaced subtree is not walked, so its spans are jumped over; otherwise the next
            // sibling would be matched by the wrong text. Overwriting the value leaves the
            // registry intact, as its keys view the canonical text.
            next = span.after;
            value = Json{{"$ref", found->second}};
            return;
        }
    }
    // The state root stays, but what lies below it may be replaced; from there on replaceable
    // alone carries the permission down.
    const bool children_replaceable = replaceable || state_root;
    const std::size_t own = pointer.size();
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            pointer += '/';
            pointer += std::to_string(i);
            share(value[i], pointer, children_replaceable, false, registry, canonical, next);
            pointer.resize(own);
        }
        return;
    }
    for (const std::string& key : sorted_keys(value)) {
        pointer += '/';
        pointer += pointer_token(key);
        share(value[key], pointer, children_replaceable, false, registry, canonical, next);
        pointer.resize(own);
    }
}

}  // namespace

void _share_repeated_evidence(Json& entry, std::size_t index) {
    if (!entry.is_object()) {
        return;
    }
    // The parts' texts are kept while the registry points into them.
    std::vector<std::unique_ptr<CanonicalText>> texts;
    Registry registry;
    const std::string root = "#/trades/" + std::to_string(index) + "/";
    const auto shared = [&](Json& part, std::string pointer, bool replaceable, bool state_root) {
        // Put on the heap before share takes views of it, so growth of the vector does not move
        // the text. It is written before the part changes, so matching goes by original content.
        texts.push_back(std::make_unique<CanonicalText>(canonical_text(part)));
        std::size_t next = 0;
        share(part, pointer, replaceable, state_root, registry, *texts.back(), next);
    };
    // Handled first, so the copy in state stays in full and later parts point to it.
    if (const auto state = entry.find("state"); state != entry.end()) {
        shared(*state, root + "state", false, true);
    }
    for (const char* key : {"lifecycle", "events", "active_balance_samples"}) {
        if (const auto part = entry.find(key); part != entry.end()) {
            shared(*part, root + key, true, false);
        }
    }
}

}  // namespace varnix::evidence
