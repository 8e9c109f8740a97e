// The fake platform's account on its own: settlement arithmetic, faults and the views it gives.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/fake_platform/fake_platform_account.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;

// Fields not named here keep the defaults of Faults. A test that reads the balance straight after
// a press sets delays(0), because a fresh account holds the stake back: the last test but for its
// own settings finds a deductionDelayMs of 100.
FakePlatformAccount::Faults delays(int deduction, int credit = 0, int card = 0, int ignored = 0) {
    FakePlatformAccount::Faults faults;
    faults.deduction_delay_ms = deduction;
    faults.credit_delay_ms = credit;
    faults.closed_card_delay_ms = card;
    faults.ignored_presses = ignored;
    return faults;
}

// Builds the body a page sends with a press, at a payout of 92 percent: a stake of 10 wins 9.2 and
// brings 19.2 back. The card's orderId is null, so the account numbers the order itself. Tests
// overwrite single keys of the result for their own case.
Json order(const char* direction, double stake, double open_price) {
    return Json{{"url", "http://127.0.0.1/en/demo-trade"},
                {"asset", "EUR/USD"},
                {"symbol", "EURUSD"},
                {"direction", direction},
                {"stake", stake},
                {"expiry", "00:01:00"},
                {"expirySeconds", 60},
                {"payoutPercent", 92},
                {"openPrice", open_price},
                {"digits", 5},
                {"card", Json{{"orderId", nullptr}, {"asset", "EUR/USD"}, {"stake", stake}}}};
}

