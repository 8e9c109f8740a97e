// The proof of orders left open on the fake platform's Closed list, read by the real trade-history
// backend: an order whose card is not the newest is proven from its own card, and an order no card
// proves is named with the refusal of the card nearest to it, or as not found.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/time_text.hpp"
#include "page/page_components.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "window/orders_left_open.hpp"
#include "window/trading_page_components.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;

// The broker clock the page holds while the cards are read.
constexpr const char* BROKER_NOW = "12:00:00";

class OrdersLeftOpenOnPage : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        register_trading_page_components();
        reset(Json{{"feed", "paused"}, {"tradesTab", "closed"}, {"cardExpandMs", 50}});
        call("holdClock", Json::array({BROKER_NOW}));
        now_ = utc_now();
    }
    void TearDown() override { register_page_components(PageComponents{}); }

    // A one-minute EUR/USD order placed `seconds_ago` (on the local clock, which the held broker
    // clock stands for as BROKER_NOW), as the journal holds its submitted record.
    Json order(const char* id, const char* direction, double stake, int seconds_ago) const {
        const auto at = now_ - std::chrono::seconds(seconds_ago);
        const std::string placed = utc_iso_text(at);
        const Json facts{{"asset", "EUR/USD"},
                         {"direction", direction},
                         {"stake", stake},
                         {"payout_percentage", 0.92},
                         {"expiry", "00:01:00"},
                         {"timeframe_seconds", 60.0},
                         {"submission_recorded_at", placed},
                         {"expected_expiry_recorded_at", utc_iso_text(at + std::chrono::seconds(60))}};
        return Json{{"journal_event", "trade_submitted"},
                    {"trade_id", id},
                    {"trade_evidence_snapshot", facts},
                    {"submitted_trade_identity",
                     Json{{"trade_id", id}, {"direction", direction}, {"stake", stake}, {"submitted_at", placed}}}};
    }

    // A closed one-minute card on top of the list, opened at the broker's `open` ("11:58:00").
    void closed_card(int order_id, const char* direction, double stake, const char* open, const char* close,
                     const char* result = "win") {
        call("addClosedTrade", Json::array({Json{{"orderId", order_id},
                                                 {"direction", direction},
                                                 {"stake", stake},
                                                 {"openTime", open},
                                                 {"closingTime", close},
                                                 {"timeframe", "00:01:00"},
                                                 {"result", result}}}));
    }

    UtcTime now_;
};

struct Settled {
    std::string trade_id;
    std::string card_order_id;
};

// Cards above the order's own on the list: hand orders of another direction and stake and a later
// order of the same; below it an order that closed before it was placed. More than one read's
// cards above it are walked through too; the walk ends at a card that closed before the order.
TEST_F(OrdersLeftOpenOnPage, TheWalkDownTheClosedListProvesAnOrderFromItsOwnCard) {
    const struct {
        const char* name;
        // The list from its oldest card: B closed before the order, O its own, L a later order,
        // H a hand order.
        const char* cards;
        std::vector<const char*> orders;
        std::vector<Settled> settled;
        std::vector<std::string> reasons;  // of each order after the look ("" when proven)
    } cases[] = {
        {"its own card under newer ones", "BOLH", {"s:1"}, {{"s:1", "1002"}}, {""}},
        {"its own card the newest", "BO", {"s:1"}, {{"s:1", "1002"}}, {""}},
        {"its own card under more than one read", "BOLHHHHHH", {"s:1"}, {{"s:1", "1002"}}, {""}},
        {"an empty list", "", {"s:1"}, {}, {"closed_card_not_found"}},
        // The later order's card agrees with it on most fields: its refusal is named.
        {"cards read and none its own", "BLH", {"s:1"}, {}, {"open_time_mismatch"}},
        {"the walk ends at a card closed before it", "OBHHHHH", {"s:1"}, {}, {"open_time_mismatch"}},
        {"one card proves one order", "O", {"s:1", "s:2"}, {{"s:1", "1002"}}, {"", "closed_card_not_found"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset(Json{{"feed", "paused"}, {"tradesTab", "closed"}, {"cardExpandMs", 50}});
        call("holdClock", Json::array({BROKER_NOW}));
        now_ = utc_now();
        int hand = 1100;
        for (const char* card = c.cards; *card != 0; ++card) {
            if (*card == 'B') closed_card(1001, "call", 1.0, "11:50:00", "11:51:00");
            if (*card == 'O') closed_card(1002, "call", 1.0, "11:58:00", "11:59:00");
            if (*card == 'L') closed_card(1003, "call", 1.0, "11:58:40", "11:59:40", "loss");
            if (*card == 'H') closed_card(++hand, "put", 2.0, "11:58:30", "11:59:30");
        }
        std::vector<OrderLeftOpen> orders;
        for (const char* id : c.orders) orders.push_back(OrderLeftOpen{order(id, "call", 1.0, 120), {}, 0.0, "closed_card_not_found"});
        std::vector<Settled> settled;
        std::set<std::string> proving_cards;
        prove_orders_from_closed_list(browser(), orders, proving_cards,
                                      [&](OrderLeftOpen& order, const Json& card, const Json& verdict) {
                                          EXPECT_EQ(verdict.value("outcome", ""), "win");
                                          settled.push_back({order.submitted["trade_id"].get<std::string>(),
                                                             card.value("order_id", "")});
                                          return true;
                                      });
        ASSERT_EQ(settled.size(), c.settled.size());
        for (std::size_t i = 0; i < settled.size(); ++i) {
            EXPECT_EQ(settled[i].trade_id, c.settled[i].trade_id);
            EXPECT_EQ(settled[i].card_order_id, c.settled[i].card_order_id);
        }
        for (std::size_t i = 0; i < orders.size(); ++i) {
            SCOPED_TRACE(orders[i].submitted["trade_id"].get<std::string>());
            if (c.reasons[i].empty()) {
                EXPECT_EQ(orders[i].outcome, std::optional<std::string>("win"));
                EXPECT_NEAR(orders[i].realized_trade_profit, 0.92, 1e-9);
            } else {
                EXPECT_FALSE(orders[i].outcome);
                EXPECT_EQ(orders[i].reason, c.reasons[i]);
            }
        }
        EXPECT_EQ(proving_cards.size(), c.settled.size());
    }
}

// An order whose proof is refused where it is recorded stays unproven with why, and its card
// proves no other order.
TEST_F(OrdersLeftOpenOnPage, AnOrderWhoseSettlementIsNotRecordedStaysUnproven) {
    closed_card(1002, "call", 1.0, "11:58:00", "11:59:00");
    std::vector<OrderLeftOpen> orders{OrderLeftOpen{order("s:1", "call", 1.0, 120), {}, 0.0, "closed_card_not_found"}};
    std::set<std::string> proving_cards;
    prove_orders_from_closed_list(browser(), orders, proving_cards, [](OrderLeftOpen& order, const Json&, const Json&) {
        order.reason = "late_settlement_not_journalled";
        return false;
    });
    EXPECT_FALSE(orders.front().outcome);
    EXPECT_EQ(orders.front().reason, "late_settlement_not_journalled");
    EXPECT_TRUE(proving_cards.empty());
}

}  // namespace
}  // namespace varnix::test
