#include "trading/session/session_console.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

TEST(SessionConsole, DurationTexts) {
    const std::pair<double, const char*> cases[] = {
        {1, "1 second"},      {61, "1 minute 1 second"}, {120, "2 minutes"}, {3660, "1 hour 1 minute"},
        {7201, "2 hours"},    {59.5, "1 minute"},        {2.5, "2 seconds"}, {0.5, "0 seconds"},
        {3600, "1 hour"},     {0, "0 seconds"},          {62, "1 minute 2 seconds"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration_seconds(seconds), text) << seconds;
}

TEST(SessionConsole, LimitAndReasonTexts) {
    EXPECT_EQ(martingale_limit_text(0), "Unlimited");
    EXPECT_EQ(martingale_limit_text(-1), "Unlimited");
    EXPECT_EQ(martingale_limit_text(3.0), "3");
    EXPECT_EQ(martingale_limit_text(2.5), "2.5");
    EXPECT_EQ(reason_title("target_profit"), "Target Profit");
    EXPECT_EQ(reason_title("net_session_win_target_reached"), "Net Session Win Target Reached");
}

TEST(SessionConsole, OpenOrdersLineSaysHowManyAndThatNoResultIsRecorded) {
    EXPECT_EQ(open_orders_not_recorded_line(1),
              "OPEN ORDER | 1 order was still open when the session ended; its result is not recorded yet (looked for on "
              "the Closed list when a trading window next opens).");
    EXPECT_EQ(open_orders_not_recorded_line(3),
              "OPEN ORDERS | 3 orders were still open when the session ended; their results are not recorded yet (looked "
              "for on the Closed list when a trading window next opens).");
}

TEST(SessionConsole, StatusLineIsPrefixedAndWhole) {
    ::testing::internal::CaptureStdout();
    console_session_status("SESSION STARTED | Style: Oscillate");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[VARNIX] SESSION STARTED | Style: Oscillate\n");
}

}  // namespace
}  // namespace varnix
