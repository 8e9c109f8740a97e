/*
 * Tests the exit handlers' running order and how the single-instance rule tells a first start, a
 * second one and a failed lock apart. create_mutex keeps its locks in statics for the life of a
 * process, so the cases call it only in forked children. A short-lived child answers by its exit
 * code, a long-lived one over a pipe. The parent sets the scene beforehand and afterwards reads
 * the log left in the data folder.
 */
#include "platform/process_exit.hpp"
#include "app/process_lifecycle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/app_errors.hpp"
#include "platform/single_instance.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;

TEST(ProcessExitHandlers, RunNewestFirstOnceEachAndPastAFailure) {
    std::vector<int> order;
    register_process_exit_handler([&] { order.push_back(1); });
    register_process_exit_handler([&] { throw std::runtime_error("broken"); });
    register_process_exit_handler([&] {
        order.push_back(3);
        register_process_exit_handler([&] { order.push_back(4); });  // registered while exiting
    });
    // An empty handler among the others must not stop the older ones from running.
    register_process_exit_handler(nullptr);
    run_process_exit_handlers();
    // Newest first: the handler pushing 3 runs and registers the one pushing 4, which is then the
    // newest and goes next. The throwing handler adds nothing, and 1 comes last.
    EXPECT_EQ(order, (std::vector<int>{3, 4, 1}));
    // Handlers are used up by a run, so a second one leaves the size at 3.
    run_process_exit_handlers();
    EXPECT_EQ(order.size(), 3u);
}

// create_mutex keeps its lock for the process, so every case runs it in a child of its own.
enum ChildAnswer { FIRST = 10, ANOTHER = 11, LOCK_ERROR = 12, OTHER = 13 };

int create_mutex_in_child(const fs::path& runtime_folder, const fs::path& data_folder) {
    const pid_t pid = ::fork();
    // The variables are set in the child alone, so the parent and later children keep their own
    // environment.
    if (pid == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtime_folder.c_str(), 1);
        ::setenv("VARNIX_APP_DATA_DIR", data_folder.c_str(), 1);
        // Stays OTHER when something unexpected is thrown, so a stray exception cannot pass for
        // one of the real answers.
        int answer = OTHER;
        try {
            answer = create_mutex() ? FIRST : ANOTHER;
            if (answer == FIRST && !create_mutex()) answer = OTHER;  // asking again keeps the lock
        } catch (const VarnixRuntimeError& error) {
            // Other errors of the same base class exist, so the message's opening decides whether
            // this one is about the lock.
            answer = std::string(error.what()).starts_with("Could not create the single-instance lock: ") ? LOCK_ERROR
                                                                                                          : OTHER;
        } catch (...) {
        }
        // Leaves without running exit handlers or static destructors inherited from the parent,
        // and never returns into the test runner, which would run the remaining tests twice.
        _exit(answer);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which equals none of the ChildAnswer values and so fails
    // the comparison.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Joins the logs found at any depth, so the cases need not know where under the data folder the
// log is kept. A missing folder gives an empty text.
std::string all_operational_logs(const fs::path& folder) {
    std::string text;
    if (!fs::exists(folder)) return text;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename() != "operational_log.jsonl") continue;
        std::ifstream in(entry.path());
        std::stringstream buffer;
        buffer << in.rdbuf();
        text += buffer.str();
    }
    return text;
}

class CreateMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        // The random suffix keeps runs that share the temp directory out of each other's locks.
        root_ = fs::temp_directory_path() / ("varnix-instance-" + std::to_string(seed()));
        fs::create_directories(runtime());
        fs::create_directories(data());
    }
    void TearDown() override {
        // With an error code the removal does not throw, so a leftover folder does not fail the
        // test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path runtime() const { return root_ / "runtime"; }
    fs::path data() const { return root_ / "data"; }
    fs::path root_;
};

