// The starting-instructions gate: shows the instructions dialog before the browser launch unless
// the user has asked not to see it again, and turns a cancel in that dialog into the start-up's
// cancellation. Runs on the UI thread; the dialog runs its own nested loop.
#pragma once

#include <functional>
#include <string_view>

#include "foundation/developer_configuration.hpp"
#include "window/ui_runtime.hpp"  // INSTRUCTION_CONFIG_FILENAME

namespace varnix {

inline constexpr const char* STARTUP_CANCELLED_VARIABLE = "VARNIX_STARTUP_CANCELLED";

// Shows the dialog and returns when it closes; calls `on_cancel` (when not empty) on its Cancel
// and close box.
using InstructionsPrompt = std::function<void(const std::function<void()>& on_cancel)>;

// Throws VarnixRuntimeError "Startup cancelled by user." (user notified) when the dialog was
// cancelled, that is when VARNIX_STARTUP_CANCELLED is "1" after it closed.
void check_instruction_config_and_run_gui(const InstructionsPrompt& prompt_gui,
                                          const std::function<void()>& on_cancel = nullptr,
                                          const DeveloperSwitches& switches = DEVELOPER_SWITCHES);

}  // namespace varnix
