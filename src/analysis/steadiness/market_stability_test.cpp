/*
 * Checks the snapshot arithmetic on its own: the tests call the underscore-named functions
 * directly on const monitors and record nothing, so window trimming and history play no part.
 * Samples built from a plain price list carry their index as time, which makes the expected
 * timestamps and spans predictable. Where the wall-clock stamp is compared, a fixed clock supplies
 * it, so exact equality is enough.
 */
#include "analysis/steadiness/market_stability.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The number is captured by value, so the closure stays valid after this call returns. The wall
// clock stands at 2026-01-02 00:00:05 UTC, which is the text expected in recorded_at.
MarketStabilityClock fixed_clock(double monotonic = 500.0) {
    return {[monotonic] { return monotonic; },
            [] { return UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}} + std::chrono::seconds(5); }};
}


// Sample i gets local_time i, so n prices span n - 1 seconds and the last price is the newest. The
// integers 1, 2 and 3 land in source_timestamp, broker_time and broker_zone, in that order.
std::vector<StabilitySample> samples_of(const std::vector<double>& prices) {
    std::vector<StabilitySample> out;
    for (std::size_t i = 0; i < prices.size(); ++i) out.push_back({prices[i], static_cast<double>(i), "EUR/USD", 1, 2, 3});
    return out;
}

// The direction counts can be followed by hand. In the first row the moves are up, down, up, up,
// which gives 2 changes; in the last row the six moves alternate, which gives 5. Flat prices are
// not rated best: with no net movement smoothness is 0.0 and directional_order 0.5, so the score
// is 72.5.
TEST(StabilitySnapshot, ScoresAndMeasurements) {
    const MarketStabilityMonitor monitor(60.0, 500, 1.0, 7200, fixed_clock());
    // Each row lists only the measurement and component keys it cares about; keys left out are not
    // compared. Two and three samples count as limited_data, five and seven as ok.
    const struct {
        std::vector<double> prices;
        double score;
        const char* classification;
        const char* quality;
        json measurements;  // the keys checked
        json components;
    } cases[] = {
        {{1.1000, 1.1002, 1.1001, 1.1004, 1.1006}, 84.17, "Stable", "ok",
         {{"short_term_volatility", 0.00013629}, {"recent_volatility", 4.543e-05},
          {"volatility_change_ratio", 0.3333}, {"volatility_cooling", 0.8889}, {"direction_change_count", 2}},
         {{"movement_calmness", 0.9091}, {"volatility_calmness", 0.8864}, {"smoothness", 0.75},
          {"directional_order", 0.6562}, {"shock_resistance", 1.0}}},
        {{1.0, 1.001}, 87.51, "Very Stable", "limited_data",
         {{"short_term_volatility", 0.0}, {"volatility_change_ratio", 1.0}, {"choppiness", 0.0},
          {"directional_consistency", 1.0}, {"trend_strength", 1.0}, {"direction_change_frequency", 0.0}},
         {{"movement_calmness", 0.5005}}},
        {{2.0, 2.0, 2.0}, 72.5, "Stable", "limited_data",
         {{"choppiness", 1.0}, {"directional_consistency", 1.0}, {"trend_strength", 0.0}},
         {{"movement_calmness", 1.0}, {"volatility_calmness", 1.0}, {"smoothness", 0.0},
          {"directional_order", 0.5}, {"shock_resistance", 1.0}}},
        {{100, 100.1, 100, 100.2, 100.1, 100.5, 99.9}, 5.33, "Very Unstable", "ok",
         {{"volatility_change_ratio", 3.849}, {"volatility_surge", 1.0}, {"direction_change_count", 5}},
         {{"shock_resistance", 0.0}}},
    };
    for (const auto& c : cases) {
        const json s = monitor._build_snapshot(samples_of(c.prices));
        SCOPED_TRACE(s.dump());
        EXPECT_EQ(s["score"], c.score);
        EXPECT_EQ(s["classification"], c.classification);
        EXPECT_EQ(s["data_quality"], c.quality);
        EXPECT_EQ(s["sample_count"], c.prices.size());
        // is_number_integer is also true for unsigned values, so the second test is what requires
        // a signed count. The equality above it cannot tell, because the JSON library compares
        // numbers by value across types.
        EXPECT_TRUE(s["sample_count"].is_number_integer() && !s["sample_count"].is_number_unsigned());
        EXPECT_EQ(s["observed_seconds"], static_cast<double>(c.prices.size() - 1));
        // The snapshot is const, so the lookup cannot insert a missing key: a key named in a row
        // must exist in the snapshot.
        for (const auto& [key, value] : c.measurements.items()) EXPECT_EQ(s["measurements"][key], value) << key;
        for (const auto& [key, value] : c.components.items()) EXPECT_EQ(s["normalized_components"][key], value) << key;
        // A count stored as 2.0 would still equal 2, so the integer type needs its own check.
        EXPECT_TRUE(s["measurements"]["direction_change_count"].is_number_integer());
        // The snapshot is stamped with the newest sample's own time, while recorded_at comes from
        // the wall clock.
        EXPECT_EQ(s["timestamp"], static_cast<double>(c.prices.size() - 1));
        EXPECT_EQ(s["recorded_at"], "2026-01-02T00:00:05+00:00");
        EXPECT_EQ(s["asset"], "EUR/USD");
    }
}

