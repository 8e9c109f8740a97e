#include "window/orders_left_open.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trading/session/closed_card_fixture.hpp"
#include "trading/session/closed_card_matching.hpp"
#include "window/gui_runtime_flow.hpp"
#include "window/session_lifecycle.hpp"
#include "window/test_window_host.hpp"
#include "window/trading_gui.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

Json submitted(const char* direction, double stake, const char* at) {
    return Json{
        {"journal_event", "trade_submitted"},
        {"trade_id", "s:1"},
        {"submitted_trade_identity",
         Json{{"trade_id", "s:1"}, {"direction", direction}, {"stake", stake}, {"submitted_at", at}}}};
}

TEST(OrdersLeftOpen, TheNoticeNamesEachOrderAndWhatWasFound) {
    const Json call = submitted("call", 1.0, "2026-12-24T19:23:02.120000+01:00");
    const Json put = submitted("put", 2.5, "2026-12-23T08:00:00+00:00");
    const struct {
        std::vector<OrderLeftOpen> orders;
        std::string message;
    } cases[] = {
        {{{call, "win", 0.92, ""}},
         "Varnix ended earlier before an order's result was recorded:\n"
         "  CALL 1.00 placed at 19:23:02 on 2026-12-24: a win of 0.92, proven on the Closed list and "
         "recorded with "
         "its session.\n"},
        {{{call, "loss", -1.0, ""},
          {put, std::nullopt, 0.0, "closed_card_not_found"},
          {put, "draw", 0.0, ""}},
         "Varnix ended earlier before the results of 3 orders were recorded:\n"
         "  CALL 1.00 placed at 19:23:02 on 2026-12-24: a loss of 1.00, proven on the Closed list and "
         "recorded with "
         "its session.\n"
         "  PUT 2.50 placed at 08:00:00 on 2026-12-23: not found on the trading page's Closed list; it stays "
         "unresolved in the records.\n"
         "  PUT 2.50 placed at 08:00:00 on 2026-12-23: a draw, proven on the Closed list and recorded with "
         "its "
         "session.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(orders_left_open_message(c.orders), c.message);
    // A card that was read and did not prove the order is named with why, never "not found".
    EXPECT_EQ(orders_left_open_message({{put, std::nullopt, 0.0, "open_time_mismatch"}}),
              "Varnix ended earlier before an order's result was recorded:\n"
              "  PUT 2.50 placed at 08:00:00 on 2026-12-23: not proven from the trading page's Closed list "
              "(open_time_mismatch); it stays unresolved in the records.\n");
    // More than one card that fits, or one that could be another order's: each named, to settle by hand.
    const Json own{{"open_time", "08:00:00"}, {"closing_time", "08:01:00"}, {"order_id", "1002"},
                   {"outcome", "win"}, {"realized_trade_profit", 2.3}};
    const Json twin{{"open_time", "08:00:03"}, {"closing_time", "08:01:03"}, {"order_id", "1003"},
                    {"outcome", "loss"}, {"realized_trade_profit", -2.5}};
    const Json minute{{"open_time", "08:00"}, {"closing_time", "08:01"}, {"order_id", nullptr},
                      {"outcome", "draw"}, {"realized_trade_profit", 0.0}};
    EXPECT_EQ(orders_left_open_message({{put, std::nullopt, 0.0, "closed_card_ambiguous", false, {own, twin}}}),
              "Varnix ended earlier before an order's result was recorded:\n"
              "  PUT 2.50 placed at 08:00:00 on 2026-12-23: not proven: two cards on the trading page's Closed list "
              "fit it, and Varnix cannot tell which is its own:\n"
              "    opened 08:00:00, closed 08:01:00, order 1002: a win of 2.30\n"
              "    opened 08:00:03, closed 08:01:03, order 1003: a loss of 2.50\n"
              "    It stays unresolved in the records; settle it by hand from its own card.\n");
    EXPECT_EQ(orders_left_open_message({{put, std::nullopt, 0.0, "closed_card_ambiguous", false, {minute}}}),
              "Varnix ended earlier before an order's result was recorded:\n"
              "  PUT 2.50 placed at 08:00:00 on 2026-12-23: not proven: the card on the trading page's Closed list "
              "that fits it could be another order's (one of the same details placed within the same minute), and "
              "Varnix cannot tell which:\n"
              "    opened 08:00, closed 08:01: a draw\n"
              "    It stays unresolved in the records; settle it by hand from its own card.\n");
    EXPECT_EQ(orders_left_open_message({{put, std::nullopt, 0.0, "closed_card_beyond_read"}}),
              "Varnix ended earlier before an order's result was recorded:\n"
              "  PUT 2.50 placed at 08:00:00 on 2026-12-23: not proven: its card lies beyond the 100 newest cards of "
              "the trading page's Closed list that Varnix reads; it stays unresolved in the records.\n");
}

// An order a session of this window left is told as the session's, not as an earlier run's.
TEST(OrdersLeftOpen, TheNoticeOfAnOrderTheSessionLeftSaysTheSessionEnded) {
    const Json call = submitted("call", 1.0, "2026-12-24T19:23:02.120000+01:00");
    EXPECT_EQ(orders_left_open_message({{call, "win", 0.92, "", true}}),
              "The session ended before an order's result was recorded:\n"
              "  CALL 1.00 placed at 19:23:02 on 2026-12-24: a win of 0.92, proven on the Closed list and recorded "
              "with its session.\n");
    EXPECT_EQ(orders_left_open_message({{call, "win", 0.92, "", true}, {call, "loss", -1.0, "", false}})
                  .rfind("Varnix ended earlier before the results of 2 orders were recorded:\n", 0),
              0u);
}

// A card of another order proves nothing: no outcome, whatever it shows.
TEST(OrdersLeftOpen, ACardOfAnotherOrderProvesNothing) {
    Json order = submitted("call", 1.0, "2026-12-24T19:23:02.120000+01:00");
    order["trade_evidence_snapshot"] = Json{{"asset", "EUR/USD"}, {"direction", "call"}, {"stake", 1.0}};
    for (const Json& card : {Json(nullptr), Json::object(),
                             Json{{"tab", "closed"},
                                  {"expanded", true},
                                  {"asset", "GBP/USD"},
                                  {"direction", "put"},
                                  {"stake", "$5.00"},
                                  {"displayed_payout", "$9.60"},
                                  {"displayed_profit", "+$4.60"}}}) {
        const Json verdict = prove_order_left_open(order, card);
        EXPECT_FALSE(verdict.contains("outcome")) << card.dump() << " -> " << verdict.dump();
        EXPECT_NE(verdict.value("matched", true), true);
    }
}

// The order's own card, by its page order id, shows the payout the broker took it at, unlike the
// one read before the press: the late settlement is at the card's payout, both payouts kept. A
// card without a page order id keeps the payout rule and proves nothing.
TEST(OrdersLeftOpen, ItsOwnCardByItsPageOrderIdSettlesItAtTheCardsPayout) {
    // As the journal writes it: the order's snapshot holds its frozen facts.
    const Json facts{{"asset", "EUR/USD"},
                     {"direction", "call"},
                     {"stake", 1.0},
                     {"payout_percentage", 0.92},
                     {"expiry", "00:01:00"},
                     {"timeframe_seconds", 60.0},
                     {"submission_recorded_at", testing_support::sample_local_time("12:00:13")},
                     {"expected_expiry_recorded_at", testing_support::sample_local_time("12:01:13")}};
    Json order = submitted("call", 1.0, "2026-03-02T12:00:13+00:00");
    order["trade_evidence_snapshot"] = facts;
    const struct {
        const char* name;
        Json order_id;
        const char* payout_percent;
        const char* payout;
        const char* profit;
        std::optional<std::string> outcome;  // else the reason
        double realized = 0.0;
        const char* reason = "";
        bool at_card_payout = false;
    } cases[] = {
        {"a win at the card's payout", "1001", "+89%", "$1.89", "+$0.89", "win", 0.89, "", true},
        {"a loss at the card's payout", "1001", "+89%", "$0", "-$1", "loss", -1.0, "", true},
        {"a win at the payout read", "1001", "+92%", "$1.92", "+$0.92", "win", 0.92, "", false},
        {"no page order id", nullptr, "+89%", "$1.89", "+$0.89", std::nullopt, 0.0, "payout_percent_mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json card = testing_support::sample_closed_card();
        if (!c.order_id.is_null()) card["order_id"] = c.order_id;
        card["payout_percent"] = c.payout_percent;
        card["displayed_payout"] = c.payout;
        card["displayed_profit"] = c.profit;
        const Json verdict = prove_order_left_open(order, card);
        if (!c.outcome) {
            EXPECT_FALSE(verdict.contains("outcome")) << verdict.dump();
            EXPECT_EQ(verdict["reason"], c.reason);
            continue;
        }
        ASSERT_EQ(verdict.value("outcome", Json(nullptr)), *c.outcome) << verdict.dump();
        EXPECT_DOUBLE_EQ(verdict["realized_trade_profit"].get<double>(), c.realized);
        EXPECT_EQ(verdict.contains("settlement_payout"), c.at_card_payout);
        if (c.at_card_payout) {
            EXPECT_EQ(verdict["settlement_payout"],
                      Json({{"read_before_press", 0.92}, {"card", 0.89}, {"reason", CARD_PAYOUT_REASON}}));
        }
    }
}

// A journalled order whose fields have the wrong type is still named and proves nothing; no
// field stops the look-up of the others.
TEST(OrdersLeftOpen, AnOrderRecordOfTheWrongTypesProvesNothingAndIsStillNamed) {
    const Json card{{"tab", "closed"},     {"expanded", true},           {"asset", "EUR/USD"},
                    {"direction", "call"}, {"stake", "$1.00"},           {"displayed_profit", "+$0.92"},
                    {"order_id", "1001"},  {"open_time", "19:23:02"},    {"closing_time", "19:23:17"}};
    const Json odd[] = {Json::array({1}), Json{{"a", 1}}, Json(7), Json(true), Json("text"), Json(nullptr)};
    const char* fields[] = {"trade_id", "submitted_trade_identity", "trade_evidence_snapshot", "amount",
                            "trade_session_id", "timestamp", "expected_expiry_recorded_at", "direction"};
    const char* identity_fields[] = {"trade_id", "direction", "stake", "submitted_at", "expected_expiry"};
    std::vector<Json> records;
    for (const char* field : fields)
        for (const Json& value : odd) {
            Json record = submitted("call", 1.0, "2026-12-24T19:23:02+00:00");
            record[field] = value;
            records.push_back(std::move(record));
        }
    for (const char* field : identity_fields)
        for (const Json& value : odd) {
            Json record = submitted("call", 1.0, "2026-12-24T19:23:02+00:00");
            record["submitted_trade_identity"][field] = value;
            records.push_back(std::move(record));
        }
    for (const Json& record : records) {
        SCOPED_TRACE(record.dump());
        Json verdict;
        EXPECT_NO_THROW(verdict = prove_order_left_open(record, card));
        EXPECT_TRUE(verdict.contains("matched"));
        EXPECT_NO_THROW(orders_left_open_message({{record, std::nullopt, 0.0, "closed_card_not_found"}}));
    }
}

// Start while an order an earlier run left open is being proven waits, saying so with the order
// named, and goes on by itself once it is proven; once its proof gave up Start asks, and only the
// user's OK starts the session over it.
TEST(OrdersLeftOpen, StartWaitsForTheProofOrTheUsersChoice) {
    const Json call = submitted("call", 1.0, "2026-12-24T19:23:02.120000+01:00");
    for (const bool proven : {true, false}) {
        for (const bool anyway : {true, false}) {
            if (proven && !anyway) continue;
            test::TestWindowHost host;
            host.confirmation_answers = {anyway};
            TradingGUI gui(host, nullptr, "kelda");
            int starts = 0;
            // As start_trading does: the start that waited asks again when it goes on.
            std::function<void()> start;
            start = [&] {
                if (start_allowed_over_orders_left_open(gui, start)) ++starts;
            };
            gui.orders_in_flight.left_open("s:1", call);
            start();
            EXPECT_EQ(starts, 0) << "a start over an order still being proven";
            EXPECT_EQ(std::count_if(host.calls.begin(), host.calls.end(),
                                    [](const std::string& call) {
                                        return call.rfind(std::string("notice ") + WAITING_FOR_ORDER_LEFT_OPEN_TITLE, 0) == 0 &&
                                               call.find("CALL 1.00 placed at 19:23:02") != std::string::npos;
                                    }),
                      1);
            gui.orders_in_flight.left_open_ended("s:1", proven);
            host.fire_timers();
            if (proven) {
                EXPECT_EQ(starts, 1) << "the waiting start did not go on";
                continue;
            }
            EXPECT_EQ(starts, anyway ? 1 : 0) << anyway;
            EXPECT_NE(std::find_if(host.calls.begin(), host.calls.end(),
                                   [](const std::string& call) {
                                       return call.rfind(std::string("ask ") + ORDER_LEFT_OPEN_UNPROVEN_TITLE, 0) == 0;
                                   }),
                      host.calls.end());
            EXPECT_EQ(gui.orders_in_flight.left_open_unproven().empty(), anyway);
            gui.running = false;
        }
    }
}

// A Start that waits for an order left open says so, with the order, and is withdrawn by Start
// pressed again or by Stop: no session starts once the order's proof ends. A Start pressed right
// after the Stop that withdrew it is not taken.
TEST(OrdersLeftOpen, AWaitingStartSaysSoAndIsWithdrawnByStartAgainOrStop) {
    const Json call = submitted("call", 1.0, "2026-12-24T19:23:02.120000+01:00");
    const struct {
        const char* name;
        std::function<void(TradingGUI&, const std::function<void()>&)> withdraw;
    } cases[] = {
        {"Start pressed again", [](TradingGUI&, const std::function<void()>& start) { start(); }},
        {"Stop pressed", [](TradingGUI& gui, const std::function<void()>&) { press_stop(gui); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestWindowHost host;
        double now = 100.0;
        TradingGUI gui(host, nullptr, "kelda");
        gui.clock.monotonic = [&now] { return now; };
        int starts = 0;
        std::function<void()> start;
        start = [&] {
            if (start_allowed_over_orders_left_open(gui, start)) ++starts;
        };
        gui.orders_in_flight.left_open("s:1", call);
        EXPECT_FALSE(waiting_start_text(gui));
        start();
        const auto waiting = waiting_start_text(gui);
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->caption, "Waiting for CALL 1.00\u2026");
        EXPECT_NE(waiting->tip.find("CALL 1.00 placed at 19:23:02"), std::string::npos) << waiting->tip;
        EXPECT_NE(waiting->tip.find("withdraw"), std::string::npos) << waiting->tip;
        const auto notice = std::find_if(host.calls.begin(), host.calls.end(), [](const std::string& call) {
            return call.rfind(std::string("notice ") + WAITING_FOR_ORDER_LEFT_OPEN_TITLE, 0) == 0;
        });
        ASSERT_NE(notice, host.calls.end());
        EXPECT_NE(notice->find("Start reads \"Waiting for CALL 1.00\u2026\": press it again, or Stop"), std::string::npos)
            << *notice;
        testing::internal::CaptureStdout();
        c.withdraw(gui, start);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("withdrawn"), std::string::npos) << said;
        EXPECT_FALSE(waiting_start_text(gui)) << "the window still shows a start waiting";
        gui.orders_in_flight.left_open_ended("s:1", true);
        host.fire_timers();
        EXPECT_EQ(starts, 0) << "a withdrawn start began its session once the order was proven";
        gui.running = false;
    }
}

// Stop and Start share the compact view's place: a Start pressed within a moment of the user's
// Stop is the rest of that press, not a Start; one pressed later is.
TEST(OrdersLeftOpen, AStartPressedRightAfterStopIsNotTaken) {
    const Json call = submitted("call", 1.0, "2026-12-24T19:23:02.120000+01:00");
    const struct {
        double after_stop;
        bool taken;
    } cases[] = {{0.0, false}, {START_AFTER_STOP_PRESS_IGNORED_SECONDS - 0.05, false},
                 {START_AFTER_STOP_PRESS_IGNORED_SECONDS + 0.05, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_stop);
        test::TestWindowHost host;
        double now = 100.0;
        TradingGUI gui(host, nullptr, "kelda");
        gui.clock.monotonic = [&now] { return now; };
        // An order in proof: a Start that is taken waits for it, and says so.
        gui.orders_in_flight.left_open("s:1", call);
        press_stop(gui);
        now += c.after_stop;
        start_call(gui);
        EXPECT_EQ(static_cast<bool>(gui._start_after_orders_left_open), c.taken);
        EXPECT_EQ(std::count_if(host.calls.begin(), host.calls.end(),
                                [](const std::string& call) {
                                    return call.rfind(std::string("notice ") + WAITING_FOR_ORDER_LEFT_OPEN_TITLE, 0) == 0;
                                }),
                  c.taken ? 1 : 0);
        gui.running = false;
    }
}

// While the window is still proving an order left open, the close question names it, and the
// Start that waits for it when one does; Cancel keeps the window and withdraws that Start, so no
// session starts unasked. With no order in proof (its proof over) it is the plain close question.
TEST(OrdersLeftOpen, TheCloseWhileAnOrderIsProvenNamesItAndItsCancelStartsNothing) {
    const Json call = submitted("call", 1.0, "2026-12-24T19:23:02.120000+01:00");
    const std::string after =
        "the order stays unresolved in the records; Varnix looks for its result on the trading page's Closed list "
        "when a trading window next opens. Varnix closes the browser it opened and takes you back to the plan "
        "launcher.";
    const std::string waiting =
        "Close this trading window? Start is waiting for an order an earlier run left open, whose result is not "
        "proven yet:\n  CALL 1.00 placed at 19:23:02 on 2026-12-24\n\nIf you close now, the session does not start "
        "and " + after +
        " Cancel keeps this window open and withdraws the waiting Start; press Start again to start once the order is "
        "proven.";
    const std::string looking =
        "Close this trading window? Varnix is still looking for the result of an order an earlier run left open, not "
        "proven yet:\n  CALL 1.00 placed at 19:23:02 on 2026-12-24\n\nIf you close now, " + after;
    const struct {
        const char* name;
        bool start_pressed;
        bool proven_first;
        std::string asked;
    } cases[] = {
        {"start waiting", true, false, waiting},
        {"no start pressed", false, false, looking},
        {"the order proven, the start gone on", true, true, EXIT_CONFIRM_MESSAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestWindowHost host;
        host.confirmation_answers = {false};  // Cancel: the window stays
        TradingGUI gui(host, nullptr, "kelda");
        gui.orders_in_flight.left_open("s:1", call);
        int starts = 0;
        if (c.start_pressed) {
            EXPECT_FALSE(start_allowed_over_orders_left_open(gui, [&starts] { ++starts; }));
        }
        if (c.proven_first) {
            gui.orders_in_flight.left_open_ended("s:1", true);
            host.fire_timers();
            EXPECT_EQ(starts, 1);
        }
        host.calls.clear();
        on_close(gui);
        const auto asked = std::find_if(host.calls.begin(), host.calls.end(),
                                        [](const std::string& call) { return call.starts_with("ask "); });
        ASSERT_NE(asked, host.calls.end()) << testing::PrintToString(host.calls);
        EXPECT_EQ(*asked, std::string("ask ") + EXIT_CONFIRM_TITLE + " / " + c.asked);
        // Cancelled: no session starts once the order is proven.
        if (!c.proven_first) {
            gui.orders_in_flight.left_open_ended("s:1", true);
            host.fire_timers();
            EXPECT_EQ(starts, 0) << "the cancelled close let the waiting start begin its session";
        }
        gui.running = false;
    }
}

// The window closed (or the program quitting with it) while an order left open is still being
// proven, or after its proof gave up: the terminal says it stays unproven, naming it.
TEST(OrdersLeftOpen, TheCloseSaysOnTheTerminalThatTheOrderIsStillUnproven) {
    const Json call = submitted("call", 1.0, "2026-12-24T19:23:02.120000+01:00");
    for (const bool gave_up : {false, true}) {
        SCOPED_TRACE(gave_up ? "its proof gave up" : "still in proof");
        test::TestWindowHost host;
        host.confirmation_answers = {true};
        TradingGUI gui(host, nullptr, "kelda");
        gui.orders_in_flight.left_open("s:1", call);
        if (gave_up) gui.orders_in_flight.left_open_ended("s:1", false);
        testing::internal::CaptureStdout();
        on_close(gui);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("[VARNIX] OPEN ORDER | The trading window closes with an order's result still unproven:\n"
                            "  CALL 1.00 placed at 19:23:02 on 2026-12-24\nIt stays unresolved in the records and is "
                            "looked for on the trading page's Closed list when a trading window next opens."),
                  std::string::npos)
            << said;
        gui.running = false;
    }
}

// An order the session leaves without a proven result stays the window's: it goes from open to in
// proof in one step, and the next Start waits for it or, once its proof gave up (here at once: no
// browser to read the Closed list from), asks, naming it as the last session's.
TEST(OrdersLeftOpen, AnOrderItsSessionLeftUnprovenHoldsTheNextStart) {
    test::TestWindowHost host;
    host.confirmation_answers = {false};
    TradingGUI gui(host, nullptr, "kelda");
    gui.orders_in_flight.submitted("s:1", Json{{"trade_id", "s:1"},
                                               {"direction", "call"},
                                               {"stake", 1.0},
                                               {"submitted_at", "2026-12-24T19:23:02+00:00"},
                                               {"expected_expiry", "2026-12-24T19:23:05+00:00"},
                                               {"unresolved_reason", "settlement_recovery_interrupted"}});
    start_settling_orders_left_by_session(gui);
    EXPECT_EQ(gui.orders_in_flight.count(), 0u);
    ASSERT_EQ(gui.orders_in_flight.left_open_unproven().size(), 1u);
    int starts = 0;
    EXPECT_FALSE(start_allowed_over_orders_left_open(gui, [&starts] { ++starts; }));
    EXPECT_EQ(starts, 0);
    const auto asked = std::find_if(host.calls.begin(), host.calls.end(), [](const std::string& call) {
        return call.rfind(std::string("ask ") + ORDER_LEFT_OPEN_UNPROVEN_TITLE, 0) == 0;
    });
    ASSERT_NE(asked, host.calls.end()) << testing::PrintToString(host.calls);
    EXPECT_NE(asked->find("The result of an order the last session left open could not be proven"), std::string::npos)
        << *asked;
    EXPECT_NE(asked->find("CALL 1.00 placed at 19:23:02"), std::string::npos) << *asked;
    gui.running = false;
}

// "Wait for the Order" past the session's end: while the window proves the order its session left
// unproven, the close's wait goes on; it ends settled once the order is proven, or says the
// session ended without its result, naming it, once the proof gave up.
TEST(OrdersLeftOpen, TheClosesWaitGoesOnWhileTheWindowProvesTheOrderItsSessionLeft) {
    const Json facts{{"trade_id", "s:1"},
                     {"direction", "put"},
                     {"stake", 1.0},
                     {"submitted_at", "2026-12-24T19:23:02+00:00"},
                     {"expected_expiry", "2026-12-24T19:23:17+00:00"},
                     {"unresolved_reason", "outcome_unresolved"}};
    for (const bool proven : {true, false}) {
        SCOPED_TRACE(proven ? "proven" : "not proven");
        test::TestWindowHost host;
        TradingGUI gui(host, nullptr, "kelda");
        gui.orders_in_flight.left_open_at_session_end(
            "s:1", Json{{"trade_id", "s:1"}, {"submitted_trade_identity", facts}, {"left_by_this_window", true}});
        std::optional<OpenOrderWaitEnd> ended;
        close_after_open_orders(gui, [&ended](const OpenOrderWaitEnd& end) { ended = end; });
        host.fire_timers();
        host.fire_timers();
        EXPECT_FALSE(ended) << "the wait ended while the order was still being proven";
        gui.orders_in_flight.left_open_ended("s:1", proven);
        host.fire_timers();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->how, proven ? "settled" : "session_ended");
        if (!proven) {
            ASSERT_EQ(ended->left.size(), 1u);
            EXPECT_EQ(ended->left.front().value("trade_id", ""), "s:1");
            EXPECT_NE(ended->reason.find("outcome_unresolved"), std::string::npos) << ended->reason;
        }
        gui.running = false;
    }
}

}  // namespace
}  // namespace varnix
