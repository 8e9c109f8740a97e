/*
 * Builds a descriptive report on how completed trades turned out under the market conditions
 * recorded before entry. Raw records pass through a selection that keeps one revision per trade
 * identity, and a normalising step then reduces a chosen record to a small working trade with an
 * outcome, a range, metrics and a profit. The three analyze entry points for arrays, files and
 * streams differ in how they feed that selection, and they meet in analyze_trades. There the
 * trades are sorted by time first, because the streak, transition and window sections read
 * neighbouring positions as neighbouring moments. Values that cannot be computed are reported as
 * null, not as zero.
 */
#include "analysis/marketgauge/market_performance_analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "foundation/json_line.hpp"
#include "foundation/number_rules.hpp"
#include "foundation/values.hpp"
#include "foundation/writer_form.hpp"
#include "journal/journal_store.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCausationNotice =
    "Metrics and correlations describe observed associations only. They do not establish that a "
    "market condition caused a trade outcome.";
constexpr const char* kLeadLagNotice =
    "Lead-lag patterns are descriptive only and do not establish causation.";

// Text of a record value as the identity and ordering keys use it.
std::string value_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : python_str(value);
}

// Returns a reference into the record, or to one shared null when the key is absent or the record
// is not an object. A missing key and an explicit null therefore look alike, and calls can be
// nested without checks. The reference is good only while the record lives and is unchanged.
const Json& field(const Json& record, const char* key) {
    static const Json null_value;
    if (!record.is_object()) {
        return null_value;
    }
    // A plain scan: the records are small maps, and find() would build a key string per call.
    const std::string_view wanted(key);
    for (const auto& [name, value] : record.get_ref<const Json::object_t&>()) {
        if (name == wanted) {
            return value;
        }
    }
    return null_value;
}

// Works on normalised trades, where a metric that could not be read was stored as null; that null
// comes back as nullopt, so callers can skip the trade.
std::optional<double> metric(const Json& trade, const char* name) {
    const Json& value = field(field(trade, "metrics"), name);
    if (value.is_number()) {
        return value.get<double>();
    }
    return std::nullopt;
}

std::optional<double> profit_of(const Json& trade) {
    const Json& value = field(trade, "profit");
    if (value.is_number()) {
        return value.get<double>();
    }
    return std::nullopt;
}

// Requires a normalised trade: get_ref throws unless the outcome is a string. TradeSelection
// guarantees this by admitting string outcomes alone, and normalize copies the value over. The
// reference points into the trade.
const std::string& outcome_of(const Json& trade) { return trade["outcome"].get_ref<const std::string&>(); }

// A zero denominator gives nullopt instead of infinity or NaN, so an empty group has no rate. One
// win in three trades gives 0.333333.
std::optional<double> rate_value(double numerator, double denominator) {
    if (denominator == 0.0) {
        return std::nullopt;
    }
    return python_round(numerator / denominator, 6);
}

Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(); }

// No known profit gives null, which keeps "nothing known" apart from a break-even 0. Rounding to
// cents happens once, after the sum, so per-trade rounding errors do not pile up.
Json net_gain(const std::vector<double>& profits) {
    return profits.empty() ? Json() : Json(python_round(compensated_sum(profits), 2));
}

using Refs = std::vector<const Json*>;

// The pointers refer to elements of the given vector, which must neither grow nor be destroyed
// while they are in use.
Refs refs_of(const std::vector<Json>& trades) {
    Refs refs;
    refs.reserve(trades.size());
    for (const Json& trade : trades) {
        refs.push_back(&trade);
    }
    return refs;
}

// Keeps trade order but skips trades without the metric, so the result can be shorter than the
// input and its indexes do not match trade positions. The rolling windows rely on the order to
// take the earliest and latest known score.
std::vector<double> metric_values_of(const Refs& trades, const char* name) {
    std::vector<double> values;
    for (const Json* trade : trades) {
        if (const auto value = metric(*trade, name)) {
            values.push_back(*value);
        }
    }
    return values;
}

}  // namespace

// Walks down one key at a time by pointer and copies just the final value. A missing key, or a
// step into something that is not an object, ends the walk with null, so callers need not check
// the levels between.
Json _nested_value(const Json& value, std::initializer_list<const char*> keys) {
    const Json* current = &value;
    for (const char* key : keys) {
        if (!current->is_object()) {
            return nullptr;
        }
        const auto it = current->find(key);
        if (it == current->end()) {
            return nullptr;
        }
        current = &*it;
    }
    return *current;
}

Json _average(const std::vector<double>& values) {
    if (values.empty()) {
        return nullptr;
    }
    return python_round(compensated_sum(values) / static_cast<double>(values.size()), 6);
}

// Nulls and values that do not convert are left out of the divisor as well as the sum: 2, null and
// 4 average to 3, not 2.
Json _average(const std::vector<Json>& values) {
    std::vector<double> numbers;
    numbers.reserve(values.size());
    for (const Json& value : values) {
        if (const auto number = value.is_null() ? std::nullopt : to_float(value)) {
            numbers.push_back(*number);
        }
    }
    return _average(numbers);
}

Json _rate(double numerator, double denominator) {
    return optional_json(rate_value(numerator, denominator));
}

// Needs two lists of equal length with at least two points, where xs[i] and ys[i] belong together.
// For xs 1, 2, 3 and ys 2, 4, 6 the squared deviations sum to 2 and 8, the root of 16 is 4, the
// products sum to 4, and the coefficient is 1. The result is not rounded here.
std::optional<double> _pearson(const std::vector<double>& xs, const std::vector<double>& ys) {
    if (xs.size() != ys.size() || xs.size() < 2) {
        return std::nullopt;
    }
    const double count = static_cast<double>(xs.size());
    const double x_mean = compensated_sum(xs) / count;
    const double y_mean = compensated_sum(ys) / count;
    std::vector<double> xx(xs.size());
    std::vector<double> yy(xs.size());
    std::vector<double> xy(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double dx = xs[i] - x_mean;
        const double dy = ys[i] - y_mean;
        xx[i] = dx * dx;
        yy[i] = dy * dy;
        xy[i] = dx * dy;
    }
    const double denominator = std::sqrt(compensated_sum(xx) * compensated_sum(yy));
    // A near-zero denominator means that at least one list hardly varies, and dividing by it would
    // blow up rounding noise. Written as a negation so that a NaN denominator is refused too.
    if (!(denominator > 1e-12)) {
        return std::nullopt;
    }
    return compensated_sum(xy) / denominator;
}

