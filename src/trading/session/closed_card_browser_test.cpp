// Closed cards of orders placed on the fake platform, read by the page facade with the page's own
// clock, against each order's expectation: the order's card is attributed, the previous order's
// card (still first on Closed while the new order runs) is refused, and two orders alike in stake,
// payout and profit are told apart by their order numbers and times.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "page/page_components.hpp"
#include "page/trade_history.hpp"
#include "page/trades.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/session/closed_card_matching.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;

constexpr double ORDER_SECONDS = 5.0;

// The attribution as its record.
Json match_card(const Json& expectation, const Json& card, const Json& previous = nullptr, const Json& tolerance = 0.02) {
    return match_expanded_closed_trade_card(expectation, card, previous, tolerance).as_dict();
}

class ClosedCardsOfPlacedOrders : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        PageComponents components;
        components.client = make_page_client_component();
        components.trade_history = historyview::make_trade_history_component();
        register_page_components(components);
        reset({{"feed", "paused"},
               {"tradesTab", "closed"},
               {"durationSeconds", ORDER_SECONDS},
               {"amountText", "1"},
               {"balance", 100},
               {"deductionDelayMs", 0}});
    }
    void TearDown() override { register_page_components(PageComponents{}); }

    // Presses call as the placement road does and freezes the order's identity right after.
    SettlementCycle place_call(const std::string& trade_id, const char* outcome) {
        call("forceNextOutcome", Json::array({outcome}));
        const std::size_t before = call("ledger").size();
        click_call(ChromiumEnvironment::browser());
        const std::string submitted_at = integrity_now();
        const OffsetTime submitted = *parse_offset_time(submitted_at);
        SubmittedTradeIdentity::Fields f;
        f.trade_id = trade_id;
        f.asset = "EUR/USD";
        f.direction = "call";
        f.stake = 1.0;
        f.payout_percentage = 0.92;
        f.duration_raw = "00:00:05";
        f.duration_seconds = ORDER_SECONDS;
        f.submitted_at = submitted_at;
        f.expected_expiry = offset_time_text(submitted.epoch + ORDER_SECONDS, *submitted.utc_offset_seconds);
        SettlementCycle cycle(Json{{"trade_id", trade_id}});
        cycle.set("submitted_trade_identity", SubmittedTradeIdentity(f));
        EXPECT_TRUE(eventually([&] { return call("ledger").size() == before + 1; }, 3.0));
        return cycle;
    }

    // Settled on the server and shown in the page's Closed list (the page learns of it at its next
    // poll, so the first card could still be the order before).
    void wait_until_settled(std::size_t index) {
        EXPECT_TRUE(eventually(
            [&] {
                const Json ledger = call("ledger");
                return ledger.size() > index && !ledger[index]["outcome"].is_null();
            },
            ORDER_SECONDS + 5.0));
        EXPECT_TRUE(eventually([&] { return call("state")["trades"]["closed"].size() > index; }, 3.0));
    }

    // The first Closed card, with the relationship made from the page clock read beside it.
    Json read_closed_card() {
        const Json read = read_expanded_trade_card_with_diagnostics(ChromiumEnvironment::browser(), "closed", 3.0);
        EXPECT_EQ(read["acquisition"]["status"], "acquired") << read.dump();
        Json card = read["card"];
        card["broker_local_clock_relationship"] =
            establish_broker_local_clock_relationship(card["broker_page_clock"], integrity_now());
        EXPECT_EQ(card["broker_local_clock_relationship"]["usable"], true) << card.dump();
        return card;
    }

    template <class F>
    static bool eventually(F&& condition, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

Json identity_of(const Json& attribution, const Json& card) {
    return {{"closed_card_fingerprint", attribution["fingerprint"]},
            {"order_id", attribution["order_id"]},
            {"fingerprint", card.contains("fingerprint") ? card["fingerprint"] : Json(nullptr)}};
}

TEST_F(ClosedCardsOfPlacedOrders, EachOrderIsTheOneCardThatMatchesIt) {
    const SettlementCycle first = place_call("order-1", "win");
    wait_until_settled(0);
    const Json first_card = read_closed_card();
    const Json first_match = match_card(build_closed_card_expectation(first), first_card);
    ASSERT_EQ(first_match["matched"], true) << first_match.dump(1);
    EXPECT_EQ(first_match["outcome"], "win");
    EXPECT_EQ(first_match["order_id"], "1001");
    EXPECT_EQ(first_match["identity_source"], "page_order_id");
    EXPECT_EQ(first_match["timing_policy"]["policy"], "page_identity_logical_period");
    Json previous = identity_of(first_match, first_card);

    // The second order alike in stake, payout and outcome, placed a little later.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const SettlementCycle second = place_call("order-2", "win");
    const Json second_expectation = build_closed_card_expectation(second);

    // While it runs, Closed still shows the first order's card: refused for the second.
    const Json stale = match_card(second_expectation, read_closed_card(), previous);
    EXPECT_EQ(stale["matched"], false);
    EXPECT_EQ(stale["reason"], "closed_card_order_id_unchanged_since_previous_trade");

    wait_until_settled(1);
    const Json second_card = read_closed_card();
    EXPECT_EQ(second_card["displayed_payout"], first_card["displayed_payout"]);
    EXPECT_EQ(second_card["displayed_profit"], first_card["displayed_profit"]);
    const Json second_match = match_card(second_expectation, second_card, previous);
    ASSERT_EQ(second_match["matched"], true) << second_match.dump(1);
    EXPECT_EQ(second_match["outcome"], "win");
    EXPECT_EQ(second_match["order_id"], "1002");
    EXPECT_NE(second_match["fingerprint"], first_match["fingerprint"]);

    // The same card is no card of the first order: its times are the second order's.
    const Json crossed = match_card(build_closed_card_expectation(first), second_card);
    EXPECT_EQ(crossed["matched"], false);
    EXPECT_EQ(crossed["reason"], "open_time_mismatch") << crossed.dump(1);

    // A lost order: the page shows its profit as minus the stake.
    previous = identity_of(second_match, second_card);
    const SettlementCycle third = place_call("order-3", "loss");
    wait_until_settled(2);
    const Json third_card = read_closed_card();
    const Json third_match = match_card(build_closed_card_expectation(third), third_card, previous);
    ASSERT_EQ(third_match["matched"], true) << third_match.dump(1);
    EXPECT_EQ(third_match["outcome"], "loss");
    EXPECT_EQ(third_match["order_id"], "1003");
}

}  // namespace
}  // namespace varnix::test
