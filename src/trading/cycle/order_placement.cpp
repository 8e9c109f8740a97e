/*
 * Takes one decided trade from its stake to the press on the demo trading page, or refuses it and
 * records why. place_trade runs the checks in a fixed order: reconciliation, demo page, stake
 * limits, panel settings, typed stake, evidence, payout, stop. The helpers share the
 * PlacementWindow, with the session's state and callbacks, and the SettlementCycle, the trade's
 * record, where a refusal leaves its action and skip_reason. After the press the cycle carries the
 * click evidence and the submitted identity. The later functions judge from that record whether an
 * order exists, and place a submission again only once no exposure is established.
 */
#include "trading/cycle/order_placement.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <typeinfo>

#include "foundation/app_errors.hpp"
#include "foundation/direction_text.hpp"
#include "foundation/target_site.hpp"
#include "foundation/values.hpp"
#include "observation/observation_records.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/direction_window.hpp"
#include "trading/cycle/outcome_precomputation.hpp"
#include "trading/cycle/settlement_support.hpp"
#include "trading/session/outcome_application.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_configuration_sync.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/stake_arithmetic.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* PLACE_TRADE = "place_trade";
// The loop's trade-recovery poll: the next cycle tries the sync again after it.
constexpr double TRADE_CONFIGURATION_RETRY_SECONDS = 1.0;
// Each name here must also be a key of progression_of: progression_unchanged indexes a const Json
// with it, and nlohmann's const operator[] requires the key to exist. A new progression field
// therefore goes into both lists, and into whatever writes the intent.
const char* const PROGRESSION_FIELDS[] = {"martingale_steps", "num_losses", "num_cons_losses",
                                          "total_loss",       "total_profit", "current_balance"};

using settlement_support::op;

// Level and phase come last here so that most callers can leave them out; the session's logger
// takes the phase before the data, so the arguments are reordered on the way.
void log_placement_event(PlacementWindow& window, std::string_view type, const Json& data, std::string_view level = "INFO",
                         std::string_view phase = PLACE_TRADE) {
    op(window.operations.log_trade_session_event, "log_trade_session_event")(type, phase, data, level);
}

// The text log is optional: without its callback the line is dropped, while the structured event
// log is reached through op.
void log_text(PlacementWindow& window, const std::string& text) {
    if (window.placement.log_text) window.placement.log_text(text);
}

// The pattern must take exactly two doubles. Text beyond 255 characters is cut by snprintf, which
// still ends it with a null.
std::string format(const char* pattern, double a, double b) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

