#include "foundation/data_retention.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/app_paths.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/json_line.hpp"
#include "platform/file_sync.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::days;

class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The kind named in an `errors` line: the failure's type name without its namespaces.
std::string failure_kind(const std::exception& error) {
    const std::string name = exception_type_name(error);
    const auto colons = name.rfind("::");
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

std::string failure_line(const std::exception& error) { return failure_kind(error) + ": " + error.what(); }

[[noreturn]] void throw_io(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno ? errno : EIO, std::generic_category()));
}

struct Policy {
    bool enabled = false;
    std::int64_t operational_log_retention_days = 0;
    std::int64_t operational_log_max_bytes = 0;
    std::int64_t text_log_max_bytes = 0;
    std::int64_t trade_journal_retention_days = 0;
    std::int64_t trade_journal_max_bytes = 0;
    std::int64_t journal_minimum_records = 0;
    std::int64_t session_backup_retention_days = 0;
    std::int64_t session_backup_max_count = 0;
    std::int64_t session_summary_retention_days = 0;
    std::int64_t archive_retention_days = 0;
    std::int64_t archive_max_bytes = 0;
};

Policy read_policy(const Json& record) {
    const auto number = [&](const char* key) { return record.at(key).get<std::int64_t>(); };
    Policy policy;
    const Json& enabled = record.at("enabled");
    policy.enabled = enabled.is_boolean() && enabled.get<bool>();
    policy.operational_log_retention_days = number("operational_log_retention_days");
    policy.operational_log_max_bytes = number("operational_log_max_bytes");
    policy.text_log_max_bytes = number("text_log_max_bytes");
    policy.trade_journal_retention_days = number("trade_journal_retention_days");
    policy.trade_journal_max_bytes = number("trade_journal_max_bytes");
    policy.journal_minimum_records = number("journal_minimum_records");
    policy.session_backup_retention_days = number("session_backup_retention_days");
    policy.session_backup_max_count = number("session_backup_max_count");
    policy.session_summary_retention_days = number("session_summary_retention_days");
    policy.archive_retention_days = number("archive_retention_days");
    policy.archive_max_bytes = number("archive_max_bytes");
    return policy;
}

// Reads a file line by line, a line being its bytes up to and including "\n" (the last line may
// have none). Holds one line at a time.
class LineReader {
public:
    explicit LineReader(const fs::path& path) : buffer_(1 << 16) {
        in_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        in_.open(path, std::ios::binary);
        if (!in_) {
            throw_io("cannot open for reading", path);
        }
        path_ = path;
    }

    bool next() {
        if (!std::getline(in_, line_)) {
            if (in_.bad()) {
                throw_io("cannot read", path_);
            }
            return false;
        }
        newline_ = !in_.eof();
        offset_ = end_;
        end_ += size();
        return true;
    }

    const std::string& text() const { return line_; }
    std::uint64_t size() const { return line_.size() + (newline_ ? 1 : 0); }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t end() const { return end_; }
    bool has_newline() const { return newline_; }

private:
    std::vector<char> buffer_;
    std::ifstream in_;
    fs::path path_;
    std::string line_;
    bool newline_ = false;
    std::uint64_t offset_ = 0;
    std::uint64_t end_ = 0;
};

// A work file written with stdio so it can be synced before it replaces a source.
class WorkFile {
public:
    explicit WorkFile(fs::path path) : path_(std::move(path)), file_(std::fopen(path_.c_str(), "wbe")) {
        if (file_ == nullptr) {
            throw_io("cannot create work file", path_);
        }
    }
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;
    ~WorkFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    void write(std::string_view bytes) {
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            throw_io("cannot write work file", path_);
        }
    }
    void write_line(const LineReader& line) {
        write(line.text());
        if (line.has_newline()) {
            write("\n");
        }
    }
    void finish() {
        const bool synced = sync_file_to_disk(file_);
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!synced || !closed) {
            throw_io("cannot write work file", path_);
        }
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::FILE* file_;
};

