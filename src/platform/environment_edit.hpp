// Changing this process's environment: the start-up's cancel mark lives there so that the
// instructions dialog and the gate that opened it agree without sharing an object. Changes take
// the lock that environment.hpp's readers take, so other threads may read meanwhile.
#pragma once

namespace varnix {

void set_environment_variable(const char* name, const char* value);
void remove_environment_variable(const char* name);

}  // namespace varnix
