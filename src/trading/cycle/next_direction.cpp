/*
 * Chooses the call or put direction of the next trade in two stages. Before settlement a possible
 * outcome state is projected: the loss-streak guards, the strategy and the style write a direction
 * and their reasons into that JSON state. After settlement the strategy overrides read the settled
 * cycle, write `window.trade_type` and leave a signal in the cycle; a guard mark in the cycle's
 * `selected_outcome_state` tells whether they are to be suppressed. The overrides also feed the
 * two histories that later predictions read. Slide can put its choice off during a whipsaw, and a
 * projected stop reason is turned into window changes and queued notices.
 */
#include "trading/cycle/next_direction.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "analysis/directionpick/direction_rules.hpp"
#include "analysis/directionpick/market_meter.hpp"
#include "analysis/directionpick/oscillate_prediction.hpp"
#include "analysis/signalmesh/entry_gate.hpp"
#include "analysis/toggleverdict/slide_switch.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/direction_text.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"
#include "trading/outlookcast/session_outcome_projection.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/stakeroom/martingale_capacity.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_view_literals;

// Anything other than "call" gives "call", so a null or unknown direction is answered as if it
// were "put".
std::string opposite_direction(const Json& direction) { return direction == "call" ? "put" : "call"; }

// A record's value, with `fallback` for an absent key or null.
Json value_or_null_default(const Json& record, const char* key, const Json& fallback) {
    Json value = record_value_or(record, key);
    return value.is_null() ? fallback : value;
}

// Both guard readers look at the switch table at the time of the call, so a changed switch counts
// at once. `window.switches` must point to a table before any projection runs.
bool oscillate_guard_on(const DirectionWindow& window) {
    return oscillate_adaptive_loss_streak_reversal_guard_enabled(*window.switches);
}

bool slide_guard_on(const DirectionWindow& window) {
    return slide_adaptive_loss_streak_reversal_guard_enabled(*window.switches);
}

// A bound reader wins over the window's own field, which counts only while no reader is set.
bool disable_martingale(const DirectionWindow& window) {
    const auto& read = window.operations.read_disable_martingale;
    return read ? read() : window.disable_martingale;
}

Json starting_trade_capital(const DirectionWindow& window) {
    return window_operation(window.operations.get_starting_trade_capital, "get_starting_trade_capital")();
}

// The submitted direction of the cycle, else the window's current one.
Json submitted_direction(const DirectionWindow& window, const SettlementCycle& cycle) {
    // The submitted direction comes first because `trade_type` may have been changed since the
    // order was placed.
    Json direction = submitted_value(cycle, "direction");
    return direction.is_null() ? window.trade_type : direction;
}

Json cycle_outcome(const SettlementCycle& cycle) { return cycle.get("outcome"); }

bool loss_or_draw(const Json& outcome) { return outcome == "loss" || outcome == "draw"; }

// Only a loss or a draw is decided after settlement: a win keeps the direction, and so does an
// outcome that is not known; true, with the signal saying which, when the direction is kept.
bool kept_for_outcome(SettlementCycle& cycle, const Json& outcome, const char* signal_key) {
    if (outcome == "win") {
        cycle.set(signal_key, "win_keep_direction");
        return true;
    }
    if (!loss_or_draw(outcome)) {
        cycle.set(signal_key, "outcome_unresolved_keep_direction");
        return true;
    }
    // False promises the caller a loss or a draw, and also that no signal has been written yet, so
    // the caller has to set one itself.
    return false;
}

// A rule may answer with something that is not a direction. The window then keeps the direction it
// has, so `trade_type` is not cleared by a rule without an answer.
void set_direction_when_valid(DirectionWindow& window, const Json& direction) {
    if (is_direction(direction)) window.trade_type = direction;
}

double cent_rounded(double value) { return python_round(value, 2); }

// The record's value, or null; a reference into the record, valid until the record changes.
const Json& ref_of(const Json& record, const char* key) {
    // One lasting null lets the function return a reference for a missing key or a record that is
    // not an object, without pointing at a temporary.
    static const Json null_value;
    if (!record.is_object()) return null_value;
    const auto found = record.find(key);
    return found == record.end() ? null_value : *found;
}

// The record's value under `key`, added (null) when missing. A projected state is searched by
// view: a key built as text for each look-up would cost more than the rule it serves.
Json& slot_of(Json& record, std::string_view key) {
    // The library turns a null value into an object here; any other value that is not an object
    // makes it throw.
    if (!record.is_object()) return record[std::string(key)];
    for (auto& [name, value] : record.get_ref<Json::object_t&>()) {
        if (name == key) return value;
    }
    // ordered_json keeps its fields in a vector, so appending a key can move the others. Pointers
    // and references into the record taken earlier must not be used after this.
    return record[std::string(key)];
}

