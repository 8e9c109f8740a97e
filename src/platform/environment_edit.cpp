#include "platform/environment_edit.hpp"

#include <cstdlib>

namespace varnix {

#ifdef _WIN32
void set_environment_variable(const char* name, const char* value) { _putenv_s(name, value); }
void remove_environment_variable(const char* name) { _putenv_s(name, ""); }
#else
void set_environment_variable(const char* name, const char* value) { ::setenv(name, value, 1); }
void remove_environment_variable(const char* name) { ::unsetenv(name); }
#endif

}  // namespace varnix
