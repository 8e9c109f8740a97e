// Test code: a DirectionWindow bound to doubles of the window operations that later units provide,
// with the standard time-period table, a scripted random draw and a test clock. What the doubles
// were asked is kept for the cases to check.
#pragma once

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/developer_configuration.hpp"
#include "trading/cycle/direction_window.hpp"

namespace varnix::test {

// The window's reading rule of a direction strategy, over the given switch table.
inline std::string normalize_strategy_double(const nlohmann::ordered_json& value, const DeveloperSwitches& switches) {
    std::string text = value.is_string() ? value.get<std::string>() : std::string();
    const auto begin = text.find_first_not_of(" \t");
    const auto end = text.find_last_not_of(" \t");
    text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '-' || c == ' ') c = '_';
    }
    auto allowed = [&](const char* canonical) {
        return direction_strategy_enabled(text, switches) ? std::string(canonical) : std::string("trade_result");
    };
    if (text == "movement" || text == "price_trace" || text == "price_movement") return allowed("price_movement");
    if (text == "close_price" || text == "price_close" || text == "closing_price" || text == "price_comparison")
        return allowed("closing_price");
    if (text == "market_meter") return allowed("market_meter");
    if (text == "setup" || text == "technical" || text == "confluence" || text == "technical_confluence")
        return allowed("technical_confluence");
    return "trade_result";
}

// The window's own table: key -> [duration label, seconds].
inline nlohmann::ordered_json standard_time_periods() {
    using json = nlohmann::ordered_json;
    return json{{"S3", json::array({"00:00:03", 3})},     {"S15", json::array({"00:00:15", 15})},
                {"S30", json::array({"00:00:30", 30})},   {"M1", json::array({"00:01:00", 60})},
                {"M3", json::array({"00:03:00", 180})},   {"M5", json::array({"00:05:00", 300})},
                {"M30", json::array({"00:30:00", 1800})}, {"H1", json::array({"01:00:00", 3600})},
                {"H2", json::array({"02:00:00", 7200})},  {"H4", json::array({"04:00:00", 14400})}};
}

struct TestWindow {
    DeveloperSwitches switches{};
    DirectionWindow window;
    std::vector<std::function<void()>> queued;
    std::vector<std::string> shown;  // what the UI operations were asked, in order
    std::vector<std::string> warnings;
    int page_refreshes = 0;
    bool suppress_terminal_message = false;
    nlohmann::ordered_json starting_capital = 50.0;
    double uniform_value = 0.25;
    double now = 1000.0;

    TestWindow() {
        window.switches = &switches;
        window.time_periods = standard_time_periods();
        window.time_period = "S15";
        window.direction_strategy = "Trade Result";
        window.uniform = [this] { return uniform_value; };
        window.monotonic = [this] { return now; };
        auto& ops = window.operations;
        ops.normalize_direction_strategy = [this](const nlohmann::ordered_json& v) {
            return normalize_strategy_double(v, switches);
        };
        ops.get_starting_trade_capital = [this] { return starting_capital; };
        ops._queue_gui_task = [this](std::function<void()> task) { queued.push_back(std::move(task)); };
        ops.session_run_suppress_terminal_message = [this] { return suppress_terminal_message; };
        ops.trade_status_idle = [this] { shown.push_back("idle"); };
        ops.zero_balance = [this](double result) {
            char text[64];
            std::snprintf(text, sizeof text, "zero_balance:%.2f", result);
            shown.push_back(text);
        };
        ops.display_target_profit_reached = [this](double profit) {
            shown.push_back("target:" + std::to_string(profit).substr(0, std::to_string(profit).find('.') + 3));
        };
        ops.refresh_page = [this] { ++page_refreshes; };
        ops.log_warning = [this](const std::string& text) { warnings.push_back(text); };
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    // Runs the queued UI tasks as the UI thread's pump would.
    void run_queue() {
        auto tasks = std::move(queued);
        queued.clear();
        for (auto& task : tasks) task();
    }
};

}  // namespace varnix::test