// Seconds from the window's own clock when it has one, otherwise from steady_clock. The steady
// clock's starting point is unspecified, so a reading has meaning only as a difference from
// another reading of the same source.
double monotonic_now(const PlacementWindow& window) {
    if (window.clock.monotonic) return window.clock.monotonic();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void stop_trading(PlacementWindow& window) { op(window.placement.stop_trading, "stop_trading")(); }

// An unknown balance is kept as an explicit null, so that it can be told from a balance of 0 when
// an intent is compared.
Json progression_of(const PlacementWindow& window) {
    return Json{{"martingale_steps", window.martingale_steps},
                {"num_losses", window.num_losses},
                {"num_cons_losses", window.num_cons_losses},
                {"total_loss", window.total_loss},
                {"total_profit", window.total_profit},
                {"current_balance", window.current_balance ? Json(*window.current_balance) : Json(nullptr)}};
}

// Numbers compare by value (2 == 2.0); everything else exactly.
bool same_value(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return a == b;
}

// Compares without tolerance: a balance of 100.00 in the intent and 100.01 now is a change. Null
// against null counts as unchanged, null against a number does not. Both the retry's entry check
// and intent_matches rest on this, so a resubmission stops as soon as one counter has moved.
bool progression_unchanged(const PlacementWindow& window, const Json& intent) {
    const Json progression = record_value(intent, "progression");
    const Json current = progression_of(window);
    for (const char* field : PROGRESSION_FIELDS) {
        if (!same_value(record_value(progression, field), current[field])) return false;
    }
    return true;
}

// Falls back to the pair when the asset is present but empty as well as when it is absent, because
// the test is truthiness and not null.
Json panel_asset(const Json& panel) {
    const Json asset = record_value(panel, "asset");
    return truthy(asset) ? asset : record_value(panel, "pair");
}

// Falls back on null alone, unlike panel_asset, so a trade_percent of 0 stays the observed payout
// and is not replaced by the other field.
Json panel_payout(const Json& panel) {
    const Json payout = record_value(panel, "trade_percent");
    return payout.is_null() ? record_value(panel, "payout_percentage") : payout;
}

// A text value of the panel or the period table without surrounding blanks; empty for no text.
std::string text_of(const Json& value) {
    return value.is_string() ? trimmed_text(value.get_ref<const std::string&>()) : std::string();
}

// The duration label of a period key in the session's table.
std::string period_label(const PlacementWindow& window, const std::optional<std::string>& key) {
    // An unset period, a table that is no object and an unknown key all give an empty label.
    // same_duration treats empty text as no match, so a session without a usable period shows up
    // as a differing expiry instead of passing.
    if (!key || !window.time_periods.is_object()) return {};
    const auto found = window.time_periods.find(*key);
    if (found == window.time_periods.end()) return {};
    // A row is either an array that begins with its label or the label itself.
    // period_table_seconds reads the second element of the same row shape, so the order within a
    // row matters.
    if (found->is_array() && !found->empty()) return text_of((*found)[0]);
    return text_of(*found);
}

// The fallback serves comparison, texts and the recorded duration. The submission intent stores
// and compares the plain expiry field instead, so both sides of that comparison must keep using
// the same field.
Json panel_expiry(const Json& panel) {
    const Json expiry = record_value(panel, "expiry");
    return truthy(expiry) ? expiry : record_value(panel, "trade_time_text");
}

// Read as the Closed card's timeframe is: "00:00:15" and "15s" are one duration.
bool same_duration(const std::string& shown, const std::string& wanted) {
    // Two empty texts are no match either: an expiry that was not read must not pass as the
    // session's when the session has none to show.
    if (shown.empty() || wanted.empty()) return false;
    if (shown == wanted) return true;
    const auto a = integrity_duration_seconds(shown);
    const auto b = integrity_duration_seconds(wanted);
    return a && b && *a == *b;
}

// Compares canonical identities when both texts yield one, so two spellings of an asset can be
// equal. If either yields none, the texts must be identical.
bool same_asset(const std::string& shown, const std::string& wanted) {
    const auto a = canonical_asset_identity_of_text(shown);
    const auto b = canonical_asset_identity_of_text(wanted);
    return a && b ? *a == *b : shown == wanted;
}

// No cycle, or an attempt number that cannot be read, counts as the first attempt. The distinction
// matters: a first attempt may have its panel set again, while later ones are held to their
// intent.
int submission_attempt(const SettlementCycle* cycle) {
    if (!cycle) return 1;
    return static_cast<int>(to_int(cycle->get("submission_attempt", 1)).value_or(1));
}

// Accepts a null cycle because place_trade can run without an active one; the refusal is then told
// by the log event and the false return.
void skip_cycle(SettlementCycle* cycle, const char* action, const char* reason) {
    if (!cycle) return;
    cycle->set("action", action);
    cycle->set("skip_reason", reason);
}

// Logs the refusal and nothing more: the caller still has to mark the cycle and return false. The
// data is merged after the reason, so a key named reason in it would replace the first argument.
void reject(PlacementWindow& window, const char* reason, Json data = Json::object()) {
    Json record{{"reason", reason}};
    for (const auto& [key, value] : data.items()) record[key] = value;
    log_placement_event(window, "trade_placement_rejected", record, "WARNING");
}

bool stop_requested(const PlacementWindow& window) {
    return window._stop_trading_requested || window.is_stopped || !window.is_running || window._browser_closed;
}

// The panel as read before the click, or null when the page could not be read.
Json read_panel(PlacementWindow& window) {
    // Only the two browser errors become null; another exception passes through to the caller.
    // Null therefore means that the page was not read, and callers must not take it for a panel
    // without differences.
    try {
        return op(window.operations.read_trade_configuration_state, "read_trade_configuration_state")(
            PANEL_CONFIGURATION_TIMEOUT_SECONDS);
    } catch (const BrowserAutomationError&) {
        return nullptr;
    } catch (const BrowserSessionError&) {
        return nullptr;
    }
}

// Step 11: the panel's payout must authorise this asset at the gate.
bool payout_gate_allows(PlacementWindow& window, SettlementCycle& cycle, const Json& panel) {
    const PayoutGateOperations& gate = window.placement.payout_gate;
    // With no authorizes callback there is no gate to ask, and each panel passes, an unread one
    // included.
    if (!gate.authorizes) return true;
    const Json asset = panel_asset(panel);
    const Json observed = panel_payout(panel);
    const auto payout = integrity_finite_number(observed);
    const auto threshold = gate.accepted_threshold ? gate.accepted_threshold() : std::nullopt;
    // A gate that is not yet qualified may be qualified by this very reading, but the decision is
    // still left to authorizes below. With a threshold of 80, a payout of 82 first calls qualify;
    // a payout of 79 skips it. In both cases authorizes is then asked.
    if (gate.is_qualified && !gate.is_qualified() && truthy(asset) && payout && threshold && *payout >= *threshold) {
        op(gate.qualify, "payout_gate.qualify")(asset, *payout, "pre_submission_authoritative_snapshot");
    }
    // A payout that is absent or not a finite number falls through to the refusal, which is how an
    // unread panel is turned back here.
    if (payout && gate.authorizes(asset, *payout)) return true;
    if (gate.block) {
        gate.block("pre_submission_configuration_not_authorized",
                   Json{{"asset", asset}, {"observed_payout", observed}});
    }
    skip_cycle(&cycle, "skip", "payout_gate_unresolved");
    reject(window, "payout_gate_unresolved",
           Json{{"asset", asset},
                {"observed_payout", observed},
                {"accepted_threshold", threshold ? Json(*threshold) : Json(nullptr)}});
    return false;
}

// Step 12: a resubmission places exactly its intent; the first attempt's intent takes the panel's
// asset and expiry.
bool intent_matches(PlacementWindow& window, SettlementCycle& cycle, const Json& panel) {
    Json intent = cycle.get("submission_intent");
    if (submission_attempt(&cycle) > 1) {
        // The order of these conditions matters: trade_amount is tested before it is dereferenced
        // for the stake. Asset and expiry are compared as stored, without the spelling tolerance
        // of same_asset or same_duration, so a resubmission needs the same panel values that its
        // intent recorded. A difference asks for a pause instead of a skip.
        const bool same = panel.is_object() && intent.is_object() &&
                          panel_asset(panel) == record_value(intent, "asset") &&
                          record_value(panel, "expiry") == record_value(intent, "expiry") &&
                          record_value(intent, "direction") == window.trade_type && window.trade_amount &&
                          same_value(record_value(intent, "stake"), *window.trade_amount) &&
                          progression_unchanged(window, intent);
        if (!same) skip_cycle(&cycle, "pause", "submission_retry_configuration_changed");
        return same;
    }
    // What is stored now is what a second attempt will be compared with, so the values are taken
    // from the panel as it was read and not from the session's wishes.
    if (panel.is_object() && intent.is_object()) {
        intent["asset"] = panel_asset(panel);
        intent["expiry"] = record_value(panel, "expiry");
        cycle.set("submission_intent", intent);
    }
    return true;
}

// What ran before a refusal: no sync (the check right before the press), or a sync that failed or
// succeeded.
enum class SyncRun { none, failed, succeeded };

// Declared ahead because the evidence capture refuses through it before the notice helpers it
// needs are defined. It returns false in every case, so a caller can return its result directly as
// its own refusal.
bool refuse_unset_configuration(PlacementWindow& window, SettlementCycle& cycle, const Json& panel,
                                const std::vector<std::string>& differences, SyncRun sync);
void record_panel_placement(SettlementCycle& cycle, const Json& panel);

// Step 16: the pre-placement snapshot; an incomplete one refuses the order after one controlled refresh.
bool pre_placement_snapshot_complete(PlacementWindow& window, SettlementCycle& cycle) {
    if (capture_pre_placement_snapshot(window, cycle)) return true;
    // Logged before the refresh, which is handed the cycle, so the event holds the integrity
    // record as the failed capture left it. The refresh does not rescue this order: the cycle is
    // skipped whatever it achieves.
    reject(window, "pre_placement_evidence_incomplete",
           Json{{"trade_id", submitted_value(cycle, "trade_id")}, {"trade_integrity", cycle.get("trade_integrity")}});
    if (window.placement.refresh_varnix_after_failed_check) {
        window.placement.refresh_varnix_after_failed_check(PLACE_TRADE, "pre_placement_evidence_incomplete", &cycle);
    }
    skip_cycle(&cycle, "skip", "pre_placement_evidence_unavailable");
    return false;
}

// Steps 9 to 16 on the active cycle: history baseline, panel, gate, intent, market condition,
// payout, B0 and the pre-placement snapshot. False: refused (the cycle says why).
bool capture_pre_trade_evidence(PlacementWindow& window, SettlementCycle& cycle) {
    // The baseline must contain source and available: it is const, and indexing a const Json needs
    // the key to exist. Fingerprint and reason go through record_value because they may be absent.
    const Json baseline = history_baseline_from_previous_reconciled_trade(window, cycle);
    cycle.set("history_baseline", baseline);
    cycle.set("history_baseline_source", baseline["source"]);
    log_placement_event(window, "trade_history_baseline_captured",
                        Json{{"trade_id", submitted_value(cycle, "trade_id")},
                             {"available", baseline["available"]},
                             {"fingerprint", record_value(baseline, "fingerprint")},
                             {"reason", record_value(baseline, "reason")},
                             {"source", baseline["source"]}});

    // This one reading feeds the difference check, the gate, the intent and the payout, so that
    // all of them judge the same panel. It is kept as active_configuration_before, the state
    // against which payout_holds_at_press measures a later change of asset.
    const Json panel = read_panel(window);
    cycle.set("active_configuration_before", panel);
    if (panel.is_object() && submission_attempt(&cycle) == 1) {
        // Changed since the check before the stake (a reload meanwhile): not pressed, set again next.
        const std::vector<std::string> differences = panel_configuration_differences(window, panel);
        if (!differences.empty()) {
            // Clearing the synced flag makes the next reading list configuration_unsynced, which
            // sends the next cycle through the configuration sync even if the panel has changed
            // back by then. The differences were gathered before this, so the refusal names what
            // the page itself showed.
            invalidate_trade_configuration(window, "panel_changed_before_press");
            return refuse_unset_configuration(window, cycle, panel, differences, SyncRun::none);
        }
    }
    // The gate comes before the intent check, so a payout that is refused leaves the submission
    // intent as it was.
    if (!payout_gate_allows(window, cycle, panel)) return false;
    if (!intent_matches(window, cycle, panel)) return false;
    record_panel_placement(cycle, panel);
    if (panel.is_object()) {
        if (window.placement.bind_passive_observation_asset) {
            window.placement.bind_passive_observation_asset(panel_asset(panel), "trade_placement");
        }
        if (window.placement.current_market_condition) {
            cycle.set("market_condition_pre_entry", window.placement.current_market_condition());
        }
    }
    capture_pre_trade_payout_percentage(window, cycle, panel);

    const Json evidence = capture_pre_trade_balance(window, cycle);
    // Both conditions are needed: the reading must be marked stable with a plain true, and the
    // cycle must hold the balance. balance_left_pre_trade later measures observations against
    // pre_trade_balance, so an order pressed without it would lack the reference that shows
    // whether money moved.
    if (evidence["stable"] != true || cycle.get("pre_trade_balance").is_null()) {
        skip_cycle(&cycle, "skip", "pre_trade_balance_unavailable");
        log_placement_event(window, "pre_trade_balance_unavailable",
                            Json{{"trade_id", submitted_value(cycle, "trade_id")}, {"evidence", evidence}}, "WARNING");
        return false;
    }
    return pre_placement_snapshot_complete(window, cycle);
}

// The broker takes the order at the payout its panel shows at the press, and the offer moves all
// the time: the payout read before the balance may be gone by then. So the panel is read once more
// right before the press. Another payout or asset asks the payout gate again: one the session does
// not accept, or an unread panel, goes back to the gate as a payout seen low before the stake does,
// and nothing is pressed; an accepted payout that moved is the one the order is recorded at, with
// its expected outcomes.
bool payout_holds_at_press(PlacementWindow& window, SettlementCycle& cycle) {
    const Json before = cycle.get("active_configuration_before");
    const Json panel = read_panel(window);
    const Json recorded = cycle.get("payout_percentage");
    const Json shown = panel_payout(panel);
    const auto now = integrity_finite_number(shown);
    const auto was = integrity_finite_number(recorded);
    // Compares finite numbers, so 85 and 85.0 are the same payout. A recorded 85 with 80 shown has
    // moved, and so has a payout shown where none was recorded. A panel that was not read has no
    // number and cannot count as moved, which is why the gate condition below names null
    // separately.
    const bool moved = now && (!was || *now != *was);
    const bool asset_changed = panel.is_object() && panel_asset(panel) != panel_asset(before);
    if (moved) {
        log_placement_event(window, "trade_payout_moved_before_press",
                            Json{{"trade_id", submitted_value(cycle, "trade_id")},
                                 {"asset", panel_asset(panel)},
                                 {"previous_payout", recorded},
                                 {"current_payout", shown}},
                            "WARNING");
    }
    if ((panel.is_null() || moved || asset_changed) && !payout_gate_allows(window, cycle, panel)) return false;
    if (!moved) return true;
    // The stored panel, duration, payout and snapshot are renewed together, because the snapshot
    // taken before was built on the old payout. Renewing only some of them would leave the trade's
    // record describing two different offers.
    cycle.set("active_configuration_before", panel);
    record_panel_placement(cycle, panel);
    capture_pre_trade_payout_percentage(window, cycle, panel);
    return pre_placement_snapshot_complete(window, cycle);
}

// Steps 17 and 18: the Closed tab as the resting view and a liveness snapshot.
void prepare_page_for_click(PlacementWindow& window, SettlementCycle* cycle) {
    // With the safety checks off the page is left alone: the view status is cleared and no
    // liveness snapshot is put on the cycle.
    if (!window.platform_safety_checks_enabled) {
        window._last_trading_view_status = nullptr;
        return;
    }
    window._last_trading_view_status =
        window.placement.ensure_closed_trades_view ? window.placement.ensure_closed_trades_view() : Json(nullptr);
    if (!cycle) return;
    Json liveness = nullptr;
    // The snapshot is evidence and not a condition. A browser error leaves it null and the order
    // goes on, while an exception of another type still ends the placement.
    if (window.placement.capture_page_liveness_snapshot) {
        try {
            liveness = window.placement.capture_page_liveness_snapshot();
        } catch (const BrowserAutomationError&) {
        } catch (const BrowserSessionError&) {
        }
    }
    cycle->set("pre_submission_page_liveness_snapshot", liveness);
}

// Step 20. The demo page is checked again at the press itself (step 21): the readiness check and
// the evidence reads may have reloaded or moved the page since the demo check of step 3.
// The order is marked as being placed in the same step as the hold's check, so a close that
// holds new orders from now on knows of this press and waits for its record.
bool final_stop_check(PlacementWindow& window, SettlementCycle* cycle) {
    // The last look at the stop flags before the press. It precedes begin_press so that a stopped
    // session does not mark an order as being placed.
    if (stop_requested(window)) {
        skip_cycle(cycle, "skip", "canonical_stop_before_submission");
        reject(window, "canonical_stop_before_submission");
        return false;
    }
    // Once begin_press has agreed, the order counts as being placed, so a way out before the press
    // has to take the mark back, as refuse_lost_demo_page does. New steps that can refuse belong
    // above this call. Without the callback there is no hold to respect.
    if (window.placement.begin_press && !window.placement.begin_press(cycle)) {
        skip_cycle(cycle, "skip", "orders_held_before_press");
        if (cycle) cycle->set("entry_gate_retry_delay_seconds", 0.25);
        reject(window, "orders_held_before_press");
        return false;
    }
    return true;
}

bool refuse_lost_demo_page(PlacementWindow& window, SettlementCycle* cycle) {
    // Answers the begin_press of final_stop_check: no submission record will follow for this
    // press, so whoever waits for one has to be told. It comes before the cycle is marked and the
    // refusal logged.
    if (window.placement.press_dropped) window.placement.press_dropped(cycle);
    skip_cycle(cycle, "skip", "demo_page_lost_before_click");
    reject(window, "demo_page_lost_before_click");
    return false;
}

// Keeps the UTC offset of the present time: 15 seconds after 12:00:00 at +02:00 is 12:00:15 at
// +02:00. If the present time cannot be parsed, it is returned unchanged.
std::string wall_clock_after(double seconds) {
    const std::string now = integrity_now();
    const auto parsed = parse_offset_time(now);
    if (!parsed) return now;
    return offset_time_text(parsed->epoch + seconds, parsed->utc_offset_seconds.value_or(0));
}

// Steps 22 and 23: the identity frozen and the click events kept on the cycle.
void freeze_submission(PlacementWindow& window, SettlementCycle* cycle, const Json& click_evidence) {
    // The press is kept on two clocks: a monotonic reading for measuring intervals, which a change
    // of the system time does not disturb, and a wall clock text for the records.
    window._last_trade_placed_timestamp = monotonic_now(window);
    window._last_trade_placed_recorded_at = integrity_now();
    const double submitted = monotonic_now(window);
    // Without a cycle there is no record to hold the events back on, so both are logged at once.
    // With a cycle they are stored on it instead.
    if (!cycle) {
        const Json data{{"trade_id", nullptr},
                        {"direction", window.trade_type},
                        {"amount", window.trade_amount ? Json(*window.trade_amount) : Json(nullptr)},
                        {"attempted_at", *window._last_trade_placed_recorded_at},
                        {"click_evidence", click_evidence},
                        {"acceptance_status", "acceptance_unconfirmed"}};
        log_placement_event(window, "trade_click_attempted", data);
        Json order = data;
        order["confirmation"] = nullptr;
        log_placement_event(window, "trade_order_submitted", order);
        return;
    }
    // The duration comes from record_panel_placement. If it is absent, negative or not finite it
    // becomes 0, and the expected expiry is then the moment of submission. With a submission at
    // 1000.0 and a duration of 15, the expiry is expected at 1015.0.
    double duration = to_float(submitted_value(*cycle, "placement_duration_seconds")).value_or(0.0);
    if (!std::isfinite(duration) || duration < 0) duration = 0;
    cycle->update(Json{{"submission_monotonic_timestamp", submitted},
                       {"expected_expiry_monotonic", submitted + duration},
                       {"expected_expiry_recorded_at", wall_clock_after(duration)},
                       {"lifecycle_phase", LIFECYCLE_ACTIVE_TRADE}});
    // Runs before the event data is built, because that data reads direction, stake and submission
    // time from the cycle through submitted_value, and not from the window, whose values can
    // change for the next trade.
    establish_submitted_trade(*cycle, *window._last_trade_placed_recorded_at, *window._last_trade_placed_timestamp);

    const Json data{{"trade_id", submitted_value(*cycle, "trade_id")},
                    {"direction", submitted_value(*cycle, "direction")},
                    {"amount", submitted_value(*cycle, "stake")},
                    {"attempted_at", submitted_value(*cycle, "submitted_at")},
                    {"click_evidence", click_evidence},
                    {"acceptance_status", "acceptance_unconfirmed"}};
    cycle->set("submission_state", "CLICK_ATTEMPTED_AWAITING_ACCEPTANCE");
    // Starts the balance collection empty and unvalidated, with the same monotonic reading as the
    // submission, so later readings can be timed against the press.
    cycle->set("post_placement_balance_collection", Json{{"mode", "active_trade_incremental"},
                                                         {"started_monotonic", submitted},
                                                         {"readings", Json::array()},
                                                         {"sampled_at", Json::array()},
                                                         {"stable", false},
                                                         {"integrity_validated", false}});
    Json order = data;
    order["confirmation"] = nullptr;
    // The two events are kept here in their order, attempt first, and are not logged in this
    // function. The confirmation is null because a press alone does not show that the order was
    // accepted.
    cycle->set("deferred_post_submission_events",
               Json::array({Json{{"event_type", "trade_click_attempted"}, {"phase", PLACE_TRADE}, {"data", data}},
                            Json{{"event_type", "trade_order_submitted"}, {"phase", PLACE_TRADE}, {"data", order}}}));
}

// Gives the dynamic type, since std::exception is polymorphic. The spelling is defined by the
// implementation and is mangled with GCC, so it suits a log but not a comparison with fixed text.
std::string exception_type(const std::exception& error) { return typeid(error).name(); }

// The period appears twice: as the session's key and as the label that the panel's expiry is
// compared with. The label is empty when no period is set or the table does not hold it.
Json expected_configuration(const PlacementWindow& window) {
    return Json{{"asset", window._synced_trade_asset},
                {"time_period", window.time_period ? Json(*window.time_period) : Json(nullptr)},
                {"expiry", period_label(window, window.time_period)}};
}

// "EUR/USD at 00:00:03": the asset (when known) and the expiry of a panel or of the session.
std::string settings_text(const Json& asset, const Json& expiry) {
    // Values that are not text count as empty. An asset without an expiry gives "EUR/USD at no
    // expiry", an expiry without an asset gives "00:00:03", and with neither the text is "no
    // expiry".
    const std::string pair = text_of(asset);
    const std::string time = text_of(expiry);
    if (pair.empty()) return time.empty() ? std::string("no expiry") : time;
    return pair + " at " + (time.empty() ? std::string("no expiry") : time);
}

// What a refused panel shows: its asset and expiry, and its Amount control when that was off.
std::string shown_text(const Json& panel, const std::vector<std::string>& differences) {
    std::string shown = settings_text(panel_asset(panel), panel_expiry(panel));
    // The list of differences mixes panel findings with this marker for the Amount control, which
    // is not part of the panel reading and so has to be looked up here.
    if (std::find(differences.begin(), differences.end(), AMOUNT_NOT_IN_DOLLARS) != differences.end()) {
        shown += " with its Amount control not in dollars";
    }
    return shown;
}

// The panel holds the session's settings: the refusals start again and their notices go.
void panel_holds(PlacementWindow& window) {
    window._configuration_refusals = 0;
    // Withdraws a notice only if it was told, and clears the flag first, so repeated calls on a
    // panel that holds do nothing further. The flag is cleared even without a callback, which lets
    // the next refusal be told again.
    const auto withdraw = [&window](bool& told, const char* title) {
        if (!told) return;
        told = false;
        if (window.placement.withdraw_notice) window.placement.withdraw_notice(title);
    };
    withdraw(window._configuration_refusal_told, CONFIGURATION_NOT_SET_TITLE);
    withdraw(window._amount_mode_refusal_told, AMOUNT_MODE_NOT_SET_TITLE);
}

// What a failed sync could not do, for the user: its error, without the closing stop; the Time
// picker that did not show its times, in the user's words and with what the user can do.
std::string sync_failure_text(const Json& failure) {
    std::string error = text_of(record_value(failure, "error"));
    if (error.empty()) return "the page offers none of the trade times the session can take";
    if (error == TRADE_TIMES_NOT_READ_IN_TIME) {
        return "the trading page's Time picker did not show its trade times in time (if it stays empty when you "
               "open it, reload the trading page)";
    }
    while (!error.empty() && error.back() == '.') error.pop_back();
    // Callers continue the sentence themselves, so "No answer." is returned as "No answer" and
    // gets its stop, or more words, from them.
    return error;
}

// What a refusal's notice says comes next.
std::string refusal_next_steps() {
    // The number is taken from the constant that tell_or_pause_after_refusal tests, so the promise
    // in the notice follows the rule when the rule is changed.
    return " No order was placed. Varnix sets them again and checks them before the next order, and pauses "
           "trading after " + std::to_string(CONFIGURATION_REFUSALS_BEFORE_PAUSE) +
           " refusals in a row; this notice closes once the page holds them. Stop ends the session.";
}

// The refusal's notice: what the page shows, what ran, and what Varnix does next.
std::string refusal_text(const PlacementWindow& window, const Json& panel, const std::vector<std::string>& differences,
                         SyncRun sync) {
    const Json expected = expected_configuration(window);
    const std::string shown = shown_text(panel, differences);
    const std::string wanted = "the session's " + settings_text(expected["asset"], expected["expiry"]);
    std::string what;
    // There is no default: a value added to SyncRun without a case here would leave the first part
    // empty, and the notice would hold only the next steps.
    switch (sync) {
        case SyncRun::none:
            what = "The trading page changed right before the press: it shows " + shown + ", not " + wanted + ".";
            break;
        case SyncRun::failed:
            what = "The trading page shows " + shown + ", not " + wanted + ", and setting them again did not succeed" +
                   (window._last_configuration_sync_failure.is_null()
                        ? std::string(".")
                        : ": " + sync_failure_text(window._last_configuration_sync_failure) + ".");
            break;
        case SyncRun::succeeded:
            what = "The trading page shows " + shown + ", not " + wanted + ", although Varnix has just set them.";
            break;
    }
    return what + refusal_next_steps();
}

// The page keeps refusing what the session sets: the user is asked, not the page again.
void pause_after_refusals(PlacementWindow& window, const Json& trade_id, int refusals, const Json& panel,
                          const std::vector<std::string>& differences, const Json& failure) {
    // The count starts again, so after Resume it takes a full new row of refusals to pause once
    // more. The number reached is passed in as a parameter because the window's own counter is
    // cleared before the event and the notice are written.
    window._configuration_refusals = 0;
    log_placement_event(window, "trade_configuration_refusals_paused",
                        Json{{"trade_id", trade_id},
                             {"refusals_in_a_row", refusals},
                             {"differences", differences},
                             {"sync_failure", failure}},
                        "WARNING");
    const Json expected = expected_configuration(window);
    const std::string failed = failure.is_null() ? "" : ", and setting them failed: " + sync_failure_text(failure);
    // Marks the notice as told under the same title that panel_holds withdraws, so it goes away
    // once the page holds the settings.
    window._configuration_refusal_told = true;
    pause_until_resumed(window, CONFIGURATION_NOT_SET_TITLE,
                        "The trading page did not take the session's " +
                            settings_text(expected["asset"], expected["expiry"]) + " " + std::to_string(refusals) +
                            " times in a row: it shows " + shown_text(panel, differences) + failed +
                            ". No order was placed, and trading is paused. Set them on the trading page if you "
                            "can, then press Resume: Varnix sets them again and checks them before the next "
                            "order. Stop ends the session.");
}

// A refusal counted: the third in a row pauses the session; the first is told, with `notice`'s text.
void tell_or_pause_after_refusal(PlacementWindow& window, const Json& trade_id, int refusals, const Json& panel,
                                 const std::vector<std::string>& differences, const Json& failure,
                                 const std::function<std::string()>& notice) {
    // The limit is tested before the notice, so the refusal that pauses gives the pause's text
    // alone. With a limit of three, the first refusal is told, the second is only counted and the
    // third pauses. A pause leaves the told flag set, so while it stays set later refusals are
    // counted without another notice.
    if (refusals >= CONFIGURATION_REFUSALS_BEFORE_PAUSE) {
        pause_after_refusals(window, trade_id, refusals, panel, differences, failure);
        return;
    }
    // The text is passed as a function and is built only when it is going to be shown, as most
    // refusals in a row need none.
    if (!window._configuration_refusal_told && window.placement.tell_user) {
        window._configuration_refusal_told = true;
        window.placement.tell_user(CONFIGURATION_NOT_SET_TITLE, notice(), false);
    }
}

bool refuse_unset_configuration(PlacementWindow& window, SettlementCycle& cycle, const Json& panel,
                                const std::vector<std::string>& differences, SyncRun sync) {
    skip_cycle(&cycle, "skip", CONFIGURATION_NOT_SET_REASON);
    cycle.set("entry_gate_retry_delay_seconds", TRADE_CONFIGURATION_RETRY_SECONDS);
    // Counted before the event is logged, so the event and the decision to pause carry the same
    // number.
    const int refusals = ++window._configuration_refusals;
    reject(window, CONFIGURATION_NOT_SET_REASON,
           Json{{"trade_id", submitted_value(cycle, "trade_id")},
                {"differences", differences},
                {"panel", panel},
                {"expected", expected_configuration(window)},
                {"sync_ran", sync != SyncRun::none},
                {"sync_succeeded", sync == SyncRun::none ? Json(nullptr) : Json(sync == SyncRun::succeeded)},
                {"refusals_in_a_row", refusals}});
    // The stored failure is handed on only when the sync of this refusal failed; otherwise an
    // error left from an earlier sync would be quoted as the cause. The event likewise records
    // null for success when no sync ran.
    tell_or_pause_after_refusal(window, submitted_value(cycle, "trade_id"), refusals, panel, differences,
                                sync == SyncRun::failed ? window._last_configuration_sync_failure : Json(nullptr),
                                [&] { return refusal_text(window, panel, differences, sync); });
    return false;
}

// The Amount control as read now; null when it was not read (no Amount block on the page, a page
// error): the stake entry and the evidence reads meet such a page.
Json read_amount_mode(PlacementWindow& window) {
    if (!window.placement.read_amount_control) return nullptr;
    try {
        Json state = window.placement.read_amount_control();
        return truthy(record_value(state, "found")) ? state : Json(nullptr);
    } catch (const BrowserAutomationError&) {
        return nullptr;
    } catch (const BrowserSessionError&) {
        return nullptr;
    }
}

// An unread control counts as dollars, so it does not stop the order at this point. A control that
// was read must say so with a plain true; an absent or different value means that it is not in
// dollars.
bool in_dollars(const Json& amount) { return amount.is_null() || record_value(amount, "dollar_mode") == true; }

// The Amount control set back to dollars and read back. When it cannot be, nothing is pressed:
// the session pauses, saying why, until the user's Resume.
bool amount_set_to_dollars(PlacementWindow& window, SettlementCycle& cycle) {
    std::string error;
    try {
        // An absent callback is thrown as the same error that a failing reset raises, so both take
        // the one refusal road below and the reason reaches the notice.
        if (!window.placement.reset_amount_control) throw BrowserAutomationError("The Amount control cannot be reset.");
        window.placement.reset_amount_control();
    } catch (const BrowserAutomationError& failure) {
        error = failure.what();
    }
    // Read back even after a failed reset, because the rejection event records what the control
    // shows now.
    const Json after = read_amount_mode(window);
    // Needs an object on purpose: in_dollars accepts null, so without that test a control that
    // could not be read back would count as switched.
    if (error.empty() && after.is_object() && in_dollars(after)) return true;
    skip_cycle(&cycle, "skip", AMOUNT_MODE_NOT_SET_REASON);
    cycle.set("entry_gate_retry_delay_seconds", TRADE_CONFIGURATION_RETRY_SECONDS);
    reject(window, AMOUNT_MODE_NOT_SET_REASON,
           Json{{"trade_id", submitted_value(cycle, "trade_id")},
                {"amount_control", after},
                {"error", error.empty() ? Json(nullptr) : Json(error)}});
    // Unlike a refused asset or expiry, this pauses at the first failure and does not touch the
    // refusal counter. The flag lets panel_holds withdraw the notice later.
    window._amount_mode_refusal_told = true;
    pause_until_resumed(window, AMOUNT_MODE_NOT_SET_TITLE,
                        "The trading panel's Amount control shows the stake as a share of the balance, not in "
                        "dollars, and Varnix could not switch it back" +
                            (error.empty() ? std::string() : " (" + error + ")") +
                            ". No order was placed, and trading is paused. Switch the Amount control to dollars on "
                            "the trading page, then press Resume: Varnix checks it again before the next order. Stop "
                            "ends the session.");
    return false;
}

// Before any stake is typed, the panel must hold the session's configuration: a page that came back
// in its own defaults (a refresh, a recovery, the user's reload) is set again by the session's
// configuration sync and read back, and an Amount control switched to a share of the balance is
// set back to dollars; nothing is pressed on a panel the session did not set. Once set, this
// cycle ends unpressed and the next one decides and places its order afresh: the sync may have
// asked the user, moved the payout and so the stake, or waited for another pair meanwhile.
bool panel_holds_session_configuration(PlacementWindow& window, SettlementCycle& cycle) {
    // A resubmission places exactly its intent or pauses (the intent check): its asset and expiry
    // are never set anew. Its stake is typed in dollars like every other.
    const bool first = submission_attempt(&cycle) == 1;
    // A resubmission gets a null panel, and a null panel yields no differences, so for it only the
    // Amount control is examined here.
    const Json panel = first ? read_panel(window) : Json(nullptr);
    // An unread panel is left to the payout gate and the snapshot, which refuse it.
    std::vector<std::string> differences = panel_configuration_differences(window, panel);
    // Taken before the Amount marker joins the list, because only a differing configuration calls
    // for the sync; an Amount control alone is reset without one.
    const bool configuration_differs = !differences.empty();
    const Json amount = read_amount_mode(window);
    if (!in_dollars(amount)) differences.emplace_back(AMOUNT_NOT_IN_DOLLARS);
    if (differences.empty()) {
        // An unread panel proves nothing, so it neither clears the refusal count nor withdraws a
        // notice.
        if (panel.is_object()) panel_holds(window);
        return true;
    }
    log_placement_event(window, "trade_configuration_resync_before_press",
                        Json{{"trade_id", submitted_value(cycle, "trade_id")},
                             {"differences", differences},
                             {"panel", panel},
                             {"expected", expected_configuration(window)},
                             {"amount_control", amount}},
                        "WARNING");
    // The sync comes first and the Amount control second, so a failed sync ends the cycle before
    // the control is touched. When only the Amount control is wrong, the condition stops at its
    // first half and no sync runs.
    if (configuration_differs && !sync_trade_configuration_with_retries(window, PLACE_TRADE, CONFIGURATION_SYNC_ATTEMPTS,
                                                                        CONFIGURATION_SYNC_READY_SECONDS, &cycle)) {
        return refuse_unset_configuration(window, cycle, panel, differences, SyncRun::failed);
    }
    if (!in_dollars(amount) && !amount_set_to_dollars(window, cycle)) return false;
    const Json again = first ? read_panel(window) : Json(nullptr);
    // The marker panel_unread is needed because panel_configuration_differences returns an empty
    // list for a null panel, which would read here as a panel that holds the settings.
    const std::vector<std::string> left = !first           ? std::vector<std::string>{}
                                          : again.is_null() ? std::vector<std::string>{"panel_unread"}
                                                            : panel_configuration_differences(window, again);
    if (!left.empty()) {
        return refuse_unset_configuration(window, cycle, again, left,
                                          configuration_differs ? SyncRun::succeeded : SyncRun::none);
    }
    if (first) panel_holds(window);
    // Success ends the cycle as well: false is returned although the panel now holds. The delay of
    // 0.0 lets the next cycle try at once, against one second after a refusal.
    skip_cycle(&cycle, "skip", CONFIGURATION_SET_REASON);
    cycle.set("entry_gate_retry_delay_seconds", 0.0);
    log_placement_event(window, "trade_configuration_set_before_press",
                        Json{{"trade_id", submitted_value(cycle, "trade_id")},
                             {"panel", again},
                             {"amount_set_to_dollars", !in_dollars(amount)}});
    return false;
}

// What the record says was placed is what the panel showed right before the press: its period is
// the session's (the panel was checked to show it), its duration the panel's own expiry.
void record_panel_placement(SettlementCycle& cycle, const Json& panel) {
    if (!panel.is_object()) return;
    // An expiry that cannot be read as a duration leaves the value already on the cycle.
    // freeze_submission adds this duration to the time of the press to get the expected expiry.
    if (const auto seconds = integrity_duration_seconds(text_of(panel_expiry(panel)))) {
        cycle.set("placement_duration_seconds", *seconds);
    }
}

// The stake typed and read back. A page that stops showing the stake input meanwhile (its error
// view in place of the page after the pre-order check passed) is the page gone, as at that
// check: the same road runs from here (its probe, the controlled refresh and, with the page still
// gone, the recovery that owns the incident), and nothing is pressed.
bool stake_entered(PlacementWindow& window, SettlementCycle* cycle) {
    auto& ops = window.placement;
    try {
        // The stake is dereferenced unchecked, which relies on trade_amount_within_limits having
        // passed: it turns away an unset or non-finite amount before this is reached.
        op(ops.enter_trade_amount, "enter_trade_amount")(*window.trade_amount);
        log_placement_event(window, "trade_amount_entered", Json{{"amount", *window.trade_amount}});
        // A failed check has already stopped trading inside verify_trade_amount; here the cycle is
        // only marked and the refusal logged.
        if (verify_trade_amount(window)) return true;
        reject(window, "amount_verification_failed");
        skip_cycle(cycle, "skip", "amount_verification_pending");
        return false;
    } catch (const BrowserAutomationError& error) {
        skip_cycle(cycle, "skip", "stake_entry_page_unavailable");
        reject(window, "stake_entry_page_unavailable",
               Json{{"error_type", exception_type(error)}, {"error", error.what()}});
    }
    // Called for what it does to the page, not for its answer: the order is refused either way. It
    // stands outside the try block, so an error it raises reaches the caller and is not taken for
    // another stake entry failure.
    op(ops.ensure_varnix_ready_for_new_trade, "ensure_varnix_ready_for_new_trade")();
    return false;
}

// Failures of a page that shows its panel and does not take what the session sets on it; a payout
// the sync could not qualify is the payout gate's own road.
bool page_refused_configuration(const Json& failure) {
    // Only these reasons count towards the pause. Any other reason makes
    // refuse_failed_configuration_sync return without counting or telling anything.
    const Json reason = record_value(failure, "reason");
    return reason == "configuration_runtime_failure" || reason == "configuration_read_failed" ||
           reason == "time_period_unresolved";
}

// The first refusal's notice of a failed sync: what the page shows, what failed, what comes next.
std::string sync_refusal_text(const PlacementWindow& window, const Json& panel,
                              const std::vector<std::string>& differences, const Json& failure) {
    const Json expected = expected_configuration(window);
    return "The trading page shows " + shown_text(panel, differences) + ", and Varnix could not set the session's " +
           settings_text(expected["asset"], expected["expiry"]) + ": " + sync_failure_text(failure) + "." +
           refusal_next_steps();
}

}  // namespace

