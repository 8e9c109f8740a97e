/*
 * Decides whether a JSON text is already spelled the way the writer prints it, and lays out or
 * splits such a text without building values from it. FormCheck is the strict pass: one forward
 * scan that refuses unsorted keys, unusual escapes and numbers that would print differently, but
 * ignores the white space between tokens. string_end, value_end, Layout and writer_form_line rely
 * on that form and skip most syntax checks. A text must therefore be known to be in the writer's
 * form, for instance through is_writer_form, before it goes to write_indented, writer_form_line or
 * members_of_writer_form.
 */
#include "foundation/writer_form.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <system_error>

namespace varnix {

namespace {

constexpr int kMaxFormDepth = 1000;  // the reader's own limit
// Layout hands its buffer to the sink at the first line break after it holds this many bytes, 1
// MiB.
constexpr std::size_t kLayoutBlock = std::size_t{1} << 20;

bool is_form_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_form_digit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII that the writer puts into a string as it is.
constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// What ends a number or a bare word.
constexpr std::array<bool, 256> kScalarEnd = [] {
    // A colon is not needed here, because scalars occur only as values and keys are handled as
    // strings.
    std::array<bool, 256> end{};
    for (const char c : {',', ']', '}', ' ', '\t', '\n', '\r'}) end[static_cast<unsigned char>(c)] = true;
    return end;
}();

// A recursive-descent scan in which pos_ only moves forward and there is no backtracking over
// accepted tokens. Once a method returns false the whole text is refused, and neither pos_ nor the
// collected members mean anything.
class FormCheck {
public:
    explicit FormCheck(std::string_view text, std::vector<FormMember>* members = nullptr)
        : s_(text), members_(members) {}

    // White space may surround the value, but anything else left after it, as in "1 2", makes the
    // text fail.
    bool whole() {
        skip();
        if (!value(0)) return false;
        skip();
        return pos_ == s_.size();
    }

private:
    void skip() {
        while (pos_ < s_.size() && is_form_space(s_[pos_])) ++pos_;
    }

    bool word(std::string_view word) {
        // A mismatch leaves pos_ alone, so value() can try "-Infinity" first and then read the
        // same minus as the start of a number. Near the end, substr yields a shorter view, which
        // compares unequal.
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool value(int depth) {
        // The outermost value has depth 0, so depth 1000 is still accepted and 1001 is not. The
        // limit also bounds the recursion through object() and array().
        if (depth > kMaxFormDepth || pos_ >= s_.size()) return false;
        switch (s_[pos_]) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string(nullptr);
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            case 'N': return word("NaN");
            case 'I': return word("Infinity");
            case '-':
                if (word("-Infinity")) return true;
                return number();
            default: return number();
        }
    }

    bool object(int depth) {
        ++pos_;
        skip();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        std::string_view previous;
        // The flag is needed because "" is a legal key: previous starts empty, and "" < "" is
        // false, so the first key would be refused without it.
        bool first = true;
        while (true) {
            // This also runs after a comma, so a trailing comma as in {"a":1,} fails here.
            if (pos_ >= s_.size() || s_[pos_] != '"') return false;
            std::string_view key;
            if (!string(&key)) return false;
            // The writer sorts the keys; an escaped key is left to it.
            if (!first && !(previous < key)) return false;
            // The comparison above is strict, so a repeated key is refused as well as one out of
            // order.
            previous = key;
            first = false;
            skip();
            if (pos_ >= s_.size() || s_[pos_] != ':') return false;
            ++pos_;
            skip();
            const std::size_t value_start = pos_;
            if (!value(depth + 1)) return false;
            // Only members of the outermost object are collected. The slice ends at pos_ before
            // after_item skips white space, so the value text carries none at its end.
            if (depth == 0 && members_ != nullptr) members_->emplace_back(key, s_.substr(value_start, pos_ - value_start));
            // The condition tests whether the optional holds a value; *closed then tells the
            // closing bracket from a comma.
            if (const auto closed = after_item('}')) {
                if (*closed) return true;
                continue;
            }
            return false;
        }
    }

    bool array(int depth) {
        ++pos_;
        skip();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            // After a comma in "[1,]" this meets the bracket, which number() refuses, so trailing
            // commas fail here too.
            if (!value(depth + 1)) return false;
            if (const auto closed = after_item(']')) {
                if (*closed) return true;
                continue;
            }
            return false;
        }
    }

