/*
 * Takes one market sample at a time, no more often than the interval allows, and passes usable
 * ones to the observation stream. start, stop, suspend and resume set the state that
 * observe_if_due checks before it tries for the driver lock and again before it reads. A read goes
 * first to the comparison callback, then through the sample checks to the stream, and last to the
 * stability callback. The mutex guards state and counters but is released during the read and the
 * callbacks, so the state can change in between.
 */
#include "observation/session_market_observation_controller.hpp"

#include <chrono>
#include <stdexcept>

#include "foundation/time_text.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The consumer key is present just for errors raised by a callback; an error from the sample
// reader has none.
Json error_json(const SessionMarketObserverError& e) {
    Json j = Json::object();
    j["at_monotonic"] = e.at_monotonic;
    j["error_type"] = e.error_type;
    if (e.consumer)
        j["consumer"] = *e.consumer;
    return j;
}

}  // namespace

Json to_json(const SessionMarketObserverDiagnostics& d) {
    Json j = Json::object();
    j["state"] = d.state;
    j["session_id"] = json_or_null(d.session_id);
    j["started_count"] = d.started_count;
    j["stopped_count"] = d.stopped_count;
    j["successful_sample_count"] = d.successful_sample_count;
    j["skipped_sample_count"] = d.skipped_sample_count;
    j["read_error_count"] = d.read_error_count;
    j["lock_busy_skip_count"] = d.lock_busy_skip_count;
    Json counts = Json::object();
    for (const auto& [k, v] : d.skip_counts_by_reason) counts[k] = v;
    j["skip_counts_by_reason"] = counts;
    j["suspended_for_higher_priority_work"] = d.suspended_for_higher_priority_work;
    j["suspension_reason"] = json_or_null(d.suspension_reason);
    j["sample_in_progress"] = d.sample_in_progress;
    j["last_success_monotonic"] = json_or_null(d.last_success_monotonic);
    j["last_skip_reason"] = json_or_null(d.last_skip_reason);
    Json errors = Json::array();
    for (const auto& e : d.errors) errors.push_back(error_json(e));
    j["errors"] = errors;
    return j;
}

// Intervals below the minimum are raised to it. The comparison is written so that a NaN, which
// fails it, also ends up at the minimum.
SessionMarketObservationController::SessionMarketObservationController(
    SessionMarketObservationStream& stream, SessionMarketObservationControllerOptions options)
    : interval_seconds(options.interval_seconds >= MIN_SESSION_MARKET_OBSERVATION_INTERVAL_SECONDS
                           ? options.interval_seconds
                           : MIN_SESSION_MARKET_OBSERVATION_INTERVAL_SECONDS),
      stream_(stream),
      options_(std::move(options)) {
    // The reader has no default, unlike the two clocks, so construction fails here and not at the
    // first observation.
    if (!options_.sample_reader)
        throw std::invalid_argument("a sample reader is required");
    if (!options_.monotonic_clock)
        options_.monotonic_clock = monotonic_seconds;
    if (!options_.utc_now_text)
        options_.utc_now_text = [] { return utc_now_iso(); };
}

// An id that normalises to nothing leaves the controller stopped and returns false. Clearing the
// due time lets the first call after a start read at once. The counters carry on from earlier
// sessions.
bool SessionMarketObservationController::start(const Json& session_id) {
    Lock lock(mutex_);
    session_id_ = normalized_text(session_id);
    active_ = session_id_.has_value();
    state_ = active_ ? "ready" : "stopped";
    suspension_reason_.reset();
    next_due_.reset();
    sample_in_progress_ = false;
    if (active_)
        ++started_count_;
    return active_;
}

// The session id is kept, so diagnostics still show it after the stop. A repeated stop replaces
// the reason but is not counted again.
bool SessionMarketObservationController::stop(const Json& reason) {
    Lock lock(mutex_);
    const bool was_active = active_;
    active_ = false;
    state_ = "stopped";
    suspension_reason_ = value_as_text(reason);
    next_due_.reset();
    if (was_active)
        ++stopped_count_;
    return was_active;
}

// The due time is left alone, so suspending and resuming does not buy an extra read before the
// interval is over.
bool SessionMarketObservationController::suspend(const Json& reason) {
    Lock lock(mutex_);
    if (!active_)
        return false;
    state_ = "suspended";
    suspension_reason_ = normalized_text(reason).value_or("higher_priority_work");
    return true;
}

