// The report's console text: 24 fixed lines, measurements first, then the measured associations,
// then the safeguard that they are not causes.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/daybrief/market_session_report.hpp"
#include "analysis/daybrief/report_fields.hpp"
#include "foundation/decimal.hpp"
#include "foundation/values.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace daybrief {

namespace {

// A count as str() writes it; 0 when absent.
std::string count(const Json& owner, std::string_view key) {
    // The fallback covers an owner that is not a map and a key that is absent. A key that is
    // present with null goes through python_str and is not turned into 0.
    if (owner.is_object()) {
        if (const auto found = owner.find(key); found != owner.end()) {
            return python_str(*found);
        }
    }
    return "0";
}

// Two places suit scores and money; callers with finer figures pass their own digits. A null field
// comes out as "n/a", which keeps it apart from a measured zero.
std::string value_of(const Json& owner, std::string_view key, int digits = 2) {
    return _value(field(owner, key), digits);
}

std::string percent_of(const Json& owner, std::string_view key) { return _percent(field(owner, key)); }

// Text as it stands; other values as str() writes them.
std::string plain_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : python_str(value);
}

// Throws std::invalid_argument unless `value` is a map or falsy (read as an empty map).
void require_map(const Json& value, std::string_view what) {
    if (truthy(value) && !value.is_object()) {
        throw std::invalid_argument(std::string(what) + " is not a map: " + python_str(value));
    }
}

// The map's items rendered by `render(label, value)` and joined with "; "; `fallback` for a null
// or empty map.
template <class Render>
std::string items_text(const Json& map, const char* fallback, std::string_view what, Render render) {
    // The kind is checked before anything else because items() also walks arrays, with indexes as
    // keys, and would print a wrong input as if it were labelled data.
    require_map(map, what);
    if (!truthy(map)) {
        return fallback;
    }
    std::string out;
    // Items keep the order of the map, so the text follows the order the report was built in. The
    // separator test relies on render returning non-empty text, which both callers do by adding
    // fixed punctuation to the label.
    for (const auto& item : map.items()) {
        if (!out.empty()) {
            out += "; ";
        }
        out += render(item.key(), item.value());
    }
    return out;
}

}  // namespace

// Null has to be handled before required_number, which is asked for a number and gets `value` as
// it stands. Text from here is meant for display and is rounded once, from the number in the
// report.
std::string _value(const Json& value, int digits) {
    if (value.is_null()) {
        return "n/a";
    }
    return round_binary_text(required_number(value, "a report value"), digits);
}

// Takes a rate as a fraction: 0.5 is multiplied to 50 before rounding to one place. Rounding the
// fraction first would lose digits that belong in the result.
std::string _percent(const Json& value) {
    if (value.is_null()) {
        return "n/a";
    }
    return round_binary_text(required_number(value, "a report rate") * 100.0, 1) + "%";
}

// Takes a number that is a percentage already, as the time distribution stores it: 66.67 becomes
// 66.7%. Sent through _percent it would be multiplied by 100 again.
std::string _percent_from_number(const Json& value) {
    if (value.is_null()) {
        return "n/a";
    }
    return round_binary_text(required_number(value, "a report percentage"), 1) + "%";
}

// A null period, which the report holds when there were no observations, gives a full phrase so
// that the caller's sentence still reads well.
std::string _period_text(const Json& period) {
    require_map(period, "a report period");
    if (!truthy(period)) {
        return "no market-condition observation";
    }
    const Json& recorded_at = field(period, "recorded_at");
    const Json& timestamp = field(period, "timestamp");
    const Json& classification = field(period, "classification");
    // The recorded time wins when it is there, and the session clock is the fallback. The
    // timestamp is tested for null and not for truth, because 0.0 is a real session time and has
    // to be printed.
    const std::string time_part = truthy(recorded_at) ? plain_text(recorded_at)
                                  : timestamp.is_null() ? "session time n/a"
                                                        : "session time " + python_str(timestamp);
    // A missing or empty class is shown as "Unknown", the same label the time distribution uses
    // for such entries.
    return time_part + " (score " + value_of(period, "score") + ", " +
           (truthy(classification) ? plain_text(classification) : "Unknown") + ")";
}

