#include "journal/trade_data_export.hpp"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <string_view>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "foundation/json_line.hpp"
#include "foundation/leftover_temporaries.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/writer_form.hpp"
#include "foundation/zip_archive.hpp"
#include "journal/journal_record.hpp"
#include "journal/legacy_migration.hpp"
#include "observation/price_source_comparison_stream.hpp"
#include "platform/contained_files.hpp"
#include "platform/file_sync.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_zip_extension(const fs::path& path) { return lower(path.extension().string()) == ".zip"; }

// A file that starts as a ZIP does: a local file header, or the end record of an empty archive.
bool looks_like_zip(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    if (!in.read(magic, sizeof magic)) return false;
    const std::string head(magic, sizeof magic);
    return head == std::string("PK\x03\x04", 4) || head == std::string("PK\x05\x06", 4);
}

using Json = nlohmann::ordered_json;

// Where a value's text goes: on one line (the journal's), or in the document form at a nesting
// level (a backup's records are at level 2).
struct Layout {
    bool indented = false;
};

std::string line_break(std::size_t level) { return "\n" + std::string(2 * level, ' '); }

void put_value(const Json& value, const Layout& layout, std::size_t level, const TextSink& out) {
    if (!layout.indented) {
        out(json_line(value));
        return;
    }
    // The document form's own line breaks, moved in for the level: strings hold no raw line break.
    std::string text = dump_json(value, json_document_format());
    const std::string indented = line_break(level);
    std::string laid;
    laid.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') {
            laid += indented;
        } else {
            laid += c;
        }
    }
    out(laid);
}

// An object or a list written member by member, as the writer lays them out.
class Container {
public:
    Container(char open, char close, const Layout& layout, std::size_t level, const TextSink& out)
        : open_(open), close_(close), layout_(layout), level_(level), out_(out) {}
    // Starts the next item; for an object, `key` is its key.
    void next(const std::string* key = nullptr) {
        if (layout_.indented) {
            out_(first_ ? std::string(1, open_) : std::string(","));
            out_(line_break(level_ + 1));
        } else {
            out_(first_ ? std::string(1, open_) : std::string(", "));
        }
        first_ = false;
        if (key != nullptr) {
            out_(json_line(Json(*key)));
            out_(": ");
        }
    }
    void finish() {
        if (first_) {
            out_(std::string{open_, close_});
        } else {
            out_(layout_.indented ? line_break(level_) + close_ : std::string(1, close_));
        }
    }
    std::size_t item_level() const { return level_ + 1; }

private:
    char open_;
    char close_;
    const Layout& layout_;
    std::size_t level_;
    const TextSink& out_;
    bool first_ = true;
};

// The members of an object in the writer's order (keys by code point).
std::vector<std::pair<const std::string*, const Json*>> sorted_members(const Json& object) {
    std::vector<std::pair<const std::string*, const Json*>> members;
    for (const auto& [key, value] : object.items()) members.emplace_back(&key, &value);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    return members;
}

// The members of `object` in the writer's order; `member` writes the ones it takes (true), the
// others are written as they stand.
template <class Member>
void put_object(const Json& object, const Layout& layout, std::size_t level, const TextSink& out, Member member) {
    Container container('{', '}', layout, level, out);
    for (const auto& [key, value] : sorted_members(object)) {
        container.next(key);
        if (!member(*key, *value, container.item_level())) put_value(*value, layout, container.item_level(), out);
    }
    container.finish();
}

// A price comparison snapshot of a session's end: each record with the parts it holds by
// reference written out, one record at a time, and its rows (held as a reference to the records)
// written as the rows of those records.
void put_comparisons(const Json& snapshot, const Layout& layout, std::size_t level, const TextSink& out) {
    static const Json none;
    const auto found = snapshot.find("records");
    const Json& records = found != snapshot.end() ? *found : none;
    const auto each_record = [&](std::size_t at, const auto& write) {
        Container list('[', ']', layout, at, out);
        if (records.is_array()) {
            PriceSourceComparisonRecordReader reader;
            for (const Json& record : records) {
                list.next();
                write(reader.next(record));
            }
        }
        list.finish();
    };
    put_object(snapshot, layout, level, out, [&](const std::string& key, const Json& value, std::size_t at) {
        if (key == "records" && value.is_array()) {
            each_record(at, [&](const Json& record) { put_value(record, layout, at + 1, out); });
            return true;
        }
        if (key == "chronological_rows" && !value.is_array()) {
            const bool of_records = value.is_object() && value.contains("rows_of") && value.at("rows_of") == "records";
            if (!of_records) {
                out("[]");
                return true;
            }
            each_record(at, [&](const Json& record) {
                put_value(price_source_comparison_row(record), layout, at + 1, out);
            });
            return true;
        }
        return false;
    });
}

// Whether a text in the writer's form can hold a reference: each form has its key, and such a
// text spells keys only as they are. Any other text is read to know.
bool may_hold_references(std::string_view text) {
    for (const std::string_view key : {"\"entry_of\"", "\"value_of\"", "\"same_as_record\"", "\"rows_of\""}) {
        if (text.find(key) != std::string_view::npos) return true;
    }
    return !is_writer_form(text);
}

