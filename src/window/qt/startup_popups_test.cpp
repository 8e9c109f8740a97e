// The popup unit's start-up windows on the real toolkit (offscreen): the starting instructions
// with their preference file, the sign-in prompt's checks, and the Usage Tips link that shows the
// instructions over the trading window.
#include "window/qt/startup_popups.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/ui/ui_test_support.hpp"
#include "platform/background_work.hpp"
#include "window/qt/trading_window.hpp"
#include "window/trading_gui.hpp"

namespace varnix {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;
using ui_test::pump;
using ui_test::once_shown;
using ui_test::pump_until;
using ui_test::shown_window;

// The binary's one QApplication is made by the environment of trading_window_test.cpp.

std::string texts_of(QWidget* window) {
    // The bar after each text marks where a label ends, so a search for "heading|" fails if the
    // label goes on after the word. A label without text, such as the background picture, adds a
    // bare bar.
    std::string text;
    for (auto* label : window->findChildren<QLabel*>()) text += label->text().toStdString() + "|";
    return text;
}

// Gives each case its own data folder through the environment variable, so a preference written by
// one case is not seen by the next.
class StartupPopupsTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so events still waiting are handled while
    // the folder and the variable are in place.
    void TearDown() override { pump(20); }
    std::filesystem::path preference_file() const { return config_path({"instruction_config.json"}); }
    // Must be declared before `data_root`, whose initialiser asks it for its path; the reverse
    // order of destruction then drops the variable before the folder.
    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
};

TEST_F(StartupPopupsTest, TheInstructionsShowTheirTextsAndASecondRequestBringsTheOpenOneForward) {
    bool second_returned = false;
    // Copied out inside the callback, because the dialog no longer exists when
    // gui_instruction_message returns and the checks below are made.
    std::string texts, lines, ok_style, cancel_style;
    // Registered before the call that opens the dialog, as that call blocks until something closes
    // it.
    once_shown("varnix_starting_instructions", [&](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Starting Instructions");
        EXPECT_EQ(dialog->size(), QSize(650, 430));
        EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(dialog->isModal());
        texts = texts_of(dialog);
        lines = dialog->findChild<QPlainTextEdit*>("instructions_lines")->toPlainText().toStdString();
        EXPECT_TRUE(dialog->findChild<QPlainTextEdit*>("instructions_lines")->isReadOnly());
        ok_style = dialog->findChild<QPushButton*>("instructions_ok")->styleSheet().toStdString();
        cancel_style = dialog->findChild<QPushButton*>("instructions_cancel")->styleSheet().toStdString();
        EXPECT_FALSE(dialog->findChild<QCheckBox*>("instructions_do_not_show")->isChecked());
        // The same dialog asked again while it is open: that call returns at once.
        gui_instruction_message();
        // Reached only if the nested call did not wait; had it waited, the OK click below would
        // never come and both calls would hang.
        second_returned = true;
        EXPECT_EQ(shown_window("varnix_starting_instructions"), dialog);
        // Ticked before OK, so the file must hold true; the next case leaves the box alone and
        // expects false.
        dialog->findChild<QCheckBox*>("instructions_do_not_show")->setChecked(true);
        dialog->findChild<QPushButton*>("instructions_ok")->click();
    });
    bool cancelled = false;
    gui_instruction_message(nullptr, [&] { cancelled = true; });
    EXPECT_TRUE(second_returned);
    // OK empties the close handler before closing, so the cancel callback must stay silent.
    EXPECT_FALSE(cancelled);
    EXPECT_NE(texts.find("Before You Start Varnix|"), std::string::npos) << texts;
    EXPECT_NE(texts.find("Varnix is a user-directed trading assistant. Opening this browser session does not start "
                         "trading; you start a session only when you choose a Start control.|"),
              std::string::npos);
    EXPECT_NE(texts.find("Before starting a session:|"), std::string::npos);
    EXPECT_EQ(lines,
              "1. Keep Chrome or Edge up to date.\n2. Temporarily disable browser extensions.\n"
              "3. Sign in and review the Varnix browser session before you start.\n"
              "4. Once a session is active, do not manually change its settings in the browser.\n"
              "5. Use the dedicated browser session only for Varnix while it is active.\n"
              "6. Keep your internet connection stable and your PC awake.\n7. Run only one Varnix instance at a time.\n");
    EXPECT_NE(ok_style.find("#0F6B86"), std::string::npos);
    EXPECT_NE(cancel_style.find("#3C435E"), std::string::npos);
    EXPECT_EQ((*read_json_document(preference_file()))["do_not_show_again"], true);
}

