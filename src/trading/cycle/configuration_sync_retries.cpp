/*
 * Takes over the payout and time period that a configuration sync reads, trying again when the
 * read fails, and holds the session while the user changes the pair. One call passes each sync
 * result through a chain of checks: it is adopted into the window, retried after a recovery, asked
 * again without using up an attempt, or ends the call with false. Adoption writes the new values,
 * a record of what changed and, for a changed payout, the repriced stake. The pause functions
 * cancel the trusted balance chain first, then poll until Resume, Stop or the window's close.
 * Later steps read the change and failure records left on the window.
 */
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <typeinfo>

#include "foundation/app_errors.hpp"
#include "foundation/values.hpp"
#include "observation/observation_records.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/direction_window.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/cycle/outcome_precomputation.hpp"
#include "trading/cycle/settlement_support.hpp"
#include "trading/session/integrity_values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

using settlement_support::log_event;

// A window without a gate callback drops the block silently; the attempt is handled the same way
// afterwards.
void block_gate(PlacementWindow& window, std::string_view reason, const Json& details) {
    if (window.placement.payout_gate.block) window.placement.payout_gate.block(reason, details);
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The retry state of one call: at most one recovery refresh over all its attempts.
struct SyncRetry {
    // The references bind to the arguments of the sync call, so this object must not outlive that
    // call.
    PlacementWindow& window;
    const std::string& phase;
    double retry_delay;
    SettlementCycle* cycle;
    bool refreshed = false;

    // The first failure gets the refresh and the wait, later ones only the wait. With three
    // failing attempts the refresh runs after the first, the wait after the first and the second,
    // and the third returns without coming here.
    void recover(std::string_view reason) {
        if (!refreshed) {
            refreshed = true;
            if (window.placement.refresh_varnix_after_failed_check) {
                window.placement.refresh_varnix_after_failed_check(phase, reason, cycle);
            }
        }
        // The wait's answer is not used: the next attempt runs either way and finds out for itself
        // whether the page can be read.
        if (window.placement.wait_for_trade_configuration_ready) {
            window.placement.wait_for_trade_configuration_ready(retry_delay);
        }
    }
};

// Needs a result whose payout and period are both non-null, which the caller has checked. The
// previous values come in as arguments because the window's own fields are overwritten here.
bool adopt_sync_result(PlacementWindow& window, const std::string& phase, const Json& result, int attempt,
                       const Json& previous_payout, const std::optional<std::string>& previous_period) {
    const Json payout = record_value(result, "trade_percent");
    const Json period = record_value(result, "time_period");
    // The payout is compared with a tolerance: from 0.92, a reading of 0.9204 counts as unchanged
    // and 0.9206 as changed. The window stores the new reading in both cases.
    window.payout_changed = !configuration_values_match(previous_payout, payout);
    // A period that was unset before compares as null, so the first period read counts as a
    // change.
    window.time_period_changed = optional_text(previous_period) != period;
    window.trade_percent = payout;
    window.time_period = period.is_string() ? std::optional<std::string>(period.get<std::string>()) : std::nullopt;
    const Json state = record_value(result, "state");
    // An absent or empty asset falls back to the pair. The truthy check also has to come before
    // state["asset"], because indexing a const JSON object needs the key to exist.
    const Json asset = !state.is_object()                  ? Json(nullptr)
                       : truthy(record_value(state, "asset")) ? state["asset"]
                                                              : record_value(state, "pair");
    if (state.is_object() && window.placement.bind_passive_observation_asset) {
        window.placement.bind_passive_observation_asset(asset, "authoritative_configuration_asset");
    }
    // The panel now holds what the session set; the press checks it against this.
    window.trade_configuration_synced = true;
    window._synced_trade_asset = asset;
    Json reprice = nullptr;
    // A changed period alone does not touch the stake; the record then carries a null reprice.
    if (window.payout_changed) reprice = reprice_pending_martingale_for_payout_change(window, previous_payout, payout);
    // The record is replaced as a whole, and the sync clears it at its start, so a non-null value
    // describes the latest call. The broker sync phase copies it onto the cycle.
    window._last_configuration_sync_change = Json{{"changed", window.payout_changed || window.time_period_changed},
                                                  {"payout_changed", window.payout_changed},
                                                  {"time_period_changed", window.time_period_changed},
                                                  {"previous_trade_percent", previous_payout},
                                                  {"current_trade_percent", payout},
                                                  {"previous_time_period", optional_text(previous_period)},
                                                  {"current_time_period", period},
                                                  {"martingale_stake_reprice", reprice}};
    log_event(window, "trade_configuration_synced", phase,
              Json{{"attempt", attempt}, {"trade_percent", payout}, {"time_period", period}});
    // Runs last so that it works from the new payout and a stake that may just have been repriced.
    refresh_martingale_progression_capacity(window);
    return true;
}

// Read after a wait for the user (a question, the pause for another pair): the user's Stop came
// from the UI thread meanwhile.
bool session_ended(PlacementWindow& window) {
    // The flags are refreshed before they are read; without that a Stop pressed during the wait
    // would go unnoticed here.
    if (window.placement.refresh_live_flags) window.placement.refresh_live_flags();
    return !window.is_running || window.is_stopped;
}

}  // namespace