// A member written anew (its records' references written out), in a temporary of the export's
// own beside the archive ("<archive>.<process>-<serial>.tmp", created exclusively) that carries the
// source's modification time and goes with the object.
class MemberFile {
public:
    MemberFile(const fs::path& archive, const fs::path& source)
        : source_(source), out_(create_own_temporary(archive, path_)) {}
    ~MemberFile() {
        if (out_ != nullptr) std::fclose(out_);
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    MemberFile(const MemberFile&) = delete;
    MemberFile& operator=(const MemberFile&) = delete;
    void write(std::string_view piece) {
        if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), out_) != piece.size()) fail();
        size_ += piece.size();
    }
    std::uint64_t size() const { return size_; }
    // What was written from `at` on is taken back.
    void rewind(std::uint64_t at) {
        if (::fseeko(out_, static_cast<off_t>(at), SEEK_SET) != 0) fail();
        size_ = at;
    }
    const fs::path& finish() {
        const bool flushed = std::fflush(out_) == 0 && ::ftruncate(::fileno(out_), static_cast<off_t>(size_)) == 0;
        const bool closed = std::fclose(std::exchange(out_, nullptr)) == 0;
        if (!flushed || !closed) fail();
        fs::last_write_time(path_, fs::last_write_time(source_));
        return path_;
    }

private:
    [[noreturn]] void fail() const {
        throw fs::filesystem_error("Unable to write a member of the trade-data export", path_,
                                   std::make_error_code(std::errc::io_error));
    }
    fs::path path_;
    fs::path source_;
    std::FILE* out_ = nullptr;
    std::uint64_t size_ = 0;
};

// Written out, a record's references may come to much more than its text: a line of many
// references to one large value would fill the disk. A session's end comes to about three times
// its line. Past this a record is exported as it stands (its references' form is the README's).
std::uint64_t values_limit(std::string_view text) {
    return std::max<std::uint64_t>(std::uint64_t{16} << 20, std::uint64_t{8} * text.size());
}

// Writes the record `text` holds with its references written out (in the writer's form), or `text`
// as it stands when it is in that form and holds none, is no record that can be read, or would
// outgrow values_limit.
void put_record_text(std::string_view text, std::optional<std::size_t> level, MemberFile& file) {
    if (may_hold_references(text)) {
        std::optional<Json> record;
        try {
            record = parse_json_lenient(text);
        } catch (const JsonParseError&) {
        }
        if (record && record->is_object()) {
            struct TooLarge {};
            const std::uint64_t start = file.size();
            const std::uint64_t limit = values_limit(text);
            try {
                _write_record_values(*record, [&](std::string_view piece) {
                    if (file.size() - start + piece.size() > limit) throw TooLarge{};
                    file.write(piece);
                }, level);
                return;
            } catch (const TooLarge&) {
                file.rewind(start);
            }
        }
    }
    file.write(text);
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw fs::filesystem_error("Unable to read a file for the trade-data export", path,
                                   std::make_error_code(std::errc::io_error));
    }
    return text;
}

// The journal, every line that holds references written out; the other lines as they stand.
void write_journal_values(const fs::path& journal, MemberFile& file) {
    const bool read = _visit_json_line_texts(journal, [&](std::string_view line) {
        put_record_text(line, std::nullopt, file);
        file.write("\n");
    });
    if (!read) {
        throw fs::filesystem_error("Unable to read the trade journal for the export", journal,
                                   std::make_error_code(std::errc::io_error));
    }
}

// A session backup ({"records": [...], "summary": ...} as the program writes it) whose records
// hold references: written again with them written out. Nothing for any other text, which is
// exported as it stands.
bool write_backup_values(std::string_view text, MemberFile& file) {
    const std::optional<std::vector<FormMember>> members = writer_form_members(text);
    const std::optional<std::vector<std::string_view>> records = json_member_list_items(text, "records");
    if (!members || members->empty() || !records) return false;
    bool first = true;
    for (const auto& [key, value] : *members) {
        file.write(first ? "{\n  " : ",\n  ");
        first = false;
        file.write(json_line(Json(std::string(key))));
        file.write(": ");
        if (key != "records") {
            file.write(value);
            continue;
        }
        if (records->empty()) {
            file.write("[]");
            continue;
        }
        bool first_record = true;
        for (const std::string_view record : *records) {
            file.write(first_record ? "[\n    " : ",\n    ");
            first_record = false;
            put_record_text(record, 2, file);
        }
        file.write("\n  ]");
    }
    file.write("\n}\n");
    return true;
}

// The failure's type name without its namespaces: "filesystem_error".
std::string failure_kind(const std::exception& error) {
    const std::string name = exception_type_name(error);
    const auto colons = name.rfind("::");
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

}  // namespace