// The text `name` is exactly `key`; with the key's length known here the comparison is a few loads
// instead of a library call.
template <std::size_t N>
bool text_equals(std::string_view name, const char (&key)[N]) {
    // N counts the closing zero of the literal: "Slide" has N = 6 and five bytes are compared. The
    // size test comes first so that memcmp does not read past a shorter name.
    return name.size() == N - 1 && std::memcmp(name.data(), key, N - 1) == 0;
}

// The styles the projection tells apart; any other style is projected by its strategy alone.
enum class ProjectedStyle { other, oscillate, slide, confluence };

ProjectedStyle projected_style(const std::optional<std::string>& style) {
    if (!style) return ProjectedStyle::other;
    const std::string_view text(*style);
    if (text_equals(text, "Oscillate")) return ProjectedStyle::oscillate;
    if (text_equals(text, "Slide")) return ProjectedStyle::slide;
    if (text_equals(text, "Confluence")) return ProjectedStyle::confluence;
    return ProjectedStyle::other;
}

// The outcomes the projection tells apart; anything else (absent, not a text) is `other`.
enum class ProjectedOutcome { other, win, loss, draw };

// A null pointer stands for a missing key. `get_ptr` yields null for a value that is not a text,
// so a number or a null outcome ends as `other` without an exception.
ProjectedOutcome projected_outcome_of(const Json* outcome) {
    const auto* text = outcome == nullptr ? nullptr : outcome->get_ptr<const std::string*>();
    if (text == nullptr) return ProjectedOutcome::other;
    if (text_equals(*text, "loss")) return ProjectedOutcome::loss;
    if (text_equals(*text, "win")) return ProjectedOutcome::win;
    if (text_equals(*text, "draw")) return ProjectedOutcome::draw;
    return ProjectedOutcome::other;
}

// The places of the two keys every projection reads or writes in a projected state (null:
// absent). A state has some twenty keys, and a search per key would cost as much as the rule it
// serves; the states of one order share one layout, so the places found in the last state on this
// thread are tried first, and a miss finds both in one pass.
struct ProjectedStatePlaces {
    // The three pointers lead into the state's own storage and hold until a key is added or
    // erased; `fields` stays null when the state is not an object.
    Json::object_t* fields = nullptr;
    Json::object_t::value_type* outcome = nullptr;
    Json::object_t::value_type* trade_type = nullptr;
};

// The hints are kept per thread, so no lock is needed. They are guesses from an earlier state and
// are checked against the key before use, so a wrong one costs a full pass and does not give a
// wrong field.
[[gnu::always_inline]] inline ProjectedStatePlaces projected_state_places(Json& state) {
    thread_local std::size_t outcome_hint = 0;
    thread_local std::size_t trade_type_hint = 0;
    ProjectedStatePlaces places;
    places.fields = state.get_ptr<Json::object_t*>();
    if (places.fields == nullptr) return places;
    auto* const first = places.fields->data();
    const std::size_t count = places.fields->size();
    // The bounds are tested before the names because the hints may stem from a longer state: with
    // hints 3 and 7 and a state of five keys, 7 < 5 fails and the pass below runs instead.
    if (outcome_hint < count && trade_type_hint < count && text_equals(first[outcome_hint].first, "outcome") &&
        text_equals(first[trade_type_hint].first, "trade_type")) {
        places.outcome = first + outcome_hint;
        places.trade_type = first + trade_type_hint;
        return places;
    }
    for (auto* field = first; field != first + count; ++field) {
        if (places.outcome == nullptr && text_equals(field->first, "outcome")) places.outcome = field;
        else if (places.trade_type == nullptr && text_equals(field->first, "trade_type")) places.trade_type = field;
    }
    // A key that is absent leaves its hint as it was. Since the quick path needs both keys, a
    // state lacking one takes the full pass each time.
    if (places.outcome != nullptr) outcome_hint = static_cast<std::size_t>(places.outcome - first);
    if (places.trade_type != nullptr) trade_type_hint = static_cast<std::size_t>(places.trade_type - first);
    return places;
}

// The state's `trade_type`, added (null) when missing.
Json& trade_type_slot(Json& state, const ProjectedStatePlaces& places) {
    // When the key has to be appended, the fields may move, so the other pointers in `places` are
    // stale after this call.
    return places.trade_type == nullptr ? slot_of(state, "trade_type") : places.trade_type->second;
}

