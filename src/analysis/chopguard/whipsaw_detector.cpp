/*
 * Turns timed prices into candles of fixed length and runs every closed candle through a
 * streak-counting state machine. record() reduces JSON samples to pairs for record_timed_prices(),
 * which drops times already seen, sorts the rest, lets _append_sample() close candles and hands
 * these to _assess_closed_candle(). A candle must stand in closed_candles_ before it is assessed,
 * since its predecessor is looked up there. The open candle, the state and the streaks persist
 * between calls, so one candle may be filled by several batches, which must themselves arrive in
 * time order.
 */
#include "analysis/chopguard/whipsaw_detector.hpp"

#include <algorithm>

#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

std::optional<double> number_at(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    return to_float(*it);
}

}  // namespace

Json WhipsawDetector::Candle::to_json() const {
    Json out = Json::object();
    out["started_at"] = started_at;
    out["ended_at"] = ended_at;
    out["open"] = open;
    out["high"] = high;
    out["low"] = low;
    out["close"] = close;
    out["direction"] = direction ? Json(*direction) : Json(nullptr);
    out["sample_count"] = sample_count;
    return out;
}

WhipsawDetector::WhipsawDetector() { reset(); }

// Forgetting the seen times matters as much as clearing the candles: the same capture times are
// admitted again after a reset. The assessment is rebuilt too, so last_assessment() has a full
// record before the first sample.
void WhipsawDetector::reset() {
    state_ = "normal";
    choppy_streak_ = 0;
    directional_streak_ = 0;
    period_seconds_.reset();
    candle_started_at_.reset();
    current_candle_.clear();
    closed_candles_.clear();
    seen_timestamps_.clear();
    recovery_direction_.reset();
    last_assessment_ = _empty_assessment("warming_up");
}

double WhipsawDetector::_normalise_period(const Json& trade_seconds) {
    const auto value = to_float(trade_seconds);
    if (!value) return 3.0;
    // The comparison is false for NaN, which therefore falls to 1.0; std::max(*value, 1.0) would
    // let the NaN through.
    return *value > 1.0 ? *value : 1.0;
}

// _assessment() starts from this record and overwrites some of its keys, so the key order is fixed
// here. The two averages, window_agreement and windows keep their null or empty values there as
// well.
Json WhipsawDetector::_empty_assessment(const std::string& classification) {
    Json out = Json::object();
    out["state"] = "normal";
    out["classification"] = classification;
    out["average_efficiency"] = nullptr;
    out["average_flip_rate"] = nullptr;
    out["window_agreement"] = nullptr;
    out["choppy_streak"] = 0;
    out["directional_streak"] = 0;
    out["period_seconds"] = nullptr;
    out["completed_candle_count"] = 0;
    out["latest_candle"] = nullptr;
    out["candles"] = Json::array();
    out["windows"] = Json::array();
    return out;
}

Json WhipsawDetector::record(const Json& samples, const Json& trade_seconds) {
    std::vector<std::pair<double, double>> timed_prices;
    if (samples.is_array()) {
        timed_prices.reserve(samples.size());
        for (const Json& item : samples) {
            if (!item.is_object()) continue;
            const auto price = number_at(item, "price");
            if (!price) continue;
            const auto captured_at = number_at(item, "local_time");
            if (!captured_at) continue;
            timed_prices.emplace_back(*captured_at, *price);
        }
    }
    return record_timed_prices(std::move(timed_prices), trade_seconds);
}

