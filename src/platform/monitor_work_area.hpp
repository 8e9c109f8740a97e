// The work area (the screen minus task bars) of the monitor nearest to a native window, where the
// operating system can tell it. UI thread.
#pragma once

#include <cstdint>
#include <optional>

namespace varnix {

struct ScreenRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    bool operator==(const ScreenRect&) const = default;
};

// `native_window` is the window system's handle (a window id). Null when the OS has no such query
// (every system but Windows), there is no monitor or the query fails: the caller then uses the
// toolkit's screen geometry.
std::optional<ScreenRect> nearest_monitor_work_area(std::uintptr_t native_window);

}  // namespace varnix