// Counts a failed sync as a refusal although no order was being placed. It shares the counter with
// refuse_unset_configuration, so both kinds add up: with a limit of three, one refused order and
// two refused syncs in a row bring the pause. The failure is copied at the start, so the later
// steps all quote the same one.
void refuse_failed_configuration_sync(PlacementWindow& window, const std::string& phase) {
    const Json failure = window._last_configuration_sync_failure;
    if (!page_refused_configuration(failure)) return;
    // The sync may have waited on the page a while: a Stop meanwhile came from the UI thread.
    if (window.placement.refresh_live_flags) window.placement.refresh_live_flags();
    if (!window.is_running || window.is_stopped) return;
    const Json panel = read_panel(window);
    // A page that shows no panel or no expiry has not refused the settings, so it is left
    // uncounted.
    if (!panel.is_object() || !truthy(panel_expiry(panel))) return;
    const std::vector<std::string> differences = panel_configuration_differences(window, panel);
    const int refusals = ++window._configuration_refusals;
    log_placement_event(window, "trade_configuration_sync_refused",
                        Json{{"sync_phase", phase},
                             {"sync_failure", failure},
                             {"panel", panel},
                             {"expected", expected_configuration(window)},
                             {"differences", differences},
                             {"refusals_in_a_row", refusals}},
                        "WARNING", phase);
    // There is no trade at this point, hence the null trade_id. The notice text is again built
    // only if it will be shown.
    tell_or_pause_after_refusal(window, nullptr, refusals, panel, differences, failure,
                                [&] { return sync_refusal_text(window, panel, differences, failure); });
}

