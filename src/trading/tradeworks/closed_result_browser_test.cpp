// Closed-result resolution and the finance-row read against the real trade-history backend on the
// fake platform: the row's display texts as the page writes them, a lost trade included.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "page/page_components.hpp"
#include "page/view_ownership.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/tradeworks/trade_history_reads.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

class ClosedResultOnPage : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        PageComponents components;
        components.client = make_page_client_component();
        components.trade_history = historyview::make_trade_history_component();
        register_page_components(components);
        call_platform(*tab_, "reset", json::array({json{{"feed", "paused"}, {"tradesTab", "closed"}}}));
    }
    void TearDown() override { register_page_components(PageComponents{}); }
    BrowserSession& browser() { return ChromiumEnvironment::browser(); }
};

json row_of(const std::string& stake, const std::string& payout, const std::string& profit) {
    return {{"stake", stake}, {"payout", payout}, {"profit", profit}};
}

struct ClosedCase {
    const char* name;
    json trade;
    std::optional<double> trade_amount;
    double payout;
    double profit;
    json outcome;
    const char* verification;
};

class ClosedResultCases : public ClosedResultOnPage, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedResultCases, TheLatestClosedRowBecomesAnUnattributedResult) {
    const ClosedCase& c = GetParam();
    call_platform(*tab_, "addClosedTrade", json::array({c.trade}));
    call_platform(*tab_, "setTradesTab", json::array({"opened"}));  // resolution must bring Closed forward

    const json result = resolve_latest_closed_trade_result(browser(), c.trade_amount);

    ASSERT_TRUE(result.is_object());
    EXPECT_DOUBLE_EQ(result["payout"].get<double>(), c.payout);
    EXPECT_DOUBLE_EQ(result["profit"].get<double>(), c.profit);
    EXPECT_EQ(result["outcome"], c.outcome);
    EXPECT_EQ(result["verification"], c.verification);
    EXPECT_EQ(result["verified"], false);
    EXPECT_EQ(result["source"], "history");
    EXPECT_EQ(call_platform(*tab_, "state", json::array())["trades"]["tab"], "closed");
}

