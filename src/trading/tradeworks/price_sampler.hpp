// The in-trade price sampler: reads the chart quote (and the market meter that comes with it) over
// one window that ends at a trade's expiry, keeps the admitted samples and gives back the
// PriceTrace: the price-trace statistics of the kept samples followed by the sampler's counts,
// settings and a bounded log of every read.
//
// It starts no thread: reads, callbacks and pauses all run on the caller's thread, which it blocks
// for the whole window. A driver-access lock, when given, is only tried, never waited for: a busy
// lock costs one read, never time. All run state is local to the call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

// One chart read with diagnostics: the pair (PriceSample or null, read diagnostics).
using PriceSampleReader = std::function<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>()>;

// A lock that is only tried: try_acquire never waits and says whether it took the lock.
struct TryLock {
    std::function<bool()> try_acquire;
    std::function<void()> release;
};

// The named values the price-source comparison recorder receives with each record.
struct SamplerComparisonContext {
    nlohmann::ordered_json expected_asset;
    std::string phase;
    std::string provenance = "active_trade_sampler";
    nlohmann::ordered_json trade_id;
    nlohmann::ordered_json cycle_index;
    double read_started_monotonic = 0.0;
    double read_completed_monotonic = 0.0;
    std::string read_started_at;
    std::string read_completed_at;
};

using SamplerComparisonCallback =
    std::function<void(const nlohmann::ordered_json& comparison, const SamplerComparisonContext& context)>;

// The clocks and the pause the sampler uses; tests drive a fake one.
struct SamplerClock {
    std::function<double()> monotonic;          // process monotonic seconds (the clock of local_time)
    std::function<void(double seconds)> sleep;
    std::function<std::string()> utc_now_text;  // ISO 8601 UTC with "+00:00"
    static SamplerClock system();
};

struct PriceSamplerOptions {
    double duration_seconds = 0.0;
    double sample_interval = 1.0;
    double final_window_seconds = 0.7;
    double final_sample_interval = 0.05;
    // Called with each kept sample, which it may extend: the trace holds that same record.
    std::function<void(nlohmann::ordered_json& sample)> sample_callback;
    std::optional<long> max_retained_samples = 720;  // nullopt: unbounded
    std::string sampling_source = "react_chart_quote";
    std::optional<double> expected_expiry_monotonic;
    nlohmann::ordered_json trade_id;
    long max_diagnostics = 256;
    std::optional<TryLock> driver_access_lock;
    SamplerComparisonCallback comparison_callback;
    nlohmann::ordered_json expected_asset;
    nlohmann::ordered_json cycle_index;
    // Asked before each read: false ends the sampling there (its window is closing, and a long
    // order must not hold the worker past it); the trace holds what was sampled. None: to the end.
    std::function<bool()> keep_sampling;
};

// Samples through `reader` until the window is over and gives the PriceTrace. Reader failures, a
// busy lock and failing callbacks never end the call; they are recorded in the log and the counts.
nlohmann::ordered_json sample_price_and_market_meter_during_trade(const PriceSampleReader& reader,
                                                                  const PriceSamplerOptions& options,
                                                                  const SamplerClock& clock = SamplerClock::system());

// The same over the page's chart quote: each read is one admitted chart read of `driver` for
// options.expected_asset. Without a driver-access lock the reads are not coordinated with other
// users of the browser; the CDP client keeps concurrent commands apart.
nlohmann::ordered_json sample_price_and_market_meter_during_trade(BrowserSession& driver,
                                                                  const PriceSamplerOptions& options,
                                                                  const SamplerClock& clock = SamplerClock::system());

}  // namespace varnix
