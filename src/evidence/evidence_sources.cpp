/*
 * Reads what a trading program persisted (journal, session backups, operational log, session
 * index, diagnostic zip) and works out which sessions exist and where their reports go.
 * source_paths fixes the locations, and the readers pass each line through a cheap text filter
 * before parsing it; the collect functions cut large files at line breaks to read them in
 * parallel. read_persisted_sources gathers whole records, or small outlines whose full text stays
 * in its file and is found again by the record's address in memory. SessionDiscovery folds
 * session_started records into candidates, newest first, and check_still_newest compares a
 * selection with such a list.
 */
#include "evidence/evidence_sources.hpp"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <tuple>

#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/values.hpp"
#include "foundation/writer_form.hpp"
#include "journal/journal_store.hpp"
#include "platform/app_data.hpp"
#include "platform/byte_search.hpp"
#include "platform/contained_files.hpp"
#include "platform/parallel_reads.hpp"

namespace varnix::evidence {

namespace fs = std::filesystem;

std::string message::session_not_found(std::string_view requested_id) {
    return "No legitimate persisted session_started record exists for '" + std::string(requested_id) + "'.";
}

// Throws when the executable's own path is unknown. _output_path and runtime_output_path ask for
// this folder just when they build a default name, so an explicitly named output still works then.
fs::path RUNTIME_EVIDENCE_DIR() {
    const auto executable = executable_path();
    if (!executable) {
        throw std::runtime_error(
            "The folder of the evidence tool cannot be determined; name the report's path explicitly.");
    }
    return executable->parent_path() / RUNTIME_EVIDENCE_DIR_NAME;
}

bool is_set(const Json& value) { return truthy(value); }

// Gives a reference in every case, so calls can be chained without checks: a record that is no
// object and a missing key both yield one shared static null. A caller therefore cannot tell a
// missing key from a stored null. The reference is good for as long as the record is neither
// changed nor destroyed.
const Json& field(const Json& record, std::string_view key) {
    static const Json null_value;
    if (!record.is_object()) {
        return null_value;
    }
    const auto found = record.find(key);
    return found == record.end() ? null_value : *found;
}

Json runtime_identity(const Json& record) {
    const auto id = record_runtime_id(record);
    return id ? Json(*id) : Json();
}

// Takes a string with or without blanks around it; another JSON type or a blank text gives
// nothing. Each 'Z' is spelled out as an offset before the ISO parser sees the text, so
// "03:04:05Z" becomes "03:04:05+00:00".
std::optional<UtcTime> _parse_timestamp(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    std::string_view text = value.get_ref<const std::string&>();
    // The cast matters: std::isspace is undefined for a negative char, which a byte of a non-ASCII
    // character can be.
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) {
        return std::nullopt;
    }
    std::string normalised;
    // One 'Z' grows from one character to six, hence room for five more.
    normalised.reserve(text.size() + 5);
    for (const char c : text) {
        if (c == 'Z') {
            normalised += "+00:00";
        } else {
            normalised += c;
        }
    }
    return parse_iso_datetime(normalised);
}

Json _utc_iso(const std::optional<UtcTime>& instant) {
    return instant ? Json(utc_iso_text(*instant)) : Json();
}

bool is_plain_name_token(std::string_view text) {
    if (text.empty() || text.size() > 128 || text.front() == '.') {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

fs::path _storage_root(const OptionalPath& storage_root) {
    return storage_root ? *storage_root : app_data_root(false);
}

// With an explicit root every path, the operational log's too, lies below it. Without one the
// log's place comes from logs_path instead, so it need not lie below paths.root; contained_parts
// then opens it from its own folder.
SourcePaths source_paths(const OptionalPath& storage_root) {
    const fs::path root = _storage_root(storage_root);
    SourcePaths paths;
    paths.root = root;
    paths.journal = root / DATA_DIR / TRADE_JOURNAL_FILE;
    paths.backups = root / DATA_DIR / BACKUP_DIR;
    paths.session_index = root / DATA_DIR / SESSION_SUMMARY_FILE;
    paths.operational_log =
        storage_root ? root / LOGS_DIR / OPERATIONAL_LOG_FILE : logs_path({fs::path(OPERATIONAL_LOG_FILE)});
    paths.diagnostic_report = root / "DiagnosticReports" / "varnix-diagnostic-report.zip";
    return paths;
}

// Taken by value so the records can be moved into the array one by one; a caller that passes its
// list with std::move pays for no copy.
Json records_json(Records records) {
    Json list = Json::array();
    for (Json& record : records) list.push_back(std::move(record));
    return list;
}

namespace {

// `path` below `root` as names to walk; outside it (or without a root), below its own folder.
std::pair<fs::path, fs::path> contained_parts(const fs::path& root, const fs::path& path) {
    if (!root.empty()) {
        // A purely textual comparison that touches no disk. With root /a, the path /a/Logs/x gives
        // {/a, Logs/x}; /b/x gives a relative path that starts with "..", and /a itself gives ".",
        // so both of these fall through to their own folder.
        const fs::path relative = path.lexically_relative(root);
        if (!relative.empty() && *relative.begin() != ".." && relative != ".") return {root, relative};
    }
    return {path.parent_path(), path.filename()};
}

ContainedFile open_source(const fs::path& root, const fs::path& path) {
    const auto [folder, relative] = contained_parts(root, path);
    return open_contained_file(folder, relative);
}

}  // namespace

namespace {

// One word as a whole JSON string: the word between its quotes.
class QuotedWord {
public:
    explicit QuotedWord(std::string_view word) : quoted_("\"" + std::string(word) + "\"") {}
    bool in(std::string_view text) const { return find_bytes(text, quoted_) != std::string_view::npos; }

private:
    std::string quoted_;
};

}  // namespace

// Builds a filter that may let too much through but does not lose a line that spells one of the
// ids as a JSON string. If any id is not a plain token it could be escaped in other ways, so the
// filter then passes every line. With an empty list just the lines with a printable escape pass.
LineFilter may_name_any(const std::vector<std::string>& ids) {
    const bool plain = std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return is_plain_name_token(id); });
    if (!plain) return [](std::string_view) { return true; };
    // Quoted, so a key that merely begins with the word ("session_started_at") passes nothing.
    auto words = std::make_shared<std::vector<QuotedWord>>();
    for (const std::string& id : ids) words->emplace_back(id);
    // The list is held by a shared pointer: a std::function may be copied, and all copies then use
    // the same words, independent of the caller's `ids`.
    return [words](std::string_view text) {
        for (const QuotedWord& word : *words) {
            if (word.in(text)) return true;
        }
        return has_printable_ascii_escape(text);
    };
}

// A false answer is a firm no for a plain word; a true one means the text is worth parsing, since
// the word may stand anywhere in it or merely be spelled with escapes.
bool may_hold_json_text(std::string_view text, std::string_view word) {
    return QuotedWord(word).in(text) || has_printable_ascii_escape(text);
}

bool has_printable_ascii_escape(std::string_view text) {
    // \u0020 to \u007F: what can spell a character of a plain word.
    for (std::size_t at = text.find("\\u00"); at != std::string_view::npos; at = text.find("\\u00", at + 1)) {
        if (at + 4 < text.size() && text[at + 4] >= '2' && text[at + 4] <= '7') return true;
    }
    return false;
}

