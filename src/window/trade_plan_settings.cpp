/*
 * Carries the trade plan's settings between the window's form variables, one in-memory profile per
 * trade style, and a JSON file that holds a record for each plan. Loading fills the profiles from
 * the plan's record and applies the selected one to the form; changing style captures the form
 * into the outgoing profile, applies the incoming one and saves. send_to_file_and_env is the
 * commit: it turns the form texts into the values a run uses, throws on text it cannot accept, and
 * saves last. Feature gates decide which styles and direction strategies may be used, and can be
 * overridden for the whole process. The final function registers the operations by name, which is
 * how other parts of the window reach them.
 */
#include "window/trade_plan_settings.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "analysis/chopguard/whipsaw_detector.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/json_line.hpp"
#include "foundation/values.hpp"
#include "window/legacy_functions.hpp"
#include "window/trade_time_controls.hpp"
#include "window/trading_gui.hpp"
#include "window/window_log.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace {

// Process-wide overrides of the feature gates. An empty function means that gate falls back to its
// built-in check; the mutex guards the functions themselves, not the calls made to them.
struct Switches {
    std::mutex mutex;
    std::function<bool()> confluence;
    std::function<bool(const std::string&)> direction_strategy;
    std::function<bool()> market_meter;
    std::function<bool(const std::string&)> trade_style;
};

// Created on first use, which C++ makes thread-safe and which also works during static
// initialisation of other files.
Switches& switches() {
    static Switches instance;
    return instance;
}

// The gate is copied under the lock and called after it is released. A gate that itself calls
// configure_settings_switches would otherwise deadlock on this mutex. The other gate readers
// follow the same pattern.
bool ask_direction_gate(const std::string& text) {
    std::function<bool(const std::string&)> gate;
    {
        std::lock_guard lock(switches().mutex);
        gate = switches().direction_strategy;
    }
    return gate ? gate(text) : direction_strategy_enabled(text);
}

bool ask_market_meter_gate() {
    std::function<bool()> gate;
    {
        std::lock_guard lock(switches().mutex);
        gate = switches().market_meter;
    }
    return gate ? gate() : market_meter_direction_enabled();
}

bool ask_style_gate(const std::string& name) {
    std::function<bool(const std::string&)> gate;
    {
        std::lock_guard lock(switches().mutex);
        gate = switches().trade_style;
    }
    return gate ? gate(name) : trade_style_enabled(name);
}

// A record value as text, as the form variables hold it.
std::string as_text(const Json& value) {
    // A string is returned as it stands; only other kinds of value go through python_str.
    if (value.is_string()) return value.get<std::string>();
    return python_str(value);
}

// Python's int() of a record value, 0 when it is none.
int whole_number_or_zero(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // NaN and infinity must be caught here: clamp does not remove NaN, and casting it to int
        // is undefined.
        if (!std::isfinite(number)) return 0;
        // Clamped before the cast, because a double outside the range of int has no defined
        // conversion. 2.9 gives 2, -2.9 gives -2, and 1e12 gives 1000000000.
        return static_cast<int>(std::trunc(std::clamp(number, -1e9, 1e9)));
    }
    const auto number = to_int(value);
    // Unlike the floating-point branch, a whole number beyond the limits becomes 0 rather than the
    // nearest limit.
    if (!number || *number < -1'000'000'000 || *number > 1'000'000'000) return 0;
    return static_cast<int>(*number);
}

// Finds which plan a record belongs to. BOT_PLAN is preferred and BOT_VERSION is read when it is
// missing or null; a record with neither, or a value that is not an object, belongs to no plan.
std::optional<std::string> record_plan(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    for (const char* key : {"BOT_PLAN", "BOT_VERSION"}) {
        const auto found = record.find(key);
        if (found != record.end() && !found->is_null()) return as_text(*found);
    }
    return std::nullopt;
}

// Python's float() of a form text, or the number-format error the commit reports.
double form_number(const std::string& text) {
    const auto number = parse_float_text(text);
    // Thrown as invalid_argument, so it passes out of send_to_file_and_env before that function
    // reaches its save.
    if (!number) throw std::invalid_argument("could not convert string to float: '" + text + "'");
    return *number;
}

JsonFormat settings_format() { return JsonFormat{4, false, ",", ": "}; }

// The document this process last wrote, with the file's time and size right after the write: a
// save reuses it while the file still shows both, and reads the file again otherwise.
struct WrittenDocument {
    std::mutex mutex;
    // Empty while nothing is remembered, and emptied again when the file could not be examined
    // after a write.
    std::filesystem::path path;
    std::filesystem::file_time_type time;
    std::uintmax_t size = 0;
    Json document;
};

WrittenDocument& written() {
    static WrittenDocument instance;
    return instance;
}

