// A test suite on the fake platform: one server for the suite, and the trading page loaded fresh in
// the binary's one headless Chromium before each case.
#pragma once

#include <gtest/gtest.h>

#include <optional>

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
        tab_.emplace(ChromiumEnvironment::tab());
        load_fake_platform(*tab_, server_->trade_url());
    }

    static inline FakePlatformServer* server_ = nullptr;
    std::optional<cdp::Tab> tab_;
};

}  // namespace varnix::test
