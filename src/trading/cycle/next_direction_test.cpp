/*
 * Checks how the direction of the next order is chosen, first for projected outcome states and
 * then after settlement. The projection tests build a state record, run it through the projection
 * and read the changed record back; one compares the result with a plain rewrite of the steps over
 * a grid of settings. The settlement tests fill a SettlementCycle, apply an override and look at
 * the cycle's signal and the window's trade_type. Every test has its own TestWindow, so changes
 * carry over between calls inside a test but not from one test to the next.
 */
#include "trading/cycle/next_direction.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/directionpick/direction_rules.hpp"
#include "analysis/directionpick/market_meter.hpp"
#include "analysis/directionpick/oscillate_prediction.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/values.hpp"
#include "trading/cycle/direction_window_fixture.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

// The one loss count fills num_losses, num_cons_losses and martingale_steps alike, so a test that
// needs them to differ must change the record afterwards. trade_type starts as "call": a test that
// expects "call" from a current direction of "call" cannot tell a written value from an untouched
// one, which is why the tests for a held direction pass "put".
json projected_state(const char* outcome, std::int64_t cons_losses = 0) {
    return json{{"outcome", outcome},        {"profit", 0.0},           {"current_balance", 49.0},
                {"trade_amount", 2.0},       {"num_losses", cons_losses}, {"num_cons_losses", cons_losses},
                {"martingale_steps", cons_losses}, {"total_profit", 0.0}, {"total_loss", 1.0},
                {"trade_type", "call"},      {"requires_pause_status", false}, {"market_meter_direction", nullptr},
                {"market_meter_profile", nullptr}, {"price_trace", nullptr}, {"stop_reason", nullptr}};
}

// The guard tests depend on these amounts: with a base of 1.00 and a balance of 49.00 the
// martingale ladder still funds more losses than the expiry threshold asks for. Changing them can
// change the guard's reason and threshold in tests that never mention the amounts.
struct ProjectionFixture : ::testing::Test {
    TestWindow t;
    // A reference into t, so t must stay declared above it: members are initialised in the order
    // they are declared.
    DirectionWindow& w = t.window;
    void SetUp() override {
        w.base_amount = 1.0;
        w.trade_percent = 0.92;
        w.martingale_profit = 0.0;
        w.target_profit = 10.0;
    }
    // Each call projects a fresh record and returns it, so no field written by one projection
    // reaches the next. What does carry over is the window: style, strategy, switches and the
    // random value set by the test.
    json project(const char* outcome, const json& current = "call", std::int64_t cons_losses = 0) {
        json state = projected_state(outcome, cons_losses);
        project_next_trade_direction(w, state, current);
        return state;
    }
};

// The upper bounds are inclusive, so 15 still gives 4 and 60 still gives 3, while 61 falls into
// the next range and gives 2. Zero and negative durations land in the first range because there is
// no lower bound. The text "45" is read as a number, but the text "nan" and the boolean true count
// as unknown and give 5.
TEST(SlideLossSwitchThreshold, ByExpiry) {
    TestWindow t;
    struct Case { json seconds; std::int64_t threshold; };
    const std::vector<Case> cases = {{3, 4},    {15, 4},    {30, 3},    {60, 3},      {61, 2},      {1800, 2},
                                     {1801, 1}, {14400, 1}, {0, 4},     {-5, 4},      {"45", 3},    {"abc", 5},
                                     {nullptr, 5}, {json::array(), 5}, {"nan", 5}, {true, 5}};
    for (const auto& c : cases) {
        EXPECT_EQ(slide_loss_switch_threshold(c.seconds), c.threshold) << c.seconds.dump();
        // A time period is a pair of label and seconds, and the window form of the function reads
        // the second element. The entry "ONE" further down has a label alone and so must give the
        // unknown threshold of 5.
        t.window.time_periods["X"] = json::array({"x", c.seconds});
        t.window.time_period = "X";
        EXPECT_EQ(get_slide_loss_switch_threshold(t.window), c.threshold) << c.seconds.dump();
    }
    t.window.time_period = nullptr;
    EXPECT_EQ(get_slide_loss_switch_threshold(t.window), 5);
    t.window.time_period = "missing";
    EXPECT_EQ(get_slide_loss_switch_threshold(t.window), 5);
    t.window.time_periods["ONE"] = json::array({"only a label"});
    t.window.time_period = "ONE";
    EXPECT_EQ(get_slide_loss_switch_threshold(t.window), 5);
    for (const char* key : {"S3", "S15", "S30", "M1", "M3", "M5", "M30", "H1", "H2", "H4"}) {
        // Replaces the whole table, which drops the "X" and "ONE" entries made above, so that the
        // keys are looked up with their standard durations.
        t.window.time_periods = standard_time_periods();
        t.window.time_period = key;
        // The order of these tests matters: M1 has to be picked out with S30 before the check on
        // the letter M, otherwise it would be expected to give 2 instead of 3. What is left after
        // the M keys are the hour keys, which switch after a single loss.
        const std::int64_t expected = std::string(key) == "S3" || std::string(key) == "S15" ? 4
                                      : std::string(key) == "S30" || std::string(key) == "M1" ? 3
                                      : key[0] == 'M' ? 2 : 1;
        EXPECT_EQ(get_slide_loss_switch_threshold(t.window), expected) << key;
    }
}

TEST_F(ProjectionFixture, TradeResultStrategyByOutcomeForOscillateAndSlide) {
    for (const char* style : {"Oscillate", "Slide"}) {
        w.trade_style = style;
        EXPECT_EQ(project("win")["trade_type"], "call") << style;
        EXPECT_EQ(project("loss")["trade_type"], "put") << style;
        EXPECT_EQ(project("loss", "put")["trade_type"], "call") << style;
        // A draw takes its direction from the random value: 0.2 gives "call" and 0.8 gives "put".
        // Each case starts from the opposite direction, so simply keeping the current one would
        // fail.
        t.uniform_value = 0.2;
        EXPECT_EQ(project("draw", "put")["trade_type"], "call") << style;
        t.uniform_value = 0.8;
        EXPECT_EQ(project("draw", "call")["trade_type"], "put") << style;
        EXPECT_FALSE(project("loss").contains("oscillate_loss_streak_guard_active")) << style;
        EXPECT_FALSE(project("loss").contains("slide_loss_streak_guard_active")) << style;
    }
}