// Gives the caller its own copy of the remembered document, so save_settings can move parts out of
// it without touching the cache.
Json current_document(const std::filesystem::path& path) {
    {
        auto& last = written();
        std::lock_guard lock(last.mutex);
        std::error_code error;
        const auto time = std::filesystem::last_write_time(path, error);
        // An error on the time skips the size query. The error is checked before the comparison,
        // so a missing file never matches the cache and goes on to the read.
        const auto size = error ? 0 : std::filesystem::file_size(path, error);
        if (!error && !last.path.empty() && last.path == path && time == last.time && size == last.size) {
            return last.document;
        }
    }
    return _read_settings_document(path);
}

// Call this only after a successful write, since it pairs the document with whatever time and size
// the file shows now.
void remember_written(const std::filesystem::path& path, Json document) {
    auto& last = written();
    std::lock_guard lock(last.mutex);
    std::error_code error;
    last.time = std::filesystem::last_write_time(path, error);
    last.size = error ? 0 : std::filesystem::file_size(path, error);
    // If either query failed the path is cleared, which makes the next current_document read the
    // file instead of trusting stale figures.
    last.path = error ? std::filesystem::path() : path;
    last.document = std::move(document);
}

}  // namespace

// --- feature gates ---

void configure_settings_switches(std::function<bool()> confluence_trade_style_enabled_callback,
                                 std::function<bool(const std::string&)> direction_strategy_enabled_callback,
                                 std::function<bool()> market_meter_direction_enabled_callback,
                                 std::function<bool(const std::string&)> trade_style_enabled_callback) {
    // The four gates are replaced under one lock, so no reader sees a half-changed set. Passing an
    // empty function returns that gate to its built-in check.
    std::lock_guard lock(switches().mutex);
    switches().confluence = std::move(confluence_trade_style_enabled_callback);
    switches().direction_strategy = std::move(direction_strategy_enabled_callback);
    switches().market_meter = std::move(market_meter_direction_enabled_callback);
    switches().trade_style = std::move(trade_style_enabled_callback);
}

void reset_settings_switches() { configure_settings_switches({}, {}, {}, {}); }

// Its override is separate from the one behind trade_style_option_enabled, so replacing one does
// not change the other.
bool confluence_style_enabled() {
    std::function<bool()> gate;
    {
        std::lock_guard lock(switches().mutex);
        gate = switches().confluence;
    }
    return gate ? gate() : confluence_trade_style_enabled();
}

// Reduces a saved value or a form label to a canonical strategy name. Unknown text, null and a
// strategy whose gate is closed all become trade_result, which has no gate of its own. For example
// " Price-Movement " is trimmed, lower-cased and joined to price_movement, then kept only if its
// gate agrees.
std::string normalize_direction_strategy(const Json& value) {
    std::string text = value.is_null() ? std::string() : as_text(value);
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
    for (char& c : text) {
        // Goes through unsigned char because tolower and isspace are undefined for negative char
        // values, which non-ASCII text can contain.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Each character is replaced singly, so two spaces between words become two underscores
        // and the text then matches no alias.
        if (c == '-' || std::isspace(static_cast<unsigned char>(c))) c = '_';
    }
    const auto among = [&text](std::initializer_list<const char*> names) {
        return std::any_of(names.begin(), names.end(), [&text](const char* name) { return text == name; });
    };
    if (among({"movement", "price_trace", "price_movement"})) {
        // The gate receives the normalized text, which may be an alias such as movement, and not
        // the canonical name that is returned.
        return ask_direction_gate(text) ? "price_movement" : "trade_result";
    }
    if (among({"close_price", "price_close", "closing_price", "price_comparison"})) {
        return ask_direction_gate(text) ? "closing_price" : "trade_result";
    }
    if (text == "market_meter") return ask_market_meter_gate() ? "market_meter" : "trade_result";
    if (among({"setup", "technical", "confluence", "technical_confluence"})) {
        return ask_direction_gate(text) ? "technical_confluence" : "trade_result";
    }
    return "trade_result";
}

// The label is stored in the form and later read back through normalize_direction_strategy, so
// each label has to normalize to the name it came from: Confluence becomes confluence, an alias of
// technical_confluence. A reworded label needs a matching alias there.
std::string direction_strategy_label(std::string_view canonical) {
    if (canonical == "price_movement") return "Price Movement";
    if (canonical == "closing_price") return "Closing Price";
    if (canonical == "market_meter") return "Market Meter";
    if (canonical == "technical_confluence") return "Confluence";
    return "Trade Result";
}

bool trade_style_option_enabled(int option) {
    // An option outside 0 to 2 has no entry in the name table, so the table is not indexed and the
    // gate decides.
    if (option < 0 || option > 2) return ask_style_gate("");
    return ask_style_gate(TRADE_STYLE_NAMES[static_cast<std::size_t>(option)]);
}

// The order of TRADE_STYLE_OPTIONS decides which style is the fallback. Callers must handle an
// empty result: load_settings logs an error and applies no style, send_to_file_and_env throws.
std::optional<int> first_enabled_trade_style_option() {
    for (int option : TRADE_STYLE_OPTIONS) {
        if (trade_style_option_enabled(option)) return option;
    }
    return std::nullopt;
}

// --- key-stroke rules ---

