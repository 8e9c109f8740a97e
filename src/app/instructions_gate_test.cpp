/*
 * Checks when the gate shows the instructions dialog and when it stops the start-up. The fixture
 * gives each test its own data folder through an environment variable, and the tests place
 * different things at the preference's path. The dialog is replaced by a lambda that counts its
 * calls or presses Cancel. Cancellation also travels through an environment variable, so the tests
 * set and clear process-wide state and must not run in parallel threads.
 */
#include "app/instructions_gate.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <random>

#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "platform/environment.hpp"
#include "platform/environment_edit.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;

class InstructionsGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        // A random suffix keeps runs at the same time, or leftovers of an earlier one, out of each
        // other's folder.
        root_ = fs::temp_directory_path() / ("varnix-gate-" + std::to_string(seed()));
        fs::create_directories(root_);
        set_environment_variable("VARNIX_APP_DATA_DIR", root_.c_str());
    }
    void TearDown() override {
        remove_environment_variable("VARNIX_APP_DATA_DIR");
        // The variable belongs to the process and would outlive the test, so it is cleared even
        // when the gate has thrown.
        remove_environment_variable(STARTUP_CANCELLED_VARIABLE);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // No text means no file at all, which differs from an empty file. The stream does not create
    // folders, so the parent is made before writing.
    void write_preference(const std::optional<std::string>& text) {
        const fs::path file = existing_user_file(INSTRUCTION_CONFIG_FILENAME);
        if (!text) {
            fs::remove(file);
            return;
        }
        fs::create_directories(file.parent_path());
        std::ofstream(file) << *text;
    }
    fs::path root_;
};

TEST_F(InstructionsGateTest, OnlyTheJsonValueTrueSkipsTheDialog) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool shown;
    };
    // The text "true" and the number 1 are there because a loose conversion would accept them; the
    // gate asks for a JSON boolean. The list holds a valid object, but the top level must be the
    // object itself.
    const Case cases[] = {
        {"no file", std::nullopt, true},
        {"true", R"({"do_not_show_again": true})", false},
        {"false", R"({"do_not_show_again": false})", true},
        {"text true", R"({"do_not_show_again": "true"})", true},
        {"number 1", R"({"do_not_show_again": 1})", true},
        {"a list", R"([{"do_not_show_again": true}])", true},
        {"not JSON", "{do_not_show_again: true", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_preference(c.file);
        int shown = 0;
        check_instruction_config_and_run_gui([&](const std::function<void()>&) { ++shown; });
        EXPECT_EQ(shown, c.shown ? 1 : 0);
    }
}

// Whatever sits at the preference's name is read only as a regular file of a preference's size:
// the start-up never waits on it nor takes it into memory, shows the instructions and says why.
TEST_F(InstructionsGateTest, APreferenceThatIsNoSmallRegularFileIsLoggedAndTheInstructionsShown) {
    const fs::path file = existing_user_file(INSTRUCTION_CONFIG_FILENAME);
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* logged;
    };
    // Each row's fragment must appear in the warning, so a refusal for the wrong reason fails too.
    // The row just over the limit writes 65537 spaces and two braces, 65539 bytes against a limit
    // of 65536. Its content is valid JSON, so only the size can refuse it.
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "(a FIFO)"},
        {"a device", [&] { fs::create_symlink("/dev/zero", file); }, "(a device)"},
        {"a folder", [&] { fs::create_directories(file / "inside"); }, "(a folder)"},
        {"a sparse GiB of a list",
         [&] {
             // `[0,0,...` as far as it goes, then a hole: 1 GiB on the size, a few bytes on the disk.
             std::ofstream(file) << "[0,0,0,0";
             fs::resize_file(file, std::uintmax_t{1} << 30);
         },
         "(larger than 65536 bytes)"},
        {"just over the limit", [&] { std::ofstream(file) << std::string(65537, ' ') << "{}"; },
         "(larger than 65536 bytes)"},
        {"torn", [&] { std::ofstream(file) << R"({"do_not_show_again": tr)"; }, "(not valid JSON: "},
        {"a list", [&] { std::ofstream(file) << R"([{"do_not_show_again": true}])"; }, "holds no JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The folder row leaves a directory with content, which a plain remove could not delete.
        // For the device row this removes the link and leaves /dev/zero alone.
        fs::remove_all(file, ignored);
        fs::create_directories(file.parent_path());
        c.plant();
        int shown = 0;
        // Capture starts after the planting, so it holds only what the gate writes.
        testing::internal::CaptureStderr();
        check_instruction_config_and_run_gui([&](const std::function<void()>&) { ++shown; });
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(shown, 1);
        EXPECT_NE(logged.find("WARNING Starting instructions preference " + file.string()), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    std::error_code ignored;
    fs::remove_all(file, ignored);
    // A missing file is no problem to tell of.
    testing::internal::CaptureStderr();
    check_instruction_config_and_run_gui([](const std::function<void()>&) {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The switch is tested before the preference is read, so neither the file nor the dialog is
// touched.
TEST_F(InstructionsGateTest, SwitchOffShowsNothingWhateverTheFileHolds) {
    DeveloperSwitches off;
    off.SHOW_STARTUP_INSTRUCTIONS = false;
    int shown = 0;
    check_instruction_config_and_run_gui([&](const std::function<void()>&) { ++shown; }, nullptr, off);
    EXPECT_EQ(shown, 0);
}

TEST_F(InstructionsGateTest, CancelInTheDialogBecomesTheStartupCancellation) {
    set_environment_variable(STARTUP_CANCELLED_VARIABLE, "1");  // left over from an earlier start-up
    // Passes because the gate removes the variable before it opens the dialog. If it did not, the
    // old "1" would cancel this start-up although nobody pressed Cancel.
    EXPECT_NO_THROW(check_instruction_config_and_run_gui([](const std::function<void()>&) {}));

    const auto cancel_startup = [] { set_environment_variable(STARTUP_CANCELLED_VARIABLE, "1"); };
    // A try block instead of EXPECT_THROW, so that the message and the user_notified flag can be
    // checked as well.
    try {
        check_instruction_config_and_run_gui(
            [](const std::function<void()>& on_cancel) {
                // A failed ASSERT returns only from this lambda; the gate then finds no cancel
                // flag and the ADD_FAILURE below reports it too.
                ASSERT_TRUE(on_cancel);
                on_cancel();  // the dialog's Cancel; the dialog itself returns normally
            },
            cancel_startup);
        ADD_FAILURE() << "a cancelled dialog let the start-up go on";
    } catch (const VarnixRuntimeError& error) {
        EXPECT_STREQ(error.what(), "Startup cancelled by user.");
        EXPECT_TRUE(error.user_notified);
    }
}

}  // namespace
}  // namespace varnix
