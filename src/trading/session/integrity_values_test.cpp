/*
 * Holds the readers of loosely typed values to fixed answers and to independent references. Simple
 * rules run from tables: expect_numbers takes one reader and its cases, while texts, directions
 * and recorded times bring their own structs and loops. Where reading fast must not change the
 * answer, the reference is computed beside it: strtod for digit runs, plain readers kept below for
 * percentages and normalized texts, read_money_text for money, parse_iso_datetime for instants.
 * The tests share no state, so their order does not matter; within a loop, presence is asserted
 * before a result is dereferenced.
 */
#include "trading/session/integrity_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "foundation/money_text.hpp"
#include "foundation/time_text.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// The value is JSON so that one table can mix numbers, booleans, null, arrays and texts. An
// expected value of std::nullopt means the reader must answer absent, which is not the same as 0.
struct NumberCase {
    Json value;
    std::optional<double> expected;
};

// The reader comes as a plain function pointer, so a public reader with this signature fits
// without a wrapper. A failed ASSERT_EQ returns from this helper alone: the rest of that table is
// skipped, but the calling test goes on.
void expect_numbers(const char* rule, std::optional<double> (*read)(const Json&), const std::vector<NumberCase>& cases) {
    for (const NumberCase& c : cases) {
        // dump() throws on a string that is not valid UTF-8, so the tables given to this helper
        // must keep to valid text; broken bytes belong in tests that trace another way.
        SCOPED_TRACE(std::string(rule) + " of " + c.value.dump());
        const auto got = read(c.value);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            // Allows a few units in the last place, enough for results such as 92 / 100; the tests
            // that need the identical double compare with EXPECT_EQ instead.
            EXPECT_DOUBLE_EQ(*got, *c.expected);
        }
    }
}

TEST(IntegrityValues, Numbers) {
    // The array holds a number, yet it reads as absent: integrity_number lets through strings,
    // numbers and booleans by type before it tries any conversion.
    expect_numbers("number", integrity_number,
                   {{5, 5.0}, {true, 1.0}, {false, 0.0}, {" 2.5 ", 2.5}, {"1e3", 1000.0}, {"abc", std::nullopt},
                    {nullptr, std::nullopt}, {Json::array({1}), std::nullopt}});
    // NaN equals nothing, itself included, so a table row could not express this case.
    EXPECT_TRUE(std::isnan(*integrity_number("nan")));
    EXPECT_TRUE(std::isinf(*integrity_number(" inf ")));
    EXPECT_FALSE(integrity_finite_number("nan"));
    EXPECT_FALSE(integrity_finite_number("-inf"));
    // Comparing the optional with a plain double checks presence too, since an absent optional is
    // unequal to any value.
    EXPECT_EQ(integrity_finite_number("3.5"), 3.5);
}

TEST(IntegrityValues, Money) {
    // 12.5 comes back straight from plain_number, while null goes through its text form, "None",
    // and is absent for want of digits. A comma is read by its place: it groups digits in
    // "$1,234.50" but is the decimal mark in "1,00" and "1.234,5". In "-x5" the letter cuts the
    // minus off from the number, so 5 stays positive.
    expect_numbers("money", integrity_money,
                   {{12.5, 12.5},
                    {"$1,234.50", 1234.5},
                    {"+ 3", 3.0},
                    {"-3.50", -3.5},
                    {"$-5.00", -5.0},
                    // The broker writes a lost trade's profit with the sign before the currency sign.
                    {"-$1", -1.0},
                    {"- $ 0.50", -0.5},
                    {"-x5", 5.0},
                    {"1.5.3", 1.5},
                    {"$0", 0.0},
                    {"no digits", std::nullopt},
                    {nullptr, std::nullopt},
                    // A card's forms of a loss and of a decimal comma, as the page's money reader reads them.
                    {"\u2212$1", -1.0},
                    {"($1.00)", -1.0},
                    {"\u2013$1", -1.0},
                    {"1,00", 1.0},
                    {"-EUR 5,00", -5.0},
                    {"-US$5.00", -5.0},
                    {"-USD 5.00", -5.0},
                    {"1.234,5", 1234.5}});
}

