// Reading keys of loosely typed records (page replies, journal and log records): an absent key, or
// a value that is no record, reads as null without copying anything; and an optional value as a
// record value. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnix {

// A null that outlives every record, for lookups that hand out references.
inline const nlohmann::ordered_json& null_record_value() {
    static const nlohmann::ordered_json value;
    return value;
}

// The value at `key` of `record`; null when absent or when `record` is no record.
inline const nlohmann::ordered_json& record_field(const nlohmann::ordered_json& record, std::string_view key) {
    const auto found = record.find(key);
    return found == record.end() ? null_record_value() : *found;
}

// A copy of the value at `key` of `record`; `fallback` when absent or when `record` is no record.
inline nlohmann::ordered_json record_value_or(const nlohmann::ordered_json& record, std::string_view key,
                                              const nlohmann::ordered_json& fallback = nullptr) {
    const auto found = record.find(key);
    return found == record.end() ? fallback : *found;
}

// An empty record with room for `members` keys. An ordered record is a vector of (const key, value)
// pairs, which copies every value it holds whenever it outgrows its room (a const key cannot
// move): a record written key by key, or one that gains keys later, gets its room first.
inline nlohmann::ordered_json object_with_room(std::size_t members) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
    return record;
}

// Room for `extra` more keys in `record`; nothing when it is no record.
inline void make_room(nlohmann::ordered_json& record, std::size_t extra) {
    if (record.is_object()) record.get_ref<nlohmann::ordered_json::object_t&>().reserve(record.size() + extra);
}

// JSON of an optional value: the value, or null.
template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace varnix
