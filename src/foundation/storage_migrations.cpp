/*
 * Finds retired storage folders and carries their files into the current layout. The root
 * functions build ordered lists without duplicates, and the migrations walk these lists. Plain
 * files go through `copy_if_missing`, which leaves an existing destination alone, so for the
 * layout copy an earlier root wins over a later one. The two log imports append to the current log
 * instead and record each source's size and modification time in a manifest, which is written
 * after the appends. Most file system errors skip the item concerned rather than stop the start.
 */
#include "foundation/storage_migrations.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/line_append.hpp"
#include "foundation/operational_logger.hpp"
#include "platform/app_data.hpp"
#include "platform/environment.hpp"
#include "platform/file_sync.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Buffer size for comparing and appending operational logs, so that a large log is never held in
// memory whole.
constexpr std::size_t kPiece = 1048576;
constexpr std::string_view kTextLog = "log_file.txt";

// Absolute with links resolved; a missing path is fine, an unresolvable one is nothing.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) {
        return std::nullopt;
    }
    // Resolves the part of the path that exists and normalises the rest, which is why a missing
    // folder still gets a comparable path.
    fs::path canonical = fs::weakly_canonical(absolute, error);
    if (error) {
        return std::nullopt;
    }
    return canonical;
}

// For comparisons that need some path even when resolving fails.
fs::path resolved_or_same(const fs::path& path) { return resolved(path).value_or(path); }

// A linear search instead of a set, because the order of the roots decides which copy wins.
void add_unique(std::vector<fs::path>& list, const fs::path& candidate) {
    if (std::find(list.begin(), list.end(), candidate) == list.end()) {
        list.push_back(candidate);
    }
}

// What the manifests remember of a source: enough to notice a change without reading its content.
struct Signature {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
};

// Gives both values or nothing, so a half-read signature never reaches a manifest.
std::optional<Signature> signature_of(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    const auto modified = fs::last_write_time(path, error);
    if (error) {
        return std::nullopt;
    }
    // Converted to the system clock, because the epoch of `file_clock` differs between
    // implementations while the manifest keeps the number across runs.
    const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
    return Signature{size, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()};
}

bool is_regular(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Copies content, times and permission bits; never over an existing file.
bool copy_if_missing(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    // A destination that cannot be examined counts as present, so nothing is written there.
    if (fs::exists(destination, error) || error) {
        return false;
    }
    create_directories_synced(destination.parent_path(), error);
    // `copy_options::none` makes the copy itself fail if the destination has appeared since the
    // check above.
    if (error || !fs::copy_file(source, destination, fs::copy_options::none, error) || error) {
        return false;
    }
    // Times and permissions are best effort: the content is already in place, so a failure here
    // still counts as a copy.
    const auto modified = fs::last_write_time(source, error);
    if (!error) {
        fs::last_write_time(destination, modified, error);
    }
    const auto status = fs::status(source, error);
    if (!error) {
        fs::permissions(destination, status.permissions(), error);
    }
    return true;
}

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file does not set `bad`; a true read error does, and then the
    // partial bytes are dropped.
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// A manifest's `sources` record; anything unreadable counts as empty.
Json read_manifest(const fs::path& path) {
    Json manifest = read_json_document(path).value_or(Json::object());
    if (!manifest.is_object()) {
        manifest = Json::object();
    }
    // Guarantees an object under `sources`, so callers can look up and assign keys without
    // checking the type.
    if (!manifest.contains("sources") || !manifest["sources"].is_object()) {
        manifest["sources"] = Json::object();
    }
    return manifest;
}

void write_manifest(const fs::path& path, const Json& manifest) {
    // With nothing recorded no manifest is created, which keeps a start without retired locations
    // free of writes.
    if (manifest["sources"].empty()) {
        return;
    }
    try {
        write_json_atomic(path, manifest);
    } catch (const std::exception&) {
        // The next start repeats the comparison; the text log check finds the bytes already there.
    }
}

Json signature_record(const Signature& signature) {
    return Json{{"size", signature.size}, {"modified_ns", signature.modified_ns}};
}

// Appends `bytes` and syncs; false on any failure.
bool append_bytes(const fs::path& target, std::string_view bytes) {
    // Append mode puts every write at the end of the file; the `e` is the glibc flag that closes
    // the file in programs started from this one.
    std::FILE* file = std::fopen(target.c_str(), "abe");
    if (file == nullptr) {
        return false;
    }
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The sync stands before `&& ok`, so it runs even after a short write; likewise `fclose` below
    // always runs.
    ok = sync_file_to_disk(file) && ok;
    return std::fclose(file) == 0 && ok;
}

// Whether the first `length` bytes of both files are equal; unreadable files differ.
bool same_leading_bytes(const fs::path& a, const fs::path& b, std::uint64_t length) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    if (!left || !right) {
        return false;
    }
    std::vector<char> left_piece(kPiece);
    std::vector<char> right_piece(kPiece);
    for (std::uint64_t done = 0; done < length;) {
        // The last piece is cut to what remains: a length of 2500000 is compared as 1048576,
        // 1048576 and 402848 bytes.
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(kPiece, length - done));
        left.read(left_piece.data(), want);
        right.read(right_piece.data(), want);
        // A short read means that a file ended early or failed, and either counts as different.
        if (left.gcount() != want || right.gcount() != want ||
            !std::equal(left_piece.begin(), left_piece.begin() + want, right_piece.begin())) {
            return false;
        }
        done += static_cast<std::uint64_t>(want);
    }
    return true;
}