// The limits belong to the stronger band, so a magnitude of exactly 0.2 is already weak. A
// coefficient of -0.45 reads "negative moderate linear association", because strength comes from
// the magnitude and direction from the sign.
std::string _correlation_interpretation(double coefficient) {
    const double magnitude = std::fabs(coefficient);
    const char* strength = magnitude < 0.2   ? "little or no linear association"
                           : magnitude < 0.4 ? "weak linear association"
                           : magnitude < 0.6 ? "moderate linear association"
                                             : "strong linear association";
    const char* direction = coefficient > 0 ? "positive" : (coefficient < 0 ? "negative" : "no");
    return std::string(direction) + " " + strength + "; descriptive only, not evidence of causation.";
}

// Prefers the step stored with the submission intent and falls back to the record's flat field
// when that is null. With martingale_steps 1 and num_losses 4 the result is 4; with 3 and 2 it
// stays 3.
Json placed_martingale_step(const Json& record) {
    Json placed = _nested_value(record, {"submission_intent", "progression", "martingale_steps"});
    if (placed.is_null()) return field(record, "martingale_step");
    // After the martingale limit's Pause the step count starts again while the recovery stake
    // still stands for every loss: the order is on the ladder's step of its losses.
    const Json losses = _nested_value(record, {"submission_intent", "progression", "num_losses"});
    // Both values must be integers before they are compared; otherwise the placed step is returned
    // as it was stored.
    if (placed.is_number_integer() && losses.is_number_integer() &&
        losses.get<std::int64_t>() > placed.get<std::int64_t>()) {
        return losses;
    }
    return placed;
}

// Pairs a metric name with the journal field it is read from, or with a function that computes it.
// The report sections look up stability_score, volatility and others by these exact names, so
// renaming an entry turns the matching averages into null. Table order is also the order of the
// metrics in the correlations section.
const MetricTable& MarketConditionPerformanceAnalyzer::DEFAULT_METRIC_FIELDS() {
    static const MetricTable table = {
        {"stability_score", std::string("pre_entry_stability_score")},
        {"volatility", std::string("pre_entry_volatility")},
        {"direction_change_frequency", std::string("pre_entry_direction_change_frequency")},
        {"choppiness", std::string("pre_entry_choppiness")},
        {"price_movement_magnitude", std::string("pre_entry_price_movement_magnitude")},
        {"price_movement_rate", std::string("pre_entry_price_movement_rate")},
        {"directional_consistency", std::string("pre_entry_directional_consistency")},
        {"trend_strength", std::string("pre_entry_trend_strength")},
        {"martingale_step", MetricFunction(placed_martingale_step)},
    };
    return table;
}

// Translates a flat journal field to its key inside market_condition_pre_entry. _extract_metric
// consults it when the flat field is null, so a new default metric whose nested key differs from
// its flat name needs an entry here too.
const std::vector<std::pair<std::string, std::string>>&
MarketConditionPerformanceAnalyzer::NESTED_CONDITION_KEYS() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"pre_entry_stability_score", "score"},
        {"pre_entry_volatility", "short_term_volatility"},
        {"pre_entry_direction_change_frequency", "direction_change_frequency"},
        {"pre_entry_choppiness", "choppiness"},
        {"pre_entry_price_movement_magnitude", "price_movement_magnitude"},
        {"pre_entry_price_movement_rate", "price_movement_rate"},
        {"pre_entry_directional_consistency", "directional_consistency"},
        {"pre_entry_trend_strength", "trend_strength"},
    };
    return table;
}

namespace {

// Rejects a setting that cannot be converted, but quietly raises one that is too small: 1 with a
// floor of 3 becomes 3.
std::int64_t whole_setting(const Json& value, const char* name, std::int64_t floor) {
    const auto whole = to_int(value);
    if (!whole) {
        throw std::invalid_argument(std::string(name) + " must be a number");
    }
    return std::max(*whole, floor);
}

}  // namespace

// Starts from the default metrics and lays the caller's table over them. The floors matter later
// on: three samples exceed the two points _pearson needs, and a window of at least two trades can
// hold a first and a last score and is never a zero divisor.
MarketConditionPerformanceAnalyzer::MarketConditionPerformanceAnalyzer(
    const MetricTable& metric_extractors, const Json& min_correlation_samples,
    const Json& rolling_window_size)
    : metric_extractors_(DEFAULT_METRIC_FIELDS()),
      min_correlation_samples_(whole_setting(min_correlation_samples, "min_correlation_samples", 3)),
      rolling_window_size_(whole_setting(rolling_window_size, "rolling_window_size", 2)) {
    for (const auto& [name, extractor] : metric_extractors) {
        const auto it = std::find_if(metric_extractors_.begin(), metric_extractors_.end(),
                                     [&](const auto& entry) { return entry.first == name; });
        // A known name has its extractor replaced in place and keeps its spot in the report order;
        // a new name goes to the end. If the caller lists a name twice, the later entry wins.
        if (it != metric_extractors_.end()) {
            it->second = extractor;
        } else {
            metric_extractors_.emplace_back(name, extractor);
        }
    }
}

namespace {

// The completed trades of a stream of records: of each trade identity the revision with the
// greatest (timestamp text, position), identities in first-seen order, then the trades without
// an identity in record order. `Kept` is what is held of a chosen record, made when it is chosen.
template <class Kept>
class TradeSelection {
public:
    // Calls make only once a record has been chosen, so a superseded revision that arrives late
    // costs nothing to build. For one identity make may still run several times, as better
    // revisions turn up.
    template <class Make>
    void offer(const Json& record, std::size_t position, Make&& make) {
        if (!record.is_object()) {
            return;
        }
        const Json& outcome = field(record, "outcome");
        // Other records of a trade's life, without one of these three exact outcomes, are dropped
        // here. Later code depends on it, since it treats whatever is neither win nor loss as a
        // draw.
        if (!outcome.is_string() || (outcome != "win" && outcome != "draw" && outcome != "loss")) {
            return;
        }
        std::string identity;
        // The trade id takes precedence; without it, session and cycle together form the identity.
        // The cycle is tested for null and not for truth because cycle 0 is valid: session "abc"
        // with cycle 0 becomes "abc:0".
        if (truthy(field(record, "trade_id"))) {
            identity = value_text(field(record, "trade_id"));
        } else if (truthy(field(record, "trade_session_id")) && !field(record, "cycle_index").is_null()) {
            identity = value_text(field(record, "trade_session_id")) + ":" + value_text(field(record, "cycle_index"));
        } else {
            // Without an identity there is nothing to match revisions by, so such a record stands
            // as a trade of its own.
            unkeyed_.push_back(make(record));
            return;
        }
        // Stamps are compared as text. A missing one becomes the empty string, which sorts below
        // the others, so a stamped revision replaces an unstamped one whatever their positions.
        const Json& stamp = field(record, "timestamp");
        std::string timestamp = truthy(stamp) ? value_text(stamp) : std::string();
        // The map stores the index the new entry is about to get, so the push_back below must
        // follow directly for the two to agree. An index stays valid when entries_ reallocates,
        // which a pointer would not.
        const auto [slot, created] = by_identity_.try_emplace(std::move(identity), entries_.size());
        if (created) {
            entries_.push_back({std::move(timestamp), position, make(record)});
            return;
        }
        Entry& kept = entries_[slot->second];
        // With equal stamps the later position wins. If "10:05" came at position 3 and "10:02"
        // arrives at position 9, the earlier record stays. A replacement reuses the slot, which
        // keeps identities in first-seen order.
        if (std::tie(timestamp, position) >= std::tie(kept.timestamp, kept.position)) {
            kept = {std::move(timestamp), position, make(record)};
        }
    }

