#include "app/instructions_gate.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "platform/environment.hpp"
#include "platform/environment_edit.hpp"

namespace varnix {

namespace {

// Only the JSON value true counts; every problem with the file means "no preference".
bool do_not_show_again() {
    try {
        std::ifstream in(existing_user_file(INSTRUCTION_CONFIG_FILENAME));
        if (!in) return false;
        const auto config = nlohmann::json::parse(in, nullptr, false);
        if (!config.is_object()) return false;
        const auto found = config.find("do_not_show_again");
        return found != config.end() && found->is_boolean() && found->get<bool>();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void check_instruction_config_and_run_gui(const InstructionsPrompt& prompt_gui, const std::function<void()>& on_cancel,
                                          const DeveloperSwitches& switches) {
    if (!show_startup_instructions(switches)) return;
    if (do_not_show_again()) return;
    remove_environment_variable(STARTUP_CANCELLED_VARIABLE);
    prompt_gui(on_cancel);
    if (environment_variable(STARTUP_CANCELLED_VARIABLE) == "1") {
        throw VarnixRuntimeError("Startup cancelled by user.", true);
    }
}

}  // namespace varnix
