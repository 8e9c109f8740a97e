// Test-only inputs shared by the signal tests: an eighteen-price rising series with pullbacks, and
// a breakout reading of a given type with no score.
#pragma once

#include <nlohmann/json.hpp>

namespace varnix::signal_test {

inline const nlohmann::ordered_json p18 = {100, 101, 102, 101, 100.5, 101.5, 103, 104, 103,
                                           102.5, 103.5, 105, 106, 105, 104.5, 105.5, 107, 108.5};

inline nlohmann::ordered_json breakout(const char* type) {
    return nlohmann::ordered_json{{"score", 0.0}, {"type", type}};
}

}  // namespace varnix::signal_test
