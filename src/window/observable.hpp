// A form variable: a value that widgets bind to. Whoever sets it tells every watcher, so a widget
// and the value never disagree. UI thread only (the worker reads committed session values).
#pragma once

#include <functional>
#include <map>
#include <utility>

namespace varnix {

template <class T>
class Observable {
public:
    using Watcher = std::function<void(const T&)>;

    explicit Observable(T value = T{}) : value_(std::move(value)) {}

    const T& get() const { return value_; }
    void set(T value) {
        value_ = std::move(value);
        // A copy: a watcher may add or drop watchers.
        const auto watchers = watchers_;
        for (const auto& [id, watcher] : watchers) watcher(value_);
    }
    // Returns the id that `untrace` takes.
    int trace(Watcher watcher) {
        watchers_.emplace(++last_id_, std::move(watcher));
        return last_id_;
    }
    void untrace(int id) { watchers_.erase(id); }

private:
    T value_;
    std::map<int, Watcher> watchers_;
    int last_id_ = 0;
};

}  // namespace varnix