bool SessionMarketObservationController::resume() {
    Lock lock(mutex_);
    if (!active_)
        return false;
    state_ = "ready";
    suspension_reason_.reset();
    return true;
}

// The caller must hold the mutex, as for add_error_locked.
void SessionMarketObservationController::skip_locked(const std::string& reason) {
    ++skipped_sample_count_;
    ++skip_counts_[reason];
    last_skip_reason_ = reason;
}

void SessionMarketObservationController::add_error_locked(double at, std::string type,
                                                          std::optional<std::string> consumer) {
    // Added at the back and trimmed at the front, so the newest errors survive once the limit is
    // reached.
    errors_.push_back({at, std::move(type), std::move(consumer)});
    while (errors_.size() > SESSION_MARKET_OBSERVER_ERROR_LIMIT) errors_.pop_front();
}

// Call it without holding the mutex, so that a slow callback does not block the state methods. An
// exception is recorded and swallowed, because a failing consumer must not end the observation; it
// does not raise the read error count.
void SessionMarketObservationController::hand_comparison(const Json& record, const ComparisonContext& context,
                                                         double now) {
    if (!options_.comparison_callback)
        return;
    try {
        options_.comparison_callback(record, context);
    } catch (...) {
        Lock lock(mutex_);
        add_error_locked(now, exception_type_name(std::current_exception()), "price_source_comparison");
    }
}