// Removes a stale Oscillate guard mark. A loss state is searched whole for it, which it mostly does
// not hold, so only each key's size is looked at, four keys a step; the place of `trade_type`
// follows the keys after the mark down by one.
void erase_guard_active(ProjectedStatePlaces& places) {
    // The length without the closing zero, 34 characters. Comparing lengths first rules out most
    // keys without touching their text.
    constexpr std::size_t mark_size = sizeof("oscillate_loss_streak_guard_active") - 1;
    if (places.fields == nullptr) return;
    auto* const first = places.fields->data();
    auto* const last = first + places.fields->size();
    auto* field = first;
    // Stops at the first group of four that holds a key of the mark's length, or when fewer than
    // four are left. With 22 keys and the mark at index 9, the groups from 0 and 4 are skipped and
    // the loop below starts at 8.
    while (last - field >= 4 && field[0].first.size() != mark_size && field[1].first.size() != mark_size &&
           field[2].first.size() != mark_size && field[3].first.size() != mark_size) {
        field += 4;
    }
    for (; field != last; ++field) {
        if (!text_equals(field->first, "oscillate_loss_streak_guard_active")) continue;
        // Erasing shifts the later fields down by one: with the mark at index 9, a `trade_type` at
        // 12 is found at 11 afterwards. One that stands before the mark does not move.
        if (places.trade_type != nullptr && places.trade_type > field) --places.trade_type;
        // The outcome pointer is dropped rather than shifted, as the projection has already turned
        // the outcome into its enum.
        places.outcome = nullptr;
        places.fields->erase(places.fields->begin() + (field - first));
        return;
    }
}

// The window's strategy through the window's reading rule; a window without the field reads as
// the strategy "trade_style".
[[gnu::always_inline]] inline std::string normalized_strategy(const DirectionWindow& window) {
    static const Json without_field = "trade_style";
    const Json& strategy = window.direction_strategy ? *window.direction_strategy : without_field;
    return window_operation(window.operations.normalize_direction_strategy, "normalize_direction_strategy")(strategy);
}

// Confluence decides after settlement: every projected state keeps the direction.
[[gnu::noinline]] void hold_for_confluence(Json& state, const Json& current_direction) {
    slot_of(state, "trade_type") = current_direction;
    slot_of(state, "technical_confluence_signal") = "precompute_hold_direction";
}

// Oscillate's market-meter prediction for a loss or a draw, with the meter direction derived from
// the state's profile when the state holds none.
[[gnu::noinline]] Json market_meter_projection(const DirectionWindow& window, const Json& state,
                                               const Json& current_direction) {
    const Json& meter_profile = ref_of(state, "market_meter_profile");
    // A copy, since it may be replaced below, while the profile stays a reference into the state.
    // The state is const here, so that reference holds through the prediction.
    Json meter_direction = ref_of(state, "market_meter_direction");
    if (!is_direction(meter_direction) && truthy(meter_profile)) {
        meter_direction = direction_from_market_meter_profile(meter_profile, window.market_meter_history, nullptr);
    }
    return predict_next_oscillate_direction(current_direction, state, meter_profile, ref_of(state, "price_trace"),
                                            window.market_meter_history, meter_direction, window.uniform);
}

}  // namespace

// Turns a trade duration into the number of losses in a row at which Slide reverses. The first
// range whose upper bound is not below the duration wins, so the table must list its bounds in
// rising order. With bounds of 60 and 300, for example, a duration of 60 takes the first threshold
// and 61 the second. A duration above the last bound gets the threshold for an unknown one.
std::int64_t slide_loss_switch_threshold(const Json& duration_seconds) {
    std::optional<double> duration;
    if (duration_seconds.is_number()) duration = duration_seconds.get<double>();
    else if (duration_seconds.is_string()) duration = parse_float_text(duration_seconds.get<std::string>());
    // NaN compares false with each bound, so it is sorted out here together with values that are
    // neither a number nor a readable text.
    if (!duration || std::isnan(*duration)) return SLIDE_UNKNOWN_DURATION_LOSS_THRESHOLD;
    for (const auto& [bound, threshold] : SLIDE_LOSS_SWITCH_RANGES) {
        if (*duration <= bound) return threshold;
    }
    return SLIDE_UNKNOWN_DURATION_LOSS_THRESHOLD;
}

// Looks up the window's period in `time_periods`, whose entries are arrays with the duration at
// index 1. A missing period, a short entry or a wrong type gives the threshold for an unknown
// duration, so the callers get a number in each case.
std::int64_t get_slide_loss_switch_threshold(const DirectionWindow& window) {
    if (!window.time_period.is_string() || !window.time_periods.is_object())
        return SLIDE_UNKNOWN_DURATION_LOSS_THRESHOLD;
    const auto entry = window.time_periods.find(window.time_period.get<std::string>());
    if (entry == window.time_periods.end() || !entry->is_array() || entry->size() < 2)
        return SLIDE_UNKNOWN_DURATION_LOSS_THRESHOLD;
    return slide_loss_switch_threshold((*entry)[1]);
}

std::string current_direction_strategy(const DirectionWindow& window) { return normalized_strategy(window); }

// ---- projection ------------------------------------------------------------------------------

