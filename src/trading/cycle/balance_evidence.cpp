/*
 * Decides which account balances can be relied on around a trade and records the evidence on the
 * cycle. Before placement it settles the starting balance, from the trusted chain endpoint or from
 * repeated page reads, then the payout, the expected balances and the pre-placement snapshot.
 * After placement, incremental readings are assessed for stability, classified against the stake
 * and checked for integrity. A verified final balance becomes the endpoint the next trade
 * inherits. The window carries the endpoint and the previous trade's identity from trade to trade,
 * while the cycle holds what belongs to one trade. Once a trade is submitted, the pre-trade steps
 * project its fixed identity instead of computing values again.
 */
#include "trading/cycle/balance_evidence.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "foundation/app_errors.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"
#include "trading/cycle/direction_window.hpp"
#include "trading/cycle/settlement_support.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/stake_arithmetic.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

using settlement_support::append_newest;
using settlement_support::cents_or_null;
using settlement_support::log_event;
using settlement_support::monotonic;
using settlement_support::number_of;
using settlement_support::perf_counter;
using settlement_support::sleep_for;

// Amounts are brought to two decimals before they are stored or compared, so binary floating-point
// residue does not count as a balance change.
double cents(double value) { return python_round(value, 2); }

// Picks the phase a log entry is filed under: without_cycle when there is no cycle, the cycle's
// own phase when it is a non-empty string, and fallback otherwise.
std::string cycle_phase(const SettlementCycle* cycle, const char* fallback, const char* without_cycle) {
    if (!cycle) return without_cycle;
    const Json phase = cycle->get("phase");
    if (phase.is_string() && !phase.get<std::string>().empty()) return phase.get<std::string>();
    return fallback;
}

bool submitted(const SettlementCycle& cycle) { return cycle.submitted_trade_identity() != nullptr; }

// The valid field must be JSON true itself, not merely truthy, and the balance must be usable as a
// number. Callers may dereference the number after this returns true.
bool valid_endpoint(const Json& endpoint) {
    return endpoint.is_object() && record_value(endpoint, "valid") == true &&
           number_of(record_value(endpoint, "balance")).has_value();
}

// The panel's configuration, or null when the page could not be read.
Json read_configuration(BalanceWindow& window) {
    // Only the two browser error types turn into null. Anything else, such as an error for an
    // operation that was not supplied, passes on to the caller.
    try {
        return window_operation(window.operations.read_trade_configuration_state, "read_trade_configuration_state")(
            PANEL_CONFIGURATION_TIMEOUT_SECONDS);
    } catch (const BrowserAutomationError&) {
        return nullptr;
    } catch (const BrowserSessionError&) {
        return nullptr;
    }
}

// `key` of the record, or `other` when the record has no `key` at all.
Json key_or(const Json& record, const char* key, const char* other) {
    if (!record.is_object()) return nullptr;
    // A key that is present but null is returned as null and does not fall through to other. The
    // second name serves records that lack the first name altogether.
    if (record.contains(key)) return record.at(key);
    return record_value(record, other);
}

BalanceObservationOptions observation_options(const Json& stable, std::optional<double> at, double tolerance) {
    BalanceObservationOptions options;
    options.stable = stable;
    options.observed_monotonic = at;
    options.tolerance = tolerance;
    return options;
}

// Has the fields needed to report a series with no usable reading, so callers can look at stable
// without first checking for null.
Json unavailable_stabilization() {
    return Json{{"stable", false}, {"reason", "balance_samples_unavailable"}, {"sample_count", 0}};
}

Json sample_evidence(const Json& balance, bool stable, int read_count, const Json& readings, const Json& times,
                     const Json& stabilization) {
    return Json{{"balance", balance},   {"stable", stable},     {"read_count", read_count},
                {"readings", readings}, {"sampled_at", times}, {"stabilization", stabilization}};
}

}  // namespace

// Reads the balance until the series is judged stable or the time runs out. The result has the
// same shape either way, and stable tells the two apart. An unstable result still carries the last
// usable balance, or null if no read gave one, so callers must check stable before trusting the
// number.
Json collect_broker_balance_evidence(BalanceWindow& window, double timeout_seconds, double poll_interval,
                                     int stable_read_count, double tolerance, double minimum_stable_seconds) {
    const auto& read = window_operation(window.operations.read_account_balance, "read_account_balance");
    // A negative timeout counts as zero. The deadline is tested after a read, so even then the
    // balance is read once.
    const double deadline = perf_counter(window) + std::max(0.0, timeout_seconds);
    // The floor stops a zero or very small poll interval from turning the loop into a busy wait on
    // the page.
    const double pause = std::max(poll_interval, BALANCE_SAMPLE_MIN_POLL_SECONDS);
    Json readings = Json::array();
    Json times = Json::array();
    Json last = nullptr;
    Json stabilization = unavailable_stabilization();
    int read_count = 0;
    for (;;) {
        const std::optional<double> value = read(BALANCE_READER_TIMEOUT_SECONDS, BALANCE_READER_RETRIES);
        ++read_count;
        // A missing or non-finite read counts in read_count but stays out of the series, so
        // read_count can exceed the number of readings. It does not restart the series either.
        if (value && std::isfinite(*value)) {
            last = cents(*value);
            readings.push_back(last);
            times.push_back(perf_counter(window));
            // The whole series is assessed again after each usable reading, with readings and
            // times matching index for index. Both arrays must therefore always be appended to
            // together.
            stabilization =
                assess_balance_stabilization(readings, times, tolerance, stable_read_count, minimum_stable_seconds);
            if (record_value(stabilization, "stable") == true) {
                return sample_evidence(last, true, read_count, readings, times, stabilization);
            }
        }
        const double now = perf_counter(window);
        if (now >= deadline) return sample_evidence(last, false, read_count, readings, times, stabilization);
        // The last sleep is cut to the time left. With a pause of 0.5 s and 0.2 s remaining it
        // sleeps 0.2 s, and one final read follows at the deadline.
        sleep_for(window, std::min(pause, deadline - now));
    }
}