// The JSON type keeps insertion order, so the two forms differ visibly. The empty form starts with
// the nine stamping keys, while a computed one has them appended after the score, measurements and
// components.
TEST(StabilitySnapshot, KeyOrdersOfBothForms) {
    const MarketStabilityMonitor monitor(60.0, 500, 1.0, 7200, fixed_clock());
    std::vector<std::string> keys;
    // Kept in a named variable because items() refers to the object it walks; a temporary could be
    // destroyed before the loop body ran.
    const json empty = monitor._empty_snapshot();
    for (const auto& [key, value] : empty.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "recorded_at", "time_basis", "window_started_at",
                                              "window_ended_at", "asset", "source_timestamp", "broker_time",
                                              "broker_zone", "score", "classification", "data_quality",
                                              "window_seconds", "sample_count", "observed_seconds", "measurements",
                                              "normalized_components"}));
    keys.clear();
    const json computed = monitor._build_snapshot(samples_of({1.0, 1.1}));
    for (const auto& [key, value] : computed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"score", "classification", "data_quality", "window_seconds",
                                              "sample_count", "observed_seconds", "measurements",
                                              "normalized_components", "timestamp", "recorded_at", "time_basis",
                                              "window_started_at", "window_ended_at", "asset", "source_timestamp",
                                              "broker_time", "broker_zone"}));
    keys.clear();
    const json measurements = MarketStabilityMonitor::_empty_measurements();
    for (const auto& [key, value] : measurements.items()) keys.push_back(key);
    EXPECT_EQ(keys.size(), 14u);
    EXPECT_EQ(keys.front(), "price_movement_magnitude");
    EXPECT_EQ(keys.back(), "trend_strength");
}

// No samples and one sample both give the neutral score 50.0, but only the second is stamped. A
// timestamp of 0.0 is therefore a real sample time, and null is the mark of an empty snapshot.
TEST(StabilitySnapshot, EmptyAndSingleSampleForms) {
    const MarketStabilityMonitor monitor(60.0, 500, 1.0, 7200, fixed_clock());
    const json empty = monitor._build_snapshot({});
    EXPECT_EQ(empty["score"], 50.0);
    EXPECT_EQ(empty["classification"], "Moderate");
    EXPECT_EQ(empty["data_quality"], "insufficient_data");
    EXPECT_EQ(empty["measurements"]["volatility_change_ratio"], 1.0);
    EXPECT_EQ(empty["normalized_components"], json::object());
    EXPECT_TRUE(empty["timestamp"].is_null());
    EXPECT_TRUE(empty["recorded_at"].is_null());
    EXPECT_EQ(empty["time_basis"], "local_monotonic_seconds");
    EXPECT_EQ(empty["window_seconds"], 60.0);

    const json one = monitor._build_snapshot(samples_of({1.5}));
    EXPECT_EQ(one["sample_count"], 1);
    EXPECT_EQ(one["score"], 50.0);
    EXPECT_EQ(one["timestamp"], 0.0);
    EXPECT_EQ(one["window_started_at"], 0.0);
    EXPECT_EQ(one["broker_zone"], 3);
}

// Each threshold belongs to the class above it: 85.0 is Very Stable and 84.99 is already Stable.
// NaN compares false with every threshold, so it ends in the lowest class together with negative
// scores.
TEST(StabilitySnapshot, Classification) {
    const std::pair<double, const char*> cases[] = {
        {85.0, "Very Stable"}, {84.99, "Stable"},        {70.0, "Stable"},       {50.0, "Moderate"},
        {30.0, "Unstable"},    {29.99, "Very Unstable"}, {-1.0, "Very Unstable"}, {kNaN, "Very Unstable"},
    };
    for (const auto& [score, label] : cases) EXPECT_EQ(MarketStabilityMonitor::_classification(score), label) << score;
}