    // Moves the kept items out, so the selection is spent afterwards and must not be offered more
    // records.
    std::vector<Kept> take() {
        std::vector<Kept> selected;
        selected.reserve(entries_.size() + unkeyed_.size());
        for (Entry& entry : entries_) {
            selected.push_back(std::move(entry.kept));
        }
        for (Kept& kept : unkeyed_) {
            selected.push_back(std::move(kept));
        }
        return selected;
    }

private:
    struct Entry {
        std::string timestamp;
        std::size_t position;
        Kept kept;
    };
    // Maps an identity to its index in entries_, which is why entries are overwritten in place and
    // not erased or reordered.
    std::unordered_map<std::string, std::size_t> by_identity_;
    std::vector<Entry> entries_;
    std::vector<Kept> unkeyed_;
};

}  // namespace

// The returned pointers refer to elements of records, which must outlive them unchanged. Anything
// but an array yields no trades.
std::vector<const Json*> MarketConditionPerformanceAnalyzer::_completed_trades(const Json& records) const {
    TradeSelection<const Json*> selection;
    if (records.is_array()) {
        for (std::size_t position = 0; position < records.size(); ++position) {
            selection.offer(records[position], position, [](const Json& record) { return &record; });
        }
    }
    return selection.take();
}

Json MarketConditionPerformanceAnalyzer::_extract_metric(const Json& record,
                                                         const MetricExtractor& extractor) {
    if (const auto* function = std::get_if<MetricFunction>(&extractor)) {
        // An extractor may be supplied by the caller, so an exception from it costs this one
        // metric of this one record and not the whole report.
        try {
            return (*function)(record);
        } catch (...) {
            return nullptr;
        }
    }
    const auto* name = std::get_if<std::string>(&extractor);
    if (name == nullptr) {
        return nullptr;
    }
    // A flat field on the record wins over the nested market condition; an explicit null counts as
    // absent and lets the search go on.
    const Json& flat = field(record, name->c_str());
    if (!flat.is_null()) {
        return flat;
    }
    // A name missing from the table is used as the nested key itself, so a custom extractor
    // "spread" is looked up as market_condition_pre_entry, measurements, spread.
    std::string nested_key = *name;
    for (const auto& [journal_field, key] : NESTED_CONDITION_KEYS()) {
        if (journal_field == *name) {
            nested_key = key;
            break;
        }
    }
    // The score lies directly under market_condition_pre_entry, while the other keys lie one level
    // deeper under measurements.
    if (nested_key == "score") {
        return _nested_value(record, {"market_condition_pre_entry", "score"});
    }
    return _nested_value(record, {"market_condition_pre_entry", "measurements", nested_key.c_str()});
}

// Accepts strings and booleans besides numbers, as far as to_float converts them. NaN and
// infinities become null, because a single one would spoil each sum it entered.
Json MarketConditionPerformanceAnalyzer::_numeric(const Json& value) {
    if (!(value.is_number() || value.is_boolean() || value.is_string())) {
        return nullptr;
    }
    const auto number = to_float(value);
    if (!number || !std::isfinite(*number)) {
        return nullptr;
    }
    return *number;
}

// Ranges include their lower bound and exclude their upper one, so a score on a shared border
// belongs to the range that starts there. A null score, or one outside the ranges, is "Unknown".
std::string MarketConditionPerformanceAnalyzer::_stability_range(const Json& score) {
    if (!score.is_number()) {
        return "Unknown";
    }
    const double value = score.get<double>();
    for (const StabilityRange& range : STABILITY_RANGES) {
        if (range.lower <= value && value < range.upper) {
            return range.label;
        }
    }
    return "Unknown";
}

// Tries the sources in a fixed order: the realized profit, payout minus amount, the lost amount,
// and last the plain profit fields. The first that yields a number decides, so reordering the
// steps changes the reported money.
Json MarketConditionPerformanceAnalyzer::_realized_profit(const Json& record) {
    if (Json realized = _numeric(field(record, "realized_trade_profit")); !realized.is_null()) {
        return realized;
    }
    // The test is for the key's presence, not its value: a trade_result_payout that is present but
    // null hides payout and sends the search on to the next source.
    const Json payout = _numeric(record.contains("trade_result_payout")
                                     ? field(record, "trade_result_payout")
                                     : field(record, "payout"));
    const Json amount = _numeric(field(record, "amount"));
    // The payout is taken as a gross return that includes the stake: payout 19.5 on amount 10
    // gives 9.5, and payout 0 on amount 10 gives -10.
    if (payout.is_number() && amount.is_number()) {
        return python_round(payout.get<double>() - amount.get<double>(), 2);
    }
    // Reached when payout or amount is unusable. For a loss the amount alone is enough, as the
    // whole stake is counted as lost.
    if (field(record, "outcome") == "loss" && amount.is_number()) {
        return -amount.get<double>();
    }
    return _numeric(record.contains("trade_result_profit") ? field(record, "trade_result_profit")
                                                           : field(record, "profit"));
}

Json MarketConditionPerformanceAnalyzer::_normalize_trade(const Json& record) const {
    return normalize(record, true);
}