void project_next_trade_direction(DirectionWindow& window, Json& state, const Json& current_direction) {
    // The first rule that answers wins: the Confluence hold, then the loss-streak guard on a loss,
    // then a strategy that holds the direction until settlement, then the style's own rule. For a
    // style the projection does not know, with any other strategy, `trade_type` is left as it
    // came.
    const ProjectedStyle style = projected_style(window.trade_style);
    if (style == ProjectedStyle::confluence) {
        hold_for_confluence(state, current_direction);
        return;
    }
    ProjectedStatePlaces places = projected_state_places(state);
    // Read into an enum now, because the guard steps below can move or remove the fields that
    // `places` points to.
    const ProjectedOutcome outcome = projected_outcome_of(places.outcome == nullptr ? nullptr : &places.outcome->second);
    if (outcome == ProjectedOutcome::loss) {
        if (style == ProjectedStyle::oscillate) {
            if (oscillate_guard_on(window)) {
                // A guard that reverses ends the projection. One that does not reverse has still
                // added its threshold, reason and decision to the state, so the old places are
                // stale and the strategy below goes on to decide.
                if (project_oscillate_adaptive_loss_streak_reversal_guard(window, state, current_direction)) return;
                places = projected_state_places(state);  // the guard added its keys
            } else {
                // With the guard off no new decision is made, so a mark from an earlier projection
                // has to go; the suppression check would otherwise read it as an active guard if
                // the switch were turned on later.
                erase_guard_active(places);
            }
        } else if (style == ProjectedStyle::slide && slide_guard_on(window)) {
            project_slide_next_trade_direction(window, state, current_direction);
            return;
        }
    }
    const std::string strategy = normalized_strategy(window);
    // These two strategies decide after settlement from the closing prices or the price movement,
    // so the projection just holds the current direction.
    if (text_equals(strategy, "closing_price") || text_equals(strategy, "price_movement")) {
        trade_type_slot(state, places) = current_direction;
        return;
    }
    // A win or an unknown outcome under the market-meter strategy does not enter here and is
    // handled by the popup rule in the next branch.
    if (style == ProjectedStyle::oscillate && text_equals(strategy, "market_meter") &&
        (outcome == ProjectedOutcome::loss || outcome == ProjectedOutcome::draw)) {
        // The answer is complete before the slot is taken: the prediction works with references
        // into the state, and adding a missing `trade_type` could move what they refer to.
        Json next = market_meter_projection(window, state, current_direction);
        trade_type_slot(state, places) = std::move(next);
    } else if (style == ProjectedStyle::oscillate || (style == ProjectedStyle::slide && !slide_guard_on(window))) {
        // The rule reads the state before its answer is written into it.
        Json next = next_direction_from_trade_outcome_popup(current_direction, state, window.uniform);
        trade_type_slot(state, places).swap(next);
    } else if (style == ProjectedStyle::slide) {
        // With the guard on, a loss has already returned further up, so this call just writes the
        // current direction into the state.
        project_slide_next_trade_direction(window, state, current_direction);
    }
}

void project_slide_next_trade_direction(DirectionWindow& window, Json& state, const Json& current_direction) {
    // Written first so that a win, a draw or a loss below the threshold ends with the direction
    // unchanged.
    state["trade_type"] = current_direction;
    if (record_value_or(state, "outcome") != "loss") return;
    Json decision = get_slide_switch_decision(window, state);
    const bool should_switch = decision.value("should_switch", false);
    // Set for each Slide loss, whether or not the direction is reversed, unlike the Oscillate
    // guard, which sets its mark on a reversal alone. The suppression check therefore holds the
    // overrides back after a Slide loss that kept its direction too.
    state["slide_loss_streak_guard_active"] = true;
    // The threshold and the reasons are copied out before the whole decision is moved into the
    // state; after the move they could no longer be read from it.
    state["slide_loss_threshold"] = decision["adaptive_loss_threshold"];
    state["slide_switch_reason"] = decision["reasons"];
    state["slide_switch_decision"] = std::move(decision);
    if (should_switch) {
        // The streak starts again from zero for the new direction; otherwise the next loss would
        // meet the threshold at once and reverse it back.
        state["num_cons_losses"] = 0;
        state["trade_type"] = opposite_direction(current_direction);
    }
}

