/*
 * Classifies each quote by comparing its update marker and price with the baseline last kept for
 * the same scope. observe turns the marker into an exact decimal, chooses a classification,
 * replaces or drops the baseline, and counts the outcome. Baselines belong to one scope, while the
 * counts are shared by all scopes of a tracker.
 */
#include "observation/quote_feed_progress.hpp"

#include <cmath>
#include <string>

namespace varnix {

std::optional<Decimal> comparable_quote_update_identity(const Json& marker) {
    switch (marker.type()) {
        case Json::value_t::number_integer:
            return Decimal::from_int(marker.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            // Goes through text because an unsigned value may exceed the signed range, as
            // 9223372036854775808 does.
            return Decimal::parse(std::to_string(marker.get<std::uint64_t>()));
        case Json::value_t::number_float:
            return Decimal::try_from_double(marker.get<double>());
        case Json::value_t::string: {
            auto text = normalized_text(marker);
            if (!text)
                return std::nullopt;
            return Decimal::parse(*text);
        }
        default:
            // Absent, booleans (never numbers here) and every other kind.
            return std::nullopt;
    }
}

QuoteFeedProgress QuoteFeedProgressTracker::observe(const QuoteFeedScope& scope, double price,
                                                    const Json& quote_update_identity) {
    QuoteFeedProgress result;
    result.quote_update_identity = quote_update_identity;
    // A separate value from the marker itself, which is kept as supplied for the result and the
    // baseline.
    const auto comparable = comparable_quote_update_identity(quote_update_identity);
    auto it = baselines_.find(scope);
    if (!comparable) {
        result.classification = QUOTE_IDENTITY_UNAVAILABLE;
        if (it != baselines_.end()) {
            result.previous_quote_update_identity = it->second.marker;
            result.price_changed = price != it->second.price;
            result.baseline_reset = true;
            // Copied from first, then erased. With the baseline gone, the next comparable marker
            // starts afresh, even if it is higher than the lost one.
            baselines_.erase(it);
        }
    } else if (it == baselines_.end()) {
        result.classification = QUOTE_IDENTITY_BASELINE;
        baselines_.emplace(scope, Baseline{quote_update_identity, *comparable, price});
    } else {
        Baseline& baseline = it->second;
        const bool price_changed = price != baseline.price;
        // Must be copied before the baseline is overwritten below, since baseline refers to the
        // stored entry.
        result.previous_quote_update_identity = baseline.marker;
        result.price_changed = price_changed;
        if (*comparable > baseline.comparable) {
            result.classification = price_changed ? NEW_QUOTE_PRICE_CHANGED : NEW_QUOTE_PRICE_UNCHANGED;
        } else if (*comparable == baseline.comparable) {
            result.classification = price_changed ? QUOTE_IDENTITY_REPEATED_PRICE_CHANGED : SAME_QUOTE_STATE;
        } else {
            // The lower marker still becomes the baseline: after 102 then 99, a marker of 100
            // counts as a new quote.
            result.classification = QUOTE_IDENTITY_REGRESSED;
            result.baseline_reset = true;
        }
        baseline = Baseline{quote_update_identity, *comparable, price};
    }
    // Looked up by view: a classification already counted costs no key string.
    if (auto it = counts_.find(result.classification); it != counts_.end()) {
        ++it->second;
    } else {
        counts_.emplace(std::string(result.classification), 1);
    }
    return result;
}

void QuoteFeedProgressTracker::reset() {
    baselines_.clear();
    counts_.clear();
}

void QuoteFeedProgressTracker::reset(const QuoteFeedScope& scope) {
    // Erasing a scope that has no baseline does nothing.
    baselines_.erase(scope);
}

}  // namespace varnix