// Appends bytes [offset, end) of `source` to `target` in pieces, then syncs.
bool append_tail(const fs::path& source, std::uint64_t offset, const fs::path& target) {
    std::ifstream in(source, std::ios::binary);
    std::FILE* out = std::fopen(target.c_str(), "abe");
    if (!in || out == nullptr) {
        // The stream closes itself, but the C file needs closing by hand when only the source
        // failed to open.
        if (out != nullptr) {
            std::fclose(out);
        }
        return false;
    }
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> piece(kPiece);
    bool ok = static_cast<bool>(in);
    while (ok) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The final read usually comes up short, so the count actually read is written, not the
        // buffer size.
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0 && std::fwrite(piece.data(), 1, got, out) != got) {
            ok = false;
        }
        // Tested before the general failure check, because a short last read sets the fail bit as
        // well as the end bit and is no error.
        if (in.eof()) {
            break;
        }
        if (!in) {
            ok = false;
        }
    }
    ok = sync_file_to_disk(out) && ok;
    return std::fclose(out) == 0 && ok;
}

// The roots the user-file and text-log migrations read: the storage roots, then the program
// folder. Every built Varnix is a packaged run, so the working directory is never read.
std::vector<fs::path> legacy_program_roots() {
    std::vector<fs::path> roots;
    for (const auto& root : legacy_storage_roots()) {
        add_unique(roots, root);
    }
    // The program folder comes last, so on equal modification times a copy in a storage root is
    // preferred to one beside the program.
    if (const auto program = current_run_folders().program_folder) {
        if (const auto folder = resolved(*program)) {
            add_unique(roots, *folder);
        }
    }
    return roots;
}

}  // namespace

