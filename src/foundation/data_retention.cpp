#include "foundation/data_retention.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/app_paths.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/writer_form.hpp"
#include "platform/contained_files.hpp"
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

// Reads a regular file line by line, a line being its bytes up to and including "\n" (the last line
// may have none). Holds one line at a time: a line longer than MAX_JSON_LINE_BYTES is not held (its
// text is empty, too_long() tells it, and its offset and size are known, so it can still be copied
// from the file), and counted.
class LineReader {
public:
    explicit LineReader(const fs::path& path, std::uint64_t from = 0)
        : file_(open_regular_file(path)), buffer_(1 << 16), path_(path), position_(from), end_(from) {
        if (!file_.is_open()) {
            throw_io("cannot open for reading", path);
        }
    }

    bool next() {
        while (true) {
            line_.clear();
            newline_ = false;
            bool over = false;
            std::uint64_t taken = 0;
            while (!newline_) {
                if (at_ == held_) {
                    const long long got = file_.read_at(buffer_.data(), buffer_.size(), position_);
                    if (got < 0) throw_io("cannot read", path_);
                    if (got == 0) break;
                    position_ += static_cast<std::uint64_t>(got);
                    held_ = static_cast<std::size_t>(got);
                    at_ = 0;
                }
                const char* start = buffer_.data() + at_;
                const void* found = std::memchr(start, '\n', held_ - at_);
                const std::size_t length = found ? static_cast<std::size_t>(static_cast<const char*>(found) - start) : held_ - at_;
                if (!over && line_.size() + length > MAX_JSON_LINE_BYTES) {
                    over = true;
                    std::string().swap(line_);
                }
                if (!over) line_.append(start, length);
                newline_ = found != nullptr;
                at_ += length + (newline_ ? 1 : 0);
                taken += length + (newline_ ? 1 : 0);
            }
            if (taken == 0) return false;
            offset_ = end_;
            end_ += taken;
            too_long_ = over;
            if (over) ++long_lines_;
            return true;
        }
    }

    // Empty for a line too long to hold: it reads as a blank line, which counts as recent.
    const std::string& text() const { return line_; }
    bool too_long() const { return too_long_; }
    const fs::path& path() const { return path_; }
    std::uint64_t size() const { return end_ - offset_; }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t end() const { return end_; }
    bool has_newline() const { return newline_; }
    // Lines too long to hold so far.
    std::uint64_t long_lines() const { return long_lines_; }

private:
    ContainedFile file_;
    std::vector<char> buffer_;
    std::size_t at_ = 0;
    std::size_t held_ = 0;
    fs::path path_;
    std::uint64_t position_;  // where the next read starts
    std::string line_;
    bool newline_ = false;
    bool too_long_ = false;
    std::uint64_t offset_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t long_lines_ = 0;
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
    // A line too long to hold is copied from its file in pieces.
    void write_line(const LineReader& line);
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
    ContainedFile in = open_regular_file(source);
    if (!in.is_open()) {
        throw_io("cannot open for reading", source);
    }
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t at = begin; at < end;) {
        const long long got = in.read_at(buffer.data(), std::min<std::uint64_t>(end - at, buffer.size()), at);
        if (got <= 0) {
            throw_io("cannot read", source);
        }
        out.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
    }
}

void WorkFile::write_line(const LineReader& line) {
    if (line.too_long()) {
        copy_range(line.path(), line.offset(), line.end(), *this);
        return;
    }
    write(line.text());
    if (line.has_newline()) {
        write("\n");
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
std::optional<UtcTime> probed_line_time(const std::string& text) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
        return std::nullopt;
    }
    std::optional<UtcTime> time;
    TimestampProbe probe;
    // The fast probe covers standard JSON; the shared reader decides everything else (NaN words,
    // lone surrogates, a byte order mark), so both paths classify a line the same way.
    if (!text.starts_with("\xEF\xBB\xBF") && nlohmann::json::sax_parse(text, &probe)) {
        if (!probe.top_is_object || !probe.has_timestamp) {
            return std::nullopt;
        }
        time = parse_timestamp(probe.timestamp);
    } else {
        try {
            const Json value = parse_json_lenient(text);
            if (!value.is_object()) {
                return std::nullopt;
            }
            const auto found = value.find("timestamp");
            if (found == value.end()) {
                return std::nullopt;
            }
            time = parse_timestamp(*found);
        } catch (const JsonParseError&) {
            return std::nullopt;
        }
    }
    return time;
}

// What a structural look at a line (no validation) says of its top-level `timestamp`.
struct LineGlance {
    bool certain = true;         // false: an escaped key or value; only the full reader can tell
    std::optional<UtcTime> time;  // the last top-level `timestamp` as a time, when it reads as one
};

