// Reading keys of journal records (internal to the journal): an absent key, or a value that is no
// record, reads as null without copying anything.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnix::journal_detail {

inline const nlohmann::ordered_json& null_json() {
    static const nlohmann::ordered_json value = nullptr;
    return value;
}

// The value at `key` of a record; null when absent or when `record` is no record.
inline const nlohmann::ordered_json& field(const nlohmann::ordered_json& record, std::string_view key) {
    const auto found = record.find(key);
    return found == record.end() ? null_json() : *found;
}

inline bool text_is(const nlohmann::ordered_json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace varnix::journal_detail
