/*
 * Answers which version and which commit is running by falling through a chain of sources: an
 * environment variable, then one JSON file, then a fixed answer. Candidate folders are turned into
 * paths, the first file that parses to an object is chosen, and keys are looked up in that object
 * alone. A chosen file without a usable version therefore ends the file search, even if a later
 * folder holds one. The logging variant keeps the file's answer for the life of the process.
 */
#include "foundation/build_metadata.hpp"

#include <algorithm>
#include <cstdio>

#include "foundation/json_line.hpp"
#include "platform/environment.hpp"
#include "platform/file_sync.hpp"

namespace varnix {

namespace fs = std::filesystem;

namespace {

// A metadata value that is text and not blank, stripped; anything else counts as absent.
std::optional<std::string> metadata_text(const nlohmann::ordered_json& metadata, const char* key) {
    const auto found = metadata.find(key);
    if (found == metadata.end() || !found->is_string()) {
        return std::nullopt;
    }
    const std::string& value = found->get_ref<const std::string&>();
    constexpr std::string_view blanks = " \t\n\r\f\v";
    // Covers the empty string as well as the all-blank one: neither has a first non-blank
    // character.
    const std::size_t first = value.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::nullopt;
    }
    // For "  2.4.1 \n" the first non-blank is at 2 and the last at 6, so 6 - 2 + 1 = 5 characters
    // are kept.
    return value.substr(first, value.find_last_not_of(blanks) - first + 1);
}

std::optional<nlohmann::ordered_json> read_metadata_object(const fs::path& file) {
    std::FILE* in = open_file(file, "rb");
    if (in == nullptr) {
        return std::nullopt;  // no file there (or none that can be opened): the next place
    }
    std::string content;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        content.append(buffer, got);
    }
    // fread returns 0 both at the end and on an error, so only this check, made before the stream
    // is closed, keeps a half-read file from being parsed.
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        return std::nullopt;
    }
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    std::string_view text = content;
    // substr clamps to the text's length, so a file shorter than the mark is compared without
    // reading past its end.
    if (text.substr(0, bom.size()) == bom) {
        text.remove_prefix(bom.size());
    }
    try {
        nlohmann::ordered_json value = parse_json_lenient(text);
        if (value.is_object()) {
            return value;
        }
    } catch (const std::exception&) {
        // Not JSON: the next place is tried.
    }
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> build_metadata_places(const RunFolders& folders) {
    std::vector<fs::path> places;
    for (const auto& folder : {folders.executable_folder, folders.resource_folder, folders.program_folder}) {
        // Paths compare by their spelling, so one folder written in two ways stays in the list
        // twice.
        if (folder && std::find(places.begin(), places.end(), *folder / RUNTIME_BUILD_METADATA) == places.end()) {
            places.push_back(*folder / RUNTIME_BUILD_METADATA);
        }
    }
    return places;
}

nlohmann::ordered_json load_build_metadata(const RunFolders& folders) {
    for (const fs::path& place : build_metadata_places(folders)) {
        if (auto metadata = read_metadata_object(place)) {
            return std::move(*metadata);
        }
    }
    return nlohmann::ordered_json::object();
}

std::string get_app_version() { return get_app_version(current_run_folders()); }

std::string get_app_version(const RunFolders& folders) {
    if (auto version = environment_text("VARNIX_VERSION")) {
        return std::move(*version);
    }
    if (auto version = metadata_text(load_build_metadata(folders), "version")) {
        return std::move(*version);
    }
    return std::string(DEVELOPMENT_VERSION);
}

std::string get_logged_app_version() {
    if (auto version = environment_text("VARNIX_VERSION")) {
        return std::move(*version);
    }
    // Initialised once, even when threads race to it. The fallback is kept too: if no version is
    // found then, later calls go on answering DEVELOPMENT_VERSION.
    static const std::string built = metadata_text(load_build_metadata(current_run_folders()), "version")
                                         .value_or(std::string(DEVELOPMENT_VERSION));
    return built;
}

std::optional<std::string> get_runtime_code_sha() { return get_runtime_code_sha(current_run_folders()); }

std::optional<std::string> get_runtime_code_sha(const RunFolders& folders) {
    if (auto sha = environment_text("VARNIX_RUNTIME_CODE_SHA")) {
        return sha;
    }
    const nlohmann::ordered_json metadata = load_build_metadata(folders);
    // A number or a blank text under one key falls through to the next key of the same object.
    for (const char* key : {"git_commit_sha", "commit_sha", "source_commit"}) {
        if (auto sha = metadata_text(metadata, key)) {
            return sha;
        }
    }
    // A built binary takes its commit only from the metadata the build wrote beside it.
    return std::nullopt;
}

}  // namespace varnix