// States of different layouts projected one after another on one thread: each is read by its own
// keys, wherever they stand.
TEST_F(ProjectionFixture, StatesOfAnyLayoutAreProjectedAlike) {
    w.trade_style = "Oscillate";
    const json standard = projected_state("loss");
    const auto& fields = standard.get_ref<const json::object_t&>();
    json reversed = json::object();
    // ordered_json keeps its fields in the order they were inserted, so adding them from last to
    // first gives the same record with every key in a different place.
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) reversed[it->first] = it->second;
    json without_direction = projected_state("loss");
    without_direction.erase("trade_type");
    // The mark is inserted first and update appends the other keys behind it. When the projection
    // removes the mark, each later key moves one place forward, so a place remembered from before
    // the removal would point at the wrong field.
    json marked_first = json{{"oscillate_loss_streak_guard_active", true}};
    marked_first.update(projected_state("loss"));

    struct Case { const char* name; json state; json expected; };
    const std::vector<Case> cases = {
        {"standard loss", projected_state("loss"), "put"},
        {"keys reversed", reversed, "put"},
        {"no trade_type", without_direction, "put"},
        {"stale mark before every key", marked_first, "put"},
        {"standard win", projected_state("win"), "call"},
        {"not a record", nullptr, "call"},
        {"standard loss again", projected_state("loss"), "put"},
    };
    for (const auto& c : cases) {
        json state = c.state;
        project_next_trade_direction(w, state, "call");
        EXPECT_EQ(state["trade_type"], c.expected) << c.name;
        EXPECT_FALSE(state.contains("oscillate_loss_streak_guard_active")) << c.name;
        if (c.state.is_object()) {
            // The expected record is the input without the mark and with the new direction. Where
            // the input had no trade_type, the assignment appends it at the end, and the
            // comparison requires the projection to do the same because ordered records compare
            // key by key in order.
            json expected = c.state;
            expected.erase("oscillate_loss_streak_guard_active");
            expected["trade_type"] = c.expected;
            EXPECT_EQ(state, expected) << c.name;  // nothing else changed, keys in their order
        }
    }
}

// The loss is held as well because the adaptive guard is off here; with it on, a loss under Slide
// is settled by the guard before the strategy is asked.
TEST_F(ProjectionFixture, PriceMovementAndClosingPriceKeepEveryProjectedDirection) {
    for (const char* strategy : {"Price Movement", "Closing Price"}) {
        w.direction_strategy = strategy;
        for (const char* style : {"Oscillate", "Slide"}) {
            w.trade_style = style;
            for (const char* outcome : {"win", "loss", "draw"}) {
                EXPECT_EQ(project(outcome, "put")["trade_type"], "put") << strategy << style << outcome;
            }
        }
    }
}

TEST_F(ProjectionFixture, WindowWithoutStrategyReadsAsTradeResult) {
    w.direction_strategy.reset();
    w.trade_style = "Oscillate";
    EXPECT_EQ(project("loss")["trade_type"], "put");
    // A strategy whose gate is off reads as trade_result too.
    w.direction_strategy = "Market Meter";
    EXPECT_EQ(project("loss")["trade_type"], "put");
}

// The signal is written together with the direction, so a reader of the state can tell a direction
// held for later analysis from one chosen by a rule.
TEST_F(ProjectionFixture, ConfluenceHoldsEveryProjectedDirection) {
    w.trade_style = "Confluence";
    w.direction_strategy = "technical_confluence";
    for (const char* outcome : {"win", "loss", "draw"}) {
        const json state = project(outcome, "put");
        EXPECT_EQ(state["trade_type"], "put");
        EXPECT_EQ(state["technical_confluence_signal"], "precompute_hold_direction");
    }
}

TEST_F(ProjectionFixture, SlideGuardKeepsToTheExpiryThresholdThenSwitches) {
    t.switches.ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = true;
    w.trade_style = "Slide";
    w.direction_strategy = "Price Movement";
    // S15 puts the threshold at 4. Three losses therefore keep "call" and leave the count at 3,
    // while the fourth turns the direction to "put" and sets the count to 0, so the next switch
    // again needs a full run of losses.
    w.time_period = "S15";

    const json kept = project("loss", "call", 3);
    EXPECT_EQ(kept["trade_type"], "call");
    EXPECT_EQ(kept["slide_loss_threshold"], 4);
    EXPECT_EQ(kept["slide_switch_reason"], json::array({"slide_expiry_loss_threshold"}));
    // For Slide the mark says that the guard made the decision, not that it reversed the
    // direction: it is set here although "call" was kept. The Oscillate guard differs and leaves
    // its mark off when it does not reverse.
    EXPECT_EQ(kept["slide_loss_streak_guard_active"], true);
    EXPECT_EQ(kept["num_cons_losses"], 3);
    EXPECT_EQ(kept["slide_switch_decision"]["was_adjusted"], false);

    const json switched = project("loss", "call", 4);
    EXPECT_EQ(switched["trade_type"], "put");
    EXPECT_EQ(switched["num_cons_losses"], 0);
    EXPECT_EQ(switched["slide_switch_decision"]["should_switch"], true);

    // A projected stop lowers the adaptive threshold, but Slide stays on its expiry baseline.
    json stopping = projected_state("loss", 1);
    stopping["stop_reason"] = "insufficient_balance";
    project_next_trade_direction(w, stopping, "call");
    EXPECT_EQ(stopping["trade_type"], "call");
    EXPECT_EQ(stopping["slide_loss_threshold"], 4);

    // A win and a draw keep the direction with no guard mark.
    EXPECT_FALSE(project("win").contains("slide_loss_streak_guard_active"));
    // Wins and draws go past the guard, and the Price Movement strategy then holds the current
    // direction. Without that strategy a Slide draw would not be settled by this path.
    EXPECT_EQ(project("draw", "put")["trade_type"], "put");

    SettlementCycle cycle;
    // The suppression test reads the mark from the state chosen at settlement, so a guard decision
    // made before the result was known still counts afterwards. The switch is read at the time of
    // asking: once it is off, the same marked state no longer suppresses anything.
    cycle.set("selected_outcome_state", kept);
    EXPECT_TRUE(adaptive_loss_streak_guard_suppresses_direction_overrides(w, cycle));
    t.switches.ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = false;
    EXPECT_FALSE(adaptive_loss_streak_guard_suppresses_direction_overrides(w, cycle));
}

