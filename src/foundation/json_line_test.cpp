/*
 * Checks the JSON writer and its lenient reader against texts fixed in tables, then the file
 * functions built on them. In-memory cases feed a text to the reader and the result back to the
 * writer, so one sorted line serves as the expected value for both directions. The functions that
 * pick members, list items or lines out of a text are held to what a full parse of that text
 * gives. File cases work in a folder private to each test and look at three things after a write:
 * the bytes of the target, the error reported, and which other files remain beside it.
 */
#include "foundation/json_line.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// Expected texts were printed by python3 json.dumps(json.loads(input), sort_keys=True) and, for the
// documents, with indent=2 added. Inputs are parsed with nlohmann's own parser, which keeps the
// written key order, so sorting is really exercised.
struct StructureCase {
    // JSON source text, with keys often out of order so that the writer has sorting to do.
    const char* input;
    // The expected json_line text: sorted keys, ", " and ": " as separators, no line feed at the
    // end.
    const char* line;
    // The expected json_document text of the same value. Empty containers stay "[]" and "{}" even
    // when nested, and there is no line feed at the end; the file writer adds that one.
    const char* document;
};

const StructureCase kStructureCases[] = {
    {R"vx({"b": 1, "a": 2, "c": {"z": [3, {"y": 1, "x": 2}], "m": null}})vx",
     R"vx({"a": 2, "b": 1, "c": {"m": null, "z": [3, {"x": 2, "y": 1}]}})vx",
     R"vx({
  "a": 2,
  "b": 1,
  "c": {
    "m": null,
    "z": [
      3,
      {
        "x": 2,
        "y": 1
      }
    ]
  }
})vx"},
    {R"vx({"text": "plain ascii", "quote": "say \"hi\" \\ back/slash"})vx",
     R"vx({"quote": "say \"hi\" \\ back/slash", "text": "plain ascii"})vx",
     R"vx({
  "quote": "say \"hi\" \\ back/slash",
  "text": "plain ascii"
})vx"},
    {R"vx({"ctl": "\u0001\u001f\u007f\b\f\n\r\t end"})vx",
     R"vx({"ctl": "\u0001\u001f\u007f\b\f\n\r\t end"})vx",
     R"vx({
  "ctl": "\u0001\u001f\u007f\b\f\n\r\t end"
})vx"},
    {R"vx({"latin": "caf\u00e9", "cjk": "\u4e2d\u6587", "emoji": "\ud83d\ude00", "mixed": "a\u00ffb\u0100c\uffff"})vx",
     R"vx({"cjk": "\u4e2d\u6587", "emoji": "\ud83d\ude00", "latin": "caf\u00e9", "mixed": "a\u00ffb\u0100c\uffff"})vx",
     R"vx({
  "cjk": "\u4e2d\u6587",
  "emoji": "\ud83d\ude00",
  "latin": "caf\u00e9",
  "mixed": "a\u00ffb\u0100c\uffff"
})vx"},
    {R"vx({"\u00e9t\u00e9": 1, "Zeta": 2, "alpha": 3, "_under": 4, "10": 5, "9": 6})vx",
     R"vx({"10": 5, "9": 6, "Zeta": 2, "_under": 4, "alpha": 3, "\u00e9t\u00e9": 1})vx",
     R"vx({
  "10": 5,
  "9": 6,
  "Zeta": 2,
  "_under": 4,
  "alpha": 3,
  "\u00e9t\u00e9": 1
})vx"},
    {R"vx([])vx",
     R"vx([])vx",
     R"vx([])vx"},
    {R"vx({})vx",
     R"vx({})vx",
     R"vx({})vx"},
    {R"vx({"empty_list": [], "empty_obj": {}, "nested": [[], {}, [[]]]})vx",
     R"vx({"empty_list": [], "empty_obj": {}, "nested": [[], {}, [[]]]})vx",
     R"vx({
  "empty_list": [],
  "empty_obj": {},
  "nested": [
    [],
    {},
    [
      []
    ]
  ]
})vx"},
    {R"vx([true, false, null, 0, -1, 42])vx",
     R"vx([true, false, null, 0, -1, 42])vx",
     R"vx([
  true,
  false,
  null,
  0,
  -1,
  42
])vx"},
    {R"vx({"max64": 9223372036854775807, "min64": -9223372036854775808, "maxu64": 18446744073709551615})vx",
     R"vx({"max64": 9223372036854775807, "maxu64": 18446744073709551615, "min64": -9223372036854775808})vx",
     R"vx({
  "max64": 9223372036854775807,
  "maxu64": 18446744073709551615,
  "min64": -9223372036854775808
})vx"},
    {R"vx({"f": [1.0, 100.0, 0.1, 0.0001, 0.00001, 1e16, 1e15, 1.5e16, 123456789012345.6, -0.0, 2.675, 0.3333333333333333]})vx",
     R"vx({"f": [1.0, 100.0, 0.1, 0.0001, 1e-05, 1e+16, 1000000000000000.0, 1.5e+16, 123456789012345.6, -0.0, 2.675, 0.3333333333333333]})vx",
     R"vx({
  "f": [
    1.0,
    100.0,
    0.1,
    0.0001,
    1e-05,
    1e+16,
    1000000000000000.0,
    1.5e+16,
    123456789012345.6,
    -0.0,
    2.675,
    0.3333333333333333
  ]
})vx"},
    {R"vx({"tiny": 5e-324, "huge": 1.7976931348623157e308, "neg_exp": -1.25e-7, "big": 9999999999999998.0, "round": 1e22})vx",
     R"vx({"big": 9999999999999998.0, "huge": 1.7976931348623157e+308, "neg_exp": -1.25e-07, "round": 1e+22, "tiny": 5e-324})vx",
     R"vx({
  "big": 9999999999999998.0,
  "huge": 1.7976931348623157e+308,
  "neg_exp": -1.25e-07,
  "round": 1e+22,
  "tiny": 5e-324
})vx"},
    {R"vx("just a string")vx",
     R"vx("just a string")vx",
     R"vx("just a string")vx"},
    {R"vx(3.5)vx",
     R"vx(3.5)vx",
     R"vx(3.5)vx"},
};

// Both layouts are made from one parsed value, so a difference between them can only come from the
// format and not from the input.
TEST(JsonLine, MatchesPythonSortedDumps) {
    for (const auto& c : kStructureCases) {
        const json value = json::parse(c.input);
        EXPECT_EQ(json_line(value), c.line) << c.input;
        EXPECT_EQ(json_document(value), c.document) << c.input;
    }
}

