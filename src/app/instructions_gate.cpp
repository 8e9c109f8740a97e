#include "app/instructions_gate.hpp"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "platform/environment.hpp"
#include "platform/environment_edit.hpp"
#include "window/window_log.hpp"

namespace varnix {

namespace {

// The file holds one key; anything near this size is no preference the program wrote.
constexpr std::uintmax_t kPreferenceFileBytes = 64u << 10;

// Only the JSON value true counts; every problem with the file means "no preference". A regular
// file only, of a preference's size: a FIFO at the name must not hold the start-up, nor a huge
// file take its memory.
bool do_not_show_again() {
    const auto path = existing_user_file(INSTRUCTION_CONFIG_FILENAME);
    std::string refused;
    const auto config = read_json_document(path, kPreferenceFileBytes, refused);
    if (!config) {
        if (!refused.empty()) {
            window_log("WARNING", "Starting instructions preference " + path.string() + " not read (" + refused +
                                      "); the instructions are shown");
        }
        return false;
    }
    if (!config->is_object()) {
        window_log("WARNING", "Starting instructions preference " + path.string() +
                                  " holds no JSON object; the instructions are shown");
        return false;
    }
    const auto found = config->find("do_not_show_again");
    return found != config->end() && found->is_boolean() && found->get<bool>();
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