// Copies bytes [begin, end) of `source` to `out`.
void copy_range(const fs::path& source, std::uint64_t begin, std::uint64_t end, WorkFile& out) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        throw_io("cannot open for reading", source);
    }
    in.seekg(static_cast<std::streamoff>(begin));
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t left = end - begin; left > 0;) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
        in.read(buffer.data(), want);
        if (in.gcount() != want) {
            throw_io("cannot read", source);
        }
        out.write(std::string_view(buffer.data(), static_cast<std::size_t>(want)));
        left -= static_cast<std::uint64_t>(want);
    }
}

std::optional<UtcTime> parse_timestamp(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return parse_iso_datetime(value.get_ref<const std::string&>());
}

// Reads only the top-level `timestamp` of one JSON text, validating the rest without building it.
class TimestampProbe final : public nlohmann::json_sax<nlohmann::json> {
public:
    Json timestamp;  // the last top-level `timestamp` value (duplicates: the last wins)
    bool has_timestamp = false;
    bool top_is_object = false;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override { return scalar(value); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        at_timestamp_ = depth_ == 1 && name == "timestamp";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Builds a value only for `timestamp`; every other value is just validated.
    template <class Value>
    bool scalar(Value&& value) {
        if (at_timestamp_) {
            timestamp = Json(std::forward<Value>(value));
            has_timestamp = true;
            at_timestamp_ = false;
        }
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) {
            top_is_object = object;
        }
        scalar(Json::object());  // a nested value under `timestamp` is no time
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    int depth_ = 0;
    bool at_timestamp_ = false;
};

// A line is old only when it is a JSON object whose `timestamp` reads as a time before the cutoff;
// anything unreadable counts as recent, so it is never archived for its age.
bool is_old_line(const std::string& text, UtcTime cutoff) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
        return false;
    }
    std::optional<UtcTime> time;
    TimestampProbe probe;
    // The fast probe covers standard JSON; the shared reader decides everything else (NaN words,
    // lone surrogates, a byte order mark), so both paths classify a line the same way.
    if (!text.starts_with("\xEF\xBB\xBF") && nlohmann::json::sax_parse(text, &probe)) {
        if (!probe.top_is_object || !probe.has_timestamp) {
            return false;
        }
        time = parse_timestamp(probe.timestamp);
    } else {
        try {
            const Json value = parse_json_lenient(text);
            if (!value.is_object()) {
                return false;
            }
            const auto found = value.find("timestamp");
            if (found == value.end()) {
                return false;
            }
            time = parse_timestamp(*found);
        } catch (const JsonParseError&) {
            return false;
        }
    }
    return time && *time < cutoff;
}

UtcTime file_time(const fs::path& path) {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::file_clock::to_sys(fs::last_write_time(path)));
}

struct ArchivePart {
    fs::path path;
    std::string name;
};

struct Replacement {
    fs::path source;
    fs::path prepared;
};

struct Staged {
    std::vector<ArchivePart> parts;
    std::vector<Replacement> replacements;
    std::vector<fs::path> deletions;
};

class RetentionRun {
public:
    RetentionRun(fs::path root, UtcTime start, Policy policy, Json policy_record, const RetentionHooks& hooks,
                 Json& report)
        : root_(std::move(root)),
          start_(start),
          policy_(policy),
          policy_record_(std::move(policy_record)),
          hooks_(hooks),
          report_(report) {}

    void run() {
        create_directories_synced(root_ / TEMP_DIR);
        work_ = make_work_folder(root_ / TEMP_DIR);
        try {
            report_["removed_work_folders"] = remove_stale_work_folders();
            stage_and_apply();
        } catch (...) {
            remove_work_folder();
            throw;
        }
        remove_work_folder();
    }

private:
    void stage_and_apply() {
        stage_jsonl(root_ / LOGS_DIR / "operational_log.jsonl", "Logs/operational_log.archived.jsonl",
                    policy_.operational_log_retention_days, policy_.operational_log_max_bytes);
        stage_jsonl(root_ / DATA_DIR / "trade_journal.jsonl", "Data/trade_journal.archived.jsonl",
                    policy_.trade_journal_retention_days, policy_.trade_journal_max_bytes);
        stage_text_log(root_ / LOGS_DIR / "log_file.txt", "Logs/log_file.archived.txt", policy_.text_log_max_bytes);
        stage_session_summaries(root_ / DATA_DIR / "trade_sessions.json", "Data/trade_sessions.archived.json");
        stage_session_backups(root_ / DATA_DIR / "Backups");

        std::optional<fs::path> archive;
        if (!staged_.parts.empty()) {
            archive = write_archive();
            apply_staged_changes();
        }
        report_["expired_archive_bytes"] = prune_expired_archives(archive);
    }