bool on_validate_payout_alert_threshold(const std::string& new_value) {
    // An empty field is accepted so the user can clear it before typing a new number.
    if (new_value.empty()) return true;
    const auto number = parse_float_text(new_value);
    // 100 passes while 0 and 100.5 are refused. NaN fails both comparisons, so it is refused too.
    return number && *number > 0 && *number <= 100;
}

bool on_validate_target_profit(TradingGUI& gui, const std::string& new_value) {
    const auto cap = get_plan_limits(gui, "target_profit");
    // The warning waits until the key stroke is refused: a dialog inside the validator would run
    // while the field is still deciding on the text.
    const std::weak_ptr<TradingGUI> weak = gui.weak_from_this();
    // Recorded now because an expired pointer means two things later: a window that never had a
    // shared owner, or one that has since been destroyed.
    const bool shared = !weak.expired();
    TradingGUI* raw = &gui;
    return validate_profit(new_value, cap, "Target Profit",
                           [weak, shared, raw](const std::string& title, const std::string& message) {
                               raw->root.arm_timer(0, [weak, shared, raw, title, message] {
                                   // A window without a shared owner (built on the stack) lives as
                                   // long as its host, whose pending timers die with it.
                                   if (!shared) return show_warning(*raw, title, message);
                                   // A shared window that was destroyed before the timer fired
                                   // gets no warning.
                                   if (auto owner = weak.lock()) show_warning(*owner, title, message);
                               });
                           });
}

// The target-profit validator needs the window itself, since its cap is looked up from the current
// plan at each key stroke. It keeps a reference to the window that stores it, so it must not be
// copied out to something that lives longer.
void _init_validation(TradingGUI& gui) {
    gui.validate_number = [](const std::string& text) { return on_validate_number(text); };
    gui.validate_target_profit = [&gui](const std::string& text) { return on_validate_target_profit(gui, text); };
    gui.validate_payout_alert_threshold = [](const std::string& text) {
        return on_validate_payout_alert_threshold(text);
    };
}

// --- the settings-key map ---

std::vector<SettingsVariable> _settings_variable_map(TradingGUI& gui) {
    // The one list of settings a style profile holds, used for defaults, capture and apply alike.
    // Each row sets either the text or the flag pointer and leaves the other null. The pointers
    // refer into the window, so the list must not outlive it. The keys are the names in the saved
    // file: renaming one makes its old value unreadable.
    return {
        {"TRADE_CAPITAL", &gui.trade_capital_var, nullptr},
        {"TARGET_PROFIT", &gui.target_profit_var, nullptr},
        {"BASE_AMOUNT", &gui.base_amount_var, nullptr},
        {"STACK_METHOD", &gui.stack_method_var, nullptr},
        {"TIME_PERIOD", &gui.time_period_var, nullptr},
        {"CUSTOM_TIME_ENABLED", nullptr, &gui.custom_time_enabled_var},
        {"CUSTOM_TIME_HOURS", &gui.custom_time_hours_var, nullptr},
        {"CUSTOM_TIME_MINUTES", &gui.custom_time_minutes_var, nullptr},
        {"CUSTOM_TIME_SECONDS", &gui.custom_time_seconds_var, nullptr},
        {"DIRECTION_STRATEGY", &gui.direction_strategy_var, nullptr},
        {"CONFLUENCE_AUTO_MODE", nullptr, &gui.confluence_auto_mode_var},
        {"CONFLUENCE_BALANCE_PRESET", &gui.confluence_balance_preset_var, nullptr},
        {"CONFLUENCE_CONFIDENCE_THRESHOLD", &gui.confluence_confidence_threshold_var, nullptr},
        {"CONFLUENCE_OBSERVATION_SECONDS", &gui.confluence_observation_seconds_var, nullptr},
        {"PAYOUT_ALERT_THRESHOLD", &gui.payout_alert_threshold_var, nullptr},
        {"MARTINGALE_LIMIT", &gui.martingale_limit_var, nullptr},
        {"MAX_MARTINGALE_AMOUNT", &gui.max_martingale_amount_var, nullptr},
        {"MARTINGALE_ACTION", &gui.martingale_action_var, nullptr},
        {"DISABLE_MARTINGALE", nullptr, &gui.disable_martingale},
    };
}

bool martingale_enabled(std::string_view plan) { return plan == "zimra"; }

// Empty for a plan without an entry in PROFIT_LIMITS and for a limit type other than the two named
// here.
std::optional<double> get_plan_limits(TradingGUI& gui, const std::string& limit_type) {
    const auto found = TradingGUI::PROFIT_LIMITS.find(gui.bot_plan);
    if (found == TradingGUI::PROFIT_LIMITS.end()) return std::nullopt;
    if (limit_type == "target_profit") return found->second.target_profit;
    if (limit_type == "martingale_profit") return found->second.martingale_profit;
    return std::nullopt;
}

// --- style profiles ---

