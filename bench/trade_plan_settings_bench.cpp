// The trading form's settings file and Trade Time refresh, each beside a floor measured in the same
// run (the calls of a pair alternate, so a loaded machine slows both alike).
//
// Figures:
//   bare write        write_json_atomic of the document save_settings writes, beside its file
//   save              save_settings (capture the form, read the file, merge, write)
//   style switch      a style change: capture, apply the other profile, save
//   timeframe labels  the facade's available_timeframe_labels on the fake platform
//   refresh           refresh_time_period_options (the same read, the table match and the dropdown)
// Goals: save <= 1.2x bare write; style switch <= 1.5x save; refresh <= 1.2x timeframe labels.
#include <cstdio>
#include <memory>

#include "bench/fake_platform_bench.hpp"
#include "bench/latency.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "page/trade_configuration.hpp"
#include "window/test_window_host.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trade_time_controls.hpp"
#include "window/trading_gui.hpp"

namespace {

using varnix::bench::timed;

struct Window {
    varnix::testing_support::TempFolder data;
    varnix::testing_support::ScopedEnv root{"VARNIX_APP_DATA_DIR", data.path().string()};
    varnix::test::TestWindowHost host;
    std::unique_ptr<varnix::TradingGUI> gui;
};

Window& window() {
    static Window instance;
    if (!instance.gui) {
        auto driver = std::shared_ptr<varnix::BrowserSession>(&varnix::test::ChromiumEnvironment::browser(),
                                                              [](varnix::BrowserSession*) {});
        instance.gui = std::make_unique<varnix::TradingGUI>(instance.host, driver, "zimra");
    }
    return instance;
}

void BM_SaveOverBareWrite(benchmark::State& state) {
    auto& gui = *window().gui;
    varnix::save_settings(gui);
    const auto path = varnix::trade_plan_settings_path();
    const auto document = varnix::read_json_document(path).value();
    const varnix::JsonFormat format{4, false, ",", ": "};
    const auto floor_path = path.parent_path() / "floor_copy.json";
    for (auto _ : state) {
        // Beside the settings file: writing over it would make every save read it back.
        timed("bare write", [&] { varnix::write_json_atomic(floor_path, document, format); });
        timed("save", [&] { benchmark::DoNotOptimize(varnix::save_settings(gui)); });
    }
}
BENCHMARK(BM_SaveOverBareWrite)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_StyleSwitchOverSave(benchmark::State& state) {
    auto& gui = *window().gui;
    for (auto _ : state) {
        timed("style switch", [&] { varnix::select_trade_style(gui, 1 - gui.selected_option.load()); });
        timed("save again", [&] { benchmark::DoNotOptimize(varnix::save_settings(gui)); });
    }
}
BENCHMARK(BM_StyleSwitchOverSave)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_RefreshOverLabels(benchmark::State& state) {
    auto& gui = *window().gui;
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    for (auto _ : state) {
        timed("timeframe labels", [&] { benchmark::DoNotOptimize(varnix::available_timeframe_labels(browser)); });
        timed("refresh", [&] { varnix::refresh_time_period_options(gui); });
    }
}
BENCHMARK(BM_RefreshOverLabels)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return varnix::bench::run_fake_platform_benchmarks(
        argc, argv, "trade_plan_settings_bench",
        [](const varnix::cdp::Tab&) {
            varnix::PageComponents components;
            components.client = varnix::make_page_client_component();
            components.trade_configuration = std::make_shared<varnix::TradeConfigurationComponent>(
                varnix::tradeform::make_trade_configuration_component());
            varnix::register_page_components(components);
        },
        [] {
            varnix::bench::print_latency_table(
                {"bare write", "save", "style switch", "save again", "timeframe labels", "refresh"});
            varnix::bench::print_ratio("save", "bare write", 1.2);
            varnix::bench::print_ratio("style switch", "save again", 1.5);
            varnix::bench::print_ratio("refresh", "timeframe labels", 1.2);
            window().gui.reset();
        });
}