std::vector<fs::path> legacy_app_data_roots(const std::optional<fs::path>& storage_root) {
    // Resolved like the candidates below, so that the current root is recognised even when it is
    // reached through a link.
    const fs::path current = resolved_or_same(storage_root ? *storage_root : app_data_root(false));
    std::vector<fs::path> candidates;
    candidates.push_back(user_home_folder() / LEGACY_APP_DATA_FOLDER_NAME);
    const auto local = environment_text("LOCALAPPDATA");
    if (local) {
        candidates.push_back(fs::u8path(*local) / APP_NAME);
    }
    if (const auto roaming = environment_text("APPDATA")) {
        candidates.push_back(fs::u8path(*roaming) / APP_NAME);
    }
    if (local) {
        // Store-packaged runtimes redirect the application-data folder into their package.
        std::error_code error;
        // A missing Packages folder sets `error` and the loop body never runs. Each entry is
        // examined with its own `probe`, so one unreadable package does not end the walk.
        for (fs::directory_iterator it(fs::u8path(*local) / "Packages", error), end; !error && it != end;
             it.increment(error)) {
            const fs::path redirected = it->path() / "LocalCache" / "Local" / APP_NAME;
            std::error_code probe;
            if (fs::is_directory(redirected, probe)) {
                candidates.push_back(redirected);
            }
        }
    }
    std::vector<fs::path> roots;
    for (const auto& candidate : candidates) {
        const auto root = resolved(candidate);
        // The current root must not be listed as retired; an unresolvable candidate is dropped
        // because it could not be compared.
        if (root && *root != current) {
            add_unique(roots, *root);
        }
    }
    return roots;
}

std::vector<fs::path> legacy_storage_roots(const std::optional<fs::path>& storage_root) {
    std::vector<fs::path> roots{resolved_or_same(storage_root ? *storage_root : app_data_root(false))};
    for (const auto& root : legacy_app_data_roots(storage_root)) {
        add_unique(roots, root);
    }
    return roots;
}

std::vector<fs::path> migrate_legacy_storage_layout() {
    const fs::path root = ensure_storage_directories();
    const fs::path current = resolved_or_same(root);
    // Each pair is a folder relative to a legacy root and its place in the current layout.
    const std::array<std::pair<fs::path, fs::path>, 3> pairs = {{
        {"User Data", root / DATA_DIR / "BrowserProfiles"},
        {fs::path("trade_logs") / "Backups", root / DATA_DIR / "Backups"},
        {"analytics", market_data_path({}, false)},
    }};
    std::vector<fs::path> created;
    for (const auto& legacy : legacy_storage_roots(root)) {
        for (const auto& [relative, destination] : pairs) {
            if (relative == "User Data" && legacy == current) {
                continue;  // the current root's own browser profile is in use where it is
            }
            const fs::path source = legacy / relative;
            std::error_code error;
            // Skips a source that is already the destination, for example through a link, so a
            // folder is not copied onto itself.
            if (!fs::is_directory(source, error) || resolved_or_same(source) == resolved_or_same(destination)) {
                continue;
            }
            // An error while walking ends this source folder alone; the files copied so far stay
            // and the next folder is tried.
            for (fs::recursive_directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
                std::error_code probe;
                if (!it->is_regular_file(probe)) {
                    continue;
                }
                // Keeps the subfolders: trade_logs/Backups/a/b.json becomes Data/Backups/a/b.json.
                // `probe` now also tells whether the relative path could be formed.
                const fs::path target = destination / fs::relative(it->path(), source, probe);
                if (!probe && copy_if_missing(it->path(), target)) {
                    created.push_back(target);
                }
            }
        }
    }
    return created;
}

std::vector<fs::path> migrate_legacy_user_files(const std::vector<std::string>& filenames) {
    // Maps an old file name to the function that gives its current folder and to its name there. A
    // requested name that is not in this table is ignored.
    const std::map<std::string, std::pair<fs::path (*)(PathSegments, bool), fs::path>> destinations = {
        {"settings.json", {&config_path, fs::path(TRADE_PLAN_SETTINGS_FILENAME)}},
        {"instruction_config.json", {&config_path, fs::path("instruction_config.json")}},
        {std::string(kTextLog), {&logs_path, fs::path(kTextLog)}},
    };
    const auto roots = legacy_program_roots();
    std::vector<fs::path> created;
    for (const auto& name : filenames) {
        const auto found = destinations.find(name);
        if (found == destinations.end()) {
            continue;
        }
        const fs::path destination = found->second.first({found->second.second}, true);
        std::error_code error;
        // An existing current file wins even over a newer legacy one, since it may hold the user's
        // later changes.
        if (fs::exists(destination, error) || error) {
            continue;
        }
        const fs::path destination_resolved = resolved_or_same(destination);
        std::optional<fs::path> newest;
        std::int64_t newest_ns = 0;
        for (const auto& root : roots) {
            std::vector<fs::path> places{root / name};
            // This one name is also looked for in the config folder of each root.
            if (name == LEGACY_TRADE_PLAN_SETTINGS_FILENAME) {
                places.push_back(root / CONFIG_DIR / name);
            }
            for (const auto& place : places) {
                if (!is_regular(place) || resolved_or_same(place) == destination_resolved) {
                    continue;
                }
                const auto signature = signature_of(place);
                // The first readable candidate is taken whatever its time. After that only a
                // strictly newer one replaces it: with times 100, 300 and 300 the second is kept.
                if (signature && (!newest || signature->modified_ns > newest_ns)) {
                    newest = place;
                    newest_ns = signature->modified_ns;
                }
            }
        }
        if (newest && copy_if_missing(*newest, destination)) {
            created.push_back(destination);
        }
    }
    return created;
}