INSTANTIATE_TEST_SUITE_P(
    Trades, ClosedResultCases,
    ::testing::Values(
        ClosedCase{"Win", {{"stake", 1}, {"payoutPercent", 92}, {"result", "win"}}, 1.0, 1.92, 0.92, "win",
                   "history_latest_without_attribution"},
        ClosedCase{"StakeOfAnotherOrder", {{"stake", 1}, {"payoutPercent", 92}, {"result", "win"}}, 2.0, 1.92, 0.92,
                   nullptr, "result_stake_mismatch"},
        // The page writes the loss as "-$1": it must read as a loss of 1, never a win.
        ClosedCase{"Loss", {{"stake", 1}, {"result", "loss"}}, 1.0, 0.0, -1.0, "loss",
                   "history_latest_without_attribution"},
        ClosedCase{"Draw", {{"stake", 5}, {"result", "draw"}}, 5.0, 5.0, 0.0, "draw",
                   "history_latest_without_attribution"}),
    [](const ::testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

TEST_F(ClosedResultOnPage, MetadataIsTheDisplayedRow) {
    call_platform(*tab_, "addClosedTrade", json::array({json{{"stake", 1}, {"payoutPercent", 92}, {"result", "win"}}}));
    const json metadata = capture_trade_metadata(browser());
    ASSERT_TRUE(metadata.is_object());
    EXPECT_EQ(metadata["stake"], "$1");
    EXPECT_EQ(metadata["payout"], "$1.92");
    EXPECT_EQ(metadata["profit"], "$0.92");
}

// The real history backend, counting the finance-row reads the readers make.
class ClosedResultReads : public ClosedResultOnPage {
protected:
    void SetUp() override {
        ClosedResultOnPage::SetUp();
        auto history = std::make_shared<TradeHistoryComponent>(*historyview::make_trade_history_component());
        auto real_read = history->read_current_trade_finance;
        history->read_current_trade_finance = [this, real_read](BrowserSession& b, double timeout) {
            ++finance_reads;
            return real_read(b, timeout);
        };
        PageComponents components;
        components.client = make_page_client_component();
        components.trade_history = history;
        register_page_components(components);
    }
    std::string tab() { return call_platform(*tab_, "state", json::array())["trades"]["tab"]; }
    int finance_reads = 0;
};

TEST_F(ClosedResultReads, MetadataEqualToTheNewestRowIsVerified) {
    call_platform(*tab_, "addClosedTrade", json::array({json{{"stake", 1}, {"payoutPercent", 92}, {"result", "win"}}}));
    const json metadata = capture_trade_metadata(browser());
    finance_reads = 0;
    const json result = get_history_closed_trade_result(browser(), metadata);
    EXPECT_EQ(result, (json{{"payout", 1.92}, {"profit", 0.92}, {"verified", true},
                            {"verification", "history_matched_open_trade"}}));
    EXPECT_EQ(finance_reads, 1);
    EXPECT_EQ(tab(), "opened");
    EXPECT_EQ(get_history_closed_trade_payout(browser(), metadata), 1.92);
}

TEST_F(ClosedResultReads, MetadataThatNeverMatchesFallsBackToTheLatestRowAfterFiveReads) {
    call_platform(*tab_, "addClosedTrade", json::array({json{{"stake", 2}, {"result", "loss"}}}));
    const json result = get_history_closed_trade_result(browser(), row_of("$1", "$1.92", "$0.92"));
    // A lost trade's row: no payout to show a stake, and no outcome until something infers one.
    EXPECT_EQ(result, (json{{"payout", 0.0}, {"profit", -2.0}, {"verified", false},
                            {"verification", "history_latest_without_metadata"}}));
    EXPECT_EQ(finance_reads, 6);  // five attempts, then the fallback's own read
    EXPECT_EQ(tab(), "opened");
}

TEST_F(ClosedResultReads, NoRetriesReadTheLatestRowAtOnce) {
    call_platform(*tab_, "addClosedTrade", json::array({json{{"stake", 1}, {"result", "draw"}}}));
    const json result = get_history_closed_trade_result(browser(), row_of("$1", "$1.92", "$0.92"), 0, false);
    EXPECT_EQ(result["verification"], "history_latest_without_metadata");
    EXPECT_EQ(result["payout"], 1.0);
    EXPECT_EQ(finance_reads, 1);
    EXPECT_EQ(tab(), "closed");
    EXPECT_EQ(wait_for_trade_finance_view(browser())["stake"], "$1");

    EXPECT_EQ(_get_latest_closed_trade_result(browser())["verified"], false);
    EXPECT_EQ(tab(), "opened");
    // Opened holds no trade, so no finance row shows there.
    EXPECT_TRUE(wait_for_trade_finance_view(browser(), 0.2).is_null());
}

// While a Closed validation owns the view, the move back to Opened is refused: neither the matched
// row nor the fallback's row may be handed out with the view left on Closed.
TEST_F(ClosedResultReads, ARefusedReturnToOpenedYieldsNoResult) {
    call_platform(*tab_, "addClosedTrade", json::array({json{{"stake", 1}, {"payoutPercent", 92}, {"result", "win"}}}));
    const json metadata = capture_trade_metadata(browser());
    json diagnostics = json::object();
    closed_validation_view(browser(), diagnostics, [&] {
        finance_reads = 0;
        EXPECT_TRUE(get_history_closed_trade_result(browser(), metadata, 2).is_null());
        EXPECT_EQ(finance_reads, 3);  // two matching reads, then the fallback's
        EXPECT_TRUE(_get_latest_closed_trade_result(browser()).is_null());
        // Without the move back, both still read.
        EXPECT_EQ(get_history_closed_trade_result(browser(), metadata, 2, false)["verified"], true);
        EXPECT_EQ(_get_latest_closed_trade_result(browser(), false)["payout"], 1.92);
    });
    EXPECT_EQ(tab(), "closed");
}

TEST_F(ClosedResultOnPage, NoClosedTradeGivesNoResult) {
    EXPECT_TRUE(resolve_latest_closed_trade_result(browser(), 1.0).is_null());
}

}  // namespace
}  // namespace varnix::test
