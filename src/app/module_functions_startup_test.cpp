#include "app/module_functions_startup.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

TEST(ModuleFunctionsStartup, TheOldNamesAreTheHomeObjects) {
    EXPECT_EQ(&module_functions::create_mutex, &create_mutex);
    EXPECT_EQ(&module_functions::check_internet_ping, &check_internet_ping);
    EXPECT_EQ(&module_functions::TARGET_PROCESSES, &PLAN_EXECUTABLE_NAMES);
    EXPECT_EQ(module_functions::mutex_name, "Varnix.Varnix.SingleInstance");
    EXPECT_EQ(module_functions::ERROR_ALREADY_EXISTS, 183);
    EXPECT_FALSE(module_functions::is_process_running("varnix-no-such-program.exe"));
    // Only own children are ended: a name no child of this test runs ends nothing.
    EXPECT_EQ(module_functions::terminate_named_processes({"varnix-no-such-program.exe"}), 0);
}

}  // namespace
}  // namespace varnix