// Returns true when the direction was reversed, which tells the projection to stop; false lets the
// strategy choose. The old mark is erased first, so a mark found afterwards belongs to this
// decision.
bool project_oscillate_adaptive_loss_streak_reversal_guard(DirectionWindow& window, Json& state,
                                                           const Json& current_direction) {
    state["trade_type"] = current_direction;
    state.erase("oscillate_loss_streak_guard_active");
    Json decision = get_adaptive_loss_streak_switch_decision(window, state);
    const bool should_switch = decision.value("should_switch", false);
    // These keys are written even without a reversal. The price-movement override later reads the
    // threshold from the selected state for its own record.
    state["oscillate_loss_streak_guard_threshold"] = decision["adaptive_loss_threshold"];
    state["oscillate_loss_streak_guard_reason"] = decision["reasons"];
    state["oscillate_loss_streak_guard_decision"] = std::move(decision);
    if (!should_switch) return false;
    state["oscillate_loss_streak_guard_active"] = true;
    state["num_cons_losses"] = 0;
    state["trade_type"] = opposite_direction(current_direction);
    return true;
}

// ---- risk inputs -----------------------------------------------------------------------------

Json get_projected_martingale_progression_capacity(const DirectionWindow& window, const Json& state) {
    // Balance, progression and cumulative loss come from the projected state, so the capacity is
    // that after the projected outcome; the amounts, limits and targets are the window's settings.
    // Null limits are passed as 0, and so are a missing progression and loss.
    MartingaleCapacityArguments arguments;
    arguments.available_trade_capital = record_value_or(state, "current_balance");
    arguments.base_amount = window.base_amount;
    arguments.trade_percent = window.trade_percent;
    arguments.martingale_profit = window.martingale_profit;
    arguments.martingale_limit = window.martingale_limit.is_null() ? Json(0) : window.martingale_limit;
    arguments.max_martingale_amount = window.max_martingale_amount.is_null() ? Json(0) : window.max_martingale_amount;
    arguments.target_profit = window.target_profit;
    arguments.current_progression = value_or_null_default(state, "martingale_steps", 0);
    arguments.cumulative_loss = value_or_null_default(state, "total_loss", 0);
    arguments.starting_trade_capital = starting_trade_capital(window);
    arguments.enabled = !disable_martingale(window);
    return calculate_martingale_progression_capacity(arguments);
}

// `capacity` has to be computed from the same `state`, because balance, progression and loss are
// read from that state again here and the two must agree.
Json get_projected_session_outcome_projection(const DirectionWindow& window, const Json& state, const Json& capacity) {
    SessionOutcomeProjectionArguments arguments;
    arguments.martingale_capacity = capacity;
    arguments.current_balance = record_value_or(state, "current_balance");
    arguments.starting_trade_capital = starting_trade_capital(window);
    arguments.base_amount = window.base_amount;
    arguments.trade_percent = window.trade_percent;
    arguments.target_profit = window.target_profit;
    arguments.current_progression = value_or_null_default(state, "martingale_steps", 0);
    arguments.cumulative_loss = value_or_null_default(state, "total_loss", 0);
    return calculate_session_outcome_projection(arguments);
}

// Gathers the risk of carrying on from the projected state and lets the switch rule weigh it
// against the streak. The capacity comes first because the session projection takes it as input.
// Oscillate uses the verdict as it is, while Slide replaces it.
Json get_adaptive_loss_streak_switch_decision(const DirectionWindow& window, const Json& state) {
    SlideSwitchRiskData risk;
    risk.martingale_capacity = get_projected_martingale_progression_capacity(window, state);
    risk.session_outcome_projection = get_projected_session_outcome_projection(window, state, *risk.martingale_capacity);
    risk.projected_stop_reason = record_value_or(state, "stop_reason");
    risk.projected_requires_pause = value_or_null_default(state, "requires_pause_status", false);
    return calculate_slide_switch_decision(get_slide_loss_switch_threshold(window),
                                           value_or_null_default(state, "num_cons_losses", 0), risk);
}

// Slide keeps the fields of the adaptive decision but not its verdict: the adaptive threshold is
// set back to the base one, and the streak alone decides. With a base threshold of 3, a streak of
// 3 switches and a streak of 2 does not.
Json get_slide_switch_decision(const DirectionWindow& window, const Json& state) {
    Json decision = get_adaptive_loss_streak_switch_decision(window, state);
    const Json baseline = decision["base_loss_threshold"];
    decision["adaptive_loss_threshold"] = baseline;
    const auto streak = to_float(decision["loss_streak"]);
    const auto base = to_float(baseline);
    // A streak or threshold that cannot be read as a number gives false, so the direction stays.
    decision["should_switch"] = streak && base && *streak >= *base;
    decision["was_adjusted"] = false;
    decision["reasons"] = Json::array({"slide_expiry_loss_threshold"});
    return decision;
}

// ---- overrides after settlement ----------------------------------------------------------------

bool adaptive_loss_streak_guard_suppresses_direction_overrides(const DirectionWindow& window,
                                                               const SettlementCycle& cycle) {
    // Only the mark of the current style counts, and only while that style's guard is on. A mark
    // left by the other style is ignored, and other styles are not suppressed at all.
    const char* key = nullptr;
    if (window.trade_style == "Oscillate" && oscillate_guard_on(window)) key = "oscillate_loss_streak_guard_active";
    else if (window.trade_style == "Slide" && slide_guard_on(window)) key = "slide_loss_streak_guard_active";
    if (key == nullptr) return false;
    const Json state = cycle.get("selected_outcome_state");
    return state.is_object() && truthy(record_value_or(state, key, false));
}

