/*
 * Feeds a tracker sequences of prices and markers and checks the classification, the previous
 * marker, the price change and the reset flag after each step. run_steps drives one scope through
 * a table of steps, whose outcomes depend on the steps before them. The other tests cover unusable
 * markers, exact decimal comparison, and the separation of scopes and resets.
 */
#include "observation/quote_feed_progress.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

const QuoteFeedScope kScope{std::string("S1"), std::string("EURUSD"), 1};
// Differs from kScope in the epoch number alone, which must be enough to separate the baselines.
const QuoteFeedScope kOtherScope{std::string("S1"), std::string("EURUSD"), 2};

// One quote and what observe must return for it. A null previous together with an absent
// price_changed means there was no baseline to compare with.
struct Step {
    double price;
    Json marker;
    const char* classification;
    Json previous;
    std::optional<bool> price_changed;
    bool baseline_reset;
};

// The tracker is passed by reference and keeps its state, so a caller may prepare a baseline
// before the first step.
void run_steps(QuoteFeedProgressTracker& tracker, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        QuoteFeedProgress p = tracker.observe(kScope, s.price, s.marker);
        SCOPED_TRACE("step " + std::to_string(i) + " marker " + s.marker.dump());
        EXPECT_EQ(p.classification, s.classification);
        EXPECT_EQ(p.quote_update_identity.dump(), s.marker.dump());  // NaN never equals itself
        EXPECT_EQ(p.previous_quote_update_identity, s.previous);
        EXPECT_EQ(p.price_changed, s.price_changed);
        EXPECT_EQ(p.baseline_reset, s.baseline_reset);
        EXPECT_EQ(p.supports_liveness(), is_positive_feed_progress(s.classification));
    }
}

TEST(QuoteFeedProgressTracker, AdvancingRepeatedAndRegressingMarkers) {
    QuoteFeedProgressTracker tracker;
    run_steps(tracker, {
                           {1.10, 100, QUOTE_IDENTITY_BASELINE, nullptr, std::nullopt, false},
                           {1.10, 101, NEW_QUOTE_PRICE_UNCHANGED, 100, false, false},
                           {1.20, 101, QUOTE_IDENTITY_REPEATED_PRICE_CHANGED, 101, true, false},
                           {1.20, 101, SAME_QUOTE_STATE, 101, false, false},
                           {1.30, 102, NEW_QUOTE_PRICE_CHANGED, 101, true, false},
                           {1.30, 99, QUOTE_IDENTITY_REGRESSED, 102, false, true},
                           // The regressed marker is the new baseline.
                           {1.30, 100, NEW_QUOTE_PRICE_UNCHANGED, 99, false, false},
                       });
    const auto counts = tracker.counts();
    EXPECT_EQ(counts.at(QUOTE_IDENTITY_BASELINE), 1);
    // One from 100 to 101 at an unchanged 1.10, the other from 99 to 100 after the regression.
    EXPECT_EQ(counts.at(NEW_QUOTE_PRICE_UNCHANGED), 2);
    EXPECT_EQ(counts.at(QUOTE_IDENTITY_REGRESSED), 1);
    EXPECT_EQ(counts.count(QUOTE_IDENTITY_UNAVAILABLE), 0u);
}

TEST(QuoteFeedProgressTracker, MissingOrMalformedMarkerDiscardsBaseline) {
    for (const Json& bad : {Json(true), Json(nullptr), Json(""), Json("abc"), Json("  "), Json::array({1}),
                            Json(std::numeric_limits<double>::quiet_NaN())}) {
        SCOPED_TRACE(bad.dump());
        // A new tracker for each bad marker, so no baseline is left over from the one before.
        QuoteFeedProgressTracker tracker;
        tracker.observe(kScope, 1.0, 100);
        // The bad marker is compared on price alone (1.0 to 2.0), and it discards the baseline of
        // 100. That is why 101 is then a baseline and not a new quote.
        run_steps(tracker, {
                               {2.0, bad, QUOTE_IDENTITY_UNAVAILABLE, 100, true, true},
                               {2.0, 101, QUOTE_IDENTITY_BASELINE, nullptr, std::nullopt, false},
                           });
    }
    QuoteFeedProgressTracker fresh;
    // With nothing to discard, the same classification comes without a reset.
    run_steps(fresh, {{1.0, nullptr, QUOTE_IDENTITY_UNAVAILABLE, nullptr, std::nullopt, false}});
}

TEST(QuoteFeedProgressTracker, ComparesMarkersAsExactDecimals) {
    QuoteFeedProgressTracker tracker;
    tracker.observe(kScope, 1.0, " 42 ");
    EXPECT_EQ(tracker.observe(kScope, 1.0, 42).classification, SAME_QUOTE_STATE);
    // 12.50 is below 42, so it regresses and becomes the baseline that the number 12.5 then
    // equals.
    EXPECT_EQ(tracker.observe(kScope, 1.0, "12.50").classification, QUOTE_IDENTITY_REGRESSED);
    EXPECT_EQ(tracker.observe(kScope, 1.0, 12.5).classification, SAME_QUOTE_STATE);
    // Doubles would call these equal; exact decimals do not.
    tracker.observe(kScope, 1.0, "0.30000000000000001");
    EXPECT_EQ(tracker.observe(kScope, 1.0, "0.30000000000000002").classification, NEW_QUOTE_PRICE_UNCHANGED);
    tracker.observe(kScope, 1.0, "1765000000123");
    // Text and number are compared by value: the marker is one higher, so this is a new quote.
    EXPECT_EQ(tracker.observe(kScope, 1.0, 1765000000124).classification, NEW_QUOTE_PRICE_UNCHANGED);

    EXPECT_EQ(comparable_quote_update_identity("1e3"), Decimal::from_int(1000));
    EXPECT_EQ(comparable_quote_update_identity(false), std::nullopt);
    EXPECT_EQ(comparable_quote_update_identity("inf"), std::nullopt);
}

TEST(QuoteFeedProgressTracker, ScopesAndResets) {
    QuoteFeedProgressTracker tracker;
    EXPECT_EQ(tracker.observe(kScope, 1.0, 100).classification, QUOTE_IDENTITY_BASELINE);
    EXPECT_EQ(tracker.observe(kOtherScope, 1.0, 100).classification, QUOTE_IDENTITY_BASELINE);

    tracker.reset(kScope);
    // Both scopes have counted one baseline, and resetting one scope takes nothing away.
    EXPECT_EQ(tracker.counts().at(QUOTE_IDENTITY_BASELINE), 2);
    EXPECT_EQ(tracker.observe(kScope, 1.0, 101).classification, QUOTE_IDENTITY_BASELINE);
    // This scope still holds its marker of 100, so 101 moves forward here while the same marker
    // was a baseline for kScope.
    EXPECT_EQ(tracker.observe(kOtherScope, 1.0, 101).classification, NEW_QUOTE_PRICE_UNCHANGED);

    tracker.reset();
    EXPECT_TRUE(tracker.counts().empty());
    EXPECT_EQ(tracker.observe(kOtherScope, 1.0, 102).classification, QUOTE_IDENTITY_BASELINE);
}

}  // namespace
}  // namespace varnix
