/*
 * Pins the numeric edges of the entry decision, the shape of the gate record and the direction
 * chosen after a settled trade. Hand-built records drive single conditions with a field or two
 * changed through `with`, while the p18 series goes through the real analysis. Many inputs sit on
 * or just beside a limit, so moving a limit or swapping >= for > makes a row fail.
 */
#include "analysis/signalmesh/entry_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/signal_test_series.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

using signal_test::p18;
// Stands for an absent key. A JSON null cannot do that job because the rows need both: a missing
// sample_count passes the gate, a null one is refused.
const json gone = json(json::value_t::discarded);

json with(json record, const char* key, json value) {
    if (value.is_discarded()) record.erase(key);
    else record[key] = std::move(value);
    return record;
}

TEST(EntryGate, NormalizeConfidenceThreshold) {
    struct Case { json value; double expected; };
    // Only values above 1 are percentages: 1 stays 1.0, while 1.5 becomes 0.015. 250 would be 2.5
    // and is held at 1.0. The text "nan" reads as a number, so it ends at the upper bound instead
    // of the 0.6 default.
    const std::vector<Case> cases = {
        {60, 0.6}, {"60", 0.6}, {0.55, 0.55}, {1, 1.0}, {1.5, 0.015}, {250, 1.0}, {-5, 0.0},
        {nullptr, 0.6}, {"abc", 0.6}, {" 0.7 ", 0.7}, {json::array({1}), 0.6}, {true, 1.0}, {"nan", 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(_normalize_confidence_threshold(c.value), c.expected) << c.value.dump();
}

TEST(EntryGate, ShouldEnterTrade) {
    // Support 3 just meets the minimum of 3 and beats opposition 2. Raising opposition to 3 makes
    // a tie, which is refused.
    const json base = {{"direction", "call"},   {"score", 0.30}, {"confidence", 0.65},          {"sample_count", 6},
                       {"statistically_usable", true}, {"supporting_categories", 3}, {"opposing_categories", 2}};
    struct Case { json profile; json threshold; json minimum; bool expected; };
    // Limits are inclusive: a score of ±0.24, a confidence equal to the threshold and 6 samples
    // pass. Only the score's size counts here, as -0.24 enters although the direction says call. A
    // minimum of 2.9 is cut to 2, so support 2 against 1 enters. Even with a minimum of 0, support
    // 0 against 0 is refused.
    const std::vector<Case> cases = {
        {base, 0.6, 3, true},
        {with(base, "opposing_categories", 3), 0.6, 3, false},
        {with(base, "supporting_categories", 2), 0.6, 3, false},
        {base, 0.65, 3, true},
        {base, 65, 3, true},
        {base, 0.66, 3, false},
        {with(base, "score", -0.24), 0.6, 3, true},
        {with(base, "score", 0.2399), 0.6, 3, false},
        {with(base, "score", "0.3"), 0.6, 3, true},
        {with(base, "sample_count", 5), 0.6, 3, false},
        {with(base, "sample_count", gone), 0.6, 3, true},
        {with(base, "sample_count", nullptr), 0.6, 3, false},
        {with(base, "statistically_usable", false), 0.6, 3, false},
        {with(base, "statistically_usable", gone), 0.6, 3, true},
        {with(base, "direction", "CALL"), 0.6, 3, false},
        {with(base, "direction", ""), 0.6, 3, false},
        {with(base, "direction", nullptr), 0.6, 3, false},
        {with(with(base, "supporting_categories", 1), "opposing_categories", 0), 0.6, 0, true},
        {with(with(base, "supporting_categories", 1), "opposing_categories", 0), 0.6, -4, true},
        {with(with(base, "supporting_categories", 0), "opposing_categories", 0), 0.6, 0, false},
        {with(base, "supporting_categories", 2), 0.6, 2.9, false},
        {with(with(base, "supporting_categories", 2), "opposing_categories", 1), 0.6, 2.9, true},
        // No stored support: the categories are recounted from the signals.
        {with(with(base, "supporting_categories", 0), "signals", json{{"trend", 0.5}, {"breakout", 0.85}, {"momentum", 0.2}}), 0.6, 3, true},
        {with(with(base, "supporting_categories", 0), "signals", json{{"trend", 0.5}, {"breakout", -0.85}, {"momentum", 0.2}}), 0.6, 3, false},
        {nullptr, 0.6, 3, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_enter_trade(c.profile, c.threshold, c.minimum), c.expected)
            << c.profile.dump() << " " << c.threshold.dump() << " " << c.minimum.dump();
    }
    EXPECT_THROW(should_enter_trade(with(base, "confidence", "high")), ConfluenceValueError);
    try {
        // _as_float reports an array as the type kind, but the gate's callers are promised
        // invalid_value, so the kind has to change on the way out.
        should_enter_trade(with(base, "sample_count", json::array({6})));
        ADD_FAILURE();
    } catch (const ConfluenceValueError& e) {
        EXPECT_EQ(e.kind, ConfluenceValueError::Kind::invalid_value);
    }

    const json profile = analyze_technical_confluence(p18);
    EXPECT_TRUE(should_enter_trade(profile, 0.6));
    EXPECT_FALSE(should_enter_trade(profile, 0.79));
    EXPECT_FALSE(should_enter_trade(profile, 0.8));
}

TEST(EntryGate, GateRecords) {
    // The refusal still carries the normalized threshold, "75" read as 0.75. Comparing dumped text
    // also fixes the key order and the difference between 0.0 and 0, which a JSON comparison
    // treats as equal.
    const json refusal = entry_gate_from_profile(nullptr, "75");
    EXPECT_EQ(refusal.dump(),
              R"({"enter_trade":false,"direction":null,"score":0.0,"confidence":0.0,"regime":"no_data",)"
              R"("confidence_threshold":0.75,"supporting_categories":0,"opposing_categories":0,"profile":null})");
    EXPECT_EQ(entry_gate_from_profile(json::array({1}))["profile"], json::array({1}));

    const json profile = analyze_technical_confluence(p18);
    const json gate = entry_gate_from_profile(profile);
    EXPECT_EQ(gate.size(), 9u);
    EXPECT_EQ(gate["enter_trade"], true);
    EXPECT_EQ(gate["direction"], "call");
    EXPECT_EQ(gate["regime"], "bullish_breakout");
    EXPECT_EQ(gate["score"], profile["score"]);
    EXPECT_EQ(gate["supporting_categories"], 5);
    EXPECT_EQ(gate["profile"], profile);
    // The record stores the normalized 0.6 and not the value passed in, so these spellings all
    // match the default gate.
    for (const json& threshold : {json(60), json("60"), json(0.6)}) EXPECT_EQ(entry_gate_from_profile(profile, threshold), gate);
    EXPECT_EQ(entry_gate_from_price_trace(p18), gate);
    EXPECT_EQ(entry_gate_from_profile(profile, 1.5)["confidence_threshold"], 0.015);

    // The gate reports the stored counts, not the recount, and null for absent values.
    const json sparse = {{"direction", "put"}, {"supporting_categories", 0}, {"signals", {{"trend", -0.5}}}};
    const json sparse_gate = entry_gate_from_profile(sparse);
    EXPECT_EQ(sparse_gate["supporting_categories"], 0);
    // An absent count reads as 0, unlike the absent score and regime below, which stay null.
    EXPECT_EQ(sparse_gate["opposing_categories"], 0);
    EXPECT_EQ(sparse_gate["score"], nullptr);
    EXPECT_EQ(sparse_gate["regime"], nullptr);
}

TEST(EntryGate, DirectionFromProfile) {
    struct Case { json profile; json previous; json expected; };
    const json edge = {{"score", -0.18}, {"confidence", 0.22}};
    // The score's sign decides, so -0.18 gives put even where the record's own direction says
    // call. A NaN score with enough confidence clears the previous direction to null, whereas a
    // missing confidence keeps it.
    const std::vector<Case> cases = {
        {edge, nullptr, "put"},
        {with(edge, "score", 0.18), "put", "call"},
        {with(edge, "confidence", 0.2199), "call", "call"},
        {with(edge, "score", -0.1799), "call", "call"},
        {with(edge, "score", std::nan("")), "call", nullptr},
        {with(edge, "direction", "call"), nullptr, "put"},
        {nullptr, "call", "call"},
        {json{{"score", 0.5}}, "put", "put"},
    };
    for (const auto& c : cases) EXPECT_EQ(direction_from_profile(c.profile, c.previous), c.expected) << c.profile.dump();
}

TEST(EntryGate, NextDirectionAfterSettlement) {
    struct Case { json previous; json trade_result; json trace; json direction; const char* signal; bool has_profile; };
    // Four equal prices are enough for an analysis but show no move, hence neutral; the single
    // price in the last row gives no_data.
    const json weak = {1.0, 1.0, 1.0, 1.0};
    // An analysis runs for loss and draw, spelled exactly so. A win or an unresolved outcome keeps
    // the direction and leaves the profile null, even though p18 would say call. A neutral result
    // also keeps the direction, and its signal gains the _keep_direction suffix in the row where
    // the previous direction is null.
    const std::vector<Case> cases = {
        {"put", json{{"outcome", "loss"}}, p18, "call", "technical_bullish_breakout", true},
        {"put", json{{"outcome", "draw"}}, p18, "call", "technical_bullish_breakout", true},
        {"put", json{{"outcome", "win"}}, p18, "put", "win_keep_direction", false},
        {"put", nullptr, p18, "put", "outcome_unresolved_keep_direction", false},
        {"put", json::object(), p18, "put", "outcome_unresolved_keep_direction", false},
        {"put", json{{"outcome", "Loss"}}, p18, "put", "outcome_unresolved_keep_direction", false},
        {"put", json{{"outcome", "loss"}}, weak, "put", "technical_neutral", true},
        {nullptr, json{{"outcome", "loss"}}, weak, nullptr, "technical_neutral_keep_direction", true},
        {"put", json{{"outcome", "loss"}}, json::array({1.0}), "put", "technical_no_data", true},
    };
    for (const auto& c : cases) {
        const auto next = predict_next_technical_confluence_direction(c.previous, c.trade_result, c.trace);
        EXPECT_EQ(next.direction, c.direction) << c.trade_result.dump();
        EXPECT_EQ(next.signal, c.signal) << c.trade_result.dump();
        EXPECT_EQ(next.profile.is_object(), c.has_profile) << c.trade_result.dump();
    }
    EXPECT_EQ(predict_next_technical_confluence_direction("put", json{{"outcome", "loss"}}, p18).profile,
              analyze_technical_confluence(p18));
}

}  // namespace
}  // namespace varnix
