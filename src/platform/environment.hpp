// Reading the process environment. Stateless; any thread may call these (they do not guard
// against a concurrent setenv, which Varnix only does in tests before threads start).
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
