// How the report's two operations read loosely typed records: a field or null, a section that must
// be a map, and a number that must be one. Internal to daybrief.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace varnix::daybrief {

// The field, or a null when `owner` is not a map or lacks it.
const nlohmann::ordered_json& field(const nlohmann::ordered_json& owner, std::string_view key);
// The field, or `fallback` when it is absent (a present null is kept).
nlohmann::ordered_json field_or(const nlohmann::ordered_json& owner, std::string_view key,
                                nlohmann::ordered_json fallback);
// The field read as a map: absent or falsy values (null, {}, "", 0, []) read as an empty map;
// anything else that is no map throws std::invalid_argument naming the key.
const nlohmann::ordered_json& section(const nlohmann::ordered_json& owner, std::string_view key);
// The value as a number (numeric text counts); throws std::invalid_argument naming `what`.
double required_number(const nlohmann::ordered_json& value, std::string_view what);

}  // namespace varnix::daybrief
