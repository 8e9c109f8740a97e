// What the session says and does at the moments the user answers it: the payout question answered
// at a payout the page no longer offers, its "Stop Trading", a Continue whose payout moves again
// before the next press, the wait for another pair (what to do, a Resume on the same pair, Stop
// while it waits) and the martingale limit's Stop and Pause.
// Every run ends with the checks of every case against the platform's ledger.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_test.hpp"
#include "tests/e2e/session_checks.hpp"
#include "tests/e2e/session_road.hpp"

namespace varnix::e2e {
namespace {

// "Switch to another currency pair" (ticked first), then Submit; "Changing Asset" asked over it.
const Question SWITCH_AT_THE_PAYOUT_QUESTION{"Percentage Changed", std::nullopt, 0.5, 40, std::nullopt,
                                             "Changing Asset"};
const Question CONFIRM_THE_ASSET_CHANGE{"Changing Asset", std::nullopt, 0.25};

const Json KELDA_TO_FIVE{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "5"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                         {"TIME_PERIOD", "S3"}};
const Json KELDA_TO_TWO{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "2"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                        {"TIME_PERIOD", "S3"}};

// The payout the active pair falls to after the first order, under the saved threshold of 80.
constexpr double DROPPED_PAYOUT = 70;

class QuestionRun : public SessionRoad {
public:
    test::FakePlatformAccount& account() { return road->platform().account(); }

    void continue_then_the_payout_moves(double moved_payout);

    // One answer to the payout question on screen: its choice and Submit, again only until the
    // program took an answer (the next question may open where this one was at once).
    bool answer_payout_question_once(const Question& question) {
        const int selected = logged("payout_decision_selected");
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto shown = road->x().wait_for_window(question.title, seconds(10));
            if (!shown) return false;
            std::this_thread::sleep_for(milliseconds(300));
            road->x().click(shown->x + static_cast<int>(shown->width * question.choice->first),
                            shown->y + question.choice->second);
            std::this_thread::sleep_for(milliseconds(200));
            road->x().click(shown->x + static_cast<int>(shown->width * question.x_share),
                            shown->y + shown->height - question.foot);
            if (wait_until([&] { return logged("payout_decision_selected") > selected; }, seconds(5))) return true;
        }
        return false;
    }

    // The operational log's size now, in bytes.
    std::streamoff log_size() const {
        std::ifstream in(storage_root() / "Logs" / "operational_log.jsonl", std::ios::binary | std::ios::ate);
        return in ? static_cast<std::streamoff>(in.tellg()) : 0;
    }

