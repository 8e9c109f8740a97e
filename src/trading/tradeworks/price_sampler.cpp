/*
 * Samples the chart price while a trade is open and returns the collected samples as one trace
 * with statistics and diagnostics. A run goes through a regular phase and a denser final window,
 * then makes one last attempt; every step reads through the given reader, classifies the outcome
 * and keeps or discards the sample. Everything happens on the caller's thread, and the time comes
 * from an injected clock. Failures of the reader and of the callbacks are recorded in the trace
 * and do not stop the sampling. An expected expiry, when given, is a hard limit: no read starts at
 * or after it, and a read that ends after it is not kept.
 */
#include "trading/tradeworks/price_sampler.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "foundation/record_fields.hpp"
#include "foundation/time_text.hpp"
#include "observation/price_source_comparison.hpp"
#include "platform/runtime_info.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"
#include "trading/tradeworks/price_trace_analysis.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// A usable read may complete this long after a window without an expiry and still count.
constexpr double kUnboundedWindowGrace = 0.05;
// A smaller limit from the caller is raised to this, so a limit of 5 works as 32.
constexpr long kMinimumRetentionLimit = 32;

json number_or_null(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// Two sums hold for a finished run: iterations equal price_read_attempts plus
// skipped_after_expiry, and the attempts equal the readable, null or unavailable, browser error
// and other error counts together. retained_active_observations counts samples when they are kept,
// including those a later halving drops.
struct Counts {
    std::int64_t iterations = 0;
    std::int64_t price_read_attempts = 0;
    std::int64_t readable_reads = 0;
    std::int64_t null_or_unavailable_reads = 0;
    std::int64_t browser_errors = 0;
    std::int64_t other_read_errors = 0;
    std::int64_t retained_active_observations = 0;
    std::int64_t asset_identity_rejections = 0;
    std::int64_t discarded_post_window_observations = 0;
    std::int64_t skipped_after_expiry = 0;

    json to_json() const {
        json record;
        record["iterations"] = iterations;
        record["price_read_attempts"] = price_read_attempts;
        record["readable_reads"] = readable_reads;
        record["null_or_unavailable_reads"] = null_or_unavailable_reads;
        record["browser_errors"] = browser_errors;
        record["other_read_errors"] = other_read_errors;
        record["retained_active_observations"] = retained_active_observations;
        record["asset_identity_rejections"] = asset_identity_rejections;
        record["discarded_post_window_observations"] = discarded_post_window_observations;
        record["skipped_after_expiry"] = skipped_after_expiry;
        return record;
    }
};

// One call's run state and its read step.
class SamplerRun {
public:
    // The reader, options and clock are held by reference and must outlive the run.
    SamplerRun(const PriceSampleReader& reader, const PriceSamplerOptions& options, const SamplerClock& clock)
        : reader_(reader), options_(options), clock_(clock) {
        started_at_ = clock_.monotonic();
        duration_ = std::max(0.0, options_.duration_seconds);
        final_window_ = std::min(duration_, std::max(0.0, options_.final_window_seconds));
        expiry_ = options_.expected_expiry_monotonic;
        // Without an expiry, a start at 100 with 60 s duration and a 5 s final window gives an
        // active deadline of 160 and a regular deadline of 155. With an expiry, the duration no
        // longer sets the end and only caps the final window.
        active_deadline_ = expiry_ ? *expiry_ : started_at_ + duration_;
        // When less time is left than the final window takes, the regular phase is empty: start
        // 100, expiry 103 and window 5 give max(100, 98) = 100.
        regular_deadline_ = std::max(started_at_, active_deadline_ - final_window_);
        // The lower bounds of 0.05 s and 0.01 s keep a zero or negative interval from turning the
        // loops into a busy spin.
        regular_pause_ = std::max(0.05, options_.sample_interval);
        final_pause_ = std::max(0.01, options_.final_sample_interval);
        if (options_.max_retained_samples) {
            retention_limit_ = std::max(kMinimumRetentionLimit, *options_.max_retained_samples);
        }
        diagnostics_capacity_ = static_cast<std::size_t>(std::max(1L, options_.max_diagnostics));
    }

    json run() {
        run_phase("regular", regular_deadline_, regular_pause_);
        run_phase("final_window", active_deadline_, final_pause_);
        // This attempt falls at or after the deadline unless sampling was stopped early. With an
        // expiry it is then only logged as skipped; without one it is a real read that counts if
        // it completes within the grace time.
        if (keep_sampling()) read_step("final");
        return build_trace();
    }

private:
    // Without a callback sampling goes on to the deadline. The callback is asked before each read,
    // so a stop takes effect after the current read and pause.
    bool keep_sampling() const { return !options_.keep_sampling || options_.keep_sampling(); }

    void run_phase(const char* phase, double deadline, double pause) {
        while (clock_.monotonic() < deadline && keep_sampling()) {
            read_step(phase);
            // The pause follows the read, so spacing is the read's own time plus the pause.
            const double left = deadline - clock_.monotonic();
            // Cutting the pause to the time left makes the phase end at its deadline: a pause of
            // 1.0 s with 0.3 s to go sleeps 0.3 s.
            if (left > 0) clock_.sleep(std::min(pause, left));
        }
    }

    void log(json entry) {
        // Once the log is full the later entries are dropped and the earliest stay; the counts go
        // on regardless.
        if (log_.size() < diagnostics_capacity_) log_.push_back(std::move(entry));
    }

    // No read took place, so start and completion carry the same time and the fields taken from a
    // sample are left out.
    void log_skip(std::int64_t iteration, const char* phase, double started) {
        json entry;
        entry["trade_id"] = options_.trade_id;
        entry["iteration"] = iteration;
        entry["phase"] = phase;
        entry["read_started_monotonic"] = started;
        entry["read_completed_monotonic"] = started;
        entry["read_duration_seconds"] = 0.0;
        entry["expected_expiry_monotonic"] = number_or_null(expiry_);
        entry["before_expiry"] = false;
        entry["result"] = "skipped_after_expiry";
        entry["retained"] = false;
        entry["discard_reason"] = "read_not_started_before_expected_expiry";
        log(std::move(entry));
    }

    // Reads once, through the lock when one is given; never throws.
    std::pair<json, json> read_once() {
        bool acquired = false;
        if (options_.driver_access_lock) {
            // Never waits for the lock. If another operation holds it, this step yields no sample
            // and is counted among the unavailable reads, so sampling cannot stall behind other
            // page work.
            acquired = options_.driver_access_lock->try_acquire();
            if (!acquired) return {nullptr, json{{"result", "driver_access_unavailable"}}};
        }
        std::pair<json, json> read;
        // Catching everything here is what guarantees that the release below is reached.
        try {
            read = reader_();
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            std::string message;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
            read = {nullptr, json{{"result", "other_read_error"},
                                  {"error_type", exception_type_name(error)},
                                  {"error_message", message}}};
        }
        // Released before anything else happens, also after a failed read.
        if (acquired) options_.driver_access_lock->release();
        return read;
    }

    // Any name not listed, such as "driver_access_unavailable", falls into the last group, which
    // keeps the four counts adding up to the attempts.
    void count_result(const std::string& result) {
        if (result == "readable") {
            ++counts_.readable_reads;
        } else if (result == "browser_error") {
            ++counts_.browser_errors;
        } else if (result == "other_read_error") {
            ++counts_.other_read_errors;
        } else {
            ++counts_.null_or_unavailable_reads;
        }
    }

    // Bounds memory while still covering the whole trade. At a limit of 32, the 33rd sample first
    // reduces the list to indices 0, 2, ... 30, which is 16 kept and 16 discarded, and is then
    // appended as the 17th. Older stretches therefore become sparser with each halving.
    void retain(json sample) {
        if (retention_limit_ && static_cast<long>(kept_.size()) >= *retention_limit_) {
            // Keep every other sample from the first: the entry price survives, the newest stays last.
            std::vector<json> halved;
            halved.reserve(kept_.size() / 2 + 1);
            for (std::size_t i = 0; i < kept_.size(); i += 2) halved.push_back(std::move(kept_[i]));
            discarded_sample_count_ += static_cast<std::int64_t>(kept_.size() - halved.size());
            ++decimation_count_;
            kept_ = std::move(halved);
        }
        kept_.push_back(std::move(sample));
        ++counts_.retained_active_observations;
    }

    // One attempt from start to log entry. The times are taken directly around the read, so the
    // work of the callbacks does not count towards the read's duration, though it does delay the
    // next read.
    void read_step(const char* phase) {
        const std::int64_t iteration = ++counts_.iterations;
        const double started = clock_.monotonic();
        const std::string started_at = clock_.utc_now_text();
        // Applies only with a known expiry; a start exactly at the expiry is already too late.
        if (expiry_ && started >= active_deadline_) {
            ++counts_.skipped_after_expiry;
            log_skip(iteration, phase, started);
            return;
        }
        ++counts_.price_read_attempts;
        if (!first_read_attempt_) first_read_attempt_ = started;

        auto [sample, diagnostics] = read_once();
        const double completed = clock_.monotonic();
        const std::string completed_at = clock_.utc_now_text();

        const json& result_value = record_field(diagnostics, "result");
        // A result that is not a string is treated as "unavailable".
        const std::string result = result_value.is_string() ? result_value.get<std::string>() : "unavailable";
        count_result(result);

        json comparison_error_type = nullptr;
        // Called for every attempt, also when the read failed or the sample will be discarded. An
        // exception leaves only its type name in the log.
        if (options_.comparison_callback) {
            try {
                SamplerComparisonContext context{options_.expected_asset, phase,        "active_trade_sampler",
                                                 options_.trade_id,       options_.cycle_index, started,
                                                 completed,               started_at,   completed_at};
                options_.comparison_callback(comparison_from_sample(sample, diagnostics), context);
            } catch (...) {
                comparison_error_type = exception_type_name(std::current_exception());
            }
        }

        const json& usable_flag = record_field(sample, "usable");
        // A sample without a `usable` flag passes; only an explicit false rejects it. It also
        // needs a price that is not null and "chart_quote" as its source.
        const bool usable = sample.is_object() && !record_field(sample, "price").is_null() &&
                            !(usable_flag.is_boolean() && !usable_flag.get<bool>()) &&
                            record_field(sample, "price_source") == "chart_quote";

        // Read what the log needs before the sample moves into the kept list.
        json entry;
        entry["trade_id"] = options_.trade_id;
        entry["iteration"] = iteration;
        entry["phase"] = phase;
        entry["read_started_monotonic"] = started;
        entry["read_completed_monotonic"] = completed;
        entry["read_started_at"] = started_at;
        entry["read_completed_at"] = completed_at;
        entry["read_duration_seconds"] = std::max(0.0, completed - started);
        entry["expected_expiry_monotonic"] = number_or_null(expiry_);
        // A read completing exactly at the expiry still counts as before it, in line with the
        // cutoff test below.
        entry["before_expiry"] = expiry_ ? completed <= active_deadline_ : true;
        entry["result"] = result;
        for (const char* key :
             {"active_tab_id", "price_source", "chart_symbol", "chart_symbol_canonical", "chart_identity_status"}) {
            entry[key] = record_field(sample, key);
        }

        bool retained = false;
        json discard_reason = nullptr;
        json callback_duration = nullptr;
        json callback_error_type = nullptr;
        json balance_read_duration = nullptr;
        if (usable) {
            ++raw_observation_count_;
            // With a deadline of 160 and no expiry, a read completed at 160.04 is kept and one at
            // 160.06 is discarded. With an expiry of 160, anything completed after 160 is
            // discarded.
            const double cutoff = expiry_ ? active_deadline_ : active_deadline_ + kUnboundedWindowGrace;
            if (completed > cutoff) {
                ++post_window_observation_count_;
                ++counts_.discarded_post_window_observations;
                discard_reason = "read_completed_after_expected_expiry";
            } else {
                retain(std::move(sample));
                retained = true;
                if (!first_retained_observation_) first_retained_observation_ = completed;
                // `sample` has been moved from, so everything further works on the kept one. The
                // reference stays valid because nothing is added to the list before the next step.
                json& kept = kept_.back();
                const double before = clock_.monotonic();
                if (options_.sample_callback) {
                    try {
                        options_.sample_callback(kept);
                    } catch (...) {
                        callback_error_type = exception_type_name(std::current_exception());
                    }
                }
                // Also measured when there is no callback, so a retained sample has a number here
                // and a discarded one has null.
                callback_duration = std::max(0.0, clock_.monotonic() - before);
                balance_read_duration = record_field(kept, "incremental_balance_read_duration_seconds");
            }
        } else if (sample.is_object()) {
            const json& status = record_field(sample, "chart_identity_status");
            // Identity is tested first, so a sample for the wrong chart is reported as such even
            // if its source is wrong too.
            if (status == "missing_chart_symbol" || status == "mismatch") {
                discard_reason = "asset_identity_rejected";
                ++counts_.asset_identity_rejections;
            } else if (record_field(sample, "price_source") != "chart_quote") {
                discard_reason = "non_react_price_observation";
            } else {
                discard_reason = "unusable_price_observation";
            }
        }
        // Late and rejected samples were not moved, so the field can still be read from them; a
        // retained one was handled above.
        if (!retained && sample.is_object()) {
            balance_read_duration = record_field(sample, "incremental_balance_read_duration_seconds");
        }

        entry["retained"] = retained;
        entry["discard_reason"] = discard_reason;
        entry["callback_duration_seconds"] = callback_duration;
        entry["callback_error_type"] = callback_error_type;
        entry["comparison_callback_error_type"] = comparison_error_type;
        entry["incremental_balance_read_duration_seconds"] = balance_read_duration;
        entry["error_type"] = record_field(diagnostics, "error_type");
        log(std::move(entry));
    }

    // Runs once at the end, because it moves the samples and the log out of the object.
    json build_trace() {
        json samples = json::array();
        samples.get_ref<json::array_t&>().reserve(kept_.size());
        for (json& sample : kept_) samples.push_back(std::move(sample));
        const std::size_t retained_count = kept_.size();
        kept_.clear();

        // The analysis supplies `samples`, `sample_count` and `statistically_usable`, which are
        // read back below, so it has to come before the other fields.
        json trace = analyze_price_trace_samples(std::move(samples));
        trace["raw_observation_count"] = raw_observation_count_;
        trace["retained_sample_count"] = retained_count;
        trace["sampling_source"] = options_.sampling_source;
        // Both sampling times are readings of the monotonic clock, not wall-clock times.
        trace["sampling_started_at"] = started_at_;
        trace["sampling_ended_at"] = clock_.monotonic();
        trace["expected_expiry_monotonic"] = number_or_null(expiry_);
        trace["first_price_read_attempt_monotonic"] = number_or_null(first_read_attempt_);
        trace["first_retained_observation_monotonic"] = number_or_null(first_retained_observation_);
        // These are the values in effect, after the lower bounds and the cap of the constructor.
        trace["configured_sample_interval_seconds"] = regular_pause_;
        trace["configured_final_sample_interval_seconds"] = final_pause_;
        trace["configured_final_window_seconds"] = final_window_;
        // This is the caller's own figure, before it is raised to the minimum.
        trace["retention_limit"] =
            options_.max_retained_samples ? json(*options_.max_retained_samples) : json(nullptr);
        trace["decimation_count"] = decimation_count_;
        trace["discarded_sample_count"] = discarded_sample_count_;
        trace["post_window_observation_count"] = post_window_observation_count_;
        trace["decimated"] = decimation_count_ > 0;
        trace["truncated"] = false;
        trace["sampling_diagnostics"] = std::move(log_);
        trace["sampling_diagnostic_counts"] = counts_.to_json();

        const auto count = trace["sample_count"].get<std::int64_t>();
        // Taken from the analysed count: none and a single observation have their own reasons, and
        // from two on the field is null.
        trace["unusable_reason"] = count == 0   ? json("no_readable_price_observation")
                                   : count == 1 ? json("only_one_readable_price_observation")
                                                : json(nullptr);
        trace["statistical_limit_reason"] =
            trace["statistically_usable"].get<bool>() ? json(nullptr) : json("insufficient_temporal_coverage");
        json meters = json::array();
        for (const json& sample : trace["samples"]) {
            const json& meter = record_field(sample, "market_meter");
            // Keeps numbers from 0 to 100 inclusive; samples without a numeric meter are passed
            // over, so this list can be shorter than `samples`.
            if (meter.is_number() && meter.get<double>() >= 0.0 && meter.get<double>() <= 100.0) {
                meters.push_back(meter);
            }
        }
        trace["market_meter_samples"] = std::move(meters);
        return trace;
    }

    const PriceSampleReader& reader_;
    const PriceSamplerOptions& options_;
    const SamplerClock& clock_;

    double started_at_ = 0.0;
    double duration_ = 0.0;
    double final_window_ = 0.0;
    std::optional<double> expiry_;
    double active_deadline_ = 0.0;
    double regular_deadline_ = 0.0;
    double regular_pause_ = 1.0;
    double final_pause_ = 0.05;
    std::optional<long> retention_limit_;
    std::size_t diagnostics_capacity_ = 256;

    std::vector<json> kept_;
    std::int64_t raw_observation_count_ = 0;
    std::int64_t decimation_count_ = 0;
    std::int64_t discarded_sample_count_ = 0;
    std::int64_t post_window_observation_count_ = 0;
    std::optional<double> first_read_attempt_;
    std::optional<double> first_retained_observation_;
    // Starts as an empty array, not null, so a run without entries still reports a list.
    json log_ = json::array();
    Counts counts_;
};

}  // namespace

// The clock for real runs; a caller can pass its own functions instead to control time and
// sleeping.
SamplerClock SamplerClock::system() {
    return SamplerClock{
        [] { return monotonic_seconds(); },
        [](double seconds) {
            if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        },
        [] { return utc_now_iso(); },
    };
}

json sample_price_and_market_meter_during_trade(const PriceSampleReader& reader, const PriceSamplerOptions& options,
                                                const SamplerClock& clock) {
    SamplerRun run(reader, options, clock);
    return run.run();
}

json sample_price_and_market_meter_during_trade(BrowserSession& driver, const PriceSamplerOptions& options,
                                                const SamplerClock& clock) {
    // The captures by reference are sound because the reader is used only within this call. Each
    // read asks for the expected asset, the same one the comparison context carries.
    const PriceSampleReader reader = [&driver, &options] {
        return read_chart_quote_sample_with_diagnostics(driver, options.expected_asset);
    };
    return sample_price_and_market_meter_during_trade(reader, options, clock);
}

}  // namespace varnix
