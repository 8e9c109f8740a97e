/*
 * Pins the candle shapes and context scores to exact figures and the failures to their kinds.
 * Small helpers build level records, flatten pattern names and turn a raised error into a value,
 * so most cases are table rows. Many inputs sit right on a threshold. EXPECT_EQ compares doubles
 * exactly, so even a changed order of arithmetic can fail a row.
 */
#include "analysis/signalmesh/context_signals.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using prices_t = std::vector<double>;

// Joins names in record order, so a row also fixes the order in which _patterns emits them.
std::string names(const json& patterns) {
    std::string out;
    for (const auto& p : patterns) out += (out.empty() ? "" : ",") + p["name"].get<std::string>();
    return out;
}

json level(double price, int strength) { return json{{"kind", "x"}, {"price", price}, {"count", strength}, {"strength", strength}}; }

// Yields nullopt when the call returns normally; any other exception type escapes and fails the
// test.
std::optional<ConfluenceValueError::Kind> kind_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ConfluenceValueError& e) {
        return e.kind;
    }
    return std::nullopt;
}

TEST(ContextSignals, Candle) {
    // Comparing dumps checks key order as well as values, because ordered_json keeps insertion
    // order.
    EXPECT_EQ(_candle(prices_t{4.0, 6.0, 1.0, 5.0}).to_json().dump(),
              json({{"open", 4.0}, {"close", 5.0}, {"high", 6.0}, {"low", 1.0}, {"body", 1.0}, {"range", 5.0},
                    {"upper_wick", 1.0}, {"lower_wick", 3.0}})
                  .dump());
    EXPECT_EQ(_candle(prices_t{2, 2}).range, 1e-12);
    EXPECT_EQ(kind_of([] { _candle(prices_t{}); }), ConfluenceValueError::Kind::index);
}

TEST(ContextSignals, PatternsAndTheirScore) {
    struct Case { prices_t prices; double volatility; const char* names; double score; };
    // The first two rows share prices: with volatility 1.777..., the range of 5 passes 1.25 times
    // that value and adds the expansion. In the flat row the deviation must be exactly 0.0; a tiny
    // rounding residue would let the floored range count as an expansion. The row of 4.0, 5.0,
    // 5.2, 4.6, 3.8, 4.0 yields nothing since the second candle opens at 4.6, below the first
    // one's close of 5.2.
    const std::vector<Case> cases = {
        {{10, 6, 9, 10.5, 11}, 0.0, "hammer", 0.7},
        {{10, 6, 9, 10.5, 11}, 1.7776388834631178, "hammer,expansion", 0.5630434782608695},
        {{5, 4.5, 4, 3.8, 4.6, 5.2}, 0.0, "engulfing_bullish", 0.85},
        {{1, 3, 0, 2, 1}, 1.0, "doji,expansion", -0.196875},
        {prices_t(6, 1.1), _stdev(prices_t(6, 1.1)), "doji", 0.0},
        {{1, 2}, 0.0, "", 0.0},
        {{1, 2, 3, 4, 5, 6}, 0.0, "", 0.0},
        {{10, 14, 11, 9.5, 9}, 0.0, "pin_bar", -0.7},
        {{4.0, 5.2, 5.0, 4.6, 3.8}, 0.0, "pin_bar", -0.7},
        {{4.0, 5.0, 5.2, 4.6, 3.8, 4.0}, 0.0, "", 0.0},
        {{3.8, 4.6, 5.0, 5.2, 4.5, 3.7}, 0.0, "engulfing_bearish", -0.85},
    };
    for (const auto& c : cases) {
        const json patterns = _patterns(c.prices, c.volatility);
        EXPECT_EQ(names(patterns), c.names) << c.prices.size() << " " << c.volatility;
        EXPECT_EQ(_pattern_score(patterns), c.score) << c.names;
    }
    // Ties the volatility literal in the second row to the deviation of those very prices.
    EXPECT_EQ(_stdev(prices_t{10, 6, 9, 10.5, 11}), 1.7776388834631178);
    // Open and close are both 1, so the expansion takes the negative direction.
    EXPECT_EQ(_patterns(prices_t{1, 3, 0, 2, 1}, 1.0)[1]["direction"], -0.35);
    EXPECT_EQ(_pattern_score(nullptr), 0.0);
    EXPECT_EQ(_pattern_score(json::array({json{{"direction", 1.0}, {"strength", 0.0}}})), 0.0);
    EXPECT_EQ(kind_of([] { _pattern_score(json::array({json{{"direction", 1.0}}})); }),
              ConfluenceValueError::Kind::missing_key);

    // Positional initialisation follows the field order: open, close, high, low, body, range, then
    // the wicks. Reordering PriceCandle would silently change these candles.
    PriceCandle rising_small{1.0, 1.5, 1.5, 1.0, 0.5, 0.5, 0.0, 0.0};
    PriceCandle falling{2.0, 1.2, 2.0, 1.2, 0.8, 0.8, 0.0, 0.0};
    PriceCandle rising{1.2, 2.0, 2.0, 1.2, 0.8, 0.8, 0.0, 0.0};
    // The second candle retraces the first exactly, 2.0 to 1.2 and back, so this covers equality
    // at both ends. The small one closes at 1.5, short of 2.0.
    EXPECT_TRUE(_bullish_engulfing(falling, rising));
    EXPECT_FALSE(_bullish_engulfing(falling, rising_small));
    EXPECT_FALSE(_bearish_engulfing(falling, rising));
}

