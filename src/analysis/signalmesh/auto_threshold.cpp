/*
 * Starts from a base threshold of 0.65, picks a lower one for broad unopposed support, then adds
 * or subtracts fixed steps for opposition, market class and recent history. The steps run on one
 * double that is clamped to [0.55, 0.8] once, at the end, so it may leave that range on the way.
 */
#include "analysis/signalmesh/auto_threshold.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"
#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Both the window length and the minimum history: two entries change nothing, and of five only the
// last three count.
constexpr std::size_t recent_count = 3;

bool is_poor_market(const Json& classification) {
    return classification == "insufficient_data" || classification == "volatile" || classification == "noisy_or_unclear";
}

// Each surcharge is added to the threshold in rule order, so the sums round as they are specified.
void add_history_surcharges(const Json& history, double& threshold) {
    if (!truthy(history)) return;
    if (!history.is_array()) {
        throw ConfluenceValueError(ConfluenceValueError::Kind::type,
                                   std::string("object of type '") + history.type_name() + "' has no len()");
    }
    if (history.size() < recent_count) return;
    std::vector<const Json*> recent;
    for (std::size_t i = history.size() - recent_count; i < history.size(); ++i) recent.push_back(&history[i]);

    int weak = 0;
    for (const Json* entry : recent) {
        // A missing or null confidence counts as weak, while exactly 0.35 does not.
        if (_read_number(_lenient_field(*entry, "confidence")) < 0.35) ++weak;
    }
    if (weak >= 2) threshold += 0.05;

    int poor = 0;
    std::vector<Json> directions;
    for (const Json* entry : recent) {
        if (!entry->is_object()) continue;
        const Json& quality = _lenient_field(*entry, "market_quality");
        if (truthy(quality) && is_poor_market(_lenient_field(quality, "classification"))) ++poor;
        const Json& direction = _lenient_field(*entry, "direction");
        // Null directions are skipped, so call, put, null gives two distinct directions and adds
        // 0.02, while call, null, call adds nothing.
        if (truthy(direction) && std::find(directions.begin(), directions.end(), direction) == directions.end()) {
            directions.push_back(direction);
        }
    }
    if (poor >= 2) threshold += 0.03;
    if (directions.size() > 1) threshold += 0.02;
}

}  // namespace

double auto_confidence_threshold(const Json& profile, const Json& history) {
    // Returns before the history is read, so a malformed history cannot raise here.
    if (!profile.is_object()) return 0.65;
    const auto supporting = _read_whole(_lenient_field(profile, "supporting_categories"));
    const auto opposing = _read_whole(_lenient_field(profile, "opposing_categories"));
    const Json& regime = _lenient_field(profile, "regime");
    double threshold = 0.65;
    if (supporting >= 5 && opposing == 0 &&
        (regime == "bullish_breakout" || regime == "bearish_breakout" || regime == "structure_trend")) {
        threshold = 0.55;
    } else if (supporting >= 4 && opposing == 0) {
        threshold = 0.6;
    }
    // Capped at two categories' worth: three opposing give 0.65 + 0.1 = 0.75, not 0.8.
    if (opposing != 0) threshold += std::min(0.1, static_cast<double>(opposing) * 0.05);

    const Json& quality = _lenient_field(profile, "market_quality");
    if (quality.is_object()) {
        const Json& classification = _lenient_field(quality, "classification");
        if (classification == "stable_directional") threshold -= 0.03;
        else if (classification == "volatile" || classification == "insufficient_data") threshold += 0.07;
        else if (classification == "noisy_or_unclear") threshold += 0.05;
    }
    add_history_surcharges(history, threshold);
    // Clamping earlier would change results: 0.55 - 0.03 + 0.05 ends at 0.57, but would be 0.6 if
    // 0.52 were first lifted to 0.55.
    return _clamp(threshold, 0.55, 0.8);
}

}  // namespace varnix
