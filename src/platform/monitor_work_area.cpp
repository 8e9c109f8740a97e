/*
 * Finds the monitor nearest to a window and returns its work area in a rectangle of the project's
 * own, so callers need no Windows types.
 */
#include "platform/monitor_work_area.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace varnix {

std::optional<ScreenRect> nearest_monitor_work_area(std::uintptr_t native_window) {
#ifdef _WIN32
    HMONITOR monitor = ::MonitorFromWindow(reinterpret_cast<HWND>(native_window), MONITOR_DEFAULTTONEAREST);
    if (monitor == nullptr) return std::nullopt;
    MONITORINFO info{};
    // GetMonitorInfoW requires the structure's size to be set beforehand.
    info.cbSize = sizeof(info);
    if (!::GetMonitorInfoW(monitor, &info)) return std::nullopt;
    return ScreenRect{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
#else
    (void)native_window;
    return std::nullopt;
#endif
}

}  // namespace varnix
