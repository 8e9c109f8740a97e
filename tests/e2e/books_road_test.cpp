// A settled order reaches the books whatever asks the user next: the pair's payout falls below
// the threshold just as an order closes (the platform's payout drop right after a settlement), and
// the program's next question ("Percentage Changed") meets a session whose last order is already
// journalled. Stop while that question is open ends the session there; a loss, the question
// answered with Continue, then a win is journalled as the win the page settled. Every run ends with
// the checks of every case against the platform's ledger.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_test.hpp"
#include "tests/e2e/session_checks.hpp"
#include "tests/e2e/session_road.hpp"

namespace varnix::e2e {
namespace {

// The payout the active pair falls to, under the saved threshold of 80.
constexpr double DROPPED_PAYOUT = 70;
constexpr double FALLEN_FURTHER_PAYOUT = 69;


class BooksRun : public SessionRoad {
public:
    test::FakePlatformAccount& account() { return road->platform().account(); }

    // A Kelda session whose first settlement leaves its pair paying 70 %, to the question.
    void start_session(const std::string& name, const Json& profile, const std::vector<std::string>& outcomes) {
        open_road(name, KELDA, 0, profile);
        account().script_outcomes(outcomes);
        account().drop_payout_after_next_settlement(DROPPED_PAYOUT);
        ASSERT_NO_FATAL_FAILURE(reach_trading_window());
        ASSERT_NO_FATAL_FAILURE(press_start());
    }

    void stop_at_the_payout_question(const std::string& name, const std::function<void(const WindowBox&)>& stop);
};

// The won order's records are written before the question opens; the user's Stop with the
// question open (`stop`) ends the session ("session_ended"), the question goes and never comes
// back, and nothing more is placed.
void BooksRun::stop_at_the_payout_question(const std::string& name, const std::function<void(const WindowBox&)>& stop) {
    const Json profile{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "5"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                       {"TIME_PERIOD", "S3"}};
    ASSERT_NO_FATAL_FAILURE(start_session(name, profile, {"win", "win", "win"}));
    const auto question = road->x().wait_for_window("Percentage Changed", seconds(90));
    ASSERT_TRUE(question) << "no payout question after the drop; " << describe(road->events());
    // What the books hold while the user has not answered.
    const auto ledger = account().ledger();
    ASSERT_EQ(ledger.size(), 1u);
    ASSERT_EQ(ledger[0].outcome, std::optional<std::string>("win"));
    const auto completed = read_run_files(storage_root()).events("cycle_completed");
    ASSERT_EQ(completed.size(), 1u) << "the won order is not journalled while the question is open";
    EXPECT_EQ(completed[0]["outcome"], "win");
    EXPECT_EQ(completed[0]["result_verified"], true);
    screenshot(*road, question, label_ + "_question_open");

    const int ended_before = journal_count("session_ended");
    stop(*question);
    EXPECT_TRUE(road->x().wait_until_gone("Percentage Changed", seconds(10))) << "the question stayed after Stop";
    EXPECT_TRUE(wait_until([&] { return journal_count("session_ended") > ended_before; }, STOP_SETTLE_LIMIT))
        << "Stop at the question ended no session; " << describe(road->events());
    expect_no_question_after_the_end();
    EXPECT_EQ(account().ledger().size(), 1u) << "an order after Stop";
    const auto ended = read_run_files(storage_root()).events("session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["stop_reason"], "interrupted");
    // The end line names the answer that ended the session.
    EXPECT_NE(terminal().find("Stop: Interrupted (Stop Trading answered)"), std::string::npos) << terminal();
    answer_questions();
    const auto counts = check();
    EXPECT_EQ(counts.unproven, 0);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The question's own "Stop Trading" (the question is modal: the window's Stop waits behind it).
TEST_F(BooksRun, AWinIsJournalledBeforeThePayoutQuestionAndItsStopTradingEndsTheSession) {
    stop_at_the_payout_question("books_WinThenQuestionsStopTrading", [this](const WindowBox&) {
        EXPECT_TRUE(answer_question(*road, STOP_AT_THE_PAYOUT_QUESTION, seconds(5))) << "Stop Trading was not taken";
    });
}

// A loss, the payout question answered with Continue (once the offer moved again, twice), then the
// next order wins on the page: it is journalled as that win (its balance read as it stood after
// the loss, never the lost order's B0, which would make the win look like a draw), and the
// session's summary is the ledger's.
TEST_F(BooksRun, ALossThenContinueAtThePayoutQuestionThenAWinIsJournalledAsAWin) {
    const Json profile{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "1"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                       {"TIME_PERIOD", "S3"}};
    ASSERT_NO_FATAL_FAILURE(start_session("books_LossContinueThenWin", profile,
                                          {"loss", "win", "win", "win", "win", "win", "win", "win"}));
    ASSERT_TRUE(road->x().wait_for_window("Percentage Changed", seconds(90)))
        << "no payout question after the loss; " << describe(road->events());
    // The offer moves a point lower while the user reads the question: the Continue no longer
    // fits, and the question comes again at the new payout, where Continue is taken.
    account().set_asset_payout(account().ledger().front().symbol, FALLEN_FURTHER_PAYOUT);
    std::this_thread::sleep_for(milliseconds(1000));
    int continued = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            if (road->x().find_window("Percentage Changed")) {
                EXPECT_TRUE(answer_question(*road, CONTINUE_AT_THE_PAYOUT_QUESTION, seconds(1)));
                ++continued;
            }
            return account().ledger().size() >= 2;
        },
        seconds(120)))
        << "no order after Continue; " << describe(road->events());
    EXPECT_GE(continued, 1);
    ASSERT_NO_FATAL_FAILURE(run_to_stop());
    const auto counts = check();
    EXPECT_EQ(counts.unproven, 0);
    EXPECT_EQ(counts.pauses, 0) << "a settled win was taken for something else";
    const auto ledger = account().ledger();
    ASSERT_GE(ledger.size(), 2u);
    EXPECT_EQ(ledger[0].outcome, std::optional<std::string>("loss"));
    EXPECT_EQ(ledger[1].outcome, std::optional<std::string>("win"));
    EXPECT_EQ(ledger[1].payout_percent, FALLEN_FURTHER_PAYOUT) << "the order after Continue went out at another payout";
    const auto completed = read_run_files(storage_root()).events("cycle_completed");
    ASSERT_GE(completed.size(), 2u);
    EXPECT_EQ(completed[1]["outcome"], "win");
    // Its own B0: the balance as the loss left it.
    const double after_loss = test::FakePlatformAccount::DEFAULT_BALANCE - ledger[0].stake;
    ASSERT_TRUE(completed[1]["pre_trade_balance"].is_number());
    EXPECT_NEAR(completed[1]["pre_trade_balance"].get<double>(), after_loss, 0.005);
    EXPECT_EQ(logged("closed_validation_exhausted"), 0);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

}  // namespace
}  // namespace varnix::e2e
