/*
 * Checks both fallback rules with small tables of records, most rows differing from an accepted
 * one by a single field. The first table covers the vote among the signals and the precedence of a
 * breakout, the second the refusals that stand before the price move is compared with the meter.
 * Each test ends by confirming that unreadable text raises an error instead of giving null.
 */
#include "analysis/signalmesh/fallback_direction.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/signal_test_series.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

using signal_test::breakout;

TEST(FallbackDirection, WeakScoreRule) {
    struct Case { json signals; const char* breakout; json expected; };
    // A breakout wins even against three signals of 0.9 on the other side. Trend -0.1 is too small
    // to vote, yet its sign lets the two votes of -0.2 and "-0.3" give put. With 0.2 and exactly
    // 0.15 there is only one vote, so the result is null.
    const std::vector<Case> cases = {
        {{{"trend", 0.05}, {"candlestick", 0.3}, {"market_meter", 0.2}}, "none", "call"},
        {{{"trend", 0.0}, {"candlestick", 0.3}, {"market_meter", 0.2}}, "none", nullptr},
        {{{"trend", -0.9}, {"candlestick", -0.9}, {"market_meter", -0.9}}, "bullish_breakout", "call"},
        {{{"trend", 0.9}, {"candlestick", 0.9}, {"market_meter", 0.9}}, "bearish_breakout", "put"},
        {{{"trend", 0.2}, {"candlestick", 0.16}, {"market_meter", -0.5}}, "none", "call"},
        {{{"trend", 0.2}, {"candlestick", 0.15}, {"market_meter", 0.0}}, "none", nullptr},
        {{{"trend", -0.1}, {"candlestick", -0.2}, {"market_meter", "-0.3"}}, "none", "put"},
        {{{"trend", 0.0}, {"candlestick", -0.2}, {"market_meter", -0.3}}, "none", nullptr},
        {json::object(), "none", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(_fallback_direction(c.signals, breakout(c.breakout)), c.expected) << c.signals.dump();
    EXPECT_THROW(_fallback_direction(json{{"trend", "up"}}, breakout("none")), ConfluenceValueError);
}

TEST(FallbackDirection, EntryFallbackRule) {
    const json profile = {{"sample_count", 8}, {"confidence", 0.25}};
    // The move of 0.0006 clears the tolerance of 0.0005 by little, so small changes to either
    // value decide the row.
    const json trace = {{"usable", true}, {"statistically_usable", true}, {"price_delta", 0.0006}, {"draw_tolerance", 0.0005}};
    const json call_meter = {{"confidence", 0.6}, {"direction", "call"}};
    const auto with = [](json record, const char* key, json value) {
        // A discarded value removes the key, which keeps absent apart from null.
        if (value.is_discarded()) record.erase(key);
        else record[key] = std::move(value);
        return record;
    };
    const json gone = json(json::value_t::discarded);
    struct Case { json profile; json trace; json meter; json expected; };
    // A negative tolerance counts by its size, so -0.0006 against -0.0005 is still a put. A
    // missing sample_count is refused, but a missing statistically_usable passes. A null or empty
    // meter gives way to the one stored in the profile, while a non-empty array is taken as the
    // meter and refused because it is not an object.
    const std::vector<Case> cases = {
        {profile, trace, call_meter, "call"},
        {profile, with(with(trace, "price_delta", -0.0006), "draw_tolerance", -0.0005), json{{"confidence", 0.6}, {"direction", "put"}}, "put"},
        {profile, trace, json{{"confidence", 0.6}, {"direction", "put"}}, nullptr},
        {profile, with(trace, "price_delta", 0.0004), call_meter, nullptr},
        {profile, with(trace, "price_delta", 0.0005), call_meter, nullptr},
        {with(profile, "sample_count", 5), trace, call_meter, nullptr},
        {with(profile, "sample_count", gone), trace, call_meter, nullptr},
        {with(profile, "sample_count", "6"), trace, call_meter, "call"},
        {with(profile, "confidence", 0.19), trace, call_meter, nullptr},
        {with(profile, "confidence", 0.2), trace, call_meter, "call"},
        {profile, trace, with(call_meter, "confidence", 0.59), nullptr},
        {profile, trace, with(call_meter, "direction", "Call"), nullptr},
        {with(profile, "market_meter_profile", call_meter), trace, json::object(), "call"},
        {with(profile, "market_meter_profile", call_meter), trace, nullptr, "call"},
        {profile, trace, nullptr, nullptr},
        {profile, trace, json::array({1}), nullptr},
        {profile, with(trace, "usable", false), call_meter, nullptr},
        {profile, with(trace, "statistically_usable", false), call_meter, nullptr},
        {profile, with(trace, "statistically_usable", gone), call_meter, "call"},
        {nullptr, trace, call_meter, nullptr},
        {profile, json::array(), call_meter, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fallback_direction_from_profile(c.profile, c.trace, c.meter), c.expected)
            << c.profile.dump() << " " << c.trace.dump() << " " << c.meter.dump();
    }
    EXPECT_THROW(fallback_direction_from_profile(with(profile, "confidence", "high"), trace, call_meter), ConfluenceValueError);
}

}  // namespace
}  // namespace varnix