TEST_F(ProjectionFixture, OscillateGuardReversesOnRiskAndTakesPriority) {
    t.switches.ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = true;
    w.trade_style = "Oscillate";
    w.direction_strategy = "Price Movement";

    // No capacity data (martingale off): the guard keeps the expiry threshold and leaves the loss
    // to the strategy.
    w.disable_martingale = true;
    json calm = projected_state("loss", 1);
    project_next_trade_direction(w, calm, "call");
    // Restored before the next projection, because the funded case below needs the ladder to be
    // available.
    w.disable_martingale = false;
    EXPECT_EQ(calm["oscillate_loss_streak_guard_reason"], json::array({"capacity_data_unavailable_keep_expiry_baseline"}));
    EXPECT_EQ(calm["trade_type"], "call");
    // The guard writes its reason and threshold even when it leaves the loss to the strategy, so
    // those fields are no sign of a reversal. The active mark is the one to test.
    EXPECT_FALSE(calm.contains("oscillate_loss_streak_guard_active"));
    EXPECT_EQ(calm["oscillate_loss_streak_guard_threshold"], 4);

    // A ladder that still funds further losses caps the threshold by them and keeps the
    // expiry threshold here (49.00 at base 1.00 funds more than four further losses).
    json funded = projected_state("loss", 1);
    project_next_trade_direction(w, funded, "call");
    EXPECT_EQ(funded["oscillate_loss_streak_guard_reason"], json::array({"sufficient_remaining_martingale_capacity"}));
    EXPECT_EQ(funded["oscillate_loss_streak_guard_threshold"], 4);
    EXPECT_EQ(funded["trade_type"], "call");
    EXPECT_FALSE(funded.contains("oscillate_loss_streak_guard_active"));

    // A projected stop (the balance no longer covers the next stake) makes one loss enough:
    // reversal, count reset, priority over the overrides.
    json stopping = projected_state("loss", 1);
    // The balance and the stop reason are set together, as a state that cannot pay its next stake
    // would carry them. The threshold falls from 4 to 1, the single loss reaches it, and "call"
    // becomes "put" even though Price Movement would have held it.
    stopping["current_balance"] = 1.0;
    stopping["stop_reason"] = "insufficient_balance";
    project_next_trade_direction(w, stopping, "call");
    EXPECT_EQ(stopping["trade_type"], "put");
    EXPECT_EQ(stopping["oscillate_loss_streak_guard_active"], true);
    EXPECT_EQ(stopping["oscillate_loss_streak_guard_threshold"], 1);
    EXPECT_EQ(stopping["num_cons_losses"], 0);

    SettlementCycle cycle;
    cycle.set("selected_outcome_state", stopping);
    EXPECT_TRUE(adaptive_loss_streak_guard_suppresses_direction_overrides(w, cycle));
    // The calm state holds a guard reason and threshold but no active mark, so the overrides may
    // run. A selected state that is plain text must also answer false rather than throw.
    cycle.set("selected_outcome_state", calm);
    EXPECT_FALSE(adaptive_loss_streak_guard_suppresses_direction_overrides(w, cycle));
    cycle.set("selected_outcome_state", "not a record");
    EXPECT_FALSE(adaptive_loss_streak_guard_suppresses_direction_overrides(w, cycle));

    // With the gate off a stale mark is removed and the strategy decides.
    t.switches.ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = false;
    json marked = projected_state("loss", 1);
    marked["oscillate_loss_streak_guard_active"] = true;
    project_next_trade_direction(w, marked, "call");
    EXPECT_FALSE(marked.contains("oscillate_loss_streak_guard_active"));
    EXPECT_EQ(marked["trade_type"], "call");
}

TEST_F(ProjectionFixture, RiskInputsComeFromTheStateAndTheWindow) {
    // Limits that are not set must come through as numbers: the null martingale limit is reported
    // as 0 below.
    w.martingale_limit = nullptr;
    w.max_martingale_amount = nullptr;
    json state = projected_state("loss", 2);
    // With these two fields gone, the missing step count reads as progression 0, although the
    // state still shows two losses in a row. The starting capital of 50 cannot be worked out from
    // the 49 left in the state, so it has to come from the window.
    state.erase("martingale_steps");
    state.erase("total_loss");
    const json capacity = get_projected_martingale_progression_capacity(w, state);
    EXPECT_EQ(capacity["available_trade_capital"], 49.0);
    EXPECT_EQ(capacity["current_progression"], 0);
    EXPECT_EQ(capacity["martingale_limit"], 0);
    const json projection = get_projected_session_outcome_projection(w, state, capacity);
    EXPECT_EQ(projection["starting_trade_capital"], 50.0);
    EXPECT_EQ(projection["target_profit"], 10.0);
    const json decision = get_adaptive_loss_streak_switch_decision(w, state);
    EXPECT_EQ(decision["base_loss_threshold"], 4);
    EXPECT_EQ(decision["loss_streak"], 2);
    // The Disable Martingale form value is read through the window when it is bound.
    w.operations.read_disable_martingale = [] { return true; };
    EXPECT_EQ(get_projected_martingale_progression_capacity(w, state)["stopping_reason"], "martingale_disabled");
    // With no reader bound, the window's own disable_martingale field decides. Both ways must end
    // in the same stopping reason.
    w.operations.read_disable_martingale = nullptr;
    w.disable_martingale = true;
    EXPECT_EQ(get_projected_martingale_progression_capacity(w, state)["stopping_reason"], "martingale_disabled");
}

