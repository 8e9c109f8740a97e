// The observation bridge: the trading window's operations that tie it to passive market
// observation and to the two guards that act before an entry.
//
// - Guards and Confluence (observation_bridge.cpp): the five injected guard slots, the admission
//   test for chart quotes, the Confluence observation and context windows, the rolling Confluence
//   context, and whipsaw protection (assessment, transition report, cycle fields).
// - Session observation (observation_bridge_session.cpp): arming, suspending and stopping the
//   cooperative observer, the one suspension rule and the loop hook, comparison records and
//   read-prevented markers, quotes that other readers took, the authoritative asset and recovery
//   epochs, and special traces built from the stream instead of the page when it is dense enough.
// - Oscillate history (observation_bridge_oscillate.cpp): the next Oscillate direction's judgement
//   from the session's qualified recent price history.
// - Pause samples and conditions (observation_bridge_conditions.cpp): the payout-pause monitor's
//   quotes, and the market-condition queries over the stability monitor and the stream.
//
// Every operation takes the window first (ObservationWindow); the window binds them under these
// names. Records are nlohmann::ordered_json; "null" is a JSON null.
//
// Threads: the guard slots are written once when the program loads, before any worker exists, and
// only read afterwards, so they take no lock. The Confluence context changes only under the
// window's re-entrant `confluence_context_lock`. Nothing else here takes a lock of its own: the
// stream, the comparison collector, the observer and the stability monitor lock themselves. A
// busy driver-access lock skips a page read; nothing here waits for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "observation/observation_records.hpp"
#include "recovery/observation_window.hpp"
#include "trading/cycle/direction_window.hpp"
#include "trading/tradeworks/market_trace.hpp"
#include "trading/tradeworks/price_sampler.hpp"