// True means that the press was carried out, not that the broker took the order, and it is also
// returned when the page reports the press as failed. False means refused before the press. A demo
// check that fails and an exception from the press both leave by throwing, the latter after the
// submission has been recorded.
bool place_trade(PlacementWindow& window) {
    auto& ops = window.placement;
    if (ops.suspend_passive_market_observation) ops.suspend_passive_market_observation("trade_placement");
    if (op(ops.has_unresolved_trade_reconciliation, "has_unresolved_trade_reconciliation")()) {
        reject(window, "unresolved_trade_reconciliation_pending");
        return false;
    }
    // The check refuses by raising; a result that is not true is the same refusal.
    if (!op(ops.enforce_demo_trade_mode, "enforce_demo_trade_mode")()) throw VarnixRuntimeError(DEMO_REFUSAL_MESSAGE);
    std::optional<SettlementCycle> active = window._active_balance_lifecycle;
    // Null when no lifecycle is active. The steps that work on a record, namely panel settings,
    // evidence and the payout at the press, are then left out, while the stake, stop and demo page
    // checks still run.
    SettlementCycle* cycle = active ? &*active : nullptr;
    // A resubmission asks for readiness even with the safety checks off; a first attempt does so
    // only with them on.
    if ((window.platform_safety_checks_enabled || submission_attempt(cycle) > 1) &&
        !op(ops.ensure_varnix_ready_for_new_trade, "ensure_varnix_ready_for_new_trade")()) {
        reject(window, "varnix_not_responding");
        return false;
    }
    // A stake prepared earlier is taken as it is. The limits below are checked afterwards, so they
    // apply to the final amount in both cases.
    if (!window._trade_amount_prepared) prepare_trade_amount_for_placement(window);
    log_placement_event(window, "trade_placement_prepared",
                        Json{{"amount", window.trade_amount ? Json(*window.trade_amount) : Json(nullptr)},
                             {"direction", window.trade_type}});
    if (!trade_amount_within_limits(window)) {
        reject(window, "amount_outside_limits");
        return false;
    }
    if (cycle && !panel_holds_session_configuration(window, *cycle)) return false;
    if (!stake_entered(window, cycle)) return false;
    if (cycle && !capture_pre_trade_evidence(window, *cycle)) return false;
    panel_holds(window);
    // Touches the page, so it comes before payout_holds_at_press: the panel is then read after the
    // view change, as near to the press as possible.
    prepare_page_for_click(window, cycle);
    if (cycle && !payout_holds_at_press(window, *cycle)) return false;

    Json click{{"requested", true}, {"raw_result", nullptr}, {"status", "requested"}, {"exception", nullptr}};
    if (cycle) {
        cycle->set("click_evidence", click);
        cycle->set("acceptance_status", "acceptance_unconfirmed");
        cycle->set("outcome_status", "outcome_unresolved");
    }
    if (!final_stop_check(window, cycle)) return false;

    std::exception_ptr failure;
    try {
        const PagePress press =
            op(ops.enter_trade_on_demo_page, "enter_trade_on_demo_page")(direction_text(window.trade_type));
        // Leaves before freeze_submission, so a press that did not take place gets no submission
        // time or identity.
        if (!press.page_accepted) return refuse_lost_demo_page(window, cycle);
        const std::optional<bool> result = press.result;
        click["raw_result"] = result ? Json(*result) : Json(nullptr);
        // Only a reported false is a failure. A press without a result keeps a null raw_result and
        // still counts as succeeded, because comparing an empty optional with false gives false;
        // testing it with a plain negation would change that.
        click["status"] = result == false ? "failed" : "succeeded";
        // Where the order went: the page's address right after the press, journalled with it.
        click["page_url"] = press.page_url_after ? Json(*press.page_url_after) : Json(nullptr);
        click["page_on_target"] = press.page_accepted_after ? Json(*press.page_accepted_after) : Json(nullptr);
    } catch (const std::exception& error) {
        // The exception is kept with its own type and thrown again later, since the record of the
        // press has to be written first.
        failure = std::current_exception();
        click["status"] = "failed";
        click["exception"] = Json{{"type", exception_type(error)}, {"message", error.what()}};
        log_placement_event(window, "trade_click_failed", click, "WARNING");
    }
    if (cycle) cycle->set("click_evidence", click);
    // Runs for a press that threw as well: the error does not show that no order reached the
    // broker, so the attempt gets its identity and stays unconfirmed until the evidence settles
    // it.
    freeze_submission(window, cycle, click);
    if (failure) std::rethrow_exception(failure);
    return true;
}

