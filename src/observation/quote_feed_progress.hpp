// Tells whether the chart quote feed is moving, from the quote's opaque update marker.
//
// The marker is compared for order only (as an exact decimal, so '12.50' and 12.5 are one marker);
// it is never read as a time. One baseline per scope; a new scope always starts fresh.
//
// No lock of its own: the owner serialises every call (the observation stream calls it only under
// its own lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/decimal.hpp"
#include "observation/observation_records.hpp"

namespace varnix {

inline constexpr const char* QUOTE_IDENTITY_BASELINE = "quote_identity_baseline";
inline constexpr const char* NEW_QUOTE_PRICE_CHANGED = "new_quote_price_changed";
inline constexpr const char* NEW_QUOTE_PRICE_UNCHANGED = "new_quote_price_unchanged";
inline constexpr const char* SAME_QUOTE_STATE = "same_quote_state";
inline constexpr const char* QUOTE_IDENTITY_REPEATED_PRICE_CHANGED = "quote_identity_repeated_price_changed";
inline constexpr const char* QUOTE_IDENTITY_REGRESSED = "quote_identity_regressed";
inline constexpr const char* QUOTE_IDENTITY_UNAVAILABLE = "quote_identity_unavailable";

// Only these two count as feed progress.
inline const std::set<std::string, std::less<>> POSITIVE_FEED_PROGRESS_CLASSIFICATIONS{
    NEW_QUOTE_PRICE_CHANGED, NEW_QUOTE_PRICE_UNCHANGED};
inline bool is_positive_feed_progress(std::string_view classification) {
    return POSITIVE_FEED_PROGRESS_CLASSIFICATIONS.find(classification) !=
           POSITIVE_FEED_PROGRESS_CLASSIFICATIONS.end();
}

struct QuoteFeedProgress {
    // One of the seven constants above (static text, so the view never dangles).
    std::string_view classification;
    Json quote_update_identity;           // as supplied
    Json previous_quote_update_identity;  // the baseline's, as supplied; null without a baseline
    std::optional<bool> price_changed;
    bool baseline_reset = false;

    bool supports_liveness() const { return is_positive_feed_progress(classification); }
};

// The comparable form of a marker: an exact decimal, or absent when it cannot be compared safely
// (absent, boolean, blank or unparsable text, non-finite numbers, any other kind).
std::optional<Decimal> comparable_quote_update_identity(const Json& marker);

// (trade session id, canonical asset, epoch number)
using QuoteFeedScope = std::tuple<std::optional<std::string>, std::optional<std::string>, std::int64_t>;

class QuoteFeedProgressTracker {
  public:
    QuoteFeedProgress observe(const QuoteFeedScope& scope, double price, const Json& quote_update_identity);
    // Discards every baseline and every count.
    void reset();
    // Discards only that scope's baseline; counts stay.
    void reset(const QuoteFeedScope& scope);
    std::map<std::string, std::int64_t> counts() const { return {counts_.begin(), counts_.end()}; }

  private:
    struct Baseline {
        Json marker;
        Decimal comparable;
        double price;
    };
    std::map<QuoteFeedScope, Baseline> baselines_;
    std::map<std::string, std::int64_t, std::less<>> counts_;
};

}  // namespace varnix
