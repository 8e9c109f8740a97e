// Where this operating system keeps a user's application data, and where the running program
// lies. The data folders are read from the environment and the OS on every call; the executable's
// path, fixed for the life of the process, is looked up once. Any thread may call these.
#pragma once

#include <filesystem>
#include <optional>

namespace varnix {

// The per-user folder for local application data, from the environment, or nothing when the
// environment names none. Windows: LOCALAPPDATA, else APPDATA. POSIX: XDG_DATA_HOME, else
// HOME/.local/share. Each variable is stripped of blanks; empty or blank counts as unset.
std::optional<std::filesystem::path> local_app_data_folder();

// The user's home folder. Windows: USERPROFILE (stripped), else the profile folder the system
// reports. POSIX: HOME (stripped), else the account's home from the user database. Empty when
// neither gives one.
std::filesystem::path user_home_folder();

// The absolute path of the running executable file, or nothing when the OS will not say.
std::optional<std::filesystem::path> executable_path();

}  // namespace varnix
