// The one JSON text format of Varnix's files, and the one reader of them.
//
// Writer: keys sorted by code point at every level, ", " between items and ": " between key and
// value, pure ASCII output (every character outside space..tilde as a lower-case \uXXXX escape, a
// surrogate pair beyond U+FFFF), integers bare, floats in their shortest round-trip form with a
// fraction or an exponent (100.0, 0.1, 1e-05, 1e+16), and NaN / Infinity / -Infinity as bare words.
// This is byte for byte what json.dumps(value, sort_keys=True) prints, so files stay readable by the
// tools that already read them. The indented document form is json.dumps(indent=2, sort_keys=True).
//
// Reader: standard JSON plus the bare words NaN, Infinity and -Infinity that the writer emits.
//
// Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix {

struct JsonFormat {
    // Spaces per nesting level; no value means one line.
    std::optional<int> indent;
    bool sort_keys = true;
    std::string item_separator = ", ";
    std::string key_separator = ": ";
};

// One line: sorted keys, ", " and ": ".
inline JsonFormat json_line_format() { return {}; }
// Rewritten documents: two-space indentation, sorted keys, "," at line ends and ": ".
inline JsonFormat json_document_format() { return {2, true, ",", ": "}; }

// Serialises `value` in `format`. Text that is not valid UTF-8 is written with U+FFFD in place of
// each bad byte, so a record is never lost over one damaged character. Throws std::invalid_argument
// for a binary or discarded value, which no file of ours can hold.
std::string dump_json(const nlohmann::ordered_json& value, const JsonFormat& format);

// The JSON Lines form of one record, without the line break.
std::string json_line(const nlohmann::ordered_json& value);

// A value already written: `text`, in the one-line form (json_line's), that every writer here
// writes as the value it is the text of, in any format. It travels in a binary value of its own
// subtype, so a list of tens of thousands of records goes through a record as one block of text
// rather than as a tree of values; nothing but these writers reads it.
nlohmann::ordered_json preformatted_json(std::vector<std::uint8_t> text);
// The text of a preformatted value; nothing for any other value.
std::optional<std::string_view> preformatted_json_text(const nlohmann::ordered_json& value);

// The indented document form, without the final line break.
std::string json_document(const nlohmann::ordered_json& value);

// The text of one float as the writer prints it: "100.0", "1e-05", "NaN", "-Infinity".
std::string json_float_text(double value);

class JsonParseError : public std::runtime_error {
public:
    JsonParseError(const std::string& what, std::size_t offset)
        : std::runtime_error(what + " (at byte " + std::to_string(offset) + ")"), offset(offset) {}
    std::size_t offset;
};

// Parses exactly one JSON text, surrounded by optional JSON white space. Accepts NaN, Infinity and
// -Infinity. Duplicate keys keep their first position and the last value. An integer beyond the
// 64-bit range becomes a float. A lone surrogate escape becomes U+FFFD. Throws JsonParseError on
// anything else that is not JSON, including invalid UTF-8 and a byte order mark. A failed
// allocation reaches the caller as std::bad_alloc, the part built so far taken apart without
// allocating, so it never ends the process.
nlohmann::ordered_json parse_json_lenient(std::string_view text);

// Empties `value` without allocating, so that destroying it then allocates nothing. The library's
// destructor gathers a container's children in a list as long as their number, and a failed
// allocation in it ends the process (it is noexcept): a holder of finished records that a failed
// allocation unwinds takes them apart with this first, as the parser does with a failed parse.
void dismantle_json(nlohmann::ordered_json& value) noexcept;
inline void dismantle_json(std::optional<nlohmann::ordered_json>& value) noexcept {
    if (value) dismantle_json(*value);
}
inline void dismantle_json(std::vector<nlohmann::ordered_json>& values) noexcept {
    for (auto it = values.rbegin(); it != values.rend(); ++it) dismantle_json(*it);
}

