// The trading form's initial values for each plan, frozen with the application and never read from
// a user-editable file. Stateless apart from DEFAULT_TRADE_PERCENT; any thread may call these.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnix {

inline constexpr std::array<std::string_view, 3> PLAN_NAMES = {"sova", "kelda", "zimra"};

// COMMON_INITIAL_GUI_DEFAULTS: the values every plan starts from, keys in form order. Texts are
// what the entry fields and drop-downs hold; booleans are switch states. PAYOUT_ALERT_THRESHOLD is
// DEFAULT_TRADE_PERCENT in percent, so reading this may raise that value's configuration error.
nlohmann::ordered_json common_initial_gui_defaults();

// DEFAULT_INITIAL_GUI_DEFAULTS: one record per plan key, the common values with the plan's own
// capital and target.
nlohmann::ordered_json default_initial_gui_defaults();

// A fresh copy of one plan's initial values. The plan is trimmed and lower-cased; an absent plan or
// one that is not a plan key gets the "zimra" values.
nlohmann::ordered_json load_initial_gui_defaults(std::optional<std::string_view> plan = std::nullopt);

}  // namespace varnix
