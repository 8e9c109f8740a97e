// The broker's offer moves between the program's read of the panel and its press: the broker takes
// the first order at 3 points under the panel's payout (the platform's `next_press_payout`), and the
// order's own Closed card, with its page order id, shows it. A win and a loss alike are settled at
// the card's payout: the session goes on to its target with no pause, every order is proven with
// the ledger's profit, and the session's result (the end line, the window's ledger, the session
// summary) is the account's. Every run ends with the checks of every case against the ledger.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/road_test.hpp"
#include "tests/e2e/session_checks.hpp"
#include "tests/e2e/session_road.hpp"

namespace varnix::e2e {
namespace {

// The page's panel pays 92 %; the broker takes the first order 3 points under it.
constexpr double PANEL_PAYOUT = 92;
constexpr double PRESS_PAYOUT = PANEL_PAYOUT - 3;

struct CardPayoutCase {
    const char* name;
    std::vector<std::string> outcomes;
};

// The amount after "<label>: " on the line that holds `line_mark`, when it reads.
std::optional<double> amount_after(const std::string& text, const std::string& line_mark, const std::string& label) {
    const auto line = text.rfind(line_mark);
    if (line == std::string::npos) return std::nullopt;
    const auto end = text.find('\n', line);
    const auto at = text.find(label + ": ", line);
    if (at == std::string::npos || (end != std::string::npos && at > end)) return std::nullopt;
    try {
        return std::stod(text.substr(at + label.size() + 2));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

class CardPayoutRun : public SessionRoad, public ::testing::WithParamInterface<CardPayoutCase> {};

TEST_P(CardPayoutRun, TheOrderSettlesAtTheCardsPayoutAndTheSessionGoesOn) {
    const CardPayoutCase& c = GetParam();
    open_road(std::string("payout_") + c.name, KELDA, 0,
              Json{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "1"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                   {"TIME_PERIOD", "S3"}});
    auto& account = road->platform().account();
    account.script_outcomes(c.outcomes);
    account.move_payout_at_next_press(PRESS_PAYOUT);
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    const auto paused = [this] { return journal_lines_with("trade_integrity_state", "paused_for_trade_reconciliation") > 0; };
    // A pause is a failure here; Stop ends it so the checks can say what happened.
    ASSERT_NO_FATAL_FAILURE(run_to_stop(paused));
    EXPECT_FALSE(paused()) << "the session paused over the order the broker took at another payout";
    const auto counts = check();
    EXPECT_EQ(counts.pauses, 0);
    EXPECT_EQ(counts.unproven, 0);

    const auto ledger = account.ledger();
    ASSERT_GE(ledger.size(), 2u) << "the session did not go on";
    EXPECT_EQ(ledger.front().payout_percent, PRESS_PAYOUT);
    EXPECT_EQ(ledger.front().outcome, std::optional<std::string>(c.outcomes.front()));
    double account_moved = 0;
    for (const auto& order : ledger) account_moved += order.settled_profit.value_or(0.0);

    const auto files = read_run_files(road->storage_root());
    const auto ended = files.events("session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().value("stop_reason", ""), "target_profit");
    // The first order's proof keeps both payouts and why: the one read before the press and the
    // broker's, from its own card.
    const auto submitted = files.events("trade_submitted");
    ASSERT_FALSE(submitted.empty());
    const Json first_id = submitted.front().value("trade_id", Json(nullptr));
    std::optional<Json> proof;
    for (const auto& record : files.events("cycle_completed")) {
        if (record.value("trade_id", Json(nullptr)) == first_id && record.value("result_verified", false)) proof = record;
    }
    ASSERT_TRUE(proof) << "the first order was not proven";
    const Json decision = proof->value("settlement_validation", Json::object());
    ASSERT_TRUE(decision.contains("settlement_payout")) << decision.dump();
    EXPECT_NEAR(decision["settlement_payout"].value("read_before_press", 0.0), PANEL_PAYOUT / 100, 1e-9);
    EXPECT_NEAR(decision["settlement_payout"].value("card", 0.0), PRESS_PAYOUT / 100, 1e-9);
    EXPECT_EQ(decision["settlement_payout"].value("reason", ""), "broker_payout_on_the_orders_own_card");
    const Json attribution = proof->value("closed_card_attribution", Json::object());
    EXPECT_EQ(attribution.value("matched", false), true) << attribution.dump();
    EXPECT_NEAR(attribution.value("settlement_payout", Json::object()).value("card", 0.0), PRESS_PAYOUT / 100, 1e-9);

    // The session's result is the account's: on the end line, in the window's ledger (what its
    // header shows) and in the session's summary (checked against the ledger with every case).
    const std::string said = terminal();
    const auto result = amount_after(said, "[VARNIX] SESSION ENDED", "Result");
    ASSERT_TRUE(result) << said;
    EXPECT_NEAR(*result, account_moved, 0.005) << said;
    const auto summaries = events_of("trade_session_summary");
    ASSERT_EQ(summaries.size(), 1u);
    const Json data = summaries.front().value("data", Json::object());
    EXPECT_NEAR(data.value("internal_ledger_result", -1e9), account_moved, 0.005) << data.dump();
    EXPECT_NEAR(data.value("net_session_result", -1e9), account_moved, 0.005) << data.dump();
    EXPECT_EQ(said.find("still open"), std::string::npos) << said;
    EXPECT_EQ(said.find("NOT PROVEN"), std::string::npos) << said;
    ASSERT_NO_FATAL_FAILURE(close_program());
}

INSTANTIATE_TEST_SUITE_P(Kelda, CardPayoutRun,
                         ::testing::Values(CardPayoutCase{"NextPressPayoutOnAWin", {"win", "win", "win", "win"}},
                                           CardPayoutCase{"NextPressPayoutOnALoss",
                                                          {"loss", "win", "win", "win", "win", "win"}}),
                         [](const ::testing::TestParamInfo<CardPayoutCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace varnix::e2e
