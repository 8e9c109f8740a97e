// What the payout decision dialog remembers for the whole process, and the dialogs as the
// configuration sync reaches them.
//
// The remembered choice (the last manual answer and whether "Remember my choice" was ticked) and
// the count of manual answers per option live as long as the process, across sessions and windows.
// Thread safety: one mutex guards both; the dialog writes them on the UI thread and the sync reads
// them on the trading worker.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "trading/session/payout_gate.hpp"

namespace varnix {

struct SavedUserChoice {
    std::optional<int> choice;  // a legacy option number
    bool remember = false;
};

SavedUserChoice saved_user_choice();
// Option number to the number of manual answers with it in this process.
std::map<int, int> percentage_choice_counts();
// A manual answer: becomes the remembered choice and counts once.
void record_manual_percentage_choice(int option, bool remember);
// The dialog's answer after its time-out: the most frequent manual option, ties to the lowest
// number; 1 when nobody answered yet.
int automatic_percentage_choice();
// Back to the start of the process (tests).
void forget_percentage_choices();

// How long "Percentage Changed" waits for an answer before it chooses by itself.
inline constexpr int PERCENTAGE_CHOICE_TIMEOUT_SECONDS = 60;
// The choice's text as the dialog offers it (1 to 4); -1 is closing the question.
std::string percentage_option_text(int option);
// Under the question: how long it waits and what it then chooses by itself.
std::string percentage_timeout_notice(int option);
// After the time-out: what was chosen, for the session console and the window's notice.
inline constexpr const char* PERCENTAGE_TIMEOUT_NOTICE_TITLE = "Payout Question Timed Out";
std::string percentage_timeout_chosen_text(int option);

// The dialogs the sync raises, built and run on the UI thread while the caller waits. A missing
// entry means nobody can be asked: the sync takes the safe answer (no switch, no wait).
struct PayoutDecisionDialogs {
    // "Changing Asset": true to go ahead with the asset change.
    std::function<bool()> confirm_asset_change;
    // "Percentage Changed" for the threshold; the gate and context may be absent.
    std::function<PayoutPromptResult(double threshold, TradeSessionPayoutState* gate,
                                     const std::optional<PayoutDecisionContext>& context)>
        prompt_percentage_change_choice;
    // "Waiting": true only when the payout reached the threshold.
    std::function<bool(double threshold, TradeSessionPayoutState* gate,
                       const std::optional<PayoutDecisionContext>& context)>
        check_percentage_until_target;
    // An error message (title, text) the caller waits on until it is dismissed.
    std::function<void(const std::string& title, const std::string& message)> show_error;
};

}  // namespace varnix