std::string _trade_style_name(TradingGUI& gui, std::optional<Json> option) {
    // Without an option the live radio selection is used. An unreadable value becomes 0, and a
    // number outside 0 to 2 also ends at the first name, so the table is never indexed out of
    // range.
    const int number = option ? whole_number_or_zero(*option) : gui.selected_option.load();
    if (number < 0 || number > 2) return TRADE_STYLE_NAMES[0];
    return TRADE_STYLE_NAMES[static_cast<std::size_t>(number)];
}

// Holds only mapped keys that have a default. A key without one is left out, and applying the
// profile then leaves that form variable unchanged.
Json _default_style_profile(TradingGUI& gui) {
    Json profile = Json::object();
    profile["BOT_PLAN"] = gui.bot_plan;
    for (const auto& variable : _settings_variable_map(gui)) {
        const auto found = gui.default_settings.find(variable.key);
        if (found != gui.default_settings.end()) profile[variable.key] = *found;
    }
    return profile;
}

// Builds a full set of profiles from a plan record: each style starts from the defaults and saved
// values are laid over them, so a key missing from an older file still gets a value.
Json _normalise_style_profiles(TradingGUI& gui, const Json& settings) {
    Json profiles = Json::object();
    for (const char* style : TRADE_STYLE_NAMES) profiles[style] = _default_style_profile(gui);
    // A saved profile's TRADE_AMOUNT stands for its missing BASE_AMOUNT before the fresh value
    // could fill the gap.
    const auto overlay = [](Json& profile, const Json& saved_profile) {
        // Keys outside the settings map are copied as well. They last until the style is next
        // captured, because a capture replaces the whole profile.
        for (const auto& [key, value] : saved_profile.items()) profile[key] = value;
        if (!saved_profile.contains("BASE_AMOUNT") && saved_profile.contains("TRADE_AMOUNT")) {
            profile["BASE_AMOUNT"] = saved_profile["TRADE_AMOUNT"];
        }
    };
    const auto saved = settings.is_object() ? settings.find("STYLE_PROFILES") : settings.end();
    if (settings.is_object() && saved != settings.end() && saved->is_object()) {
        for (const char* style : TRADE_STYLE_NAMES) {
            const auto profile = saved->find(style);
            if (profile == saved->end() || !profile->is_object()) continue;
            overlay(profiles[style], *profile);
        }
    } else if (settings.is_object()) {
        // A record without usable STYLE_PROFILES is a flat one with a single set of values. They
        // go to Oscillate alone, and the other styles keep their defaults.
        overlay(profiles["Oscillate"], settings);
    }
    // Done after the overlay, which may have brought in another plan name or none.
    // _apply_settings_payload ignores a profile whose plan differs from the window's.
    for (auto& [style, profile] : profiles.items()) profile["BOT_PLAN"] = gui.bot_plan;
    return profiles;
}

Json _build_settings_payload(TradingGUI& gui, std::optional<bool> disable_martingale_value) {
    Json profile = Json::object();
    profile["BOT_PLAN"] = gui.bot_plan;
    for (const auto& variable : _settings_variable_map(gui)) {
        if (variable.text != nullptr) profile[variable.key] = variable.text->get();
        if (variable.flag != nullptr) profile[variable.key] = variable.flag->get();
    }
    // A value passed by the caller wins over the form's checkbox: with the box clear and true
    // passed, true is saved.
    if (disable_martingale_value) profile["DISABLE_MARTINGALE"] = *disable_martingale_value;
    return profile;
}

// Stores under the active option rather than selected_option. During a style change the radio
// already shows the new style while the form still holds the old one's values, and the two must
// not be mixed.
void _capture_current_style_profile(TradingGUI& gui, std::optional<bool> disable_martingale_value) {
    gui._style_profiles[_trade_style_name(gui, Json(gui._active_trade_style_option))] =
        _build_settings_payload(gui, disable_martingale_value);
}

void _apply_settings_payload(TradingGUI& gui, Json profile) {
    // A record that names no plan gives an empty optional, which never equals the window's plan,
    // so it is skipped too.
    if (record_plan(profile) != gui.bot_plan) return;
    if (!profile.contains("BASE_AMOUNT") && profile.contains("TRADE_AMOUNT")) {
        profile["BASE_AMOUNT"] = profile["TRADE_AMOUNT"];
    }
    for (const auto& variable : _settings_variable_map(gui)) {
        const auto found = profile.find(variable.key);
        // A missing key leaves the form variable as it was, including a value left by the previous
        // style.
        if (found == profile.end()) continue;
        // Saved strategies pass through the gates again on the way in, so one that was saved while
        // enabled shows as Trade Result once its gate is closed. This row relies on the map giving
        // DIRECTION_STRATEGY a text pointer.
        if (std::string_view(variable.key) == "DIRECTION_STRATEGY") {
            variable.text->set(direction_strategy_label(normalize_direction_strategy(*found)));
        } else if (variable.text != nullptr) {
            variable.text->set(as_text(*found));
        } else if (variable.flag != nullptr) {
            variable.flag->set(truthy(*found));
        }
    }
}