namespace varnix {

class SettlementCycle;

// ---- Guard slots ----------------------------------------------------------------------------

using ObservationGuardTest = std::function<bool(ObservationWindow&)>;
using SpecialTraceSampler = std::function<nlohmann::ordered_json(BrowserSession&, const PriceSamplerOptions&)>;
using WhipsawGate = std::function<bool()>;

struct ObservationGuards {
    ObservationGuardTest has_unresolved_trade_reconciliation;
    ObservationGuardTest connection_stability_blocks_new_trades;
    SpecialTraceSampler sample_special_market_trace;
    WhipsawGate oscillate_whipsaw_protection_enabled;
    WhipsawGate slide_whipsaw_protection_enabled_callback;
};

// Replaces all five slots, in this order. Called once when the window module loads.
void configure_observation_guards(ObservationGuardTest has_unresolved_trade_reconciliation,
                                  ObservationGuardTest connection_stability_blocks_new_trades,
                                  SpecialTraceSampler sample_special_market_trace,
                                  WhipsawGate oscillate_whipsaw_protection_enabled,
                                  WhipsawGate slide_whipsaw_protection_enabled_callback);
const ObservationGuards& observation_guards();

// ---- Guards, Confluence context and whipsaw glue --------------------------------------------

inline constexpr double CONFLUENCE_OBSERVATION_DEFAULT_SECONDS = 6.0;
inline constexpr double CONFLUENCE_OBSERVATION_MIN_SECONDS = 3.0;
inline constexpr double CONFLUENCE_OBSERVATION_MAX_SECONDS = 30.0;

// A record whose price_source is "chart_quote", whose price is not null and whose usable is not false.
bool _is_admitted_chart_quote(const nlohmann::ordered_json& sample);
// The value as a real (`fallback` when absent or no number), clamped to [minimum, maximum].
double _confluence_number(const nlohmann::ordered_json& value, double fallback, double minimum, double maximum);

double get_confluence_observation_window(const ObservationWindow& window);
double get_confluence_context_window(const nlohmann::ordered_json& observation_seconds);
double get_whipsaw_trade_seconds(const ObservationWindow& window);
bool whipsaw_protection_is_enabled(const ObservationWindow& window);
// The disabled form ({enabled false, state and classification "disabled"}) or the enabled one:
// `enabled` true followed by the detector's assessment. A trace record is fed to the detector; null
// (or anything that is no record) reads its last assessment. Runs the transition report.
nlohmann::ordered_json assess_whipsaw_protection(ObservationWindow& window,
                                                 const nlohmann::ordered_json& price_trace = nullptr);
// The same over a trace as the special collection hands it back (its quotes read directly).
nlohmann::ordered_json assess_whipsaw_protection(ObservationWindow& window, const MarketTrace& price_trace);
void report_whipsaw_protection_transition(ObservationWindow& window, const nlohmann::ordered_json& assessment);
// Writes the eight whipsaw keys of a cycle record.
void apply_whipsaw_assessment_to_cycle(nlohmann::ordered_json& cycle, const nlohmann::ordered_json& assessment);
// Adds the trace's samples to the rolling context, trims it to the window and analyses it.
nlohmann::ordered_json update_confluence_context_trace(ObservationWindow& window,
                                                       const nlohmann::ordered_json& price_trace,
                                                       const nlohmann::ordered_json& context_window_seconds);
nlohmann::ordered_json update_confluence_context_trace(ObservationWindow& window, const MarketTrace& price_trace,
                                                       const nlohmann::ordered_json& context_window_seconds);
// The same body without the lock.
nlohmann::ordered_json _update_confluence_context_trace(ObservationWindow& window,
                                                        const nlohmann::ordered_json& price_trace,
                                                        const nlohmann::ordered_json& context_window_seconds);
nlohmann::ordered_json _update_confluence_context_trace(ObservationWindow& window, const MarketTrace& price_trace,
                                                        const nlohmann::ordered_json& context_window_seconds);

// ---- Session market observation control and evidence ----------------------------------------

// The named context values of a comparison record, exactly the collector's; absent = not given.
struct PriceSourceComparisonValues {
    std::optional<nlohmann::ordered_json> expected_asset = std::nullopt;
    std::optional<nlohmann::ordered_json> phase = std::nullopt;
    std::optional<nlohmann::ordered_json> provenance = std::nullopt;
    std::optional<nlohmann::ordered_json> trade_id = std::nullopt;
    std::optional<nlohmann::ordered_json> cycle_index = std::nullopt;
    std::optional<nlohmann::ordered_json> read_started_monotonic = std::nullopt;
    std::optional<nlohmann::ordered_json> read_completed_monotonic = std::nullopt;
    std::optional<nlohmann::ordered_json> read_started_at = std::nullopt;
    std::optional<nlohmann::ordered_json> read_completed_at = std::nullopt;
};

struct ReadPreventedValues {
    std::string phase = "suspended";
    std::string provenance = "session_market_observation_gate";
    nlohmann::ordered_json suspension_reason = nullptr;
    nlohmann::ordered_json ownership_state = nullptr;
    nlohmann::ordered_json view_state = nullptr;
    nlohmann::ordered_json expected_asset = nullptr;
    nlohmann::ordered_json trade_id = nullptr;
    nlohmann::ordered_json cycle_index = nullptr;
};

// The monitor's new snapshot (a monitor is created when the window has none).
nlohmann::ordered_json record_market_stability_sample(ObservationWindow& window, const nlohmann::ordered_json& sample);
// The stored record, or null; never throws.
nlohmann::ordered_json record_price_source_comparison(ObservationWindow& window,
                                                      const nlohmann::ordered_json& comparison,
                                                      const PriceSourceComparisonValues& values = {});
// Null outside a trade session; never reads the browser.
nlohmann::ordered_json record_price_source_read_prevented(ObservationWindow& window, const std::string& reason,
                                                          const ReadPreventedValues& values = {});
// The stored observation (as a record), or null; never throws.
nlohmann::ordered_json record_active_trade_session_observation(ObservationWindow& window,
                                                               const SettlementCycle* cycle,
                                                               const nlohmann::ordered_json& sample);
bool start_session_market_observation(ObservationWindow& window);
bool suspend_session_market_observation(ObservationWindow& window, const std::string& reason);
bool resume_session_market_observation(ObservationWindow& window);
nlohmann::ordered_json observe_session_market_if_due(ObservationWindow& window);
// The reused special trace over the stream's quotes, or null when the stream is not dense and
// fresh enough. Typed: its JSON record (one sample record per quote) is built only where a reader
// asks for it (`to_json`).
MarketTrace get_special_session_observation_trace(ObservationWindow& window,
                                                  const nlohmann::ordered_json& window_seconds,
                                                  const nlohmann::ordered_json& sample_interval);
nlohmann::ordered_json record_special_session_observation(ObservationWindow& window,
                                                          const nlohmann::ordered_json& sample,
                                                          std::string_view phase, std::string_view provenance);
// The reused trace when the stream allows, else the page sampler's record.
MarketTrace collect_special_market_trace(ObservationWindow& window, double window_seconds, double sample_interval,
                                         std::string_view phase, std::string_view provenance);
std::optional<std::string> session_market_observation_suspension_reason(ObservationWindow& window);
bool update_session_market_observation_state(ObservationWindow& window, bool collect = true);
bool stop_session_market_observation(ObservationWindow& window, const std::string& reason = "session_stopped");
nlohmann::ordered_json get_session_market_observation_diagnostics(ObservationWindow& window);
// The current epoch as a record, or null without a stream.
nlohmann::ordered_json set_session_market_observation_asset(ObservationWindow& window,
                                                            const nlohmann::ordered_json& asset_label,
                                                            const std::string& reason = "authoritative_asset_change");
nlohmann::ordered_json begin_session_market_observation_epoch(ObservationWindow& window, const std::string& reason,
                                                              const nlohmann::ordered_json& asset = nullptr);

// ---- Oscillate recent price-history windows --------------------------------------------------

struct OscillateWindowRequest {
    double anchor = 0.0;
    double preferred_lookback = 0.0;
    std::string trade_session_id;
    ObservationEpoch current_epoch;
    double expected_interval = 1.0;
    bool require_proportional_coverage = false;
};

OscillatePriceHistory get_oscillate_recent_price_history_trace(ObservationWindow& window, SettlementCycle& cycle);
// (trace or null, window result record).
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> _oscillate_window_analysis(
    ObservationWindow& window, const OscillateWindowRequest& request);
nlohmann::ordered_json _independent_price_history_samples(const std::vector<MarketObservation>& observations,
                                                          double minimum_spacing = 0.25);

// ---- Percentage-pause samples and market-condition queries ----------------------------------

nlohmann::ordered_json get_percentage_pause_session_sample(ObservationWindow& window);
void record_percentage_pause_market_sample(ObservationWindow& window, const nlohmann::ordered_json& sample);
void _record_percentage_pause_market_sample(ObservationWindow& window, const nlohmann::ordered_json& sample);
nlohmann::ordered_json get_market_stability_snapshot(ObservationWindow& window);
nlohmann::ordered_json get_current_market_condition(ObservationWindow& window,
                                                    const nlohmann::ordered_json& freshness_seconds = nullptr);
nlohmann::ordered_json get_market_stability_history(ObservationWindow& window);
nlohmann::ordered_json get_market_condition_at(ObservationWindow& window, const nlohmann::ordered_json& timestamp,
                                               const nlohmann::ordered_json& max_distance_seconds = nullptr);
nlohmann::ordered_json summarize_market_stability_window(ObservationWindow& window,
                                                         const nlohmann::ordered_json& start_timestamp,
                                                         const nlohmann::ordered_json& end_timestamp);

// ---- Binding ---------------------------------------------------------------------------------

// Fills the entry gate's and the next-direction policy's bridge operations with these, over
// `window` (which must outlive the operations).
void bind_observation_bridge_direction_operations(DirectionWindowOperations& operations, ObservationWindow& window);

}  // namespace varnix
