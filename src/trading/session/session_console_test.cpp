/*
 * Pins the exact wording of the session console's texts, so a changed word, plural or full stop
 * fails a test. Most tests compare returned strings, several from tables of inputs and expected
 * texts; the last captures standard output to check what is really written. The order tests use a
 * fixed time and expiries on either side of it, so their results do not depend on when they run.
 */
#include "trading/session/session_console.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

TEST(SessionConsole, DurationTexts) {
    // The cases sit on the edges of the rules. 2.5 and 0.5 go to the even neighbour, 2 and 0,
    // while 59.5 goes up to 60 and so changes unit. 7201 shows that seconds are left out once
    // there are hours, and 3600 that a zero remainder adds no second part.
    const std::pair<double, const char*> cases[] = {
        {1, "1 second"},      {61, "1 minute 1 second"}, {120, "2 minutes"}, {3660, "1 hour 1 minute"},
        {7201, "2 hours"},    {59.5, "1 minute"},        {2.5, "2 seconds"}, {0.5, "0 seconds"},
        {3600, "1 hour"},     {0, "0 seconds"},          {62, "1 minute 2 seconds"},
    };
    // The input is streamed into the failure message, as the expected text alone would not show
    // which number was used.
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration_seconds(seconds), text) << seconds;
}

TEST(SessionConsole, LimitAndReasonTexts) {
    // Zero and a negative limit must read the same, as both mean that no limit is set.
    EXPECT_EQ(martingale_limit_text(0), "Unlimited");
    EXPECT_EQ(martingale_limit_text(-1), "Unlimited");
    EXPECT_EQ(martingale_limit_text(3.0), "3");
    EXPECT_EQ(martingale_limit_text(2.5), "2.5");
    EXPECT_EQ(reason_title("target_profit"), "Target Profit");
    EXPECT_EQ(reason_title("net_session_win_target_reached"), "Net Session Win Target Reached");
}

TEST(SessionConsole, OpenOrdersLineSaysHowManyAndThatNoResultIsRecorded) {
    // Leaving out the second argument also checks that the default is the next-window wording.
    EXPECT_EQ(open_orders_not_recorded_line(1),
              "OPEN ORDER | 1 order was still open when the session ended; its result is not recorded yet (looked for on "
              "the Closed list when a trading window next opens).");
    EXPECT_EQ(open_orders_not_recorded_line(3),
              "OPEN ORDERS | 3 orders were still open when the session ended; their results are not recorded yet (looked "
              "for on the Closed list when a trading window next opens).");
}

// The window that stays goes on looking for them itself: the one line says so, and only that.
TEST(SessionConsole, TheLinesOfAWindowThatGoesOnLookingSaySoInstead) {
    // The lines are built while the table is filled, so each row holds a finished text and the
    // loop has only to compare.
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {open_orders_not_recorded_line(1, LookedForBy::this_window),
         "OPEN ORDER | 1 order was still open when the session ended; its result is not recorded yet (this window goes "
         "on looking for it on the Closed list once the trading page answers; Start waits for it)."},
        {open_orders_not_recorded_line(2, LookedForBy::this_window),
         "OPEN ORDERS | 2 orders were still open when the session ended; their results are not recorded yet (this "
         "window goes on looking for them on the Closed list once the trading page answers; Start waits for them)."},
        {orders_not_proven_line(1, {"outcome_unresolved"}, LookedForBy::this_window),
         "ORDER NOT PROVEN | 1 order is no longer open, but its result is not proven (outcome_unresolved); this window "
         "goes on looking for it on the Closed list once the trading page answers; Start waits for it."},
        {orders_not_proven_line(2, {}, LookedForBy::this_window),
         "ORDERS NOT PROVEN | 2 orders are no longer open, but their results are not proven (no proof of its result "
         "was recorded); this window goes on looking for them on the Closed list once the trading page answers; Start "
         "waits for them."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

// An order no longer open (its expiry passed: the broker has settled it) is never called still
// open: it is not proven, and the line says why. One before its expiry is open, whatever its
// record says.
TEST(SessionConsole, OrdersNoLongerOpenAreNotProvenWithWhy) {
    // The result is dereferenced unchecked, so this text must stay a valid time. Every expiry
    // below is measured against it.
    const UtcTime now = *parse_iso_datetime("2026-12-24T19:30:00+00:00");
    using Json = nlohmann::ordered_json;
    // Five seconds after now, so the order is still open.
    const Json open{{"trade_id", "a"}, {"expected_expiry", "2026-12-24T19:30:05+00:00"}};
    // The offset counts: 19:23:05+01:00 is 18:23:05 UTC, over an hour before now. With no reason
    // recorded, this order exercises the fallback wording when it stands alone.
    const Json expired{{"trade_id", "b"}, {"expected_expiry", "2026-12-24T19:23:05+01:00"}};
    const Json unresolved{{"trade_id", "c"},
                          {"expected_expiry", "2026-12-24T19:23:05+00:00"},
                          {"unresolved_reason", "outcome_unresolved"}};
    // Without an expiry nothing shows that the order has ended, so it is counted as open.
    const Json unknown{{"trade_id", "d"}};
    // This order expires at 20:53:05, after now, so it stays open and its recorded reason must not
    // appear in any line.
    const Json unresolved_open{{"trade_id", "e"},
                               {"expected_expiry", "2026-12-24T20:53:05+00:00"},
                               {"unresolved_reason", "settlement_evidence_unavailable"}};
    const struct {
        const char* name;
        std::vector<Json> orders;
        // The open line is expected before the unproven one. In "one of each" three orders are
        // past expiry, yet their reasons, one blank and two equal, shrink to a single text while
        // the count stays 3.
        std::vector<std::string> lines;
    } cases[] = {
        {"open", {open, unknown, unresolved_open}, {open_orders_not_recorded_line(3)}},
        {"settlement proved nothing", {unresolved},
         {"ORDER NOT PROVEN | 1 order is no longer open, but its result is not proven (outcome_unresolved); it is "
          "looked for on the Closed list when a trading window next opens."}},
        {"one of each", {open, expired, unresolved, unresolved},
         {open_orders_not_recorded_line(1),
          "ORDERS NOT PROVEN | 3 orders are no longer open, but their results are not proven (outcome_unresolved); "
          "they are looked for on the Closed list when a trading window next opens."}},
        {"expired without a completion", {expired},
         {"ORDER NOT PROVEN | 1 order is no longer open, but its result is not proven (no proof of its result was "
          "recorded); it is looked for on the Closed list when a trading window next opens."}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure, since the loop compares all of them on one line of code.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unrecorded_orders_lines(c.orders, now), c.lines);
    }
    // Four reasons for two orders show that the count comes from the first argument, not from the
    // list. The blank and the repeat go, and the other two keep their order.
    EXPECT_EQ(orders_not_proven_line(2, {"outcome_unresolved", "", "acceptance_unconfirmed", "outcome_unresolved"}),
              "ORDERS NOT PROVEN | 2 orders are no longer open, but their results are not proven (outcome_unresolved; "
              "acceptance_unconfirmed); they are looked for on the Closed list when a trading window next opens.");
}

TEST(SessionConsole, StatusLineIsPrefixedAndWhole) {
    ::testing::internal::CaptureStdout();
    console_session_status("SESSION STARTED | Style: Oscillate");
    // Comparing the whole capture also proves that there is exactly one line break and nothing
    // after it.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[VARNIX] SESSION STARTED | Style: Oscillate\n");
}

}  // namespace
}  // namespace varnix