namespace {

// Strict UTF-8: no overlong form, no surrogate, nothing beyond U+10FFFF.
bool is_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Thirty-two, then eight ASCII bytes at a time: nearly every line is ASCII, escapes and all.
        if (i + 32 <= size) {
            std::uint64_t words[4];
            std::memcpy(words, bytes + i, 32);
            // A byte outside ASCII has its top bit set, and the mask picks that bit from all eight
            // bytes of a word. Or-ing four words first needs one test for 32 bytes. The memcpy
            // allows any alignment, which a cast pointer would not.
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0) {
                i += 32;
                continue;
            }
        }
        if (i + 8 <= size) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        // `low` is the smallest code point that needs this many bytes. The bytes C0 AF would
        // decode to 0x2F, below 0x80, and are refused as overlong; E2 82 AC decodes to 0x20AC,
        // above 0x800, and passes.
        std::size_t length = 0;
        std::uint32_t low = 0;
        std::uint32_t cp = 0;
        if ((bytes[i] & 0xE0) == 0xC0) {
            length = 2, low = 0x80, cp = bytes[i] & 0x1F;
        } else if ((bytes[i] & 0xF0) == 0xE0) {
            length = 3, low = 0x800, cp = bytes[i] & 0x0F;
        } else if ((bytes[i] & 0xF8) == 0xF0) {
            length = 4, low = 0x10000, cp = bytes[i] & 0x07;
        } else {
            return false;
        }
        if (i + length > size) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        // The four-byte pattern can hold values up to 0x1FFFFF, so the upper bound has to be
        // tested after decoding; the surrogate range fits the three-byte pattern and is excluded
        // here as well.
        if (cp < low || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace

// A look, not a parse: "{x}" passes. LineTaker uses it to judge lines the filter kept from the
// parser, where parsing them just for the count would undo the saving. The size test also keeps
// front() and back() off an empty line.
bool looks_like_whole_record(std::string_view line) {
    return line.size() >= 2 && line.front() == '{' && line.back() == '}' && is_utf8(line);
}

// Reads one file from start to end on the calling thread, so `visit` gets the records in file
// order. A file that cannot be opened gives a default LineReading, whose `opened` was not set
// here. The visitor may move from the record; the text is a view into the read buffer and ends
// with the call.
LineReading visit_source_records(const fs::path& root, const fs::path& path, const LineFilter& parse,
                                 const std::function<void(Json& record, std::string_view text)>& visit,
                                 std::size_t max_line_bytes, bool count_unparsed) {
    ContainedFile file = open_source_file(root, path);
    if (!file.is_open()) return {};
    return visit_file_records(file, 0, parse, visit, max_line_bytes, count_unparsed).reading;
}

// Like visit_source_records, but in parts read side by side. `parse` and `keep` are called from
// several threads at once when the file is large enough to be cut, so they must not change shared
// state without a lock. The kept records still come out in file order, appended to what `kept`
// already holds.
LineReading collect_source_records(const fs::path& root, const fs::path& path, const LineFilter& parse,
                                   const std::function<bool(const Json& record)>& keep, Records& kept,
                                   std::size_t max_line_bytes, bool count_unparsed) {
    ContainedFile file = open_source_file(root, path);
    if (!file.is_open()) return {};
    const auto identity = file.identity();
    // Without an identity the size counts as 0, which makes line_parts return a single start and
    // the file is read in one piece.
    const std::vector<std::uint64_t> starts = line_parts(file, 0, identity ? identity->size : 0);
    struct Part {
        Records records;
        LineReading reading;
    };
    std::vector<Part> parts(starts.size());
    run_in_parallel(parts.size(), [&](std::size_t i) {
        Records& records = parts[i].records;
        const auto take = [&](Json& record, std::string_view) {
            if (keep(record)) records.push_back(std::move(record));
        };
        // A part ends where the next one starts, directly behind a line break, so no line is split
        // or read twice. The last part has no bound and also takes what was appended after the
        // size was asked for.
        const std::uint64_t to = i + 1 < starts.size() ? starts[i + 1] : TO_THE_END;
        parts[i].reading =
            visit_file_records(file, starts[i], parse, take, max_line_bytes, count_unparsed, {}, to).reading;
    });
    LineReading reading;
    reading.opened = true;
    // Joined in part order, not in the order the threads finished. The part that failed still
    // gives what it read before the failure; the later parts are thrown away, so the result is
    // what one reader from the front would have got.
    for (Part& part : parts) {
        reading.unreadable_lines += part.reading.unreadable_lines;
        reading.complete = part.reading.complete;
        std::move(part.records.begin(), part.records.end(), std::back_inserter(kept));
        Records().swap(part.records);
        if (!reading.complete) break;  // a read failure ends the reading there
    }
    return reading;
}

namespace {

// The filter, the parse and the visit of one line, as every reading takes it.
struct LineTaker {
    // The members are references to the caller's objects, so a LineTaker must not outlive the call
    // that made it.
    const LineFilter& parse;
    const std::function<void(Json& record, std::string_view text)>& visit;
    bool count_unparsed;
    LineReading& reading;

    void take(std::string_view text) const {
        // An empty `parse` means each line is parsed. A filter may also do the work itself and
        // return false to keep the line from the parser; the outline readers and
        // visit_indexed_records use it that way.
        if (parse && !parse(text)) {
            // Not parsed: still told apart from a torn, foreign or damaged line by its look.
            if (count_unparsed && !looks_like_whole_record(text)) ++reading.unreadable_lines;
            return;
        }
        if (auto record = parse_json_object_line(text)) {
            visit(*record, text);
        } else {
            ++reading.unreadable_lines;
        }
    }
};

}  // namespace

ContainedFile open_source_file(const fs::path& root, const fs::path& path) { return open_source(root, path); }

// Reads the bytes from `from` up to `to` and hands over each line. Both bounds should lie at the
// start of a line, as line_parts gives them. result.end is where a later reading can go on. The
// loop keeps one rule: `base` is the file offset of buffer[0], and `held` counts the bytes that
// are valid from there.
FileReading visit_file_records(ContainedFile& file, std::uint64_t from, const LineFilter& parse,
                               const std::function<void(Json& record, std::string_view text)>& visit,
                               std::size_t max_line_bytes, bool count_unparsed, const LineObserver& look,
                               std::uint64_t to) {
    FileReading result;
    LineReading& reading = result.reading;
    reading.opened = true;
    const LineTaker taker{parse, visit, count_unparsed, reading};
    std::uint64_t base = from;  // the file offset of the buffer's first byte
    const char* buffer_start = nullptr;
    const auto take_line = [&](std::string_view text) {
        // `look` runs before the filter, so it can note the offset of a line for the filter or
        // visitor that gets the same line next. The text lies inside the buffer, so its distance
        // from the buffer's start plus `base` is its place in the file.
        if (look) look(text, base + static_cast<std::uint64_t>(text.data() - buffer_start));
        taker.take(text);
    };
    // One buffer read into directly: the unfinished last line of a piece moves to its front and
    // the next piece follows it. A line that outgrows the bound is dropped as it streams past.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::string buffer(kPiece, '\0');
    std::size_t held = 0;
    bool skipping = false;  // inside a line already dropped as too long
    while (true) {
        // Leaves at least half a piece of room for each read. With a 1 MiB buffer and 600 KiB
        // held, 424 KiB would be free, so it grows to 2 MiB. Growing may move the data, which is
        // why buffer_start is taken anew in each round.
        if (buffer.size() - held < kPiece / 2) buffer.resize(buffer.size() * 2);
        buffer_start = buffer.data();
        const std::uint64_t at = base + held;
        // The read stops at `to`. The inner min keeps the unsigned subtraction from wrapping once
        // `at` has reached or passed it; the room is then 0, and the bound is treated just like
        // the end of the file.
        const auto room =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - held, to - std::min(at, to)));
        const long long got = room == 0 ? 0 : file.read_at(buffer.data() + held, room, at);
        // `complete` is not set on this way out, which tells the callers that the reading broke
        // off. `base` is the start of the unfinished line, so a later reading from there meets it
        // whole.
        if (got < 0) {
            result.end = base;
            return result;  // the unfinished last line is dropped
        }
        const std::size_t before = held;
        held += static_cast<std::size_t>(got);
        std::string_view text(buffer.data(), held);
        if (skipping) {
            // The search for the end of the dropped line begins at the newly read bytes. Without a
            // break the whole buffer still belongs to that line and is let go, with `base` moved
            // on so that offsets stay right.
            const std::size_t end = next_line_break(text, before);
            if (end == std::string_view::npos) {
                base += held;
                held = 0;
                if (got == 0) break;
                continue;
            }
            skipping = false;
            // The break itself stays at the front of the view, so the dropped line's last bytes
            // are cut off and what follows begins on a new line.
            text.remove_prefix(end);
        }
        if (got == 0) {
            // The last line is handed over even without a break, yet it is left out of result.end.
            // For a file "A\nB" the first read visits A and sets base to 2; the next read gives 0
            // bytes, B is visited, and the end is 2. Whoever continues from there sees B a second
            // time, so stored offsets need a check against the end.
            visit_json_line_texts(text, take_line);
            // An unfinished last line is not behind the end: it may yet be finished.
            const std::size_t last_break = last_line_break(text);
            // The number of bytes cut off the front of the buffer after a skipped line; it must be
            // added because last_break counts from the start of the shortened view.
            const auto done = static_cast<std::size_t>(text.data() - buffer.data());
            reading.complete = true;
            result.end = base + (last_break == std::string_view::npos ? done : done + last_break + 1);
            return result;
        }
        // Whole lines are handed over up to the last break in the buffer; the rest waits for the
        // next read. Without a break nothing is visited in this round and the line goes on
        // growing.
        const std::size_t cut = last_line_break(text);
        std::size_t kept_from = 0;
        if (cut != std::string_view::npos) {
            visit_json_line_texts(text.substr(0, cut + 1), take_line);
            kept_from = static_cast<std::size_t>(text.data() - buffer.data()) + cut + 1;
        } else {
            kept_from = static_cast<std::size_t>(text.data() - buffer.data());
        }
        // The regions can overlap, so memmove and not memcpy. The views given to `look` and
        // `visit` lose their content here.
        std::memmove(buffer.data(), buffer.data() + kept_from, held - kept_from);
        held -= kept_from;
        base += kept_from;
        // What is held now is a single unfinished line. It is counted once, here, and not again
        // while its remainder streams past. `base` jumps over the dropped bytes, and the buffer
        // shrinks to one piece so that one huge line does not keep its memory for the rest of the
        // file.
        if (held > max_line_bytes) {
            ++reading.unreadable_lines;
            skipping = true;
            base += held;
            held = 0;
            buffer.resize(kPiece);
            buffer.shrink_to_fit();
        }
    }
    // Reached when the reading ends inside a dropped line. Nothing more can come of that line, so
    // the end lies behind it.
    reading.complete = true;
    result.end = base;
    return result;
}

