#include "foundation/writer_form.hpp"

#include <gtest/gtest.h>

#include <string>

#include "foundation/json_line.hpp"

namespace varnix {
namespace {

// The document writer's layout of the parsed text at nesting `level`.
std::string written_at(std::string_view text, std::size_t level) {
    const std::string dumped = dump_json(parse_json_lenient(text), json_document_format());
    std::string laid;
    for (const char c : dumped) {
        laid += c;
        if (c == '\n') laid.append(2 * level, ' ');
    }
    return laid;
}

std::string laid_out_at(std::string_view text, std::size_t level) {
    std::string laid;
    write_indented(text, level, [&](std::string_view block) { laid.append(block); });
    return laid;
}

TEST(WriterForm, TextsInTheWritersFormAreLaidOutAsTheWriterLaysOutTheirValues) {
    const char* in_form[] = {
        R"({})",
        R"([])",
        R"({"a": 1, "b": [1, 2, {}], "c": {"d": []}})",
        R"({"a":1,"b":{"c":[true,false,null]}})",  // other white space between tokens
        " { \"a\" :\t[ 1 ,\n2 ] } ",
        R"({"f": 1.5, "g": 100.0, "h": 1e-05, "i": 1e+16, "j": -0.0, "k": -2})",
        R"({"n": NaN, "p": Infinity, "q": -Infinity})",
        R"({"big": 18446744073709551615, "low": -9223372036854775808})",
        R"({"s": "a\"b\\c\n\r\t\b\f\u0000\u001f\u007f\u00e9\u20ac\ud83d\ude00"})",
        R"({"A": 1, "B": 2, "_": 3, "a": 4})",
        R"([[[]], [{}], "x", 0])",
        R"("text")",
        R"(12)",
    };
    for (const char* text : in_form) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(is_writer_form(text));
        for (const std::size_t level : {0u, 2u}) EXPECT_EQ(laid_out_at(text, level), written_at(text, level));
    }
}

// One line, as json_line writes the parsed value, made from the text alone: commas, colons,
// brackets and escaped quotes inside strings are the string's own.
TEST(WriterForm, TextsInTheWritersFormGiveTheLineTheWriterPrints) {
    const char* in_form[] = {
        R"({})",
        R"([])",
        "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    {}\n  ]\n}",
        R"({"a":1,"b":{"c":[true,false,null]}})",
        R"({"big": 18446744073709551615, "f": 1.5, "n": NaN, "q": -Infinity})",
        R"({"s": "said \"stop\", then: {go} [back]\\", "t": "\\"})",
        R"({"u": "a\u0000b\u00e9", "v": ", : \" "})",
        R"("text, with: a comma")",
        R"(-12)",
    };
    for (const char* text : in_form) {
        ASSERT_TRUE(is_writer_form(text)) << text;
        EXPECT_EQ(writer_form_line(text), json_line(parse_json_lenient(text))) << text;
    }
}

TEST(WriterForm, TextsTheWriterWouldPrintOtherwiseAreNotInItsForm) {
    const char* other[] = {
        R"({"b": 1, "a": 2})",          // keys out of order
        R"({"a": 1, "a": 2})",          // a repeated key
        R"({"\u0061": 1})",             // an escaped key
        R"({"a": 1.50})",               // not the shortest float
        R"({"a": 1E+16})",
        R"({"a": 1e5})",
        R"({"a": -0})",                 // reads as the integer 0
        R"({"a": 18446744073709551616})",  // beyond 64 bits: a float
        R"({"a": "\/"})",
        R"({"a": "\u0041"})",           // printable ASCII is printed as it is
        R"({"a": "\u00E9"})",           // upper-case hex
        R"({"a": "\u000a"})",           // has its short escape
        R"({"a": "\ud83d"})",           // a lone surrogate
        "{\"a\": \"caf\xc3\xa9\"}",     // raw UTF-8
        "{\"a\": \"\x7f\"}",
    };
    for (const char* text : other) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(is_writer_form(text));
        // Each parses, and the writer prints it otherwise.
        EXPECT_NE(json_line(parse_json_lenient(text)), text);
    }
    const char* not_json[] = {"", "{", "{\"a\": }", "{\"a\": 1,}", "[1 2]", "{\"a\": 01}", "{\"a\": 1.}",
                              "{\"a\": \"\x01\"}", "{\"a\": tru}", "{} {}", "{\"a\": \"unterminated}"};
    for (const char* text : not_json) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(is_writer_form(text));
    }
}

TEST(WriterForm, MembersComeFromTheTextAsTheParsedRecordGivesThem) {
    const std::string record =
        R"({"cycle_index": 3, "journal_event": "cycle_completed", "price_samples": null, "price_trace_quality": "good", )"
        R"("session_observation_evidence": {"observations": [1, 2], "price_source_comparison_evidence": {"x": "}"}}, )"
        R"("timestamp": "2026-03-01T08:00:00Z", "trade_id": "T3", "trade_session_id": "s1"})";
    const auto members = writer_form_members(record);
    ASSERT_TRUE(members.has_value());
    ASSERT_EQ(members->size(), 8u);
    EXPECT_EQ((*members)[0], (FormMember{"cycle_index", "3"}));
    EXPECT_EQ((*members)[4].first, "session_observation_evidence");
    EXPECT_EQ(members_of_writer_form((*members)[4].second).size(), 2u);
    EXPECT_FALSE(writer_form_members("[1]").has_value());
}

}  // namespace
}  // namespace varnix
