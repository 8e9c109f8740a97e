// The trading form's values without its widgets: the settings keys, one profile of form values per
// trade style, the per-plan settings file, the key-stroke rules of the number fields, the style
// gates, the commit of the form into the session values at Start, and the session result.
//
// Threads: everything that takes the window runs on the UI thread (it reads and writes form
// variables), except get_session_net_gain_loss, which only reads numbers. The module functions
// (normalize_direction_strategy, the style gates, the validators without a window) are pure.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "window/observable.hpp"

namespace varnix {

class TradingGUI;

inline constexpr std::array<const char*, 3> TRADE_STYLE_NAMES = {"Oscillate", "Slide", "Confluence"};
inline constexpr std::array<int, 3> TRADE_STYLE_OPTIONS = {0, 1, 2};

struct BalancePreset {
    const char* name;
    const char* threshold;
    const char* observation;
};
inline constexpr std::array<BalancePreset, 3> CONFLUENCE_BALANCE_PRESETS = {{
    {"Fast & Picky", "80", "3"},
    {"Balanced", "60", "6"},
    {"Slow & Lax", "50", "12"},
}};
inline constexpr const char* CONFLUENCE_CUSTOM_BALANCE_PRESET = "Custom";

// --- feature gates ---

// The four gates the form asks; until configured, the developer switches are asked directly.
void configure_settings_switches(std::function<bool()> confluence_trade_style_enabled_callback,
                                 std::function<bool(const std::string&)> direction_strategy_enabled_callback,
                                 std::function<bool()> market_meter_direction_enabled_callback,
                                 std::function<bool(const std::string&)> trade_style_enabled_callback);
// Back to the developer switches (tests).
void reset_settings_switches();

// The one reading rule for a direction strategy name: a canonical name ("price_movement",
// "closing_price", "market_meter", "technical_confluence" or "trade_result").
std::string normalize_direction_strategy(const nlohmann::ordered_json& value);
// The form's label of a canonical name ("Price Movement", ..., "Trade Result").
std::string direction_strategy_label(std::string_view canonical);

bool trade_style_option_enabled(int option);
std::optional<int> first_enabled_trade_style_option();
bool confluence_style_enabled();

// --- key-stroke rules (the text the field would hold after the key stroke) ---

// The empty text and a number v with 0 < v <= 100.
bool on_validate_payout_alert_threshold(const std::string& new_value);
// validate_profit with the plan's cap; the warning is shown after the key stroke, not inside it.
bool on_validate_target_profit(TradingGUI& gui, const std::string& new_value);
// The window's constructor, before the form: the three rules above as the window's key validators
// `validate_number`, `validate_target_profit` and `validate_payout_alert_threshold`, which the
// form's fields take as their key rules.
void _init_validation(TradingGUI& gui);

// --- the settings-key map ---

struct SettingsVariable {
    const char* key;
    Observable<std::string>* text = nullptr;
    Observable<bool>* flag = nullptr;
};
std::vector<SettingsVariable> _settings_variable_map(TradingGUI& gui);

// Whether the plan has the Martingale Limit row.
bool martingale_enabled(std::string_view plan);
// The plan's PROFIT_LIMITS entry for "target_profit" or "martingale_profit".
std::optional<double> get_plan_limits(TradingGUI& gui, const std::string& limit_type);

// --- style profiles ---

std::string _trade_style_name(TradingGUI& gui, std::optional<nlohmann::ordered_json> option = std::nullopt);
nlohmann::ordered_json _default_style_profile(TradingGUI& gui);
nlohmann::ordered_json _normalise_style_profiles(TradingGUI& gui, const nlohmann::ordered_json& settings);
nlohmann::ordered_json _build_settings_payload(TradingGUI& gui, std::optional<bool> disable_martingale_value = {});
void _capture_current_style_profile(TradingGUI& gui, std::optional<bool> disable_martingale_value = {});
void _apply_settings_payload(TradingGUI& gui, nlohmann::ordered_json profile);
// The reaction to every change of the selected style: swaps the form to the new style's profile
// and saves.
void on_trade_style_changed(TradingGUI& gui);
// Selects a style as the radio row does: sets `selected_option`, then runs the style switch, the
// radio indicators and the action buttons (the latter two when the form has bound them).
void select_trade_style(TradingGUI& gui, int option);

// --- balance presets ---

void apply_confluence_balance_preset(TradingGUI& gui);
void sync_confluence_balance_preset(TradingGUI& gui);

// --- the settings file ---

// Config/trade_plan_settings.json.
std::filesystem::path trade_plan_settings_path();
// The parsed file, or an empty object when it is missing, unreadable, malformed or not an object.
nlohmann::ordered_json _read_settings_document(const std::filesystem::path& path);
// Writes the plan's record into the file in one step; false (and a warning) on a file-system failure.
bool save_settings(TradingGUI& gui, std::optional<bool> disable_martingale_value = {});
void load_settings(TradingGUI& gui);

// --- input lock and periods ---

bool _trade_inputs_locked(TradingGUI& gui);
// The keys of the window's table that the page offers; a page failure reads as none, and none with
// `fallback_to_all` gives all ten keys.
std::vector<std::string> _get_available_periods(TradingGUI& gui, bool fallback_to_all = false);

// --- session result and the commit ---

double get_session_net_gain_loss(TradingGUI& gui);
// "+$1,234.50", "-$20.00", "$0.00", and the colour of each.
std::string session_result_text(double result);
std::string session_result_color(double result);
// Commits the form into the session values and saves the settings; std::invalid_argument for a field
// that is not a number and for the payout-threshold and style rules (the file is then not written).
void send_to_file_and_env(TradingGUI& gui, int selected_option);

// Binds the operations above onto the window's table.
void bind_trade_plan_settings();

}  // namespace varnix
