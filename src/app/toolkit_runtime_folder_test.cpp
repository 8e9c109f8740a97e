// The toolkit's own runtime folder check, as every run of the program meets it.
#include <QStandardPaths>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/runtime_folder.hpp"

#ifndef _WIN32
namespace varnix {
namespace {

// Guards the list below, since Qt calls the message handler on whichever thread logs.
std::mutex toolkit_messages_lock;
std::vector<std::string> toolkit_messages;

// Qt takes a plain function pointer as handler, so this cannot capture anything and has to store
// into a global.
void keep_toolkit_message(QtMsgType, const QMessageLogContext&, const QString& text) {
    const std::lock_guard guard(toolkit_messages_lock);
    toolkit_messages.push_back(text.toStdString());
}

// The toolkit's messages while it looks up its runtime folder, and the folder it settled on.
std::pair<std::vector<std::string>, std::string> toolkit_runtime_location() {
    {
        // Held for the clearing only: the handler takes the same non-recursive mutex, so keeping
        // it during the lookup would deadlock on the first message.
        const std::lock_guard guard(toolkit_messages_lock);
        toolkit_messages.clear();
    }
    // Replaces the handler for the whole process, hence the narrow window around the lookup and
    // the restoring of the previous one right after it.
    const QtMessageHandler previous = qInstallMessageHandler(keep_toolkit_message);
    const QString location = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    qInstallMessageHandler(previous);
    const std::lock_guard guard(toolkit_messages_lock);
    return {toolkit_messages, location.toStdString()};
}

TEST(ToolkitRuntimeFolder, NoWarningOnceTheProgramHasPointedTheToolkitAtItsPrivateFolder) {
    const std::optional<std::string> old = environment_variable("XDG_RUNTIME_DIR");
    // Two starting points: the variable not set at all, and set to a folder that does not exist.
    for (const char* given : {static_cast<const char*>(nullptr), "/nonexistent/varnix-run"}) {
        SCOPED_TRACE(given ? given : "unset");
        if (given) {
            ::setenv("XDG_RUNTIME_DIR", given, 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        // Establishes that Qt does complain in this starting state; without it, the silence
        // checked below would prove nothing.
        EXPECT_FALSE(toolkit_runtime_location().first.empty()) << "the toolkit no longer warns by itself";
        std::string error;
        const auto folder = use_user_runtime_folder(&error);
        ASSERT_TRUE(folder) << error;
        const auto [messages, location] = toolkit_runtime_location();
        EXPECT_TRUE(messages.empty()) << messages.front();
        EXPECT_EQ(location, folder->string());
    }
    if (old) {
        ::setenv("XDG_RUNTIME_DIR", old->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace varnix
#endif
