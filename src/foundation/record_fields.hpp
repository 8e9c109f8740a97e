// Reading keys of loosely typed records (page replies, journal and log records): an absent key, or
// a value that is no record, reads as null without copying anything. Stateless; any thread may
// call these.
#pragma once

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

}  // namespace varnix
