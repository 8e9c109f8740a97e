#include "trading/session/payout_choice.hpp"

#include <mutex>


namespace varnix {

namespace {

struct ChoiceMemory {
    std::mutex mutex;
    SavedUserChoice saved;
    std::map<int, int> counts;
};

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
    ++memory().counts[option];
}

int automatic_percentage_choice() {
    std::lock_guard lock(memory().mutex);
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

}  // namespace varnix
