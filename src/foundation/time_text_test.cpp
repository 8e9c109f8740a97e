#include "foundation/time_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

namespace varnix {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us) {
    return time_point_cast<microseconds>(sys_days{year{y} / month{mo} / day{d}}) + hours{h} + minutes{mi} +
           seconds{s} + microseconds{us};
}

TEST(UtcIsoText, WritesMicrosecondsAndOffsetAndDropsAZeroFraction) {
    struct Case {
        UtcTime instant;
        char separator;
        const char* expected;
    } cases[] = {
        {at(2025, 1, 31, 9, 15, 2, 123456), 'T', "2025-01-31T09:15:02.123456+00:00"},
        {at(2025, 1, 31, 9, 15, 2, 0), 'T', "2025-01-31T09:15:02+00:00"},
        {at(2025, 1, 31, 9, 15, 2, 7), 'T', "2025-01-31T09:15:02.000007+00:00"},
        {at(1999, 12, 31, 23, 59, 59, 999999), 'T', "1999-12-31T23:59:59.999999+00:00"},
        {at(812, 3, 4, 0, 0, 0, 500000), 'T', "0812-03-04T00:00:00.500000+00:00"},
        {at(2024, 2, 29, 12, 0, 0, 10), ' ', "2024-02-29 12:00:00.000010+00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utc_iso_text(c.instant, c.separator), c.expected);
    }
}

TEST(UtcIsoText, NowReadsBackAsTheSameInstant) {
    const UtcTime before = utc_now();
    const std::string text = utc_now_iso();
    const auto parsed = parse_iso_datetime(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, utc_now());
    EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
}

TEST(ParseIsoDatetime, ReadsTheFormsWeAndOlderVersionsWrote) {
    const UtcTime base = at(2025, 1, 31, 9, 15, 2, 123456);
    struct Case {
        const char* text;
        UtcTime expected;
    } cases[] = {
        {"2025-01-31T09:15:02.123456+00:00", base},
        {"2025-01-31 09:15:02.123456+00:00", base},
        {"2025-01-31T09:15:02.123456Z", base},
        {"2025-01-31T09:15:02.123456", base},  // no offset: UTC
        {"2025-01-31T11:15:02.123456+02:00", base},
        {"2025-01-31T04:45:02.123456-04:30", base},
        {"2025-01-31T11:15:02.123456+0200", base},
        {"2025-01-31T09:15:02.123456789+00:00", base},  // cut to microseconds
        {"2025-01-31T09:15:02.1+00:00", at(2025, 1, 31, 9, 15, 2, 100000)},
        {"2025-01-31T09:15:02+00:00", at(2025, 1, 31, 9, 15, 2, 0)},
        {"2025-01-31T09:15", at(2025, 1, 31, 9, 15, 0, 0)},
        {"2025-01-31", at(2025, 1, 31, 0, 0, 0, 0)},
        {"2025-01-01T00:30:00+01:00", at(2024, 12, 31, 23, 30, 0, 0)},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_iso_datetime(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(ParseIsoDatetime, RefusesWhatIsNotADateTime) {
    for (const char* text : {"", " ", "2025-1-31", "2025-02-30T00:00:00", "2025-13-01", "2025-01-31T24:00:00",
                             "2025-01-31T09:60:00", "2025-01-31T09:15:02.", "2025-01-31T09:15:02+25:00",
                             "2025-01-31T09:15:02+00:00 ", "2025-01-31X09:15:02", "0000-01-01", "yesterday",
                             "2025-01-31T09:15:02+0"}) {
        EXPECT_FALSE(parse_iso_datetime(text)) << '"' << text << '"';
    }
}

TEST(LocalDatetimeZoneText, IsDateTimeAndZoneName) {
    // setenv before the first local-time call of the process would be racy with other tests; the
    // zone name is whatever the machine says, so only the form is checked.
    const std::string text = local_datetime_zone_text();
    ASSERT_GE(text.size(), 21u) << text;
    for (std::size_t i : {4u, 7u}) EXPECT_EQ(text[i], '-') << text;
    EXPECT_EQ(text[10], ' ') << text;
    for (std::size_t i : {13u, 16u}) EXPECT_EQ(text[i], ':') << text;
    EXPECT_EQ(text[19], ' ') << text;
    EXPECT_FALSE(text.substr(20).empty()) << text;
}

// The zone is looked up again at most once a second: a changed zone shows in the stamps within
// about that long, and the stamp carries the zone's own offset.
TEST(LocalIsoNow, FollowsAChangedZoneWithinASecond) {
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    const auto shows_offset = [](const std::string& offset) {
        const auto deadline = steady_clock::now() + milliseconds(2500);
        std::string text;
        do {
            text = local_iso_now();
            if (text.size() > 6 && text.substr(text.size() - 6) == offset) return true;
            std::this_thread::sleep_for(milliseconds(50));
        } while (steady_clock::now() < deadline);
        ADD_FAILURE() << text << " never showed " << offset;
        return false;
    };
    ASSERT_EQ(setenv("TZ", "XST-03:30", 1), 0);
    EXPECT_TRUE(shows_offset("+03:30"));
    ASSERT_EQ(setenv("TZ", "YST+05", 1), 0);
    EXPECT_TRUE(shows_offset("-05:00"));
    if (before) {
        setenv("TZ", before->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace varnix