TEST(FakePlatformAccountTest, SettlesByPriceAndCreditsStakePlusProfitOrTheStake) {
    struct Case {
        const char* direction;
        double close;
        // Empty leaves the outcome to the closing price against the open price; a value wins over
        // the price.
        std::optional<std::string> forced;
        const char* outcome;
        double balance;
        double payout;
        double profit;
        const char* closing_text;
    };
    // Each case starts at 1000 and stakes 10, so 990 is left while the order is open. A win then
    // adds 19.2 for 1009.2, a draw adds the stake for 1000, and a loss adds nothing. With 5 digits
    // one tick is 0.00001, so a forced win of a call opened at 1.1 closes at 1.10001 though 1.0
    // was passed in.
    const Case cases[] = {
        {"call", 1.1001, {}, "win", 1009.2, 19.2, 9.2, "1.10010"},
        {"call", 1.0999, {}, "loss", 990, 0, -10, "1.09990"},
        {"call", 1.1, {}, "draw", 1000, 10, 0, "1.10000"},
        {"put", 1.0999, {}, "win", 1009.2, 19.2, 9.2, "1.09990"},
        {"put", 1.1001, {}, "loss", 990, 0, -10, "1.10010"},
        {"put", 1.1, {}, "draw", 1000, 10, 0, "1.10000"},
        // A forced outcome moves the closing price one tick the outcome's way.
        {"call", 1.0, std::string("win"), "win", 1009.2, 19.2, 9.2, "1.10001"},
        {"put", 1.2, std::string("win"), "win", 1009.2, 19.2, 9.2, "1.09999"},
        {"call", 1.2, std::string("loss"), "loss", 990, 0, -10, "1.09999"},
        {"put", 1.2, std::string("draw"), "draw", 1000, 10, 0, "1.10000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + " " + c.outcome);
        // A new account for each case keeps its ledger and its closed cards at one entry, which
        // the index 0 below relies on.
        FakePlatformAccount account;
        account.reset(1000);
        account.set_faults(delays(0));
        account.force_next_outcome(c.forced);
        const Json placed = account.place(order(c.direction, 10, 1.1));
        // A refused press would leave no order number to read, so the test stops here instead of
        // going on.
        ASSERT_EQ(placed["placed"], true);
        EXPECT_DOUBLE_EQ(account.balance(), 990);
        const auto id = placed["orderId"].get<std::int64_t>();
        EXPECT_EQ(account.order(id)->settled_profit, std::nullopt) << "open";
        EXPECT_EQ(account.settle(id, c.close), c.outcome);
        // The second settlement comes before the balance check on purpose: if it paid again, a win
        // would show 1028.4 instead of 1009.2.
        EXPECT_EQ(account.settle(id, c.close), std::nullopt) << "settled once";
        EXPECT_DOUBLE_EQ(account.balance(), c.balance);

        const Json view = account.view();
        ASSERT_EQ(view["closed"].size(), 1u);
        EXPECT_TRUE(view["opened"].empty());
        const Json& card = view["closed"][0];
        EXPECT_EQ(card["orderId"], id);
        // Payout and profit are compared exactly, while the balance is allowed the rounding of
        // EXPECT_DOUBLE_EQ. The account has to arrive at the same double as the literal 9.2, so a
        // change in the order of its arithmetic can fail here.
        EXPECT_EQ(card["payout"], c.payout);
        EXPECT_EQ(card["profit"], c.profit);
        EXPECT_EQ(card["closingPrice"], c.closing_text);
        EXPECT_EQ(card["status"], "closed");
        EXPECT_EQ(account.order(id)->outcome, c.outcome);
        // The same profit has to appear in three places: on the card, in the order record and in
        // the ledger's JSON.
        EXPECT_EQ(account.order(id)->settled_profit, c.profit);
        EXPECT_EQ(account.ledger_json()[0]["settledProfit"], c.profit);
    }
}

// Three sources can decide an outcome, and this fixes their order: the forced one, then the
// script, then the price. The forced draw uses up no entry of the script, so four settlements give
// draw, loss, win and the price's win.
TEST(FakePlatformAccountTest, ScriptedOutcomesComeOneASettlementAfterAForcedOne) {
    FakePlatformAccount account;
    account.reset(1000);
    account.set_faults(delays(0));
    account.script_outcomes({"loss", "win"});
    // Forced after the script was set, yet used before it: the kind of request decides, not which
    // came first.
    account.force_next_outcome("draw");
    std::vector<std::string> outcomes;
    for (int i = 0; i < 4; ++i) {
        const auto id = account.place(order("call", 10, 1.1))["orderId"].get<std::int64_t>();
        // An order that did not settle becomes "?" in the list, so the comparison below shows at
        // which position it went wrong.
        outcomes.push_back(account.settle(id, 1.2).value_or("?"));
    }
    // Then the price decides again: 1.2 above 1.1 wins a call.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"draw", "loss", "win", "win"}));
    // The view carries reloads as a running count, so the reset further down leaves it at 1 while
    // the payouts are emptied.
    EXPECT_EQ(account.view()["reloads"], 0);
    account.request_page_reload();
    account.set_asset_payout("EURUSD", 70);
    account.choose_asset("GBPUSD");
    const Json view = account.view();
    EXPECT_EQ(view["reloads"], 1);
    EXPECT_EQ(view["payouts"], (Json{{"EURUSD", 70.0}}));
    EXPECT_EQ(view["assetChoice"], (Json{{"serial", 1}, {"symbol", "GBPUSD"}}));
    account.reset();
    EXPECT_EQ(account.view()["payouts"], Json::object()) << "a fresh account pays as the page does";
    EXPECT_EQ(account.view()["reloads"], 1) << "a page never reloads for a reset";
}

// Only the clock moves between the paired checks. Each sleep of 200 ms leaves 50 ms of margin over
// the 150 ms delays; bringing the two closer makes the test depend on the machine's load.
TEST(FakePlatformAccountTest, DelaysHoldMoneyAndCardsBackUntilTheirTime) {
    FakePlatformAccount account;
    account.reset(100);
    account.set_faults(delays(150, 150, 150));
    // A stake of 1.25 at 92 percent gives a profit of exactly 1.15, so the balance goes 100,
    // 98.75, then 98.75 + 1.25 + 1.15 = 101.15.
    const auto id = account.place(order("call", 1.25, 1.1))["orderId"].get<std::int64_t>();
    EXPECT_DOUBLE_EQ(account.balance(), 100) << "the stake has not left yet";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_DOUBLE_EQ(account.balance(), 98.75);

    // The outcome is returned at once; the delays hold back only the credit and the card's move to
    // Closed.
    ASSERT_EQ(account.settle(id, 1.2), "win");
    EXPECT_DOUBLE_EQ(account.balance(), 98.75);
    Json view = account.view();
    EXPECT_EQ(view["opened"].size(), 1u) << "the card stays in Opened until its time";
    EXPECT_TRUE(view["closed"].empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_DOUBLE_EQ(account.balance(), 101.15) << "the stake and 1.15 of profit";
    view = account.view();
    EXPECT_TRUE(view["opened"].empty());
    EXPECT_EQ(view["closed"][0]["profit"], 1.15);
}

TEST(FakePlatformAccountTest, ClosedCardsHiddenOrKeptFirst) {
    FakePlatformAccount account;
    account.reset(100);
    account.set_faults(delays(0));
    // Both orders stake 1: the first wins 0.92 and the second loses 1, which gives the 99.92
    // checked at the end.
    const auto first = account.place(order("call", 1, 1.1))["orderId"].get<std::int64_t>();
    ASSERT_EQ(account.settle(first, 1.2), "win");
    const auto second = account.place(order("call", 1, 1.1))["orderId"].get<std::int64_t>();
    ASSERT_EQ(account.settle(second, 1.0), "loss");
    EXPECT_EQ(account.view()["closed"][0]["orderId"], second) << "newest first";

    // The older card stays on top until the pin is taken away with nullopt, after which newest
    // first applies again.
    account.keep_closed_card_first(first);
    EXPECT_EQ(account.view()["closed"][0]["orderId"], first);
    account.keep_closed_card_first(std::nullopt);
    EXPECT_EQ(account.view()["closed"][0]["orderId"], second);

    // The second order is settled already, so hiding has to work on a card that is in the closed
    // list, not just on one still to come.
    account.configure(Json{{"hideClosedCard", second}});
    const Json view = account.view();
    ASSERT_EQ(view["closed"].size(), 1u);
    EXPECT_EQ(view["closed"][0]["orderId"], first);
    EXPECT_TRUE(view["opened"].empty()) << "a hidden card shows nowhere once settled";
    EXPECT_DOUBLE_EQ(account.balance(), 100 + 0.92 - 1) << "money moves as before";
}

TEST(FakePlatformAccountTest, IgnoredPressesPlaceNothingAndHandShownTradesStayOutOfTheLedger) {
    FakePlatformAccount account;
    account.reset();
    // The fourth argument is the number of presses to ignore; the delays are zero so that the
    // final balance can be read without waiting.
    account.set_faults(delays(0, 0, 0, 2));
    EXPECT_EQ(account.place(order("call", 1, 1.1))["placed"], false);
    EXPECT_EQ(account.place(order("call", 1, 1.1))["placed"], false);
    // Order numbers of a fresh account begin at 1001, so getting 1001 here shows that the two
    // ignored presses used up no number.
    EXPECT_EQ(account.place(order("put", 1, 1.1))["orderId"], 1001);
    EXPECT_EQ(account.ledger().size(), 1u);

    // A trade shown by hand may bring its own number, and the counter jumps past it: 1001, then
    // 2000 as given, then 2001 for the card without one.
    const Json shown = account.add_trade(Json{{"card", Json{{"orderId", 2000}, {"stake", 3}}}});
    EXPECT_EQ(shown["orderId"], 2000);
    EXPECT_EQ(account.add_trade(Json{{"card", Json::object()}})["orderId"], 2001) << "numbers go on after a given one";
    const Json closed = account.close_trade(Json{{"orderId", 2000}, {"card", Json{{"stake", 3}, {"status", "closed"}}}});
    EXPECT_EQ(closed["closedTrade"]["orderId"], 2000);
    // A trade can be closed once; asking again answers a null closedTrade instead of a second
    // card.
    EXPECT_TRUE(account.close_trade(Json{{"orderId", 2000}, {"card", Json::object()}})["closedTrade"].is_null());
    EXPECT_EQ(account.ledger().size(), 1u);
    EXPECT_EQ(account.settle(2001, 1.2), std::nullopt) << "a hand-shown trade is not settled by price";
    // Only the placed put took its stake of 1. The hand-shown trade has a stake of 3 on its card,
    // and none of that touched the balance.
    EXPECT_DOUBLE_EQ(account.balance(), FakePlatformAccount::DEFAULT_BALANCE - 1);
    // The two presses set as faults are used up by now, so this refusal comes from the new request
    // alone.
    account.ignore_next_press();
    EXPECT_EQ(account.place(order("put", 1, 1.1))["placed"], false);
}

// The offer moves as the press lands: that one order is placed and settled at the new payout.
TEST(FakePlatformAccountTest, APayoutMovedAtThePressSettlesThatOrderAtIt) {
    FakePlatformAccount account;
    account.reset(1000);
    account.set_faults(delays(0));
    account.move_payout_at_next_press(91);
    Json moved = order("call", 1, 1.1);
    // The order says 92 both at its top level and on its card, so the moved payout of 91 has to
    // replace both for the checks below to hold.
    moved["card"]["payoutPercent"] = 92;
    const auto first = account.place(moved)["orderId"].get<std::int64_t>();
    const auto second = account.place(order("call", 1, 1.1))["orderId"].get<std::int64_t>();
    EXPECT_EQ(account.settle(first, 1.2), "win");
    EXPECT_EQ(account.settle(second, 1.2), "win");
    EXPECT_EQ(account.order(first)->payout_percent, 91);
    EXPECT_EQ(account.order(first)->settled_profit, 0.91);
    EXPECT_EQ(account.order(second)->settled_profit, 0.92) << "used once";
    // Both stakes came back, so what remains is the two profits: 1000 + 0.91 + 0.92.
    EXPECT_DOUBLE_EQ(account.balance(), 1001.83);
    // Index 1 is the first order, because the newest card comes first.
    EXPECT_EQ(account.view()["closed"][1]["payoutPercent"], 91) << "the card shows the payout it was placed at";
    // The same one-press move reached by JSON, as the configure endpoint of the server passes it
    // on.
    account.configure(Json{{"nextPressPayout", 80}});
    const auto third = account.place(order("call", 1, 1.1))["orderId"].get<std::int64_t>();
    EXPECT_EQ(account.order(third)->payout_percent, 80);
}

// A broker settles on its side: an order no page settles is settled by the server a grace after
// its expiry, at the market's price at the expiry as the pages reported it (a later report does
// not count), or at its open price when the server knows no price of its market.
TEST(FakePlatformAccountTest, TheServerSettlesWhatNoPageSettlesAtTheMarketsPriceAtExpiry) {
    FakePlatformAccount account;
    account.reset(1000);
    account.set_faults(delays(0));
    Json reported = order("call", 10, 1.1);
    reported["expirySeconds"] = 1;
    Json unknown = order("put", 10, 1.3);
    unknown["symbol"] = "GBPUSD";
    unknown["expirySeconds"] = 1;
    // Taken before the orders are placed, so that it is a lower bound for their arrival and the
    // check on settled_at_ms cannot fail by a few milliseconds.
    const auto placed_at = FakePlatformAccount::now_ms();
    account.place(reported);
    account.place(unknown);
    // Only EURUSD gets a price. GBPUSD is left unreported to bring about the fallback to the open
    // price.
    account.report_quotes(Json{{"EURUSD", 1.1002}});
    // This wait has to end after the expiry of 1000 ms but before the grace is over, and both
    // waits together, 2150 ms, have to outlast expiry plus grace. A change of
    // SERVER_SETTLEMENT_GRACE_MS needs these two numbers looked at again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1150));
    account.report_quotes(Json{{"EURUSD", 1.0}});  // after the expiry: not the closing price
    EXPECT_FALSE(account.ledger()[0].outcome) << "settled before its grace ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    const auto settled = account.ledger();
    ASSERT_EQ(settled.size(), 2u);
    // The call opened at 1.1 closes at 1.1002 and wins. The 1.0 reported after the expiry would
    // have made it a loss.
    EXPECT_EQ(settled[0].outcome, "win");
    EXPECT_EQ(settled[0].closing_price, 1.1002);
    EXPECT_EQ(settled[0].settled_profit, 9.2);
    EXPECT_EQ(settled[1].outcome, "draw") << "no price known: the open price";
    EXPECT_EQ(settled[1].closing_price, 1.3);
    for (const auto& o : settled) {
        ASSERT_TRUE(o.settled_at_ms);
        EXPECT_GE(*o.settled_at_ms, placed_at + 1000 + FakePlatformAccount::SERVER_SETTLEMENT_GRACE_MS);
    }
    const Json view = account.view();
    EXPECT_TRUE(view["opened"].empty());
    EXPECT_EQ(view["closed"].size(), 2u);
    EXPECT_DOUBLE_EQ(account.balance(), 1009.2);  // the win's stake and profit, the draw's stake back
}

// Money from outside the orders reaches the balance and leaves the ledger as it was: a loss stays
// a loss of its stake, whatever else was credited with it.
TEST(FakePlatformAccountTest, OutsideCreditsMoveTheBalanceOnlyAndAreKeptApart) {
    FakePlatformAccount account;
    account.reset(1000);
    account.set_faults(delays(0));
    account.credit_from_outside(5);
    EXPECT_DOUBLE_EQ(account.balance(), 1005);
    // Waits for the next settlement, whatever its outcome, and is paid into the balance together
    // with it.
    account.credit_from_outside_at_next_settlement(1.92);
    const auto lost = account.place(order("call", 1, 1.1))["orderId"].get<std::int64_t>();
    EXPECT_DOUBLE_EQ(account.balance(), 1004) << "the credit waits for the settlement";
    EXPECT_EQ(account.settle(lost, 1.0), "loss");
    // 1004 + 0 for the loss + 1.92 = 1005.92, the same as 1004 + 1.92 for a won stake of 1 at 92
    // percent. The balance alone cannot tell the two apart, which is why the settled profit is
    // checked next.
    EXPECT_DOUBLE_EQ(account.balance(), 1005.92) << "the loss lands with the outside credit: a win's balance";
    EXPECT_EQ(account.order(lost)->settled_profit, -1);
    const auto won = account.place(order("call", 1, 1.1))["orderId"].get<std::int64_t>();
    EXPECT_EQ(account.settle(won, 1.2), "win");
    EXPECT_DOUBLE_EQ(account.balance(), 1006.84) << "used once";
    const auto credits = account.outside_credits();
    ASSERT_EQ(credits.size(), 2u);
    EXPECT_DOUBLE_EQ(credits[0].amount, 5);
    EXPECT_DOUBLE_EQ(credits[1].amount, 1.92);
    EXPECT_EQ(account.ledger().size(), 2u);
    account.reset(1000);
    EXPECT_TRUE(account.outside_credits().empty());
}

// The offer falls as an order closes: the settled order's pair pays less from its time on, once,
// and a reset drops what is still to come.
TEST(FakePlatformAccountTest, APayoutDropAfterTheNextSettlementComesOnceOnTheSettledPair) {
    FakePlatformAccount account;
    account.reset(1000);
    account.set_faults(delays(0));
    // The second argument is the wait in milliseconds after the settlement; zero makes the new
    // payout show in the very next view.
    account.drop_payout_after_next_settlement(70, 0);
    const auto first = account.place(order("call", 1, 1.1))["orderId"].get<std::int64_t>();
    EXPECT_EQ(account.view()["payouts"], Json::object()) << "nothing before the settlement";
    ASSERT_EQ(account.settle(first, 1.2), "win");
    EXPECT_EQ(account.view()["payouts"], (Json{{"EURUSD", 70.0}}));
    // Puts the payout back to 92, so a drop that was applied a second time would be seen as 70.
    account.set_asset_payout("EURUSD", 92);
    const auto second = account.place(order("call", 1, 1.1))["orderId"].get<std::int64_t>();
    ASSERT_EQ(account.settle(second, 1.2), "win");
    EXPECT_EQ(account.view()["payouts"], (Json{{"EURUSD", 92.0}})) << "used once";

    // An hour cannot pass within the test, so this drop is still waiting when the reset comes.
    account.drop_payout_after_next_settlement(60, 3600 * 1000);
    const auto third = account.place(order("call", 1, 1.1))["orderId"].get<std::int64_t>();
    ASSERT_EQ(account.settle(third, 1.2), "win");
    EXPECT_EQ(account.view()["payouts"], (Json{{"EURUSD", 92.0}})) << "not before its time";
    account.reset(1000);
    EXPECT_EQ(account.view()["payouts"], Json::object());
}

// The page learns the address its next press moves to from the view; the press that used it
// clears it.
TEST(FakePlatformAccountTest, ThePathOfTheNextPressIsShownUntilAPressTakesIt) {
    FakePlatformAccount account;
    account.reset(1000);
    EXPECT_TRUE(account.view()["faults"]["nextPressPath"].is_null());
    account.change_path_at_next_press("/en/real-trade");
    EXPECT_EQ(account.view()["faults"]["nextPressPath"], "/en/real-trade");
    // The account does not move the page itself: the order has to report the address it was
    // pressed at, and that address is what the ledger keeps as page_url.
    Json moved = order("call", 1, 1.1);
    moved["url"] = "http://127.0.0.1/en/real-trade";
    const auto placed = account.place(moved);
    // The answer to a press carries the faults as they stand after it, so the page sees the path
    // gone without asking for the view again.
    EXPECT_TRUE(placed["faults"]["nextPressPath"].is_null());
    EXPECT_EQ(account.ledger().front().page_url, "http://127.0.0.1/en/real-trade");
}

TEST(FakePlatformAccountTest, WildNumbersFromThePageAreClampedNotConverted) {
    FakePlatformAccount account;
    account.reset();
    // 1e300 fits no integer type, and converting such a double directly is undefined in C++. The
    // numbers have to be limited while they are still doubles.
    Json wild = order("call", 1, 1.1);
    wild["expirySeconds"] = 1e300;
    wild["digits"] = -1e300;
    wild["card"]["orderId"] = 1e300;
    const Json placed = account.place(wild);
    EXPECT_EQ(account.ledger().at(0).expiry_seconds, 86400);
    // The limit is one day, 86400 seconds, and it carries through to the card: expiresAt lies
    // 86400000 ms after the arrival.
    EXPECT_EQ(placed["opened"][0]["expiresAt"].get<std::int64_t>() - account.ledger().at(0).arrived_at_ms, 86400000);
    // A number that names no order answers a null outcome; it is no error.
    EXPECT_EQ(account.settle_request(Json{{"orderId", 1e300}, {"closingPrice", 1.2}})["outcome"], nullptr);
    // A delay below zero becomes 0 and one too large becomes a day in milliseconds. Keys that were
    // not sent keep their value, as the deduction delay of 100 shows.
    EXPECT_EQ(account.configure(Json{{"creditDelayMs", -1e300}, {"closedCardDelayMs", 1e300}})["faults"],
              (Json{{"deductionDelayMs", 100}, {"creditDelayMs", 0}, {"closedCardDelayMs", 86400000},
                    {"nextOutcome", nullptr}, {"ignorePresses", 0}, {"nextPressPath", nullptr},
                    {"outageAtStakeEntryMs", 0}}));
    EXPECT_EQ(account.add_trade(Json{{"card", Json{{"orderId", -5}}}})["orderId"], 0);
}

}  // namespace
}  // namespace varnix::test
