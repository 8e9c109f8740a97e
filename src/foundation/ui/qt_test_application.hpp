// The one QApplication of a window test binary: made before the first test (on Qt's offscreen
// platform unless QT_QPA_PLATFORM names another) and ended after the last. Test code only.
//
// Register it once per binary: VARNIX_QT_TEST_APPLICATION("binary_name");
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace varnix::ui_test {

class QtTestApplication : public ::testing::Environment {
public:
    explicit QtTestApplication(std::string name) : name_(std::move(name)) {}
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        if (QApplication::instance() == nullptr) app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    std::string name_;
    int argc_ = 1;
    char* argv_[2] = {name_.data(), nullptr};
    std::unique_ptr<QApplication> app_;
};

}  // namespace varnix::ui_test

#define VARNIX_QT_TEST_APPLICATION(name)                                           \
    [[maybe_unused]] static ::testing::Environment* const varnix_qt_application_ = \
        ::testing::AddGlobalTestEnvironment(new ::varnix::ui_test::QtTestApplication(name))
