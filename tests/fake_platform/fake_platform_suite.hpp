// A test suite on the fake platform: one server for the suite, and the trading page loaded fresh in
// the binary's one headless Chromium before each case.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/support/chromium_environment.hpp"

namespace varnix::test {

class FakePlatformSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new FakePlatformServer();
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // The account outlives page loads; every case starts from a fresh one.
        server_->account().reset();
        server_->set_recovery_levers({});
        server_->make_trade_page_unavailable(std::chrono::milliseconds(0));
        server_->cut_network(std::chrono::milliseconds(0));
        server_->set_page_options(nlohmann::ordered_json::object());
        tab_.emplace(ChromiumEnvironment::tab());
        load_fake_platform(*tab_, server_->trade_url());
    }

    cdp::Browser& browser() { return ChromiumEnvironment::browser(); }

    // The page's test controls (window.FakePlatform).
    nlohmann::ordered_json call(std::string_view method,
                                nlohmann::ordered_json arguments = nlohmann::ordered_json::array()) {
        return call_platform(*tab_, method, std::move(arguments));
    }
    nlohmann::ordered_json reset(nlohmann::ordered_json options = nlohmann::ordered_json::object()) {
        return call("reset", nlohmann::ordered_json::array({std::move(options)}));
    }
    nlohmann::ordered_json state() { return call("state"); }
    int clicks(const std::string& control) {
        return call("clicks", nlohmann::ordered_json::array({control})).get<int>();
    }
    nlohmann::ordered_json eval(const std::string& function, std::vector<cdp::CallArgument> arguments = {}) {
        return tab_->call_function(function, arguments).value;
    }
    // Replaces the page's body with `html` (for cases the platform does not imitate).
    void set_body(const std::string& html) {
        eval("(html) => { document.body.innerHTML = html; return true; }", {html});
    }

    static inline FakePlatformServer* server_ = nullptr;
    std::optional<cdp::Tab> tab_;
};

// The error of type E that `f` raises: its message and its cause's message ("" without a cause).
template <class E, class F>
std::pair<std::string, std::string> raised(F&& f) {
    try {
        f();
    } catch (const E& error) {
        std::string cause;
        if (error.cause) {
            try {
                std::rethrow_exception(error.cause);
            } catch (const std::exception& inner) {
                cause = inner.what();
            }
        }
        return {error.what(), cause};
    } catch (const std::exception& other) {
        ADD_FAILURE() << "other error raised: " << other.what();
        return {};
    }
    ADD_FAILURE() << "nothing raised";
    return {};
}

}  // namespace varnix::test
