#include "journal/legacy_migration.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "foundation/app_paths.hpp"
#include "foundation/data_retention.hpp"
#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/storage_migrations.hpp"
#include "journal/session_files.hpp"
#include "journal/session_summary.hpp"
#include "platform/app_data.hpp"
#include "platform/environment.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error) {
        return std::nullopt;
    }
    return absolute;
}

fs::path legacy_journal_in(const fs::path& folder) { return folder / LEGACY_TRADE_JOURNAL_DIR / TRADE_JOURNAL_FILE; }

bool same_signature(const Json& stored, const Json& signature) {
    return stored.is_object() && stored.size() == 2 && stored.contains("size") && stored.contains("modified_ns") &&
           stored["size"] == signature["size"] && stored["modified_ns"] == signature["modified_ns"];
}

// What the import reads of a legacy line: whether it is one bounded object that says when it was
// written, and its session; the rest of the line is checked but never built.
std::optional<Json> importable_fields(std::string_view text) {
    if (text.size() > MAX_LEGACY_JOURNAL_LINE_BYTES) return std::nullopt;
    std::optional<Json> fields = parse_json_object_members(
        text, [](std::string_view key) { return key == "timestamp" || key == "trade_session_id"; });
    if (!fields) return std::nullopt;
    const auto timestamp = fields->find("timestamp");
    if (timestamp == fields->end() || !timestamp->is_string()) return std::nullopt;
    return fields;
}

struct ChangedSource {
    fs::path path;
    Json signature;
    // Imported whole before, by the manifest: its digests are listed, none of its lines appended.
    bool imported = false;
};

struct SourceStatus {
    bool regular = false;
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
};

// One status query of `path` (links followed): the unchanged import costs one per candidate.
std::optional<SourceStatus> source_status(const fs::path& path, std::error_code& error) {
#ifndef _WIN32
    struct ::stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    error.clear();
    return SourceStatus{S_ISREG(info.st_mode), static_cast<std::uintmax_t>(info.st_size),
                        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
#else
    const fs::file_status status = fs::status(path, error);
    if (error) return std::nullopt;
    SourceStatus result;
    result.regular = fs::is_regular_file(status);
    if (result.regular) {
        result.size = fs::file_size(path, error);
        if (error) return std::nullopt;
        const auto modified = fs::last_write_time(path, error);
        if (error) return std::nullopt;
        const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
        result.modified_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    }
    return result;
#endif
}

Json signature_of(const SourceStatus& status) {
    return Json{{"size", status.size}, {"modified_ns", status.modified_ns}};
}

// The default candidates of one storage root, resolved once while the root and the environment they
// come from stay the same: resolving walks every folder level with a status query and a link
// read, and the import runs after every journal append.
std::vector<fs::path> remembered_candidates(const fs::path& root) {
    static std::mutex mutex;
    static std::optional<std::pair<std::string, std::vector<fs::path>>> remembered;
    std::string key = fs::absolute(root).string();
    key += '\0';
    key += user_home_folder().string();
    for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
        key += '\0';
        key += environment_text(name).value_or("\x01");
    }
    std::scoped_lock lock(mutex);
    if (!remembered || remembered->first != key) {
        remembered.emplace(std::move(key), legacy_trade_journal_paths(root));
    }
    return remembered->second;
}

// What this process knows of the import's files of one root, kept while they stay as it last read
// or wrote them: the import follows every maintained journal append, and the manifest is read once
// per start, not at each of them. Guarded by _journal_lock.
struct ImportMemory {
    fs::path manifest_path;
    std::optional<JournalFileStamp> manifest_stamp;  // nothing: no file at the name
    Json manifest;
    // The list as the last import left it, and the signature of each source an import read or began
    // to read since: a source the import could not finish is tried again once it, the manifest or
    // the list changes, or at the next start, never at every append.
    std::optional<JournalFileStamp> list_stamp;
    std::map<std::string, Json> tried;
};

std::optional<ImportMemory>& import_memory() {
    static std::optional<ImportMemory> memory;
    return memory;
}