// The expected texts, already proven against the writer, become input for the reader. The indented
// layout has to come back to the same single line, which shows that the added whitespace carries
// no meaning.
TEST(JsonLine, ReaderReadsBackWhatTheWriterWrote) {
    for (const auto& c : kStructureCases) {
        EXPECT_EQ(json_line(parse_json_lenient(c.line)), c.line);
        EXPECT_EQ(json_line(parse_json_lenient(c.document)), c.line);
    }
}

// One double and the exact text the writer has to give for it.
struct FloatCase {
    // Given as a hex literal where finite, which fixes the bits without relying on the compiler's
    // decimal conversion.
    double value;
    // The shortest digits that read back to the same double, always with a '.', an exponent or a
    // non-finite word, so that the text reads back as a float.
    const char* text;
};

// python3: json.dumps(value) for each value (hex literals are float.hex of the same value).
const FloatCase kFloatCases[] = {
    {0x0.0p+0, "0.0"},  // 0.0
    {-0x0.0p+0, "-0.0"},  // -0.0
    {0x1.0000000000000p+0, "1.0"},  // 1.0
    {-0x1.0000000000000p+0, "-1.0"},  // -1.0
    {0x1.9000000000000p+6, "100.0"},  // 100.0
    {0x1.999999999999ap-4, "0.1"},  // 0.1
    {0x1.0000000000000p-1, "0.5"},  // 0.5
    {0x1.5666666666666p+1, "2.675"},  // 2.675
    {0x1.a36e2eb1c432dp-14, "0.0001"},  // 0.0001
    {0x1.4f8b588e368f1p-17, "1e-05"},  // 1e-05
    {0x1.02e4b6ce5dc68p-13, "0.00012345"},  // 0.00012345
    {0x1.f75104d551d69p-17, "1.5e-05"},  // 1.5e-05
    {0x1.c6bf526340000p+49, "1000000000000000.0"},  // 1000000000000000.0
    {0x1.1c37937e07fffp+53, "9999999999999998.0"},  // 9999999999999998.0
    {0x1.1c37937e08000p+53, "1e+16"},  // 1e+16
    {0x1.aa535d3d0c000p+53, "1.5e+16"},  // 1.5e+16
    {0x1.56a95319d63e1p+63, "1.2345678901234567e+19"},  // 1.2345678901234567e+19
    {0x1.0f0cf064dd592p+73, "1e+22"},  // 1e+22
    {0x1.249ad2594c37dp+332, "1e+100"},  // 1e+100
    {0x1.bff2ee48e0530p-333, "1e-100"},  // 1e-100
    {0x0.0000000000001p-1022, "5e-324"},  // 5e-324
    {0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},  // 1.7976931348623157e+308
    {0x1.3333333333334p-2, "0.30000000000000004"},  // 0.30000000000000004
    {0x1.5555555555555p-2, "0.3333333333333333"},  // 0.3333333333333333
    {0x1.edd2f1a9fbe77p+6, "123.456"},  // 123.456
    {0x1.2d68700000000p+20, "1234567.0"},  // 1234567.0
    {std::numeric_limits<double>::quiet_NaN(), "NaN"},  // nan
    {std::numeric_limits<double>::infinity(), "Infinity"},  // inf
    {-std::numeric_limits<double>::infinity(), "-Infinity"},  // -inf
};

// Each value is written twice, by the bare float function and as a JSON value, and is then read
// back and compared with the starting double.
TEST(JsonLine, FloatsInShortestRoundTripForm) {
    for (const auto& c : kFloatCases) {
        EXPECT_EQ(json_float_text(c.value), c.text);
        EXPECT_EQ(json_line(json(c.value)), c.text);
        const json back = parse_json_lenient(c.text);
        // Without this check a "1.0" read as the integer 1 would pass unnoticed, because
        // get<double>() converts integers as well.
        ASSERT_TRUE(back.is_number_float()) << c.text;
        // NaN is not equal to itself, so it needs a branch of its own.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(back.get<double>()));
        } else {
            EXPECT_EQ(back.get<double>(), c.value) << c.text;
            // -0.0 == 0.0 is true, so the equality above can't tell a lost sign; only signbit can.
            EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(c.value)) << c.text;
        }
    }
}

