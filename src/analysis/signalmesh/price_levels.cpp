/*
 * Reduces a price list to one support and one resistance level in three passes, and also measures
 * a slope and a range midpoint. _pivots marks local extremes, _swings thins them to alternating
 * kinds with large enough moves, and _levels groups the swings by kind and price and lets
 * _best_cluster pick one group per side. Each pass hands its result on as json records that the
 * next reads by key, so the key names must agree between them.
 */
#include "analysis/signalmesh/price_levels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"
#include "foundation/number_rules.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

Json pivot(std::size_t index, double price, const char* kind) {
    return Json{{"index", index}, {"price", price}, {"kind", kind}};
}

// Holds one price level while it grows: price is the mean of prices and count equals their number,
// so all three must change together.
struct Cluster {
    std::string kind;
    double price = 0.0;
    std::size_t count = 0;
    std::vector<double> prices;
};

// Divides by the size, so callers must pass at least one value; _slope returns early on empty
// input and each cluster starts with one price.
double mean(std::span<const double> values) { return compensated_sum(values) / static_cast<double>(values.size()); }

}  // namespace

Json _pivots(std::span<const double> prices, int left, int right) {
    Json pivots = Json::array();
    const auto before = static_cast<std::size_t>(std::max(left, 0));
    const auto after = static_cast<std::size_t>(std::max(right, 0));
    if (prices.size() < before + after + 1) return pivots;
    // Only indexes with a full window are tested; with two prices on each side and 17 prices these
    // are 2 to 14.
    for (std::size_t index = before; index + after < prices.size(); ++index) {
        const auto window = prices.subspan(index - before, before + after + 1);
        const double price = prices[index];
        if (price == *std::max_element(window.begin(), window.end())) {
            pivots.push_back(pivot(index, price, "high"));
        } else if (price == *std::min_element(window.begin(), window.end())) {
            pivots.push_back(pivot(index, price, "low"));
        }
    }
    return pivots;
}

Json _swings(const Json& pivots, std::span<const double> prices) {
    Json swings = Json::array();
    if (!pivots.is_array() || pivots.empty()) return swings;
    const double tolerance = std::max({0.8 * _stdev(prices), 0.0005 * std::abs(_last_price(prices)), 0.000001});
    swings.push_back(pivots.front());
    for (std::size_t i = 1; i < pivots.size(); ++i) {
        const Json& candidate = pivots[i];
        // The reference lets a more extreme pivot of the same kind overwrite the last swing in
        // place. A dropped small move leaves it unchanged: with tolerance 0.4 after a high at 12,
        // a low at 11.7 is dropped and a low at 11.6 is still measured from 12.
        Json& last = swings.back();
        const Json& kind = _field(candidate, "kind");
        const double price = _number_field(candidate, "price");
        const double last_price = _number_field(last, "price");
        if (kind == _field(last, "kind")) {
            if ((kind == "high" && price > last_price) || (kind == "low" && price < last_price)) last = candidate;
        } else if (std::abs(price - last_price) >= tolerance) {
            swings.push_back(candidate);
        }
    }
    return swings;
}

std::pair<Json, Json> _levels(const Json& swings, std::span<const double> prices, double volatility) {
    const double tolerance = std::max({0.45 * volatility, 0.0008 * std::abs(_last_price(prices)), 0.000001});
    std::vector<Cluster> clusters;
    if (swings.is_array()) {
        for (const Json& swing : swings) {
            const Json& kind_value = _field(swing, "kind");
            const std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : kind_value.dump();
            const double price = _number_field(swing, "price");
            // The first cluster in reach wins, not the nearest, and its mean then moves, so the
            // result depends on swing order. With tolerance 0.8, prices 990, 991.6 and 990.8 give
            // clusters at 990.4 and 991.6.
            auto match = std::find_if(clusters.begin(), clusters.end(), [&](const Cluster& c) {
                return c.kind == kind && std::abs(c.price - price) <= tolerance;
            });
            if (match != clusters.end()) {
                match->prices.push_back(price);
                match->price = mean(match->prices);
                match->count += 1;
            } else {
                clusters.push_back(Cluster{kind, price, 1, {price}});
            }
        }
    }
    Json records = Json::array();
    for (const auto& c : clusters) {
        records.push_back(Json{{"kind", c.kind}, {"price", c.price}, {"count", c.count}, {"prices", c.prices}});
    }
    return {_best_cluster(records, "low"), _best_cluster(records, "high")};
}

Json _best_cluster(const Json& clusters, std::string_view kind) {
    // The pointers refer into clusters, which stays unchanged here, so sorting moves no records.
    std::vector<const Json*> candidates;
    for (const Json& cluster : clusters) {
        const Json& k = _field(cluster, "kind");
        if (k.is_string() && k.get_ref<const std::string&>() == kind) candidates.push_back(&cluster);
    }
    if (candidates.empty()) return nullptr;
    const bool high = kind == "high";
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Json* a, const Json* b) {
        const double count_a = _number_field(*a, "count");
        const double count_b = _number_field(*b, "count");
        if (count_a != count_b) return count_a > count_b;
        const double price_a = _number_field(*a, "price");
        const double price_b = _number_field(*b, "price");
        return high ? price_a < price_b : price_a > price_b;
    });
    // Copies the record, so the strength key is not added to the caller's data.
    Json best = *candidates.front();
    best["strength"] = _field(best, "count");
    return best;
}

double _slope(std::span<const double> values) {
    if (values.empty()) return 0.0;
    std::vector<double> positions(values.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<double>(i);
    const double x_mean = mean(positions);
    const double y_mean = mean(values);
    std::vector<double> products(values.size());
    std::vector<double> squares(values.size());
    // For 1, 2, 4 the means are 1 and 7/3, the products add up to 3 and the squares to 2, giving
    // 1.5.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double dx = positions[i] - x_mean;
        products[i] = dx * (values[i] - y_mean);
        squares[i] = dx * dx;
    }
    const double denominator = compensated_sum(squares);
    if (denominator == 0.0) return 0.0;
    return compensated_sum(products) / denominator;
}

double _midpoint(std::span<const double> prices, double period) {
    if (prices.empty()) return 0.0;
    // The outer minimum keeps last() inside the list even for a single price, which is fewer than
    // the lower limit of 2.
    const std::size_t size = std::min(_period_in(period, 2, prices.size()), prices.size());
    const auto window = prices.last(size);
    const auto [low, high] = std::minmax_element(window.begin(), window.end());
    return (*high + *low) / 2.0;
}

}  // namespace varnix
