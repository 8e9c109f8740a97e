/*
 * These tests pack JSON values into the shared shape table, unpack them and compare the result
 * with the input. Every test that adopts values also releases each one and ends by checking that
 * the table is empty, so a lost or doubled claim on a shape shows up as a wrong size. The last
 * test checks that a value with a binary part is refused at packing.
 */
#include "observation/packed_json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace varnix {
namespace {

// Unpacking must give back the value itself: key order, number kinds and texts included.
TEST(PackedJson, RoundTripKeepsOrderKindsAndTexts) {
    const Json cases[] = {
        nullptr,
        true,
        Json::object(),
        Json::array(),
        Json::parse(R"({"z":1,"a":-2,"m":{"y":[],"b":{}}})"),
        Json{{"signed", std::int64_t{-5}},
             {"unsigned", std::numeric_limits<std::uint64_t>::max()},
             {"float", 1.08421},
             {"whole_float", 2.0},
             {"zero", 0}},
        Json{{"empty", ""}, {"nul", std::string("a\0b", 3)}, {"utf8", "EUR/USD – OTC"},
             {"long", std::string(300, 'x')}},
        Json{{std::string(200, 'k'), Json::array({nullptr, false, Json::array({1, "two", 3.5})})}},
    };
    PackedJsonShapes shapes;
    for (const Json& value : cases) {
        SCOPED_TRACE(value.dump());
        auto draft = pack_json(value);
        ASSERT_TRUE(draft);
        PackedJson packed = shapes.adopt(std::move(*draft));
        const Json back = packed.unpack();
        // Texts are compared because equality of JSON numbers ignores their kind: 2 equals 2.0,
        // but they dump as "2" and "2.0".
        EXPECT_EQ(back.dump(), value.dump());
        EXPECT_EQ(back.type(), value.type());
        if (value.contains("unsigned")) {
            EXPECT_TRUE(back["unsigned"].is_number_unsigned());
            EXPECT_TRUE(back["signed"].is_number_integer());
            EXPECT_TRUE(back["whole_float"].is_number_float());
        }
        shapes.release(packed);
    }
    EXPECT_EQ(shapes.size(), 0u);
}

TEST(PackedJson, ValuesOfOneShapeShareItUntilTheLastIsReleased) {
    PackedJsonShapes shapes;
    PackedJson a = shapes.adopt(*pack_json(Json{{"price", 1.0}, {"state", "numeric"}}));
    PackedJson b = shapes.adopt(*pack_json(Json{{"price", 2.5}, {"state", "null"}}));
    PackedJson c = shapes.adopt(*pack_json(Json{{"state", "numeric"}, {"price", 1.0}}));  // other order
    // Three values make two shapes: a and b share one, while c has the same keys in another order
    // and needs its own.
    EXPECT_EQ(shapes.size(), 2u);
    shapes.release(a);
    // b still uses the shape it shared with a, so nothing goes yet.
    EXPECT_EQ(shapes.size(), 2u);
    EXPECT_EQ(b.unpack(), (Json{{"price", 2.5}, {"state", "null"}}));
    shapes.release(b);
    EXPECT_EQ(shapes.size(), 1u);
    EXPECT_EQ(c.unpack().dump(), R"({"state":"numeric","price":1.0})");
    shapes.release(c);
    EXPECT_EQ(shapes.size(), 0u);
}

TEST(PackedJson, BinaryValuesHaveNoPackedForm) {
    EXPECT_FALSE(pack_json(Json{{"blob", Json::binary({1, 2, 3})}}));
}

}  // namespace
}  // namespace varnix
