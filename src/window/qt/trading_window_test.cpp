#include "window/qt/trading_window.hpp"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

#include "foundation/test_scaffold.hpp"
#include "foundation/ui/ui_test_support.hpp"

namespace varnix {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;
using ui_test::pump_until;

class QtApplication : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        if (QApplication::instance() == nullptr) app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "varnix_window";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const qt_application =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

void answer_confirmation(QMessageBox::StandardButton answer) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->objectName() == "varnix_confirmation" && box->isVisible()) {
                timer->stop();
                timer->deleteLater();
                box->button(answer)->click();
                return;
            }
        }
    });
    timer->start(10);
}

class TradingWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        ui_test::pump(20);
        master.reset();
    }
    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    std::unique_ptr<QWidget> master = std::make_unique<QWidget>();
};

TEST_F(TradingWindowTest, TheWindowHoldsItsControllerAndClosingItBringsTheLauncherBack) {
    auto* launcher = new QWidget(master.get(), Qt::Window);
    launcher->hide();
    QPointer<QWidget> window = new QWidget(master.get(), Qt::Window);
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    EXPECT_EQ(trading_gui_of(window), &gui);
    EXPECT_EQ(gui.bot_plan, "kelda");
    EXPECT_EQ(window->findChild<QLabel*>("trading_plan_label")->text(), "Varnix kelda");
    window->show();

    answer_confirmation(QMessageBox::Cancel);
    window->close();
    ui_test::pump(200);
    ASSERT_FALSE(window.isNull());
    EXPECT_FALSE(launcher->isVisible());

    answer_confirmation(QMessageBox::Ok);
    window->close();
    EXPECT_TRUE(pump_until([&] { return window.isNull(); }));
    EXPECT_TRUE(launcher->isVisible());
}

TEST_F(TradingWindowTest, AWindowWithoutAControllerHasNone) {
    QWidget plain;
    EXPECT_EQ(trading_gui_of(&plain), nullptr);
    EXPECT_EQ(trading_gui_of(nullptr), nullptr);
}

}  // namespace
}  // namespace varnix