    // After a member or an item: true at the closing bracket, false at a comma (another follows),
    // nothing at anything else.
    std::optional<bool> after_item(char close) {
        skip();
        if (pos_ >= s_.size()) return std::nullopt;
        if (s_[pos_] == ',') {
            ++pos_;
            // Skipping here puts pos_ on the next key or item, which object() and array() expect
            // at the top of their loops.
            skip();
            return false;
        }
        if (s_[pos_] == close) {
            ++pos_;
            return true;
        }
        return std::nullopt;
    }

    // Four lower-case hex digits at `at`, as the writer prints them.
    bool lower_hex4(std::size_t at, std::uint32_t& unit) const {
        if (at + 4 > s_.size()) return false;
        unit = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = s_[at + k];
            // Each digit shifts the earlier ones up by four bits: "00e9" passes through 0, 0, 0xe
            // and ends as 0xe9. Capitals are refused, so "00E9" is not in the form.
            unit <<= 4;
            if (is_form_digit(c)) {
                unit |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                unit |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // The escape at pos_ (its backslash) when it is one the writer prints; advances past it.
    bool escape() {
        if (pos_ + 1 >= s_.size()) return false;
        // Valid JSON is not enough: an escaped slash falls to the default branch and is refused.
        switch (s_[pos_ + 1]) {
            case '"':
            case '\\':
            case 'n':
            case 'r':
            case 't':
            case 'b':
            case 'f': pos_ += 2; return true;
            case 'u': break;
            default: return false;
        }
        std::uint32_t unit = 0;
        if (!lower_hex4(pos_ + 2, unit)) return false;
        if (unit < 0x20) {
            // These five have their short escapes.
            if (unit == '\b' || unit == '\t' || unit == '\n' || unit == '\f' || unit == '\r') return false;
        } else if (unit < 0x7F) {
            return false;  // printed as it is
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (pos_ + 8 > s_.size() || s_[pos_ + 6] != '\\' || s_[pos_ + 7] != 'u' || !lower_hex4(pos_ + 8, low) ||
                low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            pos_ += 12;
            return true;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
        // What remains is 0x7F and above outside the surrogates, the characters that kPlainByte
        // does not allow raw.
        pos_ += 6;
        return true;
    }

    bool string(std::string_view* key) {
        const std::size_t start = ++pos_;
        while (true) {
            while (pos_ < s_.size() && kPlainByte[static_cast<unsigned char>(s_[pos_])]) ++pos_;
            if (pos_ >= s_.size()) return false;
            const char c = s_[pos_];
            if (c == '"') {
                if (key != nullptr) *key = s_.substr(start, pos_ - start);
                ++pos_;
                return true;
            }
            // Anything that is neither plain, a quote nor a backslash is refused here, raw control
            // characters and raw UTF-8 bytes included.
            if (c != '\\' || key != nullptr || !escape()) return false;
        }
    }

    // Takes the longest prefix that is a JSON number and leaves the rest to the caller. "01"
    // yields "0", and the stray "1" then fails in after_item or whole().
    bool number() {
        const std::size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '0') {
            ++pos_;
        } else if (pos_ < s_.size() && is_form_digit(s_[pos_])) {
            while (pos_ < s_.size() && is_form_digit(s_[pos_])) ++pos_;
        } else {
            return false;
        }
        bool is_float = false;
        if (pos_ + 1 < s_.size() && s_[pos_] == '.' && is_form_digit(s_[pos_ + 1])) {
            is_float = true;
            ++pos_;
            while (pos_ < s_.size() && is_form_digit(s_[pos_])) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            // A separate index looks ahead, so an "e" without digits leaves pos_ on it and the
            // caller refuses the text.
            std::size_t p = pos_ + 1;
            if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
            if (p < s_.size() && is_form_digit(s_[p])) {
                is_float = true;
                pos_ = p;
                while (pos_ < s_.size() && is_form_digit(s_[pos_])) ++pos_;
            }
        }
        const std::string_view token = s_.substr(start, pos_ - start);
        const char* first = token.data();
        const char* last = first + token.size();
        if (!is_float) {
            // "-0" reads as the integer 0; one beyond 64 bits as a float: both print otherwise.
            if (token[0] == '-') {
                std::int64_t v = 0;
                return token != "-0" && std::from_chars(first, last, v).ec == std::errc();
            }
            // Non-negative integers are read as unsigned, so 18446744073709551615 passes and one
            // more is a range error.
            std::uint64_t v = 0;
            return std::from_chars(first, last, v).ec == std::errc();
        }
        double d = 0.0;
        const auto read = std::from_chars(first, last, d, std::chars_format::general);
        // A float is in the form only if printing it gives back the same characters: "1.50" reads
        // as 1.5 and prints as "1.5", so it is refused.
        return read.ec == std::errc() && read.ptr == last && json_float_text(d) == token;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    // Null when only the verdict is wanted; the vector belongs to the caller.
    std::vector<FormMember>* members_;
};

// The end of the string whose opening quote is at `at`, in a text in the writer's form.
std::size_t string_end(std::string_view s, std::size_t at) {
    const char* base = s.data();
    std::size_t pos = at + 1;
    while (true) {
        const auto* quote = static_cast<const char*>(std::memchr(base + pos, '"', s.size() - pos));
        if (quote == nullptr) return s.size();
        const auto quote_at = static_cast<std::size_t>(quote - base);
        // A quote is the closing one only if no backslash precedes it in the stretch searched. In
        // "a\"b" the quote at index 3 follows the backslash at 2, so the search resumes at 4,
        // finds the quote at 5 and returns 6.
        const auto* escape = static_cast<const char*>(std::memchr(base + pos, '\\', quote_at - pos));
        if (escape == nullptr) return quote_at + 1;
        pos = static_cast<std::size_t>(escape - base) + 2;
    }
}

// The end of the value that starts at `at`, in a text in the writer's form.
std::size_t value_end(std::string_view s, std::size_t at) {
    if (at >= s.size()) return s.size();
    if (s[at] == '"') return string_end(s, at);
    if (s[at] != '{' && s[at] != '[') {
        while (at < s.size() && s[at] != ',' && s[at] != ']' && s[at] != '}' && !is_form_space(s[at])) ++at;
        return at;
    }
    // One counter serves both kinds of bracket, since the form guarantees that they match. Strings
    // are jumped over whole, so a bracket inside one, as in ["]"], is not counted.
    int depth = 0;
    while (at < s.size()) {
        const char c = s[at];
        if (c == '"') {
            at = string_end(s, at);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            if (--depth == 0) return at + 1;
        }
        ++at;
    }
    return s.size();
}

// The layout of a text already known to be in the writer's form: tokens are copied, only the
// white space between them is new.
class Layout {
public:
    // The reserve goes past the block because the buffer is emptied only at line breaks, and the
    // tokens before the next break may carry it over the limit.
    Layout(std::string_view text, const TextSink& out) : s_(text), out_(out) { buffer_.reserve(kLayoutBlock + 4096); }

    // `level` indents the inner lines and the closing bracket, not the first line, which starts
    // wherever the caller's output stands. The final call to the sink delivers what the line
    // breaks have not.
    void run(std::size_t level) {
        value(level);
        if (!buffer_.empty()) out_(buffer_);
    }

private:
    void skip() {
        while (pos_ < s_.size() && is_form_space(s_[pos_])) ++pos_;
    }

    void newline(std::size_t level) {
        if (buffer_.size() >= kLayoutBlock) {
            out_(buffer_);
            buffer_.clear();
        }
        // A line break and its indentation in one append, from one long run of spaces.
        static const std::string kBreak = "\n" + std::string(256, ' ');
        // Two spaces per level. At level 130 the width is 260: the first append takes the break
        // and 256 spaces, and the loop adds the other 4.
        std::size_t width = 2 * level;
        const std::size_t first = std::min(width, kBreak.size() - 1);
        buffer_.append(kBreak, 0, first + 1);
        for (width -= first; width > 0;) {
            const std::size_t more = std::min(width, kBreak.size() - 1);
            buffer_.append(kBreak, 1, more);
            width -= more;
        }
    }

    void value(std::size_t level) {
        skip();
        // Read without a bounds check, as are the reads in string() and container(): a text in the
        // writer's form has a token here.
        const char c = s_[pos_];
        if (c == '{' || c == '[') {
            container(level, c == '{');
            return;
        }
        if (c == '"') {
            string();
            return;
        }
        // Numbers and bare words are copied as spelled, so no digit can change through parsing and
        // printing again.
        const std::size_t start = pos_;
        while (pos_ < s_.size() && !kScalarEnd[static_cast<unsigned char>(s_[pos_])]) ++pos_;
        buffer_.append(s_.data() + start, pos_ - start);
    }

    void string() {
        const std::size_t start = pos_++;
        // Byte by byte: most strings are a few characters, keys above all.
        while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
        ++pos_;
        buffer_.append(s_.data() + start, pos_ - start);
    }

    void container(std::size_t level, bool is_object) {
        const char close = is_object ? '}' : ']';
        ++pos_;
        skip();
        // An empty container stays on one line, and white space inside its brackets is dropped.
        if (s_[pos_] == close) {
            ++pos_;
            buffer_ += is_object ? "{}" : "[]";
            return;
        }
        buffer_ += is_object ? '{' : '[';
        bool first = true;
        while (true) {
            if (!first) buffer_ += ',';
            first = false;
            newline(level + 1);
            if (is_object) {
                skip();
                string();
                skip();
                ++pos_;  // ':'
                buffer_ += ": ";
            }
            value(level + 1);
            skip();
            // In this form the character is either the closing bracket or a comma, and the
            // increment consumes it in both cases.
            if (s_[pos_++] == close) break;
            skip();
        }
        // The closing bracket returns to the container's own level: [1,{}] at level 0 becomes "[",
        // "  1,", "  {}" and "]" on four lines.
        newline(level);
        buffer_ += close;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string buffer_;
    // Held by reference, so the sink must outlive the Layout; write_indented uses it within a
    // single call.
    const TextSink& out_;
};

}  // namespace

bool is_writer_form(std::string_view text) { return FormCheck(text).whole(); }

std::optional<std::vector<FormMember>> writer_form_members(std::string_view text) {
    std::vector<FormMember> members;
    const auto first = text.find_first_not_of(" \t\n\r");
    // The first character is tested before the scan, so arrays and scalars are turned away
    // cheaply. A failed scan may already have filled part of `members`, which is then dropped. An
    // empty object gives an empty list, not nothing.
    if (first == std::string_view::npos || text[first] != '{' || !FormCheck(text, &members).whole()) return std::nullopt;
    return members;
}

// Splits the object without checking it, stepping over values with value_end instead of validating
// them. A text that does not start with an object gives an empty list, the same as {}.
std::vector<FormMember> members_of_writer_form(std::string_view object) {
    std::vector<FormMember> members;
    const auto skip = [&](std::size_t at) {
        while (at < object.size() && is_form_space(object[at])) ++at;
        return at;
    };
    std::size_t at = skip(0);
    if (at >= object.size() || object[at] != '{') return members;
    at = skip(at + 1);
    while (at < object.size() && object[at] == '"') {
        const std::size_t key_end = string_end(object, at);
        // key_end lies one past the closing quote, so both quotes come off: for "ab" at 0, key_end
        // is 4 and the slice is 2 characters from index 1.
        const std::string_view key = object.substr(at + 1, key_end - at - 2);
        at = skip(key_end);
        at = skip(at + 1);  // ':'
        const std::size_t end = value_end(object, at);
        members.emplace_back(key, object.substr(at, end - at));
        at = skip(end);
        if (at >= object.size() || object[at] != ',') break;
        at = skip(at + 1);
    }
    return members;
}

void write_indented(std::string_view text, std::size_t level, const TextSink& out) { Layout(text, out).run(level); }

// Needs no track of nesting: outside strings, white space is dropped and each comma or colon gains
// one space, so {"a":[1,2]} becomes {"a": [1, 2]}. Strings are copied whole, which keeps their own
// commas and spaces.
std::string writer_form_line(std::string_view text) {
    std::string line;
    // The extra eighth is room for the added spaces; the string still grows if that is too little.
    line.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case ' ':
            case '\n':
            case '\r':
            case '\t':
                break;
            case ',':
                line += ", ";
                break;
            case ':':
                line += ": ";
                break;
            case '"': {
                // A string as it stands; each of the writer's escapes is one character after a backslash.
                std::size_t end = i + 1;
                while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
                // The copy includes both quotes. The min keeps the slice inside the text if the
                // scan ran to its end without a closing quote.
                line.append(text.substr(i, std::min(end, text.size() - 1) + 1 - i));
                // Leaves i on the closing quote, and the loop's increment steps past it, so it is
                // not taken for the start of another string.
                i = end;
                break;
            }
            default:
                line += c;
        }
    }
    return line;
}

}  // namespace varnix