// Produces the flat working trade that the report sections read. Without with_record the "record"
// key stays but holds null, which keeps the shape the same and saves the memory of the copy.
Json MarketConditionPerformanceAnalyzer::normalize(const Json& record, bool with_record) const {
    Json metrics = Json::object();
    for (const auto& [name, extractor] : metric_extractors_) {
        // A metric that cannot be read still gets its key, with null, so the metrics object has
        // the same keys for each trade.
        metrics[name] = _numeric(_extract_metric(record, extractor));
    }
    const Json score = metrics.contains("stability_score") ? metrics["stability_score"] : Json();
    Json classification = field(record, "pre_entry_stability_classification");
    // An empty classification counts as missing and gives way to the nested one; if that is empty
    // as well, the trade is filed under "Unknown".
    if (!truthy(classification)) {
        classification = _nested_value(record, {"market_condition_pre_entry", "classification"});
    }
    // The placement stamp goes before the record's own timestamp, because the order of entry is
    // what the streaks and windows need. With neither, the text stays empty and the trade sorts to
    // the front.
    std::string sort_timestamp;
    if (truthy(field(record, "trade_placed_recorded_at"))) {
        sort_timestamp = value_text(field(record, "trade_placed_recorded_at"));
    } else if (truthy(field(record, "timestamp"))) {
        sort_timestamp = value_text(field(record, "timestamp"));
    }
    Json trade = Json::object();
    trade["record"] = with_record ? record : Json();
    trade["trade_id"] = field(record, "trade_id");
    trade["outcome"] = field(record, "outcome");
    trade["classification"] = truthy(classification) ? value_text(classification) : "Unknown";
    trade["range"] = _stability_range(score);
    trade["profit"] = _realized_profit(record);
    // Must be read before metrics is moved into the trade by the next statement.
    trade["martingale_step"] = metrics.contains("martingale_step") ? metrics["martingale_step"] : Json();
    trade["metrics"] = std::move(metrics);
    trade["sort_timestamp"] = sort_timestamp;
    // Keep the documented key order: record, trade_id, outcome, classification, range, metrics,
    // profit, martingale_step, sort_timestamp.
    Json ordered = Json::object();
    // ordered_json keeps insertion order, so the object is rebuilt key by key; moving the values
    // avoids a second copy of the record and the metrics.
    for (const char* key : {"record", "trade_id", "outcome", "classification", "range", "metrics",
                            "profit", "martingale_step", "sort_timestamp"}) {
        ordered[key] = std::move(trade[key]);
    }
    return ordered;
}

std::vector<double> MarketConditionPerformanceAnalyzer::_metric_values(
    const std::vector<Json>& trades, const std::string& metric_name) {
    return metric_values_of(refs_of(trades), metric_name.c_str());
}

Json MarketConditionPerformanceAnalyzer::_performance_summary(const std::vector<Json>& trades) const {
    return summary_of(refs_of(trades));
}

Json MarketConditionPerformanceAnalyzer::summary_of(const std::vector<const Json*>& trades) const {
    std::int64_t wins = 0;
    std::int64_t losses = 0;
    std::int64_t draws = 0;
    std::vector<double> profits;
    for (const Json* trade : trades) {
        const std::string& outcome = outcome_of(*trade);
        wins += outcome == "win";
        losses += outcome == "loss";
        draws += outcome == "draw";
        if (const auto profit = profit_of(*trade)) {
            profits.push_back(*profit);
        }
    }
    const auto count = static_cast<double>(trades.size());
    Json summary = Json::object();
    summary["trade_count"] = trades.size();
    summary["wins"] = wins;
    summary["losses"] = losses;
    summary["draws"] = draws;
    summary["win_rate"] = _rate(static_cast<double>(wins), count);
    summary["loss_rate"] = _rate(static_cast<double>(losses), count);
    summary["net_gain_loss"] = net_gain(profits);
    summary["average_realized_profit"] = _average(profits);
    summary["average_stability_score"] = _average(metric_values_of(trades, "stability_score"));
    summary["average_volatility"] = _average(metric_values_of(trades, "volatility"));
    summary["average_martingale_step"] = _average(metric_values_of(trades, "martingale_step"));
    return summary;
}

// The map puts groups in text order of their key, whatever the order of the trades. Only values
// that occur get a group, unlike in _condition_bands.
Json MarketConditionPerformanceAnalyzer::_group_performance(const std::vector<Json>& trades,
                                                            const std::string& group_key) const {
    std::map<std::string, Refs> groups;
    for (const Json& trade : trades) {
        groups[value_text(field(trade, group_key.c_str()))].push_back(&trade);
    }
    Json result = Json::object();
    for (const auto& [key, group] : groups) {
        result[key] = summary_of(group);
    }
    return result;
}

// The three bands appear even when they are empty. A trade with another classification, such as
// "Unknown", falls into none, so the band counts can add up to less than the total.
Json MarketConditionPerformanceAnalyzer::_condition_bands(const std::vector<Json>& trades) const {
    static const std::vector<std::pair<const char*, std::vector<std::string>>> bands = {
        {"stable", {"Stable", "Very Stable"}},
        {"moderate", {"Moderate"}},
        {"unstable", {"Unstable", "Very Unstable"}},
    };
    Json result = Json::object();
    for (const auto& [band, classes] : bands) {
        Refs members;
        for (const Json& trade : trades) {
            const Json& classification = field(trade, "classification");
            if (classification.is_string() &&
                std::find(classes.begin(), classes.end(), classification.get_ref<const std::string&>()) !=
                    classes.end()) {
                members.push_back(&trade);
            }
        }
        result[band] = summary_of(members);
    }
    return result;
}

Json MarketConditionPerformanceAnalyzer::_averages(const std::vector<Json>& trades) const {
    return averages_of(refs_of(trades));
}

// The names must match the metric table, since an unknown name would yield a null average and not
// an error. analyze_trades calls this for winners and losers; draws enter neither.
Json MarketConditionPerformanceAnalyzer::averages_of(const std::vector<const Json*>& trades) const {
    Json result = Json::object();
    result["trade_count"] = trades.size();
    for (const char* name : {"stability_score", "volatility", "direction_change_frequency",
                             "choppiness", "trend_strength"}) {
        result[std::string("average_") + name] = _average(metric_values_of(trades, name));
    }
    return result;
}

// Selects by pointer first and normalises afterwards, so superseded revisions in the array are not
// normalised at all.
Json MarketConditionPerformanceAnalyzer::analyze_records(const Json& records) const {
    std::vector<Json> trades;
    // The sections never read the record itself, so the working trades leave it out.
    for (const Json* record : _completed_trades(records)) {
        trades.push_back(normalize(*record, false));
    }
    return analyze_trades(std::move(trades));
}

