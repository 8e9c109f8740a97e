// The one QApplication of the app tests, made before the first test and ended after the last.
#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace {

class AppQtApplication : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        if (QApplication::instance() == nullptr) {
            app_ = std::make_unique<QApplication>(argc_, argv_);
        }
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "varnix_app";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const app_qt_application =
    ::testing::AddGlobalTestEnvironment(new AppQtApplication);

}  // namespace