// The writer accepts strings that are not valid UTF-8 and mends them while escaping. The reader is
// stricter: a raw 0xff inside a string makes it refuse the whole text.
TEST(JsonLine, RawUtf8IsEscapedAndBadBytesBecomeReplacementCharacter) {
    json value = json::object();
    value["k"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
    EXPECT_EQ(json_line(value), R"({"k": "caf\u00e9 \ud83d\ude00"})");
    // A lone continuation byte, a truncated sequence, an overlong form and an encoded surrogate.
    value["k"] = std::string("a\x80" "b\xe4\xb8" "c\xc0\xaf" "d\xed\xa0\x80");
    EXPECT_EQ(json_line(value),
              R"({"k": "a\ufffdb\ufffd\ufffdc\ufffd\ufffdd\ufffd\ufffd\ufffd"})");
}

// The members of JsonFormat are, in order, the indent width (none for a single line), whether keys
// are sorted, the separator between items and the separator after a key.
TEST(JsonLine, KeepsInsertionOrderWhenAskedNotToSort) {
    const json value = json::parse(R"({"b": 1, "a": {"d": 2, "c": 3}})");
    JsonFormat four{4, false, ",", ": "};
    // Order is kept at every depth: b stays before a, and inside a, d stays before c.
    EXPECT_EQ(dump_json(value, four), "{\n    \"b\": 1,\n    \"a\": {\n        \"d\": 2,\n        \"c\": 3\n    }\n}");
    // With no indent, the separators alone decide the spacing, so "," and ":" give a text without
    // any spaces.
    JsonFormat compact{std::nullopt, true, ",", ":"};
    EXPECT_EQ(dump_json(value, compact), R"({"a":{"c":3,"d":2},"b":1})");
}

// JSON has no form for bytes, so the writer throws instead of inventing one. In the second check
// the bytes spell "[]", yet the subtype 7 keeps them from being taken for a preformatted value.
TEST(JsonLine, BinaryValuesAreRefused) {
    EXPECT_THROW(json_line(json::binary({1, 2})), std::invalid_argument);
    EXPECT_THROW(json_line(json::binary({'[', ']'}, 7)), std::invalid_argument);  // another subtype
}

// A preformatted value is written as the value its text holds, in every format, at any depth.
TEST(JsonLine, APreformattedValueIsWrittenAsTheValueOfItsText) {
    // An empty list, a mixed list and an object, so that held text is spliced in with and without
    // line breaks of its own. The inner object has b before a, which makes the sorted text differ
    // from the order in memory.
    const json lists[] = {
        json::array(),
        json::array({1, 2.5, "x\u00e9", nullptr, json{{"b", 1}, {"a", json::array({true, false})}}}),
        json{{"z", json::object()}, {"a", json::array({json::array({1}), json::object()})}},
    };
    // With sorting off, a held text can't rely on the writer to arrange its keys and has to show
    // them in the order it holds.
    const JsonFormat unsorted{std::nullopt, false, ",", ":"};
    for (const json& list : lists) {
        // The held text is on one line and sorted, so the indented format below has to lay it out
        // anew and can't just copy it.
        const std::string text = json_line(list);
        const json held = preformatted_json(std::vector<std::uint8_t>(text.begin(), text.end()));
        ASSERT_EQ(preformatted_json_text(held), std::optional<std::string_view>(text));
        const json record{{"records", held}, {"k", 1}, {"nested", {{"deeper", {held}}}}};
        // The comparison value comes from the text and not from list. json_line has put a before b
        // in it, and an unsorted dump of list would still have b first.
        const json value = parse_json_lenient(text);  // keys in the text's order
        const json plain{{"records", value}, {"k", 1}, {"nested", {{"deeper", {value}}}}};
        // record and plain differ only in how the list is held, so equal output means that a held
        // text is indented for the depth at which it stands, at the top level as well as inside
        // nested.
        EXPECT_EQ(json_line(record), json_line(plain)) << text;
        EXPECT_EQ(json_document(record), json_document(plain)) << text;
        EXPECT_EQ(dump_json(record, unsorted), dump_json(plain, unsorted)) << text;
    }
    // Neither bytes that look like JSON nor a string that does counts as preformatted; the value
    // has to come from preformatted_json.
    EXPECT_FALSE(preformatted_json_text(json::binary({'[', ']'})));
    EXPECT_FALSE(preformatted_json_text(json("[]")));
}

struct ReadCase {
    const char* input;
    const char* line;  // python3 json.dumps(json.loads(input), sort_keys=True)
};

// Reads each input and writes it again, so the expected column shows the value after parsing and
// not the spelling of the input.
TEST(JsonLenientReader, AcceptsWhatPythonAccepts) {
    const ReadCase cases[] = {
        {R"({"a": NaN, "b": Infinity, "c": -Infinity})", R"({"a": NaN, "b": Infinity, "c": -Infinity})"},
        {"[1e400, -1e400, 1e-400, -0, -0.0, 0.5e1, 1E2]", "[Infinity, -Infinity, 0.0, 0, -0.0, 5.0, 100.0]"},
        {R"({"a": 1, "a": 2, "b": 3})", R"({"a": 2, "b": 3})"},
        {R"("\u00E9\/")", R"("\u00e9/")"},
        {" \t\r\n[ 1 ,\n 2 ] \n", "[1, 2]"},
        {R"({"z": {"y": [true, false, null]}})", R"({"z": {"y": [true, false, null]}})"},
        {"[-9223372036854775808, 18446744073709551615]", "[-9223372036854775808, 18446744073709551615]"},
        // Python keeps lone surrogates; UTF-8 cannot, so they become U+FFFD.
        {R"("\ud83d")", R"("\ufffd")"},
        {R"("\ud83d\u0041")", R"("\ufffdA")"},
        {R"("\ude00x")", R"("\ufffdx")"},
        // Beyond 64 bits an integer becomes the nearest float (Python would keep the big integer).
        {"18446744073709551616", "1.8446744073709552e+19"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_line(parse_json_lenient(c.input)), c.line) << c.input;
    }
}

// The kind of a number follows its spelling: 1 is an integer and 1.0 a float, although they are
// equal in value. The writer depends on this to give back "1" and "1.0".
TEST(JsonLenientReader, KeepsIntFloatAndBoolDistinct) {
    const json v = parse_json_lenient(R"({"i": 1, "f": 1.0, "b": true, "n": null, "s": "1"})");
    EXPECT_TRUE(v["i"].is_number_integer());
    EXPECT_TRUE(v["f"].is_number_float());
    EXPECT_TRUE(v["b"].is_boolean());
    EXPECT_TRUE(v["n"].is_null());
    EXPECT_TRUE(v["s"].is_string());
    // In sorted order b would come first, so i shows that the reader itself doesn't sort.
    EXPECT_EQ(v.begin().key(), "i");  // file order is kept in memory
}

// Objects keep their members in file order, a repeated key in its first place with its last value,
// at any size and depth.
TEST(JsonLenientReader, ObjectsKeepFileOrderAndTheLastOfARepeatedKey) {
    const json repeated = parse_json_lenient(R"({"b": 1, "a": {"y": 1, "x": 2, "y": [3]}, "b": 4})");
    // dump() is nlohmann's own and writes members as they are stored, unlike json_line, whose
    // sorting would hide a wrong order.
    EXPECT_EQ(repeated.dump(), R"({"b":4,"a":{"y":[3],"x":2}})");
    std::string text = "{";
    for (int i = 0; i < 2000; ++i) {
        // 7919 shares no factor with 2000, so the products modulo 2000 hit each of the 2000 keys
        // once, in scattered order: k0, k1919, k1838 and so on.
        text += (i > 0 ? ", " : "") + ("\"k" + std::to_string((i * 7919) % 2000) + "\": ");
        // Every third value is a nested object, so members of different shape and size follow one
        // another.
        text += i % 3 == 0 ? "{\"n\": [" + std::to_string(i) + ", {\"m\": \"v\"}]}" : std::to_string(i);
    }
    text += "}";
    // Objects of ordered_json are compared member by member in sequence, so this covers order as
    // well as content.
    EXPECT_EQ(parse_json_lenient(text), json::parse(text));
    EXPECT_EQ(parse_json_lenient(text).begin().key(), "k0");
}

// Lenient has limits: NaN is read but nan and -NaN are not, and a byte order mark or a second
// value after the first is refused. The last entry is well balanced and fails only for its 2000
// levels of nesting.
TEST(JsonLenientReader, RejectsWhatPythonRejects) {
    const std::string bad[] = {
        "", " ", "{", "[1,]", R"({"a":1,})", "{'a': 1}", "01", "1.", ".5", "+1", "nan", "infinity",
        "-", "\"abc", "\"\x01\"", "[1] [2]", "\xef\xbb\xbf{}", R"({"a" 1})", "tru", R"("\x")",
        R"("\u12")", "1e", "--1", "\"\xff\"", "{1: 2}", "[NaN, -NaN]",
        std::string(2000, '[') + std::string(2000, ']'),
    };
    for (const auto& text : bad) {
        // Cutting the message at 40 characters keeps the deeply nested entry from flooding the
        // report.
        EXPECT_THROW(parse_json_lenient(text), JsonParseError) << text.substr(0, 40);
    }
}

// The member's items found without parsing them: the reader's own verdict on the whole text, and
// items that parse to the elements the reader builds.
TEST(JsonLenientReader, MemberListItemsFollowTheReaderOnTheWholeText) {
    // Fragments that are wrong wherever a value may stand. Each is wrapped in a larger text below,
    // so none depends on being the whole input.
    const std::string bad[] = {
        "[1,]", "{'a': 1}", "01", "1.", ".5", "+1", "nan", "-", "\"abc", "\"\x01\"", "tru", R"("\x")",
        R"("\u12")", R"("\ud800\u12")", "--1", "\"\xff\"", "{1: 2}", "[NaN, -NaN]", "[1] [2]", R"({"a" 1})",
        std::string(1200, '[') + std::string(1200, ']'),
    };
    for (const std::string& value : bad) {
        // The fragment stands once among the items asked for and once in a member before them. The
        // second text has a perfectly good empty list, and must still give nothing because the
        // text as a whole is not valid.
        for (const std::string& text : {R"({"records": [)" + value + "]}", R"({"x": )" + value + R"(, "records": []})"}) {
            EXPECT_THROW(parse_json_lenient(text), JsonParseError) << text.substr(0, 40);
            // Refusal here is an empty result, not an exception as from parse_json_lenient.
            EXPECT_FALSE(json_member_list_items(text, "records")) << text.substr(0, 40);
        }
    }
    struct Case {
        std::string text;
        // An empty optional means that there is no such list or the text is refused; an empty
        // vector means that the list is there and has no items.
        std::optional<std::vector<std::string>> items;
    };
    const Case cases[] = {
        {R"( {"summary": {"records": [9]}, "records": [ {"a": 1} , 2,"x\"y", [NaN, -Infinity], {"b": [1e400]}] } )",
         std::vector<std::string>{R"({"a": 1})", "2", R"("x\"y")", "[NaN, -Infinity]", R"({"b": [1e400]})"}},
        {R"({"records": []})", std::vector<std::string>{}},
        {R"({"records": [1], "records": [2, 3]})", std::vector<std::string>{"2", "3"}},
        {R"({"rec\u006frds": [{"\u00e9": "\ud83d\ude00"}]})", std::vector<std::string>{R"({"\u00e9": "\ud83d\ude00"})"}},
        {R"({"records": [1], "records": {"a": 1}})", std::nullopt},
        {R"({"records": "list"})", std::nullopt},
        {R"({"other": [1]})", std::nullopt},
        {R"([{"records": [1]}])", std::nullopt},
        {"{\"records\": [\"\xc3\xa9\", 1.5e-3, -0, true, false, null]}\n",
         std::vector<std::string>{"\"\xc3\xa9\"", "1.5e-3", "-0", "true", "false", "null"}},
        {R"({"records": [1]} x)", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto items = json_member_list_items(c.text, "records");
        // This has to stop the test on a mismatch, since the lines below use both optionals.
        ASSERT_EQ(items.has_value(), c.items.has_value()) << c.text;
        if (!items) continue;
        ASSERT_EQ(items->size(), c.items->size()) << c.text;
        // Indexing this constant document with "records" needs the key to exist, which the items
        // found above guarantee.
        const json document = parse_json_lenient(c.text);
        for (std::size_t i = 0; i < items->size(); ++i) {
            EXPECT_EQ(std::string((*items)[i]), (*c.items)[i]) << c.text;
            // Compared as written text, because the NaN in the first case would make equal values
            // compare as different.
            EXPECT_EQ(json_line(parse_json_lenient((*items)[i])), json_line(document["records"][i])) << c.text;
        }
    }
}