// Walks the line's structure once, skipping strings whole, to find its top-level `timestamp`. For
// a valid JSON object it finds what the full reader finds; for anything else what it finds is
// never trusted alone (see is_old_line).
LineGlance glance_line(std::string_view text) {
    LineGlance glance;
    std::size_t at = text.find_first_not_of(" \t\r");
    if (at == std::string_view::npos || text[at] != '{') {
        return glance;  // blank, not an object, or damaged: no time
    }
    int depth = 0;
    bool expect_key = false;
    bool at_timestamp = false;
    bool after_key = false;  // a top-level key was read; its value comes next
    const std::size_t size = text.size();
    while (at < size) {
        const char c = text[at];
        if (c == '"') {
            // The closing quote is the first one after the opening that no backslash escapes.
            std::size_t end = at + 1;
            bool escaped = false;
            while (true) {
                const void* found = end < size ? std::memchr(text.data() + end, '"', size - end) : nullptr;
                if (found == nullptr) return LineGlance{};
                const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
                std::size_t backslashes = 0;
                while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
                if (!escaped && std::memchr(text.data() + end, '\\', quote - end) != nullptr) escaped = true;
                end = quote;
                if (backslashes % 2 == 0) break;
                ++end;
            }
            const std::string_view content = text.substr(at + 1, end - at - 1);
            if (depth == 1 && expect_key) {
                if (escaped) glance.certain = false;
                at_timestamp = content == "timestamp";
                expect_key = false;
                after_key = true;
            } else if (depth == 1 && after_key) {
                if (at_timestamp) {
                    if (escaped) glance.certain = false;
                    glance.time = parse_iso_datetime(content);
                }
                after_key = false;
                at_timestamp = false;
            }
            at = end + 1;
            continue;
        }
        switch (c) {
            case '{':
            case '[':
                if (depth == 1 && after_key) {
                    if (at_timestamp) glance.time.reset();
                    after_key = false;
                    at_timestamp = false;
                }
                ++depth;
                expect_key = depth == 1 && c == '{';
                break;
            case '}':
            case ']':
                if (depth == 1 && after_key && at_timestamp) glance.time.reset();
                --depth;
                break;
            case ',':
                if (depth == 1) {
                    if (after_key && at_timestamp) glance.time.reset();  // a number, word or null
                    after_key = false;
                    at_timestamp = false;
                    expect_key = true;
                }
                break;
            case ':':
                break;
            default:
                break;
        }
        ++at;
    }
    return glance;
}

// is_old_line's answer, read fast: a line whose top-level time is recent (or that shows none) is
// recent whatever the rest of it holds, so only a line that looks old is read by the full reader.
bool is_old_line(const std::string& text, UtcTime cutoff) {
    const LineGlance glance = glance_line(text);
    if (glance.certain && (!glance.time || *glance.time >= cutoff)) {
        return false;
    }
    const std::optional<UtcTime> time = probed_line_time(text);
    return time && *time < cutoff;
}

// A time no later than the line's own top-level time, when it has one: the glance's, unless only
// the full reader can tell.
std::optional<UtcTime> line_time_bound(const std::string& text) {
    const LineGlance glance = glance_line(text);
    return glance.certain ? glance.time : probed_line_time(text);
}

// is_old_line and line_time_bound of one line from one look at it.
struct LineVerdict {
    bool old = false;
    std::optional<UtcTime> bound;
};
LineVerdict judge_line(const std::string& text, UtcTime cutoff) {
    const LineGlance glance = glance_line(text);
    if (glance.certain && (!glance.time || *glance.time >= cutoff)) return {false, glance.time};
    const std::optional<UtcTime> time = probed_line_time(text);
    return {time && *time < cutoff, glance.certain ? glance.time : time};
}

