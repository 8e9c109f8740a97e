/*
 * Works out which expiry a session trades with, a listed time frame or a custom hours, minutes and
 * seconds duration, and keeps the form in step with the frames the page offers. The state lives in
 * the TradingGUI observables: three text fields, the custom flag, the selected key and the option
 * list. The selection check must pass before the availability check, because the latter reads the
 * fields through a function that throws on text that is not a number. The session's table and key
 * then follow from the same custom flag. Prompts and messages are reached by name through the GUI
 * operations, and the functions here are published the same way.
 */
#include "window/trade_time_controls.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "foundation/app_errors.hpp"
#include "foundation/values.hpp"
#include "page/trade_configuration.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/window_log.hpp"

namespace varnix {

namespace {

// A field as a whole number; an empty field counts 0; nothing for any other non-number.
std::optional<int> field_number(const std::string& text) {
    if (text.empty()) return 0;
    const auto number = parse_int_text(text);
    // The range test comes before the cast, so a number too wide for int is refused like any other
    // bad text instead of wrapping into a plausible value.
    if (!number || *number < std::numeric_limits<int>::min() / 4 || *number > std::numeric_limits<int>::max() / 4) {
        return std::nullopt;
    }
    return static_cast<int>(*number);
}

// The width is a minimum, not a limit: 7 gives "07", 101 stays "101" and -1 stays "-1". Range
// checks belong to the callers.
std::string two_digits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// "HH:MM:SS" as seconds; 0 for a label that is not one.
int label_seconds(const std::string& label) {
    int hours = 0, minutes = 0, seconds = 0;
    char tail = 0;
    // The trailing %c catches leftovers: "01:30:00" converts three items and gives 5400, while
    // "01:30:00x" converts four and gives 0.
    if (std::sscanf(label.c_str(), "%d:%d:%d%c", &hours, &minutes, &seconds, &tail) != 3) return 0;
    return hours * 3600 + minutes * 60 + seconds;
}

std::string coded_body(const std::string& code, const std::string& cause, const std::string& action) {
    return "Error code:\n" + code + "\n\nLikely cause:\n" + cause + "\n\nWhat to do:\n" + action;
}

// The coded message through the form's dialog; logged when no form is bound.
void show_coded_message(TradingGUI& gui, const std::string& title, const std::string& code, const std::string& cause,
                        const std::string& action) {
    // The binding is looked up on each call, so the message falls back to the log whenever no
    // dialog is bound at that moment.
    if (has_gui_method("_show_custom_time_warning")) {
        gui_method(gui, "_show_custom_time_warning", title, code, cause, action);
        return;
    }
    window_log("WARNING", title + " (" + code + "): " + coded_body(code, cause, action));
}

}  // namespace

// Reduces each window row to its key and label, in table order, and hands over to the overload
// that takes a PeriodTable. The different table type is what keeps this from calling itself.
std::vector<std::string> get_available_time_periods(BrowserSession& driver, const TimePeriodTable& table,
                                                     double timeout) {
    PeriodTable rows;
    rows.reserve(table.size());
    for (const auto& [key, row] : table) rows.emplace_back(key, row.label);
    return get_available_time_periods(driver, rows, timeout);
}

// Checks that the fields are numbers but not their ranges: "1", "75" and an empty field give
// "01:75:00".
std::optional<std::string> custom_time_display_text(TradingGUI& gui) {
    const auto hours = field_number(gui.custom_time_hours_var.get());
    const auto minutes = field_number(gui.custom_time_minutes_var.get());
    const auto seconds = field_number(gui.custom_time_seconds_var.get());
    if (!hours || !minutes || !seconds) return std::nullopt;
    return two_digits(*hours) + ":" + two_digits(*minutes) + ":" + two_digits(*seconds);
}

// Where custom_time_display_text gives nothing, the second read through get_custom_time_values
// throws and names the offending text, so callers must expect std::invalid_argument.
std::string get_custom_time_display_text(TradingGUI& gui) {
    if (auto text = custom_time_display_text(gui)) return *text;
    const auto [hours, minutes, seconds] = get_custom_time_values(gui);
    return two_digits(hours) + ":" + two_digits(minutes) + ":" + two_digits(seconds);
}

std::tuple<int, int, int> get_custom_time_values(TradingGUI& gui) {
    int parts[3];
    const Observable<std::string>* fields[3] = {&gui.custom_time_hours_var, &gui.custom_time_minutes_var,
                                                &gui.custom_time_seconds_var};
    for (int i = 0; i < 3; ++i) {
        const auto number = field_number(fields[i]->get());
        // Fields are read in the order hours, minutes, seconds, and the first bad one is reported.
        // custom_time_selection_problem catches exactly this exception type; another type would
        // escape it.
        if (!number) throw std::invalid_argument("invalid literal for int() with base 10: '" + fields[i]->get() + "'");
        parts[i] = *number;
    }
    return {parts[0], parts[1], parts[2]};
}

// Adds up the fields without checking ranges. Once custom_time_selection_problem has passed, the
// result lies between 1 and 359999 (99:59:59).
int get_custom_time_total_seconds(TradingGUI& gui) {
    const auto [hours, minutes, seconds] = get_custom_time_values(gui);
    return hours * 3600 + minutes * 60 + seconds;
}

// Looks in the base table first and in the form's time_periods second, and takes the duration from
// the row's label. 0 stands for an unknown key as well as for an unreadable label, so it is not a
// real duration.
int get_time_period_duration_seconds(TradingGUI& gui, const std::string& key) {
    for (const auto& [row_key, row] : gui.base_time_periods) {
        if (row_key == key) return label_seconds(row.label);
    }
    const auto found = gui.time_periods.find(key);
    if (found != gui.time_periods.end()) {
        if (const auto period = time_period_row(*found)) return label_seconds(period->label);
    }
    return 0;
}

void set_custom_time_from_seconds(TradingGUI& gui, int seconds) {
    // Negative input becomes 00:00:00. Hours are neither wrapped nor capped, so 3725 gives 01, 02
    // and 05, while anything from 100 hours up is written as it is and later fails the selection
    // check.
    seconds = std::max(seconds, 0);
    gui.custom_time_hours_var.set(two_digits(seconds / 3600));
    gui.custom_time_minutes_var.set(two_digits(seconds % 3600 / 60));
    gui.custom_time_seconds_var.set(two_digits(seconds % 60));
}

std::optional<std::string> custom_time_selection_problem(TradingGUI& gui) {
    int hours = 0, minutes = 0, seconds = 0;
    try {
        // Only text that is not a whole number lands in the catch. "-1" parses and is turned down
        // by the range checks below, with the message for its own field.
        std::tie(hours, minutes, seconds) = get_custom_time_values(gui);
    } catch (const std::invalid_argument&) {
        return "Enter numbers only for hours, minutes, and seconds.";
    }
    if (hours < 0 || hours > 99) return "Set hours between 00 and 99.";
    if (minutes < 0 || minutes > 59) return "Set minutes between 00 and 59.";
    if (seconds < 0 || seconds > 59) return "Set seconds between 00 and 59.";
    if (hours == 0 && minutes == 0 && seconds == 0) return "Set a time greater than 00:00:00.";
    return std::nullopt;
}

// Does not look at the custom flag, so the caller decides when the fields matter. The result is
// false for a problem whether the dialog or the log received it.
bool validate_custom_time_selection(TradingGUI& gui) {
    const auto problem = custom_time_selection_problem(gui);
    if (!problem) return true;
    if (has_gui_method("_show_custom_time_error")) {
        gui_method(gui, "_show_custom_time_error", *problem);
    } else {
        window_log("WARNING", std::string(CUSTOM_TIME_ERROR_TITLE) + ": " + *problem);
    }
    return false;
}

bool validate_custom_time_availability(TradingGUI& gui) {
    // With false, a page that gives no frames yields an empty list, and the Start is refused
    // without a prompt. Nothing is known then about which durations the pair supports.
    const auto offered = _get_available_periods(gui, false);
    if (offered.empty()) return false;
    const int custom = get_custom_time_total_seconds(gui);
    int shortest = std::numeric_limits<int>::max(), longest = 0;
    std::string replacement;
    for (const auto& key : offered) {
        const int seconds = get_time_period_duration_seconds(gui, key);
        // The strict comparison keeps the first key among equally short ones. For frames of 3 to
        // 300 seconds and a custom 600, the 3-second key becomes the replacement shown in the
        // prompt.
        if (seconds < shortest) {
            shortest = seconds;
            replacement = key;
        }
        longest = std::max(longest, seconds);
    }
    // Only the span counts, with both ends included; the custom duration need not equal an offered
    // frame.
    if (custom >= shortest && custom <= longest) return true;

    // 1 searches for another pair, 2 takes the shortest frame, and any other answer refuses.
    // Starting from 3 means that an unbound prompt refuses too.
    int choice = 3;
    if (has_gui_method("prompt_custom_time_unavailable_action")) {
        choice = std::any_cast<int>(
            gui_method(gui, "prompt_custom_time_unavailable_action", std::optional<std::string>(replacement)));
    }
    if (choice == 1) {
        // The configuration sync's pair search: the default payout in plain mode, for this duration.
        if (!has_gui_method("_switch_pair_by_percent_and_timeframe")) return false;
        std::any found;
        try {
            // The argument types must be exactly those the bound operation casts to: double,
            // std::string and TimePeriodTable. std::any_cast does not convert. The table holds the
            // custom row as long as the custom flag is still on.
            found = gui_method(gui, "_switch_pair_by_percent_and_timeframe", gui.def_trade_percent,
                               std::string(CUSTOM_TIME_PERIOD_KEY), build_selected_time_periods(gui));
        } catch (const std::runtime_error& error) {
            // A page that fails the search (the error family) refuses this Start; it must not
            // escape the button.
            if (!dynamic_cast<const VarnixtartupError*>(&error) && !dynamic_cast<const VarnixRuntimeError*>(&error)) throw;
            window_log("WARNING", std::string("The currency pair search for the custom time failed: ") + error.what());
            return false;
        }
        // The pointer form of any_cast gives null for another result type, which counts as a
        // refusal. A match needs a payout in the first member; custom time then stays on.
        const auto* answer = std::any_cast<PairSwitchResult>(&found);
        return answer != nullptr && answer->first.has_value();
    }
    if (choice == 2) {
        // Both values change together: with the flag off, get_selected_time_period_key returns the
        // replacement and the session table drops its custom row.
        gui.custom_time_enabled_var.set(false);
        gui.time_period_var.set(replacement);
        return true;
    }
    return false;
}

TimePeriodTable build_selected_time_periods(TradingGUI& gui) {
    TimePeriodTable table = gui.base_time_periods;
    // The fields are read only while custom time is on, so leftover text in them cannot throw for
    // a listed frame.
    if (gui.custom_time_enabled_var.get()) {
        const auto [hours, minutes, seconds] = get_custom_time_values(gui);
        table.emplace_back(CUSTOM_TIME_PERIOD_KEY,
                           TimePeriod{two_digits(hours) + ":" + two_digits(minutes) + ":" + two_digits(seconds),
                                      hours * 3600 + minutes * 60 + seconds});
    }
    return table;
}

std::string get_selected_time_period_key(TradingGUI& gui) {
    // Tests the same flag as build_selected_time_periods, so the custom key is returned only when
    // that table carries its row.
    return gui.custom_time_enabled_var.get() ? std::string(CUSTOM_TIME_PERIOD_KEY) : gui.time_period_var.get();
}

std::optional<std::string> get_nearest_available_time_period(TradingGUI& gui, const std::string& selected,
                                                             const std::vector<std::string>& available) {
    if (available.empty()) return std::nullopt;
    if (std::find(available.begin(), available.end(), selected) != available.end()) return selected;
    const bool known = std::any_of(gui.base_time_periods.begin(), gui.base_time_periods.end(),
                                   [&selected](const auto& row) { return row.first == selected; });
    // A key outside the base table has no duration to measure from, so the first offered key is
    // taken, whatever its length.
    if (!known) return available.front();
    const int target = get_time_period_duration_seconds(gui, selected);
    std::optional<std::string> best;
    std::pair<int, int> best_rank{0, 0};
    for (const auto& key : available) {
        const int seconds = get_time_period_duration_seconds(gui, key);
        // Pairs compare by distance first and by length second. From 180 seconds, 60 and 300 are
        // both 120 away, and 60 wins.
        const std::pair<int, int> rank{std::abs(seconds - target), seconds};
        if (!best || rank < best_rank) {
            best = key;
            best_rank = rank;
        }
    }
    return best;
}

namespace {

// The options as the dropdown's list, and the key the form holds moved to the one Start uses.
void apply_time_period_options(TradingGUI& gui, const std::vector<std::string>& options, bool notify_on_change) {
    // What the dropdown shows: its key when listed, else the first of the list it had (a key loaded
    // from a saved profile may not be among the page's frames the list was built from).
    const std::vector<std::string> previous = gui.time_period_options.get();
    // The old list and key must be read before the new options are set, since what the form showed
    // is worked out from them.
    const std::string old_key = gui.time_period_var.get();
    const bool listed = std::find(previous.begin(), previous.end(), old_key) != previous.end();
    const std::string shown = listed || previous.empty() ? old_key : previous.front();
    gui.time_period_options.set(options);
    // Custom time leaves the stored key alone even if it is not offered, so it is still there once
    // custom time is turned off.
    if (gui.custom_time_enabled_var.get()) return;
    if (std::find(options.begin(), options.end(), old_key) != options.end()) return;
    const auto replacement = get_nearest_available_time_period(gui, old_key, options);
    if (!replacement) return;
    gui.time_period_var.set(*replacement);
    if (!notify_on_change) return;
    if (shown == *replacement) {
        // The user saw this frame already: nothing changed for them, so nothing to warn about.
        window_log("INFO", "Time frame '" + old_key + "' is not offered; the session uses '" + *replacement +
                               "', as the form shows.");
        return;
    }
    show_coded_message(gui, TIME_FRAME_UPDATED_TITLE, TIME_FRAME_UPDATED_CODE,
                       "The selected time frame '" + old_key + "' is not available for this currency pair.",
                       "Varnix switched it to the nearest available option: '" + *replacement + "'.");
}

}  // namespace

bool refresh_time_period_options(TradingGUI& gui, bool notify_on_change) {
    // With true, a page without readable frames yields the full list, so a key from the base table
    // is kept.
    apply_time_period_options(gui, _get_available_periods(gui, true), notify_on_change);
    return true;
}

void refresh_time_period_options_on_open(TradingGUI& gui, int reads_left) {
    // A session reads the page itself; a read now would open the picker under its orders.
    if (_trade_inputs_locked(gui)) return;
    const auto offered = _get_available_periods(gui, false);
    if (!offered.empty()) {
        apply_time_period_options(gui, offered, false);
        return;
    }
    // The page is still settling: every frame stays choosable meanwhile, and the page is read
    // again, so the form comes to show the frame Start will use without a Start.
    std::vector<std::string> every;
    for (const auto& [key, row] : gui.base_time_periods) every.push_back(key);
    apply_time_period_options(gui, every, false);
    // The count includes the current read: starting at 3, there are at most three reads and two
    // timers.
    if (reads_left <= 1) return;
    // The callback holds a reference to gui, which must still exist when the timer fires.
    gui.root.arm_timer(TRADE_TIME_OPENING_REREAD_MS,
                       [&gui, reads_left] { refresh_time_period_options_on_open(gui, reads_left - 1); });
}

PairSwitchResult switch_pair_for_time_period(TradingGUI& gui, double target_percent, const std::string& period_key,
                                            const TimePeriodTable& table, const PairSwitchOptions& options) {
    const auto session = gui.driver_session();
    // A closed browser throws, because an empty result would read as a search that found no pair.
    if (!session || gui._browser_closed.load()) throw BrowserSessionError("The trading browser is closed.");
    PeriodTable rows;
    rows.reserve(table.size());
    for (const auto& [key, row] : table) rows.emplace_back(key, row.label);
    return _switch_pair_by_percent_and_timeframe(*session, target_percent, period_key, rows, options);
}

void bind_trade_time_controls() {
    TradingGUI::bind_operations({
        {"_switch_pair_by_percent_and_timeframe", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             PairSwitchOptions options;
             // The fourth argument is optional and leaves default options when absent; the first
             // three are required, and at() throws without them.
             if (args.size() > 3) options = std::any_cast<PairSwitchOptions>(args[3]);
             return switch_pair_for_time_period(gui, std::any_cast<double>(args.at(0)),
                                                std::any_cast<std::string>(args.at(1)),
                                                std::any_cast<TimePeriodTable>(args.at(2)), options);
         }},
        {"get_custom_time_display_text", gui_operation(&get_custom_time_display_text)},
        {"get_custom_time_total_seconds", gui_operation(&get_custom_time_total_seconds)},
        {"get_time_period_duration_seconds", gui_operation(&get_time_period_duration_seconds)},
        {"set_custom_time_from_seconds", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             set_custom_time_from_seconds(gui, std::any_cast<int>(args.at(0)));
             return {};
         }},
        {"validate_custom_time_selection", gui_operation(&validate_custom_time_selection)},
        {"validate_custom_time_availability", gui_operation(&validate_custom_time_availability)},
        {"build_selected_time_periods", gui_operation(&build_selected_time_periods)},
        {"get_selected_time_period_key", gui_operation(&get_selected_time_period_key)},
        {"get_nearest_available_time_period", gui_operation(&get_nearest_available_time_period)},
        {"refresh_time_period_options", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             bool notify = false;
             if (!args.empty()) {
                 // A missing flag or one that is not a bool counts as false, so the refresh stays
                 // quiet.
                 if (auto* flag = std::any_cast<bool>(&args[0])) notify = *flag;
             }
             return refresh_time_period_options(gui, notify);
         }},
    });
}

}  // namespace varnix
