// The pre-trade evidence of an order read from the fake platform with the real page readers, in the
// binary's one headless Chromium: B0 from stable reads of the balance display, the payout and the
// panel's asset and expiry for the snapshot, and the expected balances of a stake of 10.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/pageclient/page_client_component.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "page/page_components.hpp"
#include "page/trade_configuration.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/tradeworks/page_readers.hpp"
#include "trading/tradeworks/trade_history_reads.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

class BalanceEvidenceOnPage : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        PageComponents components;
        components.client = make_page_client_component();
        components.trade_configuration =
            std::make_shared<TradeConfigurationComponent>(tradeform::make_trade_configuration_component());
        register_page_components(components);
        server_->account().set_balance(100.0);
        reset(json{{"feed", "paused"}, {"keepAccount", true}});
    }

    BalanceWindow page_window(std::vector<json>& events) {
        BalanceWindow window;
        window.trade_session_id = "S";
        window.trade_percent = 0.92;
        BrowserSession& driver = ChromiumEnvironment::browser();
        window.operations.read_account_balance = [&driver](double timeout, int retries) {
            return read_account_balance(driver, timeout, retries);
        };
        window.operations.read_trade_configuration_state = [&driver](double timeout) {
            return read_trade_configuration_state(driver, timeout);
        };
        window.operations.read_broker_payout_percentage = [&driver](double timeout, int retries) {
            return read_broker_payout_percentage(driver, timeout, retries);
        };
        window.operations.log_trade_session_event = [&events](std::string_view type, std::string_view, const json& data,
                                                              std::string_view) {
            events.push_back(json{{"event_type", type}, {"data", data}});
        };
        window.operations.begin_balance_reconciliation_wait = [](SettlementCycle&) {};
        window.operations.clear_balance_reconciliation_wait = [] {};
        return window;
    }
};

TEST_F(BalanceEvidenceOnPage, PreTradeEvidenceOfAStakeOfTen) {
    std::vector<json> events;
    BalanceWindow window = page_window(events);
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