// The memory of the manifest at `path`: the remembered one when the file is unchanged, else the
// file read anew (a regular file of at most MAX_JOURNAL_MIGRATION_MANIFEST_BYTES; anything else
// counts as empty, and what was refused is logged). What was tried is forgotten when the manifest
// or the list (`list_stamp`) is not as the last import left it.
ImportMemory& remembered_import(const fs::path& path, const std::optional<JournalFileStamp>& list_stamp) {
    const std::optional<JournalFileStamp> stamp = _journal_file_stamp(path);
    std::optional<ImportMemory>& memory = import_memory();
    if (!memory || memory->manifest_path != path || memory->manifest_stamp != stamp) {
        memory.reset();
        std::string refused;
        std::optional<Json> stored = read_json_document(path, MAX_JOURNAL_MIGRATION_MANIFEST_BYTES, refused);
        if (!refused.empty()) {
            log_app_event("journal_migration_manifest_refused", "legacy_migration",
                          {{"manifest", path.string()}, {"reason", refused}}, "WARNING");
        }
        Json manifest = stored && stored->is_object() ? std::move(*stored) : Json{{"sources", Json::object()}};
        if (!manifest.contains("sources") || !manifest["sources"].is_object()) {
            manifest["sources"] = Json::object();
        }
        // A refused file is remembered too: it counts as empty until it changes, told of once. One
        // that changed while it was read is read again next time.
        memory = ImportMemory{path, stamp, std::move(manifest), list_stamp, {}};
    }
    if (memory->list_stamp != list_stamp) {
        memory->list_stamp = list_stamp;
        memory->tried.clear();
    }
    return *memory;
}

// A folder at the manifest's name cannot be replaced: the import goes on without it, and the
// signatures are remembered against the folder, so this process reads an unchanged source once.
// A write that fails leaves the file and its memory as they were.
void write_manifest(ImportMemory& memory, const Json& manifest) {
    const fs::path& path = memory.manifest_path;
    std::error_code error;
    const bool folder = fs::is_directory(fs::symlink_status(path, error));
    if (folder) {
        log_app_event("journal_migration_manifest_not_written", "legacy_migration",
                      {{"manifest", path.string()}, {"reason", "a folder"}}, "WARNING");
    } else {
        _atomic_write_json(path, manifest);
    }
    memory.manifest = manifest;
    memory.manifest_stamp = _journal_file_stamp(path);
}

bool is_line_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The digests of the legacy lines the imports took in; `missing` when nothing is at the list's name.
struct MigratedDigests {
    bool missing = false;
    std::unordered_set<std::string> digests;
};

bool digest_list_missing(const fs::path& path) {
    std::error_code error;
    return fs::status(path, error).type() == fs::file_type::not_found;
}

// Why the list at `path` is not read, or nothing: it must be a regular file of a list's size.
std::string refused_digest_list(const fs::path& path, const fs::file_status& status) {
    if (fs::is_directory(status)) return "a folder";
    if (!fs::is_regular_file(status)) return "not a regular file";
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return "unreadable: " + error.message();
    if (size > MAX_MIGRATED_DIGESTS_BYTES) return "larger than " + std::to_string(MAX_MIGRATED_DIGESTS_BYTES) + " bytes";
    return {};
}

// The list at `path`. A refused list counts as empty and a line that is no digest is skipped, both
// logged; a read that fails part way would let lines in twice, so it ends the import before
// anything is written.
MigratedDigests read_migrated_digests(const fs::path& path) {
    MigratedDigests read;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) {
        read.missing = true;
        return read;
    }
    if (const std::string refused = refused_digest_list(path, status); !refused.empty()) {
        log_app_event("journal_migration_digests_refused", "legacy_migration",
                      {{"digests", path.string()}, {"reason", refused}}, "WARNING");
        return read;
    }
    std::size_t skipped = 0;
    const LineFileRead done = visit_file_line_spans(
        path,
        [&](std::string_view text, std::uint64_t) {
            if (is_line_digest(text)) {
                read.digests.emplace(text);
            } else {
                ++skipped;
            }
        },
        128);
    if (!done.opened || !done.complete) {
        throw fs::filesystem_error("Unable to read the imported legacy lines' digests to their end", path,
                                   std::make_error_code(std::errc::io_error));
    }
    skipped += done.long_lines;
    if (skipped > 0) {
        log_app_event("journal_migration_digests_lines_skipped", "legacy_migration",
                      {{"digests", path.string()}, {"skipped_lines", skipped}}, "WARNING");
    }
    return read;
}

void tell_digests_not_written(const fs::path& path, const std::string& reason) {
    log_app_event("journal_migration_digests_not_written", "legacy_migration",
                  {{"digests", path.string()}, {"reason", reason}}, "WARNING");
}

// The list rewritten whole. It is memory only, of records retention may have archived and let go
// since: a list that cannot be written (a folder at its name, a full disk) is told of and the
// import goes on, and one past the read limit is never written, so every list written is read.
void write_migrated_digests(const fs::path& path, const std::unordered_set<std::string>& digests) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) {
        tell_digests_not_written(path, "a folder");
        return;
    }
    if (digests.size() > MAX_MIGRATED_DIGESTS_BYTES / MIGRATED_DIGEST_LINE_BYTES) {
        tell_digests_not_written(path, "larger than " + std::to_string(MAX_MIGRATED_DIGESTS_BYTES) + " bytes");
        return;
    }
    try {
        _atomic_write_document_pieces(path, [&](const TextSink& sink) {
            for (const std::string& digest : digests) {
                sink(digest);
                sink("\n");
            }
        });
    } catch (const std::exception& failure) {
        tell_digests_not_written(path, failure.what());
    }
}

