/*
 * Turns repeated reads of the broker's account balance into either a verified trade result or a
 * hold on the window. Before accounting, the settlement path establishes freshness, polls until
 * the readings settle, records the read on the cycle and then validates it. Validation has the
 * settlement policy assess the balance and returns a result or null. After accounting,
 * reconciliation can use the same poll and record, but it only updates the cycle's reconciliation
 * fields and the wait. The cycle carries the state between calls, so a retry sees the last
 * observation, decision and wait reason.
 */
#include "trading/cycle/broker_balance_reconciliation.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/record_fields.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/closed_card_attribution.hpp"
#include "trading/cycle/settlement_support.hpp"
#include "trading/cycle/settlement_verification.hpp"
#include "trading/session/outcome_application.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/trade_results.hpp"

namespace varnix {

using namespace settlement_support;

namespace {

constexpr const char* RECONCILIATION_PHASE = "trade_reconciliation";

// Stable means only that the readings agree with each other. A "stable_mismatch" is still usable
// evidence: a settled win read against the expected loss balance ends with that status.
bool stable_status(std::string_view status) { return status == "matched" || status == "stable_mismatch"; }

// The asset and expiry as submitted, else the cycle's own pre-entry values.
Json observation_asset(const SettlementCycle& cycle) {
    const Json asset = submitted_value(cycle, "asset");
    if (!asset.is_null()) return asset;
    return record_value(cycle.get("market_condition_pre_entry"), "asset");
}

Json observation_expiry(const SettlementCycle& cycle) {
    const Json expiry = submitted_value(cycle, "duration_raw");
    return expiry.is_null() ? cycle.get("next_time_period") : expiry;
}

// The profit of the candidate outcome's projected state; nothing when it is no number. A win the
// order's own card settled at the broker's payout is expected at that payout's profit.
std::optional<double> validated_profit(const SettlementCycle& cycle, const std::string& outcome, const Json& decision) {
    // The card's payout figure takes precedence over the projection. If it is missing or not a
    // number, the win falls through to the projected state below.
    if (outcome == "win") {
        const Json& at_card = record_value(record_value(decision, "settlement_payout"), "expected_win_profit");
        if (at_card.is_number()) return at_card.get<double>();
    }
    const Json state = record_value(cycle.get("precomputed_outcomes"), outcome);
    Json profit = record_value(state, "profit");
    // The submitted expectation stands in for a win only. Any profit still absent after this
    // counts as 0.0, whereas one that is present but not a number yields nothing and makes the
    // validation fail.
    if (profit.is_null() && outcome == "win") profit = submitted_value(cycle, "expected_trade_profit");
    if (profit.is_null()) return 0.0;
    return number_of(profit);
}

// A win's profit as the balance proves it: the settled balance less the balance before the order.
// The offer can move between the panel's read and the press, and the page settles at the payout it
// took, so the projected profit may be a cent off while the balance still matches its expectation
// within the tolerance; the account, not the projection, is what the session accounts.
std::optional<double> proven_win_profit(const Json& decision, const Json& balance) {
    const auto observed = number_of(balance);
    // A draw returns the stake, so the balance expected for a draw is the balance before the
    // order. With 100.00 expected for a draw and 109.20 observed, the proven profit is 9.20.
    const auto before = number_of(record_value(decision["expected_balances"], "draw"));
    if (!observed || !before) return std::nullopt;
    return python_round(*observed - *before, 2);
}

// Releases the window completely: the pending flag, the held cycle and the episode's log flag go
// together, so that the next wait logs its own start.
void settle_wait(SettlementWindow& window) {
    window.is_balance_reconciliation_pending = false;
    window.pending_broker_settlement_cycle.reset();
    clear_balance_reconciliation_wait(window);
}

// Runs on every retry that stays unresolved. The hold is renewed each time, while the second call
// does nothing once the episode's start has been logged.
void hold_wait(SettlementWindow& window, SettlementCycle& cycle) {
    hold_for_settlement(window, cycle);
    begin_balance_reconciliation_wait(window, cycle);
}

}  // namespace

// The match is exact, and a state that is not text, such as null, does not count as unresolved. A
// new waiting state written to the cycle must also be added to the list, or this check will not
// recognise it.
bool is_unresolved_broker_balance_reconciliation_state(const Json& state) {
    if (!state.is_string()) return false;
    const auto& text = state.get_ref<const std::string&>();
    return std::find(UNRESOLVED_BROKER_BALANCE_RECONCILIATION_STATES.begin(),
                     UNRESOLVED_BROKER_BALANCE_RECONCILIATION_STATES.end(),
                     text) != UNRESOLVED_BROKER_BALANCE_RECONCILIATION_STATES.end();
}

// Polls until the readings are judged stable or the deadline passes. With the defaults, three
// reads 0.5 s apart span about 1.0 s, which is above the 0.75 s minimum, so a steady balance can
// finish long before the 4 s timeout.
SettlementBalanceRead wait_for_broker_balance_reconciliation(SettlementWindow& window, const Json& expected_balance,
                                                             double tolerance, double timeout_seconds,
                                                             double poll_interval, int stable_read_count,
                                                             double minimum_stable_seconds, bool include_evidence) {
    const double started = monotonic(window);
    // The deadline is tested only after a read has been taken and judged. Even a zero timeout
    // therefore makes one read, and a slow reader can carry the call past the deadline.
    const double deadline = started + timeout_seconds;
    const auto expected = number_of(expected_balance);
    Json readings = Json::array();
    Json sample_times = Json::array();
    Json sampled_at = Json::array();
    Json last_observed = nullptr;
    Json stabilization = nullptr;
    SettlementBalanceRead read;
    // Runs once, as the last act of the call, because it moves the arrays and the read itself out.
    // The status comes first since the evidence derives its `stable` flag from it, and the balance
    // is copied before `readings` is moved away.
    const auto finish = [&](std::string status) {
        read.status = std::move(status);
        read.balance = readings.empty() ? Json(nullptr) : readings.back();
        if (include_evidence) {
            // The read ends here: its readings move into the evidence.
            const std::size_t read_count = readings.size();
            read.evidence = record_of({{"readings", std::move(readings)},
                                       {"sampled_at", std::move(sampled_at)},
                                       {"read_count", read_count},
                                       {"stable", stable_status(read.status)},
                                       {"stabilization", std::move(stabilization)},
                                       {"balance_read_source", "reacquired_account_balance"},
                                       {"read_started_monotonic", started},
                                       {"last_observed_monotonic", std::move(last_observed)}});
        }
        // The read is over: it moves out rather than being copied.
        return std::move(read);
    };
    for (;;) {
        const auto value = op(window.operations.read_account_balance, "read_account_balance")(
            BALANCE_READER_TIMEOUT_SECONDS, BALANCE_READER_RETRIES);
        // A failed or non-finite reading leaves no trace in the lists, so `readings`,
        // `sample_times` and `sampled_at` stay parallel, index by index. `last_observed` remains
        // null if no reading ever succeeds.
        if (value && std::isfinite(*value)) {
            readings.push_back(*value);
            sample_times.push_back(perf_counter(window));
            sampled_at.push_back(integrity_now());
            last_observed = monotonic(window);
        }
        // Reassessed on every round, even after a failed read, and kept outside the loop so that
        // an unresolved read still reports its last assessment.
        stabilization = assess_balance_stabilization(readings, sample_times, tolerance, stable_read_count,
                                                     minimum_stable_seconds);
        if (stabilization["stable"] == true) {
            const double latest = readings.back().get<double>();
            // Only the latest reading is compared with the expectation. For 90.00 expected and a
            // tolerance of 0.02, a stable 90.01 is "matched" and a stable 100.00 is
            // "stable_mismatch". Without a numeric expectation a stable read is a mismatch too.
            return finish(expected && std::fabs(latest - *expected) <= tolerance ? "matched" : "stable_mismatch");
        }
        const double now = monotonic(window);
        if (now >= deadline) return finish("unresolved");
        // The floor of 0.05 s keeps a zero or negative interval from spinning. The cut to the
        // remaining time places a last read at the deadline: at 3.8 s of 4.0 s the wait is 0.2 s,
        // not 0.5 s.
        sleep_for(window, std::min(std::max(poll_interval, 0.05), deadline - now));
    }
}

void record_balance_reconciliation_observation(SettlementWindow& window, SettlementCycle* cycle,
                                               const Json& broker_balance, const std::string& status,
                                               const Json& expected_balance, const Json& read_evidence) {
    if (!cycle) return;
    const Json balance = cents_or_null(broker_balance);
    // The last observation's balance, read in place (none when the list is absent or no list).
    Json previous = nullptr;
    // Must run before the append below, or the new observation would be compared with itself.
    cycle->view("balance_reconciliation_observations", [&](const Json& observations) {
        if (observations.is_array() && !observations.empty()) previous = record_value(observations.back(), "broker_balance");
    });
    // Both balances must be numbers, so the first observation and a failed read never count as a
    // change. The 0.02 limit is fixed here and does not follow the caller's tolerance: 100.00 to
    // 100.01 is no change, 100.00 to 109.20 is one.
    const bool changed =
        number_of(balance) && number_of(previous) && std::fabs(balance.get<double>() - previous.get<double>()) > 0.02;
    // Without evidence the observation keeps the same keys, with a null `stable`, a count of 0 and
    // no readings, so its shape does not vary.
    const bool with_evidence = read_evidence.is_object();
    Json observation = record_of({
        {"observed_at", integrity_now()},
        {"broker_balance", balance},
        {"expected_ledger_balance", cents_or_null(expected_balance)},
        {"read_status", status},
        {"stable", with_evidence ? record_value(read_evidence, "stable") : Json(nullptr)},
        {"read_count", with_evidence ? record_value(read_evidence, "read_count") : Json(0)},
        {"readings", with_evidence ? record_value(read_evidence, "readings") : Json::array()},
        {"changed_from_previous_read", changed},
        {"trade_id", trade_id_of(*cycle)},
        {"asset", observation_asset(*cycle)},
        {"direction", submitted_value(*cycle, "direction")},
        {"trade_amount", submitted_value(*cycle, "placed_amount")},
        {"expiry", observation_expiry(*cycle)},
        {"trade_placed_at", submitted_value(*cycle, "trade_placed_recorded_at")},
    });
    // Appended in place: the newest observations, the older ones never copied. The observation
    // itself moves in unless the change event still needs it.
    const Json observed_at = observation["observed_at"];
    append_newest(*cycle, "balance_reconciliation_observations", changed ? Json(observation) : std::move(observation),
                  BALANCE_RECONCILIATION_OBSERVATION_LIMIT);
    cycle->set("last_balance_read", balance);
    // Uses the copy taken earlier, because the observation may already have moved into the list.
    cycle->set("last_balance_read_at", observed_at);
    cycle->set("last_balance_read_status", status);
    // Records steadiness, not agreement: a stable mismatch is marked OBSERVED_STABLE as well.
    cycle->set("balance_evidence_state", stable_status(status) ? "OBSERVED_STABLE" : "PENDING");
    if (changed) {
        log_event(window, "broker_balance_reconciliation_balance_changed", RECONCILIATION_PHASE, observation,
                  "WARNING");
    }
}

// The policy's assessment proposes an outcome, and this function accepts it only if the stake and
// the profit are also known as numbers. Either way the decision is stored on the cycle; a
// rejection then holds the window and returns null, while an acceptance releases it and builds the
// result.
Json validate_settlement_balance(SettlementWindow& window, SettlementCycle& cycle, const Json& balance,
                                 const Json& status, double tolerance) {
    const Json trade_id = trade_id_of(cycle);
    cycle.set("settlement_balance_observation",
              record_of({{"trade_id", trade_id}, {"balance", balance}, {"status", status}, {"tolerance", tolerance}}));
    Json decision = assess_settlement_validation(cycle, balance, status, tolerance);

    std::optional<double> profit;
    const auto placed = number_of(submitted_value(cycle, "placed_amount"));
    std::string outcome;
    std::optional<double> projected;
    if (decision["validated"] == true) {
        outcome = decision["candidate_outcome"].get<std::string>();
        profit = validated_profit(cycle, outcome, decision);
        if (profit && outcome == "win") {
            // The projection is kept only to report a difference later. From here on a win's
            // profit is what the account shows, and a missing pre-order balance therefore rejects
            // the win.
            projected = profit;
            profit = proven_win_profit(decision, balance);
        }
        // The decision is downgraded in place before it is stored, so the cycle, the log and the
        // controller all carry the same reason. The candidate outcome stays in it, although it is
        // no longer validated.
        if (!profit || !placed) {
            decision["validated"] = false;
            decision["validation_path"] = nullptr;
            decision["reason"] = "settlement_financial_values_unavailable";
        }
    }

    cycle.set("settlement_validation", decision);
    remember_qualified_settlement_candidate(cycle, decision);
    cycle.set("candidate_outcome", decision["candidate_outcome"]);
    cycle.set("closed_history_recovery_required", decision["closed_card_acquisition_allowed"]);
    auto controller = controller_of(cycle);
    // What the rest reads of the decision, taken before it may move into the controller.
    const bool validated = decision["validated"] == true;
    const Json reason = decision["reason"];
    const Json expected_balances = decision["expected_balances"];
    const Json validation_path = decision["validation_path"];
    const bool card_confirmation_used = decision["closed_card_confirmation_used"] == true;
    // Compared in place (absent reads as null), the last decision never copied.
    bool unchanged = false;
    const bool held =
        controller.view("last_settlement_validation", [&](const Json& last) { unchanged = last == decision; });
    // A retry that reaches the same decision as the last one logs nothing. Any difference in the
    // decision, not just in its reason, is logged once and becomes the new baseline.
    if (!(held ? unchanged : decision.is_null())) {
        log_event(window, "settlement_validation_decision", "resolve_result", decision,
                  validated ? "INFO" : "WARNING");
        // Logging comes first because this empties `decision`. The code below must read only the
        // copies taken above.
        controller.set("last_settlement_validation", std::move(decision));
    }

    // Clears `outcome` and `result_verified` so that no earlier value outlives a rejected balance.
    // The raw reason goes into `broker_balance_reconciliation`, where the unresolved states are
    // matched by text; only `final_balance_status` renames the freshness reason.
    if (!validated) {
        cycle.update(record_of({{"final_balance_trusted", false},
                                {"final_reconciliation_state", "pending"},
                                {"result_verified", false},
                                {"outcome", nullptr},
                                {"broker_balance_reconciliation", reason},
                                {"reconciliation_wait_reason", reason},
                                {"final_balance_status", reason == "settlement_freshness_pending"
                                                             ? Json("post_expiry_balance_not_current")
                                                             : reason},
                                {"settlement_requires_confirmation", true}}));
        hold_wait(window, cycle);
        return nullptr;
    }

    // Past this point the outcome, stake and profit are all present. The cycle's `outcome` and
    // `result_verified` are not set here: the outcome leaves through the returned result.
    cycle.update(record_of({{"broker_balance", balance},
                            {"actual_final_balance", balance},
                            {"final_balance_trusted", true},
                            {"expected_broker_balance", record_value(expected_balances, outcome)},
                            {"broker_balance_delta", 0.0},
                            {"broker_balance_reconciliation", "outcome_confirmed"},
                            {"final_reconciliation_state", outcome},
                            {"settlement_requires_confirmation", false},
                            {"reconciliation_wait_reason", nullptr}}));
    settle_wait(window);
    // `projected` is set for wins only. Amounts are in cents, so half a cent separates a real
    // difference from floating-point noise: 9.20 projected against 9.19 proven is logged, while
    // two values of 9.20 are not.
    if (projected && std::fabs(*projected - *profit) >= 0.005) {
        log_event(window, "settlement_profit_from_balance", "resolve_result",
                  Json{{"trade_id", trade_id}, {"projected_profit", *projected}, {"proven_profit", *profit},
                       {"balance", balance}, {"expected_balance", record_value(expected_balances, "win")}},
                  "WARNING");
    }

    // A stake of 10.00 with a proven profit of 9.20 pays 19.20.
    const double payout = outcome == "win" ? python_round(*placed + *profit, 2) : 0.0;
    Json result = make_trade_result(payout, *profit, outcome, "broker_balance", true,
                                    validation_path.get<std::string>());
    Json fingerprint = nullptr;
    Json card_outcome = nullptr;
    // The card's fields are filled only when the card took part in the decision. Otherwise both
    // stay null, even if the controller holds an attribution.
    if (card_confirmation_used) {
        constexpr std::string_view fields[] = {"fingerprint", "outcome"};
        const Json attribution = controller.find_fields("closed_card_attribution", fields).value_or(Json(nullptr));
        fingerprint = record_value(attribution, "fingerprint");
        card_outcome = record_value(attribution, "outcome");
    }
    result["closed_card_fingerprint"] = fingerprint;
    result["closed_card_outcome"] = card_outcome;
    return result;
}

// The order matters: the card attribution and the freshness step run before the poll, and the
// observations are recorded before validation. Example: with 100.00 before a 10.00 stake, the
// poll's target is 90.00. A win settling at 109.20 ends as "stable_mismatch", and validation can
// then prove a profit of 9.20 from it.
Json resolve_result_from_broker_balance(SettlementWindow& window, SettlementCycle* cycle, double tolerance) {
    if (!cycle) return nullptr;
    cached_closed_card_attribution(window, *cycle);
    op(window.settlement.establish_post_expiry_freshness, "establish_post_expiry_freshness")(*cycle);
    const Json expected_loss = submitted_value(*cycle, "expected_loss_balance");
    // Without a numeric loss balance there is no target to poll against, so no read is made.
    // Validation still runs with a null balance, so that the decision is recorded and the window
    // is held if nothing can be validated.
    if (!number_of(expected_loss)) return validate_settlement_balance(window, *cycle, nullptr, "unresolved", tolerance);

    // Built after the freshness step, so that the observation is tied to the epoch the cycle holds
    // at that point.
    Json context{{"trade_id", trade_id_of(*cycle)},
                 {"epoch", record_value(cycle->get("settlement_freshness"), "epoch")}};
    const SettlementBalanceRead read = wait_for_broker_balance_reconciliation(
        window, expected_loss, tolerance, SETTLEMENT_READ_TIMEOUT_SECONDS, SETTLEMENT_READ_POLL_SECONDS,
        SETTLEMENT_STABLE_READ_COUNT, SETTLEMENT_MINIMUM_STABLE_SECONDS, true);
    record_balance_reconciliation_observation(window, cycle, read.balance, read.status, expected_loss, read.evidence);
    // A poll that saw no balance adds no trade observation, but it still reaches the validation
    // below with a null balance and "unresolved".
    if (number_of(read.balance)) {
        context["source"] = read.evidence["balance_read_source"];
        context["started_monotonic"] = read.evidence["read_started_monotonic"];
        BalanceObservationOptions options;
        options.stable = stable_status(read.status);
        options.observed_monotonic = number_of(read.evidence["last_observed_monotonic"]);
        options.tolerance = tolerance;
        options.read_context = context;
        record_trade_balance_observation(window, *cycle, read.balance, "settlement", options);
    }
    // Passes the balance as it was read; the rounding to cents applied only to the recorded
    // observation.
    return validate_settlement_balance(window, *cycle, read.balance, read.status, tolerance);
}

// Checks the cases in a fixed order: a balance chain that must be re-established takes over
// completely, then a verified result is handled without a new read, and only an unverified cycle
// is polled.
void reconcile_broker_balance_after_trade(SettlementWindow& window, SettlementCycle& cycle, double tolerance) {
    if (truthy(cycle.get("chain_endpoint_reestablishment_required"))) {
        reestablish_trusted_balance_chain_after_refresh(window, cycle, tolerance);
        return;
    }
    const bool verified = truthy(cycle.get("result_verified"));
    if (verified) {
        const Json final_balance = cycle.get("actual_final_balance");
        if (truthy(cycle.get("final_balance_trusted")) && !final_balance.is_null()) {
            window.broker_balance = to_float(final_balance);
            cycle.update(Json{{"broker_balance", final_balance},
                              {"broker_balance_reconciliation", "matched_verified_settlement"},
                              {"final_balance_status", "trusted_settlement_balance"}});
            // Ends the wait without `settle_wait`, so `pending_broker_settlement_cycle` keeps its
            // value on this path.
            window.is_balance_reconciliation_pending = false;
            clear_balance_reconciliation_wait(window);
            return;
        }
        // The outcome is known but its final balance is missing or not trusted. The result fields
        // stay as they are and only new orders are held back.
        cycle.update(Json{{"broker_balance_reconciliation", "verified_result_current_balance_pending"},
                          {"reconciliation_wait_reason", VERIFIED_BALANCE_PENDING_WAIT_REASON}});
        hold_wait(window, cycle);
        return;
    }

    const auto starting_balance = window.starting_balance;
    const auto current = window.current_balance;
    const auto capital = get_starting_trade_capital(window);
    Json ledger = nullptr;
    // The broker balance at the start plus the session's gain or loss. A start of 100.00 with
    // capital grown from 50.00 to 59.20 gives 109.20. If any of the three is missing the ledger
    // stays null, and the read can then end only as "stable_mismatch" or "unresolved".
    if (starting_balance && current && capital) ledger = python_round(*starting_balance + (*current - *capital), 2);
    const SettlementBalanceRead read = wait_for_broker_balance_reconciliation(
        window, ledger, tolerance, SETTLEMENT_READ_TIMEOUT_SECONDS, SETTLEMENT_READ_POLL_SECONDS,
        SETTLEMENT_STABLE_READ_COUNT, SETTLEMENT_MINIMUM_STABLE_SECONDS, true);
    record_balance_reconciliation_observation(window, &cycle, read.balance, read.status, ledger, read.evidence);
    // Neither branch releases the window. Even a balance that matches the ledger does not verify
    // the trade, so the cycle must still go through settlement validation; the status only selects
    // the reason shown for the wait.
    if (read.status == "unresolved") {
        cycle.update(Json{{"broker_balance_reconciliation", "pending"},
                          {"expected_broker_balance", ledger},
                          {"broker_balance", read.balance},
                          {"reconciliation_wait_reason", UNSTABLE_BALANCE_WAIT_REASON}});
    } else {
        cycle.update(Json{{"broker_balance_reconciliation", "pre_accounting_settlement_required"},
                          {"reconciliation_wait_reason", PRE_ACCOUNTING_WAIT_REASON}});
    }
    hold_wait(window, cycle);
}

void begin_balance_reconciliation_wait(SettlementWindow& window, SettlementCycle& cycle) {
    if (window._balance_reconciliation_wait_logged) return;
    window._balance_reconciliation_wait_logged = true;
    // A start time already on the cycle is kept, so a cycle that enters a second episode still
    // shows when it first began to wait.
    if (!cycle.contains("broker_balance_reconciliation_wait_started_at"))
        cycle.set("broker_balance_reconciliation_wait_started_at", integrity_now());
    log_event(window, "broker_balance_reconciliation_wait_started", RECONCILIATION_PHASE,
              Json{{"cycle_index", window.trade_cycle_index}}, "WARNING");
}

void clear_balance_reconciliation_wait(SettlementWindow& window) { window._balance_reconciliation_wait_logged = false; }

}  // namespace varnix