// Sets the session's starting balance only from a stable sample. Otherwise the window is left as
// it was, and the returned sample lets the caller see why.
Json establish_initial_session_balance(BalanceWindow& window) {
    Json sample = collect_broker_balance_evidence(window);
    const auto value = number_of(sample["balance"]);
    if (sample["stable"] == true && value) {
        window.starting_balance = cents(*value);
        char text[64];
        // Fixed two-decimal text, so 100.5 becomes "100.50" in the window's balance field.
        std::snprintf(text, sizeof text, "%.2f", *window.starting_balance);
        window.balance = text;
        establish_trusted_balance_chain(window, *window.starting_balance, nullptr, "initial_session_stable_broker_read");
    }
    return sample;
}

// Makes a balance the new trusted endpoint on the window and, when a cycle is given, on the cycle
// as well. If no endpoint can be built from the balance, nothing is written and an earlier
// endpoint stays in force, so an empty result does not mean the chain was invalidated.
std::optional<Json> establish_trusted_balance_chain(BalanceWindow& window, const Json& balance, SettlementCycle* cycle,
                                                    const std::string& provenance) {
    const Json cycle_id = cycle ? submitted_value(*cycle, "trade_id") : Json(nullptr);
    auto endpoint = new_trusted_balance_chain_endpoint(balance, provenance, cycle_id, integrity_now());
    if (!endpoint) return std::nullopt;
    window.trusted_balance_chain_endpoint = *endpoint;
    if (cycle) cycle->set("balance_chain_endpoint", *endpoint);
    log_event(window, "trusted_balance_chain_established", cycle_phase(cycle, "place_trade", "trading_loop"),
              Json{{"endpoint", *endpoint}});
    return endpoint;
}

// Marks the current endpoint invalid instead of deleting it. The record that remains lets a later
// pre-trade read tell re-establishing a chain from starting the first one.
bool invalidate_trusted_balance_chain(BalanceWindow& window, const std::string& reason, SettlementCycle* cycle) {
    const Json& current = window.trusted_balance_chain_endpoint;
    // An endpoint that is absent or already invalid is left alone, so repeated calls keep the
    // first reason and log no further warnings.
    if (!current.is_object() || record_value(current, "valid") != true) return false;
    // Calls the overload that works on an endpoint record. The result is complete before the
    // assignment below, which matters because current refers to the very field being replaced.
    Json invalidated = invalidate_trusted_balance_chain(current, reason);
    window.trusted_balance_chain_endpoint = invalidated;
    if (cycle) cycle->set("balance_chain_invalidated", invalidated);
    log_event(window, "trusted_balance_chain_invalidated", cycle_phase(cycle, "trade_reconciliation", "trading_loop"),
              Json{{"reason", reason}, {"endpoint", invalidated}}, "WARNING");
    return true;
}

// After a refresh the chain must be anchored again by a fresh stable read. True means the cycle
// may go on, including when no re-establishment was required. False means a balance wait has begun
// and the requirement flag still stands, so a later call samples again.
bool reestablish_trusted_balance_chain_after_refresh(BalanceWindow& window, SettlementCycle& cycle, double tolerance) {
    if (!truthy(cycle.get("chain_endpoint_reestablishment_required"))) return true;
    const Json sample = collect_broker_balance_evidence(window, BALANCE_SAMPLE_TIMEOUT_SECONDS,
                                                        BALANCE_SAMPLE_POLL_SECONDS, BALANCE_STABLE_READ_COUNT,
                                                        tolerance);
    std::optional<Json> endpoint;
    // An unstable sample leaves endpoint empty and takes the same waiting path as a stable sample
    // from which no endpoint could be built.
    if (sample["stable"] == true && number_of(sample["balance"])) {
        endpoint = establish_trusted_balance_chain(window, sample["balance"], &cycle, "post_refresh_current_broker_read");
    }
    if (endpoint) {
        cycle.set("chain_endpoint_reestablishment_required", false);
        cycle.set("chain_endpoint_balance", cents_or_null(sample["balance"]));
        cycle.set("chain_endpoint_reestablished_at", integrity_now());
        cycle.set("final_balance_status", "current_chain_endpoint_reestablished");
        cycle.set("broker_balance_reconciliation", "current_chain_endpoint_reestablished");
        cycle.set("reconciliation_wait_reason", nullptr);
        // Undoes what the waiting path below sets: the pending flag, the held cycle and the wait
        // itself. A new field set on one path needs its counterpart on the other.
        window.is_balance_reconciliation_pending = false;
        window.pending_broker_settlement_cycle.reset();
        window_operation(window.operations.clear_balance_reconciliation_wait, "clear_balance_reconciliation_wait")();
        log_event(window, "trusted_balance_chain_reestablished_after_refresh", cycle_phase(&cycle, "place_trade", ""),
                  Json{{"trade_id", submitted_value(cycle, "trade_id")},
                       {"balance", sample["balance"]},
                       {"evidence", sample}});
        return true;
    }
    // The window is marked pending and given the cycle before the wait operation starts, so that
    // operation already finds both in place.
    window.is_balance_reconciliation_pending = true;
    window.pending_broker_settlement_cycle = cycle;
    cycle.set("broker_balance_reconciliation", "chain_endpoint_reestablishment_pending");
    cycle.set("reconciliation_wait_reason", CHAIN_REESTABLISHMENT_WAIT_REASON);
    window_operation(window.operations.begin_balance_reconciliation_wait, "begin_balance_reconciliation_wait")(cycle);
    return false;
}

