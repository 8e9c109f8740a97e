// Reading keys of loosely typed records (page replies, journal and log records): an absent key, or
// a value that is no record, reads as null without copying anything; and an optional value as a
// record value. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// One key and value of a record made by `record_of`: a value handed over (a temporary, a moved
// one) is taken as it is, any other is copied, as a record built from pairs takes them.
class RecordField {
public:
    RecordField(std::string_view key, nlohmann::ordered_json&& value) : key_(key), owned_(std::move(value)) {}
    RecordField(std::string_view key, const nlohmann::ordered_json& value) : key_(key), borrowed_(&value) {}
    template <class Value>
        requires(!std::is_same_v<std::remove_cvref_t<Value>, nlohmann::ordered_json> &&
                 std::is_constructible_v<nlohmann::ordered_json, Value &&>)
    RecordField(std::string_view key, Value&& value) : key_(key), owned_(std::forward<Value>(value)) {}

    std::string_view key() const { return key_; }
    // The value, moved out when it was handed over; called once, by `record_of`.
    nlohmann::ordered_json take() const {
        if (borrowed_) return *borrowed_;
        return std::move(owned_);
    }

private:
    std::string_view key_;
    mutable nlohmann::ordered_json owned_;
    const nlohmann::ordered_json* borrowed_ = nullptr;
};

// A record of `fields` in their order, as `ordered_json{{key, value}, ...}` makes it (a key given
// twice keeps its first value), written into room for them all. A record built from pairs makes a
// list of each pair first and grows a pair at a time, copying every key and value it holds each
// time it outgrows its room: an event's data with an attempt record second copies that record.
inline nlohmann::ordered_json record_of(std::initializer_list<RecordField> fields) {
    nlohmann::ordered_json record = object_with_room(fields.size());
    auto& items = record.get_ref<nlohmann::ordered_json::object_t&>();
    for (const RecordField& field : fields) items.emplace(std::string(field.key()), field.take());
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