// A digit run is read to the same double as strtod reads it in the C locale, on its short road
// (an exact integer over an exact power of ten) and past it (long runs, large integers).
TEST(IntegrityValues, DecimalRunsReadAsStrtodDoes) {
    // Values on both sides of the short road's limits. 9007199254740992 is 2^53, the largest
    // integer it accepts; 9007199254740993 is one too many and lies halfway between two doubles,
    // so a careless rounding would show. The runs of more than nineteen digits leave the short
    // road by their count, however small their value.
    std::vector<std::string> runs = {"0",     "5",         ".5",        "0.1",       "0.3",        "1.92",
                                     "0.92",  "43.5",      "9007199254740992",       "9007199254740993",
                                     "0.000000000000000000001", "12345678901234567890", "1234567890123456789.5",
                                     "99999999999999999999999", "0.1000000000000000055511151231257827"};
    // Every place of the point in runs of growing length, across the short road's limits.
    const std::string digits = "7205759403792793199999";
    // The 22 digits cross each limit in turn: up to 16 digits the integer stays below 2^53, at 17
    // to 19 it is too large, and from 20 the digit count alone sends it the long way.
    for (std::size_t length = 1; length <= digits.size(); ++length) {
        const std::string run = digits.substr(0, length);
        runs.push_back(run);
        // The point goes before each digit in turn, so length 2 adds ".72" and "7.2" to the plain
        // "72". It never comes last.
        for (std::size_t point = 0; point < length; ++point)
            runs.push_back(run.substr(0, point) + "." + run.substr(point));
    }
    for (const std::string& run : runs) {
        SCOPED_TRACE(run);
        // strtod follows the process locale; the expected values rely on the C locale a program
        // starts in, where the point is the decimal mark.
        const double expected = std::strtod(run.c_str(), nullptr);
        EXPECT_EQ(integrity_decimal_run(run), expected);  // the same double, not a near one
    }
    // 400 nines exceed the largest double, so from_chars reports a range error and the fall back
    // to strtod supplies the infinity.
    EXPECT_TRUE(std::isinf(integrity_decimal_run(std::string(400, '9'))));
    // The money and duration readers read their runs the same way, commas left out.
    EXPECT_EQ(integrity_money("$12,345,678,901,234,567,890.125"), std::strtod("12345678901234567890.125", nullptr));
    // Without its point this run is 30000000000000004, only 18 digits with the leading zero but
    // above 2^53, so it takes the long way.
    EXPECT_EQ(integrity_duration_seconds("0.30000000000000004 s"), std::strtod("0.30000000000000004", nullptr));
}

// The plain two-pass readers the faster ones replaced: the digits found as a run, copied without
// commas, then read; texts normalised through the general character tests.
namespace earlier_readers {

// The same six characters as is_blank, spelled out one by one. The control character 0x1c is not
// among them, so "a\x1c" "b" must keep it in both readers.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Answers from the first digit in the text and looks no further. `commas` lets the integer part
// run across commas; `currency` lets one currency sign stand between the minus and the digits.
std::optional<double> first_signed_number(const std::string& text, bool commas, bool currency) {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] < '0' || text[pos] > '9')
            continue;
        std::size_t i = pos;
        while (i > 0 && blank(text[i - 1]))
            --i;
        // Works on bytes: the pound sign takes two in UTF-8 and the euro sign three, and each
        // length test keeps the subtraction from wrapping below zero. With `currency` set, "- $
        // 0.50" is walked back from the 0 over a blank, the "$" and another blank to the minus.
        if (currency && i > 0 && text[i - 1] == '$')
            --i;
        else if (currency && i >= 2 && text.substr(i - 2, 2) == "\xc2\xa3")
            i -= 2;
        else if (currency && i >= 3 && text.substr(i - 3, 3) == "\xe2\x82\xac")
            i -= 3;
        while (i > 0 && blank(text[i - 1]))
            --i;
        const bool negative = i > 0 && text[i - 1] == '-';
        std::string run;
        std::size_t end = pos;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || (commas && text[end] == ','))) {
            if (text[end] != ',')
                run += text[end];
            ++end;
        }
        // The point belongs to the run only when a digit follows, so "12." reads as 12 and "1.5.3"
        // as 1.5.
        if (end + 1 < text.size() && text[end] == '.' && text[end + 1] >= '0' && text[end + 1] <= '9') {
            run += text[end++];
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                run += text[end++];
        }
        const double magnitude = std::strtod(run.c_str(), nullptr);
        return negative ? -magnitude : magnitude;
    }
    return std::nullopt;
}