// Stores the reconciled trade as the one before the next trade, for use as its history baseline,
// and extends the trusted chain when the final balance is trusted. False does not mean nothing was
// stored: the identity is also replaced when the balance is untrusted, null or rejected as an
// endpoint.
bool preserve_previous_reconciled_trade_identity(BalanceWindow& window, SettlementCycle& cycle) {
    if (!truthy(cycle.get("result_verified"))) return false;
    const Json controller = cycle.get("settlement_controller");
    const Json result = cycle.get("trade_result");
    // Chooses by truthiness, so an empty string or empty object gives way to the second source
    // just as null does.
    auto first_of = [](const Json& a, const Json& b) { return truthy(a) ? a : b; };

    Json session_id = cycle.get("trade_session_id");
    // Cycles without a session id of their own take the window's, so the next trade's session
    // comparison has something to match.
    if (session_id.is_null() && window.trade_session_id) session_id = *window.trade_session_id;
    const Json& previous = window.previous_reconciled_trade_identity;
    Json last_card = nullptr;
    // The last attributed closed card carries over only within one session. A null session id
    // never matches, so a card cannot pass between two trades whose sessions are both unknown.
    if (previous.is_object() && !session_id.is_null() && record_value(previous, "trade_session_id") == session_id) {
        last_card = record_value(previous, "last_attributed_closed_card");
    }
    const Json history_row = first_of(record_value(result, "history_latest"), record_value(controller, "history_latest"));
    Json attributes = record_value(history_row, "attributes");
    // Attributes are stored as an object even when the history row has none.
    if (!attributes.is_object()) attributes = Json::object();
    const bool trusted = truthy(cycle.get("final_balance_trusted"));
    const Json final_balance = cycle.get("actual_final_balance");
    // The cycle's outcome comes first, and the trade result fills in only when that one is null.
    Json outcome = cycle.get("outcome");
    if (outcome.is_null()) outcome = record_value(result, "outcome");

    // The new record is built in full before it is assigned. last_card was taken out earlier as
    // its own value, so replacing the record that previous refers to does not lose it.
    window.previous_reconciled_trade_identity = Json{
        {"trade_session_id", session_id},
        {"trade_id", submitted_value(cycle, "trade_id")},
        {"last_attributed_closed_card", last_card},
        {"fingerprint", first_of(record_value(controller, "history_latest_fingerprint"),
                                 first_of(record_value(result, "history_latest_fingerprint"),
                                          record_value(result, "fingerprint")))},
        {"closed_card_fingerprint",
         first_of(record_value(controller, "closed_card_fingerprint"), record_value(result, "closed_card_fingerprint"))},
        {"attributes", attributes},
        {"row_text", record_value(history_row, "row_text")},
        {"reconciled_at", integrity_now()},
        {"outcome", outcome},
        {"pre_trade_balance", submitted_value(cycle, "pre_trade_balance")},
        {"final_balance", trusted ? final_balance : Json(nullptr)}};
    // An untrusted final balance was stored as null above, and here it also stops the chain from
    // being extended.
    if (!trusted || final_balance.is_null()) return false;
    return establish_trusted_balance_chain(window, final_balance, &cycle, "verified_final_balance").has_value();
}

// Fixes the payout rate for this trade before placement. It tries the configuration passed in, or
// a fresh panel read when none was passed, and then the separate payout reader. If neither gives a
// number, the payout is stored as null with source "unavailable" and logged as a warning.
Json capture_pre_trade_payout_percentage(BalanceWindow& window, SettlementCycle& cycle,
                                         const std::optional<Json>& configuration) {
    if (submitted(cycle)) {
        project_submitted_trade(cycle);
        return submitted_value(cycle, "payout_percentage");
    }
    // A configuration passed in as JSON null still counts as given. The panel is not read a second
    // time, and the payout reader is asked instead.
    const Json panel = configuration ? *configuration : read_configuration(window);
    Json payout = panel.is_object() ? key_or(panel, "payout_percentage", "trade_percent") : Json(nullptr);
    // The payout reader is asked only when the panel gave no payout.
    if (!number_of(payout)) {
        // Clears a value that is present but not numeric, so that it cannot be stored as the
        // payout if the reader fails too.
        payout = nullptr;
        const auto read = window_operation(window.operations.read_broker_payout_percentage,
                                           "read_broker_payout_percentage")(PANEL_CONFIGURATION_TIMEOUT_SECONDS,
                                                                            PAYOUT_READER_RETRIES);
        if (read && std::isfinite(*read)) payout = *read;
    }
    cycle.set("payout_percentage", payout);
    cycle.set("placement_payout_percentage", payout);
    cycle.set("payout_percentage_source", payout.is_null() ? "unavailable" : "active_trading_panel");
    cycle.set("payout_percentage_captured_at", integrity_now());
    // The expected win balance and profit depend on the payout, so they are worked out again as
    // soon as it changes.
    refresh_expected_balance_lifecycle(window, cycle);
    log_event(window, "trade_payout_percentage_captured", "place_trade",
              Json{{"trade_id", submitted_value(cycle, "trade_id")},
                   {"payout_percentage", payout},
                   {"source", cycle.get("payout_percentage_source")},
                   {"session_trade_percent", window.trade_percent}},
              payout.is_null() ? "WARNING" : "INFO");
    return payout;
}

// Derives the balances each outcome should lead to. With a starting balance of 100.00, a stake of
// 10.00 and a profit of 8.50, it stores 90.00 after placement and for a loss, 100.00 for a draw
// and 108.50 for a win.
bool refresh_expected_balance_lifecycle(BalanceWindow& window, SettlementCycle& cycle) {
    if (submitted(cycle)) {
        project_submitted_trade(cycle);
        return true;
    }
    Json payout = cycle.get("payout_percentage");
    // The session's percentage stands in only until the evidence snapshot is taken. After that, a
    // null payout stays unknown, so the expectations cannot come to rest on a rate the snapshot
    // does not hold.
    if (payout.is_null() && cycle.get("trade_evidence_snapshot").is_null()) payout = window.trade_percent;
    const auto stake = number_of(submitted_value(cycle, "placed_amount"));
    const auto b0 = number_of(cycle.get("pre_trade_balance"));
    const auto rate = number_of(payout);
    // With any of the three inputs missing nothing is written, so expectations from an earlier
    // call remain on the cycle.
    if (!stake || !b0 || !rate) return false;
    const double placed = cents(*stake);
    const double start = cents(*b0);
    const double profit = cents(calculate_profit(placed, *rate));
    cycle.set("expected_post_placement_balance", cents(start - placed));
    cycle.set("expected_loss_balance", cents(start - placed));
    cycle.set("expected_draw_balance", start);
    cycle.set("expected_win_balance", cents(start + profit));
    cycle.set("expected_trade_profit", profit);
    return true;
}