std::optional<UtcTime> earlier(const std::optional<UtcTime>& a, const std::optional<UtcTime>& b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// FNV-1a of bytes [begin, begin + length) of the file; nothing when they cannot all be read.
std::optional<std::uint64_t> range_digest(const fs::path& path, std::uint64_t begin, std::uint64_t length) {
    ContainedFile in = open_regular_file(path);
    if (!in.is_open()) return std::nullopt;
    std::string bytes(length, '\0');
    if (!in.read_exactly_at(bytes.data(), length, begin)) return std::nullopt;
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// What a run learnt of a source file, so that the next run can tell from the bytes added since
// (a JSON Lines file only grows by appends between runs) whether anything is due, without reading
// the rest. Kept in Data/retention_state.json; a lost or stale entry only costs
// one full read.
constexpr std::uint64_t kDigestBytes = 4096;
constexpr std::string_view kStateFile = "retention_state.json";
// Every archive's first member: what tells an archive of ours from a file planted at its name.
constexpr std::string_view kManifestMember = "retention-manifest.json";
// The journal's lines in an orders archive, and the session ends whole in a bulk archive.
constexpr std::string_view kJournalMember = "Data/trade_journal.archived.jsonl";
constexpr std::string_view kJournalBulkMember = "Data/trade_journal.session_ended.archived.jsonl";
// A few hundred bytes a source; anything near this is no state of ours.
constexpr std::uintmax_t kStateDocumentBytes = 16u << 20;

struct LineFacts {
    std::uint64_t size = 0;
    std::uint64_t lines = 0;
    std::optional<UtcTime> oldest;  // never later than the earliest time a line holds
};

std::string time_key(const std::optional<UtcTime>& time) { return time ? utc_iso_text(*time) : std::string(); }

std::optional<UtcTime> time_of_key(const Json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty()
               ? parse_iso_datetime(value.get_ref<const std::string&>())
               : std::nullopt;
}

std::int64_t modified_count(const fs::path& path) {
    return static_cast<std::int64_t>(fs::last_write_time(path).time_since_epoch().count());
}

UtcTime file_time(const fs::path& path) {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::file_clock::to_sys(fs::last_write_time(path)));
}

struct ArchivePart {
    fs::path path;
    std::string name;
    bool bulk = false;  // evidence bulk: goes into the run's bulk archive
};

std::optional<std::string_view> member_value(const std::vector<FormMember>& members, std::string_view key) {
    for (const auto& [name, value] : members) {
        if (name == key) return value;
    }
    return std::nullopt;
}

bool is_empty_list(std::string_view value) {
    const auto inner = value.find_first_not_of(" \t\n\r", 1);
    return inner != std::string_view::npos && value[inner] == ']';
}

// The orders archive's copy of a session's end line: its price comparisons (rows and records, the
// evidence bulk, which the bulk archive keeps in the whole line) emptied, every other byte as it
// stands. Nothing when the line is no such end record, holds no comparisons, or is not in the
// writer's form; the line is then archived whole with the orders.
std::optional<std::string> slimmed_end_line(std::string_view text) {
    // The writer's form quotes the event whole; a cheap test spares parsing every other line.
    if (text.find("\"session_ended\"") == std::string_view::npos) return std::nullopt;
    const std::optional<std::vector<FormMember>> members = writer_form_members(text);
    if (!members || member_value(*members, "journal_event") != std::optional<std::string_view>("\"session_ended\"")) {
        return std::nullopt;
    }
    const auto observation = member_value(*members, "session_observation_evidence");
    if (!observation || observation->front() != '{') return std::nullopt;
    const auto comparison = member_value(members_of_writer_form(*observation), "price_source_comparison_evidence");
    if (!comparison || comparison->front() != '{') return std::nullopt;
    std::vector<std::string_view> cuts;
    for (const auto& [key, value] : members_of_writer_form(*comparison)) {
        if ((key == "records" || key == "chronological_rows") && value.front() == '[' && !is_empty_list(value)) {
            cuts.push_back(value);
        }
    }
    if (cuts.empty()) return std::nullopt;
    std::sort(cuts.begin(), cuts.end(), [](std::string_view a, std::string_view b) { return a.data() < b.data(); });
    std::string slim;
    const char* at = text.data();
    for (const std::string_view cut : cuts) {
        slim.append(at, cut.data());
        slim += "[]";
        at = cut.data() + cut.size();
    }
    slim.append(at, text.data() + text.size());
    return slim;
}

struct Replacement {
    fs::path source;
    fs::path prepared;
};

struct Staged {
    std::vector<ArchivePart> parts;
    std::vector<Replacement> replacements;
    std::vector<fs::path> deletions;
};

// The size of `name` in `folder` when it is a regular file (reached without a link) that starts
// as every archive of ours does, with the manifest as its first member; nothing otherwise.
std::optional<std::uint64_t> retention_archive_size(const fs::path& folder, const std::string& name) {
    ContainedFile file = open_contained_file(folder, name);
    const auto identity = file.identity();
    if (!identity) return std::nullopt;
    char head[30 + kManifestMember.size()];
    if (!file.read_exactly_at(head, sizeof head, 0)) return std::nullopt;
    const auto name_length = static_cast<std::size_t>(static_cast<unsigned char>(head[26]) |
                                                      (static_cast<unsigned char>(head[27]) << 8));
    if (std::string_view(head, 4) != std::string_view("PK\x03\x04", 4) || name_length != kManifestMember.size() ||
        std::string_view(head + 30, kManifestMember.size()) != kManifestMember) {
        return std::nullopt;
    }
    return identity->size;
}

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
        if (auto stored = read_json_document(state_path(), kStateDocumentBytes); stored && stored->is_object()) {
            const auto sources = stored->find("sources");
            if (sources != stored->end() && sources->is_object()) known_ = *sources;
        }
        try {
            report_["removed_work_folders"] = remove_stale_work_folders();
            stage_and_apply();
        } catch (...) {
            remove_work_folder();
            throw;
        }
        remove_work_folder();
        save_state();
    }