// A member's value text found the same way: what parsing the whole text would hold under the key.
TEST(JsonLenientReader, MemberTextFollowsTheReaderOnTheWholeText) {
    // The same key rules as for list items, but a value of any kind is returned with its own
    // quotes or brackets. In the last three cases with an object the member itself may be
    // complete, and an error elsewhere in the text still leaves nothing.
    const struct {
        std::string text;
        std::optional<std::string> value;
    } cases[] = {
        {R"( {"sessions": {"a": {"x": 1}}, "other": 2} )", std::string(R"({"a": {"x": 1}})")},
        {R"({"sessions": 1, "sessions": [2, 3]})", std::string("[2, 3]")},
        {R"({"sessions": "v"})", std::string(R"("v")")},
        {R"({"x": {"sessions": 1}})", std::nullopt},
        {R"([{"sessions": 1}])", std::nullopt},
        {R"({"sessions": 1,})", std::nullopt},
        {R"({"sessions": 1} x)", std::nullopt},
        {"{\"sessions\": \"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = json_member_text(c.text, "sessions");
        ASSERT_EQ(value.has_value(), c.value.has_value()) << c.text;
        if (!value) continue;
        // Checks the exact slice, so a stray space or a missing quote shows even where the parsed
        // value would be the same.
        EXPECT_EQ(std::string(*value), *c.value) << c.text;
        // Parsing the slice alone has to give what the whole text holds under the key; with a
        // repeated key that is the last value, [2, 3].
        EXPECT_EQ(parse_json_lenient(*value), parse_json_lenient(c.text)["sessions"]) << c.text;
    }
}

// The object with only the members asked for, the rest checked as the reader checks them; and the
// object test without a value built.
TEST(JsonLenientReader, ChosenMembersFollowTheReaderOnTheWholeText) {
    // The choice applies to keys of the outermost object. The a inside the list under x is never
    // offered as a member of the result.
    const auto only_a_and_b = [](std::string_view key) { return key == "a" || key == "b"; };
    // An object without any chosen member gives an empty object, while a text that is no object,
    // or is broken even in a member not asked for, gives nothing.
    const struct {
        std::string text;
        std::optional<json> members;
    } cases[] = {
        {R"( {"a": 1, "x": [1, {"a": 2}], "b": {"y": NaN}} )", json{{"a", 1}, {"b", {{"y", NAN}}}}},
        {R"({"b": 1, "a": 2, "b": 3})", json{{"b", 3}, {"a", 2}}},
        {R"({"a": "escaped key"})", json{{"a", "escaped key"}}},
        {R"({"x": 1})", json::object()},
        {R"({})", json::object()},
        {R"([{"a": 1}])", std::nullopt},
        {R"({"a": 1, "x": [1,]})", std::nullopt},
        {R"({"a": 1} x)", std::nullopt},
        {"{\"x\": \"\xff\"}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto members = parse_json_object_members(c.text, only_a_and_b);
        // The object test has no say about which members exist: {"x": 1} passes it although
        // nothing is chosen from it.
        EXPECT_EQ(is_json_object_text(c.text), c.members.has_value());
        ASSERT_EQ(members.has_value(), c.members.has_value());
        if (members) {
            // dump() makes order count, so b stays first with its later value 3. It writes NaN as
            // null on both sides, which lets the first case compare equal where == on the values
            // would fail.
            EXPECT_EQ(members->dump(), c.members->dump());
        }
    }
}

// A text refused deep inside large values is refused cleanly: what was built of it is taken
// apart as the refusal leaves, and the reader goes on.
TEST(JsonLenientReader, ARefusalInsideLargeValuesLeavesCleanly) {
    // Builds an unfinished text with a list of 50000 elements plus one last element, followed by
    // an open member b. The endings added below decide whether it is valid.
    std::string text = "{\"a\": [";
    for (int k = 0; k < 50000; ++k) text += "[0, {\"k\": [1, 2]}], ";
    text += "[0, {\"k\": [1, 2]}]], \"b\": {\"c\": ";
    // The comma before } promises another value, so the error comes when the large list is already
    // complete and two containers are still open.
    EXPECT_THROW(parse_json_lenient(text + "[1, 2, }"), JsonParseError);
    // The line reader meets the same error but reports it as an empty result.
    EXPECT_FALSE(parse_json_object_line(text + "[1, 2, }"));
    // The ending closes the list under c, then b, then the outer object.
    const auto parsed = parse_json_object_line(text + "[1, 2]}}");
    ASSERT_TRUE(parsed);
    // 50000 elements from the loop and the one that closes the list.
    EXPECT_EQ((*parsed)["a"].size(), 50001u);
}

TEST(JsonLines, LineTextsOfEveryLineBreakConventionTrimmedWithoutBlanks) {
    // LF, CR LF and a lone CR each end a line, and CR LF counts as one break. In "a\r\rb\n\nc" the
    // two empty lines vanish, and a last line needs no break to be visited.
    const struct {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\n\r\n\r", {}},
        {"a", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\rc\n", {"a", "b", "c"}},
        {"a\r\rb\n\nc", {"a", "b", "c"}},
        {"  a \t\n   \n\tb  \r\n", {"a", "b"}},
        {"{\"k\": \"x\"}\r\n[1]\r", {"{\"k\": \"x\"}", "[1]"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // The view is copied into a string at once, so the collected lines don't depend on how
        // long it stays valid.
        visit_json_line_texts(c.content, [&](std::string_view line) { got.emplace_back(line); });
        // PrintToString shows control characters as escapes, without which a failing case would be
        // unreadable.
        EXPECT_EQ(got, c.lines) << testing::PrintToString(c.content);
    }
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The expected literal is split after \xa9 because the c that follows is a hex
    // digit.
    EXPECT_EQ(parse_json_object_line("{\"a\": \"b\\u00e9c\\nd\"}"), (json{{"a", "b\xc3\xa9" "c\nd"}}));
    // Valid JSON that is no object is refused just like a torn line or one with a bad byte, and
    // none of them throws.
    EXPECT_FALSE(parse_json_object_line("[1]").has_value());
    EXPECT_FALSE(parse_json_object_line("{\"a\": ").has_value());
    EXPECT_FALSE(parse_json_object_line("{\"a\": \"\xff\"}").has_value());
}

// One bad line costs only itself. This matters for a file that is appended to, where the last line
// may be cut off.
TEST(JsonLines, SkipsBlankTornAndNonObjectLinesKeepingTheRest) {
    const std::string content =
        "{\"n\": 1}\n"
        "\n"
        "   \t\n"
        "[1, 2]\n"
        "\"text\"\n"
        "  {\"n\": 2}  \r\n"
        "{\"n\": 3}\r"
        "{\"n\": NaN}\n"
        "not json\n"
        "{\"n\": 5, \"torn\": \"ab";
    const auto lines = parse_json_lines(content);
    // Kept are n = 1, 2, 3 and NaN. Dropped are the two blank lines, the list, the string, the
    // words and the torn last line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "{\"n\": 1}");
    // The text is the trimmed line, without its spaces and its CR LF.
    EXPECT_EQ(lines[1].text, "{\"n\": 2}");
    EXPECT_EQ(lines[1].record["n"], 2);
    EXPECT_EQ(lines[2].record["n"], 3);
    EXPECT_TRUE(std::isnan(lines[3].record["n"].get<double>()));
}

// Gives each test a folder path of its own that doesn't exist yet. Tests that write through a
// plain ofstream have to create the folder first, while write_json_atomic makes it itself.
class JsonFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name keeps tests of this fixture apart when they run at the same time in
        // separate processes.
        dir_ = std::filesystem::temp_directory_path() /
               ("varnix_json_line_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of an earlier run under the same name would upset the checks on which files
        // are present.
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::string slurp(const std::filesystem::path& p) { return testing_support::read_file(p); }

    // Set in SetUp and removed with all its content in TearDown.
    std::filesystem::path dir_;
};

TEST_F(JsonFiles, ReadLinesOfMissingFileIsEmpty) {
    EXPECT_TRUE(read_json_lines(dir_ / "absent.jsonl").empty());
    std::filesystem::create_directories(dir_);
    EXPECT_TRUE(read_json_lines(dir_).empty());  // a folder is unreadable as a file
}

// Only a regular file is read, as a document or line by line: a FIFO never makes the reader wait for
// a writer, a link to a device never feeds it without end, and a file past the ceiling is not taken in.
TEST_F(JsonFiles, ADocumentIsReadFromARegularFileOfItsSizeOnly) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "doc.json", std::ios::binary) << "{\"a\": [1, 2, 3]}\n";
    // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir_ / "zero.json");
    std::filesystem::create_symlink(dir_ / "doc.json", dir_ / "link.json");
    EXPECT_FALSE(read_json_document(dir_ / "fifo.json"));
    EXPECT_FALSE(read_json_document(dir_ / "zero.json"));
    EXPECT_TRUE(read_json_lines(dir_ / "fifo.json").empty());
    EXPECT_TRUE(read_json_lines(dir_ / "zero.json").empty());
    // Tells a file that was not opened (nothing) from one that was opened but had no lines (zero).
    const auto lines_in = [&](const char* name) {
        std::size_t visited = 0;
        const LineFileRead read = visit_file_line_spans(dir_ / name, [&](std::string_view, std::uint64_t) { ++visited; });
        return read.opened ? std::optional<std::size_t>(visited) : std::nullopt;
    };
    EXPECT_EQ(lines_in("fifo.json"), std::nullopt);
    EXPECT_EQ(lines_in("zero.json"), std::nullopt);
    EXPECT_EQ(lines_in("link.json"), 1u);
    EXPECT_TRUE(read_json_document(dir_ / "link.json")) << "a link to a document is followed";
    // The text is 16 characters and a line feed, 17 bytes in all. A limit of 17 takes it and 16
    // doesn't, so the limit itself is still allowed.
    EXPECT_TRUE(read_json_document(dir_ / "doc.json", 17));
    EXPECT_FALSE(read_json_document(dir_ / "doc.json", 16));

    // What was refused, for the reader to tell; nothing for a missing file or a value read.
    std::ofstream(dir_ / "torn.json", std::ios::binary) << "{\"a\": ";
    std::filesystem::create_directories(dir_ / "folder.json");
    // An empty reason covers two outcomes, a value read and a missing file, so a caller needs the
    // returned value to tell them apart. The torn text is 6 bytes long, and byte 6, counted from
    // zero, is its end.
    const struct {
        const char* name;
        std::uintmax_t limit;
        const char* refused;
    } reasons[] = {
        {"doc.json", 17, ""},
        {"absent.json", 17, ""},
        {"doc.json", 16, "larger than 16 bytes"},
        {"fifo.json", 17, "a FIFO"},
        {"zero.json", 17, "a device"},
        {"folder.json", 17, "a folder"},
        {"torn.json", 17, "not valid JSON: Expecting value (at byte 6)"},
    };
    for (const auto& r : reasons) {
        SCOPED_TRACE(std::string(r.name) + " up to " + std::to_string(r.limit));
        // The string starts filled so that a call which merely leaves it alone fails the check;
        // the reason has to be cleared even when there is none.
        std::string refused = "left over";
        const auto value = read_json_document(dir_ / r.name, r.limit, refused);
        EXPECT_EQ(refused, r.refused);
        EXPECT_EQ(value.has_value(), r.name == std::string("doc.json") && r.limit == 17);
    }
}

// The bounded line reader: what it visits (text and offset) and what it skips, for lines within,
// at and past the limit, in one piece or across many.
TEST_F(JsonFiles, LinesPastTheLimitAreSkippedAndCountedTheRestVisitedWithTheirOffsets) {
    const std::string huge(3u << 20, 'x');  // three pieces of the reader, no break
    // Offsets count from the start of the file to the first character kept. {"a": 1} and its break
    // take 9 bytes and two spaces follow, so the next line starts at 11. In the third case 4
    // bytes, 11 digits and CR LF put def at 17. Skipped lines still move the offset: after abc,
    // its break, the long line and its break, def is at huge.size() + 5.
    const struct {
        const char* what;
        std::string content;
        std::size_t limit;
        std::vector<std::pair<std::string, std::uint64_t>> visited;
        std::size_t long_lines;
    } cases[] = {
        {"within", "{\"a\": 1}\n  {\"b\": 2} \r\n", 20, {{"{\"a\": 1}", 0}, {"{\"b\": 2}", 11}}, 0},
        {"at the limit", "0123456789\nabc", 10, {{"0123456789", 0}, {"abc", 11}}, 0},
        {"one past, mid-file", "abc\n01234567890\r\ndef", 10, {{"abc", 0}, {"def", 17}}, 1},
        {"one past, last and unended", "abc\n01234567890", 10, {{"abc", 0}}, 1},
        {"across pieces", "abc\n" + huge + "\ndef\n" + huge, 1000, {{"abc", 0}, {"def", huge.size() + 5}}, 2},
        {"a lone CR ends it", "abc\r" + huge + "\rdef", 1000, {{"abc", 0}, {"def", huge.size() + 5}}, 1},
    };
    std::filesystem::create_directories(dir_);
    for (const auto& c : cases) {
        const auto path = dir_ / "lines.jsonl";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        std::vector<std::pair<std::string, std::uint64_t>> visited;
        const LineFileRead read = visit_file_line_spans(
            path, [&](std::string_view text, std::uint64_t offset) { visited.emplace_back(text, offset); }, c.limit);
        // Skipping a long line is no failure: the read is still complete, and only long_lines
        // tells of it.
        EXPECT_TRUE(read.opened && read.complete) << c.what;
        EXPECT_EQ(visited, c.visited) << c.what;
        EXPECT_EQ(read.long_lines, c.long_lines) << c.what;
    }
}

// A failed read keeps the whole lines before it, and says the file was not read to its end.
TEST_F(JsonFiles, AReadFailingPartWayKeepsTheWholeLinesBeforeIt) {
    std::filesystem::create_directories(dir_);
    // 7 characters, 1000 times y, a quote, a brace and the line feed make 1010 bytes.
    const std::string line = "{\"a\": \"" + std::string(1000, 'y') + "\"}\n";
    std::string content;
    while (content.size() < (3u << 20)) content += line;
    std::ofstream(dir_ / "a.jsonl", std::ios::binary) << content;
    int reads = 0;
    std::size_t visited = 0;
    const LineFileRead read = visit_file_line_spans(
        dir_ / "a.jsonl", [&](std::string_view text, std::uint64_t) { visited += text.size() + 1 == line.size(); },
        MAX_JSON_LINE_BYTES, [&] { return ++reads > 1; });
    EXPECT_TRUE(read.opened);
    EXPECT_FALSE(read.complete);
    // The first piece of 1 MiB holds 1038 whole lines (1048576 / 1010). The 196 bytes left over
    // belong to a line whose end was never read and must not be visited.
    EXPECT_EQ(visited, (1u << 20) / line.size());
}

TEST_F(JsonFiles, ReadLinesOfFile) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "a.jsonl", std::ios::binary) << "{\"a\": 1}\n{\"a\": \n{\"a\": 3}\n";
    const auto lines = read_json_lines(dir_ / "a.jsonl");
    // The torn line in the middle is dropped and the one after it moves up to index 1.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].record["a"], 3);
}

TEST_F(JsonFiles, AtomicWriteCreatesFolderAndEndsWithLineFeed) {
    const auto target = dir_ / "nested" / "manifest.json";
    // Neither dir_ nor nested exists at this point, so the write has to create both.
    write_json_atomic(target, json::parse(R"({"sources": {"b": 1, "a": "\u00e9"}})"));
    // The writer sorts here too, escapes beyond ASCII and ends with one line feed.
    EXPECT_EQ(slurp(target), "{\n  \"sources\": {\n    \"a\": \"\\u00e9\",\n    \"b\": 1\n  }\n}\n");
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
    const auto back = read_json_document(target);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)["sources"]["b"], 1);
}