// The projection's steps written plainly, with ordinary record look-ups: the projection, which
// finds its keys in one pass and reuses their places, must leave every state exactly as this does.
void plain_projection(DirectionWindow& w, json& state, const json& current) {
    // Gives null both for a missing key and for a state that is not a record. The type test comes
    // first because value() throws on anything but an object. It returns a copy, so later writes
    // to the state do not change what was read.
    const auto field = [&state](const char* key) { return state.is_object() ? state.value(key, json()) : json(); };
    const std::string style = w.trade_style.value_or("");
    const json outcome = field("outcome");
    const bool loss = outcome == "loss";
    // Confluence is settled before any guard or strategy is looked at. Writing through
    // state["trade_type"] turns a null state into a record but throws on a text, and the
    // comparison test expects the real projection to behave the same in both cases.
    if (style == "Confluence") {
        state["trade_type"] = current;
        state["technical_confluence_signal"] = "precompute_hold_direction";
        return;
    }
    if (style == "Oscillate" && loss) {
        if (oscillate_adaptive_loss_streak_reversal_guard_enabled(*w.switches)) {
            // A true answer means the guard has written the reversed direction and nothing may
            // follow it. On false the strategy still decides, with the guard's reason and
            // threshold left in the state.
            if (project_oscillate_adaptive_loss_streak_reversal_guard(w, state, current)) return;
        } else {
            // A loss can be read from a record and from nothing else, so this erase is not reached
            // with a null or a text, on which it would throw.
            state.erase("oscillate_loss_streak_guard_active");
        }
    }
    // A Slide loss under its guard returns here without asking the strategy, so not even Price
    // Movement or Closing Price can hold the direction in its place.
    if (style == "Slide" && loss && slide_adaptive_loss_streak_reversal_guard_enabled(*w.switches)) {
        project_slide_next_trade_direction(w, state, current);
        return;
    }
    const std::string strategy = current_direction_strategy(w);
    // The strategy arrives in its normalised spelling, so "Price Movement" set on the window is
    // compared as "price_movement". This test stands before the remaining style checks, so an
    // unknown style or none at all also gets the current direction under these two strategies.
    if (strategy == "closing_price" || strategy == "price_movement") {
        state["trade_type"] = current;
        return;
    }
    const json profile = field("market_meter_profile");
    json meter_direction = field("market_meter_direction");
    // A direction already in the state wins; the profile and the meter history are consulted when
    // it is neither "call" nor "put" and there is a profile to read.
    if (meter_direction != "call" && meter_direction != "put" && truthy(profile))
        meter_direction = direction_from_market_meter_profile(profile, w.market_meter_history, nullptr);
    if (style == "Oscillate" && strategy == "market_meter" && (loss || outcome == "draw")) {
        // The right side of an assignment is evaluated before the left, so the prediction sees the
        // state before trade_type is added or changed.
        state["trade_type"] = predict_next_oscillate_direction(current, state, profile, field("price_trace"),
                                                               w.market_meter_history, meter_direction, w.uniform);
        return;
    }
    // For Slide this branch needs the guard to be off. With the guard on, the branch below is
    // reached by outcomes other than a loss, since a loss has already returned above. A style that
    // is neither of the two leaves the state as it was.
    if (style == "Oscillate" || (style == "Slide" && !slide_adaptive_loss_streak_reversal_guard_enabled(*w.switches))) {
        const json next = next_direction_from_trade_outcome_popup(current, state, w.uniform);
        state["trade_type"] = next;
    } else if (style == "Slide") {
        project_slide_next_trade_direction(w, state, current);
    }
}

