#include "foundation/record_fields.hpp"

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// record_of gives what a record built from pairs gives: the same keys in the same order, the same
// number types, nested records, and the first value of a key given twice.
TEST(RecordOf, BuildsWhatARecordOfPairsBuilds) {
    const Json shared{{"b", 2}, {"a", 1}};
    const std::string text = "text";
    const struct {
        const char* name;
        std::function<Json()> made;
        Json expected;
    } cases[] = {
        {"scalars of every kind",
         [&] {
             return record_of({{"int", 3}, {"unsigned", std::uint64_t{4}}, {"float", 2.5}, {"whole float", 90.0},
                               {"bool", false}, {"null", nullptr}, {"literal", "x"}, {"string", text}});
         },
         Json{{"int", 3}, {"unsigned", std::uint64_t{4}}, {"float", 2.5}, {"whole float", 90.0},
              {"bool", false}, {"null", nullptr}, {"literal", "x"}, {"string", text}}},
        {"records and lists, borrowed and made in place",
         [&] { return record_of({{"z", shared}, {"list", Json::array({1, "two"})}, {"nested", {{"k", 1}}}}); },
         Json{{"z", shared}, {"list", Json::array({1, "two"})}, {"nested", {{"k", 1}}}}},
        {"a key given twice keeps its first value",
         [&] { return record_of({{"k", 1}, {"other", 2}, {"k", 3}}); },
         Json{{"k", 1}, {"other", 2}, {"k", 3}}},
        {"no fields", [&] { return record_of({}); }, Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json made = c.made();
        EXPECT_EQ(made.dump(), c.expected.dump());
        EXPECT_TRUE(made.is_object());
        for (auto m = made.begin(), e = c.expected.begin(); m != made.end() && e != c.expected.end(); ++m, ++e)
            EXPECT_EQ(m->type(), e->type()) << m.key();
    }
}

// A value handed over is taken as it is; a value only lent is copied and stays with its owner.
TEST(RecordOf, TakesWhatIsHandedOverAndCopiesWhatIsLent) {
    Json handed = Json::array({1, 2, 3});
    const Json* first = &handed[0];
    Json lent = Json::array({4, 5});
    const Json record = record_of({{"handed", std::move(handed)}, {"lent", lent}});
    EXPECT_EQ(&record["handed"][0], first) << "the handed-over list was copied";
    EXPECT_EQ(lent, Json::array({4, 5}));
    EXPECT_NE(&record["lent"][0], &lent[0]);
}

}  // namespace
}  // namespace varnix
