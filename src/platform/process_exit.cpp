/*
 * Keeps a mutex-guarded stack of callbacks and drains it from the newest to the oldest.
 */
#include "platform/process_exit.hpp"

#include <mutex>
#include <vector>

namespace varnix {

namespace {

std::mutex& handlers_lock() {
    // Built on first use, so registration also works during static initialization.
    static std::mutex lock;
    return lock;
}

std::vector<std::function<void()>>& handlers() {
    static std::vector<std::function<void()>> registered;
    return registered;
}

}  // namespace

void register_process_exit_handler(std::function<void()> handler) {
    if (!handler) return;
    std::lock_guard guard(handlers_lock());
    handlers().push_back(std::move(handler));
}

void run_process_exit_handlers() {
    for (;;) {
        std::function<void()> next;
        {
            // The lock covers only the removal; a handler can therefore register another without
            // deadlocking, and the loop picks that one up next.
            std::lock_guard guard(handlers_lock());
            if (handlers().empty()) return;
            next = std::move(handlers().back());
            handlers().pop_back();
        }
        try {
            next();
        } catch (...) {
            // Exit work is best-effort: one failure must not keep the older handlers from running.
        }
    }
}

}  // namespace varnix