    // Until a whole line written after `from` (a byte offset) holds `text`: only the new lines are
    // read, every few milliseconds, so the moment the program logs is met at once.
    bool wait_for_log_text(const std::string& text, std::streamoff from, milliseconds limit) const {
        const auto path = storage_root() / "Logs" / "operational_log.jsonl";
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < give_up) {
            std::ifstream in(path, std::ios::binary);
            in.seekg(from);
            std::string line;
            while (in && std::getline(in, line)) {
                if (in.eof()) break;  // a line still being written
                if (line.find(text) != std::string::npos) return true;
                from += static_cast<std::streamoff>(line.size()) + 1;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    }
};

// The pair's payout falls after the first order; the user asks for another pair. The window and
// the terminal say to change it on the page and press Resume; a Resume on the same pair says the
// pair is unchanged, and the session waits again; Stop while it waits ends the session there, the
// question never comes back and no order follows.
TEST_F(QuestionRun, TheWaitForAnotherPairSaysWhatToDoAndStopThereEndsTheSession) {
    open_road("question_StopWhileWaitingForAnotherPair", KELDA, 0, KELDA_TO_FIVE);
    account().script_outcomes({"win", "win", "win"});
    account().drop_payout_after_next_settlement(70);
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_TRUE(road->x().wait_for_window("Percentage Changed", seconds(90)))
        << "no payout question after the drop; " << describe(road->events());
    ASSERT_TRUE(answer_question(*road, SWITCH_AT_THE_PAYOUT_QUESTION, seconds(5)));
    ASSERT_TRUE(answer_question(*road, CONFIRM_THE_ASSET_CHANGE, seconds(10)));

    ASSERT_TRUE(road->x().wait_for_window("Change the Currency Pair", seconds(20)))
        << "the session waits for another pair without saying so";
    EXPECT_EQ(answer_notices(), std::vector<std::string>{"Change the Currency Pair"});
    EXPECT_NE(terminal().find("[VARNIX] PAUSED | Choose another currency pair on the trading page, then press Resume."),
              std::string::npos)
        << terminal();

    // Resume without changing the pair.
    ASSERT_TRUE(press_once(RESUME_BLUE, [&] { return road->x().find_window("Currency Pair Unchanged").has_value(); },
                           seconds(20)))
        << "a Resume on the same pair said nothing";
    EXPECT_EQ(answer_notices(), std::vector<std::string>{"Currency Pair Unchanged"});
    EXPECT_NE(terminal().find("[VARNIX] PAUSED | The currency pair is unchanged (EUR/USD)."), std::string::npos)
        << terminal();
    EXPECT_FALSE(road->x().find_window("Percentage Changed")) << "asked again on the same pair";

    // Stop while it waits again.
    const int ended_before = journal_count("session_ended");
    ASSERT_TRUE(press_once(STOP_AMBER, [&] { return journal_count("session_ended") > ended_before; }, STOP_SETTLE_LIMIT))
        << "Stop while the session waited for another pair ended no session; " << describe(road->events());
    expect_no_question_after_the_end();
    EXPECT_EQ(account().ledger().size(), 1u) << "an order after Stop";
    const auto ended = read_run_files(storage_root()).events("session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["stop_reason"], "interrupted");
    EXPECT_NE(terminal().find("Stop: Interrupted (Stop pressed)"), std::string::npos) << terminal();
    answer_questions();
    const auto counts = check();
    EXPECT_EQ(counts.unproven, 0);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// At Start the pair pays 70 % under the threshold of 80: the question opens before any order. The
// offer moves to 69 % while it is open, so "Continue Trading on This Asset" no longer fits: the
// session does not end, the question comes again at the new payout. Its "Stop Trading" then ends
// the session, and the terminal and the notice say that answer ended it, with no order placed.
TEST_F(QuestionRun, AContinueThePayoutOvertookAtStartIsAskedAgainAndItsStopTradingIsSaid) {
    open_road("question_ContinueOvertookAtStart", KELDA, 0, KELDA_TO_FIVE);
    account().script_outcomes({"win", "win", "win"});
    account().set_asset_payout("EURUSD", 70);
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_TRUE(press_control(*road, plan_.title, START_GREEN, [&] { return journal_count("session_started") > 0; }))
        << describe(road->events());
    ASSERT_TRUE(road->x().wait_for_window("Percentage Changed", seconds(90)))
        << "no payout question at Start; " << describe(road->events());
    account().set_asset_payout("EURUSD", 69);
    std::this_thread::sleep_for(milliseconds(1000));
    ASSERT_TRUE(answer_payout_question_once(CONTINUE_AT_THE_PAYOUT_QUESTION));
    ASSERT_TRUE(wait_until([&] { return logged("payout_decision_opened") >= 2; }, seconds(30)))
        << "the question did not come again at the new payout; " << describe(road->events());
    const auto again = road->x().wait_for_window("Percentage Changed", seconds(30));
    ASSERT_TRUE(again) << "the question did not come again at the new payout; " << describe(road->events());
    screenshot(*road, again, label_ + "_asked_again");
    EXPECT_EQ(journal_count("session_ended"), 0) << "the session ended for a payout that moved";
    ASSERT_TRUE(answer_payout_question_once(STOP_AT_THE_PAYOUT_QUESTION));
    ASSERT_TRUE(wait_until(
        [&] {
            answer_questions();
            return journal_count("session_ended") > 0;
        },
        STOP_SETTLE_LIMIT))
        << "Stop Trading ended no session; " << describe(road->events());
    expect_no_question_after_the_end();
    EXPECT_TRUE(account().ledger().empty()) << "an order after Stop Trading";
    EXPECT_TRUE(wait_until(
        [&] {
            answer_questions();
            return std::find(answered_.begin(), answered_.end(), "Session status") != answered_.end();
        },
        seconds(20)))
        << "no notice for the session that placed nothing";
    const std::string said = terminal();
    EXPECT_NE(said.find("Stop: Interrupted (Stop Trading answered)"), std::string::npos) << said;
    EXPECT_NE(said.find("[VARNIX] NO ORDER | The payout question was answered with \"Stop Trading\"."),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("not set on the page"), std::string::npos) << said;
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The pair pays 70 % after the first order (threshold 80) and the user answers "Continue Trading on
// This Asset". The next order's payout is read before its balance, which after a payout answer is
// read afresh (about a second); as soon as that payout is read the offer moves on, before the press.
void QuestionRun::continue_then_the_payout_moves(double moved_payout) {
    account().script_outcomes({"win", "win", "win", "win", "win"});
    account().drop_payout_after_next_settlement(DROPPED_PAYOUT);
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_TRUE(road->x().wait_for_window("Percentage Changed", seconds(90)))
        << "no payout question after the drop; " << describe(road->events());
    const std::streamoff asked_at = log_size();
    ASSERT_TRUE(answer_payout_question_once(CONTINUE_AT_THE_PAYOUT_QUESTION));
    ASSERT_TRUE(wait_for_log_text("\"trade_payout_percentage_captured\"", asked_at, seconds(60)))
        << "no order after Continue; " << describe(road->events());
    account().set_asset_payout(account().ledger().front().symbol, moved_payout);
}

// The offer moves up to 71 % and the broker takes the order there. The order is recorded at the
// payout the panel shows right before the press: proven, its profit the ledger's, and the session
// goes on to its target without asking again.
TEST_F(QuestionRun, AfterAContinueThePayoutMovedBeforeThePressIsThePayoutTheOrderIsRecordedAt) {
    constexpr double MOVED_PAYOUT = 71;
    open_road("question_ContinueThenThePayoutMovesBeforeThePress", KELDA, 0, KELDA_TO_TWO);
    ASSERT_NO_FATAL_FAILURE(continue_then_the_payout_moves(MOVED_PAYOUT));
    ASSERT_NO_FATAL_FAILURE(run_to_stop());
    const auto counts = check();
    EXPECT_EQ(counts.unproven, 0);
    EXPECT_EQ(counts.pauses, 0) << "an order taken at the panel's payout was not proven";
    const auto ledger = account().ledger();
    ASSERT_GE(ledger.size(), 2u);
    EXPECT_EQ(ledger[1].payout_percent, MOVED_PAYOUT) << "the offer did not move before the order after Continue";
    const auto submitted = read_run_files(storage_root()).events("trade_submitted");
    ASSERT_GE(submitted.size(), 2u);
    ASSERT_TRUE(submitted[1]["payout_percentage"].is_number());
    EXPECT_NEAR(submitted[1]["payout_percentage"].get<double>(), MOVED_PAYOUT / 100, 1e-9)
        << "the order is not recorded at the payout the broker took";
    const auto moved = events_of("trade_payout_moved_before_press");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NEAR(moved[0]["data"]["previous_payout"].get<double>(), DROPPED_PAYOUT / 100, 1e-9);
    EXPECT_NEAR(moved[0]["data"]["current_payout"].get<double>(), MOVED_PAYOUT / 100, 1e-9);
    EXPECT_EQ(logged("payout_decision_opened"), 1) << "asked again at a payout above the accepted one";
    int card_refusals = 0;
    for (const auto& event : events()) card_refusals += event.dump().find("payout_percent_mismatch") != std::string::npos;
    EXPECT_EQ(card_refusals, 0) << "the order's own Closed card was refused for its payout";
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The offer falls on to 69 %, below the 70 % the user accepted: nothing is pressed at it. The cycle
// goes back to the payout gate, the question comes again at 69 %, and only its Continue lets the
// order go out there; it is proven and the session reaches its target.
TEST_F(QuestionRun, AfterAContinueThePayoutFallingBeforeThePressIsAskedAgainBeforeAnyOrder) {
    constexpr double FALLEN_PAYOUT = 69;
    open_road("question_ContinueThenThePayoutFallsBeforeThePress", KELDA, 0, KELDA_TO_TWO);
    ASSERT_NO_FATAL_FAILURE(continue_then_the_payout_moves(FALLEN_PAYOUT));
    ASSERT_TRUE(wait_until([&] { return logged("payout_decision_opened") >= 2; }, seconds(60)))
        << "the question did not come again at the fallen payout; " << describe(road->events());
    EXPECT_EQ(account().ledger().size(), 1u) << "an order at a payout the user did not accept";
    ASSERT_TRUE(answer_payout_question_once(CONTINUE_AT_THE_PAYOUT_QUESTION));
    ASSERT_NO_FATAL_FAILURE(run_to_stop());
    const auto counts = check();
    EXPECT_EQ(counts.unproven, 0);
    EXPECT_EQ(counts.pauses, 0);
    const auto ledger = account().ledger();
    ASSERT_GE(ledger.size(), 2u);
    for (std::size_t i = 1; i < ledger.size(); ++i) {
        EXPECT_EQ(ledger[i].payout_percent, FALLEN_PAYOUT) << "order " << i << " at a payout nobody accepted";
    }
    const auto moved = events_of("trade_payout_moved_before_press");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NEAR(moved[0]["data"]["current_payout"].get<double>(), FALLEN_PAYOUT / 100, 1e-9);
    int refused = 0;
    for (const auto& event : events_of("trade_placement_rejected")) {
        refused += event["data"].value("reason", "") == "payout_gate_unresolved";
    }
    EXPECT_EQ(refused, 1) << "the fallen payout was not sent back to the payout gate";
    EXPECT_EQ(logged("payout_decision_opened"), 2);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

const Json ZIMRA_LIMIT_THREE{{"TRADE_CAPITAL", "100"},     {"BASE_AMOUNT", "1"},   {"TARGET_PROFIT", "1"},
                             {"MARTINGALE_LIMIT", "3"},    {"PAYOUT_ALERT_THRESHOLD", "80"},
                             {"TIME_PERIOD", "S3"}};

// Three losses reach the martingale limit of 3 with the action Stop: "Trading Stopped" says so,
// the session ends without a fourth order, and its cause is the limit, not the Stop button.
TEST_F(QuestionRun, TheMartingaleLimitsStopEndsTheSessionAsTheLimits) {
    Json profile = ZIMRA_LIMIT_THREE;
    profile["MARTINGALE_ACTION"] = "Stop";
    open_road("question_MartingaleLimitStop", ZIMRA, 0, profile);
    account().script_outcomes({"loss", "loss", "loss", "loss", "loss"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(run_to_stop());
    EXPECT_NE(std::find(answered_.begin(), answered_.end(), "Trading Stopped"), answered_.end())
        << "no \"Trading Stopped\" at the limit";
    EXPECT_EQ(std::find(answered_.begin(), answered_.end(), "Trading Paused"), answered_.end())
        << "the limit's stop called itself a pause";
    EXPECT_EQ(account().ledger().size(), 3u) << "orders past the martingale limit";
    const std::string said = terminal();
    EXPECT_NE(said.find("Stop: Interrupted (martingale limit)"), std::string::npos) << said;
    EXPECT_EQ(said.find("(Stop pressed)"), std::string::npos) << said;
    bool cause = false;
    for (const auto& event : events()) {
        if (event.value("event_type", "") == "trade_session_stop_cause") {
            cause = cause || event["data"].value("stop_cause", "") == "martingale_limit";
        }
    }
    EXPECT_TRUE(cause) << "the session's stop cause is not the limit";
    check();
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The limit's Pause, then Resume: the recovery order goes out with the stake that wins back the
// three losses, and the journal and the session's report keep it on the ladder's third step.
TEST_F(QuestionRun, AfterTheMartingaleLimitsPauseTheRecoveryOrderKeepsItsStep) {
    Json profile = ZIMRA_LIMIT_THREE;
    profile["MARTINGALE_ACTION"] = "Pause";
    open_road("question_MartingaleLimitPauseResume", ZIMRA, 0, profile);
    account().script_outcomes({"loss", "loss", "loss", "win", "win", "win", "win"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_TRUE(wait_until(
        [&] {
            answer_questions();
            return was_answered("Trading Paused");
        },
        SESSION_LIMIT))
        << "no pause at the martingale limit; " << describe(road->events());
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_EQ(account().ledger().size(), 3u) << "an order past the limit before Resume";
    ASSERT_TRUE(press_once(RESUME_BLUE, [&] { return account().ledger().size() >= 4; }, seconds(60)))
        << "no recovery order after Resume; " << describe(road->events());
    ASSERT_NO_FATAL_FAILURE(run_to_stop());
    const auto ledger = account().ledger();
    ASSERT_GE(ledger.size(), 4u);
    EXPECT_GT(ledger[3].stake, ledger[2].stake) << "the order after Resume is not the recovery";
    const auto submitted = read_run_files(storage_root()).events("trade_submitted");
    ASSERT_GE(submitted.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(submitted[i]["martingale_step"], static_cast<int>(i)) << "order " << i;
    }
    const std::string said = terminal();
    EXPECT_NE(said.find("maximum step: 3.00"), std::string::npos) << said;
    check();
    ASSERT_NO_FATAL_FAILURE(close_program());
}

}  // namespace
}  // namespace varnix::e2e
