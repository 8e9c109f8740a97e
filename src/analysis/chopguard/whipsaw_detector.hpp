// Recognises a whipsawing market from live quotes: its own candles of one trade period, anchored at
// the first admitted sample, and a three-state machine over their directions ("normal", "guarded"
// while two or three alternate, "confirmed" once four do, released by three in one direction).
//
// No lock: only the trading worker feeds a detector, and the session start resets it on the UI
// thread before the worker runs.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix {

class WhipsawDetector {
public:
    using Json = nlohmann::ordered_json;

    static constexpr int ALTERNATING_CANDLES_TO_CONFIRM = 4;
    static constexpr int DIRECTIONAL_CANDLES_TO_RELEASE = 3;

    WhipsawDetector();

    void reset();
    // Feeds PriceSample records (only `price` and `local_time` are read) with the trade period in
    // seconds; returns a WhipsawAssessment. A different period than before resets the detector.
    Json record(const Json& samples, const Json& trade_seconds);
    // The same for samples already read as (local_time, price) pairs, in sample order.
    Json record_timed_prices(std::vector<std::pair<double, double>> timed_prices, const Json& trade_seconds);
    const Json& last_assessment() const { return last_assessment_; }

    // The period as a number, at least 1.0 (NaN gives 1.0); 3.0 when it is no number.
    static double _normalise_period(const Json& trade_seconds);
    static Json _empty_assessment(const std::string& classification);

private:
    struct Candle {
        double started_at = 0.0;
        double ended_at = 0.0;
        double open = 0.0;
        double high = 0.0;
        double low = 0.0;
        double close = 0.0;
        std::optional<std::string> direction;
        std::int64_t sample_count = 0;
        Json to_json() const;
    };

    void _append_sample(double captured_at, double price, std::vector<Candle>& completed);
    Candle _close_current_candle(double ended_at) const;
    void _assess_closed_candle(const Candle& candle);
    Json _assessment(const std::optional<std::string>& classification = std::nullopt) const;

    std::string state_;
    std::int64_t choppy_streak_ = 0;
    std::int64_t directional_streak_ = 0;
    std::optional<double> period_seconds_;
    std::optional<double> candle_started_at_;
    std::vector<std::pair<double, double>> current_candle_;
    std::deque<Candle> closed_candles_;
    std::unordered_set<double> seen_timestamps_;
    std::optional<std::string> recovery_direction_;
    Json last_assessment_;
};

}  // namespace varnix