// Gives the trade its starting balance from the first source that has one: a value already on the
// cycle, then the valid chain endpoint without touching the page, then a sampled read. The result
// has the fields of a sample in each case, so callers need not know which source was used.
Json capture_pre_trade_balance(BalanceWindow& window, SettlementCycle& cycle, double tolerance) {
    const Json held = cycle.get("pre_trade_balance");
    if (!held.is_null()) {
        // A held balance is returned without a new read, so repeated calls keep one starting
        // point. It is reported stable only when its status is "stable"; an inherited one, whose
        // status is "trusted_chain", comes back here as not stable.
        return Json{{"balance", held},
                    {"stable", cycle.get("pre_trade_balance_status") == "stable"},
                    {"read_count", cycle.get("pre_trade_balance_read_count", 0)},
                    {"readings", cycle.get("pre_trade_balance_readings", Json::array())},
                    {"sampled_at", Json::array()},
                    {"stabilization", nullptr}};
    }
    const Json trade_id = submitted_value(cycle, "trade_id");
    const Json endpoint = window.trusted_balance_chain_endpoint;
    if (valid_endpoint(endpoint)) {
        const double balance = cents(*number_of(endpoint["balance"]));
        cycle.set("pre_trade_balance", balance);
        cycle.set("pre_trade_balance_status", "trusted_chain");
        // Zero reads marks the balance as inherited, although the readings list still holds that
        // one value.
        cycle.set("pre_trade_balance_read_count", 0);
        cycle.set("pre_trade_balance_readings", Json::array({balance}));
        cycle.set("pre_trade_balance_source", "trusted_balance_chain");
        cycle.set("balance_chain_endpoint", endpoint);
        // Must come before the observation is recorded. record_trade_balance_observation drops a
        // balance when the expected post-placement balance has no number, and this call is what
        // works that out.
        refresh_expected_balance_lifecycle(window, cycle);
        record_trade_balance_observation(window, cycle, balance, "pre_trade_chain",
                                         observation_options(true, std::nullopt, tolerance));
        log_event(window, "pre_trade_balance_inherited", "place_trade",
                  Json{{"trade_id", trade_id}, {"balance", balance}, {"endpoint", endpoint}});
        Json sample = sample_evidence(balance, true, 0, Json::array({balance}), Json::array(), nullptr);
        sample["source"] = "trusted_balance_chain";
        return sample;
    }
    const Json sample = collect_broker_balance_evidence(window, BALANCE_SAMPLE_TIMEOUT_SECONDS,
                                                        BALANCE_SAMPLE_POLL_SECONDS, BALANCE_STABLE_READ_COUNT,
                                                        tolerance);
    const bool stable = sample["stable"] == true;
    const Json balance = sample["balance"];
    // A transient balance is stored too, and a later call then returns it as held. If no read
    // succeeded the stored value is null, so the next call samples again.
    cycle.set("pre_trade_balance", balance);
    cycle.set("pre_trade_balance_status", stable ? "stable" : "transient");
    cycle.set("pre_trade_balance_read_count", sample["read_count"]);
    cycle.set("pre_trade_balance_readings", sample["readings"]);
    cycle.set("pre_trade_balance_source", "stable_broker_read");
    refresh_expected_balance_lifecycle(window, cycle);
    // Without a usable balance there is nothing to observe or trust, and what remains is the
    // warning logged below.
    if (!balance.is_null()) {
        record_trade_balance_observation(window, cycle, balance, "pre_trade",
                                         observation_options(stable, std::nullopt, tolerance));
        if (stable) {
            // An endpoint that is still an object here has failed the validity check above, so
            // this read restores a broken chain. No object means the chain starts with this read.
            const char* provenance = endpoint.is_object() ? "reestablished_after_invalidation" : "initial_broker_read";
            establish_trusted_balance_chain(window, balance, &cycle, provenance);
        }
    }
    log_event(window, "pre_trade_balance_captured", "place_trade",
              Json{{"trade_id", trade_id}, {"balance", balance}, {"evidence", sample}},
              stable && !balance.is_null() ? "INFO" : "WARNING");
    return sample;
}

// Freezes what is known just before placement and grades it. True means the snapshot has no
// issues, or that the trade was already submitted. False leaves the integrity state pending with
// the issues listed, and the snapshot is still stored.
bool capture_pre_placement_snapshot(BalanceWindow& window, SettlementCycle& cycle) {
    if (submitted(cycle)) {
        project_submitted_trade(cycle);
        return true;
    }
    Json configuration = cycle.get("active_configuration_before");
    if (!configuration.is_object()) {
        // The reading is kept on the cycle because validate_post_placement_trade_integrity later
        // compares it with the panel's state after placement.
        configuration = read_configuration(window);
        cycle.set("active_configuration_before", configuration);
    }
    // Has to run before the snapshot is stored: it supplies the snapshot's payout, and once a
    // snapshot exists the expectations no longer fall back to the session's percentage. Passing
    // the configuration avoids another panel read.
    if (cycle.get("payout_percentage").is_null()) capture_pre_trade_payout_percentage(window, cycle, configuration);
    PrePlacementSnapshotInput input;
    // Each of the two configuration fields may come under either of two names; the first name is
    // used whenever it is present.
    input.asset = key_or(configuration, "asset", "pair");
    input.direction = submitted_value(cycle, "direction");
    input.stake = submitted_value(cycle, "placed_amount");
    input.expiry = key_or(configuration, "expiry", "trade_time_text");
    input.payout_percentage = cycle.get("payout_percentage");
    input.broker_balance = cycle.get("pre_trade_balance");
    input.history_baseline = cycle.get("history_baseline");
    const Json snapshot = build_pre_placement_snapshot(input);
    cycle.set("trade_evidence_snapshot", snapshot);
    const std::vector<std::string> issues = pre_placement_snapshot_issues(snapshot);
    const bool complete = issues.empty();
    const Json integrity{{"state", complete ? INTEGRITY_STATE_COHERENT : INTEGRITY_STATE_PENDING},
                         {"reason", complete ? Json(nullptr) : Json("pre_placement_snapshot_incomplete")},
                         {"issues", issues}};
    cycle.set("trade_integrity", integrity);
    cycle.set("trade_integrity_state", integrity["state"]);
    cycle.set("trade_integrity_reason", integrity["reason"]);
    return complete;
}

