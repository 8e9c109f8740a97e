/*
 * Checks the rules that depend on the JSON shape of a cycle: which values under the identity key
 * count as an identity, how its fields take precedence, and where projected keys land. The first
 * test is a table of small cycles read through submitted_value; the second projects an identity
 * and compares the resulting key order.
 */
#include "foundation/submitted_trade_facts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// What only the JSON form decides: when a cycle holds an identity, and how a partial one reads.
TEST(SubmittedValueJsonForm, AnIdentityIsARecordUnderItsKey) {
    struct Case {
        const char* name;
        Json cycle;
        const char* field;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"null identity: the cycle answers", {{"submitted_trade_identity", nullptr}, {"placed_amount", 3}}, "placed_amount", 3},
        {"text identity: the cycle answers", {{"submitted_trade_identity", "x"}, {"placed_amount", 3}}, "placed_amount", 3},
        {"partial identity: a missing field is null", {{"submitted_trade_identity", {{"trade_id", "t"}}}, {"placed_amount", 3}},
         "placed_amount", nullptr},
        {"partial identity: its own field", {{"submitted_trade_identity", {{"stake", 4}}}, {"placed_amount", 3}},
         "placed_amount", 4},
        {"identity: keys it does not answer", {{"submitted_trade_identity", {{"stake", 4}}}, {"outcome", "win"}},
         "outcome", "win"},
    };
    for (const auto& c : cases) {
        // The fallback "default" is not expected in any case. For the partial identity this
        // matters: the absent stake must read as null, neither as the fallback nor as the cycle's
        // own 3.
        EXPECT_EQ(submitted_value(c.cycle, c.field, "default"), c.expected) << c.name;
    }
    EXPECT_EQ(submitted_identity_field("placement_time_period"), "selection_key");
    EXPECT_EQ(submitted_identity_field("duration_seconds"), "duration_seconds");
    EXPECT_EQ(submitted_identity_field("outcome"), std::nullopt);
    EXPECT_TRUE(submitted_identity_dict("not a record").is_null());
    // The extra key is dropped and the 18 absent fields are filled with null, which makes 19.
    EXPECT_EQ(submitted_identity_dict(Json{{"stake", 4}, {"extra", 1}}).size(), 19u);
}

TEST(ProjectSubmittedTradeJsonForm, AppendsTheLegacyKeysInTableOrderThenTheSnapshot) {
    Json cycle = {{"submitted_trade_identity", {{"stake", 4}, {"duration_raw", "M1"}}}, {"placed_amount", 9}};
    ASSERT_TRUE(project_submitted_trade(cycle));
    std::vector<std::string> keys;
    for (const auto& [key, value] : cycle.items()) {
        keys.push_back(key);
    }
    // placed_amount was in the cycle before, so it stays second and only its value changes. The 17
    // other legacy keys and the snapshot follow, 20 keys in all.
    std::vector<std::string> expected = {"submitted_trade_identity", "placed_amount"};
    for (const auto& [cycle_key, field] : SUBMITTED_TRADE_CYCLE_FIELDS) {
        if (cycle_key != "placed_amount") {
            expected.emplace_back(cycle_key);
        }
    }
    expected.emplace_back("trade_evidence_snapshot");
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(cycle["placed_amount"], 4);
    EXPECT_EQ(cycle["trade_evidence_snapshot"]["expiry"], "M1");

    Json without = {{"placed_amount", 9}};
    EXPECT_FALSE(project_submitted_trade(without));
    EXPECT_EQ(without, (Json{{"placed_amount", 9}}));
}

}  // namespace
}  // namespace varnix