// The files of a folder other than `keep`.
std::vector<std::string> others(const std::filesystem::path& folder, const std::filesystem::path& keep) {
    std::vector<std::string> names;
    // Looks only at the folder itself, not below it, and gives names in no fixed order, so compare
    // with a list of at most one name.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Whole paths are compared, so keep has to be built from the same folder path that is
        // passed in.
        if (entry.path() != keep) names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST_F(JsonFiles, AtomicWriteReplacesOldContentAndIgnoresAStaleTemporary) {
    const auto target = dir_ / "doc.json";
    // The old text is longer than the new one, so writing over it in place without cutting it
    // would leave a visible tail.
    write_json_atomic(target, json::parse(R"({"v": 1, "long": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})"));
    std::ofstream(target.string() + ".tmp", std::ios::binary) << "stale half-written garbage that is long";
    write_json_atomic(target, json::parse(R"({"v": 2})"), json_line_format());
    EXPECT_EQ(slurp(target), "{\"v\": 2}\n");
    // The stale file was neither used nor removed, which means the write picks a different name
    // for its own temporary.
    EXPECT_EQ(others(dir_, target), std::vector<std::string>{"doc.json.tmp"}) << "no temporary of its own left";
}

TEST_F(JsonFiles, AtomicWriteFailureLeavesTargetUntouched) {
    std::filesystem::create_directories(dir_);
    // A name so long that no temporary beside it can be made: the write fails before the target is
    // touched.
    const auto target = dir_ / (std::string(246, 'd') + ".json");
    std::ofstream(target, std::ios::binary) << "{\n  \"v\": 1\n}\n";
    EXPECT_THROW(write_json_atomic(target, json::parse(R"({"v": 2})")), std::filesystem::filesystem_error);
    EXPECT_EQ(slurp(target), "{\n  \"v\": 1\n}\n");
    EXPECT_TRUE(others(dir_, target).empty());
}

// Four threads saving one document at once: every write succeeds and every read finds a whole
// document, never a truncated or mixed one.
TEST_F(JsonFiles, AtomicWritesOfOneTargetFromFourThreadsNeverCorruptIt) {
    const auto target = dir_ / "settings.json";
    // The target has to exist before the reader starts, or an early read would count as
    // unreadable.
    write_json_atomic(target, json{{"writer", -1}, {"n", 0}});
    std::atomic<int> failures{0};
    std::atomic<int> unreadable{0};
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        while (writing) {
            const auto document = read_json_document(target);
            // Since a replacement swaps in a complete file, there is no moment at which the
            // document may be missing or lack its key.
            if (!document || !document->contains("writer")) ++unreadable;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int n = 0; n < 100; ++n) {
                try {
                    // Each writer pads to a different length (512, 549, 586 and 623), so a mix of
                    // two documents would not parse or would have a wrong end.
                    write_json_atomic(target, json{{"writer", w}, {"n", n}, {"pad", std::string(512 + 37 * w, 'p')}});
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // The reader is stopped only after the writers are joined, so it reads throughout the time
    // they work.
    writing = false;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(unreadable, 0);
    const auto last = read_json_document(target);
    ASSERT_TRUE(last.has_value());
    // The last write to land is the last one of some writer, and each writer ends with n = 99.
    // Which writer it was is left open.
    EXPECT_EQ((*last)["n"], 99);
    EXPECT_TRUE(others(dir_, target).empty()) << "no temporary left behind";
}

// A document of many small records, several times the writer's 1 MiB piece, with escapes and
// characters beyond ASCII so that pieces end inside them.
json large_document(int records) {
    json list = json::array();
    for (int i = 0; i < records; ++i) {
        // Keys are given out of order at both levels, and the growing number shifts the record
        // lengths, so piece boundaries fall at varying places.
        list.push_back(json{{"z_text", "caf\xc3\xa9 \"" + std::to_string(i) + "\"\t\xf0\x9f\x98\x80"},
                            {"id", i},
                            {"price", 1.08 + i * 1e-5},
                            {"nested", {{"b", nullptr}, {"a", json::array({true, -i, 0.5})}}}});
    }
    return json{{"records", std::move(list)}, {"count", records}};
}

// The streamed write gives the bytes of the whole-text path: dump_json and one line feed.
TEST_F(JsonFiles, StreamedAtomicWriteGivesTheBytesOfTheWholeText) {
    std::vector<json> documents;
    // The small documents include bare values and empty containers, where the streamed path has
    // hardly anything to write.
    for (const auto& c : kStructureCases) documents.push_back(json::parse(c.input));
    documents.push_back(large_document(40000));
    // Covers indented and single-line output, and sorted and unsorted keys, since each takes part
    // in how the text is cut into pieces.
    const JsonFormat formats[] = {json_document_format(), json_line_format(), {std::nullopt, true, ",", ":"},
                                  {4, false, ",", ": "}};
    const auto target = dir_ / "report.json";
    for (const json& document : documents) {
        for (const JsonFormat& format : formats) {
            write_json_atomic(target, document, format);
            const std::string written = slurp(target);
            // On failure only the first 80 characters of the document are shown, enough to
            // recognise it.
            ASSERT_EQ(written, dump_json(document, format) + "\n") << dump_json(document, json_line_format()).substr(0, 80);
        }
    }
    // The file left by the loops is the large document in the last format, the one with an indent
    // of 4.
    EXPECT_GT(slurp(target).size(), std::size_t{3} << 20) << "the large document spans several pieces";
    EXPECT_TRUE(others(dir_, target).empty());
}

// Runs `write` in a child process whose files may not grow past 2 MB (a disk that fills up
// midway): the write must fail with EFBIG.
void expect_file_too_large(const std::function<void()>& write) {
    // The size limit holds for a whole process, so a child takes it and the test's own process can
    // go on writing files.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        testing_support::limit_file_size(std::uintmax_t{2} << 20);
        // Exit codes: 0 for the expected error, 3 when the write returned without any, 4 for a
        // file error of another kind.
        int status = 3;
        try {
            write();
        } catch (const std::filesystem::filesystem_error& error) {
            status = error.code() == std::errc::file_too_large ? 0 : 4;
        }
        // Leaves without running destructors or exit handlers, so the child doesn't remove the
        // fixture's folder or flush output buffers copied from the parent.
        std::_Exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exceeding the limit can also raise SIGXFSZ; a child ended by a signal fails here and is not
    // mistaken for one with an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write over the limit did not fail with EFBIG";
}

// A failure after part of the text has reached the temporary: a value that cannot be written
// (here one that follows 3 MB of records), and a disk that fills up midway (a file-size limit in a
// child process). Either way the old report stays byte for byte and no temporary is left.
TEST_F(JsonFiles, StreamedAtomicWriteFailingMidwayKeepsTheOldFile) {
    const auto target = dir_ / "report.json";
    write_json_atomic(target, json{{"old", true}});
    const std::string old_text = slurp(target);

    json unwritable = large_document(30000);
    // zz_last comes last in sorted as well as in stored order, so all the records are written
    // before the writer meets the binary value and throws.
    unwritable["zz_last"] = json::binary({1, 2, 3});
    EXPECT_THROW(write_json_atomic(target, unwritable), std::invalid_argument);
    EXPECT_EQ(slurp(target), old_text);
    EXPECT_TRUE(others(dir_, target).empty());

    const json document = large_document(30000);
    // The document is built before the fork, so the child has only the write to do. The parent
    // then checks the folder that both share.
    expect_file_too_large([&] { write_json_atomic(target, document); });
    EXPECT_EQ(slurp(target), old_text);
    EXPECT_TRUE(others(dir_, target).empty());
}

// A streamed text is written in blocks on a thread of its own: whatever the sizes of its pieces
// (many small ones, a piece of a block or more met with something gathered and with nothing, an
// empty text), the file holds the pieces in their order; a failure of the text or of a write
// keeps the old file and leaves no temporary.
TEST_F(JsonFiles, StreamedTextIsWrittenWholeAndInOrderWhateverItsPieces) {
    const std::size_t block = std::size_t{512} << 10;  // the writer's block
    // The letters step by 7 and start at the seed, as in a, h, o for seed 0. Neighbouring pieces
    // get different seeds, so swapped or repeated pieces change the text.
    const auto piece = [](std::size_t size, std::size_t seed) {
        std::string text(size, 'a');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
        return text;
    };
    // 40000 pieces of 97 bytes are 3880000 bytes, a little over 7 blocks. The sizes block - 10 and
    // 10 meet the boundary exactly, and the pieces after them show what happens right behind it.
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"nothing", {}},
        {"one small piece", {10}},
        {"many small pieces over several blocks", std::vector<std::size_t>(40000, 97)},
        {"a large piece first", {3 * block + 5, 10, 20}},
        {"a large piece after a small one", {10, 2 * block, 10}},
        {"large pieces back to back", {block, block, block + 1}},
        {"a block filled exactly, then more", {block - 10, 10, 5}},
        {"a large piece while a block is written", {block - 10, 10, 2 * block, 3}},
    };
    const auto target = dir_ / "report.txt";
    for (const auto& c : cases) {
        std::vector<std::string> pieces;
        std::string expected;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            pieces.push_back(piece(c.sizes[i], i));
            expected += pieces.back();
        }
        write_text_atomic_streamed(target, [&](const TextSink& out) {
            for (const std::string& text : pieces) out(text);
        });
        EXPECT_EQ(slurp(target), expected) << c.name;
        EXPECT_TRUE(others(dir_, target).empty()) << c.name;
    }

    write_text_atomic(target, "old");
    // Two and a half MiB are handed over before the throw, so blocks may already be written or
    // under way. The caller still gets the text's own exception.
    EXPECT_THROW(write_text_atomic_streamed(target,
                                            [&](const TextSink& out) {
                                                // The piece is a temporary that is gone once out
                                                // returns, so the sink must have copied or finished
                                                // with it by then.
                                                for (int i = 0; i < 5; ++i) out(piece(block, i));
                                                throw std::runtime_error("the text failed");
                                            }),
                 std::runtime_error);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_TRUE(others(dir_, target).empty());

    // A write that fails on the writer's thread (a file-size limit in a child process) reaches the
    // caller as the write's own error.
    expect_file_too_large([&] {
        write_text_atomic_streamed(target, [&](const TextSink& out) {
            // 400 pieces of 32 KiB come to 12.5 MiB, far over the limit of 2 MiB, so pieces are
            // still arriving when a write fails.
            for (int i = 0; i < 400; ++i) out(piece(block / 16, i));
        });
    });
    EXPECT_EQ(slurp(target), "old");
    EXPECT_TRUE(others(dir_, target).empty());
}

// The short form of read_json_document gives one empty result for all of these and never throws,
// so a caller can treat them alike.
TEST_F(JsonFiles, ReadDocumentGivesNothingForMissingBomOrTornContent) {
    std::filesystem::create_directories(dir_);
    EXPECT_FALSE(read_json_document(dir_ / "absent.json").has_value());
    std::ofstream(dir_ / "bom.json", std::ios::binary) << "\xef\xbb\xbf{}";
    EXPECT_FALSE(read_json_document(dir_ / "bom.json").has_value());
    std::ofstream(dir_ / "torn.json", std::ios::binary) << "{\"a\": [1, 2";
    EXPECT_FALSE(read_json_document(dir_ / "torn.json").has_value());
    std::ofstream(dir_ / "empty.json", std::ios::binary) << "";
    EXPECT_FALSE(read_json_document(dir_ / "empty.json").has_value());
    std::ofstream(dir_ / "list.json", std::ios::binary) << "[1]\n";
    // Any JSON value is accepted as a document, unlike parse_json_object_line, which takes only
    // objects.
    EXPECT_EQ(read_json_document(dir_ / "list.json"), json::parse("[1]"));
}

}  // namespace
}  // namespace varnix