// Gives the offsets at which parallel readers can start: `from` first, then places directly behind
// a line break, strictly rising and below `size`. Fewer parts than wanted are fine, since each
// reader goes on to the next start.
std::vector<std::uint64_t> line_parts(ContainedFile& file, std::uint64_t from, std::uint64_t size) {
    // Parts below a few megabytes cost more to start than they save.
    constexpr std::uint64_t kLeast = std::uint64_t{8} << 20;
    std::vector<std::uint64_t> starts{from};
    const std::uint64_t span = size > from ? size - from : 0;
    // With 8 MiB as the least part, a span of 20 MiB gives 20 / 8 = 2 parts with the even cut at
    // 10 MiB, and a span below 16 MiB stays in one piece.
    const std::uint64_t count = std::min<std::uint64_t>(parallel_file_readers(), span / kLeast);
    if (count <= 1) return starts;
    const std::uint64_t step = span / count;
    std::string window(std::size_t{64} << 10, '\0');
    for (std::uint64_t k = 1; k < count; ++k) {
        // The first line break at or after the even cut, looked for no further than the next cut.
        std::uint64_t at = std::max(from + k * step, starts.back() + 1);
        const std::uint64_t limit = std::min(from + (k + 1) * step, size);
        while (at < limit) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), limit - at));
            const long long got = file.read_at(window.data(), want, at);
            // A failed or short file ends the search, and the starts found so far still cover the
            // whole file because the last part is open-ended.
            if (got <= 0) return starts;
            const std::size_t found =
                next_line_break(std::string_view(window.data(), static_cast<std::size_t>(got)), 0);
            if (found != std::string_view::npos) {
                // A break that is the file's last byte starts no line, so it makes no part. If no
                // break turns up before the next cut, this round adds nothing and the part before
                // it simply grows.
                if (at + found + 1 < size) starts.push_back(at + found + 1);
                break;
            }
            at += static_cast<std::uint64_t>(got);
        }
    }
    return starts;
}

// Calls work(0) to work(count - 1) and returns when all of them are done. The first share runs on
// the calling thread, so a count of 1 starts no thread and a count of 0 does nothing. If several
// shares throw, the one with the lowest index is thrown on and the other exceptions are dropped; a
// failure does not stop the other shares.
void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::vector<std::exception_ptr> failures(count);
    const auto run = [&](std::size_t i) {
        try {
            work(i);
        } catch (...) {
            // An exception that leaves a thread's function ends the program, so it is carried over
            // in a slot of its own; no two threads write the same slot.
            failures[i] = std::current_exception();
        }
    };
    {
        // The jthreads join when this block ends. That must happen before the failures are looked
        // at, and before `run` and `failures` go out of scope, since the threads use both by
        // reference.
        std::vector<std::jthread> threads;
        for (std::size_t i = 1; i < count; ++i) threads.emplace_back(run, i);
        if (count > 0) run(0);
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// Files up to `shared_bytes` are spread over the threads; larger ones are handed over afterwards,
// one at a time on the calling thread. `work` must therefore bear parallel calls and must not
// count on the order of the paths, only on the index it is given. A file without an identity goes
// to `work` as it is.
void for_each_source_file(const fs::path& root, const std::vector<fs::path>& paths, std::uint64_t shared_bytes,
                          const std::function<void(std::size_t, ContainedFile&)>& work) {
    // A vector of char and not of bool: the threads write different elements at the same time, and
    // vector<bool> packs neighbours into one shared byte.
    std::vector<char> larger(paths.size(), 0);
    const std::size_t threads = std::min(parallel_file_readers(), paths.size());
    run_in_parallel(threads, [&](std::size_t first) {
        // Each thread takes every threads-th path from its own first one: with 3 threads and 8
        // paths the first takes 0, 3 and 6. With no paths there are no threads, so the step of 0
        // is not reached.
        for (std::size_t i = first; i < paths.size(); i += threads) {
            ContainedFile file = open_source_file(root, paths[i]);
            if (const auto identity = file.identity(); identity && identity->size > shared_bytes) {
                larger[i] = 1;
                continue;
            }
            work(i, file);
        }
    });
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!larger[i]) continue;
        ContainedFile file = open_source_file(root, paths[i]);
        work(i, file);
    }
}

// Notes under which session ids a line would have to be read again. It scans the text without
// parsing it, so ids in nested objects count too and the index may name more lines than a match on
// the top-level field would. Lines whose ids cannot be told from the bytes go to `unknown`, which
// indexed_spots adds to every request.
void note_session_lines(SessionLineIndex& index, std::string_view text, std::uint64_t offset) {
    const LineSpot spot{offset, text.size()};
    if (has_printable_ascii_escape(text)) {
        index.unknown.push_back(spot);
        return;
    }
    static constexpr std::string_view kKey = "\"trade_session_id\"";
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::string_view last;  // one line names its own session many times over
    for (std::size_t from = 0;;) {
        // Each hit counts only when a colon and a string follow, with blanks allowed between them.
        // The same word as a value, or a key with null behind it, is passed over.
        const std::size_t hit = find_bytes(text.substr(from), kKey);
        if (hit == std::string_view::npos) break;
        const std::size_t at = from + hit;
        from = at + 1;
        std::size_t i = at + kKey.size();
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size() || text[i] != ':') continue;
        ++i;
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size() || text[i] != '"') continue;
        const std::size_t close = text.find('"', i + 1);
        if (close == std::string_view::npos) continue;
        const std::string_view id = text.substr(i + 1, close - i - 1);
        // The line may already stand under an id found earlier in it. Its spot is then in two
        // lists, and indexed_spots removes the duplicate by offset.
        if (id.find('\\') != std::string_view::npos) {
            // A quote escaped inside the id: only a parse tells.
            index.unknown.push_back(spot);
            return;
        }
        // Spares the map lookup for runs of the same id. With the ids a, b, a in one line this
        // does not catch the second a; the test on the last offset below does.
        if (id == last) continue;
        last = id;
        auto found = index.by_session.find(id);
        if (found == index.by_session.end()) found = index.by_session.emplace(std::string(id), std::vector<LineSpot>()).first;
        if (found->second.empty() || found->second.back().offset != offset) found->second.push_back(spot);
    }
}

namespace {

// The indexed lines of `ids` and the unknown ones, in file order; nothing when the file is shorter
// than the index saw.
std::optional<std::vector<LineSpot>> indexed_spots(ContainedFile& file, const SessionLineIndex& index,
                                                   const std::vector<std::string>& ids) {
    // The file must still hold what the index saw; a shorter one was replaced in place.
    char probe = 0;
    // One byte is read at the last indexed position; if the file has become shorter, that fails
    // and the caller has to do without the index. This tells nothing about a file replaced by one
    // of the same or greater length.
    if (index.end > 0 && file.read_at(&probe, 1, index.end - 1) != 1) return std::nullopt;
    std::vector<LineSpot> spots = index.unknown;
    for (const std::string& id : ids) {
        if (const auto found = index.by_session.find(id); found != index.by_session.end()) {
            spots.insert(spots.end(), found->second.begin(), found->second.end());
        }
    }
    // The lists of several ids and the unknown lines overlap, so they are put in file order and
    // doubles are dropped by offset. std::unique compares neighbours, which makes the sort a
    // condition for it.
    std::sort(spots.begin(), spots.end(), [](const LineSpot& a, const LineSpot& b) { return a.offset < b.offset; });
    spots.erase(std::unique(spots.begin(), spots.end(),
                            [](const LineSpot& a, const LineSpot& b) { return a.offset == b.offset; }),
                spots.end());
    // The reading that built the index may have seen an unfinished last line at its end.
    // visit_indexed_records reads on from index.end and meets that line there, so leaving its spot
    // in would deliver it twice.
    std::erase_if(spots, [&](const LineSpot& spot) { return spot.offset >= index.end; });
    return spots;
}

}  // namespace