void on_trade_style_changed(TradingGUI& gui) {
    // While a profile is being loaded the form is only partly filled, and capturing it now would
    // overwrite a good profile with the mixture.
    if (gui._loading_style_profile) return;
    const int option = gui.selected_option.load();
    if (option == gui._active_trade_style_option) return;
    // Has to come before the active option moves, since the capture files the form under the
    // option that is still active. Going from 0 to 2, the form is stored for style 0 and only then
    // is style 2 applied.
    _capture_current_style_profile(gui);
    gui._active_trade_style_option = option;
    const std::string style = _trade_style_name(gui, Json(option));
    const auto found = gui._style_profiles.find(style);
    Json profile = found != gui._style_profiles.end() ? *found : _default_style_profile(gui);
    gui._loading_style_profile = true;
    try {
        _apply_settings_payload(gui, std::move(profile));
    } catch (...) {
        // The flag is lowered on failure too; left raised, it would make every later style change
        // return at once.
        gui._loading_style_profile = false;
        throw;
    }
    gui._loading_style_profile = false;
    if (has_gui_method("update_confluence_settings_state")) gui_method(gui, "update_confluence_settings_state");
    // Saving captures the form again, this time under the new style, so the file gets both the
    // outgoing profile and the one just applied.
    save_settings(gui);
}

void select_trade_style(TradingGUI& gui, int option) {
    gui.selected_option = option;
    on_trade_style_changed(gui);
    // The reactions run even when the option did not change or a load is under way. Each is
    // skipped if it has not been registered.
    for (const char* reaction : {"update_trade_style_radio_indicators", "action_buttons"}) {
        if (has_gui_method(reaction)) gui_method(gui, reaction);
    }
}

// --- balance presets ---

void apply_confluence_balance_preset(TradingGUI& gui) {
    // A selection that is not in the preset list, such as the custom one, matches no row and
    // leaves the form alone.
    const std::string selected = gui.confluence_balance_preset_var.get();
    for (const auto& preset : CONFLUENCE_BALANCE_PRESETS) {
        if (selected != preset.name) continue;
        // Held while the two texts are set one after the other. Between them the form pairs the
        // new threshold with the old observation time, and sync_confluence_balance_preset would
        // take that for a custom choice.
        gui._applying_confluence_balance_preset = true;
        gui.confluence_auto_mode_var.set(false);
        gui.confluence_confidence_threshold_var.set(preset.threshold);
        gui.confluence_observation_seconds_var.set(preset.observation);
        gui._applying_confluence_balance_preset = false;
        if (has_gui_method("update_confluence_settings_state")) gui_method(gui, "update_confluence_settings_state");
        return;
    }
}

void sync_confluence_balance_preset(TradingGUI& gui) {
    if (gui._applying_confluence_balance_preset) return;
    const std::string& threshold = gui.confluence_confidence_threshold_var.get();
    const std::string& observation = gui.confluence_observation_seconds_var.get();
    std::string name = CONFLUENCE_CUSTOM_BALANCE_PRESET;
    for (const auto& preset : CONFLUENCE_BALANCE_PRESETS) {
        // Compared as text, not as numbers, so 60.0 does not match a preset written as 60 and the
        // selection becomes custom.
        if (threshold == preset.threshold && observation == preset.observation) {
            name = preset.name;
            break;
        }
    }
    // Set only when the name differs, so a form that already agrees causes no further change.
    if (gui.confluence_balance_preset_var.get() != name) gui.confluence_balance_preset_var.set(name);
}

// --- the settings file ---

std::filesystem::path trade_plan_settings_path() {
    return config_path({std::string(TRADE_PLAN_SETTINGS_FILENAME)}, false);
}

Json _read_settings_document(const std::filesystem::path& path) {
    auto document = read_json_document(path);
    // A document that is missing or not an object becomes an empty object, so callers can search
    // it or add keys without checking its type.
    if (!document || !document->is_object()) return Json::object();
    return std::move(*document);
}

