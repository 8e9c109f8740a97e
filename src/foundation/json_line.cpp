#include "foundation/json_line.hpp"
#include "foundation/writer_form.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/contained_files.hpp"
#include "platform/file_sync.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not a valid, shortest-form
// sequence of a scalar value (surrogates and values beyond U+10FFFF are invalid).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Where the writer's text goes: the whole text in one string.
class StringSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    void put(char c) { out_ += c; }
    void put(std::string_view text) { out_.append(text); }
    void spaces(std::size_t count) { out_.append(count, ' '); }

private:
    std::string& out_;
};

// The writer's text handed on in pieces of about kPiece bytes, so that a large document is never
// held whole in memory.
template <class Consumer>
class PieceSink {
public:
    static constexpr std::size_t kPiece = std::size_t{1} << 20;

    explicit PieceSink(Consumer& consumer) : consumer_(consumer) { buffer_.reserve(kPiece + 4096); }
    void put(char c) { buffer_ += c; }
    void put(std::string_view text) {
        buffer_.append(text);
        if (buffer_.size() >= kPiece) hand_on();
    }
    void spaces(std::size_t count) {
        buffer_.append(count, ' ');
        if (buffer_.size() >= kPiece) hand_on();
    }
    void finish() { hand_on(); }

private:
    void hand_on() {
        if (buffer_.empty()) return;
        consumer_(std::string_view(buffer_));
        buffer_.clear();
    }

    Consumer& consumer_;
    std::string buffer_;
};

template <class Sink>
void put_u_escape(Sink& out, std::uint32_t unit) {
    const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
    out.put(std::string_view(text, sizeof text));
}

