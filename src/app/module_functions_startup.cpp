/*
 * Offers the start-up's process and dialog helpers as plain functions, each passing its work on
 * and filling in what the callee needs, such as the error style and the parent window.
 */
#include "app/module_functions_startup.hpp"

#include "app/instructions_gate.hpp"
#include "app/startup_prompts.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "platform/process_run.hpp"

namespace varnix::module_functions {

bool is_process_running(const std::string& process_name) { return process_running_named(process_name); }

int terminate_named_processes(const std::vector<std::string>& process_names) {
    return _terminate_named_processes(process_names);
}

void show_popup(const std::string& title, const std::string& message, QWidget* parent) {
    MessageOptions options;
    options.error_type = "error";
    options.parent = parent;
    show_message(title, message, options);
}

void _show_connection_error(const std::string& message, QWidget* parent, const std::string& title) {
    show_popup(title, message, parent);
}

void check_instruction_config_and_run_gui(QWidget* parent, const std::function<void()>& on_cancel) {
    // The varnix:: prefix is needed, as the bare name would find this function first. The lambda
    // adds the parent window, which the gate's prompt type has no place for.
    varnix::check_instruction_config_and_run_gui(
        [parent](const std::function<void()>& cancel) { gui_instruction_message(parent, cancel); }, on_cancel);
}

}  // namespace varnix::module_functions