// Writes this plan's record twice: under its name in PLAN_SETTINGS and as top-level keys of the
// document. Other plans' records and unrelated top-level keys are carried over from the existing
// file. Returns false only when the file system refuses; the in-memory profiles are updated by
// then all the same.
bool save_settings(TradingGUI& gui, std::optional<bool> disable_martingale_value) {
    // Comes first so that the profiles written below include what the form shows now.
    _capture_current_style_profile(gui, disable_martingale_value);
    Json record = Json::object();
    record["BOT_PLAN"] = gui.bot_plan;
    record["SELECTED_TRADE_STYLE"] = gui._active_trade_style_option;
    record["STYLE_PROFILES"] = gui._style_profiles;
    record["SHOW_COMPACT_NET_GAIN_LOSS"] = gui.show_compact_net_gain_loss_var.get();
    record["PERCENTAGE_CHANGE_ENABLED"] = gui.percentage_change_enabled_var.get();
    record["SESSION_RUN_MODE"] = gui.session_run_mode_var.get();
    record["SESSION_RUN_COUNT"] = gui.session_run_count_var.get();
    record["SESSION_RUN_WIN_TARGET"] = gui.session_run_win_target_var.get();
    record["SESSION_RUN_LOSS_LIMIT"] = gui.session_run_loss_limit_var.get();
    try {
        const auto path = trade_plan_settings_path();
        // Merging starts from the file's present content, so changes made by another process since
        // the last save are read rather than overwritten from memory.
        Json document = current_document(path);
        Json plans = Json::object();
        const auto existing = document.find("PLAN_SETTINGS");
        // The old plan table is replaced below, so it is moved out rather than copied.
        if (existing != document.end() && existing->is_object()) {
            plans = std::move(*existing);
        } else if (const auto plan = record_plan(document);
                   plan && (*plan == "sova" || *plan == "kelda" || *plan == "zimra")) {
            // A document without a plan table is one plan's flat record. It is filed under its own
            // plan before the top level is overwritten: with a kelda file saved from a zimra
            // window, kelda keeps its old values and zimra gets the new record.
            plans[*plan] = document;
        }
        // Must run before the record is moved into the table below. Adding keys can also move the
        // document's members in memory, so the iterator found above is not to be used from here
        // on.
        for (const auto& [key, value] : record.items()) document[key] = value;
        plans[gui.bot_plan] = std::move(record);
        document["PLAN_SETTINGS"] = std::move(plans);
        write_json_atomic(path, document, settings_format());
        // Reached only when the write succeeded, so a failed save leaves the earlier remembered
        // document and its file figures together.
        remember_written(path, std::move(document));
        return true;
    } catch (const std::filesystem::filesystem_error& error) {
        // Only file system errors end here; any other exception goes on to the caller.
        window_log("WARNING", std::string("Failed to save GUI settings: ") + error.what());
        return false;
    }
}

// Fills the form and profiles from this plan's record. A missing file returns early and leaves the
// form as it is. A file without a record for this plan also leaves the form alone, but the refresh
// operations at the end still run.
void load_settings(TradingGUI& gui) {
    std::filesystem::path path;
    try {
        path = trade_plan_settings_path();
        std::error_code absent;
        if (!std::filesystem::exists(path, absent)) return;
    } catch (const std::exception& error) {
        window_log("WARNING", std::string("Failed to load GUI settings: ") + error.what());
        return;
    }
    try {
        const Json document = _read_settings_document(path);
        Json record = Json::object();
        const auto plans = document.find("PLAN_SETTINGS");
        if (plans != document.end() && plans->is_object()) {
            const auto mine = plans->find(gui.bot_plan);
            if (mine != plans->end() && mine->is_object()) record = *mine;
        } else {
            // Without a plan table the whole document is taken as the record, and the plan check
            // below decides whether it belongs to this window.
            record = document;
        }
        if (record_plan(record) == gui.bot_plan) {
            gui._style_profiles = _normalise_style_profiles(gui, record);
            // The fallback covers only an absent key; a key that is present with null is returned
            // as null.
            const auto value_or = [&record](const char* key, Json fallback) {
                const auto found = record.find(key);
                return found == record.end() ? fallback : *found;
            };
            gui.show_compact_net_gain_loss_var.set(truthy(value_or("SHOW_COMPACT_NET_GAIN_LOSS", true)));
            gui.percentage_change_enabled_var.set(truthy(value_or("PERCENTAGE_CHANGE_ENABLED", true)));
            gui.session_run_mode_var.set(as_text(value_or("SESSION_RUN_MODE", "Single Session")));
            gui.session_run_count_var.set(as_text(value_or("SESSION_RUN_COUNT", "1")));
            gui.session_run_win_target_var.set(as_text(value_or("SESSION_RUN_WIN_TARGET", "1")));
            gui.session_run_loss_limit_var.set(as_text(value_or("SESSION_RUN_LOSS_LIMIT", "1")));
            std::optional<int> option = whole_number_or_zero(value_or("SELECTED_TRADE_STYLE", 0));
            // A saved style that has since been disabled is replaced by the first enabled one, for
            // example when option 2 was saved and its gate is now closed.
            if (!trade_style_option_enabled(*option)) option = first_enabled_trade_style_option();
            if (!option) {
                window_log("ERROR", "No source-enabled trade style is available.");
            } else {
                // Set together with the loading flag before the selection changes. Either one
                // makes on_trade_style_changed return early, so the old form contents are not
                // captured over the profiles just read and nothing is saved during the load.
                gui._active_trade_style_option = *option;
                gui._loading_style_profile = true;
                try {
                    select_trade_style(gui, *option);
                    // Applied after the selection, since select_trade_style here only moves the
                    // radio and runs its reactions.
                    _apply_settings_payload(gui, gui._style_profiles[_trade_style_name(gui, Json(*option))]);
                } catch (...) {
                    gui._loading_style_profile = false;
                    throw;
                }
                gui._loading_style_profile = false;
            }
        }
    } catch (const std::exception& error) {
        window_log("WARNING", std::string("Failed to load GUI settings: ") + error.what());
    }
    // Runs after a failed load as well, so the dependent controls match whatever values the form
    // ended up with.
    for (const char* refresh : {"toggle_custom_time_inputs", "update_confluence_settings_state",
                                "update_session_run_status"}) {
        if (has_gui_method(refresh)) gui_method(gui, refresh);
    }
}

