// The program's background workers: the start-up's tasks and page reads, and every browser close
// handed off a window's thread. Each runs on a detached thread of its own (a worker never holds
// the process open by itself) and is counted until it ends, so the entry can wait for the ones
// still running once the UI loop has stopped and no browser is left half launched or half closed.
// Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace varnix {

// Starts `work` on a counted worker. A failure escaping `work` ends only that worker.
void start_background_worker(std::function<void()> work);

// Workers started and not yet ended.
std::size_t background_worker_count();

// Waits up to `limit` for every counted worker to end; true when none is left.
bool wait_for_background_workers(std::chrono::milliseconds limit);

}  // namespace varnix