std::uint64_t migrate_legacy_text_logs() {
    const fs::path manifest_path = logs_path({fs::path(TEXT_LOG_MIGRATION_MANIFEST_FILE)});
    const fs::path current = logs_path({fs::path(kTextLog)});
    const fs::path current_resolved = resolved_or_same(current);
    Json manifest = read_manifest(manifest_path);
    Json& sources = manifest["sources"];
    // Read when the first new or changed source turns up, so a start with nothing new does not
    // load the current log. It then mirrors the file as sources are appended.
    std::optional<std::string> current_bytes;
    std::uint64_t appended = 0;
    for (const auto& root : legacy_program_roots()) {
        const fs::path source = root / kTextLog;
        if (!is_regular(source)) {
            continue;
        }
        const fs::path key = resolved_or_same(source);
        if (key == current_resolved) {
            continue;
        }
        const auto signature = signature_of(source);
        if (!signature) {
            continue;
        }
        const Json recorded = signature_record(*signature);
        const auto known = sources.find(key.string());
        // Unchanged size and time mean that this source was dealt with before. A missing field
        // compares as null and therefore never matches.
        if (known != sources.end() && known->is_object() && known->value("size", Json()) == recorded["size"] &&
            known->value("modified_ns", Json()) == recorded["modified_ns"]) {
            continue;
        }
        const auto bytes = read_whole(source);
        if (!current_bytes) {
            std::error_code error;
            // A current log that does not exist yet counts as empty, whereas one that cannot be
            // read gives nothing and must not be appended to blindly.
            current_bytes = fs::exists(current, error) ? read_whole(current) : std::optional<std::string>("");
        }
        // The source stays unrecorded, so the next start tries it again.
        if (!bytes || !current_bytes) {
            current_bytes.reset();
            continue;
        }
        // Looks for the whole legacy text as one block. A source that has grown since its import
        // no longer matches and is appended in full, old lines included.
        if (!bytes->empty() && current_bytes->find(*bytes) == std::string::npos) {
            // Keeps the first imported line from joining an unfinished one. With "a\nb" in the log
            // and "c\n" in the source, "\nc\n" is appended, but the returned count grows by 2, the
            // source's own bytes.
            const bool needs_break = !current_bytes->empty() && current_bytes->back() != '\n';
            const std::string addition = (needs_break ? "\n" : "") + *bytes;
            if (!append_bytes(current, addition)) {
                current_bytes.reset();  // read again: part of it may have landed
                continue;
            }
            *current_bytes += addition;
            appended += bytes->size();
        }
        // Also reached when the bytes were empty or already present, so the next start can skip
        // this source without reading it.
        sources[key.string()] = recorded;
    }
    write_manifest(manifest_path, manifest);
    return appended;
}

