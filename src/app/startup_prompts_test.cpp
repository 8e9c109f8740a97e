/*
 * Drives the start-up dialogs and the connectivity check with real widgets and no human at the
 * screen. Each test arms a callback or a timer first, then makes the blocking call, and the armed
 * code presses the button from inside the event loop which that call runs. The instruction tests
 * look at the stored choice and the cancel path; the connectivity tests count timer ticks to show
 * that the UI thread was not held up.
 */
#include "app/startup_prompts.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/background_work.hpp"
#include "app/instructions_gate.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/ui/ui_test_support.hpp"

namespace varnix {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;
using ui_test::pump;
using ui_test::once_shown;
using ui_test::pump_until;
using ui_test::shown_window;

class StartupPromptsTest : public ::testing::Test {
protected:
    // Lets events still queued by a closed dialog run before the next test begins.
    void TearDown() override { pump(20); }
    TempFolder data;
    // Built from `data`, so it must be declared after it; destruction runs in reverse, which ends
    // the override before the folder object goes.
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    ScopedEnv cancelled{STARTUP_CANCELLED_VARIABLE, std::nullopt};
};

TEST_F(StartupPromptsTest, InstructionsOkStoresTheChoiceAndTheGateThenSkipsTheDialog) {
    // The order matters: a stored false lets the dialog come up again for the second pass, while a
    // stored true would suppress it and leave the armed callback waiting.
    for (const bool checked : {false, true}) {
        bool cancelled_called = false;
        once_shown("varnix_starting_instructions", [checked](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), "Starting Instructions");
            EXPECT_EQ(dialog->size(), QSize(650, 430));
            EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
            dialog->findChild<QCheckBox*>("instructions_do_not_show")->setChecked(checked);
            dialog->findChild<QPushButton*>("instructions_ok")->click();
        });
        check_instruction_config_and_run_gui(
            [](const std::function<void()>& on_cancel) { gui_instruction_message(nullptr, on_cancel); },
            [&] { cancelled_called = true; });
        EXPECT_FALSE(cancelled_called);
        const auto stored = read_json_document(config_path({"instruction_config.json"}));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ((*stored)["do_not_show_again"], checked);
    }
    // Stored true: no dialog at all.
    bool prompted = false;
    // The prompt here is a stub that only raises a flag, so a gate that wrongly asked would fail
    // the expectation instead of blocking on a dialog.
    check_instruction_config_and_run_gui([&](const std::function<void()>&) { prompted = true; });
    EXPECT_FALSE(prompted);
}

TEST_F(StartupPromptsTest, InstructionsCancelAndCloseBoxCancelTheStartUp) {
    const struct {
        const char* way;
        std::function<void(QWidget*)> press;
    } ways[] = {
        {"cancel", [](QWidget* d) { d->findChild<QPushButton*>("instructions_cancel")->click(); }},
        {"close box", [](QWidget* d) { d->close(); }},
    };
    // Neither way stores a choice, so the second pass meets the dialog again just as the first
    // did.
    for (const auto& way : ways) {
        once_shown("varnix_starting_instructions", way.press);
        int cancels = 0;
        try {
            check_instruction_config_and_run_gui(
                [](const std::function<void()>& on_cancel) { gui_instruction_message(nullptr, on_cancel); },
                [&] {
                    ++cancels;
                    ::setenv(STARTUP_CANCELLED_VARIABLE, "1", 1);
                });
            // The gate has to throw after a cancel; a normal return would let start-up carry on.
            ADD_FAILURE() << way.way << ": the gate returned";
        } catch (const VarnixRuntimeError& e) {
            EXPECT_STREQ(e.what(), "Startup cancelled by user.");
        }
        EXPECT_EQ(cancels, 1) << way.way;
        EXPECT_FALSE(read_json_document(config_path({"instruction_config.json"})).has_value());
    }
}

TEST_F(StartupPromptsTest, TheConnectivityCheckKeepsTheUiTurning) {
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    // Whatever this machine can reach: answer a dialog if one comes.
    auto* answer = new QTimer;
    // Polls every 20 ms, because whether a dialog appears, and when, depends on the network. The
    // default probes are used here, so the test leaves the answer itself unchecked.
    QObject::connect(answer, &QTimer::timeout, answer, [] {
        for (QWidget* popup : ui_test::message_popups()) ui_test::click(popup, "ok_button");
    });
    answer->start(20);
    QElapsedTimer clock;
    clock.start();
    check_internet_connection_keeping_ui_responsive(nullptr);
    const qint64 took = clock.elapsed();
    delete answer;
    // Short runs are skipped as too brief to judge. From 200 ms on, a quarter of the ideal tick
    // count is enough: a 1000 ms run could give 50 ticks and must give at least 12.
    if (took >= 200) {
        EXPECT_GE(ticks, static_cast<int>(took / 20 / 4)) << took << " ms";
    }
}

// Probes that each take their whole limit (a network with no route out): the UI turns all the
// while, the answer comes back to the UI thread, and the dialog opens there.
TEST_F(StartupPromptsTest, SlowProbesRunOffTheUiThreadAndTheirAnswerComesBack) {
    const auto ui_thread = std::this_thread::get_id();
    // Atomic because the probes increment it away from the UI thread while the test's thread owns
    // it.
    std::atomic<int> probes_on_ui{0};
    const auto slow = [&] {
        if (std::this_thread::get_id() == ui_thread) ++probes_on_ui;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return false;
    };
    // All three probes fail after 300 ms each, so run one after another they take 900 ms, room for
    // about 45 ticks of the timer below.
    ConnectivityProbes probes{slow, slow, slow};
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    std::atomic<bool> dialog_on_ui{false};
    once_shown("varnix_message_popup", [&](QWidget* popup) {
        dialog_on_ui = std::this_thread::get_id() == ui_thread;
        ui_test::click(popup, "ok_button");
    });
    EXPECT_FALSE(check_internet_connection_keeping_ui_responsive(nullptr, probes));
    EXPECT_EQ(probes_on_ui, 0);
    EXPECT_TRUE(dialog_on_ui);
    // 900 ms of probing at a 20 ms tick: a frozen loop would give none.
    EXPECT_GE(ticks, 10);
    // One successful probe is enough for a true answer, although the other two would still fail.
    // No dialog callback is armed for this call, as none is expected.
    probes.ping = [] { return true; };
    EXPECT_TRUE(check_internet_connection_keeping_ui_responsive(nullptr, probes));
}

}  // namespace
}  // namespace varnix