// The wall clock advances one second per call, so two builds must differ in recorded_at. With that
// key erased, the rest of both snapshots has to match in full.
TEST(StabilitySnapshot, OrderOfSamplesDoesNotMatter) {
    int utc_calls = 0;
    const MarketStabilityMonitor monitor(60.0, 500, 1.0, 7200,
                                         {[] { return 0.0; }, [&] { return UtcTime{std::chrono::seconds(++utc_calls)}; }});
    std::vector<StabilitySample> in_order = samples_of({100, 100.1, 100, 100.2, 100.1, 100.5, 99.9});
    // Marks the sample with the highest time. It sits second in the shuffled list, so finding its
    // asset there shows that the newest sample is chosen by time and not by position.
    in_order.back().asset = "latest";
    std::vector<StabilitySample> shuffled{in_order[3], in_order[6], in_order[0], in_order[5],
                                          in_order[1], in_order[4], in_order[2]};
    json a = monitor._build_snapshot(in_order);
    json b = monitor._build_snapshot(shuffled);
    EXPECT_NE(a["recorded_at"], b["recorded_at"]);
    a.erase("recorded_at");
    b.erase("recorded_at");
    EXPECT_EQ(a, b);
    EXPECT_EQ(b["asset"], "latest");
}

// Every row uses 7.0 as the fallback time, so an expected 7.0 means the sample's own time was
// absent or unusable, as with "inf" and "soon". A present chart_symbol wins even when null, and
// asset comes before symbol. A price of 0 and a negative time are accepted.
TEST(StabilitySnapshot, SampleNormalisation) {
    const MarketStabilityMonitor monitor;
    const struct {
        json sample;
        bool accepted;
        double local_time;
        json asset;
    } cases[] = {
        {json{{"price", "1.25"}, {"local_time", 3}, {"symbol", "S"}}, true, 3.0, "S"},
        {json{{"price", 1}, {"chart_symbol", nullptr}, {"asset", "A"}}, true, 7.0, nullptr},
        {json{{"price", 1}, {"asset", "A"}, {"symbol", "S"}, {"local_time", "inf"}}, true, 7.0, "A"},
        {json{{"price", 1}, {"local_time", "soon"}}, true, 7.0, nullptr},
        {json{{"price", 0}, {"local_time", -2.5}}, true, -2.5, nullptr},
        {json{{"price", nullptr}}, false, 0, nullptr},
        {json{{"price", "abc"}}, false, 0, nullptr},
        {json{{"price", "nan"}}, false, 0, nullptr},
        {json{{"price", "-inf"}}, false, 0, nullptr},
        {json{{"price", json::array({1})}}, false, 0, nullptr},
        {json{{"price", json::object()}}, false, 0, nullptr},
        {json{{"local_time", 1}}, false, 0, nullptr},
        {json(1.5), false, 0, nullptr},
    };
    for (const auto& c : cases) {
        const auto s = monitor._normalize_sample(c.sample, 7.0);
        // This has to stop the test on a mismatch, because the lines below dereference the result.
        ASSERT_EQ(s.has_value(), c.accepted) << c.sample.dump();
        if (!s) continue;
        EXPECT_EQ(s->local_time, c.local_time) << c.sample.dump();
        EXPECT_EQ(s->asset, c.asset) << c.sample.dump();
    }
    // Covers the alternative spellings: capturedAt fills source_timestamp and brokerTime fills
    // broker_time. When both zone spellings are given, broker_zone wins over brokerZone.
    const auto labelled = monitor._normalize_sample(
        json{{"price", 2}, {"capturedAt", 11}, {"brokerTime", "12:00"}, {"broker_zone", "UTC+2"}, {"brokerZone", "x"}},
        0.0);
    // Comparing the text also fixes the key order and shows that the integer price 2 is held as
    // 2.0.
    EXPECT_EQ(labelled->to_json().dump(),
              R"({"price":2.0,"local_time":0.0,"asset":null,"source_timestamp":11,"broker_time":"12:00","broker_zone":"UTC+2"})");
}

TEST(StabilitySnapshot, Clamp) {
    EXPECT_EQ(steadiness::_clamp(2), 1.0);
    EXPECT_EQ(steadiness::_clamp(-1), 0.0);
    EXPECT_EQ(steadiness::_clamp("0.25"), 0.25);
    EXPECT_EQ(steadiness::_clamp(kNaN), 1.0);
    // With the bounds reversed the lower one wins: min(0.0, 0.5) is 0.0, then max(1.0, 0.0) is
    // 1.0.
    EXPECT_EQ(steadiness::_clamp(0.5, 1.0, 0.0), 1.0);
    EXPECT_THROW(steadiness::_clamp(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace varnix
