// The README's plan table says what the shipped form defaults are.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/initial_gui_defaults.hpp"

namespace varnix {
namespace {

// The cells of the table row whose first cell is `name`: Sova, Kelda, Zimra.
std::vector<std::string> plan_row(const std::string& name) {
    // If the file cannot be opened the loop never runs, and the empty result fails the size checks
    // in the test.
    std::ifstream in(VARNIX_README_PATH);
    for (std::string line; std::getline(in, line);) {
        // The search is held to position 0, and the bars make the name match the whole cell:
        // "target" does not find a row that starts "| target date |".
        if (line.rfind("| " + name + " |", 0) != 0) continue;
        std::vector<std::string> cells;
        std::stringstream split(line);
        // "| target | A | B | C |" splits into "", " target ", " A ", " B " and " C "; nothing
        // follows the last bar, so there is no sixth cell. The cells keep their spaces.
        for (std::string cell; std::getline(split, cell, '|');) cells.push_back(cell);
        // "", the name, three plans.
        if (cells.size() >= 5) return {cells[2], cells[3], cells[4]};
    }
    return {};
}

TEST(ReadmePlanTable, SaysTheShippedDefaultsOfEachPlan) {
    const char* plans[] = {"sova", "kelda", "zimra"};
    // Each name must equal the first cell of its README row to the letter, so renaming a row there
    // means changing it here.
    const auto capital = plan_row("trade capital");
    const auto target = plan_row("target");
    const auto ladder = plan_row("stake ladder");
    const auto limit = plan_row("martingale limit");
    const auto payout = plan_row("low payout (below Payout Threshold, 92 %)");
    // These stop the test before the loop indexes a row that was not found.
    ASSERT_EQ(capital.size(), 3u);
    ASSERT_EQ(target.size(), 3u);
    ASSERT_EQ(ladder.size(), 3u);
    ASSERT_EQ(limit.size(), 3u);
    ASSERT_EQ(payout.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(plans[i]);
        const auto defaults = load_initial_gui_defaults(plans[i]);
        const std::string plan = plans[i];
        if (plan == "sova") {
            // No capital field: the session asks to use the account balance.
            EXPECT_NE(capital[i].find("no field"), std::string::npos);
            EXPECT_NE(capital[i].find("account balance"), std::string::npos);
        } else {
            // The space after the number keeps a default of 10 from matching "Trade Capital 100";
            // the comma after the target does the same.
            EXPECT_NE(capital[i].find("Trade Capital " + defaults["TRADE_CAPITAL"].get<std::string>() + " "),
                      std::string::npos);
        }
        EXPECT_NE(target[i].find("Target Profit " + defaults["TARGET_PROFIT"].get<std::string>() + ","),
                  std::string::npos);
        EXPECT_EQ(defaults["BASE_AMOUNT"], "1");
        // Only this plan's ladder and limit cells are compared with loaded defaults; the first
        // plan's are checked for fixed wording after the loop.
        if (plan == "zimra") {
            EXPECT_NE(ladder[i].find("Base Amount (" + defaults["BASE_AMOUNT"].get<std::string>() + ")"),
                      std::string::npos);
            EXPECT_NE(limit[i].find("Martingale Limit " + defaults["MARTINGALE_LIMIT"].get<std::string>() + " (unlimited)"),
                      std::string::npos);
        }
        EXPECT_EQ(defaults["MARTINGALE_LIMIT"], "0");  // what "unlimited" stands for
        EXPECT_EQ(defaults["DISABLE_MARTINGALE"], false);
        EXPECT_EQ(defaults["PAYOUT_ALERT_THRESHOLD"], "92");
        EXPECT_EQ(defaults["STACK_METHOD"], "Tolka");
    }
    // Index 0 is sova and 1 is kelda, in the order of `plans`.
    EXPECT_NE(ladder[0].find("first stake 1"), std::string::npos);
    EXPECT_NE(ladder[0].find("Tolka 0"), std::string::npos);
    EXPECT_NE(limit[0].find("\"0\" means unlimited"), std::string::npos);
    EXPECT_NE(payout[0].find("No Qualifying Pair Found"), std::string::npos);
    EXPECT_NE(payout[1].find("Percentage Changed"), std::string::npos);
}

}  // namespace
}  // namespace varnix