std::string _distribution_text(const Json& distribution) {
    // The renderer ignores the item's value and reads the share again by its label through
    // section. A null percentage, which the report gives when the observed time adds up to zero,
    // prints as "n/a" beside its seconds.
    return items_text(distribution, "no elapsed observed time", "a time distribution",
                      [&](const std::string& label, const Json&) {
                          const Json& share = section(distribution, label);
                          return label + " " + value_of(share, "seconds") + "s (" +
                                 _percent_from_number(field(share, "percentage")) + ")";
                      });
}

std::string _range_net_text(const Json& values) {
    // Labels are printed as the report has them, and a net of null becomes "n/a" without dropping
    // its range from the list.
    return items_text(values, "no completed trade observations", "a range net map",
                      [](const std::string& label, const Json& net) { return label + ": " + _value(net); });
}

// Returns exactly two lines whatever the input holds, since the metrics are a fixed list and not
// the keys of the map. The formatter takes the lines by index and depends on this count.
std::vector<std::string> _correlation_lines(const Json& correlations) {
    require_map(correlations, "the correlations");
    std::vector<std::string> lines;
    for (const char* metric : {"stability_score", "volatility"}) {
        const Json& record = section(correlations, metric);
        const Json& win = section(record, "metric_to_win_outcome");
        const Json& profit = section(record, "metric_to_realized_profit");
        // Coefficients get four places because they lie between -1 and 1, where two places would
        // hide small differences. Each stands beside its own sample size, as the two outcomes may
        // rest on different numbers of trades.
        lines.push_back(std::string("    ") + metric + " -> win outcome: " + value_of(win, "coefficient", 4) + " / " +
                        count(win, "sample_size") + "; realized profit: " + value_of(profit, "coefficient", 4) +
                        " / " + count(profit, "sample_size") + ".");
    }
    return lines;
}

}  // namespace daybrief

