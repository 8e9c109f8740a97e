/*
 * Checks how JSON values are read as numbers and whole numbers, and which failure kind comes out
 * when they cannot be. One table holds values that all three readers accept, a second holds values
 * that at least one refuses; running the plain and the decision readers over the same rows shows
 * where their failure kinds part.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using Kind = ConfluenceValueError::Kind;

// Makes an outcome comparable: the kind that was raised, or nullopt when the call returned. Other
// exception types pass through and fail the test.
template <typename Read>
std::optional<Kind> failure_of(Read read) {
    try {
        read();
    } catch (const ConfluenceValueError& e) {
        return e.kind;
    }
    return std::nullopt;
}

TEST(ConfluenceReadings, NumbersAndWholeNumbers) {
    struct Case { json value; double number; std::int64_t whole; };
    const std::vector<Case> cases = {
        {nullptr, 0.0, 0}, {false, 0.0, 0}, {0, 0.0, 0}, {"", 0.0, 0}, {json::array(), 0.0, 0}, {json::object(), 0.0, 0},
        {true, 1.0, 1}, {2.9, 2.9, 2}, {-2.9, -2.9, -2}, {" 3 ", 3.0, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_read_number(c.value), c.number) << c.value.dump();
        EXPECT_EQ(_read_whole(c.value), c.whole) << c.value.dump();
        EXPECT_EQ(_decision_whole(c.value), c.whole) << c.value.dump();
    }
    // Here nullopt means the read succeeds: the text "2.5" is a number but does not spell a whole
    // one. For [1] the plain readers raise type, the decision reader invalid_value.
    struct Failure { json value; std::optional<Kind> number, whole, decision; };
    const std::vector<Failure> failures = {
        {"abc", Kind::invalid_value, Kind::invalid_value, Kind::invalid_value},
        {"2.5", std::nullopt, Kind::invalid_value, Kind::invalid_value},
        {json::array({1}), Kind::type, Kind::type, Kind::invalid_value},
        {json{{"k", 1}}, Kind::type, Kind::type, Kind::invalid_value},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(failure_of([&] { _read_number(f.value); }), f.number) << f.value.dump();
        EXPECT_EQ(failure_of([&] { _read_whole(f.value); }), f.whole) << f.value.dump();
        EXPECT_EQ(failure_of([&] { _decision_whole(f.value); }), f.decision) << f.value.dump();
    }
    EXPECT_EQ(failure_of([] { _decision_number(json::array({1})); }), Kind::invalid_value);
    EXPECT_EQ(failure_of([] { _lenient_field(json(3), "k"); }), Kind::type);
    EXPECT_EQ(_lenient_field(json{{"a", 1}}, "k"), nullptr);
}

}  // namespace
}  // namespace varnix
