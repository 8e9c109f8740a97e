/*
 * Gives the report code one way to read loosely typed records: absent fields get a default, while
 * malformed sections and numbers throw. field() is the base, and section() reads through it before
 * replacing falsy values with a shared empty map.
 */
#include "analysis/daybrief/report_fields.hpp"

#include <stdexcept>
#include <string>

#include "foundation/values.hpp"

namespace varnix::daybrief {

using Json = nlohmann::ordered_json;

namespace {
const Json& null_value() {
    // Static, because field() returns a reference that must stay valid after the call.
    static const Json value;
    return value;
}
const Json& empty_map() {
    static const Json value = Json::object();
    return value;
}
}  // namespace

// A found value is returned as a reference into `owner`, so it is valid only while `owner` lives
// unchanged.
const Json& field(const Json& owner, std::string_view key) {
    if (!owner.is_object()) {
        return null_value();
    }
    const auto found = owner.find(key);
    return found == owner.end() ? null_value() : *found;
}

Json field_or(const Json& owner, std::string_view key, Json fallback) {
    if (owner.is_object()) {
        if (const auto found = owner.find(key); found != owner.end()) {
            return *found;
        }
    }
    return fallback;
}

const Json& section(const Json& owner, std::string_view key) {
    const Json& value = field(owner, key);
    if (!truthy(value)) {
        return empty_map();
    }
    if (!value.is_object()) {
        throw std::invalid_argument("'" + std::string(key) + "' is not a map: " + python_str(value));
    }
    return value;
}

double required_number(const Json& value, std::string_view what) {
    if (const auto number = to_float(value)) {
        return *number;
    }
    throw std::invalid_argument("could not read " + std::string(what) + " as a number: " + python_str(value));
}

}  // namespace varnix::daybrief