// The history is extended before any test, so it grows whatever the style and strategy, and the
// prediction below already sees the trade just settled.
void apply_market_meter_direction_override(DirectionWindow& window, SettlementCycle& cycle) {
    record_market_meter_history(window, cycle);
    const Json outcome = cycle_outcome(cycle);
    if (window.trade_style != "Oscillate" || !loss_or_draw(outcome)) return;
    if (current_direction_strategy(window) != "market_meter") return;
    // The rule gets the outcome alone as its state; the profile, trace and meter direction are
    // passed separately from the cycle.
    const Json next = predict_next_oscillate_direction(
        submitted_direction(window, cycle), Json{{"outcome", outcome}}, cycle.get("market_meter_profile"),
        cycle.get("price_trace"), window.market_meter_history, cycle.get("market_meter_direction"), window.uniform);
    set_direction_when_valid(window, next);
}

void apply_price_movement_loss_draw_direction(DirectionWindow& window, SettlementCycle& cycle) {
    if (current_direction_strategy(window) != "price_movement") return;
    const Json outcome = cycle_outcome(cycle);
    if (kept_for_outcome(cycle, outcome, "price_movement_signal")) return;
    // A copy, because the decision record must name the direction held before this function
    // changes the window.
    const Json current = window.trade_type;
    // Other styles decide from the cycle's own trace. Oscillate goes on to the recent price
    // history supplied by the window's operation and also stores a decision record.
    if (window.trade_style != "Oscillate") {
        const DirectionDecision decision = next_direction_from_price_movement_trace(cycle.get("price_trace"), current);
        cycle.set("price_movement_signal", decision.signal);
        set_direction_when_valid(window, decision.direction);
        return;
    }
    // The record of an Oscillate decision: the analysis diagnostics plus how it was reached.
    auto history_record = [&](Json diagnostics, const Json& selected) {
        if (!diagnostics.is_object()) diagnostics = Json::object();
        diagnostics["previous_direction"] = current;
        diagnostics["selected_direction"] = selected;
        diagnostics["previous_outcome"] = outcome;
        if (outcome == "loss") {
            const bool enabled = oscillate_guard_on(window);
            diagnostics["loss_streak_protection_enabled"] = enabled;
            diagnostics["loss_streak_protection_state"] = enabled ? "enabled_no_priority" : "disabled";
        } else {
            diagnostics["loss_streak_protection_state"] = "not_applicable";
        }
        // The threshold comes from the guard's projection of the selected state, not from a new
        // calculation.
        diagnostics["loss_streak_protection_threshold"] =
            record_value_or(cycle.get("selected_outcome_state"), "oscillate_loss_streak_guard_threshold");
        diagnostics["protected_reversal_priority"] = false;
        return diagnostics;
    };
    OscillatePriceHistory history = window_operation(window.operations.get_oscillate_recent_price_history_trace,
                                                     "get_oscillate_recent_price_history_trace")(cycle);
    // Without a usable history the direction is kept: the failure reason becomes the signal, and
    // the record names the current direction as the selected one.
    if (!history.failure_reason.is_null()) {
        cycle.set("price_movement_signal", history.failure_reason);
        cycle.set("oscillate_price_history", history_record(std::move(history.diagnostics), current));
        return;
    }
    const Json combined = record_value_or(history.diagnostics, "final_combined_signal");
    // Keeping the direction is the default; a combined signal other than "call" or "put" leaves
    // both it and the neutral signal in place.
    Json next = current;
    std::string signal = "neutral_price_movement";
    if (combined == "call") {
        next = "call";
        signal = "upward_price_movement";
    } else if (combined == "put") {
        next = "put";
        signal = "downward_price_movement";
    }
    // Read before the next line moves the diagnostics away, and stored again under a second name
    // in the finished record.
    const Json score = value_or_null_default(history.diagnostics, "primary_score", 0.0);
    Json record = history_record(std::move(history.diagnostics), next);
    record["direction_score"] = score;
    cycle.set("price_movement_signal", signal);
    cycle.set("oscillate_price_history", std::move(record));
    set_direction_when_valid(window, next);
}

