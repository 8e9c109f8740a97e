// The per-user storage root and its category folders, and the lookup of the program's own
// resource files. Every file Varnix keeps for a user is addressed through these functions.
//
// Nothing is cached: each call reads the environment and the file system again, so a change of
// VARNIX_APP_DATA_DIR takes effect on the next call. No state, no lock: any thread may call these;
// creating a folder that already exists is fine. Folder-creation failures reach the caller as
// std::filesystem::filesystem_error.
#pragma once

#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace varnix {

inline constexpr std::string_view APP_NAME = "Varnix";
inline constexpr std::string_view CONFIG_DIR = "Config";
inline constexpr std::string_view LOGS_DIR = "Logs";
inline constexpr std::string_view DATA_DIR = "Data";
inline constexpr std::array<std::string_view, 2> MARKET_DATA_DIR = {"Data", "Market"};
inline constexpr std::string_view CACHE_DIR = "Cache";
inline constexpr std::string_view TEMP_DIR = "Temp";
inline constexpr std::string_view EXPORTS_DIR = "Exports";
inline constexpr std::string_view DRIVERS_DIR = "Drivers";
inline constexpr std::string_view TRADE_PLAN_SETTINGS_FILENAME = "trade_plan_settings.json";
inline constexpr std::string_view LEGACY_TRADE_PLAN_SETTINGS_FILENAME = "settings.json";
inline constexpr std::string_view LEGACY_APP_DATA_FOLDER_NAME = "VarnixData";

// The resource images delivered with the program, as (folder, file name).
inline constexpr std::array<std::array<std::string_view, 2>, 7> RUNTIME_RESOURCE_PATHS = {{
    {"varnix_images", "image_bg.png"},
    {"varnix_images", "image_icon_sova_150x150.ico"},
    {"varnix_images", "image_icon_kelda_150x150.ico"},
    {"varnix_images", "image_icon_zimra_150x150.ico"},
    {"varnix_images", "image_logo_sova_png_40x40.png"},
    {"varnix_images", "image_logo_kelda_png_50x50.png"},
    {"varnix_images", "image_logo_zimra_png_50x50.png"},
}};

// Path segments below a category: config_path({"a", "b.json"}), temp_dir({}, false).
using PathSegments = std::initializer_list<std::filesystem::path>;

// The folders a run of the program looks in for its own files (resources, build metadata).
// A built Varnix binary is always the shipped kind of run: the build delivers build_metadata.json
// and varnix_images/ beside every program, and the executable is the program's code, so the
// executable folder is also the program folder. There is no separate unpack folder for resources.
struct RunFolders {
    std::optional<std::filesystem::path> resource_folder;
    std::optional<std::filesystem::path> executable_folder;
    std::optional<std::filesystem::path> program_folder;
};

// The folders of this run, read again on every call.
RunFolders current_run_folders();

// The storage root: VARNIX_APP_DATA_DIR (stripped, used as given), else the OS's local
// application-data folder joined with APP_NAME, else the user's home folder joined with APP_NAME.
// With `create` the folder and its missing parents are made first.
std::filesystem::path app_data_root(bool create = true);

// root / category / segments. The root is always created; with `create_parent` the returned path's
// parent folder too. The file itself is never created.
std::filesystem::path config_path(PathSegments segments = {}, bool create_parent = true);
std::filesystem::path logs_path(PathSegments segments = {}, bool create_parent = true);
std::filesystem::path data_path(PathSegments segments = {}, bool create_parent = true);
std::filesystem::path market_data_path(PathSegments segments = {}, bool create_parent = true);
std::filesystem::path app_data_path(PathSegments segments = {}, bool create_parent = true);

// root / category / segments as a folder. The root is always created; with `create` the returned
// folder itself too.
std::filesystem::path cache_dir(PathSegments segments = {}, bool create = true);
std::filesystem::path temp_dir(PathSegments segments = {}, bool create = true);
std::filesystem::path drivers_dir(PathSegments segments = {}, bool create = true);
std::filesystem::path data_dir(PathSegments segments = {}, bool create = true);
std::filesystem::path app_data_dir(PathSegments segments = {}, bool create = true);

// The one canonical place of a user settings file: exactly config_path({filename}). Files of older
// layouts reach Config only through the start-up migrations.
std::filesystem::path existing_user_file(const std::filesystem::path& filename);

// Creates the root, then Config, Logs, Data, Data/Market, Cache, Temp and Drivers; returns the root.
std::filesystem::path ensure_storage_directories();

// The path of a resource file of the program (e.g. {"varnix_images", "image_bg.png"}): the first
// candidate root (resource, executable, program folder; each resolved, unresolvable ones skipped,
// duplicates dropped) under which it is an existing regular file, else the path under the first
// remaining root. Throws std::invalid_argument when the joined path is absolute or has a ".."
// segment, so no resource lookup can leave its root.
std::filesystem::path application_resource_path(PathSegments segments);
std::filesystem::path application_resource_path(PathSegments segments, const RunFolders& folders);

}  // namespace varnix
