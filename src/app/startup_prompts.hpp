// The start-up's connectivity check with its dialogs kept responsive. The starting-instructions
// dialog and the sign-in prompt belong to the popup unit (window/qt/startup_popups.hpp), included
// here for the start-up's callers. UI thread only.
#pragma once

#include <QWidget>

#include "app/connectivity_check.hpp"
#include "window/qt/startup_popups.hpp"

namespace varnix {

// The connectivity check with its dialogs owned by `parent`, its probes run on a worker thread
// while the UI thread keeps turning (the setup window's fade-in and bar keep moving, its close box
// answers); returns when the check and any dialog it showed are done. Failures the check does not
// handle reach the caller, on the UI thread.
bool check_internet_connection_keeping_ui_responsive(QWidget* parent = nullptr,
                                                    const ConnectivityProbes& probes = ConnectivityProbes{});

}  // namespace varnix
