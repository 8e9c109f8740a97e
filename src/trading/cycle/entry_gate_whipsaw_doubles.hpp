// Test code: doubles of the observation bridge's whipsaw operations for the entry gate, over a real
// WhipsawDetector owned here. While `confirmed` is set every assessment says "confirmed" until the
// gate resets the detector (or, with `release_after_observation`, until an observation trace has
// been assessed); protection follows the switch table as the bridge's gate does.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/chopguard/whipsaw_detector.hpp"
#include "foundation/developer_configuration.hpp"
#include "trading/cycle/direction_window_fixture.hpp"

namespace varnix::test {

struct WhipsawDoubles {
    using json = nlohmann::ordered_json;

    TestWindow& t;
    WhipsawDetector detector;
    bool confirmed = false;
    bool release_after_observation = false;
    int assessments = 0;
    int resets = 0;
    std::vector<double> sample_intervals;
    double trade_seconds = 3.0;

    explicit WhipsawDoubles(TestWindow& window) : t(window) {}

    // A detector that has seen a sample reports its period; a reset one reports none.
    void arm_detector() { detector.record(json::array({json{{"price", 1.0}, {"local_time", 1.0}}}), trade_seconds); }
    bool detector_was_reset() const { return detector.last_assessment()["period_seconds"].is_null(); }

    void bind() {
        arm_detector();
        auto& w = t.window;
        w.whipsaw_detector = &detector;
        auto& ops = w.operations;
        ops.whipsaw_protection_is_enabled = [this] {
            const auto& s = t.switches;
            if (t.window.trade_style == "Oscillate") return oscillate_whipsaw_protection_enabled(s);
            if (t.window.trade_style == "Slide") return slide_whipsaw_protection_enabled(s);
            return false;
        };
        ops.assess_whipsaw_protection = [this](const MarketTrace& trace) {
            ++assessments;
            if (!t.window.operations.whipsaw_protection_is_enabled())
                return json{{"enabled", false}, {"state", "disabled"}, {"classification", "disabled"}};
            if (detector_was_reset()) {
                ++resets;
                confirmed = false;
                arm_detector();
            }
            if (!trace.is_null() && release_after_observation) confirmed = false;
            return json{{"enabled", true},
                        {"state", confirmed ? "confirmed" : "normal"},
                        {"classification", confirmed ? "whipsaw" : "directional"},
                        {"average_efficiency", 0.2},
                        {"average_flip_rate", 0.8},
                        {"choppy_streak", confirmed ? 4 : 0},
                        {"directional_streak", 0}};
        };
        ops.apply_whipsaw_assessment_to_cycle = [](json& record, const json& a) {
            record["whipsaw_protection_enabled"] = a.value("enabled", false);
            record["whipsaw_state"] = a.value("state", "disabled");
            record["whipsaw_classification"] = a.value("classification", "disabled");
            record["whipsaw_efficiency"] = a.value("average_efficiency", json());
            record["whipsaw_flip_rate"] = a.value("average_flip_rate", json());
            record["whipsaw_choppy_streak"] = a.value("choppy_streak", 0);
            record["whipsaw_directional_streak"] = a.value("directional_streak", 0);
            record["martingale_suspended_by_whipsaw"] = a.value("state", "") == "confirmed";
        };
        ops.get_whipsaw_trade_seconds = [this] { return trade_seconds; };
    }

    // Wraps the test's trace reader so that the intervals asked for are kept.
    void observe_intervals() {
        auto& ops = t.window.operations;
        auto reader = ops.collect_special_market_trace;
        ops.collect_special_market_trace = [this, reader](double seconds, double interval, std::string_view phase,
                                                          std::string_view provenance) {
            if (phase == "WHIPSAW") sample_intervals.push_back(interval);
            return reader(seconds, interval, phase, provenance);
        };
    }
};

}  // namespace varnix::test