Json MarketConditionPerformanceAnalyzer::analyze_jsonl(const std::filesystem::path& path) const {
    // Each record is dropped once its working trade is made, so memory holds the trades alone.
    TradeSelection<Json> selection;
    std::size_t position = 0;
    _visit_json_lines(path, [&](JsonLine& line) {
        // The position advances for rejected records too. It serves purely as a rising tie-break
        // between revisions with equal timestamps, so gaps do no harm.
        selection.offer(line.record, position++, [this](const Json& record) { return normalize(record, false); });
    });
    return analyze_trades(selection.take());
}

// Here the reader drives the work: it can test a raw line with wanted, hand over a parsed record
// with visit, and call restart when it has to begin again.
Json MarketConditionPerformanceAnalyzer::analyze_record_stream(const RecordReader& read) const {
    TradeSelection<Json> selection;
    std::size_t position = 0;
    RecordVisitor visitor;
    visitor.wanted = &MarketConditionPerformanceAnalyzer::may_be_completed_trade;
    // Both the selection and the counter go back to their starting state. Keeping the old
    // selection would count trades without an identity twice, as nothing marks them as repeats.
    visitor.restart = [&] {
        selection = TradeSelection<Json>();
        position = 0;
    };
    visitor.visit = [&](const Json& record) {
        selection.offer(record, position++, [this](const Json& kept) { return normalize(kept, false); });
    };
    // The callbacks refer to local variables of this call, so the reader must not keep the visitor
    // for use after it returns.
    read(visitor);
    return analyze_trades(selection.take());
}

// A cheap filter on the raw text. False means that TradeSelection would reject the record anyway;
// true merely means it is worth parsing, and the selection still decides.
bool MarketConditionPerformanceAnalyzer::may_be_completed_trade(std::string_view line) {
    // A session's end record runs to tens of megabytes: seen through its members, it is never built.
    const auto members = writer_form_members(line);
    // A line the member scan cannot handle is let through, because dropping it could lose a
    // completed trade.
    if (!members) return true;
    for (const auto& [key, value] : *members) {
        // The values are still raw JSON text, so the quotes are part of the comparison.
        if (key == "outcome") return value == "\"win\"" || value == "\"draw\"" || value == "\"loss\"";
    }
    return false;
}