void refuse_order_off_demo_page(PlacementWindow& window, const SettlementCycle& cycle) {
    const Json click = cycle.get("click_evidence");
    // Acts only on a recorded false. Null, which means that the address after the press was not
    // known, and an absent value both pass. It reads the evidence that place_trade stored, so it
    // belongs after the press, and by then the order may already exist.
    if (record_value(click, "page_on_target") != Json(false)) return;
    log_placement_event(window, "trade_submitted_off_demo_page",
                        Json{{"trade_id", submitted_value(cycle, "trade_id")},
                             {"page_url", record_value(click, "page_url")},
                             {"reason", "page_left_demo_on_press"}},
                        "ERROR");
    throw VarnixRuntimeError(ORDER_LEFT_DEMO_PAGE_MESSAGE);
}

Json prepare_trade_amount_for_placement(PlacementWindow& window) {
    // Comes before the stake is read, so whatever stake the reconciliation leaves on the window is
    // the one that gets adjusted.
    reconcile_martingale_state_before_trade(window);
    const std::optional<double> proposed = window.trade_amount;
    const std::optional<double> capital = get_starting_trade_capital(window);
    if (!proposed || !std::isfinite(*proposed)) return nullptr;
    TargetAwareTradeAmount arguments;
    arguments.proposed_amount = *proposed;
    arguments.current_balance = window.current_balance;
    arguments.trade_capital = capital;
    arguments.target_profit = window.target_profit;
    arguments.trade_percent = to_float(window.trade_percent);
    const double adjusted = target_aware_trade_amount(arguments);
    // The adjustment may only lower the stake. An equal, higher or non-finite answer leaves the
    // window untouched, and the null return tells the caller that nothing was changed.
    if (!std::isfinite(adjusted) || !(adjusted < *proposed)) return nullptr;
    window.trade_amount = adjusted;
    // For the record only, after the stake is set. With a capital of 100, a target of 20 and a
    // balance of 115, 5 remains. Values that are not set count as 0 here.
    const double remaining = python_round(capital.value_or(0.0) + window.target_profit.value_or(0.0) -
                                              window.current_balance.value_or(0.0),
                                          2);
    const Json record{{"original_amount", *proposed}, {"adjusted_amount", adjusted}, {"remaining_profit", remaining}};
    char text[256];
    std::snprintf(text, sizeof text,
                  "Target-aware final stake reduced amount from %.2f to %.2f for remaining target profit %.2f.",
                  *proposed, adjusted, remaining);
    log_text(window, text);
    log_placement_event(window, "target_aware_stake_applied", record);
    return record;
}

