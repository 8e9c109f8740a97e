#include "trading/session/settlement_cycle.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

TEST(SettlementKeyTables, HaveTheirSizes) {
    EXPECT_EQ(CYCLE_FIELDS.size(), 113u);
    EXPECT_EQ(CONTROLLER_FIELDS.size(), 53u);
    EXPECT_EQ(FRESHNESS_FIELDS.size(), 23u);
    EXPECT_EQ(COLLECTION_FIELDS.size(), 8u);
    EXPECT_EQ(LIVENESS_FIELDS.size(), 10u);
}

}  // namespace
}  // namespace varnix