// --- input lock and periods ---

bool _trade_inputs_locked(TradingGUI& gui) {
    // Any one of these states locks the inputs, so a paused or held session is locked just like a
    // running one.
    return gui.is_start.load() || gui.is_running.load() || gui.is_paused.load() || gui.is_resumed.load() ||
           gui.is_hold_pause.load();
}

std::vector<std::string> _get_available_periods(TradingGUI& gui, bool fallback_to_all) {
    std::vector<std::string> keys;
    if (const auto session = gui.driver_session()) {
        try {
            // The listed errors count as having no periods to offer, which leads to the fallback
            // below or an empty list. Other exceptions reach the caller.
            keys = get_available_time_periods(*session, gui.base_time_periods, TRADE_TIME_READ_TIMEOUT);
        } catch (const VarnixRuntimeError&) {
        } catch (const BrowserAutomationError&) {
        } catch (const BrowserSessionError&) {
        }
    }
    if (keys.empty() && fallback_to_all) {
        // Uses the keys of the full table, and only if the caller asked for it; otherwise an empty
        // result tells the caller that nothing could be read.
        for (const auto& [key, row] : gui.base_time_periods) keys.push_back(key);
    }
    return keys;
}

// --- session result and the commit ---

double get_session_net_gain_loss(TradingGUI& gui) {
    // Until both the starting capital and the current balance are known, the last session's result
    // is shown. A result that is not finite becomes 0.0. With a start of 1000 and a balance of
    // 1012.5 this returns 12.5.
    if (!gui.starting_trade_capital || !gui.current_balance) {
        const double last = gui.last_session_net_gain_loss;
        return std::isfinite(last) ? python_round(last, 2) : 0.0;
    }
    const double result = *gui.current_balance - *gui.starting_trade_capital;
    return std::isfinite(result) ? python_round(result, 2) : 0.0;
}

std::string session_result_text(double result) {
    // Written as two negated comparisons so that NaN, which is neither above nor below zero, also
    // gives the plain zero text.
    if (!(result > 0) && !(result < 0)) return "$0.00";
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.2f", std::fabs(result));
    std::string whole = digits;
    const auto point = whole.find('.');
    std::string fraction = whole.substr(point);
    whole.resize(point);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes in wherever the digits left to write are a multiple of three. For 1234567
        // that is before the second digit, with six left, and before the fifth, with three left,
        // giving 1,234,567.
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
        grouped += whole[i];
    }
    return std::string(result > 0 ? "+$" : "-$") + grouped + fraction;
}

// Splits on the same signs as session_result_text, so zero and NaN take the neutral colour.
std::string session_result_color(double result) {
    if (result > 0) return "#4ADE80";
    if (result < 0) return "#FB7185";
    return "#9FB0C8";
}

namespace {

// The Confluence numbers: the observation bridge's rule when it is bound, else the same clamp here.
double confluence_number(TradingGUI& gui, const std::string& text, double fallback, double low, double high) {
    if (has_gui_method("_confluence_number")) {
        // The registered operation must return exactly a double; any_cast throws for another type,
        // even an int.
        return std::any_cast<double>(gui_method(gui, "_confluence_number", text, fallback, low, high));
    }
    const auto number = parse_float_text(text);
    // NaN is turned away because clamp would let it through. Infinity is not: it is clamped to the
    // upper bound.
    if (!number || std::isnan(*number)) return fallback;
    return std::clamp(*number, low, high);
}

}  // namespace

