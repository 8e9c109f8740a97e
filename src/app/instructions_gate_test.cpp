#include "app/instructions_gate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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
        root_ = fs::temp_directory_path() / ("varnix-gate-" + std::to_string(seed()));
        fs::create_directories(root_);
        set_environment_variable("VARNIX_APP_DATA_DIR", root_.c_str());
    }
    void TearDown() override {
        remove_environment_variable("VARNIX_APP_DATA_DIR");
        remove_environment_variable(STARTUP_CANCELLED_VARIABLE);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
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

TEST_F(InstructionsGateTest, SwitchOffShowsNothingWhateverTheFileHolds) {
    DeveloperSwitches off;
    off.SHOW_STARTUP_INSTRUCTIONS = false;
    int shown = 0;
    check_instruction_config_and_run_gui([&](const std::function<void()>&) { ++shown; }, nullptr, off);
    EXPECT_EQ(shown, 0);
}

TEST_F(InstructionsGateTest, CancelInTheDialogBecomesTheStartupCancellation) {
    set_environment_variable(STARTUP_CANCELLED_VARIABLE, "1");  // left over from an earlier start-up
    EXPECT_NO_THROW(check_instruction_config_and_run_gui([](const std::function<void()>&) {}));

    const auto cancel_startup = [] { set_environment_variable(STARTUP_CANCELLED_VARIABLE, "1"); };
    try {
        check_instruction_config_and_run_gui(
            [](const std::function<void()>& on_cancel) {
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