std::optional<MarketObservation> SessionMarketObservationController::observe_if_due(
    const Json& phase, const Json& expected_asset) {
    // Stands for the whole call: the due check, recorded errors and the last success use it,
    // however long the read takes.
    const double now = options_.monotonic_clock();
    {
        Lock lock(mutex_);
        if (!active_) {
            skip_locked("session_not_active");
            return std::nullopt;
        }
        if (state_ != "ready") {
            skip_locked(suspension_reason_.value_or("higher_priority_work"));
            return std::nullopt;
        }
        // A call that comes too early is not counted as a skip. The next due time is set before
        // the driver lock is tried, so a busy driver uses up the turn: with an interval of 5, a
        // due call at 100 puts the next one at 105 even if nothing was read.
        if (next_due_ && now < *next_due_)
            return std::nullopt;
        // Measured from due call to due call, not from the end of a read.
        next_due_ = now + interval_seconds;
    }

    ComparisonContext context;
    context.expected_asset = expected_asset;
    context.phase = phase;
    context.provenance = "session_market_observer";

    // Declared outside the block so that the lock, once taken, lasts through the read. It stays
    // empty when no driver lock is configured.
    std::unique_lock<std::recursive_mutex> driver_lock;
    if (options_.driver_access_lock) {
        // Gives up at once instead of waiting, so observation does not queue behind other work on
        // the driver.
        driver_lock = std::unique_lock<std::recursive_mutex>(*options_.driver_access_lock, std::try_to_lock);
        if (!driver_lock.owns_lock()) {
            const std::string at = options_.utc_now_text();
            // No read took place, so start and end are the same moment and the duration is zero.
            context.read_started_monotonic = now;
            context.read_completed_monotonic = now;
            context.read_started_at = at;
            context.read_completed_at = at;
            hand_comparison(comparison_from_sample(nullptr, {{"result", "driver_access_unavailable"}}),
                            context, now);
            Lock lock(mutex_);
            skip_locked("driver_access_unavailable");
            return std::nullopt;
        }
    }
    {
        Lock lock(mutex_);
        // Checked again because stop or suspend may have run since the mutex was released. After a
        // stop, the reason counted here is the one given to stop.
        if (!active_ || state_ != "ready") {
            skip_locked(suspension_reason_.value_or("higher_priority_work"));
            return std::nullopt;
        }
        sample_in_progress_ = true;
    }

    Json sample;
    Json diagnostics;
    bool read_failed = false;
    // Taken anew, since the first time was read before the lock attempt and would make the read
    // look longer.
    const double started = options_.monotonic_clock();
    const std::string started_at = options_.utc_now_text();
    try {
        ObservationRead read = options_.sample_reader(expected_asset);
        sample = std::move(read.sample);
        if (read.diagnostics.is_null()) {
            // Null and an empty object both count as no sample; any other value is called readable
            // here, even one that the checks below reject.
            const bool non_empty = !sample.is_null() && !(sample.is_object() && sample.empty());
            diagnostics = {{"result", non_empty ? "readable" : "unavailable"}};
        } else {
            diagnostics = std::move(read.diagnostics);
        }
    } catch (...) {
        read_failed = true;
        sample = nullptr;
        std::string message = "unknown error";
        try {
            // Thrown again just to get at the message. An exception not derived from
            // std::exception keeps "unknown error".
            throw;
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        const std::string type = exception_type_name(std::current_exception());
        diagnostics = {{"result", "other_read_error"}, {"error_type", type}, {"error_message", message}};
        Lock lock(mutex_);
        ++read_error_count_;
        add_error_locked(now, type, std::nullopt);
    }
    // Set after the handler, so a failed read also carries its times into the comparison.
    context.read_started_monotonic = started;
    context.read_completed_monotonic = options_.monotonic_clock();
    context.read_started_at = started_at;
    context.read_completed_at = options_.utc_now_text();
    {
        Lock lock(mutex_);
        sample_in_progress_ = false;
    }
    // Released before the callbacks and the stream run, so they do not keep others from the
    // driver. The test is needed because unlocking an empty unique_lock throws.
    if (driver_lock.owns_lock())
        driver_lock.unlock();

    // Handed over for failed and unusable reads too, so the consumer also learns why there was no
    // price.
    hand_comparison(comparison_from_sample(sample, diagnostics), context, now);
    // Already counted as a read error in the handler, so it is not counted as a skip as well.
    if (read_failed)
        return std::nullopt;

    // Must come before the lookups below, since value() throws on anything but an object.
    if (!sample.is_object()) {
        Lock lock(mutex_);
        skip_locked("unusable_sample");
        return std::nullopt;
    }
    const auto source = normalized_text(sample.value("price_source", Json()));
    const Json usable = sample.value("usable", Json());
    // A sample is refused as unusable just when the flag is a boolean false; a missing flag or one
    // of another type passes.
    if (!source || *source != "chart_quote" || sample.value("price", Json()).is_null() ||
        (usable.is_boolean() && !usable.get<bool>())) {
        Lock lock(mutex_);
        skip_locked("non_react_or_unusable_sample");
        return std::nullopt;
    }
    ObservationContext observation_context;
    observation_context.asset = expected_asset;
    observation_context.phase = phase;
    observation_context.provenance = "session_market_observer";
    auto observation = stream_.record(sample, observation_context);
    if (!observation) {
        Lock lock(mutex_);
        skip_locked("unusable_sample");
        return std::nullopt;
    }
    // Reached only by samples the stream has accepted. A failure here raises the read error count,
    // yet the observation is still returned and counted as a success.
    if (options_.market_stability_callback) {
        try {
            options_.market_stability_callback(sample);
        } catch (...) {
            Lock lock(mutex_);
            ++read_error_count_;
            add_error_locked(now, exception_type_name(std::current_exception()), "market_stability");
        }
    }
    Lock lock(mutex_);
    ++successful_sample_count_;
    last_success_ = now;
    return observation;
}

// Both values are read under one lock, so the reason belongs to the state it is returned with; two
// separate calls could straddle a change.
std::pair<std::string, std::optional<std::string>> SessionMarketObservationController::state_and_reason() const {
    Lock lock(mutex_);
    return {state_, suspension_reason_};
}

SessionMarketObserverDiagnostics SessionMarketObservationController::diagnostics() const {
    Lock lock(mutex_);
    SessionMarketObserverDiagnostics d;
    d.state = state_;
    d.session_id = session_id_;
    d.started_count = started_count_;
    d.stopped_count = stopped_count_;
    d.successful_sample_count = successful_sample_count_;
    d.skipped_sample_count = skipped_sample_count_;
    d.read_error_count = read_error_count_;
    auto busy = skip_counts_.find("driver_access_unavailable");
    // Derived from the skip counts, so there is no second counter to keep in step.
    d.lock_busy_skip_count = busy == skip_counts_.end() ? 0 : busy->second;
    d.skip_counts_by_reason = skip_counts_;
    d.suspended_for_higher_priority_work = state_ == "suspended";
    d.suspension_reason = suspension_reason_;
    d.sample_in_progress = sample_in_progress_;
    d.last_success_monotonic = last_success_;
    d.last_skip_reason = last_skip_reason_;
    d.errors = errors_;
    return d;
}

}  // namespace varnix
