// Facts about the running process that records stamp: process id, thread name, the operating
// system's description, the language runtime's version and readable exception type names.
// Stateless; any thread may call these.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace varnix {

long current_process_id();

// The largest process id the system can give (its configured limit, else the largest it allows).
long highest_process_id();

// False only when no process with the id exists now: an id this process may not signal still
// names a living process.
bool process_is_alive(long pid);

// The OS name of the calling thread, or nothing when it has none or it cannot be read.
std::optional<std::string> current_thread_name();

// System, release and version of the operating system, e.g. "Linux 6.1.0-18-amd64 #1 SMP ...".
std::string operating_system_description();

// The compiler and C++ standard library the program was built with, e.g.
// "GCC 12.2.0, libstdc++ 20230315, C++202002".
std::string language_runtime_version();

// The readable name of the exception's dynamic type without the program's namespace, e.g.
// "std::system_error", "BrowserSessionError"; for a std::throw_with_nested wrapper, the wrapped type.
std::string exception_type_name(const std::exception& error);
// The same for a caught failure; "unknown" for one that is no std::exception, or none at all.
std::string exception_type_name(const std::exception_ptr& error);
// The caught failure's text; "unknown error" for one that is no std::exception, or none at all.
std::string exception_text(const std::exception_ptr& error);

}  // namespace varnix