bool trade_amount_within_limits(PlacementWindow& window) {
    // A broken limit does more than refuse the order: it stops trading. The texts and events are
    // written before the stop, and the false goes straight back to place_trade.
    auto fail = [&](const std::string& text, std::string_view level, Json data) {
        log_text(window, text);
        log_placement_event(window, "trade_amount_limit_failed", data, level);
        stop_trading(window);
        return false;
    };
    // Must come first: a comparison with NaN is false, so a NaN stake would pass both limits
    // below. The event carries null for the amount because JSON has no NaN, and the log text shows
    // the value instead.
    if (!window.trade_amount || !std::isfinite(*window.trade_amount)) {
        const std::string shown = window.trade_amount ? float_text(*window.trade_amount) : "None";
        return fail("Trade amount is invalid before placement: " + shown, "ERROR",
                    Json{{"reason", "invalid_amount"}, {"trade_amount", nullptr}});
    }
    const double amount = *window.trade_amount;
    // An amount equal to the balance is allowed. While the balance is unknown this limit is
    // skipped.
    if (window.current_balance && amount > *window.current_balance) {
        return fail(format("Trade amount %.2f exceeds current internal balance %.2f; stopping before placement.", amount,
                           *window.current_balance),
                    "WARNING",
                    Json{{"reason", "amount_exceeds_balance"}, {"amount", amount}, {"current_balance", *window.current_balance}});
    }
    // A cap of 0 or less means no cap. With a cap of 50, a stake of 50 passes and one of 50.01
    // stops trading.
    if (window.max_martingale_amount > 0 && amount > window.max_martingale_amount) {
        return fail(format("Trade amount %.2f exceeds max martingale amount %.2f; stopping before placement.", amount,
                           window.max_martingale_amount),
                    "WARNING",
                    Json{{"reason", "amount_exceeds_martingale_cap"},
                         {"amount", amount},
                         {"max_amount", window.max_martingale_amount}});
    }
    return true;
}

// Needs a set trade_amount, which it dereferences at once. Each failed reading is followed by
// typing the stake again and waiting, so with max_retries of 3 and a field that stays wrong, the
// stake is typed three times in the loop and once more after it. Failing altogether stops trading,
// not just this order.
bool verify_trade_amount(PlacementWindow& window, int max_retries, double retry_delay) {
    auto& ops = window.placement;
    const double stake = *window.trade_amount;
    // The field has to show a finite number closer to the stake than the tolerance; a difference
    // equal to the tolerance is a mismatch, and so is a field without a number.
    auto matches = [stake](std::optional<double> shown) {
        return shown && std::isfinite(*shown) && std::fabs(*shown - stake) < TRADE_AMOUNT_MATCH_TOLERANCE;
    };
    const auto& read = op(ops.get_current_trade_amount, "get_current_trade_amount");
    const auto& type = op(ops.enter_trade_amount, "enter_trade_amount");
    const auto& wait = op(ops.wait_for_trade_amount_value, "wait_for_trade_amount_value");
    for (int attempt = 1; attempt <= max_retries; ++attempt) {
        const std::optional<double> shown = read();
        if (matches(shown)) return true;
        log_text(window, "Trade amount mismatch. Expected: " + float_text(stake) +
                             ", Found: " + (shown ? float_text(*shown) : std::string("None")) + " (Attempt " +
                             std::to_string(attempt) + "/" + std::to_string(max_retries) + ")");
        type(stake);
        // The waited value is not used inside the loop, since the next pass reads the field
        // itself. After the last pass that reading is gone, which is why the final try below does
        // use it.
        wait(stake, retry_delay);
    }
    log_text(window, "Trying alternate format explicitly as last resort.");
    type(stake);
    std::optional<double> shown = wait(stake, retry_delay);
    // The field is read directly only when the wait gave nothing; a wrong value from the wait
    // stands and leads to the stop.
    if (!shown) shown = read();
    if (matches(shown)) {
        log_text(window, "Alternate format succeeded on last attempt.");
        return true;
    }
    log_text(window, "Trade amount still incorrect after " + std::to_string(max_retries) +
                         " attempts. Stopping trading to prevent error.");
    stop_trading(window);
    return false;
}