// A legacy line waiting for the append, and where it could stand already.
struct PendingLine {
    std::string text;
    std::string digest;
    std::optional<std::string> session_id;
};

// Takes out of `pending` every line a retention archive holds: as it stands, or, a session's end,
// as the orders archive keeps it (its price comparisons emptied). Only archived lines of a pending
// line's length are digested.
void drop_archived_lines(const fs::path& root, std::vector<PendingLine>& pending) {
    std::unordered_map<std::string, std::size_t> wanted;
    std::unordered_set<std::size_t> lengths;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        wanted.emplace(pending[i].digest, i);
        lengths.insert(pending[i].text.size());
        if (const std::optional<std::string> archived = archived_journal_line(pending[i].text)) {
            wanted.emplace(_json_line_digest(*archived), i);
            lengths.insert(archived->size());
        }
    }
    std::vector<bool> archived(pending.size(), false);
    visit_archived_journal_lines(
        root,
        [&](std::string_view line) {
            if (!lengths.contains(line.size())) return;
            const auto found = wanted.find(_json_line_digest(line));
            if (found != wanted.end()) archived[found->second] = true;
        },
        MAX_LEGACY_JOURNAL_LINE_BYTES);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (!archived[i]) {
            if (kept != i) pending[kept] = std::move(pending[i]);
            ++kept;
        }
    }
    pending.resize(kept);
}

// Remembers, however the import ends, the list as it left it.
class ListStampOnExit {
public:
    ListStampOnExit(ImportMemory& memory, fs::path path) : memory_(memory), path_(std::move(path)) {}
    ListStampOnExit(const ListStampOnExit&) = delete;
    ListStampOnExit& operator=(const ListStampOnExit&) = delete;
    ~ListStampOnExit() { memory_.list_stamp = _journal_file_stamp(path_); }

private:
    ImportMemory& memory_;
    fs::path path_;
};

}  // namespace

std::vector<fs::path> legacy_trade_journal_paths(const StorageRoot& storage_root) {
    const fs::path canonical = fs::weakly_canonical(fs::absolute(trade_journal_path(storage_root)));
    std::vector<fs::path> folders;
    if (const auto executable = current_run_folders().executable_folder) {
        folders.push_back(*executable);
    }
    for (const fs::path& root : legacy_storage_roots(storage_root)) folders.push_back(root);

    std::vector<fs::path> candidates;
    for (const fs::path& folder : folders) {
        const auto candidate = resolved(legacy_journal_in(folder));
        if (!candidate || *candidate == canonical) {
            continue;
        }
        if (std::find(candidates.begin(), candidates.end(), *candidate) == candidates.end()) {
            candidates.push_back(*candidate);
        }
    }
    return candidates;
}

nlohmann::ordered_json _file_signature(const fs::path& path) {
    std::error_code error;
    const auto status = source_status(path, error);
    if (!status) {
        throw fs::filesystem_error("Unable to query the legacy journal", path, error);
    }
    return signature_of(*status);
}