TEST_F(StartupPopupsTest, OkWritesTheBoxAndCancelOrTheCloseBoxWriteNothingAndCancelAfterTheClose) {
    // The box is left unticked: OK still writes the file, with false in it.
    once_shown("varnix_starting_instructions", [](QWidget* d) { d->findChild<QPushButton*>("instructions_ok")->click(); });
    gui_instruction_message();
    EXPECT_EQ((*read_json_document(preference_file()))["do_not_show_again"], false);
    // Removed so that a file found in the loop below could only have been written by a cancel.
    std::filesystem::remove(preference_file());

    // Both ways must behave the same, since the Cancel button only calls close().
    const struct {
        const char* way;
        std::function<void(QWidget*)> press;
    } ways[] = {
        {"cancel", [](QWidget* d) { d->findChild<QPushButton*>("instructions_cancel")->click(); }},
        {"close box", [](QWidget* d) { d->close(); }},
    };
    for (const auto& way : ways) {
        once_shown("varnix_starting_instructions", way.press);
        // Starts true, so the case also fails when the callback is never called.
        bool open_at_cancel = true;
        // Looks for the dialog from inside the callback, which proves that it was gone before the
        // callback ran.
        gui_instruction_message(nullptr, [&] { open_at_cancel = shown_window("varnix_starting_instructions") != nullptr; });
        EXPECT_FALSE(open_at_cancel) << way.way;
        EXPECT_FALSE(std::filesystem::exists(preference_file())) << way.way;
    }
}

