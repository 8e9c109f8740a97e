#include "evidence/summary_values.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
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

const KeySet& _VOLATILE() {
    static const KeySet keys = {"price",       "value",       "balance",          "sequence",          "timestamp",
                                "local_time",  "sampled_at",  "captured_at",      "observed_at",       "recorded_at",
                                "captured_monotonic", "observed_monotonic", "monotonic_timestamp"};
    return keys;
}

const Json& _mapping(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

std::string _signature(const Json& value) { return json_line(value); }

bool values_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        return a == b;
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_object()) {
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
    if (!finite_number(number)) {
        return;
    }
    auto found = ranges.find(key);
    if (found == ranges.end()) {
        ranges[key] = Json{{"min", number}, {"max", number}};
        return;
    }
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

Json _sample_summary(const Json& samples) {
    const Json& list = samples.is_array() ? samples : Json::array();
    Json ranges = Json::object();
    Json transitions = Json::array();
    std::optional<SampleContext> previous;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& sample = list[i];
        if (sample.is_object()) {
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

std::vector<std::string> sorted_keys(const Json& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& [key, item] : map.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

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
    if (value.is_number_integer()) return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                                                      : std::to_string(value.get<std::int64_t>());
    return std::nullopt;
}

Json _identity(const Json& record) {
    const Json& identity = field(record, "submitted_trade_identity");
    return identity.is_object() ? identity : Json();
}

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

// Canonical text to the pointer of its first registered occurrence, for one trade entry.
using Registry = std::unordered_map<std::string, std::string>;

// Children are visited in sorted key order, the order the file is written in, so the occurrence
// kept in full is the first one a reader meets within a map.
Json share(const Json& value, const std::string& pointer, bool replaceable, bool state_root, Registry& registry) {
    if (!value.is_object() && !value.is_array()) {
        return value;
    }
    std::string text = _signature(value);
    if (text.size() >= SHARED_EVIDENCE_MIN_CHARS) {
        const auto [found, registered] = registry.try_emplace(std::move(text), pointer);
        if (!registered && replaceable) {
            return Json{{"$ref", found->second}};
        }
    }
    const bool children_replaceable = replaceable || state_root;
    if (value.is_array()) {
        Json visited = Json::array();
        for (std::size_t i = 0; i < value.size(); ++i) {
            visited.push_back(share(value[i], pointer + "/" + std::to_string(i), children_replaceable, false, registry));
        }
        return visited;
    }
    Json visited = Json::object();
    for (const std::string& key : sorted_keys(value)) {
        visited[key] = share(value[key], pointer + "/" + pointer_token(key), children_replaceable, false, registry);
    }
    return visited;
}

}  // namespace

void _share_repeated_evidence(Json& entry, std::size_t index) {
    if (!entry.is_object()) {
        return;
    }
    Registry registry;
    const std::string root = "#/trades/" + std::to_string(index) + "/";
    if (const auto state = entry.find("state"); state != entry.end()) {
        *state = share(*state, root + "state", false, true, registry);
    }
    for (const char* key : {"lifecycle", "events", "active_balance_samples"}) {
        if (const auto part = entry.find(key); part != entry.end()) {
            *part = share(*part, root + key, true, false, registry);
        }
    }
}

}  // namespace varnix::evidence