// Expects trades made by normalize, with a string sort_timestamp and a string outcome; get_ref
// throws otherwise. The vector is taken by value so that its elements can be moved into sorted
// order.
Json MarketConditionPerformanceAnalyzer::analyze_trades(std::vector<Json> unsorted) const {
    // A stable sort by sort_timestamp, each key looked up once.
    std::vector<const std::string*> keys;
    keys.reserve(unsorted.size());
    for (const Json& trade : unsorted) {
        keys.push_back(&field(trade, "sort_timestamp").get_ref<const std::string&>());
    }
    std::vector<std::size_t> order(unsorted.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indexes and leaves the trades where they are, as keys points into them; they are moved
    // only after the sort is done. Trades with equal stamps keep the order in which the selection
    // returned them.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return *keys[a] < *keys[b]; });
    std::vector<Json> trades;
    trades.reserve(unsorted.size());
    for (const std::size_t index : order) {
        trades.push_back(std::move(unsorted[index]));
    }
    // These lists point into trades, which must not change from here on.
    Refs winning;
    Refs losing;
    std::int64_t draws = 0;
    for (const Json& trade : trades) {
        const std::string& outcome = outcome_of(trade);
        if (outcome == "win") {
            winning.push_back(&trade);
        } else if (outcome == "loss") {
            losing.push_back(&trade);
        } else {
            ++draws;
        }
    }
    Json result = Json::object();
    result["schema_version"] = 1;
    result["analysis_scope"] = "completed_trades_pre_entry_market_conditions";
    result["causation_notice"] = kCausationNotice;
    result["completed_trade_count"] = trades.size();
    result["wins"] = winning.size();
    result["losses"] = losing.size();
    result["draws"] = draws;
    result["overall_performance"] = _performance_summary(trades);
    result["performance_by_stability_classification"] = _group_performance(trades, "classification");
    result["performance_by_stability_range"] = _group_performance(trades, "range");
    result["performance_by_condition_band"] = _condition_bands(trades);
    result["winning_trade_averages"] = averages_of(winning);
    result["losing_trade_averages"] = averages_of(losing);
    // From here the sections on streaks and on performance stretches depend on the sorted order;
    // the groupings above would come out the same in another order, apart from ties in rounding.
    result["streak_behavior_by_stability_range"] = _streak_behavior(trades);
    result["martingale_recovery_by_stability_range"] = _recovery_behavior(trades);
    result["overall_martingale_recovery"] = _overall_recovery_behavior(trades);
    result["correlations"] = _correlations(trades);
    result["performance_stretch_analysis"] = _performance_stretch_analysis(trades);
    return result;
}

// Takes no window size, so the constructor's default for it applies.
Json analyze_market_condition_performance(const Json& records, const MetricTable& metric_extractors,
                                          const Json& min_correlation_samples) {
    return MarketConditionPerformanceAnalyzer(metric_extractors, min_correlation_samples)
        .analyze_records(records);
}

// Credits a trade's place in its streak to that trade's own stability range, so one streak can
// spread over several ranges. Win, win, loss in ranges A, B, A gives A a win position 1 and a loss
// position 1, and B a win position 2.
Json MarketConditionPerformanceAnalyzer::_streak_behavior(const std::vector<Json>& trades) const {
    struct Positions {
        std::vector<double> wins;
        std::vector<double> losses;
    };
    std::map<std::string, Positions> ranges;
    std::string previous;
    std::int64_t run = 0;
    for (const Json& trade : trades) {
        const std::string& outcome = outcome_of(trade);
        // A draw ends the current streak and is not counted in a range. Clearing previous makes
        // the next win or loss start again at 1.
        if (outcome != "win" && outcome != "loss") {
            previous.clear();
            run = 0;
            continue;
        }
        run = outcome == previous ? run + 1 : 1;
        Positions& positions = ranges[trade["range"].get<std::string>()];
        (outcome == "win" ? positions.wins : positions.losses).push_back(static_cast<double>(run));
        previous = outcome;
    }
    // Without observations the longest position is 0, while the average beside it is null.
    const auto longest = [](const std::vector<double>& values) {
        return values.empty() ? std::int64_t{0}
                              : static_cast<std::int64_t>(*std::max_element(values.begin(), values.end()));
    };
    Json result = Json::object();
    for (const auto& [label, positions] : ranges) {
        Json summary = Json::object();
        summary["winning_streak_observations"] = positions.wins.size();
        summary["average_winning_streak_position"] = _average(positions.wins);
        summary["longest_winning_streak_position"] = longest(positions.wins);
        summary["losing_streak_observations"] = positions.losses.size();
        summary["average_losing_streak_position"] = _average(positions.losses);
        summary["longest_losing_streak_position"] = longest(positions.losses);
        result[label] = std::move(summary);
    }
    return result;
}

namespace {

// A step above 0 marks a recovery trade. Steps 0, 2, 1 and null give two recovery trades, a
// recovery rate of 2/4 = 0.5, an average step of 1 and a maximum of 2: the null is missing from
// the average but counts in the rate's divisor.
Json recovery_summary(const std::vector<const Json*>& group, bool with_count) {
    std::vector<double> steps;
    std::int64_t recovery = 0;
    std::int64_t recovery_wins = 0;
    std::int64_t recovery_losses = 0;
    for (const Json* trade : group) {
        const Json& step = (*trade)["martingale_step"];
        if (!step.is_number()) {
            continue;
        }
        steps.push_back(step.get<double>());
        if (step.get<double>() > 0) {
            ++recovery;
            recovery_wins += outcome_of(*trade) == "win";
            recovery_losses += outcome_of(*trade) == "loss";
        }
    }
    Json summary = Json::object();
    if (with_count) {
        summary["trade_count"] = group.size();
    }
    summary["recovery_trade_count"] = recovery;
    summary["recovery_trade_rate"] = _rate(static_cast<double>(recovery), static_cast<double>(group.size()));
    summary["average_martingale_step"] = _average(steps);
    summary["maximum_martingale_step"] =
        steps.empty() ? Json() : Json(*std::max_element(steps.begin(), steps.end()));
    // The win and loss rates divide by the recovery trades alone. Draws among them stay in the
    // divisor, so the two rates can add up to less than 1.
    summary["recovery_win_rate"] = _rate(static_cast<double>(recovery_wins), static_cast<double>(recovery));
    summary["recovery_loss_rate"] = _rate(static_cast<double>(recovery_losses), static_cast<double>(recovery));
    return summary;
}

}  // namespace

Json MarketConditionPerformanceAnalyzer::_recovery_behavior(const std::vector<Json>& trades) const {
    std::map<std::string, std::vector<const Json*>> groups;
    for (const Json& trade : trades) {
        groups[trade["range"].get<std::string>()].push_back(&trade);
    }
    Json result = Json::object();
    for (const auto& [label, group] : groups) {
        result[label] = recovery_summary(group, true);
    }
    return result;
}

// Treats the whole list as a single group and leaves out trade_count, which the per-range
// summaries do carry.
Json MarketConditionPerformanceAnalyzer::_overall_recovery_behavior(const std::vector<Json>& trades) const {
    std::vector<const Json*> group;
    for (const Json& trade : trades) {
        group.push_back(&trade);
    }
    return recovery_summary(group, false);
}

// Reports one of three states: too few pairs, enough pairs but no coefficient, or a described
// coefficient. The sample size is given in each state, so a reader can see why a coefficient is
// null.
Json MarketConditionPerformanceAnalyzer::_correlation_result(
    const std::vector<std::pair<double, double>>& pairs) const {
    Json result = Json::object();
    const auto n = static_cast<std::int64_t>(pairs.size());
    std::optional<double> r;
    // The minimum is at least 3 and both lists have equal length, so when _pearson still returns
    // nothing the cause lies in the spread of the values. The "undefined" text below builds on
    // that.
    if (n >= min_correlation_samples_) {
        std::vector<double> xs;
        std::vector<double> ys;
        for (const auto& [x, y] : pairs) {
            xs.push_back(x);
            ys.push_back(y);
        }
        r = _pearson(xs, ys);
    }
    result["coefficient"] = r ? Json(python_round(*r, 4)) : Json();
    result["sample_size"] = n;
    if (n < min_correlation_samples_) {
        result["status"] = "insufficient_data";
        result["interpretation"] = "Insufficient observations; no relationship is reported.";
    } else if (!r) {
        result["status"] = "undefined";
        result["interpretation"] = "One variable has no variation; correlation is undefined.";
    } else {
        result["status"] = "descriptive_only";
        // The wording uses the unrounded coefficient. A value of 0.19999 is shown as 0.2 but still
        // described as little or no association.
        result["interpretation"] = _correlation_interpretation(*r);
    }
    return result;
}

// Covers the whole metric table, the caller's own extractors included. Pairs are gathered per
// metric, so a trade lacking one metric still counts for the others and sample sizes may differ
// between entries.
Json MarketConditionPerformanceAnalyzer::_correlations(const std::vector<Json>& trades) const {
    Json result = Json::object();
    for (const auto& [name, extractor] : metric_extractors_) {
        std::vector<std::pair<double, double>> outcome_pairs;
        std::vector<std::pair<double, double>> profit_pairs;
        for (const Json& trade : trades) {
            const auto value = metric(trade, name.c_str());
            if (!value) {
                continue;
            }
            const std::string& outcome = outcome_of(trade);
            // A win counts as 1 and a loss as 0. Draws have no place on that scale and are left
            // out here, yet they still enter the profit pairs below.
            if (outcome == "win" || outcome == "loss") {
                outcome_pairs.emplace_back(*value, outcome == "win" ? 1.0 : 0.0);
            }
            if (const auto profit = profit_of(trade)) {
                profit_pairs.emplace_back(*value, *profit);
            }
        }
        Json entry = Json::object();
        entry["metric_to_win_outcome"] = _correlation_result(outcome_pairs);
        entry["metric_to_realized_profit"] = _correlation_result(profit_pairs);
        result[name] = std::move(entry);
    }
    return result;
}

// A run is a list of positions in trades, not of trades. Win, win, draw, win, loss gives the win
// runs {0, 1} and {3} and the loss run {4}. Empty runs are not stored, which lets
// _streak_condition_summary take the front of a run unchecked.
MarketConditionPerformanceAnalyzer::RunsMap MarketConditionPerformanceAnalyzer::_streak_runs(
    const std::vector<Json>& trades) {
    RunsMap runs;
    std::vector<std::size_t> current;
    std::string current_outcome;
    // Files the run under current_outcome, so it has to be called before that variable is changed.
    const auto close = [&] {
        if (!current.empty()) {
            (current_outcome == "win" ? runs.win : runs.loss).push_back(current);
        }
        current.clear();
    };
    for (std::size_t position = 0; position < trades.size(); ++position) {
        const std::string& outcome = outcome_of(trades[position]);
        if (outcome != "win" && outcome != "loss") {
            close();
            current_outcome.clear();
        } else if (outcome == current_outcome) {
            current.push_back(position);
        } else {
            close();
            current = {position};
            current_outcome = outcome;
        }
    }
    // The last run has no following trade to end it and would be lost without this call.
    close();
    return runs;
}

// Lengths are listed in the order the streaks happened. With no streaks the longest is 0 and the
// average null.
Json MarketConditionPerformanceAnalyzer::_streak_summary(const Runs& runs) {
    std::vector<double> lengths;
    Json listed = Json::array();
    std::size_t longest = 0;
    for (const auto& run : runs) {
        lengths.push_back(static_cast<double>(run.size()));
        listed.push_back(run.size());
        longest = std::max(longest, run.size());
    }
    Json summary = Json::object();
    summary["streak_count"] = runs.size();
    summary["average_streak_length"] = _average(lengths);
    summary["longest_streak_length"] = longest;
    summary["streak_lengths"] = std::move(listed);
    return summary;
}

// Compares the stability at a streak's first trade, throughout the streak and at the trade just
// before it. The positions in runs must come from this same trades vector.
Json MarketConditionPerformanceAnalyzer::_streak_condition_summary(
    const Runs& runs, const std::vector<Json>& trades) const {
    std::vector<double> start_scores;
    std::vector<double> start_volatilities;
    std::vector<double> during_scores;
    std::vector<double> during_volatilities;
    std::vector<double> preceding_scores;
    std::vector<double> start_changes;
    for (const auto& run : runs) {
        const std::size_t first = run.front();
        const auto first_score = metric(trades[first], "stability_score");
        if (first_score) {
            start_scores.push_back(*first_score);
        }
        if (const auto volatility = metric(trades[first], "volatility")) {
            start_volatilities.push_back(*volatility);
        }
        // Pools the trades of the streaks together, the first trade included, so a long streak
        // weighs more in these averages than a short one.
        for (const std::size_t position : run) {
            if (const auto score = metric(trades[position], "stability_score")) {
                during_scores.push_back(*score);
            }
            if (const auto volatility = metric(trades[position], "volatility")) {
                during_volatilities.push_back(*volatility);
            }
        }
        // A streak that opens the list has no preceding trade. For the others it may be a draw as
        // well as the opposite outcome.
        if (first > 0) {
            if (const auto preceding = metric(trades[first - 1], "stability_score")) {
                preceding_scores.push_back(*preceding);
                // A change needs both scores: 70 before and 55 at the start gives -15, a
                // deterioration. The rate below divides by the known changes, so unchanged scores
                // lower it without counting as improvement.
                if (first_score) {
                    start_changes.push_back(*first_score - *preceding);
                }
            }
        }
    }
    const auto deteriorations = std::count_if(start_changes.begin(), start_changes.end(),
                                              [](double change) { return change < 0; });
    const auto improvements = std::count_if(start_changes.begin(), start_changes.end(),
                                            [](double change) { return change > 0; });
    Json summary = Json::object();
    summary["streak_count"] = runs.size();
    summary["average_stability_at_streak_start"] = _average(start_scores);
    summary["average_stability_during_streak"] = _average(during_scores);
    summary["average_preceding_trade_stability"] = _average(preceding_scores);
    summary["average_stability_change_from_previous_trade"] = _average(start_changes);
    summary["streak_starts_after_stability_deterioration"] = deteriorations;
    summary["streak_starts_after_stability_improvement"] = improvements;
    summary["stability_deterioration_rate_at_streak_start"] =
        _rate(static_cast<double>(deteriorations), static_cast<double>(start_changes.size()));
    summary["average_volatility_at_streak_start"] = _average(start_volatilities);
    summary["average_volatility_during_streak"] = _average(during_volatilities);
    return summary;
}

// Looks at directly adjacent trades only, so win, draw, loss holds no transition.
Json MarketConditionPerformanceAnalyzer::_performance_transitions(const std::vector<Json>& trades) const {
    std::vector<std::optional<double>> win_to_loss;
    std::vector<std::optional<double>> loss_to_win;
    // Written as i + 1 < size because size - 1 would wrap round to a huge number for an empty
    // list.
    for (std::size_t i = 0; i + 1 < trades.size(); ++i) {
        const std::string& previous = outcome_of(trades[i]);
        const std::string& current = outcome_of(trades[i + 1]);
        const bool switched = (previous == "win" && current == "loss") ||
                              (previous == "loss" && current == "win");
        if (!switched) {
            continue;
        }
        const auto before = metric(trades[i], "stability_score");
        const auto after = metric(trades[i + 1], "stability_score");
        // A switch with an unknown score is stored as an empty value, so it still counts as a
        // transition.
        const std::optional<double> change =
            before && after ? std::optional<double>(*after - *before) : std::nullopt;
        (current == "loss" ? win_to_loss : loss_to_win).push_back(change);
    }
    // Changes of -5, unknown and 2 give a transition count of 3, an average of -1.5 and a
    // deterioration rate of 0.5, since the unknown one is left out of both divisors.
    const auto summarise = [](const std::vector<std::optional<double>>& changes) {
        std::vector<double> known;
        for (const auto& change : changes) {
            if (change) {
                known.push_back(*change);
            }
        }
        const auto falls = std::count_if(known.begin(), known.end(), [](double c) { return c < 0; });
        const auto rises = std::count_if(known.begin(), known.end(), [](double c) { return c > 0; });
        Json summary = Json::object();
        summary["transition_count"] = changes.size();
        summary["average_stability_change"] = _average(known);
        summary["stability_deterioration_count"] = falls;
        summary["stability_improvement_count"] = rises;
        summary["stability_deterioration_rate"] =
            _rate(static_cast<double>(falls), static_cast<double>(known.size()));
        return summary;
    };
    Json result = Json::object();
    result["win_to_loss"] = summarise(win_to_loss);
    result["loss_to_win"] = summarise(loss_to_win);
    return result;
}

// Windows overlap and move on by one trade: seven trades with a window of five give three windows.
// Fewer trades than the window size give an empty array.
Json MarketConditionPerformanceAnalyzer::_rolling_windows(const std::vector<Json>& trades) const {
    Json windows = Json::array();
    const auto n = static_cast<std::int64_t>(trades.size());
    const std::int64_t s = rolling_window_size_;
    for (std::int64_t start = 0; start + s <= n; ++start) {
        Refs window;
        for (std::int64_t i = start; i < start + s; ++i) {
            window.push_back(&trades[static_cast<std::size_t>(i)]);
        }
        const std::vector<double> scores = metric_values_of(window, "stability_score");
        std::vector<double> profits;
        std::int64_t wins = 0;
        std::int64_t losses = 0;
        for (const Json* trade : window) {
            wins += outcome_of(*trade) == "win";
            losses += outcome_of(*trade) == "loss";
            if (const auto profit = profit_of(*trade)) {
                profits.push_back(*profit);
            }
        }
        const auto size = static_cast<double>(s);
        Json record = Json::object();
        record["start_trade_id"] = field(*window.front(), "trade_id");
        record["end_trade_id"] = field(*window.back(), "trade_id");
        record["trade_count"] = s;
        record["average_stability_score"] = _average(scores);
        // Taken between the first and last known scores in the window, which need not be those of
        // its edge trades. One score alone shows no change, hence null.
        record["stability_score_change"] =
            scores.size() < 2 ? Json() : Json(scores.back() - scores.front());
        record["average_volatility"] = _average(metric_values_of(window, "volatility"));
        record["wins"] = wins;
        record["losses"] = losses;
        record["win_rate"] = _rate(static_cast<double>(wins), size);
        record["loss_rate"] = _rate(static_cast<double>(losses), size);
        // Runs from -1 to 1, with draws pulling it towards 0: three wins, one loss and one draw in
        // a window of five give 0.4.
        record["performance_score"] = _rate(static_cast<double>(wins - losses), size);
        record["net_gain_loss"] = net_gain(profits);
        windows.push_back(std::move(record));
    }
    return windows;
}

// Sets the stability change in one window against the results of the window right after it.
// Neighbouring splits share trades, so the sample sizes count overlapping windows and not
// independent observations.
Json MarketConditionPerformanceAnalyzer::_leading_stability_association(
    const std::vector<Json>& trades) const {
    const auto n = static_cast<std::int64_t>(trades.size());
    const std::int64_t s = rolling_window_size_;
    std::vector<std::pair<double, double>> performance_pairs;
    std::vector<std::pair<double, double>> profit_pairs;
    std::int64_t deteriorating = 0;
    std::int64_t deteriorating_negative = 0;
    std::int64_t improving = 0;
    std::int64_t improving_positive = 0;
    // The earlier window ends just before split and the later one starts at it, so they share no
    // trade. Six trades with a window of two allow the splits 2, 3 and 4; fewer than two full
    // windows allow none.
    for (std::int64_t split = s; split <= n - s; ++split) {
        std::vector<double> prior_scores;
        for (std::int64_t i = split - s; i < split; ++i) {
            if (const auto score = metric(trades[static_cast<std::size_t>(i)], "stability_score")) {
                prior_scores.push_back(*score);
            }
        }
        // Without two known scores there is no change to measure, so the split is left out of the
        // counts and of both correlations.
        if (prior_scores.size() < 2) {
            continue;
        }
        const double change = prior_scores.back() - prior_scores.front();
        std::int64_t wins = 0;
        std::int64_t losses = 0;
        std::vector<double> profits;
        for (std::int64_t i = split; i < split + s; ++i) {
            const Json& trade = trades[static_cast<std::size_t>(i)];
            wins += outcome_of(trade) == "win";
            losses += outcome_of(trade) == "loss";
            if (const auto profit = profit_of(trade)) {
                profits.push_back(*profit);
            }
        }
        // The dereference relies on the window size being at least 2, which the constructor
        // ensures; rate_value is empty only for a zero denominator.
        const double performance = *rate_value(static_cast<double>(wins - losses), static_cast<double>(s));
        performance_pairs.emplace_back(change, performance);
        // Without a known profit the split counts for performance alone, so the two correlations
        // can have different sample sizes.
        if (!profits.empty()) {
            profit_pairs.emplace_back(change, compensated_sum(profits));
        }
        // A change of exactly 0 enters the correlations but neither counter. A following
        // performance of 0 stays in the divisor of the rate without counting as negative or
        // positive.
        if (change < 0) {
            ++deteriorating;
            deteriorating_negative += performance < 0;
        } else if (change > 0) {
            ++improving;
            improving_positive += performance > 0;
        }
    }
    Json result = Json::object();
    result["prior_condition_window_size"] = s;
    result["future_performance_window_size"] = s;
    result["stability_change_to_next_window_performance"] = _correlation_result(performance_pairs);
    result["stability_change_to_next_window_net_gain_loss"] = _correlation_result(profit_pairs);
    result["deteriorating_condition_windows"] = deteriorating;
    result["deteriorating_windows_followed_by_negative_performance"] = deteriorating_negative;
    result["negative_performance_rate_after_deterioration"] =
        _rate(static_cast<double>(deteriorating_negative), static_cast<double>(deteriorating));
    result["improving_condition_windows"] = improving;
    result["improving_windows_followed_by_positive_performance"] = improving_positive;
    result["positive_performance_rate_after_improvement"] =
        _rate(static_cast<double>(improving_positive), static_cast<double>(improving));
    result["causation_notice"] = kLeadLagNotice;
    return result;
}

Json MarketConditionPerformanceAnalyzer::_performance_stretch_analysis(
    const std::vector<Json>& trades) const {
    // The runs are worked out once and shared by the streak sections below. They hold positions,
    // so they fit only this trades vector in its present order.
    const RunsMap runs = _streak_runs(trades);
    Json result = Json::object();
    result["rolling_window_size"] = rolling_window_size_;
    result["consecutive_wins"] = _streak_summary(runs.win);
    result["consecutive_losses"] = _streak_summary(runs.loss);
    result["winning_streak_market_conditions"] = _streak_condition_summary(runs.win, trades);
    result["losing_streak_market_conditions"] = _streak_condition_summary(runs.loss, trades);
    result["performance_transitions"] = _performance_transitions(trades);
    result["rolling_windows"] = _rolling_windows(trades);
    result["leading_stability_performance_association"] = _leading_stability_association(trades);
    return result;
}

}  // namespace varnix