Json WhipsawDetector::record_timed_prices(std::vector<std::pair<double, double>> timed_prices,
                                          const Json& trade_seconds) {
    const double period = _normalise_period(trade_seconds);
    // reset() clears period_seconds_ as well, so the new period has to be stored after it.
    if (period_seconds_ && *period_seconds_ != period) reset();
    period_seconds_ = period;

    // A sample time seen before (in this or an earlier trace) is not counted again.
    std::vector<std::pair<double, double>> admitted;
    admitted.reserve(timed_prices.size());
    for (const auto& [captured_at, price] : timed_prices) {
        // The first price admitted for a time wins; a second one at the same time is dropped even
        // if its price differs.
        if (!seen_timestamps_.insert(captured_at).second) continue;
        admitted.emplace_back(captured_at, price);
    }
    // With nothing new the previous assessment is returned whole, including its classification.
    if (admitted.empty()) return last_assessment_;

    // Open and close are taken from the first and last collected sample, so a batch has to be in
    // time order before it is appended.
    std::stable_sort(admitted.begin(), admitted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Candle> completed;
    for (const auto& [captured_at, price] : admitted) _append_sample(captured_at, price, completed);
    if (completed.empty()) {
        // This label describes the batch, not the detector's age: a call that closes no candle
        // reads "warming_up" even in the "confirmed" state, while state, streaks and candles keep
        // their current values.
        last_assessment_ = _assessment("warming_up");
        return last_assessment_;
    }
    for (const Candle& candle : completed) {
        // Candles are pushed and assessed one at a time. Pushing the whole batch first would make
        // the second-to-last entry the wrong predecessor for all but the last candle.
        closed_candles_.push_back(candle);
        while (closed_candles_.size() > static_cast<std::size_t>(ALTERNATING_CANDLES_TO_CONFIRM)) {
            closed_candles_.pop_front();
        }
        _assess_closed_candle(candle);
    }
    last_assessment_ = _assessment();
    return last_assessment_;
}

void WhipsawDetector::_append_sample(double captured_at, double price, std::vector<Candle>& completed) {
    if (!candle_started_at_) {
        // The first sample anchors all later boundaries.
        candle_started_at_ = captured_at;
        current_candle_.assign(1, {captured_at, price});
        return;
    }
    // Boundaries move by repeated addition, so they stay exactly where earlier candles ended.
    double end = *candle_started_at_ + *period_seconds_;
    // A sample exactly at the end belongs to the next candle. With a start of 15 and a period of
    // 15, a sample at 47 closes the candle at 30, passes 30 to 45 without making a candle because
    // nothing was collected, and leaves the start at 45.
    while (captured_at >= end) {
        if (!current_candle_.empty()) completed.push_back(_close_current_candle(end));
        candle_started_at_ = end;
        end = *candle_started_at_ + *period_seconds_;
        current_candle_.clear();
    }
    current_candle_.emplace_back(captured_at, price);
}

// Needs at least one collected sample, which the caller checks. A single sample makes open and
// close equal, so the candle has no direction.
WhipsawDetector::Candle WhipsawDetector::_close_current_candle(double ended_at) const {
    Candle candle;
    candle.started_at = *candle_started_at_;
    candle.ended_at = ended_at;
    candle.open = current_candle_.front().second;
    candle.close = current_candle_.back().second;
    candle.high = candle.open;
    candle.low = candle.open;
    for (const auto& [time, price] : current_candle_) {
        candle.high = std::max(candle.high, price);
        candle.low = std::min(candle.low, price);
    }
    if (candle.close > candle.open) {
        candle.direction = "call";
    } else if (candle.close < candle.open) {
        candle.direction = "put";
    }
    candle.sample_count = static_cast<std::int64_t>(current_candle_.size());
    return candle;
}

void WhipsawDetector::_assess_closed_candle(const Candle& candle) {
    const auto& direction = candle.direction;
    if (state_ == "confirmed") {
        choppy_streak_ = 0;
        if (!direction) {
            // A candle without direction breaks the release run, so the next directional one
            // starts again at 1.
            directional_streak_ = 0;
            recovery_direction_.reset();
        } else if (direction == recovery_direction_) {
            ++directional_streak_;
        } else {
            recovery_direction_ = direction;
            directional_streak_ = 1;
        }
        if (directional_streak_ >= DIRECTIONAL_CANDLES_TO_RELEASE) {
            // directional_streak_ stays at 3 here, which is how _assessment() can still label the
            // releasing candle "directional"; the next candle sets it to 0.
            state_ = "normal";
            recovery_direction_.reset();
        }
        return;
    }
    std::optional<std::string> previous;
    // The last element is the candle being assessed, so its predecessor is the one before it.
    if (closed_candles_.size() >= 2) previous = closed_candles_[closed_candles_.size() - 2].direction;
    if (direction && previous && *direction != *previous) {
        ++choppy_streak_;
    } else if (direction) {
        // A repeated direction, or one after a flat candle, starts a new run with this candle.
        // Call, put, call, put count 1, 2, 3, 4 and pass through "normal", "guarded", "guarded"
        // and "confirmed".
        choppy_streak_ = 1;
    } else {
        choppy_streak_ = 0;
    }
    directional_streak_ = 0;
    if (choppy_streak_ >= ALTERNATING_CANDLES_TO_CONFIRM) {
        state_ = "confirmed";
        choppy_streak_ = ALTERNATING_CANDLES_TO_CONFIRM;
        recovery_direction_.reset();
    } else if (choppy_streak_ >= 2) {
        state_ = "guarded";
    } else {
        state_ = "normal";
    }
}

Json WhipsawDetector::_assessment(const std::optional<std::string>& classification) const {
    std::string label;
    if (classification) {
        label = *classification;
    } else if (state_ == "confirmed") {
        label = "choppy";
    } else if (directional_streak_ != 0) {
        label = "directional";
    } else if (choppy_streak_ >= 2) {
        label = "choppy";
    } else {
        label = "mixed";
    }
    Json out = _empty_assessment(label);
    out["state"] = state_;
    out["choppy_streak"] = choppy_streak_;
    out["directional_streak"] = directional_streak_;
    out["period_seconds"] = period_seconds_ ? Json(*period_seconds_) : Json(nullptr);
    // The number of candles kept, at most 4, not of all candles closed so far. The cast makes it a
    // signed JSON integer.
    out["completed_candle_count"] = static_cast<std::int64_t>(closed_candles_.size());
    if (!closed_candles_.empty()) out["latest_candle"] = closed_candles_.back().to_json();
    Json candles = Json::array();
    for (const Candle& c : closed_candles_) candles.push_back(c.to_json());
    out["candles"] = std::move(candles);
    return out;
}

}  // namespace varnix