TEST(ContextSignals, ReversionIchimokuVolatility) {
    EXPECT_EQ(_mean_reversion_score(std::nullopt, 10, nullptr, nullptr, 1.0, 0.0), 0.0);
    EXPECT_EQ(_mean_reversion_score(0.85, std::nullopt, nullptr, nullptr, 1.0, 0.0), -0.35);
    // All three parts push down: -0.35 for percent_b, -0.08 for RSI and -0.12 for the resistance.
    EXPECT_EQ(_mean_reversion_score(0.9, 70, nullptr, level(100.0, 1), 100.0, 0.0), -0.55);
    EXPECT_EQ(_mean_reversion_score(0.15, 32, json::object(), nullptr, 100.0, 0.0), 0.43);
    // The tolerance at 100 is 0.06, so the level at 100.05 is near too and the two steps cancel.
    EXPECT_EQ(_mean_reversion_score(0.5, 50, level(100.0, 1), level(100.05, 1), 100.0, 0.0), 0.0);

    // Eleven prices are too few for a full 26, so the base spans them all: (11.0 + 12.2) / 2 =
    // 11.6. The conversion is 11.5 and the last price 11.6, which is not above the base, so the
    // score is -0.1 / 11.6 * 8.
    EXPECT_EQ(_ichimoku_score(prices_t{12.2, 11.0, 11.2, 11.5, 11.3, 11.6, 11.4, 11.7, 11.5, 11.8, 11.6}),
              -0.06896551724137907);
    EXPECT_EQ(_ichimoku_score(prices_t(8, 1.0)), 0.0);
    EXPECT_EQ(_ichimoku_score(prices_t{1, 1, 1, 1, 1, 1, 1, 1, 2}), 0.8);
    EXPECT_EQ(_ichimoku_score(prices_t{2, 2, 2, 2, 2, 2, 2, 2, 1}), -0.8);

    struct Case { double atr; prices_t prices; double expected; };
    // ATRs of 2.0 and 0.4 at a price of 100 land on the two limits and score 0.0. In the last row
    // the moves 4, -4, 4 deviate by about 3.77, or 0.036 of 104, so the spread decides despite a
    // zero ATR. The 123.0 passed below must have no effect.
    for (const Case& c : {Case{0.0, {100, 100, 100}, 0.1}, Case{2.0, {100, 100, 100}, 0.0}, Case{2.5, {100}, -0.15},
                          Case{0.4, {100}, 0.0}, Case{0.0, {100, 104, 100, 104}, -0.15}}) {
        EXPECT_EQ(_volatility_score(123.0, c.atr, c.prices), c.expected) << c.atr;
    }
    EXPECT_EQ(kind_of([] { _volatility_score(0, 0, prices_t{}); }), ConfluenceValueError::Kind::index);
}

TEST(ContextSignals, LevelsAndMarketMeter) {
    // Strength 10 would give 1.2 and is capped at 0.6.
    EXPECT_EQ(_support_resistance_score(100.0, level(100.0, 10), nullptr, 0.0), 0.6);
    EXPECT_EQ(_support_resistance_score(100.0, level(100.0, 2), level(100.05, 3), 0.0), 0.24 - 0.36);
    EXPECT_EQ(_support_resistance_score(100.0, level(90.0, 2), nullptr, 0.0), 0.0);

    struct Case { json profile; double expected; };
    // Covers numeric text, the confidence floor of 0.2 (also used when confidence is absent), the
    // clamp at 1.0, false-like values and profiles that are not records.
    for (const Case& c : {Case{{{"score", 0.5}, {"confidence", 0.9}}, 0.45}, Case{{{"score", 0.5}, {"confidence", 0.1}}, 0.1},
                          Case{{{"score", "0.5"}, {"confidence", "0.9"}}, 0.45}, Case{{{"score", 0.5}}, 0.1},
                          Case{json(nullptr), 0.0}, Case{{{"score", 2.0}, {"confidence", 1.0}}, 1.0},
                          Case{{{"score", ""}, {"confidence", false}}, 0.0}, Case{json::array({1}), 0.0}}) {
        EXPECT_EQ(_market_meter_score(c.profile), c.expected) << c.profile.dump();
    }

    using K = ConfluenceValueError::Kind;
    EXPECT_EQ(kind_of([] { _market_meter_score(json{{"score", "abc"}}); }), K::invalid_value);
    EXPECT_EQ(kind_of([] { _market_meter_score(json{{"score", json::array({1})}}); }), K::type);
    // Price is looked up before strength: the first record fails on price, the second matches on
    // price and then fails on strength.
    EXPECT_EQ(kind_of([] { _support_resistance_score(1.0, json{{"strength", 1}}, nullptr, 0.0); }), K::missing_key);
    EXPECT_EQ(kind_of([] { _support_resistance_score(1.0, json{{"price", 1.0}}, nullptr, 0.0); }), K::missing_key);
    EXPECT_EQ(kind_of([] { _mean_reversion_score(0.5, 50, nullptr, json{{"count", 1}}, 1.0, 0.0); }), K::missing_key);
}

}  // namespace
}  // namespace varnix