std::vector<fs::path> legacy_operational_log_paths() {
    const fs::path current = resolved_or_same(logs_path({fs::path(OPERATIONAL_LOG_FILE)}, false));
    std::vector<fs::path> paths;
    for (const auto& root : legacy_storage_roots()) {
        // Resolved paths serve as manifest keys later, so two routes to one file count as one
        // source.
        const auto candidate = resolved(root / "trade_logs" / OPERATIONAL_LOG_FILE);
        if (candidate && *candidate != current) {
            add_unique(paths, *candidate);
        }
    }
    return paths;
}

std::uint64_t migrate_legacy_operational_logs() {
    const fs::path manifest_path = logs_path({fs::path(OPERATIONAL_MIGRATION_MANIFEST_FILE)});
    const fs::path current = logs_path({fs::path(OPERATIONAL_LOG_FILE)});
    // The log must be a file that keeps lines: a FIFO would hold the start, a device drop them.
    std::error_code kind_error;
    const fs::file_status kind = fs::status(current, kind_error);
    if (fs::exists(kind) && !fs::is_regular_file(kind)) {
        return 0;
    }
    const auto candidates = legacy_operational_log_paths();
    Json manifest = read_manifest(manifest_path);
    Json& sources = manifest["sources"];
    // Sources appended during this run, kept so that later candidates can be compared with them.
    struct Appended {
        fs::path path;
        std::uint64_t size;
    };
    std::vector<Appended> appended_sources;
    std::uint64_t appended = 0;

    // No event line may land between imported bytes.
    const std::lock_guard<std::mutex> hold(operational_log_write_lock());
    for (const auto& source : candidates) {
        if (!is_regular(source)) {
            continue;
        }
        const auto signature = signature_of(source);
        if (!signature) {
            continue;
        }
        const std::string key = source.string();
        std::uint64_t offset = 0;
        // The recorded size is where the last import stopped. With 1000 recorded and 1500 bytes
        // now, the import starts at 1000 and adds 500. If the file has shrunk to 800, the record
        // no longer fits and the offset stays 0, so the whole file is taken.
        if (sources.contains(key) && sources[key].is_object()) {
            const Json& size = sources[key]["size"];
            if (size.is_number_integer() && size.get<std::int64_t>() >= 0 &&
                static_cast<std::uint64_t>(size.get<std::int64_t>()) <= signature->size) {
                offset = static_cast<std::uint64_t>(size.get<std::int64_t>());
            }
        }
        // Nothing new since last time; an empty source also ends here.
        if (offset == signature->size) {
            continue;
        }
        std::optional<fs::path> duplicate_of;
        // Looks for an equal copy first, so that `duplicate_of` names the exact twin when there is
        // one.
        for (const auto& earlier : appended_sources) {
            if (earlier.size == signature->size && same_leading_bytes(source, earlier.path, signature->size)) {
                duplicate_of = earlier.path;
                break;
            }
        }
        if (!duplicate_of) {
            // Otherwise a longer log that begins with the whole of this one holds its content too,
            // as when an old copy was left behind and the other went on growing.
            for (const auto& earlier : appended_sources) {
                if (earlier.size > signature->size && same_leading_bytes(source, earlier.path, signature->size)) {
                    duplicate_of = earlier.path;
                    break;
                }
            }
        }
        if (duplicate_of) {
            // The size is recorded although nothing was appended, so if this copy grows later,
            // only its new tail is considered.
            Json record = signature_record(*signature);
            record["duplicate_of"] = duplicate_of->string();
            sources[key] = std::move(record);
            continue;
        }
        if (!append_tail(source, offset, current)) {
            // The old record stays, so the next start tries again from the same offset.
            continue;
        }
        appended += signature->size - offset;
        sources[key] = signature_record(*signature);
        appended_sources.push_back({source, signature->size});
    }
    // Still under the write lock, so no event can be written before the last line is closed.
    if (appended > 0) {
        // An imported log may end in a line torn long ago; the next event must not join it.
        try {
            close_torn_line(current);
        } catch (const std::system_error&) {
            // Best effort, like the import itself.
        }
    }
    write_manifest(manifest_path, manifest);
    return appended;
}

}  // namespace varnix
