// The trading window's UI task queue: worker threads put argument-less tasks on it, the UI thread's
// pump takes them off. Any thread may push; only the pump pops.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnix {

struct GuiTask {
    // An anonymous task, named after the place that made it.
    template <class F>
    GuiTask(F task, std::source_location where = std::source_location::current())  // NOLINT: implicit by design
        : run(std::move(task)), where(where) {}
    // A named task: `unit` and `name` identify it in logs.
    GuiTask(std::function<void()> task, std::string unit, std::string name)
        : run(std::move(task)), unit(std::move(unit)), name(std::move(name)) {}

    std::function<void()> run;
    std::source_location where;
    std::string unit;
    std::string name;
    // The lifecycle's context record (_varnix_gui_task_context); null for other tasks.
    nlohmann::ordered_json context = nullptr;
};

// The task's defining unit and qualified name joined by a dot; an anonymous task's name carries
// ":line " and the line its code begins on.
std::string _gui_task_identity(const GuiTask& task);

class GuiTaskQueue {
public:
    void put(GuiTask task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    std::optional<GuiTask> get_nowait() {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return std::nullopt;
        GuiTask task = std::move(tasks_.front());
        tasks_.pop_front();
        return task;
    }
    std::size_t qsize() const {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<GuiTask> tasks_;
};

}  // namespace varnix
