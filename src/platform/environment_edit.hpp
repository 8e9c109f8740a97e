// Changing this process's environment: the start-up's cancel mark lives there so that the
// instructions dialog and the gate that opened it agree without sharing an object. UI thread only
// (the environment is not safe to change while other threads read it).
#pragma once

namespace varnix {

void set_environment_variable(const char* name, const char* value);
void remove_environment_variable(const char* name);

}  // namespace varnix
