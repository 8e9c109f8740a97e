#include "app/recovery_wiring.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnix {
namespace {

TEST(RecoveryWiring, TheProgramFillsEveryEntryButTheWindowsOwnTwo) {
    configure_program_connection_recovery();
    EXPECT_EQ(missing_connection_recovery_dependencies(),
              (std::vector<std::string>{"show_warning_with_link", "gui_method"}));
    try {
        require_connection_recovery_dependencies();
        ADD_FAILURE() << "a start with missing entries was allowed";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "connection recovery dependencies not configured: show_warning_with_link, gui_method");
    }
    ConnectionRecoveryDependencies window_entries;
    window_entries.gui_method = [](RecoveryWindow&, std::string_view, OperationArguments&) { return std::any(); };
    window_entries.show_warning_with_link = [](RecoveryWindow&, std::string_view, std::string_view) {
        return std::shared_ptr<WarningDialog>();
    };
    configure_connection_recovery_dependencies(window_entries);
    EXPECT_NO_THROW(require_connection_recovery_dependencies());
    EXPECT_EQ(recovery_dependencies().post_expiry_settlement_phase(), "POST_EXPIRY_SETTLEMENT");
}

}  // namespace
}  // namespace varnix
