/*
 * Checks the remembered answers to the payout question and the sentences shown after a time-out.
 * The first two tests drive one store held outside them: answers go in through the recording call
 * and come back as a saved choice, a count per option and an automatic answer. Because that store
 * outlives a test, each of the two begins and ends by forgetting it.
 */
#include "trading/session/payout_choice.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace varnix {
namespace {

struct ChoiceCase {
    std::vector<int> manual_answers;
    int automatic;
};

TEST(PercentageChoiceMemory, AutomaticAnswerIsTheMostFrequentManualOneTiesToTheLowest) {
    // In {4, 2, 4, 2} options 2 and 4 both count two, so the lower one, 2, is expected; {1, -1}
    // ties at one each and gives -1. With no answers at all the result is 1.
    for (const ChoiceCase& c : std::vector<ChoiceCase>{{{1, 3, 3}, 3}, {{1, -1}, -1}, {{}, 1}, {{4, 2, 4, 2}, 2}}) {
        forget_percentage_choices();
        for (int option : c.manual_answers) record_manual_percentage_choice(option, false);
        EXPECT_EQ(automatic_percentage_choice(), c.automatic) << testing::PrintToString(c.manual_answers);
    }
    forget_percentage_choices();
}

TEST(PercentageChoiceMemory, EveryManualAnswerOverwritesTheRememberedChoice) {
    forget_percentage_choices();
    EXPECT_FALSE(saved_user_choice().choice);
    record_manual_percentage_choice(3, true);
    // The later answer replaces both the choice and the flag, so 3 with true becomes -1 with
    // false, while the counts keep one of each.
    record_manual_percentage_choice(-1, false);
    EXPECT_EQ(saved_user_choice().choice, -1);
    EXPECT_FALSE(saved_user_choice().remember);
    EXPECT_EQ(percentage_choice_counts(), (std::map<int, int>{{-1, 1}, {3, 1}}));
    forget_percentage_choices();
    EXPECT_TRUE(percentage_choice_counts().empty());
}

// What the terminal and the window say once the time-out chose: the wait and the choice by name.
TEST(PercentageChoiceMemory, TheTimeOutsChoiceIsSaidByName) {
    const std::pair<int, const char*> cases[] = {
        {1, "\"Percentage Changed\" had no answer within 60 seconds: Varnix chose \"Switch to another currency pair\" "
            "by itself."},
        {2, "\"Percentage Changed\" had no answer within 60 seconds: Varnix chose \"Wait until it returns to the payout "
            "threshold\" by itself."},
        {3, "\"Percentage Changed\" had no answer within 60 seconds: Varnix chose \"Continue Trading on This Asset\" "
            "by itself."},
        {4, "\"Percentage Changed\" had no answer within 60 seconds: Varnix chose \"Stop Trading\" by itself."},
        {-1, "\"Percentage Changed\" had no answer within 60 seconds: Varnix closed the question by itself, as "
             "closing its window does."},
    };
    for (const auto& [option, text] : cases) EXPECT_EQ(percentage_timeout_chosen_text(option), text) << option;
}

}  // namespace
}  // namespace varnix