// Reads just the indexed lines of the given ids, then whatever lies behind index.end. `make` runs
// on several threads at once and turns a text into a line or nothing; `keep` runs on the calling
// thread, in file order. False means the index does not fit the file and nothing was kept, so the
// caller can read the file in full; a read failure later on still returns true.
bool visit_indexed_records(ContainedFile& file, const SessionLineIndex& index, const std::vector<std::string>& ids,
                           const LineMaker& make, const std::function<void(MadeLine& line)>& keep) {
    const std::optional<std::vector<LineSpot>> spots = indexed_spots(file, index, ids);
    if (!spots) return false;
    const std::size_t count = spots->size();
    std::vector<std::optional<MadeLine>> made(count);
    std::vector<char> failed(count, 0);
    // One thread for each 64 lines, at least one and at most the number of readers: 200 lines give
    // 3 shares, 0 to 65, 66 to 132 and 133 to 199.
    const std::size_t threads = std::clamp<std::size_t>(count / 64, 1, parallel_file_readers());
    run_in_parallel(threads, [&](std::size_t share) {
        for (std::size_t i = share * count / threads; i < (share + 1) * count / threads; ++i) {
            const LineSpot& spot = (*spots)[i];
            std::string text(spot.size, '\0');
            // Fewer bytes than noted count as a failure, because a cut-off text would parse
            // differently or not at all. The rest of this share is not read, and the loop below
            // stops at the first failed index before it could miss those lines.
            if (file.read_at(text.data(), spot.size, spot.offset) != static_cast<long long>(spot.size)) {
                failed[i] = 1;
                return;
            }
            made[i] = make(std::move(text));
            // A line that may stay in the file goes at once, so no more than a line a reader is held.
            if (made[i] && made[i]->may_refer) {
                std::string().swap(made[i]->text);
                made[i]->spot = spot;
            }
        }
    });
    for (std::size_t i = 0; i < made.size(); ++i) {
        // A read failure ends the reading there, as it ends any other.
        if (failed[i]) return true;
        if (made[i]) keep(*made[i]);
        made[i].reset();
    }
    // What was appended since.
    const LineFilter take = [&](std::string_view text) {
        // The filter does all the work and returns false, so nothing is parsed and the empty
        // visitor is not called. These lines keep their text whatever may_refer says, and no spot
        // is set for them here.
        if (std::optional<MadeLine> line = make(std::string(text))) keep(*line);
        return false;
    };
    visit_file_records(file, index.end, take, [](Json&, std::string_view) {}, MAX_SOURCE_LINE_BYTES, false);
    return true;
}

std::optional<std::string> read_source_text(const fs::path& root, const fs::path& path, std::size_t limit) {
    ContainedFile file = open_source(root, path);
    return read_open_text(file, limit);
}

// Gives the whole content from the file's current position, or nothing when the file is closed, a
// read fails or the text is longer than `limit`; it does not cut the text to the limit.
std::optional<std::string> read_open_text(ContainedFile& file, std::size_t limit) {
    if (!file.is_open()) return std::nullopt;
    std::string content;
    // Read straight into room of the file's size: grown by doubling, a large text would be held
    // twice over while it moves.
    if (const auto identity = file.identity(); identity && identity->size <= limit) {
        // The extra byte leaves room after the last byte of content, so the read that finds the
        // end needs neither a larger buffer nor the detour over `piece`.
        content.reserve(static_cast<std::size_t>(identity->size) + 1);
    }
    char piece[65536];
    while (true) {
        const std::size_t held = content.size();
        const std::size_t room = content.capacity() - held;
        long long got = 0;
        if (room > 0) {
            // Growing to the capacity moves nothing; the second resize cuts back to what was
            // really read. A failed read gives a negative count, which is taken as 0 for that and
            // reported below.
            content.resize(content.capacity());
            got = file.read(content.data() + held, room);
            content.resize(held + static_cast<std::size_t>(std::max(got, 0LL)));
        } else {
            // Full: the end is found without making room first.
            got = file.read(piece, sizeof piece);
            if (got > 0) content.append(piece, static_cast<std::size_t>(got));
        }
        if (got < 0) return std::nullopt;
        if (got == 0) return content;
        // Tested after each read as well, because the file can grow while it is read and its size
        // may not have been known at all.
        if (content.size() > limit) return std::nullopt;
    }
}

Records _read_json_lines(const fs::path& path) {
    Records records;
    visit_source_records({}, path, {}, [&](Json& record, std::string_view) { records.push_back(std::move(record)); });
    return records;
}

namespace {

// The fallback also fixes the kind of document expected: with an object as fallback, a file
// holding "[]" is treated like one that is missing or cannot be parsed.
Json document_or(const std::optional<std::string_view>& text, Json fallback) {
    if (!text) return fallback;
    try {
        Json document = parse_json_lenient(*text);
        return document.type() == fallback.type() ? std::move(document) : fallback;
    } catch (const JsonParseError&) {
        return fallback;
    }
}

}  // namespace

Json _read_json_object(const fs::path& path, Json fallback) {
    const std::optional<std::string> text = read_source_text({}, path);
    return document_or(text ? std::optional<std::string_view>(*text) : std::nullopt, std::move(fallback));
}

// Sorted by file name alone, so the order does not depend on how the system lists the folder. The
// later readings follow this order, and so do the sources and paths they report.
std::vector<fs::path> list_session_backups(const fs::path& folder, const fs::path& root) {
    std::vector<fs::path> found;
    const auto [base, relative] = root.empty() || contained_parts(root, folder).first != root
                                      ? std::pair{folder.parent_path(), folder.filename()}
                                      : contained_parts(root, folder);
    for (const std::string& name : contained_regular_files(base, relative)) {
        // 13 is the length of "session-" (8) plus ".json" (5). The test keeps the two from
        // overlapping and makes the subtraction in the compare valid.
        if (name.size() < 13 || name.rfind("session-", 0) != 0 || name.compare(name.size() - 5, 5, ".json") != 0) {
            continue;
        }
        found.push_back(folder / name);
    }
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return found;
}

std::optional<BackupFile> read_session_backup(const fs::path& path, const fs::path& root) {
    const std::optional<std::string> text = read_source_text(root, path);
    if (!text) return std::nullopt;
    return parse_session_backup(path, *text);
}

// `path` is merely noted in the result; the text is the caller's. Without a "records" list there
// is no backup at all, while items that are rejected by the filter or are no JSON objects are left
// out silently.
std::optional<BackupFile> parse_session_backup(const fs::path& path, std::string_view text, const LineFilter& parse) {
    // The whole text is checked, but only the records asked for are built.
    const std::optional<std::vector<std::string_view>> items = json_member_list_items(text, "records");
    if (!items) {
        return std::nullopt;
    }
    BackupFile backup{path, {}};
    for (const std::string_view item : *items) {
        if (parse && !parse(item)) continue;
        if (auto record = parse_json_object_line(item)) backup.records.push_back(std::move(*record));
    }
    return backup;
}

std::vector<BackupFile> read_session_backups(const fs::path& folder) {
    std::vector<BackupFile> backups;
    for (const fs::path& path : list_session_backups(folder)) {
        if (auto backup = read_session_backup(path)) backups.push_back(std::move(*backup));
    }
    return backups;
}

namespace {

// Each backup's records filtered as it is read, so no more than one unkept backup is ever held.
std::vector<BackupFile> read_backups_below(const fs::path& root, const fs::path& folder,
                                           const std::function<bool(const Json&)>& keep) {
    std::vector<BackupFile> backups;
    for (const fs::path& path : list_session_backups(folder, root)) {
        std::optional<BackupFile> backup = read_session_backup(path, root);
        if (!backup) continue;
        // A backup of which no record is kept stays in the list with no records, so the list still
        // shows which backups could be read.
        if (keep) std::erase_if(backup->records, [&keep](const Json& record) { return !keep(record); });
        backups.push_back(std::move(*backup));
    }
    return backups;
}

}  // namespace

namespace {

struct ZipHandle {
    zip_t* archive = nullptr;
    ~ZipHandle() {
        // zip_discard closes the archive without writing anything back. It covers each early
        // return of read_diagnostic_archive.
        if (archive != nullptr) zip_discard(archive);
    }
};

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The member's whole content, or nothing when it cannot be read or is too large.
std::optional<std::string> read_member(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat) {
    // The size comes from the archive's own directory, so it is checked against the limit before
    // that much memory is taken.
    if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size > MAX_DIAGNOSTIC_MEMBER_BYTES) {
        return std::nullopt;
    }
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string content(static_cast<std::size_t>(stat.size), '\0');
    zip_uint64_t done = 0;
    bool ok = true;
    // zip_fread may give less than was asked for, so it is called until the stated size is there;
    // 0 or a negative result before that means the member is shorter than stated or unreadable.
    while (done < stat.size) {
        const zip_int64_t got = zip_fread(file, content.data() + done, stat.size - done);
        if (got <= 0) {
            ok = false;
            break;
        }
        done += static_cast<zip_uint64_t>(got);
    }
    // A member longer than its directory entry says is damaged too.
    char extra = 0;
    if (ok && zip_fread(file, &extra, 1) != 0) {
        ok = false;
    }
    // zip_fclose stands first in the condition so that it runs even after a failed read; its own
    // error also spoils the content.
    ok = zip_fclose(file) == 0 && ok;
    if (!ok) {
        return std::nullopt;
    }
    return content;
}

}  // namespace

