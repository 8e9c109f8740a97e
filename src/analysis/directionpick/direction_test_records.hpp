// Test-only inputs of the direction tests: a random source that always draws one value, and an
// entry of the market meter's outcome history.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

#include "analysis/directionpick/direction_rules.hpp"

namespace varnix::direction_test {

inline UniformSource fixed(double value) {
    return [value] { return value; };
}

inline nlohmann::ordered_json entry(double score, double confidence, nlohmann::ordered_json direction,
                                    nlohmann::ordered_json outcome) {
    return {{"direction", std::move(direction)}, {"outcome", std::move(outcome)}, {"score", score},
            {"confidence", confidence}};
}

}  // namespace varnix::direction_test