std::optional<std::string> normalized(const std::string& text) {
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (blank(c)) {
            // Set only once something has been written, which drops leading blanks. Trailing
            // blanks leave it set with no character after them to write the space, so they vanish
            // as well.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        // Lowers A to Z alone; the bytes of "\xc3\x89" pass through unchanged, as they must in the
        // table-driven reader.
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

}  // namespace earlier_readers

TEST(IntegrityValues, ReadersGiveWhatThePlainReadersGave) {
    // Some literals are split, as in "\xc2\xa3" "7.25", because a hex escape swallows all hex
    // digits that follow it. The lone "\xa3" and "\x82\xac" are deliberate: incomplete UTF-8 must
    // be read byte by byte like anything else.
    const std::vector<std::string> texts = {
        "$1.92", "$0.92", "+92%", "92", "0.92", "$1", "-$1", "- $ 0.50", "$-5.00", "+ 3", "-x5", "1.5.3", "$0",
        "$1,234.50", "1,2,3", ",5", "12.", "12.a", ".5", "-.5", "\xc2\xa3" "7.25", "-\xc2\xa3 7", "\xe2\x82\xac" "3",
        "- \xe2\x82\xac" "3.1", "\xa3" "4", "\x82\xac" "4", "-\t\n\v\f\r8", "+\x1c" "2", "no digits", "", "   ",
        "0001.2500", "9007199254740992", "9007199254740993", "9007199254740993.5", "1234567890123456789",
        "12345678901234567890", "12,345,678,901,234,567,890.125", "0.1234567890123456789", "0.00000000000000000001",
        "99999999999999999999999.9", "Profit: -$12.34 (loss)", "EUR/USD", "  Forecast\tCall \n Open time:  11:59 ",
        "CALL", "Up", "\xc3\x89t\xc3\xa9 ABC", "a\x1c" "b",
    };
    for (const std::string& text : texts) {
        // PrintToString copes with the broken UTF-8 in this list, where a JSON dump would throw.
        SCOPED_TRACE("text " + ::testing::PrintToString(text));
        // Percentages skip neither commas nor currency signs, so both flags are off: "$1,234.50"
        // reads as 1, and "-$1" as plus 1 because the "$" hides the minus.
        const auto earlier = earlier_readers::first_signed_number(text, false, false);
        const auto now = integrity_percentage(text);
        ASSERT_EQ(now.has_value(), earlier.has_value());
        if (now) {
            // The test is on the signed number and is strict: "$1" stays 1, and "$-5.00" stays -5
            // because it is neither above 1 nor marked with "%".
            const bool percent = text.find('%') != std::string::npos || *earlier > 1;
            EXPECT_EQ(*now, percent ? *earlier / 100.0 : *earlier);
        }
        // Money is the page's one money reader's.
        EXPECT_EQ(integrity_money(text), read_money_text(text));
        EXPECT_EQ(integrity_normalized_text(text), earlier_readers::normalized(text));
    }
}

TEST(IntegrityValues, Percentages) {
    // "1%" is divided for its sign although 1 is not above 1, and "-5%" likewise; the bare number
    // 92 is divided for its size.
    expect_numbers("percentage", integrity_percentage,
                   {{"+92%", 0.92}, {"92", 0.92}, {"0.92", 0.92}, {92, 0.92}, {0.92, 0.92}, {"1%", 0.01},
                    {"-5%", -0.05}, {"payout", std::nullopt}});
}

TEST(IntegrityValues, TextsAndDirections) {
    // Both expectations belong to the same input, since the direction is worked out from the
    // normalized text and is absent whenever that is.
    struct Case {
        Json value;
        std::optional<std::string> text;
        std::optional<std::string> direction;
    };
    // 0, false and null count as empty and give nothing, whereas 1.5 goes through its text form
    // and comes back as "1.5". Words that name no direction pass through unchanged.
    const std::vector<Case> cases = {
        {"  Hello \t  World ", "hello world", "hello world"},
        {"Up", "up", "call"},
        {"BUY", "buy", "call"},
        {" call ", "call", "call"},
        {"Put", "put", "put"},
        {"down", "down", "put"},
        {"Sell", "sell", "put"},
        {"sideways", "sideways", "sideways"},
        {0, std::nullopt, std::nullopt},
        {false, std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
        {1.5, "1.5", "1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(integrity_normalized_text(c.value), c.text);
        EXPECT_EQ(integrity_direction(c.value), c.direction);
    }
}

TEST(IntegrityValues, Durations) {
    // JSON true is no number here, and its text has no digits, so it is absent rather than 1. "s0"
    // and "00:60" have a valid form but no valid value, which ends the reading without trying the
    // later forms. In "1.2.3s" the run "1.2" stops at a point, not an "s"; the scan then restarts
    // at the 2 and finds "2.3" before the "s".
    expect_numbers("duration", integrity_duration_seconds,
                   {{5, 5.0},
                    {0, std::nullopt},
                    {-3, std::nullopt},
                    {true, std::nullopt},
                    {"s5", 5.0},
                    {"M1", 60.0},
                    {"h4", 14400.0},
                    {"m1.5", 90.0},
                    {"s0", std::nullopt},
                    {"00:05", 5.0},
                    {"01:00:00", 3600.0},
                    {"5:30", 330.0},
                    {"00:00", std::nullopt},
                    {"00:60", std::nullopt},
                    {"123:00", std::nullopt},
                    {"5 sec", 5.0},
                    {"expires in 30 seconds", 30.0},
                    {"12.5s", 12.5},
                    {"__custom__", std::nullopt},
                    {"", std::nullopt},
                    // The first number followed by "s" wins, a fraction's digits counting on their own.
                    {"1.2.3s", 2.3},
                    {"12 34s", 34.0},
                    {"5 minutes 30 s", 30.0},
                    {"10 m 2.5 sec", 2.5},
                    {"123456 x", std::nullopt}});
    // A long run of digits is read once, not once per digit (80,000 digits once took seconds);
    // the texts below would take minutes the old way.
    const std::string digits(400000, '7');
    // clock_duration turns this text down by the length of its first group before adding up the
    // digits, so the int there cannot overflow.
    EXPECT_EQ(integrity_duration_seconds(digits + " then 5 s"), 5.0);
    EXPECT_EQ(integrity_duration_seconds(digits + " x"), std::nullopt);
    std::string runs;
    // Each of these runs is read twice, once from its integer part and once from its fraction, and
    // neither is followed by "s"; the work grows with the length of the text, not its square.
    for (int i = 0; i < 20000; ++i)
        runs += "12345678901.23456789 ";
    EXPECT_EQ(integrity_duration_seconds(runs + "9s"), 9.0);
}

TEST(IntegrityValues, TimesKeepTheirOffset) {
    const auto plus_one = parse_offset_time("2026-03-01T10:00:00.250000+01:00");
    ASSERT_TRUE(plus_one);
    EXPECT_EQ(plus_one->utc_offset_seconds, 3600);
    EXPECT_DOUBLE_EQ(plus_one->clock_of_day, 36000.25);
    // The same instant as plus_one, an hour earlier on the clock; "Z" gives an offset of 0, which
    // is present, unlike the missing one of `bare` below.
    const auto utc = parse_offset_time("2026-03-01T09:00:00.25Z");
    ASSERT_TRUE(utc);
    EXPECT_EQ(utc->utc_offset_seconds, 0);
    EXPECT_DOUBLE_EQ(utc->epoch, plus_one->epoch);
    // 5 h 30 min west is -(18000 + 1800) = -19800. In UTC this is already 05:00 on the next day,
    // so 84600 comes out only if the offset is added back before the day is cut off.
    const auto west = parse_offset_time("2026-03-01T23:30:00-05:30");
    ASSERT_TRUE(west);
    EXPECT_EQ(west->utc_offset_seconds, -19800);
    EXPECT_DOUBLE_EQ(west->clock_of_day, 84600.0);
    const auto bare = parse_offset_time("2026-03-01T10:00:00");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->utc_offset_seconds);
    EXPECT_FALSE(parse_offset_time("10:00:00"));

    // Writing the epoch back in its offset restores the text: whole seconds show no fraction, a
    // quarter second shows six digits.
    EXPECT_EQ(offset_time_text(west->epoch, -19800), "2026-03-01T23:30:00-05:30");
    EXPECT_EQ(offset_time_text(plus_one->epoch, 3600), "2026-03-01T10:00:00.250000+01:00");

    // Exact equality is fair here, as both epochs are the same count of microseconds divided by
    // 1e6.
    EXPECT_EQ(display_epoch("2026-03-01T09:00:00.25+00:00"), plus_one->epoch);
    EXPECT_EQ(display_epoch(1700000000.5), 1700000000.5);
    EXPECT_FALSE(display_epoch("2026-03-01T10:00:00"));
    EXPECT_FALSE(display_epoch(""));
    EXPECT_FALSE(display_epoch(nullptr));
}

// Every form a recorded time may take, read against the general date-time reader: the same texts
// taken, the same instant, and the offset as written.
struct OffsetTimeCase {
    // Several of the texts taken carry a fraction or an offset with seconds: -01:30:15 is -(3600 +
    // 1800 + 15) = -5415. The hyphens of a bare date must not pass for an offset sign, which is
    // why offset_sign looks only past the date.
    std::string text;
    std::optional<int> offset;  // as written; absent without one
};

TEST(IntegrityValues, TimesReadAsTheDateTimeReaderReadsThem) {
    const std::vector<OffsetTimeCase> taken = {
        {"2026-03-02T12:00:13+00:00", 0},
        {"2026-03-02T12:00:13Z", 0},
        {"2026-03-02t12:00:13z", 0},
        {"2026-03-02 12:00:13.5+01:00", 3600},
        {"2026-03-02T12:00:13,123456789-05:30", -19800},
        {"2026-03-02T12:00:13.1234567+0530", 19800},
        {"2026-03-02T12:00:13.000001Z", 0},
        {"2026-03-02T12:00:13-01:30:15", -5415},
        {"2026-03-02T23:59:59.999999+23:59:59", 86399},
        {"2026-03-02T12:00+02:00", 7200},
        {"2026-03-02T12:00-0000", 0},
        {"2026-03-02T12:00Z", 0},
        {"2026-01-01T00:30:00+01:00", 3600},
        {"1969-12-31T23:59:59.5Z", 0},
        {"2024-02-29T00:00:00Z", 0},
        {"2000-02-29T00:00:00+00:00", 0},
        {"0001-01-01T00:00:00Z", 0},
        {"9999-12-31T23:59:59.999999-23:59", -86340},
        {"2026-03-02T12:00:13", std::nullopt},
        {"2026-03-02T12:00", std::nullopt},
        {"2026-03-02 12:00:13.25", std::nullopt},
        {"2026-03-02", std::nullopt},
    };
    for (const OffsetTimeCase& c : taken) {
        SCOPED_TRACE(c.text);
        const auto instant = parse_iso_datetime(c.text);
        ASSERT_TRUE(instant);
        // The instant is the reference for all three results below, so a wrong offset or clock
        // shows up apart from a wrong parse.
        const long long micros = instant->time_since_epoch().count();
        const auto parsed = parse_offset_time(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->epoch, static_cast<double>(micros) / 1e6);
        EXPECT_EQ(parsed->utc_offset_seconds, c.offset);
        constexpr long long day = 86400LL * 1000000LL;
        const long long local = micros + static_cast<long long>(c.offset.value_or(0)) * 1000000LL;
        // C++'s % keeps the sign of the dividend, so times before 1970 need the added day:
        // 1969-12-31T23:59:59.5Z is -500000 microseconds, which becomes 86399.5 seconds of the
        // day.
        EXPECT_EQ(parsed->clock_of_day, static_cast<double>(((local % day) + day) % day) / 1e6);
        const auto shown = display_epoch(Json(c.text));
        // A text without an offset still has an epoch in parse_offset_time, read as UTC, but no
        // display time.
        EXPECT_EQ(shown.has_value(), c.offset.has_value());
        if (shown) {
            EXPECT_EQ(*shown, parsed->epoch);
        }
    }
    // The two strings with a NUL give their length, since otherwise they would end at the NUL and
    // read as valid times. Digits outside ASCII are refused, and so is 1900-02-29, while
    // 2000-02-29 is taken above: a century is a leap year only when 400 divides it.
    const std::vector<std::string> refused = {
        "", " ", "10:00:00", "yesterday", "2026-3-02", "2026-03-2T12:00:00Z", "2026/03/02", "20260302T120000Z",
        "0000-01-01T00:00:00Z", "2026-00-10", "2026-13-01", "2026-01-00", "2026-04-31", "2026-02-29T00:00:00Z",
        "1900-02-29", "2026-03-02T24:00:00Z", "2026-03-02T12:60:00Z", "2026-03-02T12:00:60Z",
        "2026-03-02T12:00:13.Z", "2026-03-02T12:00:13.+00:00", "2026-03-02T12:00:13.", "2026-03-02T12:00.5Z",
        "2026-03-02T12Z", "2026-03-02T1:00:00Z", "2026-03-02T12:0Z", "2026-03-02T12:00:1Z", "2026-03-02T12:00:",
        "2026-03-02Z", "2026-03-02T", "2026-03-02 ", "2026-03-02X12:00:00Z", "2026-03-02T12:00:13+24:00",
        "2026-03-02T12:00:13+01:60", "2026-03-02T12:00:13+01:00:60", "2026-03-02T12:00:13+0100:00",
        "2026-03-02T12:00:13+01:00:", "2026-03-02T12:00:13+01:00:0", "2026-03-02T12:00:13+01:0",
        "2026-03-02T12:00:13+01", "2026-03-02T12:00:13+1", "2026-03-02T12:00:13+", "2026-03-02T12:00:13-",
        "2026-03-02T12:00:13+01:00 ", " 2026-03-02T12:00:13Z", "2026-03-02T12:00:13ZZ", "2026-03-02T12:00:13 Z",
        "2026-03-02T12:00:13+0a:00", "2026-03-02T12:00:13+01:a0", "2026-03-02T12:00:13+01:00:a0",
        "2026-03-02T12:00:13+01:00+01:00", "2026-03-02T12:00:13\xff", "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x96-03-02",
        "2026-0\xd9\xa3-02", std::string("2026-03-02\0", 11), std::string("2026-03-02T12:00:13\0Z", 21),
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        // Both readers below give up as soon as parse_iso_datetime does, so a text it took would
        // make their checks meaningless.
        ASSERT_FALSE(parse_iso_datetime(text));
        EXPECT_FALSE(parse_offset_time(text));
        EXPECT_FALSE(display_epoch(Json(text)));
    }
}

TEST(IntegrityValues, NowIsLocalTimeWithItsOffset) {
    const auto now = parse_offset_time(integrity_now());
    ASSERT_TRUE(now);
    // Asks whether an offset is present, not what it is, so the test also passes on a machine set
    // to UTC, where it is 0.
    EXPECT_TRUE(now->utc_offset_seconds);
}

}  // namespace
}  // namespace varnix