template <class Sink>
void put_string(Sink& out, std::string_view s) {
    out.put('"');
    for (std::size_t i = 0; i < s.size();) {
        // Runs that need no escape go out in one piece: most of every log line is such text.
        std::size_t plain = i;
        while (plain < s.size() && is_plain(static_cast<unsigned char>(s[plain]))) ++plain;
        if (plain > i) {
            out.put(s.substr(i, plain - i));
            i = plain;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out.put("\\\""); break;
                case '\\': out.put("\\\\"); break;
                case '\n': out.put("\\n"); break;
                case '\r': out.put("\\r"); break;
                case '\t': out.put("\\t"); break;
                case '\b': out.put("\\b"); break;
                case '\f': out.put("\\f"); break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        put_u_escape(out, c);
                    } else {
                        out.put(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {
            put_u_escape(out, 0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            put_u_escape(out, 0xD800 + (v >> 10));
            put_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            put_u_escape(out, cp);
        }
        i += len;
    }
    out.put('"');
}

template <class Sink, class Integer>
void put_integer(Sink& out, Integer value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.put(std::string_view(text, static_cast<std::size_t>(result.ptr - text)));
}

// The float's text as json_float_text gives it, written into `text` (room for 32 characters);
// returns its length.
std::size_t format_float(double value, char* text);

// One serialisation: the format, and a scratch list of an object's items per nesting level, so
// that sorting the keys of a million small records does not allocate a list for each one.
template <class Sink>
class Writer {
public:
    Writer(Sink& out, const JsonFormat& format) : out_(out), format_(format) {}

    void value(const json& value, std::size_t level) {
        switch (value.type()) {
            case json::value_t::null: out_.put("null"); return;
            case json::value_t::boolean: out_.put(value.get<bool>() ? "true" : "false"); return;
            case json::value_t::number_integer: put_integer(out_, value.get<std::int64_t>()); return;
            case json::value_t::number_unsigned: put_integer(out_, value.get<std::uint64_t>()); return;
            case json::value_t::number_float: {
                char text[32];
                out_.put(std::string_view(text, format_float(value.get<double>(), text)));
                return;
            }
            case json::value_t::string: put_string(out_, value.get_ref<const std::string&>()); return;
            case json::value_t::array: array(value, level); return;
            case json::value_t::object: object(value, level); return;
            case json::value_t::binary:
                if (const auto text = preformatted_json_text(value)) {
                    preformatted(*text, level);
                    return;
                }
                break;
            case json::value_t::discarded: break;
        }
        throw std::invalid_argument("JSON value of this kind cannot be written as text");
    }

private:
    using Item = std::pair<const std::string*, const json*>;

    void preformatted(std::string_view text, std::size_t level) {
        const JsonFormat line = json_line_format();
        const JsonFormat document = json_document_format();
        const auto is = [this](const JsonFormat& f) {
            return format_.indent == f.indent && format_.sort_keys == f.sort_keys &&
                   format_.item_separator == f.item_separator && format_.key_separator == f.key_separator;
        };
        if (is(line)) {
            out_.put(text);
        } else if (is(document)) {
            write_indented(text, level, [this](std::string_view piece) { out_.put(piece); });
        } else {
            value(parse_json_lenient(text), level);  // no format of our files comes here
        }
    }

    void newline_indent(std::size_t level) {
        out_.put('\n');
        out_.spaces(static_cast<std::size_t>(*format_.indent) * level);
    }

    void array(const json& value, std::size_t level) {
        if (value.empty()) {
            out_.put("[]");
            return;
        }
        out_.put('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) out_.put(std::string_view(format_.item_separator));
            first = false;
            if (format_.indent) newline_indent(level + 1);
            this->value(item, level + 1);
        }
        if (format_.indent) newline_indent(level);
        out_.put(']');
    }

    void object(const json& value, std::size_t level) {
        if (value.empty()) {
            out_.put("{}");
            return;
        }
        if (items_by_level_.size() <= level) items_by_level_.resize(level + 1);
        std::vector<Item>& items = items_by_level_[level];
        items.clear();
        for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &it.value());
        // std::string compares bytes as unsigned, and UTF-8 byte order is code-point order.
        const auto by_key = [](const Item& a, const Item& b) { return *a.first < *b.first; };
        if (format_.sort_keys && !std::is_sorted(items.begin(), items.end(), by_key)) {
            std::sort(items.begin(), items.end(), by_key);
        }
        out_.put('{');
        // By position: a nested object below may grow the table of levels.
        for (std::size_t i = 0; i < items_by_level_[level].size(); ++i) {
            const auto [key, item] = items_by_level_[level][i];
            if (i > 0) out_.put(std::string_view(format_.item_separator));
            if (format_.indent) newline_indent(level + 1);
            put_string(out_, *key);
            out_.put(std::string_view(format_.key_separator));
            this->value(*item, level + 1);
        }
        if (format_.indent) newline_indent(level);
        out_.put('}');
    }

    Sink& out_;
    const JsonFormat& format_;
    std::vector<std::vector<Item>> items_by_level_;
};

template <class Sink>
void write_value(Sink& out, const json& value, const JsonFormat& format) {
    Writer<Sink>(out, format).value(value, 0);
}

// ---- reader ----

constexpr int kMaxDepth = 1000;

class LenientParser {
public:
    explicit LenientParser(std::string_view text) : s_(text) {}

    json parse_document() {
        skip_ws();
        json value = parse_value(0);
        skip_ws();
        if (pos_ != s_.size()) {
            fail("Extra data");
        }
        return value;
    }

private:
    [[noreturn]] void fail(const char* what) const { throw JsonParseError(what, pos_); }

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[pos_]; }

    void skip_ws() {
        while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }

    bool consume_word(std::string_view word) {
        if (s_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    json parse_value(int depth) {
        if (depth > kMaxDepth) {
            fail("Nesting too deep");
        }
        switch (peek()) {
            case '{': return parse_object(depth);
            case '[': return parse_array(depth);
            case '"': return json(parse_string());
            case 't':
                if (consume_word("true")) return json(true);
                break;
            case 'f':
                if (consume_word("false")) return json(false);
                break;
            case 'n':
                if (consume_word("null")) return json(nullptr);
                break;
            case 'N':
                if (consume_word("NaN")) return json(std::numeric_limits<double>::quiet_NaN());
                break;
            case 'I':
                if (consume_word("Infinity")) return json(std::numeric_limits<double>::infinity());
                break;
            case '-':
                if (consume_word("-Infinity")) return json(-std::numeric_limits<double>::infinity());
                return parse_number();
            default:
                if (peek() >= '0' && peek() <= '9') {
                    return parse_number();
                }
        }
        fail("Expecting value");
    }

    json parse_object(int depth) {
        ++pos_;  // '{'
        json object = json::object();
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            return object;
        }
        // The members gather where they can move and go into the object in one block: the object's
        // own list holds its keys as const, so each time it grew it copied every value parsed so far.
        std::vector<std::pair<std::string, json>> members;
        try {
            parse_members(depth, members);
        } catch (...) {
            for (auto it = members.rbegin(); it != members.rend(); ++it) dismantle_json(it->second);
            throw;
        }
        json::object_t& fields = object.get_ref<json::object_t&>();
        try {
            fields.reserve(members.size());
        } catch (...) {
            for (auto it = members.rbegin(); it != members.rend(); ++it) dismantle_json(it->second);
            throw;
        }
        for (auto& [key, value] : members) fields.emplace_back(std::move(key), std::move(value));
        return object;
    }

    void parse_members(int depth, std::vector<std::pair<std::string, json>>& members) {
        while (true) {
            if (peek() != '"') {
                fail("Expecting property name enclosed in double quotes");
            }
            std::string key = parse_string();
            skip_ws();
            if (peek() != ':') {
                fail("Expecting ':' delimiter");
            }
            ++pos_;
            skip_ws();
            json value = parse_value(depth + 1);
            // A repeated key keeps its first place and takes the last value, as the object's [] does.
            const auto same = std::find_if(members.begin(), members.end(),
                                           [&](const std::pair<std::string, json>& member) { return member.first == key; });
            if (same != members.end()) {
                dismantle_json(same->second);
                same->second = std::move(value);
            } else {
                try {
                    members.emplace_back(std::move(key), std::move(value));
                } catch (...) {
                    dismantle_json(value);
                    throw;
                }
            }
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return;
            }
            fail("Expecting ',' delimiter");
        }
    }

    json parse_array(int depth) {
        ++pos_;  // '['
        json array = json::array();
        skip_ws();
        if (peek() == ']') {
            ++pos_;
            return array;
        }
        try {
            while (true) {
                json item = parse_value(depth + 1);
                try {
                    array.push_back(std::move(item));
                } catch (...) {
                    dismantle_json(item);
                    throw;
                }
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    skip_ws();
                    continue;
                }
                if (peek() == ']') {
                    ++pos_;
                    return array;
                }
                fail("Expecting ',' delimiter");
            }
        } catch (...) {
            dismantle_json(array);
            throw;
        }
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Four hex digits after "\u" at pos_; advances past them.
    std::uint32_t parse_hex4() {
        if (pos_ + 4 > s_.size()) {
            fail("Invalid \\uXXXX escape");
        }
        std::uint32_t unit = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[pos_ + static_cast<std::size_t>(k)];
            unit <<= 4;
            if (c >= '0' && c <= '9') {
                unit |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                unit |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                unit |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                fail("Invalid \\uXXXX escape");
            }
        }
        pos_ += 4;
        return unit;
    }

    std::string parse_string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (at_end()) {
                fail("Unterminated string");
            }
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) {
                fail("Invalid control character in string");
            }
            if (c >= 0x80) {
                std::uint32_t cp = 0;
                const std::size_t len = decode_utf8(s_, pos_, cp);
                if (len == 0) {
                    fail("Invalid UTF-8 in string");
                }
                out.append(s_.substr(pos_, len));
                pos_ += len;
                continue;
            }
            if (c != '\\') {
                // The run of plain characters up to the next quote, escape or special byte goes in
                // whole: most strings are nothing else.
                std::size_t run = pos_ + 1;
                while (run < s_.size()) {
                    const auto next = static_cast<unsigned char>(s_[run]);
                    if (next == '"' || next == '\\' || next < 0x20 || next >= 0x80) break;
                    ++run;
                }
                out.append(s_.data() + pos_, run - pos_);
                pos_ = run;
                continue;
            }
            ++pos_;
            if (at_end()) {
                fail("Unterminated string");
            }
            const char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t unit = parse_hex4();
                    if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
                        const std::size_t save = pos_;
                        pos_ += 2;
                        const std::uint32_t low = parse_hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            pos_ = save;  // the next escape stands on its own
                        }
                    }
                    // UTF-8 cannot carry a lone surrogate.
                    append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : unit);
                    break;
                }
                default: --pos_; fail("Invalid \\escape");
            }
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    json parse_number() {
        const std::size_t start = pos_;
        if (peek() == '-') {
            ++pos_;
        }
        if (peek() == '0') {
            ++pos_;
        } else if (is_digit(peek())) {
            while (is_digit(peek())) ++pos_;
        } else {
            fail("Expecting value");
        }
        const std::size_t int_end = pos_;
        bool is_float = false;
        if (peek() == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1])) {
            is_float = true;
            ++pos_;
            while (is_digit(peek())) ++pos_;
        }
        std::size_t exp_start = std::string_view::npos;
        if (peek() == 'e' || peek() == 'E') {
            std::size_t p = pos_ + 1;
            if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
            if (p < s_.size() && is_digit(s_[p])) {
                is_float = true;
                exp_start = pos_ + 1;
                pos_ = p;
                while (is_digit(peek())) ++pos_;
            }
        }
        const std::string_view token = s_.substr(start, pos_ - start);
        const char* first = token.data();
        const char* last = token.data() + token.size();
        if (!is_float) {
            if (token[0] == '-') {
                std::int64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc()) return json(v);
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc()) {
                    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                        return json(static_cast<std::int64_t>(v));
                    }
                    return json(v);
                }
            }
        }
        double d = 0.0;
        const auto result = std::from_chars(first, last, d, std::chars_format::general);
        if (result.ec == std::errc::result_out_of_range) {
            d = out_of_range_value(token, int_end - start, exp_start == std::string_view::npos
                                                              ? std::string_view()
                                                              : s_.substr(exp_start, pos_ - exp_start));
        } else if (result.ec != std::errc() || result.ptr != last) {
            fail("Invalid number");
        }
        return json(d);
    }

    // from_chars leaves the value unset on overflow and underflow; give what strtod would: a signed
    // infinity or a signed zero, decided by the decimal magnitude of the text.
    static double out_of_range_value(std::string_view token, std::size_t int_len, std::string_view exponent) {
        const bool negative = token[0] == '-';
        long long exp = 0;
        if (!exponent.empty()) {
            std::size_t k = 0;
            bool exp_negative = false;
            if (exponent[0] == '+' || exponent[0] == '-') {
                exp_negative = exponent[0] == '-';
                k = 1;
            }
            for (; k < exponent.size() && exp < 100000000; ++k) {
                exp = exp * 10 + (exponent[k] - '0');
            }
            if (exp_negative) exp = -exp;
        }
        // Position of the first non-zero digit relative to the decimal point.
        long long magnitude = 0;
        const std::string_view int_part = token.substr(negative ? 1 : 0, int_len - (negative ? 1 : 0));
        const std::size_t nz = int_part.find_first_not_of('0');
        if (nz != std::string_view::npos) {
            magnitude = static_cast<long long>(int_part.size() - nz);
        } else if (int_len < token.size() && token[int_len] == '.') {
            const std::string_view frac = token.substr(int_len + 1);
            const std::size_t fnz = frac.find_first_not_of('0');
            magnitude = -static_cast<long long>(fnz == std::string_view::npos ? frac.size() : fnz);
        }
        const double v = (magnitude + exp > 0) ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -v : v;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

bool is_line_space(char c) {
    // What str.strip() removes from an ASCII line.
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view trim_line(std::string_view line) {
    while (!line.empty() && is_line_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_line_space(line.back())) line.remove_suffix(1);
    return line;
}

// Reads the whole file; false when it cannot be opened, is no regular file (a FIFO or a device is
// never read: no wait, no endless bytes) or holds more than `max_bytes`. A read failure midway keeps
// what was read.
bool append_file_bytes(const std::filesystem::path& path, std::string& out, bool& complete,
                       std::uintmax_t max_bytes = std::numeric_limits<std::uintmax_t>::max()) {
    complete = false;
    ContainedFile file = open_regular_file(path);
    if (!file.is_open()) return false;
    const auto identity = file.identity();
    if (identity && identity->size > max_bytes) return false;
    if (identity) out.reserve(out.size() + static_cast<std::size_t>(identity->size));
    char buffer[65536];
    std::uintmax_t taken = 0;
    while (true) {
        const long long got = file.read(buffer, sizeof buffer);
        if (got < 0) return true;
        if (got == 0) break;
        taken += static_cast<std::uintmax_t>(got);
        // A file that grows past the limit while it is read is refused too.
        if (taken > max_bytes) return false;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    complete = true;
    return true;
}

// Why the file at `path` gave no content: what it is when it is no regular file, its size when over
// `max_bytes`, else that it could not be read; empty when nothing is there.
std::string unread_file_reason(const std::filesystem::path& path, std::uintmax_t max_bytes) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    switch (status.type()) {
        case fs::file_type::not_found: return {};
        case fs::file_type::regular: {
            const std::uintmax_t size = fs::file_size(path, error);
            if (!error && size > max_bytes) return "larger than " + std::to_string(max_bytes) + " bytes";
            return "unreadable";
        }
        case fs::file_type::fifo: return "a FIFO";
        case fs::file_type::character:
        case fs::file_type::block: return "a device";
        case fs::file_type::directory: return "a folder";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::none: return error ? "unreadable: " + error.message() : "unreadable";
        default: return "not a regular file";
    }
}

// The lock of one target file, by its absolute path; the table only grows, and a program writes
// few documents.
std::mutex& target_write_lock(const std::filesystem::path& target) {
    static std::mutex table_lock;
    static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks;
    std::error_code error;
    std::filesystem::path key = std::filesystem::absolute(target, error);
    key = (error ? target : key).lexically_normal();
    std::lock_guard lock(table_lock);
    std::unique_ptr<std::mutex>& slot = locks[key];
    if (!slot) {
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}

std::atomic<std::uint64_t>& temporary_serial() {
    static std::atomic<std::uint64_t> serial{0};
    return serial;
}

[[noreturn]] void throw_io_error(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

std::FILE* create_own_temporary(const std::filesystem::path& target, std::filesystem::path& temporary) {
    for (int attempt = 0;; ++attempt) {
        temporary = target;
        temporary += "." + std::to_string(current_process_id()) + "-" + std::to_string(++temporary_serial()) + ".tmp";
        if (std::FILE* file = open_file(temporary, "wbx")) return file;
        if (errno != EEXIST || attempt >= 1000) throw_io_error("Unable to open the temporary file", temporary, errno);
    }
}

namespace {

// One replacement of a target file: a temporary of its own beside it ("<target>.<process>-<serial>.tmp",
// created exclusively), filled by write(), synced and renamed over the target by commit(). Ended
// without commit() (a failure or an exception while filling), it removes the temporary and leaves
// the target as it was. Holds the target's lock from start to end.
class AtomicReplacement {
public:
    explicit AtomicReplacement(const std::filesystem::path& target, bool owner_only = false) : target_(target) {
        const std::filesystem::path folder = target.parent_path();
        if (!folder.empty()) {
            create_directories_synced(folder);
        }
        // One writer of a target at a time in this process, and a temporary of its own for each
        // write, so neither a second thread nor another process can truncate the file about to be
        // renamed.
        lock_ = std::unique_lock(target_write_lock(target));
        file_ = create_own_temporary(target, temporary_);
        if (owner_only) {
            // Still empty: nothing is written before the mode is the owner's alone.
            std::error_code mode_error;
            std::filesystem::permissions(temporary_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::replace, mode_error);
            if (mode_error) {
                std::fclose(std::exchange(file_, nullptr));
                std::filesystem::remove(temporary_, mode_error);
                throw_io_error("Unable to restrict the temporary file", temporary_, EPERM);
            }
        }
    }

    AtomicReplacement(const AtomicReplacement&) = delete;
    AtomicReplacement& operator=(const AtomicReplacement&) = delete;

    ~AtomicReplacement() {
        if (file_ != nullptr) std::fclose(file_);
        if (!committed_) {
            std::error_code ignored;
            std::filesystem::remove(temporary_, ignored);
        }
    }

    void write(std::string_view text) {
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail(errno);
        written_ += text.size();
        // A long text goes to the disk while the rest is made, not all at the final sync.
        if (large_ && written_ - writeback_from_ >= kWritebackBlock) {
            start_writeback(file_, writeback_from_, written_);
            writeback_from_ = written_;
        }
    }

    // For a text handed over in blocks of its own: each write goes straight to the file.
    void unbuffered_large() {
        if (std::setvbuf(file_, nullptr, _IONBF, 0) != 0) fail(errno);
        large_ = true;
    }

    void operator()(std::string_view text) { write(text); }

    // `synced` false: the new content replaces the old in one step but may reach the disk later.
    void commit(bool synced = true) {
        if (synced ? !sync_file_to_disk(file_) : std::fflush(file_) != 0) fail(errno);
        std::FILE* file = std::exchange(file_, nullptr);
        if (std::fclose(file) != 0) fail(errno);
        std::error_code rename_error;
        std::filesystem::rename(temporary_, target_, rename_error);
        if (rename_error) {
            throw std::filesystem::filesystem_error("Unable to replace the file", temporary_, target_, rename_error);
        }
        committed_ = true;
        if (synced) sync_directory(target_.parent_path());
    }

private:
    [[noreturn]] void fail(int error) {
        throw_io_error("Unable to write the temporary file", temporary_, error == 0 ? EIO : error);
    }

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    static constexpr std::uint64_t kWritebackBlock = std::uint64_t{8} << 20;

    std::unique_lock<std::mutex> lock_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
    bool large_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t writeback_from_ = 0;
};

std::size_t format_float(double value, char* text) {
    if (std::isnan(value)) {
        std::memcpy(text, "NaN", 3);
        return 3;
    }
    if (std::isinf(value)) {
        if (value < 0) {
            std::memcpy(text, "-Infinity", 9);
            return 9;
        }
        std::memcpy(text, "Infinity", 8);
        return 8;
    }
    // Shortest round-trip digits, then Python's layout rule for them. Built in stack buffers: this
    // runs for every price written.
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const std::size_t e = sci.find('e');
    char digits[32];
    std::size_t count = 0;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits[count++] = c;
    }
    int exponent = 0;
    const std::string_view exp_text = sci.substr(e + 1);
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                    exponent);
    const int decpt = exponent + 1;  // value = 0.digits * 10^decpt
    const int ndigits = static_cast<int>(count);
    char* out = text;
    const auto put = [&](const char* from, std::size_t n) {
        std::memcpy(out, from, n);
        out += n;
    };
    const auto zeros = [&](int n) {
        for (int k = 0; k < n; ++k) *out++ = '0';
    };
    if (negative) *out++ = '-';
    if (decpt <= -4 || decpt > 16) {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            put(digits + 1, count - 1);
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) *out++ = '0';
        out = std::to_chars(out, out + 4, magnitude).ptr;
    } else if (decpt <= 0) {
        put("0.", 2);
        zeros(-decpt);
        put(digits, count);
    } else if (decpt >= ndigits) {
        put(digits, count);
        zeros(decpt - ndigits);
        put(".0", 2);
    } else {
        put(digits, static_cast<std::size_t>(decpt));
        *out++ = '.';
        put(digits + decpt, count - static_cast<std::size_t>(decpt));
    }
    return static_cast<std::size_t>(out - text);
}

}  // namespace

std::string json_float_text(double value) {
    char text[32];
    return std::string(text, format_float(value, text));
}

namespace {

// Bytes of the preformatted texts `value` holds at any depth.
std::size_t preformatted_bytes(const nlohmann::ordered_json& value) {
    if (value.is_binary()) return value.get_binary().size();
    if (!value.is_structured()) return 0;
    std::size_t total = 0;
    for (const auto& item : value) total += preformatted_bytes(item);
    return total;
}

}  // namespace

std::string dump_json(const nlohmann::ordered_json& value, const JsonFormat& format) {
    std::string out;
    // A record carrying tens of megabytes of preformatted text (a long session's end) is written
    // into one block made at its size: grown by doubling, the text would sit in memory up to three
    // times over while the last copy is made.
    if (const std::size_t carried = preformatted_bytes(value); carried > (std::size_t{1} << 20)) {
        out.reserve(carried + (format.indent ? carried / 2 : 0) + (std::size_t{1} << 20));
    }
    StringSink sink(out);
    write_value(sink, value, format);
    return out;
}

std::string json_line(const nlohmann::ordered_json& value) { return dump_json(value, json_line_format()); }

namespace {
// The subtype marking a binary value as preformatted JSON text ("J").
constexpr std::uint64_t kPreformattedSubtype = 0x4A;
}  // namespace

nlohmann::ordered_json preformatted_json(std::vector<std::uint8_t> text) {
    return nlohmann::ordered_json::binary(std::move(text), kPreformattedSubtype);
}

std::optional<std::string_view> preformatted_json_text(const nlohmann::ordered_json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != kPreformattedSubtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string json_document(const nlohmann::ordered_json& value) {
    return dump_json(value, json_document_format());
}

// Each container from its back, depth first, so that no destructor below it has children left to
// gather. Recursion is as deep as the nesting, which the parser bounds for what it builds.
void dismantle_json(nlohmann::ordered_json& value) noexcept {
    if (value.is_array()) {
        json::array_t& items = value.get_ref<json::array_t&>();
        while (!items.empty()) {
            dismantle_json(items.back());
            items.pop_back();
        }
    } else if (value.is_object()) {
        json::object_t& members = value.get_ref<json::object_t&>();
        while (!members.empty()) {
            dismantle_json(members.back().second);
            members.pop_back();
        }
    }
}

nlohmann::ordered_json parse_json_lenient(std::string_view text) {
    return LenientParser(text).parse_document();
}

namespace {

// Walks a JSON text by the lenient parser's grammar without building any value: it accepts and
// refuses exactly what the parser does, at a fraction of the cost. It keeps the texts of the items
// of one member list of the top-level object.
class LenientSkimmer {
public:
    LenientSkimmer(std::string_view text, std::string_view member) : s_(text), member_(member) {}

    std::optional<std::vector<std::string_view>> member_items() {
        skip_ws();
        // Any other document has no member, whether it parses or not.
        if (peek() != '{') return std::nullopt;
        skip_object(0, true);
        skip_ws();
        if (pos_ != s_.size()) return std::nullopt;
        if (!member_is_list_) return std::nullopt;
        return std::move(items_);
    }

    std::optional<std::string_view> member_text() {
        skip_ws();
        if (peek() != '{') return std::nullopt;
        skip_object(0, true);
        skip_ws();
        if (pos_ != s_.size() || !member_found_) return std::nullopt;
        return s_.substr(member_start_, member_end_ - member_start_);
    }

    // Every top-level member of the object `text` holds, as its raw key text (quotes included) and
    // its value's text, in order; false when the text is no object the parser takes.
    bool members(const std::function<void(std::string_view, std::string_view)>& visit) {
        visit_member_ = &visit;
        skip_ws();
        if (peek() != '{') return false;
        skip_object(0, true);
        skip_ws();
        return pos_ == s_.size();
    }

    struct Refused {};

private:
    [[noreturn]] static void fail() { throw Refused{}; }
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[pos_]; }

    void skip_ws() {
        while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }

    bool consume_word(std::string_view word) {
        if (s_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    void skip_value(int depth) {
        if (depth > kMaxDepth) fail();
        switch (peek()) {
            case '{': skip_object(depth, false); return;
            case '[': skip_array(depth, false); return;
            case '"': skip_string(); return;
            case 't': if (consume_word("true")) return; break;
            case 'f': if (consume_word("false")) return; break;
            case 'n': if (consume_word("null")) return; break;
            case 'N': if (consume_word("NaN")) return; break;
            case 'I': if (consume_word("Infinity")) return; break;
            case '-':
                if (consume_word("-Infinity")) return;
                skip_number();
                return;
            default:
                if (peek() >= '0' && peek() <= '9') {
                    skip_number();
                    return;
                }
        }
        fail();
    }

    void skip_object(int depth, bool top) {
        ++pos_;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            return;
        }
        while (true) {
            if (peek() != '"') fail();
            const std::size_t key_start = pos_;
            const bool plain_key = skip_string();
            const std::size_t key_end = pos_;
            skip_ws();
            if (peek() != ':') fail();
            ++pos_;
            skip_ws();
            bool is_member = false;
            if (top && visit_member_ != nullptr) {
                const std::size_t value_start = pos_;
                skip_value(depth + 1);
                (*visit_member_)(s_.substr(key_start, key_end - key_start), s_.substr(value_start, pos_ - value_start));
            } else if (top) {
                const std::string_view key = s_.substr(key_start, key_end - key_start);
                is_member = plain_key ? key.substr(1, key.size() - 2) == member_
                                      : parse_json_lenient(key).get_ref<const std::string&>() == member_;
            }
            if (top && visit_member_ != nullptr) {
                // visited above
            } else if (is_member) {
                // The last of equal keys holds the value.
                items_.clear();
                member_is_list_ = peek() == '[';
                member_found_ = true;
                member_start_ = pos_;
                if (member_is_list_) {
                    skip_array(depth + 1, true);
                } else {
                    skip_value(depth + 1);
                }
                member_end_ = pos_;
            } else {
                skip_value(depth + 1);
            }
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return;
            }
            fail();
        }
    }

    void skip_array(int depth, bool keep_items) {
        if (depth > kMaxDepth) fail();
        ++pos_;
        skip_ws();
        if (peek() == ']') {
            ++pos_;
            return;
        }
        while (true) {
            const std::size_t start = pos_;
            skip_value(depth + 1);
            if (keep_items) items_.push_back(s_.substr(start, pos_ - start));
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return;
            }
            fail();
        }
    }

    static bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // True when the string held no escape.
    bool skip_string() {
        ++pos_;
        bool plain = true;
        while (true) {
            // Plain characters eight at a time: no quote, backslash, control or non-ASCII byte.
            while (pos_ + 8 <= s_.size()) {
                std::uint64_t word = 0;
                std::memcpy(&word, s_.data() + pos_, 8);
                const std::uint64_t high = word & 0x8080808080808080ULL;
                const std::uint64_t control = (word - 0x2020202020202020ULL) & ~word & 0x8080808080808080ULL;
                const std::uint64_t quote = word ^ 0x2222222222222222ULL;
                const std::uint64_t backslash = word ^ 0x5C5C5C5C5C5C5C5CULL;
                const std::uint64_t special = ((quote - 0x0101010101010101ULL) & ~quote) |
                                              ((backslash - 0x0101010101010101ULL) & ~backslash);
                if ((high | control | (special & 0x8080808080808080ULL)) != 0) break;
                pos_ += 8;
            }
            if (at_end()) fail();
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return plain;
            }
            if (c < 0x20) fail();
            if (c >= 0x80) {
                std::uint32_t cp = 0;
                const std::size_t len = decode_utf8(s_, pos_, cp);
                if (len == 0) fail();
                pos_ += len;
                continue;
            }
            if (c != '\\') {
                ++pos_;
                continue;
            }
            plain = false;
            ++pos_;
            if (at_end()) fail();
            const char e = s_[pos_++];
            switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u':
                    if (pos_ + 4 > s_.size()) fail();
                    for (std::size_t k = 0; k < 4; ++k) {
                        if (!is_hex(s_[pos_ + k])) fail();
                    }
                    pos_ += 4;
                    break;
                default: fail();
            }
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    void skip_number() {
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (is_digit(peek())) {
            while (is_digit(peek())) ++pos_;
        } else {
            fail();
        }
        if (peek() == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1])) {
            ++pos_;
            while (is_digit(peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            std::size_t p = pos_ + 1;
            if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
            if (p < s_.size() && is_digit(s_[p])) {
                pos_ = p;
                while (is_digit(peek())) ++pos_;
            }
        }
    }

    std::string_view s_;
    std::string_view member_;
    const std::function<void(std::string_view, std::string_view)>* visit_member_ = nullptr;
    std::size_t pos_ = 0;
    std::vector<std::string_view> items_;
    bool member_is_list_ = false;
    bool member_found_ = false;
    std::size_t member_start_ = 0;
    std::size_t member_end_ = 0;
};

}  // namespace