// Chooses what the new trade's history is measured against. The previous reconciled trade is
// preferred over the page's own baseline, which is never accepted as available.
Json history_baseline_from_previous_reconciled_trade(const BalanceWindow& window, const SettlementCycle& cycle,
                                                     const Json& page_baseline) {
    const Json& previous = window.previous_reconciled_trade_identity;
    const Json trade_id = record_value(previous, "trade_id");
    // The previous trade counts only within the same session, with a known id, with no
    // reconciliation paused or pending, and when it is not the current trade itself. Dropping the
    // last test would let a trade serve as its own baseline.
    const bool usable = previous.is_object() && window.trade_session_id &&
                        record_value(previous, "trade_session_id") == *window.trade_session_id && truthy(trade_id) &&
                        !window.is_trade_reconciliation_paused && !window.pending_trade_reconciliation_cycle &&
                        trade_id != submitted_value(cycle, "trade_id");
    if (usable) {
        Json attributes = record_value(previous, "attributes");
        if (!attributes.is_object()) attributes = Json::object();
        // A previous trade without a fingerprint still becomes the baseline's source but is marked
        // unavailable, so readers must check available and not just source.
        return Json{{"available", truthy(record_value(previous, "fingerprint"))},
                    {"fingerprint", record_value(previous, "fingerprint")},
                    {"source", "PREVIOUS_RECONCILED_TRADE"},
                    {"reconstructed", true},
                    {"internal_record", previous},
                    {"reconciled_trade_id", trade_id},
                    {"reconciled_at", record_value(previous, "reconciled_at")},
                    {"attributes", attributes},
                    {"row_text", record_value(previous, "row_text")}};
    }
    // The page's fields are kept for inspection, while the three below override whatever
    // availability and source it claimed.
    Json baseline = page_baseline.is_object() ? page_baseline : Json::object();
    baseline["available"] = false;
    baseline["source"] = "UNAVAILABLE";
    baseline["fallback_rejected"] = true;
    return baseline;
}

// Adds one reading to the post-placement series, if there is one, and assesses the series again.
// Until the series is stable it only updates the readings; a stable series, or finalize, goes on
// to classification, acceptance and validation. A call without a balance and with finalize set
// closes the series with the readings it already has.
Json record_incremental_post_placement_balance(BalanceWindow& window, SettlementCycle& cycle,
                                               std::optional<double> balance, std::optional<double> observed_at,
                                               double tolerance, bool finalize) {
    // The section must already be on the cycle. Without it nothing is recorded and null is
    // returned.
    auto collection = cycle.section("post_placement_balance_collection");
    if (!collection) return nullptr;
    Json readings = collection->get("readings", Json::array());
    Json times = collection->get("sampled_at", Json::array());
    // A stored value of the wrong type is replaced by an empty list, since appending to it would
    // throw.
    if (!readings.is_array()) readings = Json::array();
    if (!times.is_array()) times = Json::array();
    // Starts from the stored balance, so a call without a usable reading keeps the last one
    // instead of clearing it.
    Json actual = cycle.get("actual_post_placement_balance");
    if (balance && std::isfinite(*balance)) {
        actual = cents(*balance);
        readings.push_back(actual);
        times.push_back(observed_at ? *observed_at : monotonic(window));
        collection->set("readings", readings);
        collection->set("sampled_at", times);
    }
    const Json stabilization = readings.empty()
                                   ? unavailable_stabilization()
                                   : assess_balance_stabilization(readings, times, tolerance, BALANCE_STABLE_READ_COUNT,
                                                                  BALANCE_MINIMUM_STABLE_SECONDS);
    const bool stable = record_value(stabilization, "stable") == true;
    collection->set("stable", stable);
    collection->set("stabilization", stabilization);
    cycle.set("actual_post_placement_balance", actual);
    // Copies the series onto the cycle's own fields, so these and the collection section must be
    // updated together.
    cycle.set("post_placement_balance_read_count", readings.size());
    cycle.set("post_placement_balance_readings", readings);
    cycle.set("post_placement_balance_sampled_at", times);
    cycle.set("post_placement_balance_stabilization", stabilization);
    // Leaves before classification, so a balance that is still moving does not settle the
    // placement status too early.
    if (!stable && !finalize) return collection->snapshot();

    const Json classification = classify_post_placement_balance(
        cycle.get("pre_trade_balance"), submitted_value(cycle, "placed_amount"), actual, stable, tolerance);
    cycle.set("post_placement_balance_status", classification["status"]);
    cycle.set("post_placement_balance_evidence", classification);
    // Assessed after the classification has been stored on the cycle, because the assessment takes
    // the cycle as its input.
    const Json acceptance = assess_trade_submission_acceptance(&cycle, tolerance);
    cycle.set("trade_submission_confirmation", acceptance);
    // The flag keeps this event to one per collection, however many later readings still do not
    // confirm acceptance.
    if (record_value(acceptance, "accepted") != true && !truthy(collection->get("awaiting_evidence_logged"))) {
        collection->set("awaiting_evidence_logged", true);
        log_event(window, "placement_balance_unchanged", "wait_for_close_window",
                  Json{{"trade_id", submitted_value(cycle, "trade_id")},
                       {"confirmation", acceptance},
                       {"post_placement_balance_status", cycle.get("post_placement_balance_status")}});
    }
    if (!truthy(collection->get("integrity_validated"))) {
        // Set before the call, so validation, which reads the page again, runs once per
        // collection. Later readings still renew the classification but do not validate again.
        collection->set("integrity_validated", true);
        validate_post_placement_trade_integrity(window, cycle);
    }
    return collection->snapshot();
}