void apply_closing_price_loss_draw_direction(DirectionWindow& window, SettlementCycle& cycle) {
    if (current_direction_strategy(window) != "closing_price") return;
    if (kept_for_outcome(cycle, cycle_outcome(cycle), "close_direction_signal")) return;
    // The tolerance is the one held in the price trace, with 0.0 when there is none, so the rule
    // gets a number to compare the two closes with.
    const Json tolerance = value_or_null_default(cycle.get("price_trace"), "draw_tolerance", 0.0);
    const DirectionDecision decision = next_direction_from_closing_price(
        cycle.get("previous_closing_price"), cycle.get("closing_price"), window.trade_type, tolerance);
    cycle.set("close_direction_signal", decision.signal);
    set_direction_when_valid(window, decision.direction);
}

// Unlike the other overrides, this one also runs after a win or an unknown outcome and leaves it
// to the rule what to do with them.
void apply_technical_confluence_direction_override(DirectionWindow& window, SettlementCycle& cycle) {
    if (window.trade_style != "Confluence") return;
    NextConfluenceDirection next = predict_next_technical_confluence_direction(
        submitted_direction(window, cycle), Json{{"outcome", cycle_outcome(cycle)}}, cycle.get("price_trace"),
        cycle.get("market_meter_profile"), window.technical_confluence_history);
    cycle.set("technical_confluence_signal", next.signal);
    cycle.set("technical_confluence_profile", next.profile);
    set_direction_when_valid(window, next.direction);
    // Recorded last, so the prediction is made from the earlier profiles and does not count its
    // own profile twice. The market-meter override does it the other way round.
    record_technical_confluence_history(window, next.profile);
}

// ---- histories -------------------------------------------------------------------------------

void record_market_meter_history(DirectionWindow& window, const SettlementCycle& cycle) {
    const Json meter_profile = cycle.get("market_meter_profile");
    // An empty or missing profile adds no entry, and the builder may still refuse one by returning
    // null.
    if (!truthy(meter_profile)) return;
    const Json facts{{"direction", submitted_value(cycle, "direction")},
                     {"outcome", cycle_outcome(cycle)},
                     {"market_meter_direction", cycle.get("market_meter_direction")},
                     {"market_meter_profile", meter_profile}};
    Json entry = build_market_meter_history_entry(facts);
    if (entry.is_null()) return;
    // A copy is grown and trimmed, then assigned in one step. A history that is not an array is
    // started afresh, since `push_back` on such a value could throw.
    Json grown = window.market_meter_history.is_array() ? window.market_meter_history : Json::array();
    grown.push_back(std::move(entry));
    window.market_meter_history = trim_market_meter_history(grown, MARKET_METER_HISTORY_LIMIT);
}

void record_technical_confluence_history(DirectionWindow& window, const Json& profile) {
    if (!profile.is_object()) return;
    // Five fields are kept instead of the whole profile, which keeps the history small. Missing
    // numbers become 0, while direction and regime have no default of their own.
    Json entry{{"score", value_or_null_default(profile, "score", 0.0)},
               {"confidence", value_or_null_default(profile, "confidence", 0.0)},
               {"direction", record_value_or(profile, "direction")},
               {"regime", record_value_or(profile, "regime")},
               {"sample_count", value_or_null_default(profile, "sample_count", 0)}};
    Json grown = window.technical_confluence_history.is_array() ? window.technical_confluence_history : Json::array();
    grown.push_back(std::move(entry));
    window.technical_confluence_history = trim_market_meter_history(grown, TECHNICAL_CONFLUENCE_HISTORY_LIMIT);
}

// ---- Slide whipsaw -----------------------------------------------------------------------------

void defer_slide_direction_until_whipsaw_release(DirectionWindow& window, SettlementCycle& cycle) {
    // Keeps the direction of the settled trade until the whipsaw is over, falling back to the
    // window's own. If neither is a direction, nothing is deferred and the window stays untouched.
    Json preserved = submitted_value(cycle, "direction");
    if (!is_direction(preserved)) preserved = window.trade_type;
    if (!is_direction(preserved)) return;
    // This also undoes a direction that another rule has set since the trade was submitted.
    window.trade_type = preserved;
    window.slide_whipsaw_preserved_direction = preserved;
    window.slide_whipsaw_reassessment_pending = true;
    window.slide_whipsaw_observation_cycles = 0;
    cycle.set("slide_whipsaw_reassessment_pending", true);
    cycle.set("slide_whipsaw_preserved_direction", preserved);
}

// Ends the deferral: the direction is chosen from the trace in the record, with the preserved
// direction handed to the rule as its fallback. Without a pending deferral neither the window nor
// the record changes.
void resolve_slide_direction_after_whipsaw(DirectionWindow& window, Json& record) {
    if (!window.slide_whipsaw_reassessment_pending) return;
    const Json fallback =
        is_direction(window.slide_whipsaw_preserved_direction) ? window.slide_whipsaw_preserved_direction : window.trade_type;
    const DirectionDecision decision = next_direction_from_price_movement_trace(record_value_or(record, "price_trace"), fallback);
    set_direction_when_valid(window, decision.direction);
    // The three fields are reset together even when the rule gave no valid direction, so a second
    // call returns at its first line.
    window.slide_whipsaw_reassessment_pending = false;
    window.slide_whipsaw_preserved_direction = nullptr;
    window.slide_whipsaw_observation_cycles = 0;
    record["slide_whipsaw_reassessment_pending"] = false;
    record["slide_whipsaw_reassessment_signal"] = decision.signal;
}