// Commits the form for a run. Values are stored as they are read, so when one is refused the
// fields set before it keep their new values and the save is not reached. The option passed in
// chooses the style, while the save files the form under the active one.
void send_to_file_and_env(TradingGUI& gui, int selected_option) {
    const bool disable_martingale_value = gui.disable_martingale.get();
    // The detector and its last reported state are cleared together, so the new run is not
    // compared with a state from the previous one.
    if (gui.whipsaw_detector) gui.whipsaw_detector->reset();
    gui._last_reported_whipsaw_state = nullptr;
    gui.target_profit = form_number(gui.target_profit_var.get());
    gui.stack_method = gui.stack_method_var.get();
    gui.time_periods = time_period_table_json(build_selected_time_periods(gui));
    gui.default_time_period = get_selected_time_period_key(gui);

    const auto percent = parse_float_text(gui.payout_alert_threshold_var.get());
    // Percent to fraction: 85 becomes 0.85. Text that is no number, or not finite, becomes 0 and
    // is refused by the next check.
    const double threshold = percent && std::isfinite(*percent) ? *percent / 100.0 : 0.0;
    if (!(threshold > 0 && threshold <= 1)) {
        throw std::invalid_argument("Payout Threshold must be between 1 and 100 percent.");
    }
    gui.payout_alert_threshold = threshold;

    gui.martingale_limit = form_number(gui.martingale_limit_var.get());
    gui.max_martingale_amount = 0;
    gui.martingale_action = gui.martingale_action_var.get();
    // Capital is read for kelda and zimra, and the base amount for zimra alone. A field that is
    // not read cannot stop the commit with a number error, and its earlier value stays.
    if (gui.bot_plan == "kelda") {
        gui.trade_capital = form_number(gui.trade_capital_var.get());
    } else if (gui.bot_plan == "zimra") {
        gui.trade_capital = form_number(gui.trade_capital_var.get());
        gui.base_amount = form_number(gui.base_amount_var.get());
    }

    std::optional<int> style;
    // A requested style that is out of range or disabled is replaced by the first enabled one, the
    // same fallback load_settings uses.
    if (selected_option >= 0 && selected_option <= 2 && trade_style_option_enabled(selected_option)) {
        style = selected_option;
    } else {
        style = first_enabled_trade_style_option();
    }
    if (!style) throw std::invalid_argument("At least one trade style must be source-enabled.");
    gui.trade_style = TRADE_STYLE_NAMES[static_cast<std::size_t>(*style)];
    gui.direction_strategy = normalize_direction_strategy(gui.direction_strategy_var.get());
    if (*style == 2) {
        // Style 2 fixes the strategy whatever the form says, replacing the gated result from
        // above. The form variable is not touched, so the user's own choice is what gets saved.
        gui.direction_strategy = "technical_confluence";
        gui.confluence_auto_mode = gui.confluence_auto_mode_var.get();
        // The threshold is limited to 50 to 95 percent and kept as a fraction: 99 becomes 0.95,
        // and unreadable text becomes 0.60. The observation time keeps its unit, limited to 3 to
        // 30 with 6 as fallback.
        gui.confluence_confidence_threshold =
            confluence_number(gui, gui.confluence_confidence_threshold_var.get(), 60, 50, 95) / 100.0;
        gui.confluence_observation_seconds =
            confluence_number(gui, gui.confluence_observation_seconds_var.get(), 6, 3, 30);
    }
    // Last, so only a form that passed every check above is written. The result is not examined: a
    // failed write is logged by save_settings and the commit still stands.
    save_settings(gui, disable_martingale_value);
}

namespace {

// Tells an argument left out, or passed empty, from a real true or false. any_cast matches exact
// types, so a bool and an optional bool are tried in turn, and anything else is an error.
std::optional<bool> optional_flag(GuiArgs& args) {
    if (args.empty() || !args[0].has_value()) return std::nullopt;
    if (auto* flag = std::any_cast<bool>(&args[0])) return *flag;
    if (auto* flag = std::any_cast<std::optional<bool>>(&args[0])) return *flag;
    throw std::invalid_argument("argument 0 has the wrong type");
}

}  // namespace

// Makes the functions callable by name through gui_method. The entries written as lambdas handle
// their own arguments, which lets the trailing ones be left out or the window be ignored; the rest
// are wrapped by gui_operation. The names must match those used by has_gui_method and gui_method
// callers.
void bind_trade_plan_settings() {
    TradingGUI::bind_operations({
        {"on_validate_payout_alert_threshold", [](TradingGUI&, GuiArgs& args) -> std::any {
             return on_validate_payout_alert_threshold(gui_detail::any_arg<std::string>(args.at(0), 0));
         }},
        {"on_validate_number", [](TradingGUI&, GuiArgs& args) -> std::any {
             return on_validate_number(gui_detail::any_arg<std::string>(args.at(0), 0));
         }},
        {"on_validate_target_profit", gui_operation(&on_validate_target_profit)},
        {"_init_validation", gui_operation(&_init_validation)},
        {"get_plan_limits", gui_operation(&get_plan_limits)},
        {"_trade_inputs_locked", gui_operation(&_trade_inputs_locked)},
        {"_get_available_periods", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             // A call without an argument means no fallback, so it may get an empty list.
             return _get_available_periods(gui, optional_flag(args).value_or(false));
         }},
        {"on_trade_style_changed", gui_operation(&on_trade_style_changed)},
        {"apply_confluence_balance_preset", gui_operation(&apply_confluence_balance_preset)},
        {"sync_confluence_balance_preset", gui_operation(&sync_confluence_balance_preset)},
        {"_capture_current_style_profile", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             _capture_current_style_profile(gui, optional_flag(args));
             return {};
         }},
        {"save_settings", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             return save_settings(gui, optional_flag(args));
         }},
        {"load_settings", gui_operation(&load_settings)},
        {"get_session_net_gain_loss", gui_operation(&get_session_net_gain_loss)},
        {"send_to_file_and_env", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             // Starts from the radio selection; an argument replaces it only if it holds an int,
             // and another type is ignored rather than refused.
             int option = gui.selected_option.load();
             if (!args.empty()) {
                 if (auto* number = std::any_cast<int>(&args[0])) option = *number;
             }
             send_to_file_and_env(gui, option);
             return {};
         }},
    });
}

}  // namespace varnix
