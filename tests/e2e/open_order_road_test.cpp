// An order open when the program is closed or ends: the close that waits for it, and the next
// start that finds an order a killed program left open and proves it from the page's Closed list.
// Every run ends with the checks of every case.
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/e2e/road_test.hpp"
#include "tests/e2e/session_checks.hpp"
#include "tests/e2e/session_road.hpp"

namespace varnix::e2e {
namespace {

// 15-second orders: open long enough for the close and its question.
const Json KELDA_FIFTEEN{{"TRADE_CAPITAL", "50"},
                         {"TARGET_PROFIT", "1"},
                         {"PAYOUT_ALERT_THRESHOLD", "80"},
                         {"TIME_PERIOD", "S15"}};
const Json FIFTEEN_SECOND_ORDERS{{"durationSeconds", 15}};
// The sessions' 3-second orders, which follow each other faster than a user answers.
const Json KELDA_SHORT_ORDERS{
    {"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "1"}, {"PAYOUT_ALERT_THRESHOLD", "80"}, {"TIME_PERIOD", "S3"}};

class OpenOrderRoad : public SessionRoad {
  public:
    test::FakePlatformAccount& account() { return road->platform().account(); }

    // The session's first order placed, journalled and still open. The window knows of the order
    // once its record's append has returned (after the line, the summary's refresh): a moment later.
    void until_an_order_is_open() {
        ASSERT_TRUE(
            wait_until([&] { return !account().ledger().empty() && journal_count("trade_submitted") > 0; },
                       SESSION_LIMIT))
            << describe(road->events());
        std::this_thread::sleep_for(milliseconds(1500));
        ASSERT_FALSE(account().ledger().front().outcome) << "the order settled at once";
    }

    // The trading window's close request until its exit question shows.
    void ask_to_close() {
        const auto trading = road->x().find_window(plan_.title);
        ASSERT_TRUE(trading);
        ASSERT_TRUE(wait_until(
            [&] {
                if (road->x().find_window("Close Trading Window"))
                    return true;
                road->x().request_close(*trading);
                return road->x().wait_for_window("Close Trading Window", seconds(10)).has_value();
            },
            LOAD_ALLOWANCE))
            << "no exit question";
        screenshot(*road, road->x().find_window("Close Trading Window"), label_ + "_exit_question");
    }
};

// The window closed with an order open and the question's default, "Wait for the Order": the
// program waits for the order's settlement and proof as Stop does, journals its outcome, ends the
// session "application_closed" and only then closes the window.
TEST_F(OpenOrderRoad, TheCloseWaitsForTheOpenOrderWhenAsked) {
    open_road("open_order_CloseAndWait", KELDA, 0, KELDA_FIFTEEN, FIFTEEN_SECOND_ORDERS);
    account().script_outcomes({"win", "win", "win"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(until_an_order_is_open());
    ASSERT_NO_FATAL_FAILURE(ask_to_close());
    ASSERT_FALSE(account().ledger().front().outcome) << "the order settled before the question";
    ASSERT_TRUE(answer_with_return(*road, "Close Trading Window")) << "the question stayed";
    ASSERT_TRUE(
        wait_until([&] { return logged("application_close_waiting_for_open_orders") == 1; }, seconds(10)));
    EXPECT_EQ(journal_count("session_ended"), 0) << "the session ended under its open order";
    const auto launcher = road->x().wait_for_window(LAUNCHER, STOP_SETTLE_LIMIT + seconds(30));
    ASSERT_TRUE(launcher) << "the launcher is not back; " << describe(road->events());
    EXPECT_TRUE(account().ledger().front().outcome) << "the window went before the order settled";
    EXPECT_EQ(logged("application_close_open_orders_settled"), 1);
    EXPECT_EQ(account().ledger().size(), 1u) << "an order after the close";
    const auto files = read_run_files(road->storage_root());
    ASSERT_EQ(files.events("session_ended").size(), 1u);
    EXPECT_EQ(files.events("session_ended").front().value("stop_reason", ""), "application_closed");
    check();
    ASSERT_TRUE(close_and_confirm(*road, *launcher, "Exit Varnix Launcher"));
    const auto code = varnix->wait_for_exit(seconds(60));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

// "Wait for the Order" while money from outside reaches the balance with the order's settlement (the
// balance contradicts the order's own credit): the window closes only once the order's result is
// journalled (by the session, or by the window's proof from the Closed list once the session ended
// without it); when neither proves it, the window stays and says why, and the order is left for
// the next start.
TEST_F(OpenOrderRoad, TheCloseWaitEndsInTheRecordedResultOrSaysWhy) {
    open_road("open_order_CloseWaitAndOutsideCredit", KELDA, 0, KELDA_FIFTEEN, FIFTEEN_SECOND_ORDERS);
    account().script_outcomes({"win", "win", "win"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(until_an_order_is_open());
    account().credit_from_outside_at_next_settlement(5.0);
    ASSERT_NO_FATAL_FAILURE(ask_to_close());
    ASSERT_TRUE(answer_with_return(*road, "Close Trading Window")) << "the question stayed";
    std::optional<WindowBox> launcher;
    std::optional<WindowBox> told;
    ASSERT_TRUE(wait_until(
        [&] {
            launcher = road->x().find_window(LAUNCHER);
            told = road->x().find_window("Order Result Not Recorded");
            return launcher || told;
        },
        STOP_SETTLE_LIMIT + seconds(60)))
        << describe(road->events());
    const auto files = read_run_files(road->storage_root());
    std::size_t proven = 0;
    for (const auto& record : files.events("cycle_completed")) proven += record.value("result_verified", false);
    // Or proven by the window after its session ended, as its session's late settlement.
    const std::size_t proven_late = files.events("trade_settled_late").size();
    if (launcher) {
        proven += proven_late;
        EXPECT_EQ(proven, 1u) << "the window went without the order's result";
        check();
        ASSERT_TRUE(close_and_confirm(*road, *launcher, "Exit Varnix Launcher"));
        ASSERT_TRUE(varnix->wait_for_exit(seconds(60)));
        return;
    }
    EXPECT_EQ(proven + proven_late, 0u);
    screenshot(*road, told, label_ + "_told");
    EXPECT_TRUE(road->x().find_window(plan_.title)) << "the window went while it said why";
    // The order's own reconciliation alert may stand in front of it.
    std::this_thread::sleep_for(seconds(1));
    answer_questions();
    ASSERT_TRUE(close_window("Order Result Not Recorded", seconds(5)));
    check(CaseShape{/*outcomes_required=*/false});
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The close asked while 3-second orders go on, and the question left open for some orders' time:
// no order is placed while it waits (an answer to close would close that order away), Cancel lets
// the session go on, and Stop ends it with every order proven.
TEST_F(OpenOrderRoad, NoOrderIsPlacedWhileTheCloseQuestionWaits) {
    open_road("open_order_CloseQuestionWaits", KELDA, 0, KELDA_SHORT_ORDERS);
    account().script_outcomes({"win", "loss", "win", "loss", "win", "loss", "win", "loss"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_TRUE(wait_until([&] { return journal_count("cycle_completed") >= 1; }, SESSION_LIMIT))
        << describe(road->events());
    ASSERT_NO_FATAL_FAILURE(ask_to_close());
    // An order the worker was pressing as the question opened may still arrive.
    std::this_thread::sleep_for(seconds(2));
    const std::size_t asked_at = account().ledger().size();
    std::this_thread::sleep_for(seconds(12));
    EXPECT_EQ(account().ledger().size(), asked_at) << "orders placed while the close question waited";
    const auto question = road->x().find_window("Close Trading Window");
    ASSERT_TRUE(question) << "the question went by itself";
    ASSERT_TRUE(wait_until(
        [&] {
            if (const auto shown = road->x().find_window("Close Trading Window")) road->x().press_key(*shown, "Escape");
            return road->x().wait_until_gone("Close Trading Window", seconds(2));
        },
        seconds(20)))
        << "Escape did not cancel the question";
    ASSERT_TRUE(wait_until([&] { return account().ledger().size() > asked_at; }, SESSION_LIMIT))
        << "no order after Cancel; " << describe(road->events());
    EXPECT_EQ(logged("application_close_cancelled"), 1);
    ASSERT_NO_FATAL_FAILURE(run_to_stop([&] { return account().ledger().size() > asked_at; }));
    check();
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The close asked just as an order is pressed (its stake entered, the press to come) and answered
// at once with Return: whichever question shows, the window never goes with an order in flight.
// A close that came before the press holds it (the plain question, the window closes with no
// order open); one that came after waits for the order's record and asks about it, and Return's
// "Wait for the Order" closes the window only once that order's result is journalled.
TEST_F(OpenOrderRoad, TheCloseAnsweredAtOnceDuringAPressNeverClosesOnTheOrder) {
    open_road("open_order_CloseAtThePress", KELDA, 0, KELDA_SHORT_ORDERS);
    account().script_outcomes({"win", "loss", "win", "loss", "win", "loss", "win", "loss"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_TRUE(wait_until([&] { return journal_count("cycle_completed") >= 1; }, SESSION_LIMIT))
        << describe(road->events());
    // The next order's stake is on the page: its press follows within moments.
    const int entered = logged("trade_amount_entered");
    ASSERT_TRUE(wait_until([&] { return logged("trade_amount_entered") > entered; }, SESSION_LIMIT))
        << describe(road->events());
    const auto trading = road->x().find_window(plan_.title);
    ASSERT_TRUE(trading);
    ASSERT_TRUE(close_and_confirm(*road, *trading, "Close Trading Window")) << "no exit question";
    const auto launcher = road->x().wait_for_window(LAUNCHER, STOP_SETTLE_LIMIT + seconds(30));
    ASSERT_TRUE(launcher) << "the launcher is not back; " << describe(road->events());
    // What the books hold as the window went: every order the platform took, journalled and proven.
    const auto ledger = account().ledger();
    const auto files = read_run_files(road->storage_root());
    EXPECT_EQ(files.events("trade_submitted").size(), ledger.size()) << "an order the journal does not know of";
    for (const auto& order : ledger) EXPECT_TRUE(order.outcome) << "the window went before an order settled";
    std::size_t proven = 0;
    for (const auto& record : files.events("cycle_completed")) proven += record.value("result_verified", false);
    EXPECT_EQ(proven, ledger.size()) << "an order without its proven result as the window went";
    const bool asked_about_the_order = logged("application_close_waiting_for_open_orders") == 1;
    EXPECT_EQ(logged("application_close_open_orders_settled"), asked_about_the_order ? 1 : 0);
    std::cout << "close at the press: " << (asked_about_the_order ? "waited for the order" : "held the press")
              << ", orders " << ledger.size() << "\n";
    check();
    ASSERT_TRUE(close_and_confirm(*road, *launcher, "Exit Varnix Launcher"));
    const auto code = varnix->wait_for_exit(seconds(60));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

// Pause pressed with an order open: no new order goes out, the Stop stays the user's, and the
// pause is in force as soon as that order's result is recorded ("Trading Paused" shows then, not
// at some later point of the loop); Stop then ends the session with that one order proven.
TEST_F(OpenOrderRoad, APauseWithAnOrderOpenIsInForceOnceItsResultIsRecorded) {
    open_road("open_order_PauseWithAnOrderOpen", KELDA, 0, KELDA_FIFTEEN, FIFTEEN_SECOND_ORDERS);
    account().script_outcomes({"win", "win", "win"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(until_an_order_is_open());
    // The compact view's Pause (the session folds the window).
    ASSERT_TRUE(press_control(*road, plan_.title, 0xBFDBFE, [&] { return logged("trade_pause_requested") >= 1; }))
        << describe(road->events());
    shot("pausing");
    ASSERT_FALSE(account().ledger().front().outcome) << "the order settled before the Pause";
    const auto paused = road->x().wait_for_window("Trading Paused", STOP_SETTLE_LIMIT);
    ASSERT_TRUE(paused) << "the pause never came; " << describe(road->events());
    EXPECT_EQ(logged("trade_pause_without_open_order"), 1);
    EXPECT_TRUE(account().ledger().front().outcome) << "paused before the order settled";
    std::size_t proven = 0;
    for (const auto& record : read_run_files(road->storage_root()).events("cycle_completed"))
        proven += record.value("result_verified", false);
    EXPECT_EQ(proven, 1u) << "paused before the order's result was recorded";
    screenshot(*road, paused, label_ + "_paused");
    ASSERT_TRUE(answer_with_return(*road, "Trading Paused"));
    // Paused: no order for a while, however long the user stays.
    std::this_thread::sleep_for(seconds(8));
    EXPECT_EQ(account().ledger().size(), 1u) << "an order during the pause";
    ASSERT_NO_FATAL_FAILURE(press_stop());
    EXPECT_EQ(account().ledger().size(), 1u) << "an order after Stop";
    check();
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// Started again after a kill with an order open whose card the Closed list does not show: Start
// waits while that order is being proven (the window says so, naming it), and once its expiry and
// the Closed-list wait have passed without proof asks whether to start anyway. No order goes out
// before the user's answer.
TEST_F(OpenOrderRoad, AStartOverAnOrderLeftOpenWaitsForItsProofThenAsks) {
    open_road("open_order_StartOverAnOrderLeftOpen", KELDA, 0, KELDA_FIFTEEN, FIFTEEN_SECOND_ORDERS);
    account().script_outcomes({"win", "win", "win"});
    case_questions_ = {Question{"Orders Left Open", std::nullopt, 0.88, 28}};
    ASSERT_NO_FATAL_FAILURE(reach_trading_window("first"));
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(until_an_order_is_open());
    account().hide_closed_card(account().ledger().front().order_id);
    varnix->kill_now();
    road->kill_browsers();
    ASSERT_TRUE(wait_until([&] { return account().ledger().front().outcome.has_value(); }, seconds(60)))
        << "the platform did not settle the order";

    ASSERT_NO_FATAL_FAILURE(reach_trading_window("second"));
    ASSERT_TRUE(wait_until([&] { return logged("orders_left_open_found") >= 1; }, seconds(30)))
        << describe(road->events());
    ASSERT_TRUE(press_control(*road, plan_.title, START_GREEN,
                              [&] { return road->x().find_window("Waiting for an Order Left Open").has_value(); }))
        << describe(road->events());
    screenshot(*road, road->x().find_window("Waiting for an Order Left Open"), label_ + "_waiting");
    ASSERT_TRUE(answer_with_return(*road, "Waiting for an Order Left Open"));
    // No order while the first one is unproven, up to the question.
    const auto asked = [&] {
        EXPECT_EQ(account().ledger().size(), 1u) << "an order over the unproven one";
        return road->x().find_window("Order Left Open Unproven").has_value();
    };
    ASSERT_TRUE(wait_until(asked, seconds(120))) << describe(road->events());
    EXPECT_EQ(logged("order_left_open_unresolved"), 1);
    EXPECT_EQ(account().ledger().size(), 1u);
    screenshot(*road, road->x().find_window("Order Left Open Unproven"), label_ + "_question");
    ASSERT_TRUE(answer_with_return(*road, "Order Left Open Unproven"));
    ASSERT_TRUE(wait_until(
        [&] {
            answer_questions();
            return account().ledger().size() >= 2;
        },
        SESSION_LIMIT))
        << "no session after the user chose to start; " << describe(road->events());
    EXPECT_EQ(logged("trade_start_over_unproven_orders_left_open"), 1);
    ASSERT_NO_FATAL_FAILURE(press_stop());
    const auto counts = check(CaseShape{/*outcomes_required=*/false});
    EXPECT_EQ(counts.unproven, 1);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// TERM (a log-out, Ctrl+C's kin) with an order open: the run waits for the order's settlement and
// proof as Stop does, says so on the terminal, and then ends with 143.
TEST_F(OpenOrderRoad, TermWithAnOrderOpenWaitsForIt) {
    open_road("open_order_TermAndWait", KELDA, 0, KELDA_FIFTEEN, FIFTEEN_SECOND_ORDERS);
    account().script_outcomes({"win", "win", "win"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(until_an_order_is_open());
    ::kill(varnix->pid(), SIGTERM);
    ASSERT_TRUE(wait_until([&] { return logged("application_exit_signal_waiting_for_open_orders") == 1; },
                           seconds(20)))
        << describe(road->events());
    const auto code = varnix->wait_for_exit(STOP_SETTLE_LIMIT + seconds(60));
    ASSERT_TRUE(code) << "varnix did not end after the order";
    EXPECT_EQ(*code, 128 + SIGTERM);
    EXPECT_TRUE(account().ledger().front().outcome);
    EXPECT_EQ(account().ledger().size(), 1u) << "an order after TERM";
    std::ifstream terminal(road->work_dir() / "varnix.log", std::ios::binary);
    const std::string said((std::istreambuf_iterator<char>(terminal)), std::istreambuf_iterator<char>());
    std::string direction = account().ledger().front().direction;
    for (auto& letter : direction)
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    EXPECT_NE(
        said.find("[VARNIX] OPEN ORDER | Waiting for the open order (" + direction + " 1.00, expires at "),
        std::string::npos)
        << said;
    const auto files = read_run_files(road->storage_root());
    ASSERT_EQ(files.events("session_ended").size(), 1u);
    EXPECT_EQ(files.events("session_ended").front().value("stop_reason", ""), "application_closed");
    check();
}

// TERM with an order open whose Closed card moves seconds after the settlement (the first look at
// the Closed list finds the card not moved yet): the run keeps proving it as the close's wait
// does, records its result, says so on the terminal and only then ends.
TEST_F(OpenOrderRoad, TermWithAnOrderWhoseCardMovesLateWaitsForItsProof) {
    open_road("open_order_TermAndLateCard", KELDA, 0, KELDA_FIFTEEN, FIFTEEN_SECOND_ORDERS);
    account().script_outcomes({"win", "win", "win"});
    auto faults = account().faults();
    faults.closed_card_delay_ms = 8000;
    account().set_faults(faults);
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(until_an_order_is_open());
    ::kill(varnix->pid(), SIGTERM);
    const auto code = varnix->wait_for_exit(STOP_SETTLE_LIMIT + seconds(60));
    ASSERT_TRUE(code) << "varnix did not end after the order";
    EXPECT_EQ(*code, 128 + SIGTERM);
    ASSERT_TRUE(account().ledger().front().outcome);
    EXPECT_EQ(account().ledger().size(), 1u) << "an order after TERM";
    const auto files = read_run_files(road->storage_root());
    std::size_t proven = 0;
    for (const auto& record : files.events("cycle_completed")) proven += record.value("result_verified", false);
    EXPECT_EQ(proven, 1u) << "the run ended before the order's result was recorded; " << describe(road->events());
    std::ifstream terminal(road->work_dir() / "varnix.log", std::ios::binary);
    const std::string said((std::istreambuf_iterator<char>(terminal)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("[VARNIX] OPEN ORDER | The open order's result is recorded; Varnix exits."), std::string::npos)
        << said;
    check();
}

// The program killed (SIGKILL) with an order open, the order settled by the platform meanwhile,
// and the program started again: it tells the user of the order and proves it from the trading
// page's Closed list as a late settlement of its own session, or, when the order's card is not
// there, leaves it unresolved (never guessed) and says so. Cards closed after the order's (hand
// orders of another stake and another direction) do not hide it: it is proven from its own card.
// A hand order of its details placed seconds after it, which settled the other way, fits it as
// well as its own card: it stays unresolved and the user is told of both cards.
struct KilledCase {
    const char* name;
    bool card_hidden;
    bool newer_cards = false;
    bool hand_twin = false;
};

class KilledRun : public OpenOrderRoad, public ::testing::WithParamInterface<KilledCase> {
  public:
    // Two hand orders closed after the order, above its card on the Closed list: one of twice its
    // stake, one of the other direction, with its times.
    void close_hand_orders_after(std::int64_t order_id) {
        Json own;
        const Json closed = account().view()["closed"];
        for (const auto& card : closed)
            if (card.value("orderId", std::int64_t{0}) == order_id) own = card;
        ASSERT_TRUE(own.is_object()) << "the order's card is not on the Closed list";
        Json doubled = own;
        doubled["stake"] = own["stake"].get<double>() * 2;
        doubled["payout"] = own["payout"].get<double>() * 2;
        doubled["profit"] = own["profit"].get<double>() * 2;
        Json turned = own;
        turned["direction"] = own.value("direction", "") == "put" ? "call" : "put";
        for (Json card : {doubled, turned}) {
            card.erase("orderId");
            const Json added = account().add_trade(Json{{"card", card}});
            account().close_trade(Json{{"orderId", added["orderId"]}, {"card", card}});
        }
        ASSERT_EQ(account().view()["closed"].front().value("direction", ""), turned["direction"]);
    }

    // A hand order of the order's details opened 3 s after it, settled the other way, above its card.
    void close_hand_twin_after(std::int64_t order_id, bool order_won) {
        Json own;
        const Json closed = account().view()["closed"];
        for (const auto& card : closed)
            if (card.value("orderId", std::int64_t{0}) == order_id) own = card;
        ASSERT_TRUE(own.is_object()) << "the order's card is not on the Closed list";
        // "HH:MM:SS" three seconds on.
        const auto later = [](const std::string& clock) {
            int h = 0, m = 0, s = 0;
            std::sscanf(clock.c_str(), "%d:%d:%d", &h, &m, &s);
            const int t = (h * 3600 + m * 60 + s + 3) % 86400;
            char text[16];
            std::snprintf(text, sizeof text, "%02d:%02d:%02d", t / 3600, t / 60 % 60, t % 60);
            return std::string(text);
        };
        Json twin = own;
        twin.erase("orderId");
        twin["openTime"] = later(own.value("openTime", ""));
        twin["closingTime"] = later(own.value("closingTime", ""));
        const double stake = own["stake"].get<double>();
        twin["payout"] = order_won ? 0.0 : stake * (1 + own.value("payoutPercent", 0.0) / 100);
        twin["profit"] = order_won ? -stake : stake * own.value("payoutPercent", 0.0) / 100;
        const Json added = account().add_trade(Json{{"card", twin}});
        account().close_trade(Json{{"orderId", added["orderId"]}, {"card", twin}});
        ASSERT_EQ(account().view()["closed"].front().value("openTime", ""), twin["openTime"]);
    }
};

TEST_P(KilledRun, TheNextStartSettlesTheOrderFromTheClosedList) {
    const KilledCase& c = GetParam();
    open_road(std::string("open_order_") + c.name, KELDA, 0, KELDA_FIFTEEN, FIFTEEN_SECOND_ORDERS);
    account().script_outcomes({"win", "win", "win"});
    case_questions_ = {Question{"Orders Left Open", std::nullopt, 0.88, 28}};
    ASSERT_NO_FATAL_FAILURE(reach_trading_window("first"));
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(until_an_order_is_open());
    const auto order = account().ledger().front();
    if (c.card_hidden)
        account().hide_closed_card(order.order_id);
    ASSERT_FALSE(account().ledger().front().outcome) << "the order settled before the kill";
    varnix->kill_now();
    road->kill_browsers();
    ASSERT_TRUE(wait_until([&] { return account().ledger().front().outcome.has_value(); }, seconds(60)))
        << "the platform did not settle the order";
    if (c.newer_cards) {
        ASSERT_NO_FATAL_FAILURE(close_hand_orders_after(order.order_id));
    }
    if (c.hand_twin) {
        ASSERT_NO_FATAL_FAILURE(
            close_hand_twin_after(order.order_id, account().ledger().front().outcome.value_or("") == "win"));
    }
    // Not proven: its card not listed, or another that fits it as well.
    const bool unresolved = c.card_hidden || c.hand_twin;
    const auto lines_before = read_run_files(road->storage_root()).journal.size();

    ASSERT_NO_FATAL_FAILURE(reach_trading_window("second"));
    ASSERT_TRUE(wait_until([&] { return logged("orders_left_open_found") >= 1; }, seconds(30)))
        << describe(road->events());
    const std::string ending = unresolved ? "order_left_open_unresolved" : "order_left_open_settled";
    ASSERT_TRUE(wait_until([&] { return logged(ending) >= 1; }, seconds(90))) << describe(road->events());
    // The user is told: the notice names the order.
    const auto notice = road->x().wait_for_window("Orders Left Open", seconds(20));
    ASSERT_TRUE(notice) << "the user was not told";
    screenshot(*road, notice, label_ + "_notice");
    // It takes the keyboard: Return closes it.
    EXPECT_TRUE(wait_until([&] { return road->x().has_focus(*notice); }, seconds(5))) << "the notice has no keyboard focus";
    road->x().press_key_where_focused("Return");
    EXPECT_TRUE(road->x().wait_until_gone("Orders Left Open", seconds(5))) << "Return did not reach the notice";
    answer_questions();
    std::ifstream terminal(road->work_dir() / "second.log", std::ios::binary);
    const std::string said((std::istreambuf_iterator<char>(terminal)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("[VARNIX] OPEN ORDER | Varnix ended earlier before an order's result was recorded:"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(unresolved ? "tays unresolved in the records" : "proven on the Closed list"),
              std::string::npos);
    if (c.hand_twin) {
        EXPECT_NE(said.find("two cards on the trading page's Closed list fit it"), std::string::npos) << said;
        EXPECT_NE(said.find("settle it by hand"), std::string::npos) << said;
    }

    const auto files = read_run_files(road->storage_root());
    EXPECT_EQ(account().ledger().size(), 1u) << "the order was placed again";
    EXPECT_EQ(files.events("trade_submitted").size(), 1u);
    EXPECT_GE(files.journal.size(), lines_before);
    const auto late = files.events("trade_settled_late");
    if (unresolved) {
        EXPECT_TRUE(late.empty()) << "an order whose card was not found, or not told apart, was settled";
        const auto counts = check(CaseShape{/*outcomes_required=*/false});
        EXPECT_EQ(counts.unproven, 1);
    } else {
        ASSERT_EQ(late.size(), 1u);
        EXPECT_EQ(late.front().value("trade_session_id", ""),
                  files.events("trade_submitted").front().value("trade_session_id", ""));
        EXPECT_EQ(late.front().value("outcome", ""), account().ledger().front().outcome.value_or(""));
        // The session's summary ends at the balance the proven result leaves.
        const Json submitted = files.events("trade_submitted").front();
        const Json summary = files.summaries["sessions"].value(submitted.value("trade_session_id", ""), Json());
        ASSERT_TRUE(summary.is_object());
        EXPECT_NEAR(summary.value("ending_balance", -1e9),
                    submitted.value("balance", 0.0) + account().ledger().front().settled_profit.value_or(-1e9), 0.005)
            << summary.dump();
        const auto counts = check();
        EXPECT_EQ(counts.unproven, 0);
    }
    // A third start finds nothing more to tell of a settled order, and the unresolved one again.
    ASSERT_NO_FATAL_FAILURE(close_program());
    const int found = logged("orders_left_open_found");
    ASSERT_NO_FATAL_FAILURE(reach_trading_window("third"));
    std::this_thread::sleep_for(seconds(5));
    EXPECT_EQ(logged("orders_left_open_found"), found + (unresolved ? 1 : 0));
    EXPECT_EQ(read_run_files(road->storage_root()).events("trade_settled_late").size(),
              unresolved ? 0u : 1u);
    answer_questions();
    ASSERT_NO_FATAL_FAILURE(close_program());
}

INSTANTIATE_TEST_SUITE_P(Kelda, KilledRun,
                         ::testing::Values(KilledCase{"KilledWithAnOrderOpen", false},
                                           KilledCase{"KilledWithAnOrderOpenWhoseCardIsNotListed", true},
                                           KilledCase{"KilledWithAnOrderOpenUnderNewerCards", false, true},
                                           KilledCase{"KilledWithAnOrderOpenAndAHandTwin", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnix::e2e