namespace {

// A balance after the press, before expiry, that fell by another amount than the stake typed. Why is
// not known here (an order placed by hand at the same moment takes its own stake; an Amount control
// in a share of the balance takes "1" as 1 % of it), so the notice says what the balance shows and
// names causes only as possible ones. Said at once, once per order; its outcome is still proven or
// paused as any unexpected balance is.
void tell_stake_not_as_typed(BalanceWindow& window, SettlementCycle& cycle, double after, double tolerance) {
    // Shared by two callers, the per-reading observation and the validation after placement, so
    // this flag is what keeps the user from being told twice.
    if (truthy(cycle.get("placement_stake_not_as_typed"))) return;
    const auto before = number_of(cycle.get("pre_trade_balance"));
    const auto typed = number_of(submitted_value(cycle, "placed_amount"));
    if (!before || !typed) return;
    // With 250.00 before, 247.50 after and 1.00 typed, 2.50 was taken and the notice goes out. At
    // 249.00 the stake matches, and at 250.00 or above nothing was taken, so both return quietly.
    const double taken = cents(*before - after);
    // No deduction (not a stake the page took), or the stake typed.
    if (!(taken > tolerance) || std::fabs(taken - cents(*typed)) <= tolerance) return;
    // Set before logging and notifying, and also when no notifier is present, so the order counts
    // as reported either way.
    cycle.set("placement_stake_not_as_typed", true);
    const Json trade_id = submitted_value(cycle, "trade_id");
    log_event(window, "placement_stake_not_as_typed", "wait_for_close_window",
              Json{{"trade_id", trade_id},
                   {"typed_stake", *typed},
                   {"taken_stake", taken},
                   {"pre_trade_balance", *before},
                   {"post_placement_balance", after}},
              "ERROR");
    // The notifier is optional. Without it the event above is the only record.
    if (!window.operations.notify_user) return;
    char text[512];
    // snprintf limits the text to the buffer, so unusually long amounts would cut the message
    // short rather than overrun it.
    std::snprintf(text, sizeof text,
                  "The balance fell by %.2f at the press of the order just placed, not by the %.2f Varnix typed: "
                  "it went from %.2f to %.2f. Varnix cannot tell why; an order placed by hand at the same time, "
                  "or a trading panel's Amount control not in dollars, would do this. Varnix goes on: this "
                  "order's result is counted only once it is proven, and when it cannot be, trading pauses and "
                  "says so.",
                  taken, *typed, *before, after);
    window.operations.notify_user(STAKE_NOT_AS_TYPED_TITLE, text);
}

}  // namespace

// Compares the panel before and after placement and combines that with the balance status. An
// unexpected balance or a changed configuration sends the cycle to recovery; a deducted stake with
// no issues makes it coherent; anything else stays pending.
SettlementCycle& validate_post_placement_trade_integrity(BalanceWindow& window, SettlementCycle& cycle) {
    // May be null when the page cannot be read. It is stored and compared as it is, leaving the
    // comparison to decide what a missing reading means.
    const Json after = read_configuration(window);
    cycle.set("active_configuration_after", after);
    const std::vector<std::string> issues = configuration_snapshot_issues(cycle.get("active_configuration_before"), after);
    const Json status = cycle.get("post_placement_balance_status");
    const auto settled_after_press = number_of(cycle.get("actual_post_placement_balance"));
    if (status == POST_PLACEMENT_UNEXPECTED && settled_after_press) {
        tell_stake_not_as_typed(window, cycle, *settled_after_press, BALANCE_TOLERANCE);
    }
    if (status == POST_PLACEMENT_UNEXPECTED || !issues.empty()) {
        // When both problems exist, the balance reason is the one given, while the configuration
        // issues still travel in the details.
        const char* reason = status == POST_PLACEMENT_UNEXPECTED ? "unexpected_stable_post_placement_balance"
                                                                 : "post_click_configuration_pending_reacquisition";
        // Returns before the integrity fields are written below, so the recovering state is not
        // overwritten with coherent or pending.
        return mark_cycle_recovering(cycle, reason, Json{{"configuration_issues", issues}});
    }
    const bool deducted = status == POST_PLACEMENT_STAKE_DEDUCTED;
    const Json integrity{{"state", deducted ? INTEGRITY_STATE_COHERENT : INTEGRITY_STATE_PENDING},
                         {"reason", deducted ? Json(nullptr) : Json("placement_evidence_pending")},
                         {"issues", Json::array()}};
    cycle.set("trade_integrity", integrity);
    cycle.set("trade_integrity_state", integrity["state"]);
    cycle.set("trade_integrity_reason", integrity["reason"]);
    return cycle;
}