private:
    void stage_and_apply() {
        stage_jsonl(root_ / LOGS_DIR / "operational_log.jsonl", "Logs/operational_log.archived.jsonl",
                    policy_.operational_log_retention_days, policy_.operational_log_max_bytes);
        stage_jsonl(root_ / DATA_DIR / "trade_journal.jsonl", std::string(kJournalMember),
                    policy_.trade_journal_retention_days, policy_.trade_journal_max_bytes,
                    std::string(kJournalBulkMember));
        stage_text_log(root_ / LOGS_DIR / "log_file.txt", "Logs/log_file.archived.txt", policy_.text_log_max_bytes);
        stage_session_summaries(root_ / DATA_DIR / "trade_sessions.json", "Data/trade_sessions.archived.json");
        stage_session_backups(root_ / DATA_DIR / "Backups");

        // Orders and evidence bulk go into two archives of one name, so the cap can prune the bulk
        // apart; both are in place before any source changes.
        std::vector<fs::path> written;
        if (!staged_.parts.empty()) {
            const std::string name = archive_name();
            std::optional<fs::path> orders;
            std::optional<fs::path> bulk;
            if (std::any_of(staged_.parts.begin(), staged_.parts.end(), [](const ArchivePart& p) { return !p.bulk; })) {
                orders = write_archive(false, name + ".zip");
                written.push_back(*orders);
            }
            if (std::any_of(staged_.parts.begin(), staged_.parts.end(), [](const ArchivePart& p) { return p.bulk; })) {
                bulk = write_archive(true, name + std::string(BULK_ARCHIVE_SUFFIX));
                written.push_back(*bulk);
            }
            if (hooks_.after_archive_written) hooks_.after_archive_written();
            std::uint64_t member_bytes = 0;
            for (const auto& part : staged_.parts) member_bytes += fs::file_size(part.path);
            report_["archive_path"] = (orders ? *orders : *bulk).string();
            report_["bulk_archive_path"] = bulk ? Json(bulk->string()) : Json();
            report_["archived_files"] = staged_.parts.size();
            report_["archived_bytes"] = member_bytes;
            apply_staged_changes();
        }
        report_["expired_archive_bytes"] = prune_expired_archives(written);
        // The facts of the files as they now are; a replacement that failed left its source as it
        // was, so its facts are not known and the next run reads it.
        for (auto& [source, facts] : pending_facts_) {
            if (fs::is_regular_file(source) && fs::file_size(source) == facts.size) remember_lines(source, facts);
        }
        for (auto& [source, oldest] : pending_document_facts_) {
            if (fs::is_regular_file(source)) remember_document(source, oldest);
        }
    }

    fs::path state_path() const { return root_ / DATA_DIR / std::string(kStateFile); }

    std::string state_key(const fs::path& source) const { return fs::relative(source, root_).generic_string(); }

    // The state is only a shortcut: a failure to keep it costs the next run one full read.
    void save_state() noexcept {
        try {
            if (learnt_.empty()) return;
            Json sources = known_.is_object() ? known_ : Json::object();
            for (auto& [key, value] : learnt_.items()) sources[key] = value;
            Json state = Json::object();
            state["schema_version"] = 1;
            state["sources"] = std::move(sources);
            fs::create_directories(state_path().parent_path());
            write_text_atomic(state_path(), json_document(state) + "\n");
        } catch (...) {
        }
    }

    void forget(const fs::path& source) {
        const std::string key = state_key(source);
        if (known_.is_object()) known_.erase(key);
        learnt_.erase(key);
    }

    // Remembers the facts of a JSON Lines file that ends in a whole line.
    void remember_lines(const fs::path& source, const LineFacts& facts) {
        forget(source);
        if (facts.size == 0) return;
        const std::uint64_t length = std::min(kDigestBytes, facts.size);
        const auto head = range_digest(source, 0, length);
        const auto end = range_digest(source, facts.size - length, length);
        const auto last = range_digest(source, facts.size - 1, 1);
        static const std::uint64_t newline_digest = (14695981039346656037ull ^ '\n') * 1099511628211ull;
        if (!head || !end || !last || *last != newline_digest) return;
        learnt_[state_key(source)] = Json{{"size", facts.size},
                                          {"lines", facts.lines},
                                          {"oldest", time_key(facts.oldest)},
                                          {"head", *head},
                                          {"end", *end}};
    }

    // The facts of a JSON Lines file from the last run's and the lines appended since; nothing when
    // they are not known or the file was changed otherwise than by appends.
    std::optional<LineFacts> known_lines(const fs::path& source) {
        if (!known_.is_object()) return std::nullopt;
        const auto entry = known_.find(state_key(source));
        if (entry == known_.end() || !entry->is_object()) return std::nullopt;
        try {
            const auto size = entry->at("size").get<std::uint64_t>();
            const std::uint64_t now = fs::file_size(source);
            if (size == 0 || now < size) return std::nullopt;
            const std::uint64_t length = std::min(kDigestBytes, size);
            if (range_digest(source, 0, length) != entry->at("head").get<std::uint64_t>() ||
                range_digest(source, size - length, length) != entry->at("end").get<std::uint64_t>()) {
                return std::nullopt;
            }
            LineFacts facts{now, entry->at("lines").get<std::uint64_t>(), time_of_key(entry->at("oldest"))};
            if (now > size) {
                LineReader added(source, size);
                while (added.next()) {
                    ++facts.lines;
                    facts.oldest = earlier(facts.oldest, line_time_bound(added.text()));
                }
                if (added.end() != now || added.long_lines() > 0) return std::nullopt;
            }
            return facts;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    void remember_document(const fs::path& source, const std::optional<UtcTime>& oldest) {
        forget(source);
        learnt_[state_key(source)] = Json{
            {"size", fs::file_size(source)}, {"modified", modified_count(source)}, {"oldest", time_key(oldest)}};
    }

    // The earliest summary time of the document as the last run left it, when it is unchanged since;
    // the outer nothing: not known.
    std::optional<std::optional<UtcTime>> known_document(const fs::path& source) {
        if (!known_.is_object()) return std::nullopt;
        const auto entry = known_.find(state_key(source));
        if (entry == known_.end() || !entry->is_object()) return std::nullopt;
        try {
            if (entry->at("size").get<std::uint64_t>() != fs::file_size(source) ||
                entry->at("modified").get<std::int64_t>() != modified_count(source)) {
                return std::nullopt;
            }
            return time_of_key(entry->at("oldest"));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    void report_progress(const fs::path& source, std::uint64_t done, std::uint64_t total) const {
        if (hooks_.progress) hooks_.progress(source.filename().string(), done, total);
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

    // A line too long to hold is not judged: it counts as recent (as any line whose time is not
    // read), is kept or archived whole by a copy from the file, and the run says so.
    void tell_long_lines(const fs::path& source, std::uint64_t count) {
        report_["errors"].push_back(failure_line(
            std::length_error(std::to_string(count) + " line(s) of " + source.string() + " longer than " +
                              std::to_string(MAX_JSON_LINE_BYTES) + " bytes counted as recent, unread")));
    }

    // Something at an archive's name that is no archive of ours (a link, a folder, a FIFO, a file
    // that is no retention ZIP) is neither counted nor removed.
    void leave_foreign_archive(const fs::path& path, const std::string& reason) {
        write_operational_event("retention_archive_left_alone", "data_retention",
                                Json{{"path", path.string()}, {"reason", reason}}, nullptr, "WARNING",
                                root_ / LOGS_DIR / std::string(OPERATIONAL_LOG_FILE));
    }

    // With a `bulk_member`, a session's end line goes to the orders member slimmed and whole to
    // that member of the bulk archive, so the archive cap can let go of the comparisons first.
    void stage_jsonl(const fs::path& source, const std::string& member, std::int64_t retention_days,
                     std::int64_t max_bytes, const std::optional<std::string>& bulk_member = std::nullopt) {
        if (!fs::is_regular_file(source)) {
            forget(source);
            return;
        }
        const UtcTime before = cutoff(retention_days);
        const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(max_bytes, 0));
        const auto minimum = static_cast<std::uint64_t>(std::max<std::int64_t>(policy_.journal_minimum_records, 0));

        // Nothing can be archived while every line is among the newest that always stay, or while
        // the file is within its cap (the recent tail is then every recent line) and no line is old.
        if (const std::optional<LineFacts> facts = known_lines(source)) {
            if (facts->lines <= minimum || (facts->size <= cap && (!facts->oldest || *facts->oldest >= before))) {
                remember_lines(source, *facts);
                return;
            }
        }
        const std::uint64_t total = fs::file_size(source);
        report_progress(source, 0, 2 * total);

        // First pass. The recent tail is a suffix of the recent lines, so it is known by where it
        // starts: a second reader trails the first and re-reads each line it drops from the tail.
        LineReader lead(source);
        LineReader trail(source);
        LineFacts facts;
        std::uint64_t line_count = 0;
        std::uint64_t tail_bytes = 0;
        std::uint64_t tail_lines = 0;
        std::uint64_t tail_start = 0;
        std::optional<std::uint64_t> first_old;
        std::optional<std::uint64_t> first_recent;
        std::uint64_t reported = 0;
        while (lead.next()) {
            ++line_count;
            const LineVerdict verdict = judge_line(lead.text(), before);
            facts.oldest = earlier(facts.oldest, verdict.bound);
            if (lead.end() - reported >= kProgressStep) {
                reported = lead.end();
                report_progress(source, reported, 2 * total);
            }
            if (verdict.old) {
                if (!first_old) first_old = line_count - 1;
                continue;
            }
            if (!first_recent) first_recent = line_count - 1;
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
        facts.size = lead.end();
        facts.lines = line_count;
        if (lead.long_lines() > 0) tell_long_lines(source, lead.long_lines());
        if (line_count == 0 || line_count <= minimum) {
            remember_lines(source, facts);
            return;  // every line is among the newest that always stay
        }
        // A line is archived when it comes before the newest `minimum` and is old or lies before the
        // tail; the tail starts past the first recent line only when it dropped that line.
        const std::uint64_t first_always_kept = line_count - minimum;
        if (!(first_old && *first_old < first_always_kept) &&
            !(tail_start > 0 && first_recent && *first_recent < first_always_kept)) {
            remember_lines(source, facts);
            return;
        }

        // Second pass: split the lines, unchanged and in order.
        WorkFile retained(work_ / (source.filename().string() + ".retained"));
        WorkFile archived(work_ / (source.filename().string() + ".archived"));
        std::optional<WorkFile> bulk;
        if (bulk_member) bulk.emplace(work_ / (source.filename().string() + ".bulk.archived"));
        std::uint64_t archived_bytes = 0;
        std::uint64_t bulk_bytes = 0;
        LineFacts kept;
        LineReader reader(source);
        for (std::uint64_t index = 0; reader.next(); ++index) {
            if (reader.end() - reported >= kProgressStep) {
                reported = reader.end();
                report_progress(source, total + reported, 2 * total);
            }
            const LineVerdict verdict = judge_line(reader.text(), before);
            const bool keep =
                index >= first_always_kept || (tail_lines > 0 && reader.offset() >= tail_start && !verdict.old);
            if (keep) {
                retained.write_line(reader);
                kept.size += reader.size();
                ++kept.lines;
                kept.oldest = earlier(kept.oldest, verdict.bound);
            } else {
                std::optional<std::string> slim;
                if (bulk && !reader.too_long()) slim = slimmed_end_line(reader.text());
                if (slim) {
                    archived.write(*slim);
                    if (reader.has_newline()) archived.write("\n");
                    bulk->write_line(reader);
                    bulk_bytes += reader.size();
                } else {
                    archived.write_line(reader);
                }
                archived_bytes += reader.size();
            }
        }
        retained.finish();
        archived.finish();
        if (bulk) bulk->finish();
        report_progress(source, 2 * total, 2 * total);
        if (archived_bytes == 0 || bulk_bytes == 0) {
            if (bulk) fs::remove(bulk->path());
        }
        if (archived_bytes == 0) {
            fs::remove(retained.path());
            fs::remove(archived.path());
            remember_lines(source, facts);
            return;
        }
        forget(source);
        pending_facts_.emplace_back(source, kept);
        staged_.parts.push_back({archived.path(), member});
        if (bulk_bytes > 0) staged_.parts.push_back({bulk->path(), *bulk_member, true});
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
        // Only sizes are taken here: a line too long to hold goes with the others.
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

    // A regular file only, of no more than a summary document can hold (about 1.1 KB a session):
    // a FIFO or a link to a device at its name never holds the start.
    static Json read_summaries(const fs::path& path) {
        constexpr std::uintmax_t kLargestDocument = 256u << 20;
        // Bytes that are not UTF-8 fail like any other damage: the file is left alone and the
        // remaining sources are still trimmed.
        std::optional<Json> document = read_json_document(path, kLargestDocument);
        return document && document->is_object() ? std::move(*document) : Json::object();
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
        const UtcTime before = cutoff(policy_.session_summary_retention_days);
        if (!fs::is_regular_file(source)) {
            forget(source);
        } else if (const auto oldest = known_document(source); oldest && (!*oldest || **oldest >= before)) {
            remember_document(source, *oldest);
            return;  // unchanged since the last run, and no summary is old enough yet
        }
        Json document = read_summaries(source);
        const auto sessions = document.find("sessions");
        if (sessions == document.end() || !sessions->is_object() || sessions->empty()) {
            if (fs::is_regular_file(source)) remember_document(source, std::nullopt);
            return;
        }
        Json kept = Json::object();
        Json dropped = Json::object();
        std::optional<UtcTime> oldest_kept;
        for (const auto& [id, summary] : sessions->items()) {
            const auto time = summary_time(summary);
            if (time && *time < before) {
                dropped[id] = summary;
            } else {
                kept[id] = summary;
                oldest_kept = earlier(oldest_kept, time);
            }
        }
        if (dropped.empty()) {
            remember_document(source, oldest_kept);
            return;
        }
        forget(source);
        pending_document_facts_.emplace_back(source, oldest_kept);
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
                staged_.parts.push_back({backup.path, "Data/Backups/" + backup.path.filename().string(), true});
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
        std::snprintf(name, sizeof name, "retention-%04d%02u%02u-%02d%02d%02d-%08x", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()), static_cast<unsigned>(random()));
        return name;
    }

    // Writes the staged parts of one kind (orders or bulk) as the archive `file_name`.
    fs::path write_archive(bool bulk, const std::string& file_name) {
        const fs::path folder = root_ / DATA_DIR / ARCHIVE_DIRECTORY;
        create_directories_synced(folder);

        std::vector<ArchivePart> parts;
        Json members = Json::array();
        for (const auto& part : staged_.parts) {
            if (part.bulk != bulk) continue;
            parts.push_back(part);
            members.push_back(part.name);
        }
        Json manifest = Json::object();
        manifest["schema_version"] = 1;
        manifest["created_at"] = started_at();
        manifest["policy"] = policy_record_;
        manifest["members"] = std::move(members);
        const std::string manifest_text = json_document(manifest) + "\n";

        const fs::path building = work_ / "retention.zip";
        write_zip(building, manifest_text, parts);
        if (hooks_.before_archive_move) {
            hooks_.before_archive_move();
        }
        const fs::path final_path = folder / file_name;
        fs::rename(building, final_path);
        sync_directory(folder);
        return final_path;
    }

    static void write_zip(const fs::path& path, const std::string& manifest_text, const std::vector<ArchivePart>& parts) {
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
            // The fastest deflate: a trim at start-up is waited for, and archives are rarely read.
            if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) != 0) {
                fail("cannot compress member " + name);
            }
        };
        add(std::string(kManifestMember), zip_source_buffer(zip, manifest_text.data(), manifest_text.size(), 0));
        for (const auto& part : parts) {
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

    // Deletes the older archives past their age, then, while the total is over the cap, the evidence
    // bulk before any orders: the older bulk archives oldest first, this run's bulk, and only then
    // the older orders archives oldest first. This run's orders archive always stays. An archive
    // without the bulk suffix (also every one from before the split) counts as orders.
    std::uint64_t prune_expired_archives(const std::vector<fs::path>& current) {
        const fs::path folder = root_ / DATA_DIR / ARCHIVE_DIRECTORY;
        if (!fs::is_directory(folder)) {
            return 0;
        }
        struct Archive {
            fs::path path;
            UtcTime modified;
            std::uint64_t size;
            bool bulk;
            bool current;
        };
        std::vector<Archive> archives;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("retention-") || !name.ends_with(".zip") || name.size() < 14) {
                continue;
            }
            // The entry itself, never what a link names: a link to a large file must not count.
            std::error_code kind_error;
            const fs::file_status kind = entry.symlink_status(kind_error);
            if (kind_error || !fs::is_regular_file(kind)) {
                leave_foreign_archive(entry.path(), fs::is_symlink(kind) ? "a link" : "not a regular file");
                continue;
            }
            const std::optional<std::uint64_t> size = retention_archive_size(folder, name);
            if (!size) {
                leave_foreign_archive(entry.path(), "not a retention archive");
                continue;
            }
            const bool ours = std::find(current.begin(), current.end(), entry.path()) != current.end();
            archives.push_back({entry.path(), file_time(entry.path()), *size, name.ends_with(BULK_ARCHIVE_SUFFIX), ours});
        }
        std::stable_sort(archives.begin(), archives.end(),
                         [](const Archive& a, const Archive& b) { return a.modified < b.modified; });
        std::uint64_t total = 0;
        for (const auto& archive : archives) {
            total += archive.size;
        }
        const UtcTime before = cutoff(policy_.archive_retention_days);
        const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(policy_.archive_max_bytes, 0));
        std::uint64_t pruned = 0;
        std::vector<bool> gone(archives.size(), false);
        const auto remove = [&](std::size_t index) {
            const Archive& archive = archives[index];
            gone[index] = true;  // tried once, whatever the outcome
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
        };
        for (std::size_t i = 0; i < archives.size(); ++i) {
            if (!archives[i].current && archives[i].modified < before) remove(i);
        }
        const auto prune_while_over = [&](const std::function<bool(const Archive&)>& chosen) {
            for (std::size_t i = 0; i < archives.size() && total > cap; ++i) {
                if (!gone[i] && chosen(archives[i])) remove(i);
            }
        };
        prune_while_over([](const Archive& a) { return a.bulk && !a.current; });
        prune_while_over([](const Archive& a) { return a.bulk && a.current; });
        prune_while_over([](const Archive& a) { return !a.bulk && !a.current; });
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
    Json known_ = Json::object();   // the facts the last run left, by source
    Json learnt_ = Json::object();  // the facts this run found
    std::vector<std::pair<fs::path, LineFacts>> pending_facts_;
    std::vector<std::pair<fs::path, std::optional<UtcTime>>> pending_document_facts_;
    static constexpr std::uint64_t kProgressStep = 8u << 20;
};

// Hands the whole lines of bytes fed piece by piece to a visitor, trimmed; one longer than the limit
// is dropped as it comes, never held whole.
class ArchivedLineSplitter {
public:
    ArchivedLineSplitter(const std::function<void(std::string_view)>& visit, std::size_t max_line_bytes)
        : visit_(visit), max_(max_line_bytes) {}

    void feed(std::string_view bytes) {
        while (!bytes.empty()) {
            if (skipping_) {
                const std::size_t end = next_line_break(bytes, 0);
                if (end == std::string_view::npos) return;
                skipping_ = false;
                bytes.remove_prefix(end + 1);
                continue;
            }
            const std::size_t last = last_line_break(bytes);
            if (last == std::string_view::npos) {
                held_.append(bytes);
                if (held_.size() > max_) {
                    std::string().swap(held_);
                    skipping_ = true;
                }
                return;
            }
            held_.append(bytes.substr(0, last + 1));
            visit_held();
            bytes.remove_prefix(last + 1);
        }
    }
    void finish() {
        if (!skipping_) visit_held();
    }

private:
    void visit_held() {
        visit_json_line_texts(held_, [&](std::string_view line) {
            if (line.size() <= max_) visit_(line);
        });
        held_.clear();
    }
    const std::function<void(std::string_view)>& visit_;
    std::size_t max_;
    std::string held_;
    bool skipping_ = false;
};

[[noreturn]] void throw_unreadable_archive(const fs::path& path) {
    throw fs::filesystem_error("Unable to read the retention archive to its end", path,
                               std::make_error_code(std::errc::io_error));
}

void visit_archive_journal_lines(const fs::path& folder, const std::string& name,
                                 const std::function<void(std::string_view)>& visit, std::size_t max_line_bytes) {
    const fs::path path = folder / name;
    ContainedFile file = open_contained_file(folder, name);
    if (!file.is_open()) throw_unreadable_archive(path);
    int code = 0;
    zip_t* zip = zip_fdopen(file.handle(), ZIP_RDONLY, &code);
    if (zip == nullptr) throw_unreadable_archive(path);
    file.release();  // the archive closes it
    struct Discard {
        zip_t* zip;
        ~Discard() { zip_discard(zip); }
    } discard{zip};
    std::vector<char> buffer(1 << 20);
    for (const std::string_view member : {kJournalMember, kJournalBulkMember}) {
        const zip_int64_t index = zip_name_locate(zip, std::string(member).c_str(), 0);
        if (index < 0) continue;
        zip_file_t* read = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
        if (read == nullptr) throw_unreadable_archive(path);
        ArchivedLineSplitter lines(visit, max_line_bytes);
        zip_int64_t got = 0;
        try {
            while ((got = zip_fread(read, buffer.data(), buffer.size())) > 0) {
                lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            }
            lines.finish();
        } catch (...) {
            zip_fclose(read);
            throw;
        }
        if (zip_fclose(read) != 0 || got < 0) throw_unreadable_archive(path);
    }
}

}  // namespace

void visit_archived_journal_lines(const fs::path& storage_root, const std::function<void(std::string_view)>& visit,
                                  std::size_t max_line_bytes) {
    const fs::path folder = storage_root / DATA_DIR / ARCHIVE_DIRECTORY;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) return;
    std::vector<std::string> names;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.starts_with("retention-") && name.ends_with(".zip") && name.size() >= 14) names.push_back(name);
    }
    if (error) throw fs::filesystem_error("Unable to list the retention archives", folder, error);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // A planted file at an archive's name holds nothing a run moved.
        if (!retention_archive_size(folder, name)) continue;
        visit_archive_journal_lines(folder, name, visit, max_line_bytes);
    }
}

std::optional<std::string> archived_journal_line(std::string_view line) { return slimmed_end_line(line); }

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