// Takes apart (dismantle_json) what it was given when its scope ends: a record read, used and let
// go, whose destructor would otherwise allocate while memory is short. Declare it after what it
// guards, so that it runs before their destructors.
template <class... Held>
class DismantledAtScopeEnd {
public:
    explicit DismantledAtScopeEnd(Held&... held) noexcept : held_(held...) {}
    DismantledAtScopeEnd(const DismantledAtScopeEnd&) = delete;
    DismantledAtScopeEnd& operator=(const DismantledAtScopeEnd&) = delete;
    ~DismantledAtScopeEnd() {
        if (!only_on_unwind_ || std::uncaught_exceptions() > entered_) {
            std::apply([](Held&... held) { (dismantle_json(held), ...); }, held_);
        }
    }

protected:
    bool only_on_unwind_ = false;

private:
    std::tuple<Held&...> held_;
    int entered_ = std::uncaught_exceptions();
};

// The same only when an exception ends its scope: what is being gathered for the caller (records
// read so far when an allocation fails) goes without allocating, and the failure goes on up.
template <class... Held>
class DismantledOnUnwind : public DismantledAtScopeEnd<Held...> {
public:
    explicit DismantledOnUnwind(Held&... held) noexcept : DismantledAtScopeEnd<Held...>(held...) {
        this->only_on_unwind_ = true;
    }
};

// The texts of the items of the list `member` (the last member of that name) of the JSON object
// `text` holds, without parsing them: nothing when parse_json_lenient refuses the text, when it is
// no object or when that member is missing or no list. Parsing an item's text gives the item.
std::optional<std::vector<std::string_view>> json_member_list_items(std::string_view text, std::string_view member);

// The text of the value of the member `member` (the last of that name) of the JSON object `text`
// holds, without parsing it: nothing when parse_json_lenient refuses the text, when it is no object
// or when it has no such member. Parsing the value's text gives the member's value.
std::optional<std::string_view> json_member_text(std::string_view text, std::string_view member);

// The object `text` holds with only its top-level members whose key `wanted` takes, the others
// checked but never built (a record's few small fields read from a line of any size); nothing when
// parse_json_lenient would refuse the text or it holds no object.
std::optional<nlohmann::ordered_json> parse_json_object_members(std::string_view text,
                                                                const std::function<bool(std::string_view)>& wanted);
// True when parse_json_lenient would give an object of `text`; no value is built.
bool is_json_object_text(std::string_view text);

// One usable line of a JSON Lines file: its text (trimmed, no line break) and the object parsed
// from it.
struct JsonLine {
    std::string text;
    nlohmann::ordered_json record;
};
inline void dismantle_json(JsonLine& line) noexcept { dismantle_json(line.record); }
inline void dismantle_json(std::vector<JsonLine>& lines) noexcept {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) dismantle_json(*it);
}

// The first CR or LF of `content` at or after `start`, and its last one; npos when there is none.
std::size_t next_line_break(std::string_view content, std::size_t start);
std::size_t last_line_break(std::string_view content);

// Calls `visit` with each line of `content` that is not blank, trimmed of surrounding white space,
// in order. Lines end in LF, CR LF or CR.
void visit_json_line_texts(std::string_view content, const std::function<void(std::string_view)>& visit);

// The object that the trimmed `line` holds, or nothing for a line that does not parse (a torn last
// append) or holds another kind of value.
std::optional<nlohmann::ordered_json> parse_json_object_line(std::string_view line);

// Every line of `content` that holds a JSON object, in order. Lines end in LF, CR LF or CR; blank
// lines, lines that do not parse (a torn last append) and non-object values are skipped.
std::vector<JsonLine> parse_json_lines(std::string_view content);

// The longest line a reader of our JSON Lines files holds; a longer one is skipped without being
// held whole (a planted line of gigabytes must not take the memory). The longest record the
// program writes is a long session's end record: it carries each of the session's price
// comparisons, up to 50,000 of 1.7 to 2.5 KB (85 to 125 MB), beside which an order's record
// (75 to 130 KB) is small; this is half as much again. The readers a start runs hold no record
// whole, only its line's text.
inline constexpr std::size_t MAX_JSON_LINE_BYTES = std::size_t{192} << 20;
// The largest document read whole when the reader names no limit of its own.
inline constexpr std::uintmax_t MAX_JSON_DOCUMENT_BYTES = std::uintmax_t{256} << 20;