// An empty list for a panel that is no object means that nothing could be compared, not that it
// matches, so callers have to handle an unread panel themselves. The asset is compared only when
// the session has a synced one, while the expiry is compared each time. An unsynced session counts
// as a difference even when the panel looks right.
std::vector<std::string> panel_configuration_differences(const PlacementWindow& window, const Json& panel) {
    std::vector<std::string> differences;
    if (!panel.is_object()) return differences;
    if (!window.trade_configuration_synced) differences.emplace_back("configuration_unsynced");
    const std::string asset = text_of(panel_asset(panel));
    const std::string synced_asset = text_of(window._synced_trade_asset);
    if (!synced_asset.empty() && !same_asset(asset, synced_asset)) differences.emplace_back("panel_asset_differs");
    if (!same_duration(text_of(panel_expiry(panel)), period_label(window, window.time_period))) {
        differences.emplace_back("panel_expiry_differs");
    }
    return differences;
}

void invalidate_trade_configuration(PlacementWindow& window, std::string_view reason) {
    // A configuration already marked as unsynced returns here, so the event is logged once per
    // loss and keeps the first reason.
    if (!window.trade_configuration_synced) return;
    window.trade_configuration_synced = false;
    log_placement_event(window, "trade_configuration_unknown", Json{{"reason", reason}}, "INFO", "trade_configuration");
}

// A row such as ["15s", 15] gives 15.0, its second element. A row that is not such an array is
// converted itself. An unknown key, a key that is not text or a table that is no object gives no
// value, which callers must keep apart from 0.
std::optional<double> period_table_seconds(const Json& table, const Json& key) {
    if (!key.is_string() || !table.is_object()) return std::nullopt;
    const auto found = table.find(key.get<std::string>());
    if (found == table.end()) return std::nullopt;
    if (found->is_array() && found->size() >= 2) return to_float((*found)[1]);
    return to_float(*found);
}

// The tolerance is inclusive: 80 and 80.5 match at 0.5. If either side is not a number, the two
// must be equal as JSON, so null matches null but not 0.
bool configuration_values_match(const Json& left, const Json& right, double tolerance) {
    const auto a = to_float(left);
    const auto b = to_float(right);
    if (!a || !b) return left == right;
    return std::fabs(*a - *b) <= tolerance;
}

Json reprice_pending_martingale_for_payout_change(PlacementWindow& window, const Json& previous_payout,
                                                  const Json& current_payout) {
    const Json stake = window.trade_amount ? Json(*window.trade_amount) : Json(nullptr);
    // Starts as the answer for no change, with both stakes alike, and is returned as such by each
    // early exit. Only after all checks have passed are the window's stake and the record changed
    // together, so applied tells exactly whether the window was touched.
    Json record{{"applied", false},
                {"previous_stake", stake},
                {"next_stake", stake},
                {"cumulative_loss", window.total_loss},
                {"previous_payout", previous_payout},
                {"current_payout", current_payout}};
    const auto payout = to_float(current_payout);
    const double loss = window.total_loss;
    // Repricing needs a finite loss above 0 to recover and a payout above 0. The payout test is
    // written as a negation so that NaN, which fails each comparison, is turned away too.
    if (!std::isfinite(loss) || loss <= 0 || !payout || !(*payout > 0)) return record;
    const bool disabled = current_disable_martingale(window);
    if (disabled || window.is_auto_paused || window.is_auto_stopped) return record;
    const auto next = martingale_trade_amount_for_cumulative_loss(loss, *payout, window.martingale_profit);
    if (!next) return record;
    window.trade_amount = *next;
    record["applied"] = true;
    record["next_stake"] = *next;
    return record;
}

