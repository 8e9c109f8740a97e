/*
 * Builds the paths of per-user storage, creating folders on the way, and separately looks up the
 * program's own resource files. A storage function first gets the root from app_data_root(), which
 * chooses it and by default creates it, then has file_under or folder_under append the caller's
 * segments. Those two differ in what they create: the parent of a file, or the folder itself.
 * Resource lookup creates nothing and tests its candidate folders in a fixed order.
 */
#include "foundation/app_paths.hpp"

#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/app_data.hpp"
#include "platform/environment.hpp"
#include "platform/file_sync.hpp"

namespace varnix {

namespace fs = std::filesystem;

namespace {

// An empty list returns the base unchanged. An absolute segment replaces everything joined before
// it, which lets application_resource_path notice one in any position by looking at the joined
// result.
fs::path under(const fs::path& base, PathSegments segments) {
    fs::path result = base;
    for (const fs::path& segment : segments) {
        result /= segment;
    }
    return result;
}

// Creates `path` and its missing parents, each one the user's alone (0700, whatever the umask):
// the storage holds the broker session's browser profile and the run's logs. Each new folder's
// name is synced into its parent, so what is later synced inside it survives a power cut.
void create_private_directories(const fs::path& path) { create_directories_synced(path, fs::perms::owner_all); }

fs::path file_under(const fs::path& category, PathSegments segments, bool create_parent) {
    fs::path path = under(category, segments);
    if (create_parent) {
        // With no segments the path is the category folder itself, so only its parent is made:
        // config_path() returns root/Config but creates just the root.
        create_private_directories(path.parent_path());
    }
    return path;
}

fs::path folder_under(const fs::path& category, PathSegments segments, bool create) {
    fs::path path = under(category, segments);
    if (create) {
        create_private_directories(path);
    }
    return path;
}

fs::path market_folder(const fs::path& root) {
    return root / fs::path(MARKET_DATA_DIR[0]) / fs::path(MARKET_DATA_DIR[1]);
}

}  // namespace

RunFolders current_run_folders() {
    RunFolders folders;
    // If the executable's path is unknown, all three folders stay empty and
    // application_resource_path returns the bare relative path.
    if (const auto executable = executable_path()) {
        folders.executable_folder = executable->parent_path();
        folders.program_folder = folders.executable_folder;
    }
    return folders;
}

fs::path app_data_root(bool create) {
    fs::path root;
    // The first source with a value wins. APP_NAME is appended only to folders shared with other
    // programs: an override of /srv/v stays /srv/v, while a local folder /home/u/.local/share
    // becomes /home/u/.local/share/Varnix.
    if (const auto override_root = environment_text("VARNIX_APP_DATA_DIR")) {
        // Used exactly as given: not made absolute, not resolved, not expanded.
        root = fs::u8path(*override_root);
    } else if (const auto local = local_app_data_folder()) {
        root = *local / APP_NAME;
    } else {
        root = user_home_folder() / APP_NAME;
    }
    if (create) {
        create_private_directories(root);
    }
    return root;
}

fs::path config_path(PathSegments segments, bool create_parent) {
    return file_under(app_data_root() / CONFIG_DIR, segments, create_parent);
}

fs::path logs_path(PathSegments segments, bool create_parent) {
    return file_under(app_data_root() / LOGS_DIR, segments, create_parent);
}

fs::path data_path(PathSegments segments, bool create_parent) {
    return file_under(app_data_root() / DATA_DIR, segments, create_parent);
}

fs::path market_data_path(PathSegments segments, bool create_parent) {
    return file_under(market_folder(app_data_root()), segments, create_parent);
}

fs::path app_data_path(PathSegments segments, bool create_parent) {
    return file_under(app_data_root(), segments, create_parent);
}

fs::path cache_dir(PathSegments segments, bool create) {
    return folder_under(app_data_root() / CACHE_DIR, segments, create);
}

fs::path temp_dir(PathSegments segments, bool create) {
    return folder_under(app_data_root() / TEMP_DIR, segments, create);
}

fs::path drivers_dir(PathSegments segments, bool create) {
    return folder_under(app_data_root() / DRIVERS_DIR, segments, create);
}

fs::path data_dir(PathSegments segments, bool create) {
    return folder_under(app_data_root() / DATA_DIR, segments, create);
}

fs::path app_data_dir(PathSegments segments, bool create) {
    return folder_under(app_data_root(), segments, create);
}

// Does not check that the file exists, and creates Config as a side effect.
fs::path existing_user_file(const fs::path& filename) { return config_path({filename}); }

fs::path ensure_storage_directories() {
    const fs::path root = app_data_root();
    // The order is not critical, because missing parents are made as well. A failure throws part
    // way and leaves the folders created so far.
    for (const fs::path& folder : {root / CONFIG_DIR, root / LOGS_DIR, root / DATA_DIR, market_folder(root),
                                   root / CACHE_DIR, root / TEMP_DIR, root / DRIVERS_DIR}) {
        create_private_directories(folder);
    }
    return root;
}

fs::path application_resource_path(PathSegments segments) {
    return application_resource_path(segments, current_run_folders());
}

fs::path application_resource_path(PathSegments segments, const RunFolders& folders) {
    const fs::path relative = under(fs::path(), segments);
    // The second test matters on Windows, where C:x.png or \x.png is not absolute but would still
    // replace the root when joined.
    bool escapes = relative.is_absolute() || relative.has_root_path();
    // Walking the joined path also splits a segment that holds several parts, such as
    // "varnix_images/../../x.png". A ".." is refused even where the result would stay inside, as
    // in a/../b.png.
    for (const fs::path& part : relative) {
        escapes = escapes || part == "..";
    }
    if (escapes) {
        throw std::invalid_argument(
            "Application resource paths must be relative and stay within the runtime asset root.");
    }
    std::vector<fs::path> roots;
    for (const auto& candidate : {folders.resource_folder, folders.executable_folder, folders.program_folder}) {
        if (!candidate) {
            continue;
        }
        std::error_code error;
        // A folder that does not exist gives an error here and is dropped. Resolving before
        // comparing lets a link and its target count as one root.
        fs::path resolved = fs::canonical(*candidate, error);  // absolute, links resolved
        if (error) {
            continue;
        }
        bool seen = false;
        for (const fs::path& root : roots) {
            seen = seen || root == resolved;
        }
        // In a normal run the executable and program folders are the same, so this keeps that
        // folder from being searched twice.
        if (!seen) {
            roots.push_back(std::move(resolved));
        }
    }
    for (const fs::path& root : roots) {
        std::error_code error;
        // With the error_code overload a failed query yields false instead of throwing, so the
        // search moves on to the next root.
        if (fs::is_regular_file(root / relative, error)) {
            return root / relative;
        }
    }
    // Nothing found: the caller's open of the path under the first root reports the absence.
    return roots.empty() ? relative : roots.front() / relative;
}

}  // namespace varnix
