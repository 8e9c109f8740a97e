/*
 * Checks the plain rules for trade periods and payouts: text is trimmed and matched to a period
 * key, time texts are split into hours, minutes and seconds, and the closest offered period is
 * picked. The period lookups take their table as an argument, so the tests can pass the standard
 * rows, a copy with a custom row, or a small table of their own.
 */
#include "trading/session/trade_configuration_sync.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "window/trading_gui.hpp"

namespace varnix {
namespace {

// Appends to its own copy, so the standard rows stay as they are for the other tests.
PeriodTable with_custom(const std::string& label) {
    PeriodTable table = standard_time_periods();
    table.emplace_back(CUSTOM_TIME_PERIOD_KEY, label);
    return table;
}

TEST(TradeConfigurationSyncRules, TheStandardTableIsTheWindowsTenRows) {
    const TimePeriodTable& window = base_time_period_table();
    // The size must agree before the loop, which indexes both tables by the window's row numbers.
    ASSERT_EQ(standard_time_periods().size(), window.size());
    for (std::size_t i = 0; i < window.size(); ++i) {
        EXPECT_EQ(standard_time_periods()[i].first, window[i].first);
        EXPECT_EQ(standard_time_periods()[i].second, window[i].second.label);
        EXPECT_EQ(_get_time_period_duration_seconds(window[i].first, standard_time_periods()), window[i].second.seconds);
    }
}

// A gap of 0.0004 counts as the same payout and one of 0.0006 does not, so the limit lies between
// them.
TEST(TradeConfigurationSyncRules, SamePayout) {
    EXPECT_TRUE(_is_same_percent(0.9204, 0.92));
    EXPECT_FALSE(_is_same_percent(0.9206, 0.92));
    EXPECT_TRUE(_is_same_percent(0.85, 0.85));
}

TEST(TradeConfigurationSyncRules, LabelNormalisation) {
    const PeriodTable table = with_custom("00:02:30");
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> key;
    };
    // A key and its time label lead to the same key. 00:02:30 is found through the row with_custom
    // added, 00:07:00 has no row, and blank or absent text gives no key instead of an error.
    for (const Case& c : std::vector<Case>{{" M1 ", "M1"},
                                           {"00:01:00", "M1"},
                                           {"02:00:00", "H2"},
                                           {"00:02:30", CUSTOM_TIME_PERIOD_KEY},
                                           {"00:07:00", std::nullopt},
                                           {"  ", std::nullopt},
                                           {std::nullopt, std::nullopt}}) {
        EXPECT_EQ(_normalize_time_period_label(c.text, table), c.key) << c.text.value_or("(none)");
    }
}

TEST(TradeConfigurationSyncRules, TimeTexts) {
    EXPECT_EQ(_time_string_to_parts(" 01:30:05 "), (std::vector<int>{1, 30, 5}));
    EXPECT_EQ(_time_string_to_seconds("01:30:05"), 5405);
    // Too few parts, too many, letters, no text and an empty middle part must each throw, with the
    // rejected text in the message.
    for (const char* bad : {"01:30", "1:2:3:4", "aa:00:00", "", "01::00"}) {
        try {
            _time_string_to_parts(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Invalid time value: ") + bad);
        }
    }
    EXPECT_TRUE(is_custom_time_period(" __custom__ "));
    EXPECT_FALSE(is_custom_time_period("M1"));
}

TEST(TradeConfigurationSyncRules, NearestPeriodTieGoesToTheLonger) {
    const PeriodTable& table = standard_time_periods();
    struct Case {
        int target;
        std::vector<std::string> available;
        std::optional<std::string> nearest;
    };
    // For 90 s, M1 is 30 s away and S30 is 60 s away, so M1 wins. For 120 s, M1 and M3 are both 60
    // s away, and the longer M3 is taken. An empty offer gives no period.
    for (const Case& c : std::vector<Case>{{90, {"M1", "S30"}, "M1"},
                                           {90, {"M1", "M3"}, "M1"},
                                           {120, {"M1", "M3"}, "M3"},
                                           {5400, {"H1", "H2"}, "H2"},
                                           {150, {"S30", "M5"}, "S30"},
                                           {10, {}, std::nullopt}}) {
        EXPECT_EQ(_get_nearest_available_time_period(c.target, c.available, table), c.nearest) << c.target;
    }
    // 90 s between 60 s and 120 s: the longer wins.
    const PeriodTable minutes{{"A", "00:01:00"}, {"B", "00:02:00"}};
    EXPECT_EQ(_get_nearest_available_time_period(90, {"A", "B"}, minutes), "B");
}

}  // namespace
}  // namespace varnix
