/*
 * Checks that background workers are counted from start to end, that the wait for them keeps its
 * limit, and that a throwing worker is counted out like the others. The count belongs to the whole
 * process, so each test first waits for it to reach zero.
 */
#include "platform/background_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace varnix {
namespace {

using namespace std::chrono_literals;

// A gate the test opens; workers wait at it.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        opened_cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The predicate lets a worker that arrives after open() pass at once and sends a spurious
        // wake-up back to waiting.
        opened_cv.wait(lock, [this] { return opened; });
    }
};

TEST(BackgroundWork, TheEndOfTheRunWaitsForEveryWorkerWithinItsLimit) {
    ASSERT_TRUE(wait_for_background_workers(10s)) << "a worker of another test is still running";
    auto gate = std::make_shared<Gate>();
    std::atomic<int> done{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{false};
    for (int i = 0; i < 3; ++i) {
        start_background_worker([gate, &done, caller, &on_caller] {
            if (std::this_thread::get_id() == caller)
                on_caller = true;
            gate->wait();
            ++done;
        });
    }
    // Exact without any waiting, since start_background_worker counts a worker before it creates
    // the thread.
    EXPECT_EQ(background_worker_count(), 3u);
    // The limit holds while the workers are stuck.
    EXPECT_FALSE(wait_for_background_workers(50ms));
    EXPECT_EQ(done.load(), 0);
    gate->open();
    EXPECT_TRUE(wait_for_background_workers(10s));
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(background_worker_count(), 0u);
    EXPECT_FALSE(on_caller.load());
}

TEST(BackgroundWork, AFailingWorkerStillCountsAsEndedAndWhatItHeldIsReleasedFirst) {
    ASSERT_TRUE(wait_for_background_workers(10s));
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    start_background_worker([held = std::move(held)] { throw std::runtime_error("the work failed"); });
    ASSERT_TRUE(wait_for_background_workers(10s));
    // The move into the capture left the worker's callable as the sole owner, and that is cleared
    // before the count drops, so the int must be gone as soon as the wait returns.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(background_worker_count(), 0u);
}

}  // namespace
}  // namespace varnix
