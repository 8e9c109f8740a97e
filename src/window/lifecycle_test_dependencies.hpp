// Test code: the session lifecycle's collaborators for window tests on the fake platform, with no
// observation thread, no starting capital of their own and no stability history. Cases override
// what they watch.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "window/session_lifecycle.hpp"
#include "window/trading_gui.hpp"

namespace varnix::test {

inline LifecycleDependencies quiet_lifecycle_dependencies() {
    auto d = default_lifecycle_dependencies();
    d.start_session_market_observation = [](TradingGUI&) {};
    d.stop_session_market_observation = [](TradingGUI&, const std::string&) {};
    d.get_starting_trade_capital = [](TradingGUI&) { return std::optional<double>(); };
    d.get_market_stability_history = [](TradingGUI&) { return nlohmann::ordered_json::array(); };
    return d;
}

}  // namespace varnix::test
