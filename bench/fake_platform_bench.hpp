// Benchmarks on the fake platform: the page client registered as the facade's client, the platform
// served on 127.0.0.1 and loaded in the one headless Chromium, reset with its feed paused on the
// Closed tab.
#pragma once

#include <functional>

#include "bench/latency.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "page/page_components.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/support/chromium_environment.hpp"

namespace varnix::bench {

// Runs the program's benchmarks; `prepare` gets the loaded, reset tab first. Returns the exit code.
inline int run_fake_platform_benchmarks(int argc, char** argv, const char* program,
                                        const std::function<void(const cdp::Tab&)>& prepare,
                                        const std::function<void()>& report) {
    using Json = nlohmann::ordered_json;
    PageComponents components;
    components.client = make_page_client_component();
    register_page_components(components);

    test::FakePlatformServer server;
    server.start();
    const int rc = run_browser_benchmarks(
        argc, argv, program,
        [&] {
            auto tab = test::ChromiumEnvironment::tab();
            test::load_fake_platform(tab, server.trade_url());
            test::call_platform(tab, "reset", Json::array({Json{{"feed", "paused"}, {"tradesTab", "closed"}}}));
            prepare(tab);
        },
        report);
    server.stop();
    return rc;
}

}  // namespace varnix::bench