// ---- projected stop ----------------------------------------------------------------------------

// A terminal notice for the UI thread: nothing while a Session Run continues automatically, else
// the idle status and the status window. The task holds its own copies of the operations.
static std::function<void()> terminal_notice(const DirectionWindowOperations& ops, std::function<void()> show) {
    return [suppress = ops.session_run_suppress_terminal_message, idle = ops.trade_status_idle,
            show = std::move(show)] {
        // Asked when the task runs rather than when it is queued, so the answer reflects the
        // Session Run at that moment.
        if (window_operation(suppress, "session_run_suppress_terminal_message")()) return;
        window_operation(idle, "trade_status_idle")();
        show();
    };
}

// Handles the three stop reasons named below; with another reason or none, the window is left
// alone.
void apply_precomputed_stop_condition(DirectionWindow& window, const Json& state) {
    const Json reason = record_value_or(state, "stop_reason");
    const auto& ops = window.operations;
    // The queue is looked up when a branch needs it, so a state without a known stop reason does
    // not require that operation to be bound.
    const auto& queue = [&ops]() -> const auto& { return window_operation(ops._queue_gui_task, "_queue_gui_task"); };
    if (reason == "insufficient_balance") {
        window.profit = 0;
        window.num_losses = 0;
        window.num_cons_losses = 0;
        window.martingale_steps = 0;
        if (window.bot_type == "real") window_operation(ops.refresh_page, "refresh_page")();
        const auto balance = to_float(window.current_balance);
        const auto start = to_float(starting_trade_capital(window));
        // The test asks whether both values could be read, not whether they are nonzero: a balance
        // of 0 with a start of 50 gives -50.00, while an unreadable value gives 0.0.
        const double result = balance && start ? cent_rounded(*balance - *start) : 0.0;
        queue()(terminal_notice(ops, [zero_balance = ops.zero_balance, result] {
            window_operation(zero_balance, "zero_balance")(result);
        }));
    } else if (reason == "target_profit") {
        window.target_balance = to_float(record_value_or(state, "target_balance"));
        Json current_profit = record_value_or(state, "current_profit");
        // The state's own profit wins. It is worked out here only when null: a balance of 112.35
        // with a start of 100 gives 12.35.
        if (current_profit.is_null()) {
            const auto balance = to_float(window.current_balance);
            const auto start = to_float(starting_trade_capital(window));
            current_profit = balance && start ? Json(cent_rounded(*balance - *start)) : Json();
        }
        window.current_profit = to_float(current_profit);
        if (window.bot_type == "real") window_operation(ops.refresh_page, "refresh_page")();
        // A plain number is captured by the task, so a later change of the window's profit does
        // not alter what is shown.
        const double shown = to_float(current_profit).value_or(0.0);
        queue()(terminal_notice(ops, [display = ops.display_target_profit_reached, shown] {
            window_operation(display, "display_target_profit_reached")(shown);
        }));
    } else if (reason == "martingale_cap") {
        // This does not go through the terminal notice, so the status turns idle even while a
        // Session Run continues automatically; the stop is logged instead of shown in a window.
        queue()([idle = ops.trade_status_idle] { window_operation(idle, "trade_status_idle")(); });
        const double next_amount = to_float(record_value_or(state, "trade_amount")).value_or(0.0);
        const double cap = to_float(window.max_martingale_amount).value_or(0.0);
        char text[160];
        // snprintf cuts the text at the buffer's size, so a very large amount shortens the message
        // instead of writing past the end.
        std::snprintf(text, sizeof text, "Max martingale amount reached before next trade: next_amount=%.2f cap=%.2f",
                      next_amount, cap);
        window_operation(ops.log_warning, "log_warning")(text);
    }
}

// ---- compatibility -----------------------------------------------------------------------------

std::string random_trade_direction(const DirectionWindow& window) { return random_direction(window.uniform); }

// Returns the new loss count with the direction. With a threshold of 3, three losses on "call"
// give 0 and "put", while two losses give 2 and "call". The count is plain, without the risk
// inputs of the guards.
std::pair<std::int64_t, std::string> trade_based_on_losses(const DirectionWindow& window, std::int64_t losses,
                                                           const std::string& direction) {
    if (losses >= get_slide_loss_switch_threshold(window)) return {0, opposite_direction(direction)};
    return {losses, direction};
}

}  // namespace varnix
