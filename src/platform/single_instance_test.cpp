/*
 * Exercises the locks in a temporary folder made for each test: two holders in one process, a
 * holder in a forked child, lock names occupied by something else, and the choice of the default
 * folder. Two holders in one process can conflict on POSIX because a flock belongs to the open
 * file description, not to the process. The folder tests change XDG_RUNTIME_DIR, which the whole
 * process shares, and ScopedEnv puts it back when its scope ends.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace varnix {
namespace {

namespace fs = std::filesystem;

// The random number in the folder's name makes it unlikely that parallel or aborted runs meet each
// other's lock file.
class SingleInstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        folder_ = fs::temp_directory_path() / ("varnix-lock-" + std::to_string(seed()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
};

TEST_F(SingleInstanceLockTest, SecondHolderSeesTheFirstAndGetsItAfterRelease) {
    auto first = std::make_unique<SingleInstanceLock>(folder_);
    ASSERT_EQ(first->acquire(), SingleInstanceStatus::acquired);
    EXPECT_EQ(first->acquire(), SingleInstanceStatus::acquired);  // asking again keeps it
    EXPECT_EQ(first->location(), (folder_ / SINGLE_INSTANCE_LOCK_NAME).string());

    // A second open file description conflicts like a second process would.
    SingleInstanceLock second(folder_);
    EXPECT_EQ(second.acquire(), SingleInstanceStatus::held_elsewhere);
    EXPECT_TRUE(second.error().empty());

    // Destroying the holder is the way to release, as the class has no release call. The refused
    // object can then simply try again.
    first.reset();
    EXPECT_EQ(second.acquire(), SingleInstanceStatus::acquired);
}

#ifndef _WIN32
// Tries the lock in a forked child and returns its status as the exit code, e.g. 1 for
// held_elsewhere, the second enumerator; -1 means the child did not exit normally. The child opens
// the file itself, so it competes with the parent instead of sharing the parent's descriptor.
int child_status(const fs::path& folder) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        SingleInstanceLock lock(folder);
        // _exit skips the destructors and the exit handlers copied from the parent; the kernel
        // drops the child's lock when the process ends.
        _exit(static_cast<int>(lock.acquire()));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SingleInstanceLockTest, AnotherProcessIsRefusedWhileHeldAndAdmittedAfter) {
    {
        SingleInstanceLock lock(folder_);
        ASSERT_EQ(lock.acquire(), SingleInstanceStatus::acquired);
        EXPECT_EQ(child_status(folder_), static_cast<int>(SingleInstanceStatus::held_elsewhere));
    }
    // Leaving the block closed the parent's descriptor, so the child gets the lock and exits with
    // 0, the value of acquired.
    EXPECT_EQ(child_status(folder_), static_cast<int>(SingleInstanceStatus::acquired));
}

// Whatever stands at the lock's name that is no regular file of ours, the lock is not taken and
// the error names the file; neither lock takes such a failure for acquired.
TEST_F(SingleInstanceLockTest, LockThatCannotBeCreatedIsItsOwnFailure) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock)> plant;  // nothing: the folder itself is missing
    };
    // All but the FIFO already fail in open. The FIFO opens without waiting and is turned away by
    // the regular-file check.
    const Case cases[] = {
        {"missing folder", nullptr},
        {"a folder at its name", [](const fs::path& lock) { fs::create_directories(lock); }},
        {"a symbolic link to a file",
         [](const fs::path& lock) {
             // The target is a real regular file, so following the link would pass the file check;
             // only refusing the link itself gives lock_failed.
             std::ofstream(lock.parent_path() / "elsewhere") << "";
             fs::create_symlink(lock.parent_path() / "elsewhere", lock);
         }},
        {"a symbolic link to a device", [](const fs::path& lock) { fs::create_symlink("/dev/null", lock); }},
        {"a dangling symbolic link", [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "none", lock); }},
        {"a FIFO at its name", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a plant function this subfolder is never created, and O_CREAT makes the file but
        // no missing folders.
        const fs::path folder = folder_ / std::to_string(++serial);
        if (c.plant) {
            fs::create_directories(folder);
            c.plant(folder / SINGLE_INSTANCE_LOCK_NAME);
        }
        SingleInstanceLock lock(folder);
        EXPECT_EQ(lock.acquire(), SingleInstanceStatus::lock_failed);
        EXPECT_NE(lock.error().find((folder / SINGLE_INSTANCE_LOCK_NAME).string()), std::string::npos) << lock.error();
        // The first lock failed and holds nothing, so this one meets the same obstacle and not a
        // rival holder.
        DataFolderLock data_lock(folder);
        EXPECT_EQ(data_lock.acquire(), SingleInstanceStatus::lock_failed);
        EXPECT_EQ(data_lock.location(), (folder / SINGLE_INSTANCE_LOCK_NAME).string());
        EXPECT_FALSE(data_lock.error().empty());
    }
}

// Sets an environment variable for one scope, or removes it when the value is null, and afterwards
// restores the earlier state, "not set" included. The name is kept as a bare pointer, so it must
// outlive the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }
private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(SingleInstanceLockTest, RuntimeFolderComesFromTheEnvironmentElseAPrivateTmpFolder) {
    {
        ScopedEnv env("XDG_RUNTIME_DIR", folder_.c_str());
        EXPECT_EQ(single_instance_lock_folder(), folder_);
    }
    ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
    std::string error;
    const auto fallback = single_instance_lock_folder(&error);
    ASSERT_TRUE(fallback) << error;
    EXPECT_EQ(*fallback, fs::path("/tmp") / ("varnix-" + std::to_string(::getuid())));
    struct stat info {};
    ASSERT_EQ(::stat(fallback->c_str(), &info), 0);
    // The mask keeps the nine permission bits: the owner has full access, group and others none.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceLockTest, RuntimeFolderThatDoesNotExistFallsBackToTmp) {
    ScopedEnv env("XDG_RUNTIME_DIR", (folder_ / "absent").c_str());
    const auto fallback = single_instance_lock_folder();
    ASSERT_TRUE(fallback);
    EXPECT_NE(*fallback, folder_ / "absent");
}
#endif

}  // namespace
}  // namespace varnix
