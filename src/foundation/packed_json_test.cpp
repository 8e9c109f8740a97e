#include "foundation/packed_json.hpp"
#include "foundation/spill_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <limits>
#include <string>
#include <vector>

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
    EXPECT_EQ(shapes.size(), 2u);
    shapes.release(a);
    EXPECT_EQ(shapes.size(), 2u);
    EXPECT_EQ(b.unpack(), (Json{{"price", 2.5}, {"state", "null"}}));
    shapes.release(b);
    EXPECT_EQ(shapes.size(), 1u);
    EXPECT_EQ(c.unpack().dump(), R"({"state":"numeric","price":1.0})");
    shapes.release(c);
    EXPECT_EQ(shapes.size(), 0u);
}

// A value whose leaves are kept outside (a spill file) unpacks from them, and only from leaves of
// its own size.
TEST(PackedJson, ShapeOnlyValueUnpacksFromLeavesKeptElsewhere) {
    PackedJsonShapes shapes;
    const Json value = Json{{"price", 1.25}, {"state", "numeric"}, {"ids", {1, nullptr, "a"}}};
    const PackedJsonDraft draft = *pack_json(value);
    PackedJson held = shapes.adopt_shape(draft);
    EXPECT_EQ(shapes.size(), 1u);
    EXPECT_EQ(held.leaf_bytes(), draft.leaves.size());
    EXPECT_EQ(held.unpack_with(draft.leaves).dump(), value.dump());
    EXPECT_THROW(held.unpack_with(draft.leaves.substr(1)), std::runtime_error);
    shapes.release(held);
    EXPECT_EQ(shapes.size(), 0u);
}

// Blocks come back from the file as written, by offset; a block beyond the end is refused; a
// cleared file starts again at offset 0.
TEST(SpillFile, BlocksComeBackByOffset) {
    SpillFile file;
    const std::string blocks[] = {"first", std::string(100000, 'x'), std::string("a\0b", 3), ""};
    std::vector<std::uint64_t> offsets;
    for (const auto& block : blocks) offsets.push_back(file.append(block).value());
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 5, 100005, 100008}));
    EXPECT_EQ(file.size(), 100008u);
    for (int i = 3; i >= 0; --i) EXPECT_EQ(file.read(offsets[i], blocks[i].size()), blocks[i]) << i;
    EXPECT_THROW(file.read(100000, 9), std::runtime_error);
    file.clear();
    EXPECT_EQ(file.size(), 0u);
    EXPECT_THROW(file.read(0, 1), std::runtime_error);
    EXPECT_EQ(file.append("again").value(), 0u);
    EXPECT_EQ(file.read(0, 5), "again");
}

// A full disk (here a file-size limit) refuses the block at its append, so the caller keeps it: no
// offset is ever given for bytes the file does not hold.
TEST(SpillFile, ABlockTheDiskRefusesIsNotTakenAsKept) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    SpillFile file;
    std::vector<std::pair<std::uint64_t, std::string>> kept;
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string block(800, static_cast<char>('a' + i % 26));
        if (const auto at = file.append(block)) {
            kept.emplace_back(*at, block);
        } else {
            ++refused;
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_GT(refused, 0);
    EXPECT_LE(file.size(), 64u * 1024u);
    for (const auto& [at, block] : kept) EXPECT_EQ(file.read(at, block.size()), block) << at;
}

TEST(PackedJson, BinaryValuesHaveNoPackedForm) {
    EXPECT_FALSE(pack_json(Json{{"blob", Json::binary({1, 2, 3})}}));
}

}  // namespace
}  // namespace varnix