// What a read of a JSON Lines file came to.
struct LineFileRead {
    bool opened = false;          // a regular file, opened
    bool complete = false;        // read to its end
    std::size_t long_lines = 0;   // lines past the limit, skipped
};

// Calls `visit` with the trimmed text of each line of the file at `path` that is not blank, and the
// file offset where that text starts, in file order. Only a regular file is opened, without
// waiting (a FIFO or a device at the name is not read at all). The file is read in pieces of about
// 1 MiB; a line longer than `max_line_bytes` is skipped unheld and counted. `read_fails`, when
// given, is asked before each piece is taken, so a test can fail a read part way. Never throws
// for I/O; a failed read keeps the whole lines read before it (the unfinished one is dropped).
LineFileRead visit_file_line_spans(const std::filesystem::path& path,
                                   const std::function<void(std::string_view, std::uint64_t)>& visit,
                                   std::size_t max_line_bytes = MAX_JSON_LINE_BYTES,
                                   const std::function<bool()>& read_fails = {});

// parse_json_lines of the file at `path`, read as visit_file_line_spans reads it (`long_lines`, when
// given, gets how many lines were too long). A missing or unreadable file gives the lines read so
// far (none when it cannot be opened); this never throws for I/O.
std::vector<JsonLine> read_json_lines(const std::filesystem::path& path, std::size_t* long_lines = nullptr);

// The JSON value of the whole file at `path`, or nothing when it is missing, unreadable, not a
// regular file (a FIFO or a device is never read from), larger than `max_bytes` or not one valid
// JSON text.
std::optional<nlohmann::ordered_json> read_json_document(const std::filesystem::path& path,
                                                         std::uintmax_t max_bytes = MAX_JSON_DOCUMENT_BYTES);
// The same, telling why nothing came back: `refused` gets "a FIFO", "a device", "a folder", "larger
// than N bytes", "unreadable", "not valid JSON: ..." and the like, and stays empty for a missing
// file or a value read.
std::optional<nlohmann::ordered_json> read_json_document(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                                         std::string& refused);

// A temporary of the program's own beside `target`, "<target>.<process>-<serial>.tmp", opened for
// writing and created exclusively: a name already taken, a planted link included, is never opened
// or followed; the next serial is tried instead. The start-up sweep removes one that a killed
// writer left. Throws std::filesystem::filesystem_error when none can be made.
std::FILE* create_own_temporary(const std::filesystem::path& target, std::filesystem::path& temporary);

// Replaces the file at `target` in one step: creates the folder, writes `text` to a temporary of its
// own beside it ("<target>.<process>-<serial>.tmp"), syncs it to disk and renames it over
// `target`. The target is either the old or the new complete content, never a mix. Any thread may
// call it: writes of one target are serialised by a lock per target, and no write touches another
// one's temporary. Throws std::filesystem::filesystem_error on any failure, leaving no temporary.
void write_text_atomic(const std::filesystem::path& target, std::string_view text);
// The same without the disk syncs: the target is still the old or the new content, but after a
// power cut it may be the old one, or empty. For a note whose loss only costs work done again.
void write_text_atomic_unsynced(const std::filesystem::path& target, std::string_view text);

// write_text_atomic of dump_json(value, format) followed by one line feed, byte for byte, but
// streamed: the text goes to the temporary in pieces of about 1 MiB as it is formatted, so a large
// report is never held whole in memory. A failure while formatting or writing (a value that
// cannot be written, a full disk) removes the temporary and leaves the target as it was.
// write_text_atomic of the text `produce` hands, piece by piece, to the sink it is given: a large
// document is never held whole. `owner_only` as below.
using TextSink = std::function<void(std::string_view)>;
void write_text_atomic_streamed(const std::filesystem::path& target, const std::function<void(const TextSink&)>& produce,
                                bool owner_only = false);

// `owner_only` makes the file readable and writable by its owner alone (0600) from its creation on.
void write_json_atomic(const std::filesystem::path& target, const nlohmann::ordered_json& value,
                       const JsonFormat& format = json_document_format(), bool owner_only = false);

}  // namespace varnix