void _write_record_values(const nlohmann::ordered_json& record, const TextSink& out, std::optional<std::size_t> level) {
    const Layout layout{level.has_value()};
    const std::size_t at = level.value_or(0);
    if (!record.is_object()) {
        put_value(record, layout, at, out);
        return;
    }
    put_object(record, layout, at, out, [&](const std::string& key, const Json& value, std::size_t inner) {
        if (key == "closed_card_acquisition") {
            put_value(closed_card_acquisition_of(record), layout, inner, out);
            return true;
        }
        if (key == "market_condition_post_trade") {
            put_value(market_condition_post_trade_of(record), layout, inner, out);
            return true;
        }
        if (key == "closed_card_attempt_history" && value.is_array()) {
            // One attempt read through at a time: many references to one value never stand side by side.
            Container list('[', ']', layout, inner, out);
            for (const Json& attempt : value) {
                list.next();
                put_value(closed_card_attempt_of(record, attempt), layout, inner + 1, out);
            }
            list.finish();
            return true;
        }
        if (key == "session_observation_evidence" && value.is_object()) {
            put_object(value, layout, inner, out, [&](const std::string& part, const Json& snapshot, std::size_t deeper) {
                if (part != "price_source_comparison_evidence" || !snapshot.is_object()) return false;
                put_comparisons(snapshot, layout, deeper, out);
                return true;
            });
            return true;
        }
        return false;
    });
}

std::string trade_data_archive_name(const JournalClock& clock) {
    const UtcTime now = clock ? clock() : utc_now();
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string(TRADE_DATA_ARCHIVE_PREFIX) + stamp + ".zip";
}

fs::path export_trade_data(const std::optional<fs::path>& destination, const StorageRoot& storage_root,
                           const JournalClock& clock) {
    const fs::path root = _storage_root(storage_root);
    // The archive holds what the journal holds: an import that cannot finish is told of, never the
    // export's failure.
    try {
        migrate_legacy_trade_journals(root, std::nullopt, clock);
    } catch (const std::exception& error) {
        log_app_event("trade_data_export_legacy_import_failed", "trade_data_export",
                      {{"error_type", failure_kind(error)}, {"error", error.what()}}, "WARNING");
    }
    const std::string name = trade_data_archive_name(clock);

    fs::path archive;
    if (!destination) {
        archive = root / EXPORT_DIR / name;
    } else if (is_zip_extension(*destination)) {
        archive = *destination;
    } else {
        fs::create_directories(*destination);
        archive = *destination / name;
    }
    if (archive.has_parent_path()) {
        fs::create_directories(archive.parent_path());
    }
    if (fs::exists(archive) && (!fs::is_regular_file(archive) || !looks_like_zip(archive))) {
        throw fs::filesystem_error("Refusing to replace a file that is not a ZIP archive", archive,
                                   std::make_error_code(std::errc::file_exists));
    }

    // Members by their place below the root: each is packed only when it is a regular file reached
    // without a link, so nothing outside the data folder goes into the archive.
    std::vector<std::string> members = {
        "Data/" + std::string(TRADE_JOURNAL_FILE),
        "Data/" + std::string(SESSION_SUMMARY_FILE),
        "Data/" + std::string(MIGRATION_MANIFEST_FILE),
    };
    const fs::path backups = data_location(root) / BACKUP_DIR;
    std::error_code listing_error;
    for (const fs::directory_entry& entry : fs::directory_iterator(backups, listing_error)) {
        const std::string file = entry.path().filename().string();
        if (file.ends_with(".json")) members.push_back("Data/" + std::string(BACKUP_DIR) + "/" + file);
    }
    const auto packed = [&](const std::string& member) {
        if (open_contained_file(root, member).is_open()) return true;
        std::error_code missing;
        if (fs::exists(fs::symlink_status(root / member, missing))) {
            write_operational_event("trade_data_export_member_skipped", "trade_data_export",
                                    Json{{"member", member},
                                         {"path", (root / member).string()},
                                         {"reason", "not a regular file of the data folder"}},
                                    nullptr, "WARNING", root / LOGS_DIR / std::string(OPERATIONAL_LOG_FILE));
        }
        return false;
    };

    fs::path temporary;
    std::fclose(create_own_temporary(archive, temporary));
    try {
        // The journal and the backups hold some values by reference; the archive holds each record
        // with them written out, so that it reads without the program.
        std::list<MemberFile> written;
        ZipArchiveWriter zip(temporary, "trade-data export");
        for (const std::string& member : members) {
            if (!packed(member)) continue;
            const fs::path path = root / member;
            if (member == "Data/" + std::string(TRADE_JOURNAL_FILE)) {
                MemberFile& file = written.emplace_back(archive, path);
                write_journal_values(path, file);
                zip.add_file(member, file.finish());
                continue;
            }
            if (member.starts_with("Data/" + std::string(BACKUP_DIR) + "/")) {
                const std::string text = file_text(path);
                if (may_hold_references(text)) {
                    MemberFile& file = written.emplace_back(archive, path);
                    if (write_backup_values(text, file)) {
                        zip.add_file(member, file.finish());
                        continue;
                    }
                }
            }
            zip.add_file(member, path);
        }
        zip.close();
        fs::rename(temporary, archive);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    return archive;
}

}  // namespace varnix
