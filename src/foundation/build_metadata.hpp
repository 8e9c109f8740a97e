// Which version of the program runs and which code it was built from. The build writes
// build_metadata.json beside every program it links (version and commit); these functions read it
// again on every call and never raise: every failure falls through to the next source.
// Stateless; any thread may call these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/app_paths.hpp"

namespace varnix {

inline constexpr std::string_view RUNTIME_BUILD_METADATA = "build_metadata.json";
inline constexpr std::string_view DEVELOPMENT_VERSION = "development";

// The files tried, in order: build_metadata.json in the executable, resource and program folders.
std::vector<std::filesystem::path> build_metadata_places(const RunFolders& folders);

// The first place whose file holds a JSON object (UTF-8, with or without a byte-order mark);
// missing, unreadable, unparsable and non-object files are passed over. An empty object when none.
nlohmann::ordered_json load_build_metadata(const RunFolders& folders);

// VARNIX_VERSION (stripped) when set, else the metadata's `version` (stripped), else
// DEVELOPMENT_VERSION. Never empty.
std::string get_app_version();
std::string get_app_version(const RunFolders& folders);

// get_app_version for the operational log, which asks with every event: VARNIX_VERSION is read on
// every call, the metadata file beside the program only on the first (the build wrote it, and it
// does not change under a running program). Any thread.
std::string get_logged_app_version();

// VARNIX_RUNTIME_CODE_SHA (stripped) when set, else the first text of the metadata's
// `git_commit_sha`, `commit_sha`, `source_commit` that is not blank, stripped; else nothing.
std::optional<std::string> get_runtime_code_sha();
std::optional<std::string> get_runtime_code_sha(const RunFolders& folders);

}  // namespace varnix