// The result tells three states apart: no file (`exists` not set), a file that could not be read
// to its end (`complete` false, with the members read so far), and a full reading. `keep` drops
// records right after parsing, but a .jsonl member with none left is still listed.
DiagnosticArchive read_diagnostic_archive(const fs::path& path, const fs::path& root,
                                          const std::function<bool(const Json&)>& keep) {
    DiagnosticArchive result;
    result.path = path;
    std::error_code error;
    // symlink_status looks at the path itself, so a link counts as existing even if its target is
    // gone. It is then reported as incomplete when opening fails, and not as absent.
    if (!fs::exists(fs::symlink_status(path, error))) {
        return result;
    }
    result.exists = true;
    // Opened as any other source (no link, a regular file only); the archive reads that handle.
    ContainedFile file = open_source(root, path);
    if (!file.is_open()) {
        result.complete = false;
        return result;
    }
    int open_error = 0;
    ZipHandle handle;
    handle.archive = zip_fdopen(file.handle(), ZIP_RDONLY, &open_error);
    if (handle.archive == nullptr) {
        result.complete = false;
        return result;
    }
    // Must come after a successful zip_fdopen, which takes over the descriptor. Until then the
    // ContainedFile owns it and closes it on the return above; without the release it would be
    // closed twice.
    file.release();  // the archive closes it
    const zip_int64_t count = zip_get_num_entries(handle.archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(handle.archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
            result.complete = false;
            return result;
        }
        const std::string name = stat.name;
        if (!ends_with(name, ".jsonl")) {
            continue;
        }
        const auto content = read_member(handle.archive, index, stat);
        if (!content) {
            result.complete = false;
            return result;
        }
        DiagnosticMember member{name, {}};
        visit_json_line_texts(*content, [&](std::string_view text) {
            auto record = parse_json_object_line(text);
            if (record && (!keep || keep(*record))) member.records.push_back(std::move(*record));
        });
        result.members.push_back(std::move(member));
    }
    return result;
}

// Works like collect_source_records but keeps an outline of each record and notes where its text
// lies in the file. `keep` sees the outline, so it can judge by the outlined fields alone, and it
// may run on several threads at once. `kept` must not hold records that texts already refer to,
// since adding to it can move them.
LineReading collect_outlined_records(const fs::path& root, const fs::path& path, const LineFilter& parse,
                                     const std::function<bool(const Json& record)>& keep, PersistedSources& sources,
                                     Records& kept) {
    // Shared, because each kept record's text refers to it: the file stays open as long as one of
    // those references lives.
    const auto file = std::make_shared<ContainedFile>(open_source_file(root, path));
    if (!file->is_open()) return {};
    const auto identity = file->identity();
    const std::vector<std::uint64_t> starts = line_parts(*file, 0, identity ? identity->size : 0);
    struct Item {
        Json record;
        LineSpot spot;
        bool writer_form = false;
    };
    struct Part {
        std::vector<Item> items;
        LineReading reading;
    };
    std::vector<Part> parts(starts.size());
    run_in_parallel(parts.size(), [&](std::size_t i) {
        std::vector<Item>& items = parts[i].items;
        LineSpot at;  // the line being taken
        const auto add = [&](Json outline, bool writer_form) {
            if (keep(outline)) items.push_back({std::move(outline), at, writer_form});
        };
        // Three ways for a line: refused by `parse`, outlined directly from its text, or sent on
        // to the parser and outlined in `take`. The writer's form goes first, as it spares
        // building the whole record.
        const LineFilter outline_or_parse = [&](std::string_view text) {
            if (parse && !parse(text)) return false;
            std::optional<Json> outline = writer_form_outline(text);
            if (!outline) return true;
            add(std::move(*outline), true);
            return false;
        };
        const auto take = [&](Json& record, std::string_view) { add(record_outline(record), false); };
        // visit_file_records calls this before the filter, so `at` already describes the line when
        // `add` stores it. Each part has its own `at`, and the threads do not mix them up.
        const LineObserver look = [&](std::string_view text, std::uint64_t offset) { at = {offset, text.size()}; };
        const std::uint64_t to = i + 1 < starts.size() ? starts[i + 1] : TO_THE_END;
        parts[i].reading = visit_file_records(*file, starts[i], outline_or_parse, take, MAX_SOURCE_LINE_BYTES, true, look, to)
                               .reading;
    });
    LineReading reading;
    reading.opened = true;
    std::vector<Item> items;
    for (Part& part : parts) {
        reading.unreadable_lines += part.reading.unreadable_lines;
        reading.complete = part.reading.complete;
        std::move(part.items.begin(), part.items.end(), std::back_inserter(items));
        std::vector<Item>().swap(part.items);
        if (!reading.complete) break;  // a read failure ends the reading there
    }
    kept.reserve(kept.size() + items.size());
    const std::size_t first = kept.size();
    for (Item& item : items) kept.push_back(std::move(item.record));
    // The list is whole now, so its records stay where they are.
    for (std::size_t i = 0; i < items.size(); ++i) {
        // refer_text uses this address as its key, so the records are first all in place and only
        // then referred to. Afterwards the list must not grow, be sorted or lose elements; moving
        // the list as a whole keeps the addresses.
        const Json& record = kept[first + i];
        sources.refer_text(record, file, items[i].spot.offset, items[i].spot.size);
        if (items[i].writer_form) sources.writer_form_texts.emplace(&record, true);
    }
    return reading;
}

namespace {

// The journal, every backup and (when asked) the operational log as outlines beside their texts.
void read_outlined_records(PersistedSources& sources, bool operational, const std::function<bool(const Json&)>& keep) {
    const fs::path& root = sources.paths.root;
    const auto kept = [&keep](const Json& outline) { return !keep || keep(outline); };
    sources.journal_unreadable_lines =
        collect_outlined_records(root, sources.paths.journal, {}, kept, sources, sources.journal).unreadable_lines;
    // Each backup's records outlined one at a time; a backup that holds a kept one stays open,
    // their texts left in it.
    struct Item {
        Json record;
        std::uint64_t offset = 0;
        std::size_t size = 0;
        bool writer_form = false;
    };
    std::vector<std::vector<Item>> backup_items;
    std::vector<std::shared_ptr<ContainedFile>> backup_files;
    for (const fs::path& path : list_session_backups(sources.paths.backups, root)) {
        auto file = std::make_shared<ContainedFile>(open_source(root, path));
        // The text is needed to find the items and is dropped at the end of the round; until then
        // all its item views stay valid. An unreadable backup, or one without a "records" list,
        // gets no entry.
        const std::optional<std::string> text = read_open_text(*file);
        if (!text) continue;
        const std::optional<std::vector<std::string_view>> items = json_member_list_items(*text, "records");
        if (!items) continue;
        std::vector<Item> outlined;
        for (const std::string_view item : *items) {
            Item made;
            if (std::optional<Json> outline = writer_form_outline(item)) {
                made.record = std::move(*outline);
                made.writer_form = true;
            } else if (std::optional<Json> record = parse_json_object_line(item)) {
                made.record = record_outline(*record);
            } else {
                continue;
            }
            if (!kept(made.record)) continue;
            // The text was read from the file's first byte, so the distance from its start is also
            // the offset in the file.
            made.offset = static_cast<std::uint64_t>(item.data() - text->data());
            made.size = item.size();
            outlined.push_back(std::move(made));
        }
        BackupFile backup{path, {}};
        // Only the record is moved out; offset, size and form stay behind in `outlined`. Item i
        // there and record i of the backup belong together, so neither list may be filtered alone.
        for (Item& item : outlined) backup.records.push_back(std::move(item.record));
        sources.backups.push_back(std::move(backup));
        backup_items.push_back(std::move(outlined));
        // The three lists grow in step, one entry for each backup. With no kept record the entry
        // is null, and the file closes at the end of the round.
        backup_files.push_back(backup_items.back().empty() ? nullptr : std::move(file));
    }
    // Every list is whole now, so its records stay where they are.
    for (std::size_t b = 0; b < sources.backups.size(); ++b) {
        for (std::size_t i = 0; i < backup_items[b].size(); ++i) {
            const Json& record = sources.backups[b].records[i];
            sources.refer_text(record, backup_files[b], backup_items[b][i].offset, backup_items[b][i].size);
            if (backup_items[b][i].writer_form) sources.writer_form_texts.emplace(&record, true);
        }
    }
    if (operational) {
        sources.operational_unreadable_lines =
            collect_outlined_records(root, sources.paths.operational_log, {}, kept, sources, sources.operational)
                .unreadable_lines;
    }
}

}  // namespace