namespace {

// True for a moment from submission up to but not including expiry. With submission at 100 and
// expiry at 160, times 100 and 159 pass while 99 and 160 do not. A missing time drops its own
// test, and the post-expiry phase overrides both.
bool before_expiry(const SettlementCycle& cycle, double at) {
    if (cycle.get("lifecycle_phase") == LIFECYCLE_POST_EXPIRY_SETTLEMENT) return false;
    const auto expiry = number_of(submitted_value(cycle, "expected_expiry_monotonic"));
    if (expiry && at >= *expiry) return false;
    const auto submitted_at = number_of(submitted_value(cycle, "submission_monotonic_timestamp"));
    return !(submitted_at && at < *submitted_at);
}

bool at_or_before(const Json& moment, double at) {
    // A moment that was never recorded gives false, so missing evidence cannot meet an ordering
    // requirement.
    const auto value = number_of(moment);
    return value && *value <= at;
}

// Grades a post-expiry settlement read on the cycle's freshness section and copies the grade onto
// the observation.
void grade_settlement_freshness(SettlementCycle& cycle, Json& observation, const std::string& source, double at,
                                const Json& read_context) {
    auto freshness = cycle.setdefault_section("settlement_freshness");
    if (!freshness) return;
    const Json trade_id = submitted_value(cycle, "trade_id");
    // Starts by treating the read as stale, clearing any grade an earlier read earned. Only a
    // route below that proves freshness turns this round, so a read matching no route leaves the
    // balance evidence invalidated.
    freshness->set("balance_epoch", nullptr);
    freshness->set("balance_freshness_provenance", nullptr);
    freshness->set("balance_evidence_invalidated", true);
    freshness->set("balance_trade_id", trade_id);
    freshness->set("balance_observed_monotonic", at);
    freshness->set("balance_observed_at", observation["observed_at"]);
    // Taken once, so the routes compare against the same epoch and a proven read is bound to it.
    const Json epoch = freshness->get("epoch");
    auto grade = [&](const Json& balance_epoch, const char* provenance) {
        freshness->set("balance_epoch", balance_epoch);
        freshness->set("balance_freshness_provenance", provenance);
        freshness->set("balance_evidence_invalidated", false);
    };
    // A balance read after the closed card counts when that card was attributed to the trade and
    // validated no later than the read. This route does not look at the expiry time.
    if (source == "post_closed_card" && truthy(freshness->get("closed_card_attributed")) &&
        at_or_before(freshness->get("closed_card_validated_monotonic"), at)) {
        grade(epoch, "post_closed_card_balance_read");
    }
    const Json context = read_context.is_object() ? read_context : Json::object();
    const auto expiry = number_of(submitted_value(cycle, "expected_expiry_monotonic"));
    // The remaining routes need a known expiry that has been reached. Without one, only the closed
    // card route can grade the read.
    if (expiry && at >= *expiry) {
        const bool reacquired_context = record_value(context, "source") == "reacquired_account_balance";
        const auto started = number_of(record_value(context, "started_monotonic"));
        const auto live = number_of(freshness->get("latest_proven_live_monotonic"));
        // The read must belong to this trade and epoch and must have started after both expiry and
        // the last proof that the page was live. With expiry at 160 and liveness at 162, a read
        // started at 163 and observed at 164 passes; one started at 161 fails, as it may show a
        // balance from before the page was proven live.
        if (source == "settlement" && reacquired_context && truthy(trade_id) &&
            record_value(context, "trade_id") == trade_id && record_value(context, "epoch") == epoch &&
            post_expiry_freshness_confirmed(&cycle) && started && live && std::max(*expiry, *live) <= *started &&
            *started <= at) {
            // A generation that is missing or not an integer counts as 0, so the first reacquired
            // read becomes generation 1.
            const auto generation = to_int(freshness->get("balance_source_generation")).value_or(0);
            freshness->set("balance_source_generation", generation + 1);
            freshness->set("balance_source_reacquired_monotonic", *started);
            freshness->set("balance_source_reacquired_at", observation["observed_at"]);
            // Keeping the context also closes the post-refresh route below for later reads, since
            // that route requires this field to be null.
            freshness->set("balance_read_context", context);
            grade(epoch, "post_expiry_live_balance_read");
        } else if (source != "post_closed_card" && !reacquired_context &&
                   at_or_before(freshness->get("balance_signal_monotonic"), at) &&
                   freshness->get("balance_signal_epoch") == epoch) {
            // The balance signal must have come no later than the read and carry the current
            // epoch; a signal from an earlier epoch proves nothing about this one.
            grade(freshness->get("balance_signal_epoch"), "post_expiry_balance_signal");
        } else if (source != "post_closed_card" && !reacquired_context &&
                   freshness->get("balance_read_context").is_null() &&
                   at_or_before(freshness->get("balance_source_reacquired_monotonic"), at)) {
            // Reached when the source was reacquired before the read and no read context was ever
            // stored.
            grade(epoch, "post_refresh_balance_read");
        }
    }
    // Copied whether or not a route matched, so an ungraded observation shows null provenance
    // instead of lacking the field.
    observation["balance_epoch"] = freshness->get("balance_epoch");
    observation["balance_freshness_provenance"] = freshness->get("balance_freshness_provenance");
    observation["trade_id"] = trade_id;
    observation["read_context"] = read_context;
    observation["balance_source_generation"] = freshness->get("balance_source_generation");
}

}  // namespace

// Stores one balance reading on the cycle and draws the conclusions it supports: a settlement
// grade after expiry, and before it a stake notice or proof of the deduction. Returns the
// observation, or null if it could not be recorded.
Json record_trade_balance_observation(BalanceWindow& window, SettlementCycle& cycle, const Json& balance,
                                      const std::string& source, const BalanceObservationOptions& options) {
    const auto value = number_of(balance);
    const auto expected = number_of(submitted_value(cycle, "expected_post_placement_balance"));
    // The expected post-placement balance must already be known, so
    // refresh_expected_balance_lifecycle has to succeed first or the reading is dropped.
    if (!value || !expected) return nullptr;
    const double amount = cents(*value);
    const double at = options.observed_monotonic ? *options.observed_monotonic : monotonic(window);
    const double tolerance = options.tolerance;

    // The last observation's balance, read in place (none when the list is absent or no list).
    std::optional<double> previous_balance;
    // Read before the new observation is appended; afterwards the last entry would be the new one
    // and no change would ever be seen.
    cycle.view("balance_observations", [&](const Json& observations) {
        if (observations.is_array() && !observations.empty())
            previous_balance = number_of(record_value(observations.back(), "balance"));
    });
    // Written key by key into room for these and the settlement grade's five: a record built from
    // pairs makes a list of each pair first, and one that outgrows its room copies what it holds.
    Json observation = object_with_room(11);
    observation["balance"] = amount;
    observation["observed_at"] = integrity_now();
    observation["monotonic_timestamp"] = at;
    observation["source"] = source;
    observation["stable"] = options.stable;
    // The first observation has nothing to differ from and is marked unchanged. A move no larger
    // than the tolerance counts as unchanged too.
    observation["changed_from_previous"] = previous_balance && std::fabs(amount - *previous_balance) > tolerance;
    const bool settlement_source = source == "settlement" || source == "post_closed_card";
    // Grading comes before the append, so the stored observation already carries its provenance.
    // Settlement reads outside the post-expiry phase stay ungraded.
    if (settlement_source && cycle.get("lifecycle_phase") == LIFECYCLE_POST_EXPIRY_SETTLEMENT) {
        grade_settlement_freshness(cycle, observation, source, at, options.read_context);
    }
    // Appended in place: the newest observations, the older ones never copied.
    append_newest(cycle, "balance_observations", observation, BALANCE_OBSERVATION_LIMIT);
    // Updated by each recorded reading, stable or not, so these fields mean the latest reading and
    // not a settled balance.
    cycle.set("latest_valid_balance", amount);
    cycle.set("latest_valid_balance_at", observation["observed_at"]);
    cycle.set("last_balance_read", amount);
    cycle.set("last_balance_read_at", observation["observed_at"]);

    const Json trade_id = submitted_value(cycle, "trade_id");
    // Stops once the expected deduction has been seen, so a later movement is not mistaken for a
    // wrong stake.
    if (before_expiry(cycle, at) && !truthy(cycle.get("placement_deduction_observed"))) {
        tell_stake_not_as_typed(window, cycle, amount, tolerance);
    }
    // The first reading before expiry that matches the expected balance proves the deduction. With
    // 90.00 expected after a 10.00 stake on 100.00, a reading of 90.00 does so. The flag makes
    // this happen once, and later matching readings go to the branch below.
    if (before_expiry(cycle, at) && std::fabs(amount - cents(*expected)) <= tolerance &&
        !truthy(cycle.get("placement_deduction_observed"))) {
        // A separate copy, so the trade id is added to the evidence without changing the
        // observation that is logged and returned.
        Json evidence = observation;
        evidence["trade_id"] = trade_id;
        cycle.set("placement_deduction_evidence", evidence);
        cycle.set("placement_deduction_observed", true);
        cycle.set("placement_deduction_observed_at", observation["observed_at"]);
        cycle.set("post_placement_balance_status", POST_PLACEMENT_STAKE_DEDUCTED);
        cycle.set("submission_state", "PLACEMENT_DEDUCTION_OBSERVED");
        // Runs after the deduction fields are set, so the assessment can take the new evidence
        // into account.
        record_submission_acceptance(window, cycle);
        log_event(window, "placement_deduction_observed",
                  source == "during_trade" ? "wait_for_close_window" : "place_trade",
                  Json{{"trade_id", trade_id}, {"observation", observation}});
    } else if (source == "during_trade") {
        const auto last_logged = number_of(cycle.get("_last_trade_balance_log_monotonic"));
        const bool changed = observation["changed_from_previous"] == true;
        // Only the log entry is held back here; the observation is already stored. A changed
        // balance is logged at once, as is the first reading, because no earlier log time exists.
        if (!changed && last_logged && at - *last_logged < BALANCE_UNCHANGED_LOG_SECONDS) return observation;
        cycle.set("_last_trade_balance_log_monotonic", at);
        log_event(window, "balance_observed_during_trade", "wait_for_close_window",
                  Json{{"trade_id", trade_id}, {"observation", observation}});
    }
    return observation;
}