// The preference is written whole, its one key alone, whatever was at its name: nothing there is
// read, so a FIFO does not hold the dialog and a huge file does not take its memory.
TEST_F(StartupPopupsTest, ThePreferenceReplacesWhateverWasAtItsNameUnread) {
    // Each entry plants something that would do harm or leave a trace if it were read: opening a
    // FIFO for reading waits for a writer, the list would be parsed at full length, and the extra
    // key would survive a merge.
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
    } cases[] = {
        {"a FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a sparse GiB of a list",
         [](const std::filesystem::path& file) {
             std::ofstream(file) << "[0,0,0,0";
             // Extends the few bytes just written to 2^30 = 1,073,741,824 without writing the
             // rest.
             std::filesystem::resize_file(file, std::uintmax_t{1} << 30);
         }},
        {"an object with another key",
         [](const std::filesystem::path& file) { std::ofstream(file) << R"({"other": 1, "do_not_show_again": false})"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous round saved, so each thing is planted at a free name.
        std::filesystem::remove(preference_file());
        // Nothing has been saved in the first round, so the folder may not exist yet.
        std::filesystem::create_directories(preference_file().parent_path());
        c.plant(preference_file());
        save_preference(true);
        // symlink_status does not follow a link, so the name itself must now be a regular file;
        // this is what shows that the FIFO was replaced and not written into.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(preference_file())));
        // Compares the exact bytes, including the two-space indent and the final newline, so a
        // leftover "other" key would fail here.
        EXPECT_EQ(testing_support::read_file(preference_file()), "{\n  \"do_not_show_again\": true\n}\n");
    }
}

TEST_F(StartupPopupsTest, APreferenceThatCannotBeWrittenIsShownAndTheDialogStays) {
    // The file cannot be replaced: a folder with content sits at its path.
    std::filesystem::create_directories(preference_file() / "in_the_way");
    std::string error_title;
    QWidget* error_owner = nullptr;
    bool open_after_error = false;
    once_shown("varnix_starting_instructions", [&](QWidget* dialog) {
        // Prepared before the click, because OK's handler raises the error message while click()
        // is still running.
        ui_test::answer_next_message([&](QWidget* popup) {
            error_title = popup->windowTitle().toStdString();
            error_owner = popup->parentWidget();
        });
        dialog->findChild<QPushButton*>("instructions_ok")->click();
        // The failed write must leave the very same dialog open, not a new one.
        open_after_error = shown_window("varnix_starting_instructions") == dialog;
        // Ends the dialog, without which gui_instruction_message would not return. It also shows
        // that the failed OK left the cancel handler in place.
        dialog->findChild<QPushButton*>("instructions_cancel")->click();
    });
    bool cancelled = false;
    gui_instruction_message(nullptr, [&] { cancelled = true; });
    EXPECT_FALSE(error_title.empty());
    EXPECT_NE(error_owner, nullptr);
    EXPECT_TRUE(open_after_error);
    EXPECT_TRUE(cancelled);
    // The folder in the way must still be there: a failed save does not remove what it could not
    // replace.
    EXPECT_TRUE(std::filesystem::is_directory(preference_file()));
}

// The trading window's Usage Tips: the starting instructions over the window; closing them
// changes nothing.
TEST_F(StartupPopupsTest, UsageTipsShowTheStartingInstructionsOverTheTradingWindow) {
    auto master = std::make_unique<QWidget>();
    // Owned by `master` although it is a window of its own; the QPointer turns null when `master`
    // is reset at the end.
    QPointer<QWidget> window = new QWidget(master.get(), Qt::Window);
    create_trading_gui(window, nullptr, "kelda", nullptr);
    window->show();
    pump(20);
    auto* link = window->findChild<QLabel*>("tips_link_text");
    ASSERT_NE(link, nullptr);
    QWidget* owner = nullptr;
    bool shown = false;
    // The callback cancels the dialog itself, as nothing else in this case would close it.
    once_shown("varnix_starting_instructions", [&](QWidget* dialog) {
        shown = true;
        owner = dialog->parentWidget();
        dialog->findChild<QPushButton*>("instructions_cancel")->click();
    });
    // The press is built at (3, 3) inside the link, with the matching global position, and is sent
    // straight to the label, so no real pointer is needed.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), link->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(link, &press);
    // Waits up to 5 s, so the case holds whether the dialog opens during the press or from a later
    // event.
    EXPECT_TRUE(pump_until([&] { return shown; }, 5000));
    EXPECT_EQ(owner, window.data());
    EXPECT_FALSE(std::filesystem::exists(preference_file()));
    // Gives the closed dialog time to finish while its owner still exists; the pump after the
    // reset does the same for the destroyed window.
    pump(20);
    master.reset();
    pump(20);
}

TEST_F(StartupPopupsTest, TheSignInPromptClosesItselfOnceTheLoginPageIsGone) {
    // What the checks saw; shared, since a check runs on a worker that may outlive this case.
    struct Seen {
        // Atomic because the test reads it on a worker while the case changes it on the UI thread;
        // the counters are shared in the same way.
        std::atomic<bool> login_page{true};
        std::atomic<int> checks{0};
        std::atomic<int> on_ui_thread{0};
        std::atomic<int> ui_stalled{0};
        std::atomic<int> ticks{0};
    };
    auto seen = std::make_shared<Seen>();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [seen] { ++seen->ticks; });
    // A tick every 5 ms is the sign of life: the count grows only while the UI thread handles
    // events.
    ticker.start(5);
    const auto ui_thread = std::this_thread::get_id();
    QPointer<QWidget> prompt = show_signin_prompt(
        [seen, ui_thread] {
            ++seen->checks;
            // On the UI thread the wait below would block the very ticks it waits for, so this
            // case is counted and answered at once.
            if (std::this_thread::get_id() == ui_thread) {
                ++seen->on_ui_thread;
                return seen->login_page.load();
            }
            // While the page is read the UI thread keeps turning.
            const int at = seen->ticks.load();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            // Asks for two more ticks: starting at 40 it waits for 42, about 10 ms on a free UI
            // thread. The 3 s limit turns a blocked one into a count in `ui_stalled` instead of a
            // hang.
            while (seen->ticks.load() < at + 2 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (seen->ticks.load() < at + 2) ++seen->ui_stalled;
            return seen->login_page.load();
        },
        "kelda");
    ASSERT_FALSE(prompt.isNull());
    EXPECT_EQ(prompt->windowTitle(), "Varnix Sign In");
    EXPECT_EQ(prompt->size(), QSize(430, 220));
    EXPECT_EQ(prompt->windowModality(), Qt::ApplicationModal);
    // The same prompt again focuses the open one.
    EXPECT_EQ(show_signin_prompt([] { return true; }, "kelda"), prompt.data());
    // A second check proves that an answer of "still shown" starts the timer again. The checks
    // begin roughly 1 s and 2 s after opening, well within the 5 s allowed.
    ASSERT_TRUE(pump_until([&] { return seen->checks.load() >= 2; }, 5000));
    EXPECT_FALSE(prompt.isNull());
    // Seen by the next check, whose answer must close the prompt without a click.
    seen->login_page = false;
    EXPECT_TRUE(pump_until([&] { return prompt.isNull(); }, 5000));
    EXPECT_EQ(seen->on_ui_thread.load(), 0);
    EXPECT_EQ(seen->ui_stalled.load(), 0);
    // The worker may still be finishing after the prompt has closed, so the case waits for it
    // before ending.
    EXPECT_TRUE(wait_for_background_workers(std::chrono::seconds(5)));
}

TEST_F(StartupPopupsTest, TheSignInPromptsOkClosesIt) {
    // The test keeps answering that the login page is shown, so only the OK button can close this
    // prompt.
    QPointer<QWidget> prompt = show_signin_prompt([] { return true; }, "sova");
    ASSERT_FALSE(prompt.isNull());
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_TRUE(prompt->testAttribute(Qt::WA_DeleteOnClose));
    prompt->findChild<QPushButton*>("signin_ok")->click();
    // Hidden as soon as the click returns, while the object itself is destroyed later by the event
    // loop, hence the pump on the next check.
    EXPECT_FALSE(prompt->isVisible());
    EXPECT_TRUE(pump_until([&] { return prompt.isNull(); }));
}

// A login-page test that fails ends the checks; the prompt waits for its OK.
TEST_F(StartupPopupsTest, AFailingLoginTestEndsTheChecksAndLeavesThePrompt) {
    auto checks = std::make_shared<std::atomic<int>>(0);
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void and not fit a test that returns bool.
    QPointer<QWidget> prompt = show_signin_prompt(
        [checks]() -> bool {
            ++*checks;
            throw std::runtime_error("the browser went away");
        },
        "zimra");
    ASSERT_FALSE(prompt.isNull());
    const std::string texts = texts_of(prompt);
    EXPECT_NE(texts.find("SIGN INTO VARNIX|"), std::string::npos) << texts;
    EXPECT_NE(texts.find("Please complete sign-in on the opened browser\nbefore continuing.|"), std::string::npos);
    ASSERT_TRUE(pump_until([&] { return checks->load() >= 1; }, 5000));
    // Longer than two intervals of 1000 ms, so a timer that had been started again would have
    // raised the count above 1.
    pump(2500);
    EXPECT_EQ(checks->load(), 1);
    ASSERT_FALSE(prompt.isNull());
    // The prompt must still answer its button after the checks have ended.
    prompt->findChild<QPushButton*>("signin_ok")->click();
    EXPECT_TRUE(pump_until([&] { return prompt.isNull(); }));
    EXPECT_TRUE(wait_for_background_workers(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace varnix
