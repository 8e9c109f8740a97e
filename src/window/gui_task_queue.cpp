/*
 * Builds the log name of a queued window task: its given unit and name, or, for an anonymous task,
 * the file stem, function and line where it was made.
 */
#include "window/gui_task_queue.hpp"

#include <filesystem>

namespace varnix {

std::string _gui_task_identity(const GuiTask& task) {
    if (!task.name.empty()) return (task.unit.empty() ? std::string("window") : task.unit) + "." + task.name;
    const std::string unit = std::filesystem::path(task.where.file_name()).stem().string();
    // "void varnix::unit_op(TradingGUI&)" -> "varnix::unit_op"
    std::string name = task.where.function_name();
    // The parameter list goes first, since spaces inside it would mislead the search for the last
    // space below.
    if (const auto open = name.find('('); open != std::string::npos) name.erase(open);
    if (const auto space = name.rfind(' '); space != std::string::npos) name.erase(0, space + 1);
    return unit + "." + name + ":line " + std::to_string(task.where.line());
}

}  // namespace varnix
