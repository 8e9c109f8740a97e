// Price-trace statistics over a list of price samples, the outcome a trade of a given direction
// would have had on that trace, and the attachment of that price evidence to a trade result.
//
// Everything here is pure apart from the in-place update of the trade result, so it may run on any
// thread. Price evidence is diagnostic: it never changes payout or profit, never overrides an
// existing outcome and never marks a result verified.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix {

// The sixteen statistics keys, in record order (the first keys of every PriceTrace).
// Items count when they are records whose "price" is not null; a price that does not convert to a
// double raises std::invalid_argument. Taken by value: a caller that hands its list over by move
// saves the copy of every sample into "samples".
nlohmann::ordered_json analyze_price_trace_samples(nlohmann::ordered_json samples);

// The statistics analyze_price_trace_samples gives for samples already read as numbers, with
// "samples" left null for the caller to fill: every sample counts, `times` are the sample times as
// _price_trace_sample_times gives them (`timing_reliable` false for positions), and
// `price_decimals` the most decimal places among the samples' price texts (see
// price_text_decimal_places; none when no text has a point). For a caller that holds the prices
// and times already and builds the sample records only when they are read.
nlohmann::ordered_json price_trace_statistics(const std::vector<double>& prices, const std::vector<double>& times,
                                              bool timing_reliable, std::optional<std::size_t> price_decimals);

// The same statistics as numbers, for a caller that reads them without the record (at least one
// price). `to_json` gives the record price_trace_statistics gives, with room for `key_capacity`
// keys in all.
struct PriceTraceStatistics {
    std::size_t sample_count = 0;
    double entry_price = 0.0;
    double exit_price = 0.0;
    double price_delta = 0.0;
    double late_delta = 0.0;
    double slope = 0.0;
    double consistency = 0.0;
    double volatility = 0.0;
    double draw_tolerance = 0.0;
    double observed_seconds = 0.0;
    int independent_sample_count = 0;
    bool timing_reliable = false;
    bool statistically_usable = false;
    bool usable = false;

    nlohmann::ordered_json to_json(std::size_t key_capacity) const;
};
PriceTraceStatistics price_trace_statistic_values(const std::vector<double>& prices, const std::vector<double>& times,
                                                  bool timing_reliable, std::optional<std::size_t> price_decimals);

// Sample times made strictly increasing in place, as the analysis reads them: a time not after the
// one before it becomes that time plus 1e-9.
void make_sample_times_increasing(std::vector<double>& times);

// The decimal places of one price text as the draw tolerance counts them: the characters after its
// last '.', blanks trimmed; none without a point.
std::optional<std::size_t> price_text_decimal_places(std::string_view text);

// "win", "loss" or "draw" for "call" / "put", or nullopt when the trace cannot tell. A given
// tolerance replaces the trace's draw_tolerance.
std::optional<std::string> infer_trade_outcome_from_price_trace(std::string_view direction,
                                                                const nlohmann::ordered_json& price_trace,
                                                                std::optional<double> tolerance = std::nullopt);

// Adds "price_trace" and "price_trace_outcome" to the result (changed in place; a non-record is
// replaced by the unresolved record), fills a missing outcome provisionally, and extends the
// verification code on agreement or on a strong disagreement. Gives the same record.
nlohmann::ordered_json& reconcile_trade_result_with_price_trace(nlohmann::ordered_json& trade_result,
                                                                std::string_view direction,
                                                                const nlohmann::ordered_json& price_trace);

// Building blocks of the three above; `samples` is a list of counted samples.
// Strictly increasing sample times and whether they are real (false: positions 0, 1, 2, ...).
std::pair<std::vector<double>, bool> _price_trace_sample_times(const nlohmann::ordered_json& samples);
double _price_trace_time_slope(const std::vector<double>& prices, const std::vector<double>& sample_times);
int _price_trace_independent_sample_count(const std::vector<double>& sample_times, double minimum_spacing = 0.25);
double _price_trace_draw_tolerance(const nlohmann::ordered_json& samples,
                                   std::optional<double> volatility);
bool _price_trace_has_strong_disagreement(const nlohmann::ordered_json& price_trace);

}  // namespace varnix
