// The pre-trade evidence of an order read from the fake platform with the real page readers, in the
// binary's one headless Chromium: B0 from stable reads of the balance display, the payout and the
// panel's asset and expiry for the snapshot, and the expected balances of a stake of 10.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/placement_page_fixture.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

class BalanceEvidenceOnPage : public PlacementOnPage<PlacementWindow> {
protected:
    void SetUp() override {
        PlacementOnPage::SetUp();
        start_case();
        w.trade_percent = 0.92;
        w.operations.begin_balance_reconciliation_wait = [](SettlementCycle&) {};
        w.operations.clear_balance_reconciliation_wait = [] {};
    }
};

TEST_F(BalanceEvidenceOnPage, PreTradeEvidenceOfAStakeOfTen) {
    BalanceWindow& window = w;
    SettlementCycle cycle(json{{"trade_id", "S:4"}, {"phase", "place_trade"}, {"direction", "call"},
                               {"placed_amount", 10.0}});
    const json payout = capture_pre_trade_payout_percentage(window, cycle);
    ASSERT_TRUE(payout.is_number()) << cycle.get("active_configuration_before").dump();
    const json sample = capture_pre_trade_balance(window, cycle);
    ASSERT_EQ(sample["stable"], true) << sample.dump();
    EXPECT_EQ(sample["balance"], 100.0);
    EXPECT_GE(sample["readings"].size(), 4u);
    EXPECT_GE(sample["sampled_at"].back().get<double>() - sample["sampled_at"].front().get<double>(), 0.75);
    EXPECT_EQ(window.trusted_balance_chain_endpoint["provenance"], "initial_broker_read");

    ASSERT_TRUE(capture_pre_placement_snapshot(window, cycle)) << cycle.get("trade_integrity").dump();
    const json snapshot = cycle.get("trade_evidence_snapshot");
    EXPECT_TRUE(snapshot["asset"].is_string()) << snapshot.dump();
    EXPECT_TRUE(snapshot["expiry"].is_string()) << snapshot.dump();
    EXPECT_EQ(snapshot["broker_balance"], 100.0);
    const double rate = payout.get<double>();
    EXPECT_DOUBLE_EQ(cycle.get("expected_loss_balance").get<double>(), 90.0);
    EXPECT_DOUBLE_EQ(cycle.get("expected_draw_balance").get<double>(), 100.0);
    EXPECT_NEAR(cycle.get("expected_win_balance").get<double>(), 100.0 + 10.0 * rate, 0.005 + 1e-9);

    // The next order inherits B0 from the chain without touching the page.
    SettlementCycle next(json{{"trade_id", "S:5"}, {"direction", "put"}, {"placed_amount", 10.0}});
    EXPECT_EQ(capture_pre_trade_balance(window, next)["read_count"], 0);
}

}  // namespace
}  // namespace varnix::test
