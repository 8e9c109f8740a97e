// Reading the process environment. Any thread may call these: they share one lock with the
// changes of environment_edit.hpp, because getenv racing a setenv can read freed memory and
// start-up workers read the environment while the UI thread marks a cancel there.
#pragma once

#include <optional>
#include <string>

namespace varnix {

// The variable's value as set, or nothing when it is unset. On Windows the wide value is returned
// as UTF-8, so folder names outside the ANSI code page survive.
std::optional<std::string> environment_variable(const char* name);

// The value stripped of surrounding white space; nothing when it is unset, empty or only blanks.
// This is how every setting of Varnix read from the environment is taken.
std::optional<std::string> environment_text(const char* name);

}  // namespace varnix
