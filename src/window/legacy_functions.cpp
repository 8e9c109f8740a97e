/*
 * Checks typed numbers and profit limits, and polls for chart quotes until a stop signal is set.
 * Each pass of the loop asks the session supplier first, reads the chart itself when that gave
 * null, and hands a usable quote to the sample callback. The identity of the last quote handed on
 * keeps a repeat from being delivered twice. Direct reads, and passes that found the browser lock
 * busy, are also reported to the comparison callback.
 */
#include "window/legacy_functions.hpp"

#include <chrono>
#include <iostream>

#include "foundation/app_errors.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "platform/runtime_info.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"
#include "window/window_log.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

bool on_validate_number(const std::string& text) { return text.empty() || parse_float_text(text).has_value(); }

bool validate_profit(const std::string& text, std::optional<double> limit, const std::string& name,
                     const WarningCallback& warning) {
    if (text.empty()) return true;
    const auto value = parse_float_text(text);
    if (!value) return false;
    // A limit of 0 counts as no cap, like a missing one. A value equal to the cap passes: under
    // 5.0, 5 is accepted and 5.01 refused.
    if (limit && *limit != 0 && *value > *limit) {
        if (warning) {
            // The plans' caps are whole dollars and read as such ("$5").
            const bool whole = *limit == static_cast<double>(static_cast<long long>(*limit));
            // A cap of 5.0 equals its whole part and prints as 5, where std::to_string on the
            // double would print 5.000000.
            const std::string cap = whole ? std::to_string(static_cast<long long>(*limit)) : python_str(Json(*limit));
            warning("Invalid Input", name + " per session cannot be over $" + cap +
                                         " on this plan. Visit the link below for more info on Varnix plans and "
                                         "their features.");
        }
        return false;
    }
    return true;
}

std::optional<std::pair<std::string, std::string>> market_sample_identity(const Json& sample) {
    if (!sample.is_object()) return std::nullopt;
    const auto first = [&sample](std::initializer_list<const char*> keys) -> std::optional<Json> {
        for (const char* key : keys) {
            const auto found = sample.find(key);
            if (found != sample.end() && !found->is_null()) return *found;
        }
        return std::nullopt;
    };
    const auto time = first({"local_time", "captured_at", "capturedAt"});
    if (!time) return std::nullopt;
    const auto asset = first({"chart_symbol", "asset", "symbol"});
    // Without an asset the first part is empty, so such samples are told apart by time alone.
    return std::pair{asset ? python_str(*asset) : std::string(), python_str(*time)};
}

namespace {

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct ReadTimes {
    double started_monotonic;
    std::string started_at;
};

// The completion times are taken in here, so it has to be called as soon as the read ends.
void retain(const MarketMonitorOptions& options, const Json& sample, const Json& diagnostics, const ReadTimes& times) {
    if (!options.comparison_callback) return;
    try {
        ComparisonContext context;
        context.expected_asset = options.expected_asset;
        context.phase = "paused";
        context.provenance = "percentage_dialog_monitor";
        context.read_started_monotonic = times.started_monotonic;
        context.read_completed_monotonic = monotonic_now();
        context.read_started_at = times.started_at;
        context.read_completed_at = utc_now_iso();
        options.comparison_callback(comparison_from_sample(sample, diagnostics), context);
    } catch (...) {
        // A recorder's failure never stops the monitor.
    }
}

Json read_directly(BrowserSession* driver, const MarketMonitorOptions& options) {
    const ReadTimes times{monotonic_now(), utc_now_iso()};
    const Json expected = options.comparison_callback ? options.expected_asset : Json(nullptr);
    std::pair<Json, Json> answer;
    try {
        if (options.read_sample) {
            answer = options.read_sample(expected);
        } else if (driver != nullptr) {
            answer = read_chart_quote_sample_with_diagnostics(*driver, expected);
        }
    } catch (const std::exception& error) {
        // The failed read is recorded before the error goes on to the monitor loop.
        retain(options, nullptr,
               {{"result", "other_read_error"}, {"error_type", exception_type_name(error)}, {"error_message", error.what()}},
               times);
        throw;
    }
    Json diagnostics = answer.second;
    // A reader that gives no diagnostics gets them from its sample: no record is unavailable, a
    // price that is not null is readable, a record without one is null_price.
    if (!diagnostics.is_object()) {
        const Json& sample = answer.first;
        diagnostics = {{"result", !sample.is_object() ? "unavailable"
                                  : sample.contains("price") && !sample["price"].is_null() ? "readable"
                                                                                           : "null_price"}};
    }
    retain(options, answer.first, diagnostics, times);
    return answer.first;
}

// A missing `usable` key is accepted, but a missing price_source is not.
bool hand_on(const Json& sample) {
    if (!sample.is_object()) return false;
    const auto price = sample.find("price");
    if (price == sample.end() || price->is_null()) return false;
    if (const auto usable = sample.find("usable"); usable != sample.end() && *usable == false) return false;
    const auto source = sample.find("price_source");
    return source != sample.end() && *source == "chart_quote";
}

}  // namespace

