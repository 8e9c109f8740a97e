/*
 * Checks which runtime folder is chosen for different values of XDG_RUNTIME_DIR, and that it ends
 * up private to the user. Each case sets or removes the variable, calls the function that may
 * rewrite it, then looks at the folder, its mode and the variable. The environment is shared by
 * the whole process, so a guard object puts the old value back at the end. The fallback is the
 * real per-user folder under /tmp, which the test leaves in place.
 */
#include "platform/runtime_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/environment.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

namespace varnix {
namespace {

namespace fs = std::filesystem;

class RestoredRuntimeVariable {
public:
    RestoredRuntimeVariable() : old_(environment_variable("XDG_RUNTIME_DIR")) {}
    ~RestoredRuntimeVariable() {
        // Unset and empty are different states, so a variable that was missing is removed again.
        if (old_) {
            ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

private:
    std::optional<std::string> old_;
};

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    // A failed stat gives 0, which cannot pass for the expected 0700.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(UserRuntimeFolder, TheSessionsOwnFolderElseOnePrivateFolderPerUser) {
    RestoredRuntimeVariable restore;
    std::random_device seed;
    // The random suffix keeps simultaneous runs out of each other's folders.
    const fs::path base = fs::temp_directory_path() / ("varnix-runtime-test-" + std::to_string(seed()));
    fs::create_directories(base);
    const fs::path own = base / "own";
    const fs::path loose = base / "loose";
    const fs::path file = base / "file";
    fs::create_directories(own);
    ::chmod(own.c_str(), 0700);
    fs::create_directories(loose);
    ::chmod(loose.c_str(), 0755);
    std::ofstream(file) << "not a folder";
    const fs::path fallback = fs::path("/tmp") / ("varnix-" + std::to_string(::getuid()));

    struct Case {
        const char* what;
        // No value means the variable is removed; an empty string means it is set but empty.
        std::optional<std::string> variable;
        fs::path expected;
    };
    const Case cases[] = {
        {"a folder of this user with mode 0700", own.string(), own},
        {"a folder of this user open to others is narrowed", loose.string(), loose},
        {"unset", std::nullopt, fallback},
        {"empty", std::string(), fallback},
        {"a folder that does not exist", (base / "absent").string(), fallback},
        {"a file", file.string(), fallback},
        {"a relative name", std::string("relative/run"), fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.variable) {
            ::setenv("XDG_RUNTIME_DIR", c.variable->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        std::string error;
        const auto folder = use_user_runtime_folder(&error);
        ASSERT_TRUE(folder) << error;
        EXPECT_EQ(*folder, c.expected);
        EXPECT_EQ(mode_of(*folder), 0700u);
        // The toolkit and the browser are pointed at the same folder; a second instance finds it.
        EXPECT_EQ(environment_variable("XDG_RUNTIME_DIR"), folder->string());
        // The variable now names the chosen folder, so this second lookup takes the session path
        // even in the fallback cases.
        EXPECT_EQ(user_runtime_folder(), folder);
    }

    // The shared folder made looser by someone is narrowed back before use.
    ::unsetenv("XDG_RUNTIME_DIR");
    ::chmod(fallback.c_str(), 0755);
    EXPECT_EQ(user_runtime_folder(), fallback);
    EXPECT_EQ(mode_of(fallback), 0700u);
    std::error_code ignored;
    fs::remove_all(base, ignored);
}

}  // namespace
}  // namespace varnix
#endif
