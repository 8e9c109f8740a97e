/*
 * Changes variables while holding the lock that the readers hold during their copy, so a change
 * waits until a running read is done.
 */
#include "platform/environment_edit.hpp"

#include <cstdlib>
#include <mutex>

#include "platform/environment_lock.hpp"

namespace varnix {

#ifdef _WIN32
void set_environment_variable(const char* name, const char* value) {
    const std::lock_guard lock(environment_mutex());
    _putenv_s(name, value);
}
void remove_environment_variable(const char* name) {
    const std::lock_guard lock(environment_mutex());
    // The Windows runtime removes a variable when it is given an empty value.
    _putenv_s(name, "");
}
#else
void set_environment_variable(const char* name, const char* value) {
    const std::lock_guard lock(environment_mutex());
    ::setenv(name, value, 1);
}
void remove_environment_variable(const char* name) {
    const std::lock_guard lock(environment_mutex());
    ::unsetenv(name);
}
#endif

}  // namespace varnix
