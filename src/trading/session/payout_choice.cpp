/*
 * Keeps the manual answers to the payout question in one mutex-guarded record and derives the
 * automatic answer from their counts. Recording an answer updates the saved choice and its count
 * under one lock, and readers get copies, so they hold no reference into the shared record. The
 * text functions only build wording and touch no shared state.
 */
#include "trading/session/payout_choice.hpp"

#include <mutex>


namespace varnix {

namespace {

struct ChoiceMemory {
    std::mutex mutex;
    SavedUserChoice saved;
    std::map<int, int> counts;
};

// Created on first use; the language makes that first call safe between threads.
ChoiceMemory& memory() {
    static ChoiceMemory instance;
    return instance;
}

}  // namespace

SavedUserChoice saved_user_choice() {
    std::lock_guard lock(memory().mutex);
    return memory().saved;
}

std::map<int, int> percentage_choice_counts() {
    std::lock_guard lock(memory().mutex);
    return memory().counts;
}

void record_manual_percentage_choice(int option, bool remember) {
    std::lock_guard lock(memory().mutex);
    memory().saved = SavedUserChoice{option, remember};
    // An option without an entry starts at 0, so its first answer counts 1.
    ++memory().counts[option];
}

int automatic_percentage_choice() {
    std::lock_guard lock(memory().mutex);
    // Option 1 stands when nothing is counted. With counts of 3 for option 2 and 3 for option 4,
    // the result is 2.
    int best = 1;
    int best_count = 0;
    // The map is ordered by option, so the first of equal counts is the lowest number.
    for (const auto& [option, count] : memory().counts) {
        if (count > best_count) {
            best = option;
            best_count = count;
        }
    }
    return best;
}

void forget_percentage_choices() {
    std::lock_guard lock(memory().mutex);
    memory().saved = {};
    memory().counts.clear();
}

std::string percentage_option_text(int option) {
    switch (option) {
        case 1: return "Switch to another currency pair";
        case 2: return "Wait until it returns to the payout threshold";
        case 3: return "Continue Trading on This Asset";
        case 4: return "Stop Trading";
        default: return "Close the question";
    }
}

namespace {
std::string timeout_seconds_text() { return std::to_string(PERCENTAGE_CHOICE_TIMEOUT_SECONDS) + " seconds"; }
}  // namespace

std::string percentage_timeout_notice(int option) {
    // -1 needs its own wording because it is not an offered option to quote.
    const std::string then = option == -1 ? "closes this question by itself, as closing its window does"
                                          : "chooses \"" + percentage_option_text(option) + "\" by itself";
    return "Without an answer within " + timeout_seconds_text() + ", Varnix " + then + ".";
}

std::string percentage_timeout_chosen_text(int option) {
    const std::string chose = option == -1 ? "closed the question by itself, as closing its window does"
                                           : "chose \"" + percentage_option_text(option) + "\" by itself";
    return "\"Percentage Changed\" had no answer within " + timeout_seconds_text() + ": Varnix " + chose + ".";
}

}  // namespace varnix