namespace {

// An absolute difference in the balance's own unit, used both for the observations and for the
// settlement assessment. With 100.00 before the trade, 100.01 counts as unmoved and 99.00 as
// moved.
constexpr double RECOVERY_EVIDENCE_TOLERANCE = 0.02;
// The card fields that, all matching, make a rejected card a sign that the order may exist.
const char* const CARD_IDENTITY_FIELDS[] = {"asset", "direction", "stake", "timeframe", "open_time", "closing_time"};

// One observation outside the tolerance is enough, even if the balance came back later. False
// means that no movement was seen: it is also the answer when there is no earlier balance or no
// list of observations, so it is no proof by itself that nothing happened.
bool balance_left_pre_trade(const SettlementCycle& cycle) {
    const Json b0 = cycle.get("pre_trade_balance");
    if (!b0.is_number()) return false;
    const Json observations = cycle.get("balance_observations");
    if (!observations.is_array()) return false;
    for (const Json& observation : observations) {
        const Json balance = record_value(observation, "balance");
        if (balance.is_number() && std::fabs(balance.get<double>() - b0.get<double>()) > RECOVERY_EVIDENCE_TOLERANCE)
            return true;
    }
    return false;
}

bool ends_with(const std::string& text, std::string_view tail) {
    // The size test comes first because the subtraction is unsigned and would wrap around for a
    // text shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The Closed card read shows the tab, and what it shows is not this order.
bool closed_view_readable(const Json& acquisition, const Json& attribution) {
    // Only an explicit mismatch excludes a card. A field that could not be compared leaves the
    // question open, so a card with unread fields does not count as another trade's.
    const Json matches = record_value(attribution, "field_matches");
    bool excluded = record_value(matches, "order_id") == "mismatch";
    for (const char* field : CARD_IDENTITY_FIELDS) excluded = excluded || record_value(matches, field) == "mismatch";
    const Json contradictions = record_value(attribution, "contradictions");
    if (contradictions.is_array()) {
        // A card that has not changed since the previous trade is excluded too, recognised by the
        // ending of the contradiction's text. Changing that wording where it is written would
        // silently switch this test off.
        for (const Json& contradiction : contradictions)
            excluded = excluded || (contradiction.is_string() &&
                                    ends_with(contradiction.get_ref<const std::string&>(), "unchanged_since_previous_trade"));
    }
    const Json error_type = record_value(acquisition, "error_type");
    // A timeout does not spoil the reading, while any other recorded error does.
    const bool error_allowed = error_type.is_null() || error_type == "BrowserTimeoutError";
    const bool other_card = truthy(record_value(acquisition, "details_readable")) && excluded;
    const bool no_card = !truthy(record_value(acquisition, "card_present")) &&
                         record_value(acquisition, "status") == "card_unavailable";
    // The view must be confirmed and then show one of two things: a readable card that belongs to
    // another trade, or no card with the matching status. Both are needed as ways in, since an
    // account may have earlier closed trades or none.
    return truthy(record_value(acquisition, "closed_view_confirmed")) && error_allowed && (other_card || no_card);
}

}  // namespace

Json update_submission_recovery_evidence(PlacementWindow& window, SettlementCycle& cycle) {
    Json recovery = cycle.get("submission_recovery");
    if (!recovery.is_object()) recovery = Json::object();
    const Json controller = cycle.get("settlement_controller");
    const Json attribution = record_value(controller, "closed_card_attribution");
    const Json acquisition = record_value(controller, "closed_card_acquisition");

    const Json matches = record_value(attribution, "field_matches");
    // All six fields have to say match; one that is absent or undecided breaks the identity. The
    // loop keeps the first false because each step is joined with the result so far.
    bool identity_matches = matches.is_object();
    for (const char* field : CARD_IDENTITY_FIELDS) identity_matches = identity_matches && record_value(matches, field) == "match";
    const bool rejected_alike = attribution.is_object() && !truthy(record_value(attribution, "matched")) && identity_matches;
    // Exposure once found stays found: the earlier verdict is read back from the stored recovery
    // and joined with the new signs, so a later reading that looks clean cannot remove it. A card
    // that was rejected although all its identity fields match is counted as a sign that the order
    // may exist.
    const bool contradictory = truthy(record_value(recovery, "contradictory_exposure")) || balance_left_pre_trade(cycle) ||
                               truthy(cycle.get("settlement_identity_conflict")) || rejected_alike;

    const Json saved = cycle.get("settlement_balance_observation");
    const Json balance = assess_settlement_validation(cycle, record_value(saved, "balance"), record_value(saved, "status"),
                                                      RECOVERY_EVIDENCE_TOLERANCE);
    const Json epoch = record_value(cycle.get("settlement_freshness"), "epoch");
    // The post-card step proves freshness again before its balance read, and every proof opens a
    // new epoch: the card read and that balance read belong to the epoch the proof opened.
    Json read_epoch = record_value(acquisition, "post_card_settlement_epoch");
    if (read_epoch.is_null()) read_epoch = record_value(acquisition, "settlement_epoch");
    const Json balance_contradictions = record_value(balance, "contradictions");
    // Absence is claimed only when all conditions hold at once, since it opens the way to a second
    // order. The card reading must belong to the current freshness epoch, as an older view says
    // nothing about now. The balance has to look like a draw, because an order that was never
    // placed, like one that returned its stake, leaves neither gain nor loss.
    const bool absence = truthy(record_value(recovery, "completed")) &&
                         truthy(record_value(controller, "closed_card_recovery_exhausted")) &&
                         record_value(cycle.get("platform_recovery"), "refresh_recovered_page") == true &&
                         closed_view_readable(acquisition, attribution) &&
                         record_value(balance, "balance_qualified") == true && !epoch.is_null() &&
                         read_epoch == epoch &&
                         record_value(balance, "candidate_outcome") == "draw" &&
                         (!balance_contradictions.is_array() || balance_contradictions.empty()) && !contradictory;

    recovery["contradictory_exposure"] = contradictory;
    recovery["attempts"] = to_int(record_value(controller, "closed_card_acquisition_attempts")).value_or(0);
    recovery["absence_confirmed"] = absence;
    // Stored before the acceptance is worked out, because record_submission_acceptance receives
    // only the window and the cycle and has no other way to see the new evidence.
    cycle.set("submission_recovery", recovery);
    return record_submission_acceptance(window, cycle);
}

SettlementCycle& finalize_unaccepted_submission(PlacementWindow& window, SettlementCycle& cycle) {
    // The acceptance is worked out again here instead of being taken from the caller. Anything but
    // no_exposure_established pauses the reconciliation and leaves the outcome fields as they are.
    const Json acceptance = record_submission_acceptance(window, cycle);
    if (record_value(acceptance, "status") != "no_exposure_established") {
        op(window.placement.pause_trade_reconciliation, "pause_trade_reconciliation")(cycle, "acceptance_unconfirmed");
        return cycle;
    }
    // The outcome, payout and profit fields are cleared together with the state, so that an
    // attempt without an order cannot be booked as a win, loss or draw. The action asks for the
    // submission to be tried again.
    cycle.update(Json{{"action", "retry_submission"},
                      {"journal_event", "submission_attempt_finalized"},
                      {"submission_state", "NO_EXPOSURE_ESTABLISHED"},
                      {"outcome_status", "not_applicable"},
                      {"outcome", nullptr},
                      {"trade_result", nullptr},
                      {"selected_outcome_state", nullptr},
                      {"payout", nullptr},
                      {"profit", nullptr},
                      {"trade_result_payout", nullptr},
                      {"trade_result_profit", nullptr},
                      {"reconciliation_wait_reason", nullptr},
                      {"result_verified", false},
                      {"settlement_requires_confirmation", false},
                      {"broker_balance_reconciliation", "no_exposure_established"},
                      {"final_reconciliation_state", "no_exposure_established"},
                      {"trade_integrity", Json{{"state", INTEGRITY_STATE_COHERENT}, {"reason", "no_exposure_established"}}},
                      {"trade_integrity_state", INTEGRITY_STATE_COHERENT},
                      {"trade_integrity_reason", "no_exposure_established"}});
    if (auto controller = cycle.setdefault_section("settlement_controller")) {
        controller->set("state", "no_exposure_established");
    }
    // The slot is released only if it holds this very cycle; another trade's pending settlement
    // stays.
    if (window.pending_broker_settlement_cycle && window.pending_broker_settlement_cycle->is(cycle)) {
        window.pending_broker_settlement_cycle.reset();
    }
    window.is_balance_reconciliation_pending = false;
    window.is_trade_reconciliation_paused = false;
    window.is_result_recovery_paused = false;
    // The finalised attempt keeps the reconciliation slot until retry_unplaced_submission releases
    // it. That function refuses when the slot belongs to another cycle, so this marks who may
    // retry.
    window.pending_trade_reconciliation_cycle = cycle;
    op(window.operations.clear_balance_reconciliation_wait, "clear_balance_reconciliation_wait")();
    invalidate_trusted_balance_chain(window, "no_exposure_established", &cycle);
    log_placement_event(window, "trade_submission_finalized_without_exposure",
                        Json{{"trade_id", submitted_value(cycle, "trade_id")}, {"confirmation", acceptance}}, "INFO",
                        "submission_recovery");
    return cycle;
}

namespace {

SettlementCycle pause_attempt(PlacementWindow& window, SettlementCycle& cycle, const char* reason) {
    op(window.placement.pause_trade_reconciliation, "pause_trade_reconciliation")(cycle, reason);
    return cycle;
}

// An empty slot and a slot with this same cycle both count as free; only a different cycle blocks
// the retry.
bool holds_other(const std::optional<SettlementCycle>& slot, const SettlementCycle& cycle) {
    return slot && !slot->is(cycle);
}

}  // namespace

SettlementCycle retry_unplaced_submission(PlacementWindow& window, SettlementCycle& cycle) {
    const Json status = cycle.get("submission_retry_status");
    // Guards against two replacement orders for one submission: a retry that is under way or done
    // throws. A retry whose preparation failed is not stopped here, since it placed no order.
    if (status == "retried" || status == "starting") throw std::invalid_argument(SUBMISSION_ALREADY_REPLACED_MESSAGE);
    if (holds_other(window.pending_trade_reconciliation_cycle, cycle) ||
        holds_other(window.pending_broker_settlement_cycle, cycle)) {
        throw std::invalid_argument(SUBMISSION_FOREIGN_OWNER_MESSAGE);
    }
    const Json acceptance = record_submission_acceptance(window, cycle);
    // Asked again right before the retry, because evidence of an order may have come in since the
    // attempt was finalised.
    if (record_value(acceptance, "status") != "no_exposure_established") {
        return pause_attempt(window, cycle, "submission_retry_not_authorized");
    }
    // The finalised attempt is journalled once, when its fate is known: refused with the
    // refusal's action, or replaced before the new order's click (no upkeep after a click).
    const auto journal_once = [&window](SettlementCycle finalized) {
        // The flag on the cycle keeps the journal entry single across the refusals and the start
        // of the new order. It is set after the write, so a write that throws leaves the entry
        // still to be made.
        if (!truthy(finalized.get("submission_attempt_journaled"))) {
            finalized.set("journal_event", "submission_attempt_finalized");
            op(window.placement.write_trade_journal, "write_trade_journal")(finalized);
            finalized.set("submission_attempt_journaled", true);
        }
        return finalized;
    };
    const auto refuse = [&](const char* reason) { return journal_once(pause_attempt(window, cycle, reason)); };
    // Marked as exhausted so the cycle shows that the limit ended it and not a failed preparation.
    if (submission_attempt(&cycle) >= MAX_SUBMISSION_ATTEMPTS) {
        cycle.set("submission_retry_status", "exhausted");
        return refuse("submission_attempt_limit_exhausted");
    }
    // A stopped session ends the loop with break instead of pausing for a reconciliation that
    // nobody will resume. The attempt is still journalled.
    if (window.is_stopped || !window.is_running) {
        cycle.set("action", "break");
        return journal_once(cycle);
    }
    if (window.is_paused || window.is_hold_pause) return refuse("submission_retry_paused");
    const Json intent = cycle.get("submission_intent");
    if (!intent.is_object()) return refuse("submission_intent_unavailable");
    if (!progression_unchanged(window, intent)) return refuse("submission_intent_state_changed");
    if (to_int(cycle.get("cycle_index")) != window.trade_cycle_index) {
        return refuse("submission_intent_cycle_changed");
    }

    // Direction and stake are put back from the intent because intent_matches compares the window
    // with it on the second attempt; a stake prepared for something else in between would
    // otherwise pause the retry.
    if (record_value(intent, "direction").is_string()) window.trade_type = intent["direction"];
    if (const auto stake = to_float(record_value(intent, "stake"))) window.trade_amount = *stake;
    // place_trade turns back while a reconciliation is unresolved, so this attempt's slots and
    // pause flags are released before the new order is tried. All refusals stand above this point,
    // since after it the old attempt no longer holds the session.
    window.pending_trade_reconciliation_cycle.reset();
    if (window.pending_broker_settlement_cycle && window.pending_broker_settlement_cycle->is(cycle)) {
        window.pending_broker_settlement_cycle.reset();
    }
    window.is_trade_reconciliation_paused = false;
    window.is_result_recovery_paused = false;
    window.is_balance_reconciliation_pending = false;
    // Set before the new order is begun, so that another call for this cycle meanwhile is refused
    // at the top.
    cycle.set("submission_retry_status", "starting");
    journal_once(cycle);

    std::optional<SettlementCycle> next;
    try {
        next = op(window.placement.place_trade_phase, "place_trade_phase")(cycle);
    } catch (...) {
        // The reconciliation slot was emptied above, so whether it is filled now tells the cases
        // apart. Still empty: no new submission took it, and this attempt is paused as failed in
        // preparation. Filled: a new submission owns it, and the old one counts as replaced. The
        // exception goes on to the caller in both cases.
        if (!window.pending_trade_reconciliation_cycle) {
            cycle.set("submission_retry_status", "preparation_failed");
            pause_attempt(window, cycle, "submission_retry_preparation_failed");
        } else {
            cycle.set("submission_retry_status", "retried");
        }
        throw;
    }
    // place_trade writes the requested mark once the settings, stake, evidence and payout checks
    // have passed. Without it the new attempt ended in its preparation, so its phase and reason
    // are copied to the old cycle, which is paused again.
    if (!truthy(record_value(next->get("click_evidence"), "requested"))) {
        cycle.set("submission_retry_status", "preparation_failed");
        cycle.set("submission_retry_preparation",
                  Json{{"phase", next->get("phase")}, {"reason", next->get("skip_reason")}});
        return pause_attempt(window, cycle, "submission_retry_preparation_failed");
    }
    cycle.set("submission_retry_status", "retried");
    // From here on the caller works with the new attempt's cycle; each refusal above returned the
    // old one.
    return *next;
}

}  // namespace varnix