// Every style, strategy, gate setting, outcome and state layout, both directions and both halves
// of the random draw, against the plain steps: same keys in the same order, same values, and a
// state that cannot be written fails in both.
TEST_F(ProjectionFixture, AgreesWithThePlainStepsOnEveryCombination) {
    // "Sideways" and the missing style stand for windows that no style branch handles, where the
    // projection must change nothing unless the strategy itself holds the direction.
    const std::vector<std::optional<std::string>> styles = {"Oscillate", "Slide", "Confluence", "Sideways", std::nullopt};
    const std::vector<std::optional<json>> strategies = {std::nullopt,      "Trade Result",  "Price Movement",
                                                         "Closing Price",   "Market Meter",  "technical_confluence"};
    struct Gates { const char* name; bool guard, oscillate_guard, slide_guard, meter; };
    // The first flag is the shared guard switch and the next two belong to the styles. A guard
    // needs both the shared switch and its own, so the first row runs none although both style
    // flags are on.
    const std::vector<Gates> gates = {{"as shipped", false, true, true, false},
                                      {"both guards", true, true, true, false},
                                      {"oscillate guard", true, true, false, false},
                                      {"slide guard", true, false, true, false},
                                      {"meter and both guards", true, true, true, true}};
    // A null outcome here means that the key is removed, not that it holds null, so this case
    // covers a state without any outcome.
    const auto state_of = [](const json& outcome, std::int64_t losses) {
        json state = projected_state("loss", losses);
        if (outcome.is_null()) state.erase("outcome");
        else state["outcome"] = outcome;
        return state;
    };
    struct Layout { const char* name; std::function<json(json)> make; };
    // Each layout gets its own copy of the state and may change it freely. The last two ignore it
    // and return a null and a text, the inputs on which a write either creates a record or throws.
    const std::vector<Layout> layouts = {
        {"standard", [](json s) { return s; }},
        {"keys reversed",
         [](json s) {
             json reversed = json::object();
             const auto& fields = s.get_ref<const json::object_t&>();
             for (auto it = fields.rbegin(); it != fields.rend(); ++it) reversed[it->first] = it->second;
             return reversed;
         }},
        {"no trade_type", [](json s) { s.erase("trade_type"); return s; }},
        {"stale mark first",
         [](json s) {
             json marked = json{{"oscillate_loss_streak_guard_active", true}};
             marked.update(s);
             return marked;
         }},
        {"stale mark last", [](json s) { s["oscillate_loss_streak_guard_active"] = true; return s; }},
        {"meter profile", [](json s) { s["market_meter_profile"] = json{{"score", -0.8}, {"confidence", 0.9}}; return s; }},
        {"meter direction", [](json s) { s["market_meter_direction"] = "put"; return s; }},
        {"projected stop", [](json s) { s["current_balance"] = 1.0; s["stop_reason"] = "insufficient_balance"; return s; }},
        {"not a record", [](json) { return json(); }},
        {"a text", [](json) { return json("loss"); }},
    };
    const std::vector<json> outcomes = {"win", "loss", "draw", "pending", nullptr};
    int compared = 0;
    for (const auto& g : gates) {
        t.switches.ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = g.guard;
        t.switches.OSCILLATE_ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = g.oscillate_guard;
        t.switches.SLIDE_ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = g.slide_guard;
        t.switches.MARKET_METER_DIRECTION_ENABLED = g.meter;
        for (const auto& style : styles) {
            w.trade_style = style;
            for (const auto& strategy : strategies) {
                w.direction_strategy = strategy;
                for (const auto& outcome : outcomes) {
                    // One loss lies below the expiry threshold of 4 that the fixture's window
                    // starts with, and four losses reach it, so both the keeping and the switching
                    // side of the guards are run.
                    for (const std::int64_t losses : {1, 4}) {
                        for (const auto& layout : layouts) {
                            for (const char* current : {"call", "put"}) {
                                for (const double draw : {0.2, 0.8}) {
                                    t.uniform_value = draw;
                                    const std::string name = std::string(g.name) + " / " + style.value_or("no style") +
                                                             " / " + (strategy ? strategy->dump() : "no strategy") +
                                                             " / " + outcome.dump() + " / " + std::to_string(losses) +
                                                             " / " + layout.name + " / " + current + " / " +
                                                             std::to_string(draw);
                                    json expected = layout.make(state_of(outcome, losses));
                                    // Copied before the plain steps change the expected state, so
                                    // both versions start from the same input.
                                    json actual = expected;
                                    // Both versions run on the same window, one after the other,
                                    // and the meter history is an input to the prediction. A
                                    // change made by the first would make the comparison unfair,
                                    // so the history is checked after each pair.
                                    const json history = w.market_meter_history;
                                    bool plain_failed = false;
                                    bool failed = false;
                                    // A text state throws when a step tries to write a field into
                                    // it. That is an accepted result as long as both versions do
                                    // it; an exception of another kind is not caught here and
                                    // fails the test.
                                    try {
                                        plain_projection(w, expected, current);
                                    } catch (const json::exception&) {
                                        plain_failed = true;
                                    }
                                    try {
                                        project_next_trade_direction(w, actual, current);
                                    } catch (const json::exception&) {
                                        failed = true;
                                    }
                                    EXPECT_EQ(failed, plain_failed) << name;
                                    if (!plain_failed) {
                                        // The written text is compared rather than the values
                                        // because it also shows the key order and the difference
                                        // between 1 and 1.0, which compare as equal numbers.
                                        EXPECT_EQ(actual.dump(), expected.dump()) << name;
                                    }
                                    EXPECT_EQ(w.market_meter_history, history) << name;
                                    ++compared;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // The factors follow the loops from the outside in: gates, styles, strategies, outcomes, loss
    // counts, layouts, directions and draws, 60,000 runs in all. Adding an entry to one of the
    // lists means changing its factor here.
    EXPECT_EQ(compared, 5 * 5 * 6 * 5 * 2 * 10 * 2 * 2);
}

// ---- after settlement --------------------------------------------------------------------------

SettlementCycle settled(const char* outcome, const char* direction = "call") {
    // The cycle's direction is that of the trade that was submitted. It is separate from the
    // window's trade_type, which the overrides change and which may already differ from it.
    SettlementCycle cycle;
    cycle.set("outcome", outcome);
    cycle.set("direction", direction);
    return cycle;
}

// The history operation counts how often it is asked, so a test can show that a path decided
// without fetching it. It returns whatever the history member holds at that moment; a test must
// therefore fill the member before applying the override.
struct OverrideFixture : ::testing::Test {
    TestWindow t;
    DirectionWindow& w = t.window;
    int history_asks = 0;
    OscillatePriceHistory history;
    void SetUp() override {
        w.trade_type = "call";
        w.operations.get_oscillate_recent_price_history_trace = [this](SettlementCycle&) {
            ++history_asks;
            return history;
        };
    }
};

TEST_F(OverrideFixture, PriceMovementAfterAWinOrAnUnresolvedOutcomeKeeps) {
    w.direction_strategy = "Price Movement";
    for (const char* style : {"Oscillate", "Slide"}) {
        w.trade_style = style;
        SettlementCycle win = settled("win");
        apply_price_movement_loss_draw_direction(w, win);
        EXPECT_EQ(win.get("price_movement_signal"), "win_keep_direction");
        // This cycle has no outcome at all. It must keep the direction just as a win does, but
        // under a signal of its own, and neither of them may ask for the price history.
        SettlementCycle unknown;
        apply_price_movement_loss_draw_direction(w, unknown);
        EXPECT_EQ(unknown.get("price_movement_signal"), "outcome_unresolved_keep_direction");
        EXPECT_EQ(w.trade_type, "call");
    }
    EXPECT_EQ(history_asks, 0);
}

TEST_F(OverrideFixture, OscillatePriceMovementWithoutUsableHistoryKeeps) {
    w.trade_style = "Oscillate";
    w.direction_strategy = "Price Movement";
    // A failure reason makes the history unusable: the reason itself becomes the signal and the
    // direction stays. The null primary_score must leave direction_score out of the record instead
    // of storing a null.
    history.failure_reason = "insufficient_recent_history";
    history.diagnostics = json{{"final_combined_signal", "insufficient"}, {"primary_score", nullptr}};
    SettlementCycle loss = settled("loss");
    apply_price_movement_loss_draw_direction(w, loss);
    EXPECT_EQ(w.trade_type, "call");
    EXPECT_EQ(loss.get("price_movement_signal"), "insufficient_recent_history");
    const json record = loss.get("oscillate_price_history");
    EXPECT_EQ(record["previous_direction"], "call");
    EXPECT_EQ(record["selected_direction"], "call");
    EXPECT_EQ(record["previous_outcome"], "loss");
    EXPECT_EQ(record["loss_streak_protection_enabled"], false);
    EXPECT_EQ(record["loss_streak_protection_state"], "disabled");
    EXPECT_EQ(record["protected_reversal_priority"], false);
    EXPECT_FALSE(record.contains("direction_score"));

    // Loss-streak protection concerns losses, so for a draw the enabled field is left out and the
    // state reads "not_applicable". After a loss with the switch off, the field is present and
    // false.
    SettlementCycle draw = settled("draw");
    apply_price_movement_loss_draw_direction(w, draw);
    EXPECT_FALSE(draw.get("oscillate_price_history").contains("loss_streak_protection_enabled"));
    EXPECT_EQ(draw.get("oscillate_price_history")["loss_streak_protection_state"], "not_applicable");
}

TEST_F(OverrideFixture, OscillatePriceMovementFollowsTheObservedHistory) {
    w.trade_style = "Oscillate";
    w.direction_strategy = "Price Movement";
    t.switches.ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = true;
    struct Case { const char* combined; const char* direction; const char* signal; };
    const std::vector<Case> cases = {{"put", "put", "downward_price_movement"},
                                     {"call", "call", "upward_price_movement"},
                                     {"neutral", "call", "neutral_price_movement"}};
    for (const auto& c : cases) {
        // Set back for each case, because the "put" case changes the window and the neutral case
        // would otherwise keep "put".
        w.trade_type = "call";
        // The score stays at -0.4 for all three signals, the "call" one included, so the test
        // shows that the direction follows the combined signal and not the sign of the score.
        history.diagnostics = json{{"final_combined_signal", c.combined}, {"primary_score", -0.4}};
        SettlementCycle loss = settled("loss");
        // The state has a threshold but no active guard mark. The protection is therefore reported
        // as enabled without priority, and the observed history may still turn the direction.
        loss.set("selected_outcome_state", json{{"oscillate_loss_streak_guard_threshold", 3}});
        apply_price_movement_loss_draw_direction(w, loss);
        EXPECT_EQ(w.trade_type, c.direction) << c.combined;
        EXPECT_EQ(loss.get("price_movement_signal"), c.signal);
        const json record = loss.get("oscillate_price_history");
        EXPECT_EQ(record["selected_direction"], c.direction);
        EXPECT_EQ(record["direction_score"], -0.4);
        EXPECT_EQ(record["loss_streak_protection_state"], "enabled_no_priority");
        EXPECT_EQ(record["loss_streak_protection_threshold"], 3);
    }
}

// Slide judges the movement from the trade's own price trace in the cycle. With no trace it keeps
// the direction, and it does not fall back on the recent history that Oscillate uses.
TEST_F(OverrideFixture, SlidePriceMovementReadsTheTradesTrace) {
    w.trade_style = "Slide";
    w.direction_strategy = "Price Movement";
    SettlementCycle loss = settled("loss");
    loss.set("price_trace", nullptr);
    apply_price_movement_loss_draw_direction(w, loss);
    EXPECT_EQ(loss.get("price_movement_signal"), "no_price_movement");
    EXPECT_EQ(w.trade_type, "call");
    EXPECT_EQ(history_asks, 0);
}

TEST_F(OverrideFixture, ClosingPriceOverride) {
    w.trade_style = "Oscillate";
    w.direction_strategy = "Closing Price";
    SettlementCycle first = settled("loss");
    first.set("closing_price", 1.2345);
    // Without an earlier close there is nothing to compare, so even a loss keeps the direction.
    first.set("previous_closing_price", nullptr);
    apply_closing_price_loss_draw_direction(w, first);
    EXPECT_EQ(first.get("close_direction_signal"), "no_previous_close");
    EXPECT_EQ(w.trade_type, "call");

    SettlementCycle lower = settled("draw");
    // The close fell by 0.0045, more than the tolerance of 0.001 in the trace, so it counts as a
    // lower close and turns "call" to "put". The outcome is a draw, which this override treats as
    // open to change just like a loss.
    lower.set("closing_price", 1.2300);
    lower.set("previous_closing_price", 1.2345);
    lower.set("price_trace", json{{"draw_tolerance", 0.001}});
    apply_closing_price_loss_draw_direction(w, lower);
    EXPECT_EQ(lower.get("close_direction_signal"), "lower_close");
    EXPECT_EQ(w.trade_type, "put");

    SettlementCycle win = settled("win");
    apply_closing_price_loss_draw_direction(w, win);
    EXPECT_EQ(win.get("close_direction_signal"), "win_keep_direction");

    // Under another strategy the override does nothing.
    w.direction_strategy = "Price Movement";
    SettlementCycle other = settled("loss");
    apply_closing_price_loss_draw_direction(w, other);
    EXPECT_FALSE(other.contains("close_direction_signal"));
}

json meter_profile(double score) {
    return json{{"score", score},     {"confidence", 0.5}, {"regime", "bullish"}, {"average", 60.0},
                {"late_average", 62.0}, {"slope", 0.1},    {"sample_count", 5}};
}

TEST_F(OverrideFixture, MarketMeterHistoryIsReplacedAndKeptToEight) {
    w.trade_style = "Slide";
    // A settled cycle without a meter profile must add nothing, not an empty entry.
    SettlementCycle bare = settled("win");
    apply_market_meter_direction_override(w, bare);
    EXPECT_TRUE(w.market_meter_history.empty());

    // Ten profiles with scores 0 to 9 pass through a list that holds eight, so scores 0 and 1 drop
    // off the front and 2 is the oldest left. Wins and losses alternate to show that recording
    // does not depend on the outcome.
    for (int i = 0; i < 10; ++i) {
        const json before = w.market_meter_history;
        SettlementCycle cycle = settled(i % 2 ? "loss" : "win");
        cycle.set("market_meter_profile", meter_profile(i));
        cycle.set("market_meter_direction", "call");
        apply_market_meter_direction_override(w, cycle);
        EXPECT_EQ(w.market_meter_history.size(), std::min<std::size_t>(i + 1, 8));
        EXPECT_EQ(w.market_meter_history.back()["score"], i);
        EXPECT_EQ(w.market_meter_history.back()["direction"], "call");
        // The earlier list is a whole list of its own, untouched.
        EXPECT_EQ(before.size(), std::min<std::size_t>(i, 8));
    }
    EXPECT_EQ(w.market_meter_history.front()["score"], 2);
    EXPECT_EQ(w.trade_type, "call");
}

TEST_F(OverrideFixture, TechnicalConfluenceHistory) {
    // Anything that is not a record is ignored, so callers may pass a missing profile straight
    // through.
    record_technical_confluence_history(w, "not a record");
    record_technical_confluence_history(w, nullptr);
    EXPECT_TRUE(w.technical_confluence_history.empty());
    // A profile may lack its numbers: score and confidence are then stored as 0.0 and the sample
    // count as 0, so every entry has the same fields.
    record_technical_confluence_history(w, json{{"direction", "put"}, {"regime", "trend"}});
    ASSERT_EQ(w.technical_confluence_history.size(), 1u);
    EXPECT_EQ(w.technical_confluence_history[0],
              (json{{"score", 0.0}, {"confidence", 0.0}, {"direction", "put"}, {"regime", "trend"}, {"sample_count", 0}}));
    // With the entry above, ten are recorded in all: that one and the scores 0 to 8. The last
    // eight are kept, which leaves score 1 at the front.
    for (int i = 0; i < 9; ++i) record_technical_confluence_history(w, json{{"score", i}});
    EXPECT_EQ(w.technical_confluence_history.size(), 8u);
    EXPECT_EQ(w.technical_confluence_history.front()["score"], 1);

    // The confluence override acts only for the Confluence style.
    w.trade_style = "Oscillate";
    SettlementCycle loss = settled("loss");
    apply_technical_confluence_direction_override(w, loss);
    EXPECT_FALSE(loss.contains("technical_confluence_signal"));
    w.trade_style = "Confluence";
    // The submitted direction is "put" while the window still holds "call". After a win the window
    // takes over the direction that won, not the one it happened to hold.
    SettlementCycle win = settled("win", "put");
    apply_technical_confluence_direction_override(w, win);
    EXPECT_EQ(win.get("technical_confluence_signal"), "win_keep_direction");
    EXPECT_EQ(w.trade_type, "put");
}

TEST_F(OverrideFixture, SlideWhipsawDeferralRestoresTheSubmittedDirection) {
    t.switches.ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = true;
    w.trade_style = "Slide";
    w.time_period = "S15";
    // The projection of a fourth loss switched call to put, and outcome application applied it.
    json state = projected_state("loss", 4);
    project_next_trade_direction(w, state, "call");
    ASSERT_EQ(state["trade_type"], "put");
    // From here the window holds the switched "put" while the submitted trade was a "call", the
    // difference that the deferral has to undo.
    w.trade_type = state["trade_type"];
    // Set to a value other than 0 so that the reset by the deferral can be seen; each deferral
    // must start its observation count afresh.
    w.slide_whipsaw_observation_cycles = 2;

    // The deferral goes by the cycle's submitted direction: it puts "call" back into the window
    // and also keeps it as the preserved direction until the whipsaw is resolved.
    SettlementCycle cycle = settled("loss", "call");
    defer_slide_direction_until_whipsaw_release(w, cycle);
    EXPECT_EQ(w.trade_type, "call");
    EXPECT_EQ(w.slide_whipsaw_preserved_direction, "call");
    EXPECT_TRUE(w.slide_whipsaw_reassessment_pending);
    EXPECT_EQ(w.slide_whipsaw_observation_cycles, 0);
    EXPECT_EQ(cycle.get("slide_whipsaw_reassessment_pending"), true);
    EXPECT_EQ(cycle.get("slide_whipsaw_preserved_direction"), "call");

    // Resolution on a trace that gives no movement keeps the preserved direction.
    json record = json{{"price_trace", nullptr}};
    resolve_slide_direction_after_whipsaw(w, record);
    EXPECT_EQ(w.trade_type, "call");
    EXPECT_FALSE(w.slide_whipsaw_reassessment_pending);
    EXPECT_TRUE(w.slide_whipsaw_preserved_direction.is_null());
    EXPECT_EQ(record["slide_whipsaw_reassessment_pending"], false);
    EXPECT_EQ(record["slide_whipsaw_reassessment_signal"], "no_price_movement");
    // Nothing pending: nothing happens.
    json untouched = json::object();
    // The first resolution cleared the pending flag, so a second one must leave both the window
    // and the record alone. This lets the entry gate call it without checking the flag first.
    resolve_slide_direction_after_whipsaw(w, untouched);
    EXPECT_TRUE(untouched.empty());

    // Neither a submitted nor a current direction: nothing is deferred.
    w.trade_type = nullptr;
    SettlementCycle blank;
    defer_slide_direction_until_whipsaw_release(w, blank);
    EXPECT_FALSE(w.slide_whipsaw_reassessment_pending);
}

// ---- projected stops ---------------------------------------------------------------------------

TEST(PrecomputedStop, TargetProfit) {
    TestWindow t;
    // The state gives no profit, so it is worked out from the balance: 61.84 less the starting
    // capital of 50 is 11.84.
    t.window.current_balance = 61.84;
    apply_precomputed_stop_condition(t.window, json{{"stop_reason", "target_profit"}, {"target_balance", 60.0}});
    EXPECT_EQ(t.window.target_balance, 60.0);
    EXPECT_EQ(t.window.current_profit, 11.84);
    EXPECT_EQ(t.page_refreshes, 1);
    // The window is updated at once but the notice waits in the queue, with the profit it had when
    // it was queued. That is why the later 99.0 does not show up in the message.
    ASSERT_EQ(t.queued.size(), 1u);
    EXPECT_TRUE(t.shown.empty());  // nothing shown on the worker
    t.window.current_profit = 99.0;  // later changes do not reach the notice
    t.run_queue();
    EXPECT_EQ(t.shown, (std::vector<std::string>{"idle", "target:11.84"}));

    TestWindow run;
    run.suppress_terminal_message = true;
    run.window.bot_type = "demo";
    apply_precomputed_stop_condition(run.window,
                                     json{{"stop_reason", "target_profit"}, {"current_profit", 10.5}});
    // A profit given in the state is taken as it stands and not worked out again from the balance.
    EXPECT_EQ(run.window.current_profit, 10.5);
    EXPECT_EQ(run.page_refreshes, 0);
    run.run_queue();
    EXPECT_TRUE(run.shown.empty());
}

TEST(PrecomputedStop, InsufficientBalance) {
    TestWindow t;
    // The session lost 42.43 of its capital of 50: the end message says so.
    t.window.current_balance = 7.57;
    // The profit and the counters start above zero so that the reset is visible. The end message
    // reports the loss from the balance and the capital, so clearing the profit field does not
    // affect it.
    t.window.profit = 3.5;
    t.window.num_losses = 2;
    t.window.num_cons_losses = 2;
    t.window.martingale_steps = 2;
    apply_precomputed_stop_condition(t.window, json{{"stop_reason", "insufficient_balance"}});
    EXPECT_EQ(t.window.profit, 0);
    EXPECT_EQ(t.window.num_losses, 0);
    EXPECT_EQ(t.window.num_cons_losses, 0);
    EXPECT_EQ(t.window.martingale_steps, 0);
    EXPECT_EQ(t.page_refreshes, 1);
    t.run_queue();
    EXPECT_EQ(t.shown, (std::vector<std::string>{"idle", "zero_balance:-42.43"}));

    TestWindow run;
    run.suppress_terminal_message = true;
    apply_precomputed_stop_condition(run.window, json{{"stop_reason", "insufficient_balance"}});
    run.run_queue();
    EXPECT_TRUE(run.shown.empty());
}

// Amounts are written with two decimals whether they come as numbers or as numeric text, so "7.5"
// becomes 7.50. A missing next amount and a null cap are written as 0.00 instead of failing.
TEST(PrecomputedStop, MartingaleCapWarning) {
    struct Case { json next_amount; json cap; const char* text; };
    const std::vector<Case> cases = {
        {12.5, 10, "Max martingale amount reached before next trade: next_amount=12.50 cap=10.00"},
        {nullptr, nullptr, "Max martingale amount reached before next trade: next_amount=0.00 cap=0.00"},
        {"7.5", "5", "Max martingale amount reached before next trade: next_amount=7.50 cap=5.00"},
    };
    for (const auto& c : cases) {
        TestWindow t;
        t.window.max_martingale_amount = c.cap;
        json state{{"stop_reason", "martingale_cap"}};
        // A null case leaves the key out altogether, which tests a state without a trade amount.
        if (!c.next_amount.is_null()) state["trade_amount"] = c.next_amount;
        apply_precomputed_stop_condition(t.window, state);
        EXPECT_EQ(t.warnings, std::vector<std::string>{c.text});
        EXPECT_EQ(t.page_refreshes, 0);
        t.suppress_terminal_message = true;  // the idle status is not a terminal notice
        t.run_queue();
        EXPECT_EQ(t.shown, std::vector<std::string>{"idle"});
    }
}

TEST(PrecomputedStop, OtherReasonsDoNothing) {
    TestWindow t;
    // All operations are unbound, so a stop reason that should do nothing would give itself away
    // by throwing if it used one that has to be bound.
    t.window.operations = {};
    for (const json& reason : {json(nullptr), json("interrupted")}) {
        EXPECT_NO_THROW(apply_precomputed_stop_condition(t.window, json{{"stop_reason", reason}}));
    }
}

TEST(WindowOperations, UnboundOperationIsNamed) {
    TestWindow t;
    t.window.operations.normalize_direction_strategy = nullptr;
    json state = projected_state("loss");
    try {
        project_next_trade_direction(t.window, state, "call");
        // Reached when the projection returns normally; without it the test would pass even if the
        // missing operation went unnoticed.
        FAIL() << "no error";
    } catch (const UnboundWindowOperation& error) {
        EXPECT_STREQ(error.what(), "Trading window operation is not bound: normalize_direction_strategy");
    }
}

TEST(CompatibilityOperations, RandomDirectionAndLossSwitch) {
    TestWindow t;
    t.uniform_value = 0.1;
    EXPECT_EQ(random_trade_direction(t.window), "call");
    t.uniform_value = 0.9;
    EXPECT_EQ(random_trade_direction(t.window), "put");
    // S30 has a threshold of 3. Two losses return the input unchanged, while three or more switch
    // the direction and return a count of 0. Switching turns "call" into "put" and anything else
    // tried here into "call", so an unknown direction ends as a usable one.
    t.window.time_period = "S30";
    EXPECT_EQ(trade_based_on_losses(t.window, 2, "call"), (std::pair<std::int64_t, std::string>{2, "call"}));
    EXPECT_EQ(trade_based_on_losses(t.window, 3, "call"), (std::pair<std::int64_t, std::string>{0, "put"}));
    EXPECT_EQ(trade_based_on_losses(t.window, 3, "put"), (std::pair<std::int64_t, std::string>{0, "call"}));
    EXPECT_EQ(trade_based_on_losses(t.window, 4, "other"), (std::pair<std::int64_t, std::string>{0, "call"}));
}

}  // namespace
}  // namespace varnix::test