// Fills the parts the selection asks for; the journal and the backups are read in any case.
// `selection.keep` sees whole records, or outlines when `selection.outlines` is set, so a filter
// used with both must get by with the outlined fields. It is not applied to the diagnostics, which
// are read in full.
PersistedSources read_persisted_sources(const OptionalPath& storage_root, SourceSelection selection) {
    PersistedSources sources;
    sources.paths = source_paths(storage_root);
    const fs::path& root = sources.paths.root;
    const std::function<bool(const Json&)>& keep = selection.keep;
    const auto into = [&keep](Records& records) {
        return [&records, &keep](Json& record, std::string_view) {
            if (!keep || keep(record)) records.push_back(std::move(record));
        };
    };
    if (selection.outlines) {
        read_outlined_records(sources, selection.operational, keep);
    } else {
        sources.journal_unreadable_lines =
            visit_source_records(root, sources.paths.journal, {}, into(sources.journal)).unreadable_lines;
        sources.backups = read_backups_below(root, sources.paths.backups, keep);
        if (selection.operational) {
            sources.operational_unreadable_lines =
                visit_source_records(root, sources.paths.operational_log, {}, into(sources.operational))
                    .unreadable_lines;
        }
    }
    if (selection.session_index) {
        const std::optional<std::string> text = read_source_text(root, sources.paths.session_index);
        // A missing, damaged or wrongly typed index becomes {"sessions": {}}, so what follows
        // finds an object in each case.
        sources.session_index = document_or(text ? std::optional<std::string_view>(*text) : std::nullopt,
                                            Json{{"sessions", Json::object()}});
    }
    if (selection.diagnostics) {
        sources.diagnostics = read_diagnostic_archive(sources.paths.diagnostic_report, root);
    }
    return sources;
}

// The address of the record is the key, so this must be called with the record in its final place.
// The text stays in memory here; refer_text leaves it in the file instead, and a set `file` tells
// the readers which of the two applies.
void PersistedSources::hold_text(const Json& record, std::string text) {
    RecordText& kept = record_texts[&record];
    kept.size = text.size();
    kept.held = std::move(text);
}

void PersistedSources::refer_text(const Json& record, std::shared_ptr<ContainedFile> file, std::uint64_t offset,
                                  std::size_t size) {
    record_texts[&record] = RecordText{{}, std::move(file), offset, size};
}

namespace {

// The text of a record left in its file; the file is the one read before, so it gives the same bytes.
std::string read_again(const PersistedSources::RecordText& kept) {
    std::string text(kept.size, '\0');
    if (kept.file->read_at(text.data(), text.size(), kept.offset) != static_cast<long long>(text.size())) {
        throw std::runtime_error("a source record could not be read again");
    }
    return text;
}

}  // namespace

// Gives the full record behind an outline. The result refers either to `record` or to `storage`,
// so both must outlive its use. A copy of an outline has another address and finds no text:
// records copied by _records_for_session, for instance, come back just as they are. Throws when
// the file no longer gives the text.
const Json& PersistedSources::whole(const Json& record, Json& storage) const {
    const auto found = record_texts.find(&record);
    if (found == record_texts.end()) return record;
    // The text parsed once already; it still parses to the same object.
    storage = found->second.file ? parse_json_lenient(read_again(found->second)) : parse_json_lenient(found->second.held);
    return storage;
}

// Gives the text only if it is in the writer's form, and remembers the answer so that the check
// runs once for each record. It writes to the shared map although it is const, so it must not be
// called from several threads at once.
std::optional<std::string> PersistedSources::writer_form_text(const Json& record) const {
    const auto found = record_texts.find(&record);
    if (found == record_texts.end()) return std::nullopt;
    std::string text = found->second.file ? read_again(found->second) : found->second.held;
    // The text is read before the entry is made: if reading throws, no unchecked false stays
    // behind in the map.
    auto [form, unseen] = writer_form_texts.try_emplace(&record, false);
    if (unseen) form->second = is_writer_form(text);
    if (!form->second) return std::nullopt;
    return text;
}

// Follows the keys of `path` from object to object and gives a view into `text`, which must
// outlive it. In {"a":{"b":1}} the path a, b gives 1; an empty path gives the text itself. A
// missing key, or a value that is no object with keys still to go, gives nothing.
std::optional<std::string_view> writer_form_member_at(std::string_view text, const std::vector<std::string>& path) {
    for (const std::string& key : path) {
        const std::size_t start = text.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
        std::optional<std::string_view> value;
        for (const auto& [name, member] : members_of_writer_form(text.substr(start))) {
            if (name == key) value = member;
        }
        if (!value) return std::nullopt;
        text = *value;
    }
    return text;
}

// False means that nothing was written and the caller has to lay the record out from its parsed
// form. True means that output was written, if only "null" because the path leads nowhere.
bool PersistedSources::write_text_indented(const Json& record, std::size_t level, const TextSink& out,
                                           const std::vector<std::string>& path) const {
    const std::optional<std::string> text = writer_form_text(record);
    if (!text) return false;
    const std::optional<std::string_view> piece = writer_form_member_at(*text, path);
    if (piece) {
        write_indented(*piece, level, out);
    } else {
        out("null");
    }
    return true;
}

// Lays out many records at once, in the order they are given. An empty entry means that no text is
// known or that it is not in the writer's form, so that record has to be written from its parsed
// form. If a text cannot be read again, the exception comes out of run_in_parallel and nothing is
// remembered.
std::vector<std::optional<std::string>> PersistedSources::texts_indented(const std::vector<const Json*>& records,
                                                                         std::size_t level) const {
    // The lookups here, on this thread: only the reads and layouts run beside each other.
    std::vector<const RecordText*> texts(records.size(), nullptr);
    // -1 means not checked yet, 0 not the writer's form, 1 the writer's form. The threads write
    // just their own elements, and the shared map is updated after all of them are done.
    std::vector<signed char> form(records.size(), -1);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto found = record_texts.find(records[i]);
        if (found == record_texts.end()) continue;
        texts[i] = &found->second;
        if (const auto known = writer_form_texts.find(records[i]); known != writer_form_texts.end()) {
            form[i] = known->second ? 1 : 0;
        }
    }
    std::vector<std::optional<std::string>> laid(records.size());
    const std::size_t threads = std::min(parallel_file_readers(), records.size());
    run_in_parallel(threads, [&](std::size_t first) {
        for (std::size_t i = first; i < records.size(); i += threads) {
            if (texts[i] == nullptr || form[i] == 0) continue;
            std::string read;
            if (texts[i]->file) read = read_again(*texts[i]);
            const std::string& source = texts[i]->file ? read : texts[i]->held;
            if (form[i] < 0) form[i] = is_writer_form(source) ? 1 : 0;
            if (form[i] == 0) continue;
            std::string text;
            text.reserve(source.size() * 2);
            write_indented(source, level, [&text](std::string_view piece) { text.append(piece); });
            laid[i] = std::move(text);
        }
    });
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (texts[i] != nullptr) writer_form_texts[records[i]] = form[i] == 1;
    }
    return laid;
}

std::size_t PersistedSources::text_size(const Json& record) const {
    const auto found = record_texts.find(&record);
    return found == record_texts.end() ? 0 : found->second.size;
}

namespace {

// Filters and session discovery see only these fields when records come as outlines. A field that
// one of them newly needs has to be added here, or it will look missing there while whole records
// still show it.
constexpr const char* kOutlineFields[] = {"journal_event", "trade_session_id", "ended_at", "timestamp", "stop_reason",
                                          "outcome", "trade_id", "cycle_index", "runtime_id", "run_id",
                                          "session_started_at", "runtime_started_at", "runtime_ended_at"};

}  // namespace

// Builds the outline without parsing the whole record: the member texts are located first and just
// the few needed values are parsed. It must give the same result as record_outline for the same
// record, so the two have to be changed together. Gives nothing when the text is not in the
// writer's form.
std::optional<Json> writer_form_outline(std::string_view text) {
    const std::optional<std::vector<FormMember>> members = writer_form_members(text);
    if (!members) return std::nullopt;
    // The writer's form has its keys in rising order.
    const auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
        // The binary search depends on that order under the same comparison; with unsorted members
        // it would miss keys that are there.
        const auto found = std::lower_bound(members->begin(), members->end(), key,
                                            [](const FormMember& member, std::string_view k) { return member.first < k; });
        if (found == members->end() || found->first != key) return std::nullopt;
        return found->second;
    };
    Json kept = Json::object();
    for (const char* key : kOutlineFields) {
        if (const auto value = value_of(key)) kept[key] = parse_json_lenient(*value);
    }
    for (const char* key : {"price_trace_quality", "price_samples"}) {
        // For these two members the outline says only whether there is something: a missing key
        // stays missing, null stays null, and any other value, an empty list too, becomes true.
        if (const auto value = value_of(key)) kept[key] = *value == "null" ? Json() : Json(true);
    }
    // Kept as a shell: an object stays an object and holds at most an empty
    // price_source_comparison_evidence. A value of another type is left out, as in record_outline.
    if (const auto observation_text = value_of("session_observation_evidence");
        observation_text && observation_text->front() == '{') {
        Json observation = Json::object();
        for (const auto& [key, value] : members_of_writer_form(*observation_text)) {
            if (key == "price_source_comparison_evidence" && value.front() == '{') {
                observation["price_source_comparison_evidence"] = Json::object();
            }
        }
        kept["session_observation_evidence"] = std::move(observation);
    }
    return kept;
}

