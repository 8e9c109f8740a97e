#include "platform/background_work.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace varnix {

namespace {

struct WorkerCount {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

// Never destroyed: a worker still running when the process ends may touch it after the statics go.
WorkerCount& workers() {
    static auto* count = new WorkerCount;
    return *count;
}

}  // namespace

void start_background_worker(std::function<void()> work) {
    auto& count = workers();
    {
        std::lock_guard lock(count.mutex);
        ++count.running;
    }
    try {
        std::thread([work = std::move(work)]() mutable {
            struct Ended {
                ~Ended() {
                    auto& count = workers();
                    std::lock_guard lock(count.mutex);
                    --count.running;
                    count.ended.notify_all();
                }
            } ended;
            try {
                work();
            } catch (...) {
                // The work reports its own failures; nothing is left to tell here.
            }
            work = nullptr;  // what the work holds goes before the worker counts as ended
        }).detach();
    } catch (...) {
        std::lock_guard lock(count.mutex);
        --count.running;
        count.ended.notify_all();
        throw;
    }
}

std::size_t background_worker_count() {
    auto& count = workers();
    std::lock_guard lock(count.mutex);
    return count.running;
}

bool wait_for_background_workers(std::chrono::milliseconds limit) {
    auto& count = workers();
    std::unique_lock lock(count.mutex);
    return count.ended.wait_for(lock, limit, [&count] { return count.running == 0; });
}

}  // namespace varnix