namespace {

// What `read` takes from the skimmed member, or nothing when the text is refused.
template <class Read>
auto skimmed(std::string_view text, std::string_view member, Read read) -> decltype(read(std::declval<LenientSkimmer&>())) {
    try {
        LenientSkimmer skimmer(text, member);
        return read(skimmer);
    } catch (const JsonParseError&) {
        return std::nullopt;
    } catch (const LenientSkimmer::Refused&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<nlohmann::ordered_json> parse_json_object_members(std::string_view text,
                                                                const std::function<bool(std::string_view)>& wanted) {
    try {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        std::vector<std::pair<std::string, std::string_view>> kept;
        LenientSkimmer skimmer(text, {});
        const bool taken = skimmer.members([&](std::string_view key_text, std::string_view value_text) {
            const std::string_view plain = key_text.substr(1, key_text.size() - 2);
            std::string key = plain.find('\\') == std::string_view::npos
                                  ? std::string(plain)
                                  : parse_json_lenient(key_text).get<std::string>();
            if (wanted(key)) kept.emplace_back(std::move(key), value_text);
        });
        if (!taken) return std::nullopt;
        // The last of equal keys holds the value, at the first one's place.
        for (auto& [key, value_text] : kept) object[key] = parse_json_lenient(value_text);
        return object;
    } catch (const JsonParseError&) {
        return std::nullopt;
    } catch (const LenientSkimmer::Refused&) {
        return std::nullopt;
    }
}

bool is_json_object_text(std::string_view text) {
    try {
        LenientSkimmer skimmer(text, {});
        return skimmer.members([](std::string_view, std::string_view) {});
    } catch (const JsonParseError&) {
        return false;
    } catch (const LenientSkimmer::Refused&) {
        return false;
    }
}

std::optional<std::string_view> json_member_text(std::string_view text, std::string_view member) {
    return skimmed(text, member, [](LenientSkimmer& skimmer) { return skimmer.member_text(); });
}

std::optional<std::vector<std::string_view>> json_member_list_items(std::string_view text, std::string_view member) {
    return skimmed(text, member, [](LenientSkimmer& skimmer) { return skimmer.member_items(); });
}

// One memchr for LF over the rest, one for CR over the line before it (find_first_of with a set
// tests the set at every byte).
std::size_t next_line_break(std::string_view content, std::size_t start) {
    if (start >= content.size()) return std::string_view::npos;
    const char* base = content.data();
    const auto* lf = static_cast<const char*>(std::memchr(base + start, '\n', content.size() - start));
    const std::size_t lf_at = lf != nullptr ? static_cast<std::size_t>(lf - base) : content.size();
    if (const auto* cr = static_cast<const char*>(std::memchr(base + start, '\r', lf_at - start))) {
        return static_cast<std::size_t>(cr - base);
    }
    return lf != nullptr ? lf_at : std::string_view::npos;
}

std::size_t last_line_break(std::string_view content) {
    // A plain loop from the end: find_last_of with a set calls memchr on the set at every byte.
    for (std::size_t at = content.size(); at > 0; --at) {
        if (content[at - 1] == '\n' || content[at - 1] == '\r') return at - 1;
    }
    return std::string_view::npos;
}

void visit_json_line_texts(std::string_view content, const std::function<void(std::string_view)>& visit) {
    std::size_t start = 0;
    while (start <= content.size()) {
        std::size_t end = start == content.size() ? std::string_view::npos : next_line_break(content, start);
        const std::size_t line_end = end == std::string_view::npos ? content.size() : end;
        const std::string_view line = trim_line(content.substr(start, line_end - start));
        if (!line.empty()) {
            visit(line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + ((content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n') ? 2 : 1);
    }
}

std::optional<nlohmann::ordered_json> parse_json_object_line(std::string_view line) {
    try {
        json record = parse_json_lenient(line);
        if (record.is_object()) {
            return record;
        }
        // A line of another kind can be as large as a record; it goes without allocating.
        dismantle_json(record);
    } catch (const JsonParseError&) {
        // A torn or foreign line; the others still count.
    }
    return std::nullopt;
}

namespace {

// Appends the line `text` with `record` to `lines`; what an allocation failure leaves of the record
// is taken apart.
void keep_json_line(std::vector<JsonLine>& lines, std::string_view text, json& record) {
    const DismantledAtScopeEnd guard_record(record);
    JsonLine line{std::string(text), std::move(record)};
    const DismantledAtScopeEnd guard_line(line);
    lines.push_back(std::move(line));
}

}  // namespace

std::vector<JsonLine> parse_json_lines(std::string_view content) {
    std::vector<JsonLine> lines;
    const DismantledOnUnwind guard(lines);
    visit_json_line_texts(content, [&](std::string_view line) {
        if (auto record = parse_json_object_line(line)) keep_json_line(lines, line, *record);
    });
    return lines;
}

LineFileRead visit_file_line_spans(const std::filesystem::path& path,
                                   const std::function<void(std::string_view, std::uint64_t)>& visit,
                                   std::size_t max_line_bytes, const std::function<bool()>& read_fails) {
    LineFileRead read;
    ContainedFile file = open_regular_file(path);
    if (!file.is_open()) return read;
    read.opened = true;
    // One buffer, read into directly: the unfinished last line of a piece is moved to its front and
    // the next piece read after it. It grows only for a line longer than a piece, and never much past
    // the limit: a longer line is dropped as it comes.
    constexpr std::size_t kPiece = 1 << 20;
    std::size_t capacity = kPiece;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t held = 0;
    std::uint64_t base = 0;  // the file offset of buffer[0]
    bool skipping = false;   // inside a line past the limit, up to its end
    const auto visit_line = [&](std::string_view line) {
        if (line.size() > max_line_bytes) {
            ++read.long_lines;
            return;
        }
        const std::string_view text = trim_line(line);
        if (!text.empty()) visit(text, base + static_cast<std::uint64_t>(text.data() - buffer.get()));
    };
    const auto drop = [&](std::size_t bytes) {
        std::memmove(buffer.get(), buffer.get() + bytes, held - bytes);
        held -= bytes;
        base += bytes;
    };
    while (true) {
        if (capacity - held < kPiece / 2) {
            const std::size_t grown_capacity = std::min(capacity * 2, max_line_bytes + kPiece);
            auto grown = std::make_unique_for_overwrite<char[]>(grown_capacity);
            std::memcpy(grown.get(), buffer.get(), held);
            buffer = std::move(grown);
            capacity = grown_capacity;
        }
        if (read_fails && read_fails()) return read;
        const long long got = file.read(buffer.get() + held, capacity - held);
        if (got < 0) return read;  // the unfinished last line may be partial: it is dropped
        held += static_cast<std::size_t>(got);
        std::size_t start = 0;
        if (skipping) {
            const std::size_t end = next_line_break(std::string_view(buffer.get(), held), 0);
            skipping = end == std::string_view::npos;
            start = skipping ? held : end + 1;
        }
        const std::string_view text(buffer.get(), held);
        for (std::size_t end; start < held && (end = next_line_break(text, start)) != std::string_view::npos;
             start = end + 1) {
            visit_line(text.substr(start, end - start));
        }
        if (got == 0) {
            if (!skipping && start < held) visit_line(text.substr(start));
            break;
        }
        drop(start);
        if (held > max_line_bytes) {
            ++read.long_lines;
            skipping = true;
            drop(held);
        }
    }
    read.complete = true;
    return read;
}

std::vector<JsonLine> read_json_lines(const std::filesystem::path& path, std::size_t* long_lines) {
    std::vector<JsonLine> lines;
    const DismantledOnUnwind guard(lines);
    const LineFileRead read = visit_file_line_spans(path, [&](std::string_view text, std::uint64_t) {
        if (auto record = parse_json_object_line(text)) keep_json_line(lines, text, *record);
    });
    if (long_lines != nullptr) *long_lines = read.long_lines;
    return lines;
}

std::optional<nlohmann::ordered_json> read_json_document(const std::filesystem::path& path, std::uintmax_t max_bytes) {
    std::string refused;
    return read_json_document(path, max_bytes, refused);
}

std::optional<nlohmann::ordered_json> read_json_document(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                                         std::string& refused) {
    refused.clear();
    std::string content;
    bool complete = false;
    if (!append_file_bytes(path, content, complete, max_bytes) || !complete) {
        refused = unread_file_reason(path, max_bytes);
        return std::nullopt;
    }
    try {
        return parse_json_lenient(content);
    } catch (const JsonParseError& error) {
        refused = std::string("not valid JSON: ") + error.what();
        return std::nullopt;
    }
}

void write_text_atomic(const std::filesystem::path& target, std::string_view text) {
    AtomicReplacement replacement(target);
    replacement.write(text);
    replacement.commit();
}

void write_text_atomic_unsynced(const std::filesystem::path& target, std::string_view text) {
    AtomicReplacement replacement(target);
    replacement.write(text);
    replacement.commit(false);
}

namespace {

// The pieces of a streamed text gathered into blocks of half a megabyte, each written by a thread
// of its own while the next is gathered: the copy into the file and the start of its writeback
// leave the thread that makes the text. One block is written at a time; a piece of a block or
// more, met with nothing gathered, is written straight from the caller once the writer is idle.
// The thread starts with the first full block, so a text shorter than a block (the session
// summary file of most folders) is written by its caller alone.
class BlockWriter {
public:
    explicit BlockWriter(AtomicReplacement& file) : file_(file) { gathering_.reserve(kBlock); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    // Left without finish() (the text failed): what is not yet written is dropped.
    ~BlockWriter() { stop(); }

    void put(std::string_view text) {
        while (!text.empty()) {
            if (gathering_.empty() && text.size() >= kBlock) {
                wait_idle();
                file_.write(text);
                return;
            }
            // A block never grows past its size, so the two blocks are all this holds.
            const std::size_t taken = std::min(kBlock - gathering_.size(), text.size());
            gathering_.append(text.substr(0, taken));
            text.remove_prefix(taken);
            if (gathering_.size() >= kBlock) hand_over();
        }
    }

    // Everything put is written; what a write threw is thrown here.
    void finish() {
        if (!writer_.joinable()) {  // never a full block: nothing was handed over
            file_.write(gathering_);
            return;
        }
        if (!gathering_.empty()) hand_over();
        wait_idle();
        stop();
    }

private:
    static constexpr std::size_t kBlock = std::size_t{512} << 10;

    // Waits for the block being written; rethrows its failure.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        if (failure_) std::rethrow_exception(failure_);
    }

    void hand_over() {
        wait_idle();
        {
            std::lock_guard lock(mutex_);
            writing_.swap(gathering_);
            busy_ = true;
        }
        if (!writer_.joinable()) {
            writer_ = std::thread([this] { run(); });
        } else {
            changed_.notify_all();
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return busy_ || stopping_; });
            if (!busy_) return;
            lock.unlock();
            std::exception_ptr failed;
            try {
                file_.write(writing_);
            } catch (...) {
                failed = std::current_exception();
            }
            writing_.clear();
            lock.lock();
            failure_ = failed;
            busy_ = false;
            changed_.notify_all();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (writer_.joinable()) writer_.join();
    }

    AtomicReplacement& file_;
    std::string gathering_;
    std::string writing_;  // the writer's alone while busy_
    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread writer_;
};

}  // namespace

void write_text_atomic_streamed(const std::filesystem::path& target, const std::function<void(const TextSink&)>& produce,
                                bool owner_only) {
    AtomicReplacement replacement(target, owner_only);
    replacement.unbuffered_large();
    {
        BlockWriter writer(replacement);
        produce([&writer](std::string_view text) { writer.put(text); });
        writer.finish();
    }
    replacement.commit();
}

void write_json_atomic(const std::filesystem::path& target, const nlohmann::ordered_json& value,
                       const JsonFormat& format, bool owner_only) {
    // Streamed: a report of hundreds of megabytes is never held as one text.
    AtomicReplacement replacement(target, owner_only);
    PieceSink<AtomicReplacement> sink(replacement);
    write_value(sink, value, format);
    sink.put('\n');
    sink.finish();
    replacement.commit();
}

}  // namespace varnix