Json record_outline(const Json& record) {
    Json kept = Json::object();
    for (const char* key : kOutlineFields) {
        if (const auto found = record.find(key); found != record.end()) kept[key] = *found;
    }
    for (const char* key : {"price_trace_quality", "price_samples"}) {
        if (const auto found = record.find(key); found != record.end()) kept[key] = found->is_null() ? Json() : Json(true);
    }
    if (const auto found = record.find("session_observation_evidence"); found != record.end() && found->is_object()) {
        Json observation = Json::object();
        if (const auto comparison = found->find("price_source_comparison_evidence");
            comparison != found->end() && comparison->is_object()) {
            observation["price_source_comparison_evidence"] = Json::object();
        }
        kept["session_observation_evidence"] = std::move(observation);
    }
    return kept;
}

namespace {

bool text_equals(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool of_session(const Json& record, std::string_view session_id) {
    return text_equals(field(record, "trade_session_id"), session_id);
}

bool of_runtime(const Json& record, std::string_view runtime_id) {
    const auto id = record_runtime_id(record);
    return id && *id == runtime_id;
}

}  // namespace

// Gives copies, in the order of the input. A copied outline no longer leads to its text, because
// PersistedSources finds texts by the address of the original.
Records _records_for_session(const Records& records, std::string_view session_id) {
    Records matching;
    for (const Json& record : records) {
        if (of_session(record, session_id)) matching.push_back(record);
    }
    return matching;
}

Records records_of_runtime(const Records& records, std::string_view runtime_id) {
    Records matching;
    for (const Json& record : records) {
        if (of_runtime(record, runtime_id)) matching.push_back(record);
    }
    return matching;
}

// Each backup's path is listed once however many of its records match, and a backup without a
// match is not listed.
std::pair<Records, std::vector<std::string>> _read_selected_backups(const std::vector<BackupFile>& backups,
                                                                    std::string_view session_id) {
    std::pair<Records, std::vector<std::string>> selected;
    for (const BackupFile& backup : backups) {
        bool held = false;
        for (const Json& record : backup.records) {
            if (of_session(record, session_id)) {
                selected.first.push_back(record);
                held = true;
            }
        }
        if (held) selected.second.push_back(backup.path.string());
    }
    return selected;
}

std::pair<Records, std::vector<std::string>> _read_selected_backups(const OptionalPath& storage_root,
                                                                    std::string_view session_id) {
    return _read_selected_backups(read_session_backups(source_paths(storage_root).backups), session_id);
}

// The second value is null when there is no archive and its path otherwise. An incomplete archive
// gives the path with no records, so a partial reading is not taken for the full one.
std::pair<Records, Json> _read_selected_diagnostics(const DiagnosticArchive& archive, std::string_view session_id) {
    if (!archive.exists) {
        return {Records{}, Json()};
    }
    const Json path = archive.path.string();
    if (!archive.complete) {
        return {Records{}, path};
    }
    std::vector<const DiagnosticMember*> members;
    for (const DiagnosticMember& member : archive.members) members.push_back(&member);
    // Sorted by name so the result does not depend on the order inside the zip; the stable sort
    // keeps members of the same name in their archive order.
    std::stable_sort(members.begin(), members.end(),
                     [](const DiagnosticMember* a, const DiagnosticMember* b) { return a->name < b->name; });
    Records matching;
    for (const DiagnosticMember* member : members) {
        for (const Json& record : member->records) {
            if (of_session(record, session_id)) matching.push_back(record);
        }
    }
    return {std::move(matching), path};
}

std::pair<Records, Json> _read_selected_diagnostics(const OptionalPath& storage_root, std::string_view session_id) {
    return _read_selected_diagnostics(read_diagnostic_archive(source_paths(storage_root).diagnostic_report),
                                      session_id);
}

// Follows the archive's own order of members, where _read_selected_diagnostics sorts them by name.
// An absent archive has no members and gives an empty list.
Records _runtime_diagnostics(const DiagnosticArchive& archive, std::string_view runtime_id) {
    Records matching;
    for (const DiagnosticMember& member : archive.members) {
        for (const Json& record : member.records) {
            if (of_runtime(record, runtime_id)) matching.push_back(record);
        }
    }
    return matching;
}

Records _runtime_diagnostics(const OptionalPath& storage_root, std::string_view runtime_id) {
    return _runtime_diagnostics(read_diagnostic_archive(source_paths(storage_root).diagnostic_report), runtime_id);
}

Records _operational_records(const OptionalPath& storage_root) {
    return _read_json_lines(source_paths(storage_root).operational_log);
}

SessionDiscovery::SessionDiscovery(std::optional<std::string> runtime_id) : runtime_id_(std::move(runtime_id)) {}

// Counts a record as a start if it is a session_started event with a non-empty string id and a
// readable time; with a runtime id set, it must belong to that runtime too. Records with the same
// id, such as one from the journal and its double in a backup, become one candidate with several
// sources.
void SessionDiscovery::consider(const Json& record, std::string_view source, const fs::path& path) {
    if (runtime_id_ && !of_runtime(record, *runtime_id_)) {
        return;
    }
    const Json& session = field(record, "trade_session_id");
    if (!text_equals(field(record, "journal_event"), "session_started") || !session.is_string() ||
        session.get_ref<const std::string&>().empty()) {
        return;
    }
    auto started = _parse_timestamp(field(record, "session_started_at"));
    // The record's general timestamp stands in when session_started_at is missing or cannot be
    // read.
    if (!started) started = _parse_timestamp(field(record, "timestamp"));
    if (!started) {
        return;
    }
    const std::string& id = session.get_ref<const std::string&>();
    // The map holds positions and not pointers, because candidates_ moves its elements when it
    // grows. The runtime id of a candidate comes from the first record considered for it.
    auto [slot, created] = by_id_.try_emplace(id, candidates_.size());
    if (created) {
        SessionCandidate candidate;
        candidate.session_id = id;
        candidate.runtime_id = runtime_identity(record);
        candidate.started_at = *started;
        candidates_.push_back(std::move(candidate));
    }
    SessionCandidate& candidate = candidates_[slot->second];
    candidate.start_record_count += 1;
    candidate.sources.push_back(Json{{"source", source}, {"path", path.string()}});
    candidate.start_records.push_back(record);
    // The earliest time wins: starts at 10:00:05 and 10:00:02 for one id give 10:00:02, whichever
    // comes first.
    candidate.started_at = std::min(candidate.started_at, *started);
}

// Newest start first; at equal times the greater id goes first, which makes the order the same in
// each run. check_still_newest relies on the front being the newest.
std::vector<SessionCandidate> SessionDiscovery::take() {
    std::vector<SessionCandidate> candidates = std::move(candidates_);
    // The positions in the map point into the list just moved away, so they must go with it; the
    // object can then take records afresh.
    by_id_.clear();
    std::sort(candidates.begin(), candidates.end(), [](const SessionCandidate& a, const SessionCandidate& b) {
        return std::tie(a.started_at, a.session_id) > std::tie(b.started_at, b.session_id);
    });
    return candidates;
}

std::vector<SessionCandidate> discover_sessions_in(const PersistedSources& sources,
                                                   const std::optional<std::string>& runtime_id) {
    SessionDiscovery discovery(runtime_id);
    for (const Json& record : sources.journal) discovery.consider(record, SOURCE_JOURNAL, sources.paths.journal);
    for (const BackupFile& backup : sources.backups) {
        for (const Json& record : backup.records) discovery.consider(record, SOURCE_BACKUP, backup.path);
    }
    return discovery.take();
}

namespace {

// The journal, the backups and (when asked) the operational log record by record; `parse` picks
// the lines and backups worth parsing.
void visit_records_filtered(const OptionalPath& storage_root, bool operational, const LineFilter& parse,
                            const RecordVisitor& visit) {
    const SourcePaths paths = source_paths(storage_root);
    // A re-check counts nothing: what it passes over is not looked at.
    const bool count = !parse;
    visit_source_records(
        paths.root, paths.journal, parse,
        [&](Json& record, std::string_view) { visit(record, SOURCE_JOURNAL, paths.journal); }, MAX_SOURCE_LINE_BYTES,
        count);
    for (const fs::path& path : list_session_backups(paths.backups, paths.root)) {
        const std::optional<std::string> text = read_source_text(paths.root, path);
        // The filter looks at the whole backup first: a text in which it finds nothing has no item
        // worth splitting out. The same filter then picks the single items.
        if (!text || (parse && !parse(*text))) continue;
        if (const auto backup = parse_session_backup(path, *text, parse)) {
            for (const Json& record : backup->records) visit(record, SOURCE_BACKUP, backup->path);
        }
    }
    if (operational) {
        visit_source_records(
            paths.root, paths.operational_log, parse,
            [&](Json& record, std::string_view) { visit(record, SOURCE_OPERATIONAL, paths.operational_log); },
            MAX_SOURCE_LINE_BYTES, count);
    }
}

}  // namespace

// Shows `visit` an outline of each record, not the record itself, and gathers none of them. The
// outline ends with the call, so a visitor that needs it longer has to copy it. The order is
// journal, backups by name, then the operational log.
void visit_persisted_records(const OptionalPath& storage_root, bool operational, const RecordVisitor& visit) {
    const SourcePaths paths = source_paths(storage_root);
    // A record in the writer's form is outlined from its text; only the others are parsed.
    const auto visit_lines = [&](const fs::path& path, std::string_view source) {
        const LineFilter outline_or_parse = [&](std::string_view text) {
            const std::optional<Json> outline = writer_form_outline(text);
            if (!outline) return true;
            // The visit takes place inside the filter, and false keeps the line from being parsed
            // and visited a second time.
            visit(*outline, source, path);
            return false;
        };
        visit_source_records(
            paths.root, path, outline_or_parse,
            [&](Json& record, std::string_view) { visit(record_outline(record), source, path); },
            MAX_SOURCE_LINE_BYTES, false);
    };
    visit_lines(paths.journal, SOURCE_JOURNAL);
    for (const fs::path& path : list_session_backups(paths.backups, paths.root)) {
        const std::optional<std::string> text = read_source_text(paths.root, path);
        if (!text) continue;
        const std::optional<std::vector<std::string_view>> items = json_member_list_items(*text, "records");
        if (!items) continue;
        for (const std::string_view item : *items) {
            if (const std::optional<Json> outline = writer_form_outline(item)) {
                visit(*outline, SOURCE_BACKUP, path);
            } else if (const std::optional<Json> record = parse_json_object_line(item)) {
                visit(record_outline(*record), SOURCE_BACKUP, path);
            }
        }
    }
    if (operational) visit_lines(paths.operational_log, SOURCE_OPERATIONAL);
}

std::vector<SessionCandidate> discover_persisted_sessions(const OptionalPath& storage_root,
                                                          const std::optional<std::string>& runtime_id) {
    // Streamed, and only what can be a start is parsed: a re-check holds no source.
    SessionDiscovery discovery(runtime_id);
    // The filter is coarse: it also passes a line that holds "session_started" as a string
    // somewhere else, or that has a printable escape. consider makes the exact test on the parsed
    // record.
    visit_records_filtered(
        storage_root, false, may_name_any({"session_started"}),
        [&](const Json& record, std::string_view source, const fs::path& path) {
            discovery.consider(record, source, path);
        });
    return discovery.take();
}

EvidenceLevel parse_evidence_level(std::string_view level) {
    if (level == "full") return EvidenceLevel::full;
    if (level == "summary") return EvidenceLevel::summary;
    throw RuntimeEvidenceError(std::string(message::LEVEL));
}

namespace {

// A default destination: the output folder and a name built from an id that must be a plain token.
fs::path default_named_path(std::string_view what, std::string_view id, const std::string& name) {
    // The id becomes part of a file name, so this comes before the path is built; an empty id, as
    // _output_path passes when it has none, ends here as well.
    if (!is_plain_name_token(id)) {
        throw RuntimeEvidenceError(std::string(what) + " id '" + std::string(id) +
                                   "' cannot be part of a report file name: only letters, digits, '.', '_' and '-' "
                                   "are allowed (1 to 128 characters, not starting with '.').");
    }
    const fs::path folder = RUNTIME_EVIDENCE_DIR();
    fs::path path = folder / name;
    // A second check on the finished path: whatever the name contains, its normalised parent must
    // be the output folder itself.
    if (path.lexically_normal().parent_path() != folder.lexically_normal()) {
        throw RuntimeEvidenceError("The report name '" + name + "' does not stay inside " + folder.string() + ".");
    }
    return path;
}

}  // namespace

// Picks the place of a session report: the named output, else the fixed latest name, else a name
// with the session's id, such as session-x1-runtime-summary.json. The checks below apply to a
// named output too. They compare the file name alone, so they hold in any folder.
fs::path _output_path(const std::optional<std::string>& session_id, bool latest, const OptionalPath& output,
                      EvidenceLevel level) {
    const bool summary = level == EvidenceLevel::summary;
    const std::string_view default_name = summary ? LATEST_RUNTIME_SUMMARY_FILE : LATEST_RUNTIME_EVIDENCE_FILE;
    fs::path path;
    if (output) {
        path = *output;
    } else if (latest) {
        path = RUNTIME_EVIDENCE_DIR() / default_name;
    } else {
        const std::string id = session_id.value_or("");
        path = default_named_path("Session", id,
                                  "session-" + id + "-runtime-" + (summary ? "summary" : "evidence") + ".json");
    }
    const std::string name = path.filename().string();
    if (name == _RUNTIME_SUMMARY_FILE || name == _RUNTIME_FULL_FILE) {
        throw RuntimeEvidenceError(std::string(message::SESSION_OVER_RUNTIME_NAME));
    }
    // The latest names belong to reports on the latest session, so a report on a particular
    // session may not take one even when it is named as the output.
    if (!latest && (name == LATEST_RUNTIME_EVIDENCE_FILE || name == LATEST_RUNTIME_SUMMARY_FILE)) {
        throw RuntimeEvidenceError(std::string(message::HISTORICAL_OVER_LATEST));
    }
    if ((summary && name == LATEST_RUNTIME_EVIDENCE_FILE) || (!summary && name == LATEST_RUNTIME_SUMMARY_FILE)) {
        throw RuntimeEvidenceError(std::string(message::LEVEL_NAME_MISMATCH));
    }
    return path;
}

// The counterpart of _output_path for a whole runtime. Without a runtime id it uses the fixed
// runtime names, and it refuses the latest-session names. So neither kind of report can replace
// the other under a fixed name.
fs::path runtime_output_path(const std::optional<std::string>& named_runtime_id, const OptionalPath& output,
                             EvidenceLevel level) {
    const bool summary = level == EvidenceLevel::summary;
    fs::path path;
    if (output) {
        path = *output;
    } else if (named_runtime_id) {
        path = default_named_path("Runtime", *named_runtime_id,
                                  "runtime-" + *named_runtime_id + "-" + (summary ? "summary" : "evidence") + ".json");
    } else {
        path = RUNTIME_EVIDENCE_DIR() / (summary ? _RUNTIME_SUMMARY_FILE : _RUNTIME_FULL_FILE);
    }
    const std::string name = path.filename().string();
    if (name == LATEST_RUNTIME_EVIDENCE_FILE || name == LATEST_RUNTIME_SUMMARY_FILE) {
        throw RuntimeEvidenceError(std::string(message::RUNTIME_OVER_SESSION_NAME));
    }
    if ((summary && name == _RUNTIME_FULL_FILE) || (!summary && name == _RUNTIME_SUMMARY_FILE)) {
        throw RuntimeEvidenceError(std::string(message::LEVEL_NAME_MISMATCH));
    }
    return path;
}

void _atomic_write_json(const fs::path& path, const Json& value, bool compact) {
    // Reports quote a user's trading records: for the owner's eyes only.
    write_json_atomic(path, value, compact ? JsonFormat{std::nullopt, true, ",", ":"} : json_document_format(),
                      /*owner_only=*/true);
}

// Searches the stored files again instead of using the earlier result, so a session that began in
// the meantime is found. It must use the same root and runtime id as the selection, or the two
// lists cannot be compared.
void check_latest_session_still_newest(const OptionalPath& storage_root, const std::optional<std::string>& runtime_id,
                                       const SessionCandidate& selected) {
    check_still_newest(discover_persisted_sessions(storage_root, runtime_id), selected);
}

// Expects `now` in the order SessionDiscovery::take gives, newest first. No candidates at all
// means that the selected start is gone too. Otherwise only the ids are compared: at equal start
// times the session with the greater id counts as the newest.
void check_still_newest(const std::vector<SessionCandidate>& now, const SessionCandidate& selected) {
    if (now.empty()) {
        throw StaleSessionSelectionError(std::string(message::STARTS_DISAPPEARED));
    }
    const SessionCandidate& newest = now.front();
    if (newest.session_id != selected.session_id) {
        // The conditional yields a Json of its own, and binding it to a const reference keeps it
        // alive to the end of the block. A path that is not a string shows up as an empty text in
        // the message.
        const Json& first_source = newest.sources.empty() ? Json() : newest.sources.front()["path"];
        throw StaleSessionSelectionError(
            "Refusing to replace latest-session evidence: selected " + selected.session_id + " (" +
            utc_iso_text(selected.started_at) + ") but newer " + newest.session_id + " (" +
            utc_iso_text(newest.started_at) + ") exists in " +
            (first_source.is_string() ? first_source.get<std::string>() : std::string()) + ".");
    }
}

}  // namespace varnix::evidence