    static fs::path make_work_folder(const fs::path& temp) {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, "retention-%08x", static_cast<unsigned>(random()));
            const fs::path folder = temp / name;
            if (fs::create_directory(folder)) {
                return folder;
            }
        }
        throw fs::filesystem_error("cannot create a work folder", temp, std::make_error_code(std::errc::file_exists));
    }

    static bool is_work_folder_name(const std::string& name) {
        constexpr std::string_view prefix = "retention-";
        if (name.size() != prefix.size() + 8 || !name.starts_with(prefix)) return false;
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }

    // Work folders of earlier runs that were killed before they could remove their own. Retention
    // runs only in the one instance that holds the single-instance lock, before the launcher opens,
    // so every work folder but this run's is stale. Failures are recorded and the run goes on.
    std::int64_t remove_stale_work_folders() {
        std::int64_t removed = 0;
        std::vector<fs::path> stale;
        for (const auto& entry : fs::directory_iterator(root_ / TEMP_DIR)) {
            std::error_code type_error;
            if (entry.path() != work_ && entry.is_directory(type_error) && !entry.is_symlink(type_error) &&
                is_work_folder_name(entry.path().filename().string())) {
                stale.push_back(entry.path());
            }
        }
        for (const fs::path& folder : stale) {
            std::error_code error;
            fs::remove_all(folder, error);
            if (error) {
                report_["errors"].push_back("Failed to remove stale work folder " + folder.string() + ": " +
                                            error.message());
            } else {
                ++removed;
            }
        }
        return removed;
    }

    void remove_work_folder() {
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    UtcTime cutoff(std::int64_t retention_days) const { return start_ - days(retention_days); }

    void stage_jsonl(const fs::path& source, const std::string& member, std::int64_t retention_days,
                     std::int64_t max_bytes) {
        if (!fs::is_regular_file(source)) {
            return;
        }
        const UtcTime before = cutoff(retention_days);
        const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(max_bytes, 0));

        // First pass. The recent tail is a suffix of the recent lines, so it is known by where it
        // starts: a second reader trails the first and re-reads each line it drops from the tail.
        LineReader lead(source);
        LineReader trail(source);
        std::uint64_t line_count = 0;
        std::uint64_t tail_bytes = 0;
        std::uint64_t tail_lines = 0;
        std::uint64_t tail_start = 0;
        while (lead.next()) {
            ++line_count;
            if (is_old_line(lead.text(), before)) {
                continue;
            }
            tail_bytes += lead.size();
            ++tail_lines;
            while (tail_bytes > cap && tail_lines > 1) {
                do {
                    if (!trail.next()) {
                        throw_io("file changed while it was read", source);
                    }
                } while (is_old_line(trail.text(), before));
                tail_bytes -= trail.size();
                --tail_lines;
                tail_start = trail.end();
            }
        }
        const auto minimum = static_cast<std::uint64_t>(std::max<std::int64_t>(policy_.journal_minimum_records, 0));
        if (line_count == 0 || line_count <= minimum) {
            return;  // every line is among the newest that always stay
        }

        // Second pass: split the lines, unchanged and in order.
        const std::uint64_t first_always_kept = line_count - minimum;
        WorkFile retained(work_ / (source.filename().string() + ".retained"));
        WorkFile archived(work_ / (source.filename().string() + ".archived"));
        std::uint64_t archived_bytes = 0;
        LineReader reader(source);
        for (std::uint64_t index = 0; reader.next(); ++index) {
            const bool keep = index >= first_always_kept ||
                              (tail_lines > 0 && reader.offset() >= tail_start && !is_old_line(reader.text(), before));
            if (keep) {
                retained.write_line(reader);
            } else {
                archived.write_line(reader);
                archived_bytes += reader.size();
            }
        }
        retained.finish();
        archived.finish();
        if (archived_bytes == 0) {
            fs::remove(retained.path());
            fs::remove(archived.path());
            return;
        }
        staged_.parts.push_back({archived.path(), member});
        staged_.replacements.push_back({source, retained.path()});
    }

    void stage_text_log(const fs::path& source, const std::string& member, std::int64_t max_bytes) {
        if (!fs::is_regular_file(source)) {
            return;
        }
        const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(max_bytes, 0));
        if (fs::file_size(source) <= cap) {
            return;
        }
        LineReader lead(source);
        LineReader trail(source);
        std::uint64_t tail_bytes = 0;
        std::uint64_t tail_lines = 0;
        std::uint64_t tail_start = 0;
        while (lead.next()) {
            tail_bytes += lead.size();
            ++tail_lines;
            while (tail_bytes > cap && tail_lines > 1) {
                if (!trail.next()) {
                    throw_io("file changed while it was read", source);
                }
                tail_bytes -= trail.size();
                --tail_lines;
                tail_start = trail.end();
            }
        }
        if (tail_start == 0) {
            return;  // a single line over the cap: nothing whole can go
        }
        WorkFile archived(work_ / "log_file.txt.archived");
        copy_range(source, 0, tail_start, archived);
        archived.finish();
        WorkFile retained(work_ / "log_file.txt.retained");
        copy_range(source, tail_start, tail_start + tail_bytes, retained);
        retained.finish();
        staged_.parts.push_back({archived.path(), member});
        staged_.replacements.push_back({source, retained.path()});
    }

    static Json read_summaries(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return Json::object();
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return Json::object();
        }
        try {
            // Bytes that are not UTF-8 fail here like any other damage: the file is left alone
            // and the remaining sources are still trimmed.
            Json document = parse_json_lenient(bytes);
            return document.is_object() ? document : Json::object();
        } catch (const JsonParseError&) {
            return Json::object();
        }
    }

    static std::optional<UtcTime> summary_time(const Json& summary) {
        if (!summary.is_object()) {
            return std::nullopt;
        }
        const auto ended = summary.find("ended_at");
        const bool ended_empty = ended == summary.end() || ended->is_null() || (ended->is_string() && ended->get_ref<const std::string&>().empty());
        if (!ended_empty) {
            return parse_timestamp(*ended);
        }
        const auto updated = summary.find("updated_at");
        return updated == summary.end() ? std::nullopt : parse_timestamp(*updated);
    }

    void stage_session_summaries(const fs::path& source, const std::string& member) {
        Json document = read_summaries(source);
        const auto sessions = document.find("sessions");
        if (sessions == document.end() || !sessions->is_object() || sessions->empty()) {
            return;
        }
        const UtcTime before = cutoff(policy_.session_summary_retention_days);
        Json kept = Json::object();
        Json dropped = Json::object();
        for (const auto& [id, summary] : sessions->items()) {
            const auto time = summary_time(summary);
            (time && *time < before ? dropped : kept)[id] = summary;
        }
        if (dropped.empty()) {
            return;
        }
        document["sessions"] = std::move(kept);
        document["updated_at"] = started_at();
        WorkFile retained(work_ / "trade_sessions.retained.json");
        retained.write(json_document(document) + "\n");
        retained.finish();
        Json archive_document = Json::object();
        archive_document["schema_version"] = 1;
        archive_document["archived_at"] = started_at();
        archive_document["sessions"] = std::move(dropped);
        WorkFile archived(work_ / "trade_sessions.archived.json");
        archived.write(json_document(archive_document) + "\n");
        archived.finish();
        staged_.parts.push_back({archived.path(), member});
        staged_.replacements.push_back({source, retained.path()});
    }

    void stage_session_backups(const fs::path& folder) {
        if (!fs::is_directory(folder)) {
            return;
        }
        struct Backup {
            fs::path path;
            UtcTime modified;
        };
        std::vector<Backup> backups;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name.size() >= 13 && name.starts_with("session-") && name.ends_with(".json")) {
                backups.push_back({entry.path(), file_time(entry.path())});
            }
        }
        std::stable_sort(backups.begin(), backups.end(),
                         [](const Backup& a, const Backup& b) { return a.modified > b.modified; });
        const UtcTime before = cutoff(policy_.session_backup_retention_days);
        for (std::size_t place = 0; place < backups.size(); ++place) {
            const Backup& backup = backups[place];
            if (static_cast<std::int64_t>(place) >= policy_.session_backup_max_count || backup.modified < before) {
                staged_.parts.push_back({backup.path, "Data/Backups/" + backup.path.filename().string()});
                staged_.deletions.push_back(backup.path);
            }
        }
    }

    std::string archive_name() const {
        const auto day = std::chrono::floor<days>(start_);
        const std::chrono::year_month_day date(day);
        const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::seconds>(start_ - day));
        std::random_device random;
        char name[64];
        std::snprintf(name, sizeof name, "retention-%04d%02u%02u-%02d%02d%02d-%08x.zip", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()), static_cast<unsigned>(random()));
        return name;
    }

    fs::path write_archive() {
        const fs::path folder = root_ / DATA_DIR / ARCHIVE_DIRECTORY;
        create_directories_synced(folder);

        Json members = Json::array();
        std::uint64_t member_bytes = 0;
        for (const auto& part : staged_.parts) {
            members.push_back(part.name);
            member_bytes += fs::file_size(part.path);
        }
        Json manifest = Json::object();
        manifest["schema_version"] = 1;
        manifest["created_at"] = started_at();
        manifest["policy"] = policy_record_;
        manifest["members"] = std::move(members);
        const std::string manifest_text = json_document(manifest) + "\n";

        const fs::path building = work_ / "retention.zip";
        write_zip(building, manifest_text);
        if (hooks_.before_archive_move) {
            hooks_.before_archive_move();
        }
        const fs::path final_path = folder / archive_name();
        fs::rename(building, final_path);
        sync_directory(folder);
        if (hooks_.after_archive_written) {
            hooks_.after_archive_written();
        }
        report_["archive_path"] = final_path.string();
        report_["archived_files"] = staged_.parts.size();
        report_["archived_bytes"] = member_bytes;
        return final_path;
    }

    void write_zip(const fs::path& path, const std::string& manifest_text) const {
        int code = 0;
        zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (zip == nullptr) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            const std::string message = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw ZipError("cannot create " + path.string() + ": " + message);
        }
        const auto fail = [&](const std::string& what) {
            const std::string message = what + ": " + zip_strerror(zip);
            zip_discard(zip);
            throw ZipError(message);
        };
        const auto add = [&](const std::string& name, zip_source_t* source) {
            if (source == nullptr) {
                fail("cannot read member " + name);
            }
            const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                zip_source_free(source);
                fail("cannot add member " + name);
            }
            if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
                fail("cannot compress member " + name);
            }
        };
        add("retention-manifest.json", zip_source_buffer(zip, manifest_text.data(), manifest_text.size(), 0));
        for (const auto& part : staged_.parts) {
            add(part.name, zip_source_file(zip, part.path.c_str(), 0, -1));
        }
        if (zip_close(zip) != 0) {
            fail("cannot write " + path.string());
        }
        // The archive must be on disk before any source loses a line to it.
        std::FILE* written = std::fopen(path.c_str(), "abe");
        const bool synced = written != nullptr && sync_file_to_disk(written);
        if (written != nullptr) {
            std::fclose(written);
        }
        if (!synced) {
            throw_io("cannot sync archive", path);
        }
    }

    void apply_staged_changes() {
        std::uint64_t reclaimed = 0;
        Json& errors = report_["errors"];
        for (const auto& replacement : staged_.replacements) {
            try {
                const auto before = fs::file_size(replacement.source);
                fs::rename(replacement.prepared, replacement.source);
                sync_directory(replacement.source.parent_path());
                const auto after = fs::file_size(replacement.source);
                reclaimed += before > after ? before - after : 0;
            } catch (const std::exception& error) {
                errors.push_back("Failed to replace " + replacement.source.string() + ": " + error.what());
            }
            if (hooks_.after_replacement) {
                hooks_.after_replacement(replacement.source);
            }
        }
        for (const auto& path : staged_.deletions) {
            try {
                const auto size = fs::file_size(path);
                fs::remove(path);
                reclaimed += size;
            } catch (const std::exception& error) {
                errors.push_back("Failed to remove " + path.string() + ": " + error.what());
            }
        }
        report_["reclaimed_bytes"] = reclaimed;
    }

    std::uint64_t prune_expired_archives(const std::optional<fs::path>& current) {
        const fs::path folder = root_ / DATA_DIR / ARCHIVE_DIRECTORY;
        if (!fs::is_directory(folder)) {
            return 0;
        }
        struct Archive {
            fs::path path;
            UtcTime modified;
            std::uint64_t size;
        };
        std::vector<Archive> archives;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || !name.starts_with("retention-") || !name.ends_with(".zip") ||
                name.size() < 14 || (current && entry.path() == *current)) {
                continue;
            }
            archives.push_back({entry.path(), file_time(entry.path()), entry.file_size()});
        }
        std::stable_sort(archives.begin(), archives.end(),
                         [](const Archive& a, const Archive& b) { return a.modified < b.modified; });
        std::uint64_t total = current ? fs::file_size(*current) : 0;
        for (const auto& archive : archives) {
            total += archive.size;
        }
        const UtcTime before = cutoff(policy_.archive_retention_days);
        const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(policy_.archive_max_bytes, 0));
        std::uint64_t pruned = 0;
        for (const auto& archive : archives) {
            if (archive.modified >= before && total <= cap) {
                continue;
            }
            try {
                if (!fs::remove(archive.path)) {
                    throw fs::filesystem_error("cannot remove", archive.path,
                                               std::make_error_code(std::errc::no_such_file_or_directory));
                }
                total -= archive.size;
                pruned += archive.size;
            } catch (const std::exception& error) {
                report_["errors"].push_back("Failed to remove expired archive " + archive.path.string() + ": " +
                                            error.what());
            }
        }
        return pruned;
    }

    std::string started_at() const { return utc_iso_text(start_); }

    fs::path root_;
    UtcTime start_;
    Policy policy_;
    Json policy_record_;
    const RetentionHooks& hooks_;
    Json& report_;
    fs::path work_;
    Staged staged_;
};

}  // namespace

Json run_developer_data_retention(const std::optional<fs::path>& storage_root, const std::optional<UtcTime>& now,
                                  const Json& policy, const RetentionHooks& hooks) {
    const UtcTime start = now.value_or(utc_now());
    Json report = Json::object();
    report["enabled"] = false;
    report["started_at"] = utc_iso_text(start);
    report["archive_path"] = nullptr;
    report["archived_files"] = 0;
    report["archived_bytes"] = 0;
    report["reclaimed_bytes"] = 0;
    report["expired_archive_bytes"] = 0;
    report["errors"] = Json::array();
    try {
        const Json policy_record =
            policy.is_object() && !policy.empty() ? policy : Json(developer_data_retention_policy());
        const Policy resolved = read_policy(policy_record);
        report["enabled"] = resolved.enabled;
        if (!resolved.enabled) {
            return report;
        }
        const fs::path root = storage_root ? *storage_root : app_data_root(true);
        RetentionRun(root, start, resolved, policy_record, hooks, report).run();
    } catch (const std::exception& error) {
        report["errors"].push_back(failure_line(error));
    }
    report["completed_at"] = utc_now_iso();
    return report;
}

}  // namespace varnix