// Returns true only after a result was adopted. max_retries limits the failed attempts, not the
// passes: questions asked again after a pair change or a fallen payout come on top of it.
bool sync_trade_configuration_with_retries(PlacementWindow& window, const std::string& phase, int max_retries,
                                           double retry_delay, SettlementCycle* cycle) {
    // Copied before the first pass, so the change is measured over the whole call, including its
    // retries.
    const Json previous_payout = window.trade_percent;
    const std::optional<std::string> previous_period = window.time_period;
    // Both records are cleared first, so a caller never takes the outcome of an earlier sync for
    // this one's.
    window._last_configuration_sync_change = nullptr;
    window._last_configuration_sync_failure = nullptr;
    const auto& sync = window_operation(window.placement.sync_trade_configuration, "sync_trade_configuration");
    SyncRetry retry{window, phase, retry_delay, cycle};
    int attempt = 1;
    // A while loop, because some branches continue without raising attempt; a loop that counted
    // every pass would charge the user's pair changes as failures.
    while (attempt <= max_retries) {
        const bool attempts_left = attempt < max_retries;
        Json result;
        // Page errors become a page_error result and are retried below. A VarnixRuntimeError ends
        // the call at once, even with attempts left, and other exceptions go on to the caller.
        try {
            result = sync(phase, cycle);
        } catch (const BrowserAutomationError& error) {
            result = Json{{"status", "page_error"}, {"error_type", typeid(error).name()}, {"error", error.what()}};
        } catch (const BrowserSessionError& error) {
            result = Json{{"status", "page_error"}, {"error_type", typeid(error).name()}, {"error", error.what()}};
        } catch (const VarnixRuntimeError& error) {
            block_gate(window, "configuration_runtime_failure", Json{{"phase", phase}, {"error_type", typeid(error).name()}});
            window._last_configuration_sync_failure = Json{{"reason", "configuration_runtime_failure"},
                                                           {"attempt", attempt},
                                                           {"error_type", typeid(error).name()},
                                                           {"error", error.what()}};
            log_event(window, "trade_configuration_sync_failed", phase,
                      Json{{"error_type", typeid(error).name()}, {"error", error.what()}}, "ERROR");
            if (window.placement.log_text) window.placement.log_text(std::string("Trading loop failed: ") + error.what());
            return false;
        }
        const Json status = record_value(result, "status");
        // A payout decision waited for the user: the page may have changed meanwhile, so the
        // next order reads its balance afresh instead of inheriting it.
        if (!record_value(result, "decision").is_null()) invalidate_trusted_balance_chain(window, "payout_decision");
        if (status == "manual_asset_change_requested") {
            log_event(window, "manual_asset_change_requested", phase, Json{{"attempt", attempt}});
            pause_for_manual_asset_change(window);
            // Stop during the pause ends the call before another pass could ask the user the same
            // question. This path writes no failure record.
            if (session_ended(window)) return false;
            continue;  // not counted
        }
        // A page_error result must carry its error as a string, since the log text below reads it
        // as one.
        if (status == "page_error") {
            // The gate is blocked on every failed read, including those about to be retried: two
            // failures followed by a success leave two blocks.
            block_gate(window, "configuration_read_failed",
                       Json{{"phase", phase}, {"attempt", attempt}, {"error_type", result["error_type"]}});
            if (window.placement.log_text) {
                window.placement.log_text("Trade configuration sync failed during " + phase + " (attempt " +
                                          std::to_string(attempt) + "/" + std::to_string(max_retries) +
                                          "): " + result["error"].get<std::string>());
            }
            // The last failure skips the recovery, since no further pass would profit from it, and
            // leaves the failure record for the caller.
            if (!attempts_left) {
                log_event(window, "trade_configuration_sync_failed", phase,
                          Json{{"attempt", attempt}, {"error_type", result["error_type"]}, {"error", result["error"]}},
                          "ERROR");
                window._last_configuration_sync_failure = Json{{"reason", "configuration_read_failed"},
                                                               {"attempt", attempt},
                                                               {"error_type", result["error_type"]},
                                                               {"error", result["error"]}};
                return false;
            }
            retry.recover("trade_configuration_check_failed");
            ++attempt;
            continue;
        }
        if (status == "stop_requested") {
            log_event(window, "payout_stop_selected", "payout_decision", Json{{"attempt", attempt}});
            window_operation(window.placement.stop_trading, "stop_trading")();
            return false;
        }
        if (status == "stale_context" && record_value(result, "reason") == "payout_fell_during_decision") {
            // The user answered at a payout the page no longer offers: asked again at the new one,
            // not counted, unless the session was stopped meanwhile.
            if (session_ended(window)) return false;
            continue;
        }
        // Must stay below the fallen-payout check, which has the same stale_context status but
        // asks again. What reaches this line ends the call without a gate block or a failure
        // record.
        if (status == "cancelled" || status == "stale_context") return false;
        // From here on the values decide, not the status: a technical_failure with a null payout
        // is retried, while a result with both values is adopted.
        if (record_value(result, "trade_percent").is_null() || record_value(result, "time_period").is_null()) {
            block_gate(window, "configuration_unresolved", Json{{"phase", phase}, {"attempt", attempt}});
            log_event(window, "trade_configuration_sync_failed", phase,
                      Json{{"reason", "null_trade_percent_or_time_period"}, {"attempt", attempt}}, "WARNING");
            if (!attempts_left) {
                // The sync's own reason says which of the two the page left unresolved.
                const Json why = record_value(result, "reason");
                window._last_configuration_sync_failure =
                    Json{{"reason", why.is_string() ? why : Json("null_trade_percent_or_time_period")},
                         {"attempt", attempt}};
                return false;
            }
            retry.recover("null_trade_percent_or_time_period");
            ++attempt;
            continue;
        }
        return adopt_sync_result(window, phase, result, attempt, previous_payout, previous_period);
    }
    // Reached only when max_retries is below 1, because attempt is raised only while another
    // attempt is left.
    return false;
}

