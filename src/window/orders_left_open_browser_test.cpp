// The proof of orders left open on the fake platform's Closed list, read by the real trade-history
// backend: an order whose card is not the newest is proven from its own card, an order no card
// proves is named with the refusal of the card nearest to it, or as not found, and an order that
// more than one card fits (a hand order of its details placed seconds after it, another order's
// card shown to the minute) is proven from none of them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/time_text.hpp"
#include "page/page_components.hpp"
#include "page/trade_history.hpp"
#include "trading/session/closed_card_matching.hpp"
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

    // A closed one-minute card on top of the list, opened at the broker's `open` ("11:58:00"),
    // its order number shown unless `order_shown` is false.
    void closed_card(int order_id, const char* direction, double stake, const char* open, const char* close,
                     const char* result = "win", bool order_shown = true) {
        call("addClosedTrade", Json::array({Json{{"orderId", order_id},
                                                 {"orderShown", order_shown},
                                                 {"direction", direction},
                                                 {"stake", stake},
                                                 {"openTime", open},
                                                 {"closingTime", close},
                                                 {"timeframe", "00:01:00"},
                                                 {"result", result}}}));
    }

    // The Closed cards as the walk reads them, newest first.
    std::vector<Json> closed_cards() {
        std::vector<Json> cards;
        for (std::size_t first = 0;; first += 5) {
            const Json read = read_expanded_trade_cards(browser(), "closed", first, 5, 5.0);
            for (const auto& card : read["cards"]) cards.push_back(card);
            if (read["cards"].empty() || cards.size() >= read.value("card_count", std::size_t{0}))
                return cards;
        }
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
        // Two orders of the same details placed together: the one card could be either's.
        {"one card that fits two orders proves neither", "O", {"s:1", "s:2"}, {}, {"closed_card_ambiguous", "closed_card_ambiguous"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset(Json{{"feed", "paused"}, {"tradesTab", "closed"}, {"cardExpandMs", 50}});
        call("holdClock", Json::array({BROKER_NOW}));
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

// The order (placed at 11:58:30) and the cards beside its own: a hand order of its details opened
// seconds after it fits it as well as its own card does, and so does an earlier order's card shown
// to the minute without an order number; a card the journal gave to another order is passed over.
// An order with more than one card that fits, or whose one card could be another order's, stays
// unproven and the notice names the cards.
TEST_F(OrdersLeftOpenOnPage, AnOrderIsProvenOnlyFromTheOneCardThatCanBeNoOtherOrders) {
    const struct {
        const char* name;
        // From the oldest card: B closed before the order, E an earlier order's card shown to the
        // minute without an order number (placed 11:58:10), O its own, T and F hand orders of its
        // details opened 2 s and 4 s after it (each a loss), P a program order of its details
        // opened 3 s after it, H a hand order of other details.
        const char* cards;
        const char* attributed;  // the cards the journal gave to other orders
        bool earlier_order_journalled;  // the journal holds the order of E, placed 11:58:10
        const char* proven_by;          // the card's order number, or null
        const char* reason;
        std::vector<std::string> named;  // the cards the notice names
    } cases[] = {
        {"a hand twin 2 s after it, above its own card", "BOTH", "", false, nullptr, "closed_card_ambiguous",
         {"opened 11:58:30, closed 11:59:30, order 1002: a win of 0.92",
          "opened 11:58:32, closed 11:59:32, order 1003: a loss of 1.00"}},
        {"a hand twin 4 s after it", "BOF", "", false, nullptr, "closed_card_ambiguous",
         {"opened 11:58:30, closed 11:59:30, order 1002: a win of 0.92",
          "opened 11:58:34, closed 11:59:34, order 1003: a loss of 1.00"}},
        {"a program twin the journal gave to its own order", "BOPH", "P", false, "1002", "", {}},
        {"an earlier order's minute card the journal gave to that order", "BEOH", "E", true, "1002", "", {}},
        {"an earlier order's minute card the journal did not give", "BEOH", "", true, nullptr, "closed_card_ambiguous",
         {"opened 11:58, closed 11:59: a win of 0.92", "opened 11:58:30, closed 11:59:30, order 1002: a win of 0.92"}},
        {"an earlier order's minute card alone", "BEH", "", true, nullptr, "closed_card_ambiguous",
         {"opened 11:58, closed 11:59: a win of 0.92"}},
        {"its own card under newer cards of other orders", "BOHHH", "", true, "1002", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset(Json{{"feed", "paused"}, {"tradesTab", "closed"}, {"cardExpandMs", 50}});
        call("holdClock", Json::array({BROKER_NOW}));
        int hand = 1100;
        for (const char* card = c.cards; *card != 0; ++card) {
            if (*card == 'B') closed_card(1001, "call", 1.0, "11:50:00", "11:51:00");
            if (*card == 'E') closed_card(1009, "call", 1.0, "11:58", "11:59", "win", false);
            if (*card == 'O') closed_card(1002, "call", 1.0, "11:58:30", "11:59:30");
            if (*card == 'T') closed_card(1003, "call", 1.0, "11:58:32", "11:59:32", "loss");
            if (*card == 'F') closed_card(1003, "call", 1.0, "11:58:34", "11:59:34", "loss");
            if (*card == 'P') closed_card(1004, "call", 1.0, "11:58:33", "11:59:33", "loss");
            if (*card == 'H') closed_card(++hand, "put", 2.0, "11:58:40", "11:59:40");
        }
        const std::vector<Json> shown = closed_cards();
        // The held broker clock stands for the local one from here on.
        now_ = utc_now();
        JournalledOrderCards journal;
        const Json own = order("s:2", "call", 1.0, 90);
        journal.placed[journalled_order_key(own)] = own["submitted_trade_identity"]["submitted_at"].get<std::string>();
        if (c.earlier_order_journalled) {
            const Json earlier = order("s:1", "call", 1.0, 110);
            journal.placed[journalled_order_key(earlier)] =
                earlier["submitted_trade_identity"]["submitted_at"].get<std::string>();
        }
        // As the cycle that settled it attributed it: by its order number when it shows one.
        for (const Json& card : shown) {
            const std::string open = card.value("open_time", "");
            const bool given = (std::string(c.attributed) == "E" && open == "11:58") ||
                               (std::string(c.attributed) == "P" && open == "11:58:33");
            if (!given) continue;
            if (card["order_id"].is_string())
                journal.attributed_order_ids.insert(card["order_id"].get<std::string>());
            else
                journal.attributed_fingerprints.insert(closed_card_fingerprint(card));
        }
        std::vector<OrderLeftOpen> orders{OrderLeftOpen{own, {}, 0.0, "closed_card_not_found"}};
        std::vector<std::string> settled_by;
        std::set<std::string> proving_cards;
        prove_orders_from_closed_list(
            browser(), orders, proving_cards,
            [&](OrderLeftOpen&, const Json& card, const Json&) {
                settled_by.push_back(card["order_id"].is_string() ? card["order_id"].get<std::string>() : "none");
                return true;
            },
            journal);
        if (c.proven_by != nullptr) {
            EXPECT_EQ(settled_by, std::vector<std::string>{c.proven_by});
            EXPECT_EQ(orders[0].outcome, std::optional<std::string>("win"));
            continue;
        }
        EXPECT_TRUE(settled_by.empty());
        EXPECT_FALSE(orders[0].outcome);
        EXPECT_EQ(orders[0].reason, c.reason);
        EXPECT_EQ(orders[0].fitting_cards.size(), c.named.size());
        EXPECT_TRUE(proving_cards.empty());
        const std::string message = orders_left_open_message(orders);
        for (const auto& named : c.named) EXPECT_NE(message.find("    " + named + "\n"), std::string::npos) << message;
        EXPECT_NE(message.find("settle it by hand"), std::string::npos) << message;
    }
}

// A card that proved an order in an earlier look proves no other: an order of the same details
// placed with it is not proven from it in the next look.
TEST_F(OrdersLeftOpenOnPage, ACardThatProvedAnOrderProvesNoOtherInALaterLook) {
    closed_card(1001, "call", 1.0, "11:50:00", "11:51:00");
    closed_card(1002, "call", 1.0, "11:58:00", "11:59:00");
    std::set<std::string> proving_cards;
    std::vector<std::string> settled;
    const auto settle = [&](OrderLeftOpen& order, const Json&, const Json&) {
        settled.push_back(order.submitted["trade_id"].get<std::string>());
        return true;
    };
    std::vector<OrderLeftOpen> first{OrderLeftOpen{order("s:1", "call", 1.0, 120), {}, 0.0, "closed_card_not_found"}};
    prove_orders_from_closed_list(browser(), first, proving_cards, settle);
    ASSERT_EQ(settled, std::vector<std::string>{"s:1"});
    ASSERT_EQ(proving_cards.size(), 1u);
    std::vector<OrderLeftOpen> later{OrderLeftOpen{order("s:2", "call", 1.0, 120), {}, 0.0, "closed_card_not_found"}};
    prove_orders_from_closed_list(browser(), later, proving_cards, settle);
    EXPECT_EQ(settled, std::vector<std::string>{"s:1"});
    EXPECT_FALSE(later[0].outcome);
    EXPECT_NE(later[0].reason, "closed_card_ambiguous");
    EXPECT_EQ(proving_cards.size(), 1u);
}

// An order whose card lies below the most cards a look reads is not proven from a card read
// before it, and the notice says its card lies beyond what was read.
TEST_F(OrdersLeftOpenOnPage, AnOrderWhoseCardLiesBeyondTheCardsReadIsSaidToBeSo) {
    reset(Json{{"feed", "paused"}, {"tradesTab", "closed"}, {"cardExpandMs", 0}});
    call("holdClock", Json::array({BROKER_NOW}));
    now_ = utc_now();
    closed_card(1001, "call", 1.0, "11:58:00", "11:59:00");
    for (int i = 0; i < static_cast<int>(CARDS_READ_LIMIT); ++i)
        closed_card(2000 + i, "call", 1.0, "11:58:40", "11:59:40", "loss");
    std::vector<OrderLeftOpen> orders{OrderLeftOpen{order("s:1", "call", 1.0, 120), {}, 0.0, "closed_card_not_found"}};
    std::set<std::string> proving_cards;
    prove_orders_from_closed_list(browser(), orders, proving_cards, [](OrderLeftOpen&, const Json&, const Json&) {
        ADD_FAILURE() << "proven";
        return true;
    });
    EXPECT_FALSE(orders[0].outcome);
    EXPECT_EQ(orders[0].reason, "closed_card_beyond_read");
    EXPECT_NE(orders_left_open_message(orders).find("its card lies beyond the 100 newest cards"), std::string::npos);
}

}  // namespace
}  // namespace varnix::test