// Polls the balance while the trade is open, at most once per window interval. Each usable reading
// feeds the observation list and, until expiry, the post-placement series too. Null means no
// reading was due, could be had or could be recorded.
Json observe_trade_balance_during_wait(BalanceWindow& window, SettlementCycle& cycle, double tolerance) {
    const double now = monotonic(window);
    const auto last = number_of(cycle.get("_last_trade_balance_poll_monotonic"));
    if (last && now - *last < window.trade_balance_poll_interval_seconds) return nullptr;
    // Written before the read, so a failed read also waits a full interval instead of being
    // retried on each pass of the wait loop.
    cycle.set("_last_trade_balance_poll_monotonic", now);
    std::optional<double> value;
    try {
        if (!window.operations.read_account_balance) return nullptr;
        value = window.operations.read_account_balance(BALANCE_READER_TIMEOUT_SECONDS, BALANCE_READER_RETRIES);
    } catch (const BrowserAutomationError&) {
        // A browser failure costs this one reading and does not end the wait for the trade.
        return nullptr;
    } catch (const BrowserSessionError&) {
        return nullptr;
    }
    if (!value || !std::isfinite(*value)) return nullptr;
    // Stability is passed as null because a single reading cannot show it. The time taken before
    // the read is used as the observation time.
    Json observation = record_trade_balance_observation(
        window, cycle, *value, "during_trade", observation_options(nullptr, now, tolerance));
    bool active = cycle.get("lifecycle_phase") != LIFECYCLE_POST_EXPIRY_SETTLEMENT;
    const Json expiry = submitted_value(cycle, "expected_expiry_monotonic");
    // An expiry that is present but not numeric counts as inactive, while a null one leaves the
    // phase to decide. The exact expiry moment still counts as active here, unlike in
    // before_expiry.
    if (active && !expiry.is_null()) {
        const auto at = number_of(expiry);
        active = at && now <= *at;
    }
    // Past expiry the balance may already include the payout, which would spoil a series meant to
    // show the stake deduction.
    if (active) record_incremental_post_placement_balance(window, cycle, *value, now, tolerance);
    return observation;
}

// Assesses whether the submission was accepted and updates the acceptance and outcome states
// together. It can be called again as evidence arrives, and the event is logged when the status
// changes.
Json record_submission_acceptance(BalanceWindow& window, SettlementCycle& cycle) {
    const Json assessment = assess_trade_submission_acceptance(&cycle);
    // Read before the new status replaces it, or no change could be detected below.
    const Json previous_status = cycle.get("acceptance_status");
    cycle.set("trade_submission_confirmation", assessment);
    Json status = record_value(assessment, "status");
    // Makes sure a string is stored, so an assessment without a status reads as unconfirmed, not
    // as accepted.
    if (!status.is_string()) status = "acceptance_unconfirmed";
    cycle.set("acceptance_status", status);
    const bool verified = truthy(cycle.get("result_verified"));
    // A verified result wins over any acceptance status. Otherwise a trade with no exposure has no
    // outcome to wait for, and the rest stay unresolved.
    cycle.set("outcome_status", verified                             ? "outcome_verified"
                                : status == "no_exposure_established" ? "not_applicable"
                                                                      : "outcome_unresolved");
    const Json click = cycle.get("click_evidence");
    // Needs a requested click as well as a new status, so assessments made without a click request
    // are stored but not logged.
    if (status != previous_status && truthy(record_value(click, "requested"))) {
        Json data{{"trade_id", submitted_value(cycle, "trade_id")}, {"click_evidence", click}};
        // The assessment's fields are laid flat beside the two above, and one with the same name
        // would replace that entry.
        for (const auto& [key, value] : assessment.items()) data[key] = value;
        log_event(window, "trade_acceptance_assessed", "submission_recovery", data);
    }
    return assessment;
}

}  // namespace varnix
