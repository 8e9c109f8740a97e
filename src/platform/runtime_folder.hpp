// The user's private runtime folder (sockets, locks): the one the desktop session names in
// XDG_RUNTIME_DIR when it is usable, else one folder per user under /tmp. Every instance of one
// user with the same environment finds the same folder, so the single-instance lock in it holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varnix {

// XDG_RUNTIME_DIR when it names a folder of this user (made 0700 when it was looser), else
// /tmp/varnix-<uid>, created 0700 and refused when it is not a plain folder of this user that
// only this user may enter. Windows: nothing (no such folder is used there). Nothing on failure,
// with the reason in `error`.
std::optional<std::filesystem::path> user_runtime_folder(std::string* error = nullptr);

// Points XDG_RUNTIME_DIR at the folder above when it was unset or unusable, so the toolkit and
// the browser find a private one too. Call before any thread starts. The folder, or nothing.
std::optional<std::filesystem::path> use_user_runtime_folder(std::string* error = nullptr);

}  // namespace varnix