namespace {

// The pair the page shows now (its label); nothing when unread.
std::optional<std::string> shown_pair(PlacementWindow& window) {
    // A missing reader, an empty label and an exception all give nothing, so a page error here
    // cannot break off the pause.
    if (!window.operations.read_trade_configuration_state) return std::nullopt;
    try {
        const Json state = window.operations.read_trade_configuration_state(5.0);
        const Json asset = truthy(record_value(state, "asset")) ? state["asset"] : record_value(state, "pair");
        if (asset.is_string() && !asset.get<std::string>().empty()) return asset.get<std::string>();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Paused, until the user's Resume (true) or the session's end or the window's close (false).
bool wait_for_resume(PlacementWindow& window) {
    auto& ops = window.placement;
    // A window that is shutting down cannot show the pause; there is nothing to wait for then.
    if (ops.trade_status_pause && !ops.trade_status_pause()) return false;
    // Without the callback the wait depends on the window's own flags, which something else has to
    // change while this thread sleeps.
    const auto waiting = [&window] {
        if (window.placement.waiting_for_resume) return window.placement.waiting_for_resume();
        return window.is_running && window.is_paused && !window.is_stopped;
    };
    // Asked before the first sleep, so a pause that is already lifted costs no delay.
    while (waiting()) {
        // Of the three ways to sleep, only the first can report that the window closed; the other
        // two simply wait out the interval.
        if (ops.sleep_unless_closed) {
            if (!ops.sleep_unless_closed(MANUAL_ASSET_CHANGE_POLL_SECONDS)) return false;
        } else if (window.clock.sleep) {
            window.clock.sleep(MANUAL_ASSET_CHANGE_POLL_SECONDS);
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(MANUAL_ASSET_CHANGE_POLL_SECONDS));
        }
    }
    // Resume and Stop both end the loop above, so the session flags have to tell them apart.
    return !session_ended(window);
}

void tell_user(PlacementWindow& window, const std::string& title, const std::string& text) {
    if (window.placement.tell_user) window.placement.tell_user(title, text, true);
}

}  // namespace

// The user asked for another pair: the session waits, saying what to do, until they changed it on
// the page and pressed Resume. A Resume on the same pair says so and waits again; Stop ends it.
void pause_for_manual_asset_change(PlacementWindow& window) {
    // Done before the wait, so the chain is invalid whichever way the pause ends.
    invalidate_trusted_balance_chain(window, "manual_asset_change");
    // Read before the user is told anything, so that it is the old pair the later reading is
    // compared with.
    const std::optional<std::string> before = shown_pair(window);
    tell_user(window, MANUAL_ASSET_CHANGE_TITLE,
              "Choose another currency pair on the trading page, then press Resume. Its payout is checked before "
              "the next order; Stop ends the session.");
    // Each round pauses the session anew, because the Resume just pressed has lifted the previous
    // pause. A false answer simply returns, and the sync then checks for the session's end itself.
    while (wait_for_resume(window)) {
        const std::optional<std::string> after = shown_pair(window);
        // Labels are compared by canonical identity, so another spelling of the same pair is no
        // change. If either reading failed, the pair counts as changed, so that an unreadable page
        // cannot hold the session here.
        if (!before || !after || canonical_asset_identity_of_text(*after) != canonical_asset_identity_of_text(*before)) {
            return;
        }
        tell_user(window, MANUAL_ASSET_UNCHANGED_TITLE,
                  "The currency pair is unchanged (" + *after +
                      "). Choose another pair on the trading page, then press Resume; Stop ends the session.");
    }
}

// The page does not take what the session needs: the session waits, saying why, until the user's
// Resume (the next cycle checks the panel again) or Stop.
void pause_until_resumed(PlacementWindow& window, const std::string& title, const std::string& text) {
    invalidate_trusted_balance_chain(window, "trading_paused");
    tell_user(window, title, text);
    (void)wait_for_resume(window);
}

}  // namespace varnix