// Gives the same 24 lines for a full and for an empty report; what is missing shows as "n/a", 0 or
// a fallback phrase. Keeping the count fixed lets a reader or a screen rely on the position of a
// line.
std::vector<std::string> format_market_stability_performance_report(const Json& report) {
    using daybrief::count;
    using daybrief::percent_of;
    using daybrief::section;
    using daybrief::value_of;
    // Comes before the sections are read, so that a report of the wrong kind raises an error and
    // does not print as one without data.
    daybrief::require_map(report, "the market report");
    const Json& market = section(report, "market_conditions");
    const Json& performance = section(report, "trading_performance");
    const Json& relationship = section(report, "market_performance_relationship");
    const Json& bands = section(relationship, "condition_band_performance");
    const Json& recovery = section(performance, "martingale_recovery");
    const Json& stable = section(bands, "stable");
    const Json& moderate = section(bands, "moderate");
    const Json& unstable = section(bands, "unstable");
    const Json& winning = section(relationship, "winning_trade_averages");
    const Json& losing = section(relationship, "losing_trade_averages");
    const Json& winning_streak = section(relationship, "winning_streak_market_conditions");
    const Json& losing_streak = section(relationship, "losing_streak_market_conditions");
    // Not const, so that the two strings can be moved into the result further down.
    auto correlation_lines = daybrief::_correlation_lines(section(relationship, "correlations"));

    std::vector<std::string> lines;
    // Reserving only sets aside storage and does not enforce the count. A line added or removed
    // below needs the constant changed to match.
    lines.reserve(MARKET_STABILITY_PERFORMANCE_REPORT_LINE_COUNT);
    lines.emplace_back("MARKET STABILITY AND PERFORMANCE ANALYSIS");
    lines.emplace_back("FACTUAL MEASUREMENTS");
    lines.emplace_back("MARKET CONDITIONS");
    lines.push_back("  Stability score - average: " + value_of(market, "average_stability_score") +
                    "; lowest: " + value_of(market, "lowest_stability_score") +
                    "; highest: " + value_of(market, "highest_stability_score") + ".");
    // Six places are needed because volatility is small: 0.0005 would round to zero at the usual
    // two.
    lines.push_back("  Average volatility: " + value_of(market, "average_volatility", 6) + " across " +
                    count(market, "observation_count") + " observations.");
    lines.push_back("  Most stable period: " + daybrief::_period_text(section(market, "most_stable_period")) + ".");
    lines.push_back("  Most unstable period: " + daybrief::_period_text(section(market, "most_unstable_period")) +
                    ".");
    // The limit of 50 is written out here and not taken from the report's own definition text, so
    // the two must be changed together.
    lines.push_back("  Significant instability events: " + count(market, "significant_instability_events") +
                    " (entries into score below 50).");
    lines.push_back("  Classification time distribution (observed): " +
                    daybrief::_distribution_text(section(market, "classification_time_distribution")) + ".");
    lines.emplace_back("TRADING PERFORMANCE");
    lines.push_back("  Trades: " + count(performance, "total_trades") + " | wins: " + count(performance, "wins") +
                    " | losses: " + count(performance, "losses") + " | draws: " + count(performance, "draws") +
                    " | win rate: " + percent_of(performance, "win_rate") + ".");
    lines.push_back("  Net gain/loss: " + value_of(performance, "net_gain_loss") +
                    " | longest win streak: " + count(performance, "longest_winning_streak") +
                    " | longest loss streak: " + count(performance, "longest_losing_streak") + ".");
    // The two rates are fractions and go through percent_of, while the steps are plain numbers and
    // go through value_of.
    lines.push_back("  Martingale/recovery - recovery trades: " + count(recovery, "recovery_trade_count") + " (" +
                    percent_of(recovery, "recovery_trade_rate") +
                    "); average step: " + value_of(recovery, "average_martingale_step") +
                    "; maximum step: " + value_of(recovery, "maximum_martingale_step") +
                    "; recovery win rate: " + percent_of(recovery, "recovery_win_rate") + ".");
    lines.emplace_back("MARKET/PERFORMANCE RELATIONSHIP (FACTUAL ASSOCIATIONS)");
    // The three bands are looked up by name in a fixed order. The trade count follows each rate
    // because a rate from a handful of trades says little by itself.
    lines.push_back("  Win rate by condition band - stable: " + percent_of(stable, "win_rate") + " from " +
                    count(stable, "trade_count") + " trades; moderate: " + percent_of(moderate, "win_rate") +
                    " from " + count(moderate, "trade_count") + "; unstable: " + percent_of(unstable, "win_rate") +
                    " from " + count(unstable, "trade_count") + ".");
    lines.push_back("  Net gain/loss by stability range: " +
                    daybrief::_range_net_text(section(relationship, "net_gain_loss_by_stability_range")) + ".");
    lines.push_back("  Average stability before wins: " + value_of(winning, "average_stability_score") +
                    "; before losses: " + value_of(losing, "average_stability_score") + ".");
    lines.push_back("  Winning streak conditions - start stability: " +
                    value_of(winning_streak, "average_stability_at_streak_start") +
                    "; during streak: " + value_of(winning_streak, "average_stability_during_streak") + ".");
    lines.push_back("  Losing streak conditions - start stability: " +
                    value_of(losing_streak, "average_stability_at_streak_start") +
                    "; during streak: " + value_of(losing_streak, "average_stability_during_streak") + ".");
    lines.emplace_back("  Correlations (descriptive only; coefficient / observations):");
    // Indexing without a size check relies on _correlation_lines returning two strings for each
    // map it accepts. The moved strings are not read again.
    lines.push_back(std::move(correlation_lines[0]));
    lines.push_back(std::move(correlation_lines[1]));
    lines.emplace_back("INTERPRETATION SAFEGUARD");
    // The two literals join into one string, so this is a single element and the last of the 24.
    lines.emplace_back(
        "  The relationship values above are observed associations. They do not show that market stability "
        "caused wins or losses.");
    return lines;
}

}  // namespace varnix