TEST_F(CreateMutexTest, FirstInstanceHoldsAndAnotherIsTold) {
    EXPECT_EQ(create_mutex_in_child(runtime(), data()), FIRST);  // released when that child ended
    // Held by the test process itself until the end of the case, on the same runtime folder the
    // child is given.
    SingleInstanceLock running(runtime());
    ASSERT_EQ(running.acquire(), SingleInstanceStatus::acquired);
    EXPECT_EQ(create_mutex_in_child(runtime(), data()), ANOTHER);
    // Meeting another instance is an ordinary answer, not a lock failure, so no error is logged
    // for it.
    EXPECT_EQ(all_operational_logs(data()).find("single_instance_lock_failed"), std::string::npos);
}

// The data folder is one program's whatever runtime folder each start was given; another data
// folder is another program's.
TEST_F(CreateMutexTest, OneProgramPerDataFolderWhateverTheRuntimeFolder) {
    const fs::path elsewhere = root_ / "runtime-elsewhere";
    fs::create_directories(elsewhere);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
        ::setenv("VARNIX_APP_DATA_DIR", data().c_str(), 1);
        const char answer = create_mutex() ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        // The holder has to stay alive, since its locks end with it. It leaves this loop only by
        // being killed.
        for (;;) ::pause();
    }
    char answer = 0;
    // Blocks until the holder has answered, so the children below start only after its locks are
    // taken.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    // Three starts against the holder: sharing only the data folder and sharing both folders are
    // refused, while sharing neither makes a first instance.
    EXPECT_EQ(create_mutex_in_child(elsewhere, data()), ANOTHER);
    EXPECT_EQ(create_mutex_in_child(runtime(), data()), ANOTHER);
    EXPECT_EQ(create_mutex_in_child(elsewhere, root_ / "another-data"), FIRST);
    ::kill(holder, SIGKILL);
    // Waiting for the holder's end, not just signalling it, ensures its locks are gone before the
    // next child asks.
    int status = 0;
    ::waitpid(holder, &status, 0);
    // A killed program's lock goes with it.
    EXPECT_EQ(create_mutex_in_child(elsewhere, data()), FIRST);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Either lock's file that cannot be made or locked is neither another instance nor the first:
// logged with the file's name and thrown, so no second program runs on the folder.
TEST_F(CreateMutexTest, LockThatCannotBeCreatedIsLoggedAndThrownNotTakenForAnotherInstance) {
    struct Case {
        const char* name;
        bool in_data_folder;
        std::function<void(const fs::path& lock)> plant;
    };
    const Case cases[] = {
        {"a folder at the runtime lock's name", false, [](const fs::path& lock) { fs::create_directories(lock); }},
        {"a folder at the data folder lock's name", true, [](const fs::path& lock) { fs::create_directories(lock); }},
        {"a symbolic link there", true, [](const fs::path& lock) { fs::create_symlink("/dev/null", lock); }},
        {"a FIFO there", true, [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh folders for each case, runtime-1 with data-1 and so on, because a planted obstacle
        // stays in place.
        const fs::path runtime_folder = root_ / ("runtime-" + std::to_string(++serial));
        const fs::path data_folder = root_ / ("data-" + std::to_string(serial));
        fs::create_directories(runtime_folder);
        fs::create_directories(data_folder);
        // Both locks use the same file name, so the folder alone decides which of the two is
        // blocked.
        const fs::path lock = (c.in_data_folder ? data_folder : runtime_folder) / SINGLE_INSTANCE_LOCK_NAME;
        c.plant(lock);
        EXPECT_EQ(create_mutex_in_child(runtime_folder, data_folder), LOCK_ERROR);
        const std::string log = all_operational_logs(data_folder);
        EXPECT_NE(log.find("\"single_instance_lock_failed\""), std::string::npos) << log;
        EXPECT_NE(log.find("\"ERROR\""), std::string::npos) << log;
        // The full path in the log shows which of the two locks failed.
        EXPECT_NE(log.find(lock.string()), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace varnix