void _monitor_market_data_until_stopped(BrowserSession* driver, StopSignal& stop,
                                        const std::function<void(const Json&)>& sample_callback,
                                        const MarketMonitorOptions& options) {
    if (!sample_callback) return;
    // The floor keeps an interval of 0 from making the loop spin: 0.0 becomes 0.05 s.
    const double interval = std::max(options.sample_interval, MARKET_MONITOR_MIN_INTERVAL_SECONDS);
    std::optional<std::pair<std::string, std::string>> last_consumed;
    while (!stop.is_set()) {
        try {
            Json sample = nullptr;
            bool supplier_repeat = false;
            if (options.session_sample_supplier) {
                sample = options.session_sample_supplier();
                const auto identity = market_sample_identity(sample);
                // A supplier that still shows the last quote handed on ends the pass without a
                // direct read. A sample without a time has no identity and is not taken for a
                // repeat.
                if (identity && identity == last_consumed) {
                    sample = nullptr;
                    supplier_repeat = true;
                }
            }
            if (!supplier_repeat && sample.is_null()) {
                if (options.driver_access_lock == nullptr) {
                    sample = read_directly(driver, options);
                } else if (options.driver_access_lock->try_lock()) {
                    try {
                        sample = read_directly(driver, options);
                    } catch (...) {
                        // Released on the failure path too, or the mutex would stay with this
                        // thread and shut the others out.
                        options.driver_access_lock->unlock();
                        throw;
                    }
                    options.driver_access_lock->unlock();
                } else {
                    // The pass does not wait for a lock held elsewhere: it records the gap, and
                    // the next pass tries again.
                    const ReadTimes now{monotonic_now(), utc_now_iso()};
                    retain(options, nullptr, {{"result", "driver_access_unavailable"}}, now);
                }
            }
            const auto identity = market_sample_identity(sample);
            // Compared again here because a direct read can return the quote the supplier gave
            // earlier.
            if (!(identity && identity == last_consumed) && hand_on(sample)) {
                sample_callback(sample);
                // Set only once the callback has returned, so a quote whose callback threw one of
                // the errors below is offered again.
                last_consumed = identity;
            }
        } catch (const std::invalid_argument& error) {
            window_log("DEBUG", std::string("Unable to collect a chart quote sample: ") + error.what());
        } catch (const nlohmann::json::exception& error) {
            window_log("DEBUG", std::string("Unable to collect a chart quote sample: ") + error.what());
        } catch (const BrowserAutomationError& error) {
            window_log("DEBUG", std::string("Unable to collect a chart quote sample: ") + error.what());
        }
        // Waiting on the signal instead of sleeping lets set() end the pause at once.
        stop.wait(interval);
    }
}

}  // namespace varnix
