// The passive observer: at most one chart-quote read per interval (1 s by default), outside trades,
// taken only when no higher-priority work holds the browser.
//
// It owns no thread: the trading worker calls `observe_if_due` at one point of its loop. The page
// read goes through the sample reader handed in (it reads the page the controller was built for);
// the driver-access lock is only tried, never waited for.
//
// Thread safety: start/stop/suspend/resume/diagnostics may come from any thread. The controller's
// own lock guards its state and is never held while the page is read or a callback runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "observation/price_source_comparison.hpp"
#include "observation/session_market_observation_stream.hpp"

namespace varnix {

inline constexpr double DEFAULT_SESSION_MARKET_OBSERVATION_INTERVAL_SECONDS = 1.0;
inline constexpr double MIN_SESSION_MARKET_OBSERVATION_INTERVAL_SECONDS = 0.05;
inline constexpr std::size_t SESSION_MARKET_OBSERVER_ERROR_LIMIT = 20;

// One read: the price sample (null for none) and the reader's diagnostics. Null diagnostics mean the
// reader gave a sample only; the controller then describes the read as "readable" or "unavailable".
struct ObservationRead {
    Json sample;
    Json diagnostics;
};

struct SessionMarketObserverError {
    double at_monotonic = 0.0;
    std::string error_type;
    std::optional<std::string> consumer;  // "market_stability" or "price_source_comparison"
};

struct SessionMarketObserverDiagnostics {
    std::string state;
    std::optional<std::string> session_id;
    std::int64_t started_count = 0;
    std::int64_t stopped_count = 0;
    std::int64_t successful_sample_count = 0;
    std::int64_t skipped_sample_count = 0;
    std::int64_t read_error_count = 0;
    std::int64_t lock_busy_skip_count = 0;
    std::map<std::string, std::int64_t> skip_counts_by_reason;
    bool suspended_for_higher_priority_work = false;
    std::optional<std::string> suspension_reason;
    bool sample_in_progress = false;
    std::optional<double> last_success_monotonic;
    std::optional<std::string> last_skip_reason;
    std::deque<SessionMarketObserverError> errors;
};
Json to_json(const SessionMarketObserverDiagnostics& diagnostics);

struct SessionMarketObservationControllerOptions {
    // Reads one price sample for the expected asset (the runtime's chart reader, bound to the page).
    std::function<ObservationRead(const Json& expected_asset)> sample_reader;
    std::function<void(const Json& sample)> market_stability_callback;
    std::function<void(const Json& comparison, const ComparisonContext& context)> comparison_callback;
    // The trading window's re-entrant lock that serialises browser work; only tried.
    std::recursive_mutex* driver_access_lock = nullptr;
    double interval_seconds = DEFAULT_SESSION_MARKET_OBSERVATION_INTERVAL_SECONDS;
    std::function<double()> monotonic_clock;
    // The current UTC time as ISO 8601 text.
    std::function<std::string()> utc_now_text;
};

class SessionMarketObservationController {
  public:
    // Throws std::invalid_argument without a sample reader.
    SessionMarketObservationController(SessionMarketObservationStream& stream,
                                       SessionMarketObservationControllerOptions options);

    const double interval_seconds;

    bool start(const Json& session_id);
    bool stop(const Json& reason = "session_stopped");
    bool suspend(const Json& reason = nullptr);
    bool resume();
    // Reads at most one sample when due; never throws for reader or callback failures.
    std::optional<MarketObservation> observe_if_due(const Json& phase = "idle",
                                                    const Json& expected_asset = nullptr);
    SessionMarketObserverDiagnostics diagnostics() const;
    // Only the state and the suspension reason: what a caller checking a suspension needs, without
    // copying the counters and errors.
    std::pair<std::string, std::optional<std::string>> state_and_reason() const;

  private:
    void skip_locked(const std::string& reason);
    void add_error_locked(double at, std::string type, std::optional<std::string> consumer);
    void hand_comparison(const Json& record, const ComparisonContext& context, double now);

    SessionMarketObservationStream& stream_;
    SessionMarketObservationControllerOptions options_;
    mutable std::recursive_mutex mutex_;
    bool active_ = false;
    std::optional<std::string> session_id_;
    std::string state_ = "stopped";
    std::optional<std::string> suspension_reason_;
    std::optional<double> next_due_;
    bool sample_in_progress_ = false;
    std::int64_t started_count_ = 0;
    std::int64_t stopped_count_ = 0;
    std::int64_t successful_sample_count_ = 0;
    std::int64_t skipped_sample_count_ = 0;
    std::int64_t read_error_count_ = 0;
    std::optional<double> last_success_;
    std::optional<std::string> last_skip_reason_;
    std::map<std::string, std::int64_t> skip_counts_;
    std::deque<SessionMarketObserverError> errors_;
};

}  // namespace varnix