std::int64_t migrate_legacy_trade_journals(const StorageRoot& storage_root,
                                           const std::optional<std::vector<fs::path>>& legacy_paths,
                                           const JournalClock& clock) {
    const fs::path root = _storage_root(storage_root);
    const fs::path canonical = trade_journal_path(root);
    const fs::path manifest_path = data_location(root) / MIGRATION_MANIFEST_FILE;
    const fs::path digests_path = data_location(root) / MIGRATED_DIGESTS_FILE;
    // The default candidates are already resolved and never the canonical journal.
    const bool given = legacy_paths.has_value();
    const std::vector<fs::path> sources = given ? *legacy_paths : remembered_candidates(root);

    std::scoped_lock lock(_journal_lock);
    const auto canonical_now = given ? resolved(canonical) : std::nullopt;
    std::vector<ChangedSource> present;
    for (const fs::path& source : sources) {
        const auto path = given ? resolved(source) : source;
        if (!path || (canonical_now && *path == *canonical_now)) {
            continue;
        }
        // A source that cannot be queried is passed over; its manifest entry stays.
        std::error_code error;
        const auto status = source_status(*path, error);
        if (!status || !status->regular || status->size > MAX_LEGACY_JOURNAL_FILE_BYTES) {
            continue;
        }
        present.push_back({*path, signature_of(*status)});
    }
    // Without a legacy journal there is nothing the manifest could tell.
    if (present.empty()) {
        return 0;
    }
    const std::optional<JournalFileStamp> list_stamp = _journal_file_stamp(digests_path);
    ImportMemory& memory = remembered_import(manifest_path, list_stamp);
    const bool unlisted = !list_stamp && digest_list_missing(digests_path);
    std::vector<ChangedSource> changed;
    for (ChangedSource& source : present) {
        const std::string key = source.path.string();
        const Json& stored_sources = memory.manifest["sources"];
        const auto stored = stored_sources.find(key);
        source.imported = stored != stored_sources.end() && same_signature(*stored, source.signature);
        const auto tried = memory.tried.find(key);
        if ((!source.imported || unlisted) && (tried == memory.tried.end() || tried->second != source.signature)) {
            changed.push_back(std::move(source));
        }
    }
    if (changed.empty()) {
        return 0;
    }
    for (const ChangedSource& source : changed) memory.tried[source.path.string()] = source.signature;
    const ListStampOnExit list_on_exit(memory, digests_path);
    Json manifest = memory.manifest;

    // Every line the journal holds, by digest; an incomplete read would let lines in twice.
    std::unordered_set<std::string> known;
    if (fs::exists(canonical) && !_visit_json_line_texts(canonical, [&](std::string_view text) {
            if (is_json_object_text(text)) known.insert(_json_line_digest(text));
        })) {
        throw fs::filesystem_error("Unable to read the trade journal to its end before importing legacy journals",
                                   canonical, std::make_error_code(std::errc::io_error));
    }

    // And every legacy line taken in before: retention may have moved it out of the journal.
    MigratedDigests migrated = read_migrated_digests(digests_path);
    const std::size_t listed = migrated.digests.size();

    std::vector<PendingLine> pending;
    for (const ChangedSource& source : changed) {
        const bool complete = _visit_json_line_texts(source.path, [&](std::string_view text) {
            const std::optional<Json> fields = importable_fields(text);
            if (!fields) return;
            std::string digest = _json_line_digest(text);
            const bool in_journal = known.contains(digest);
            if (!migrated.digests.insert(digest).second || source.imported || in_journal) {
                return;
            }
            PendingLine line{std::string(text), std::move(digest), std::nullopt};
            const auto id = fields->find("trade_session_id");
            if (id != fields->end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
                line.session_id = id->get<std::string>();
            }
            pending.push_back(std::move(line));
        });
        // A source read only part way is read again next time; the digests keep it from doubling.
        if (complete) {
            manifest["sources"][source.path.string()] = source.signature;
        }
    }
    // A line the list does not name may still have come in before and gone into an archive since
    // (the list lost, or a write after the append failed): the archives are the memory then.
    if (!pending.empty()) drop_archived_lines(root, pending);

    std::int64_t imported = 0;
    std::set<std::string> affected;
    if (!pending.empty()) {
        std::string collected;
        for (const PendingLine& line : pending) {
            collected += line.text;
            collected += '\n';
            if (line.session_id) affected.insert(*line.session_id);
        }
        imported = static_cast<std::int64_t>(pending.size());
        std::vector<PendingLine>().swap(pending);
        _append_journal_text(canonical, collected);
    }
    // The list before the manifest: a source the manifest names is not read again to list its lines.
    if (migrated.missing || migrated.digests.size() != listed) {
        write_migrated_digests(digests_path, migrated.digests);
    }
    manifest["updated_at"] = _utc_now_iso(clock);
    write_manifest(memory, manifest);

    if (!affected.empty()) {
        std::map<std::string, std::vector<Json>> records;
        for (const std::string& id : affected) records[id];
        // Only what a summary reads of each record is held.
        _visit_json_line_texts(canonical, [&](std::string_view text) {
            std::optional<Json> fields = _summary_fields(text);
            if (!fields) return;
            const auto id = fields->find("trade_session_id");
            if (id == fields->end() || !id->is_string()) return;
            const auto entry = records.find(id->get_ref<const std::string&>());
            if (entry != records.end()) entry->second.push_back(std::move(*fields));
        });
        Json summaries = Json::object();
        for (const auto& [id, session_records] : records) {
            Json summary = build_session_summary(session_records, clock);
            if (!summary.is_null()) summaries[id] = std::move(summary);
        }
        _store_session_summaries(root, canonical, summaries, clock);
    }
    return imported;
}

void _forget_legacy_import_memory() {
    std::scoped_lock lock(_journal_lock);
    import_memory().reset();
}

}  // namespace varnix
