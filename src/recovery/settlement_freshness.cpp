/*
 * Turns page-liveness reports into a per-cycle freshness record that says whether settlement
 * evidence still belongs to the current page context, and checks that the page answers before an
 * order. After expiry, control takes a first snapshot and reaches the liveness cycle by name
 * through the window; that cycle admits quotes to the observation stream, lets the monitor compare
 * two snapshots, stores the report and binds it to the freshness section. The shared state is the
 * epoch in that section: proofs and retirements both raise it, so evidence tagged with an earlier
 * number stops matching. Quotes must be admitted before the assessment, because the monitor's
 * activity hook asks the stream about them. The check before an order works without a cycle and
 * touches no freshness record.
 */
#include "recovery/settlement_freshness.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "foundation/app_errors.hpp"
#include "foundation/time_text.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "page/page_errors.hpp"
#include "recovery/controlled_refresh.hpp"
#include "recovery/recovery_dependencies.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

// Where an admission stays on its snapshot. The admission step looks here first, so one snapshot
// is not recorded in the stream twice.
constexpr const char* ADMISSION_KEY = "admitted_quote_feed_progress";
// Counted in bytes, since it is compared with std::string::size().
constexpr std::size_t MAX_UPDATE_IDENTITY_CHARS = 128;

// The page's quote update identity as the in-trade sampler keeps it: a number stays a number, a
// text is bounded in length, anything else is null. It is page data and only ever compared.
Json bounded_update_identity(const Json& identity) {
    if (identity.is_number()) return identity;
    if (!identity.is_string()) return nullptr;
    const auto& text = identity.get_ref<const std::string&>();
    if (text.size() <= MAX_UPDATE_IDENTITY_CHARS) return text;
    // text[cut] is the first byte to be dropped, and it exists because the text is longer than the
    // limit. If a two-byte character occupies bytes 127 and 128, byte 128 is a continuation byte,
    // so cut steps back to 127 and the whole character is left out.
    std::size_t cut = MAX_UPDATE_IDENTITY_CHARS;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    return text.substr(0, cut);
}

// The freshness section, created when missing; a section key holding no record counts as missing.
std::optional<SettlementRecord> freshness_section(SettlementCycle& cycle) {
    auto section = cycle.setdefault_section("settlement_freshness");
    if (section) return section;
    cycle.erase("settlement_freshness");
    return cycle.setdefault_section("settlement_freshness");
}

// A missing or non-integer epoch counts as 0, so the first proof or retirement of a cycle writes
// 1.
std::int64_t epoch_of(const SettlementRecord& freshness) {
    const Json epoch = freshness.get("epoch");
    return epoch.is_number_integer() ? epoch.get<std::int64_t>() : 0;
}

// NaN and the infinities count as no time at all: a comparison with NaN is always false and would
// silently decide the expiry tests below.
std::optional<double> finite_seconds(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// Callers treat a missing expiry in the cautious direction: a proof is then not post-expiry, while
// a failed check is handled as if expiry had passed.
std::optional<double> expected_expiry(const SettlementCycle& cycle) {
    return finite_seconds(VARNIX_RECOVERY_DEPENDENCY(submitted_value)(cycle, "expected_expiry_monotonic"));
}

Json submitted_trade_id(const SettlementCycle* cycle) {
    return cycle ? VARNIX_RECOVERY_DEPENDENCY(submitted_value)(*cycle, "trade_id") : Json(nullptr);
}

// The phase of the cycle's events: its `phase`, null when it has none.
std::optional<std::string> phase_of(const SettlementCycle* cycle) {
    if (!cycle) return std::nullopt;
    const Json phase = cycle->get("phase");
    if (phase.is_null()) return std::nullopt;
    // A phase that is not text is logged as its JSON form, so the number 3 becomes "3".
    return phase.is_string() ? phase.get<std::string>() : phase.dump();
}

void remove_keys(SettlementRecord& record, std::initializer_list<const char*> keys) {
    for (const char* key : keys) record.pop(key, nullptr);
}

// The one shape of a refused admission. The reason is either a fixed word or the type name of the
// failure, so callers can keep it as plain data.
Json refusal(const std::string& reason) { return {{"admitted", false}, {"reason", reason}}; }

Json no_feed_progress(const std::string& reason) { return {{"feed_progressed", false}, {"reason", reason}}; }

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\n\r\f\v");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\n\r\f\v") - begin + 1);
}

// Blank text counts as absent, and surrounding whitespace is removed, so identifiers that differ
// only in padding compare equal.
std::optional<std::string> nonblank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = trimmed(*text);
    if (value.empty()) return std::nullopt;
    return value;
}

// Answers null when the report, its initial comparison or the key is missing, which lets the event
// builders keep a fixed set of keys for incomplete reports.
Json comparison_value(const Json& report, const char* key) {
    if (!report.is_object()) return nullptr;
    const auto initial = report.find("initial_comparison");
    if (initial == report.end() || !initial->is_object()) return nullptr;
    return initial->value(key, Json());
}

bool lists_balance_change(const Json& comparison) {
    if (!comparison.is_object()) return false;
    const auto changed = comparison.find("changed_signals");
    if (changed == comparison.end() || !changed->is_array()) return false;
    for (const auto& signal : *changed)
        if (signal == "primary_value") return true;
    return false;
}

// Records a successful liveness check as a new epoch. With epoch 4, expiry 100.0 and a capture at
// 100.0, the section gets epoch 5, post_expiry_confirmed true and post_expiry_epoch 5. A capture
// at 99.9 also gives epoch 5, but with false and null.
void bind_proof(SettlementCycle& cycle, SettlementRecord& freshness, const Json& report, double observed) {
    const auto expiry = expected_expiry(cycle);
    const std::int64_t epoch = epoch_of(freshness) + 1;
    const bool post_expiry = expiry && observed >= *expiry;
    freshness.set("epoch", epoch);
    freshness.set("latest_proven_live_monotonic", observed);
    freshness.set("latest_proven_live_at", local_iso_now());
    freshness.set("current_epoch_stale", false);
    freshness.set("post_expiry_confirmed", post_expiry);
    freshness.set("post_expiry_epoch", post_expiry ? Json(epoch) : Json(nullptr));
    // A proof from before expiry stops here, so a balance change it lists is not taken as a
    // settlement signal and the balance fields keep their earlier values.
    if (!post_expiry) return;
    // One listed change is enough, whether it appears in the initial comparison or in a later
    // confirmation check.
    bool balance_changed = lists_balance_change(report.value("initial_comparison", Json::object()));
    const auto checks = report.find("confirmation_checks");
    if (checks != report.end() && checks->is_array()) {
        for (const auto& check : *checks)
            if (check.is_object()) balance_changed = balance_changed || lists_balance_change(check.value("comparison", Json()));
    }
    // A live page without a balance change does not lift an earlier retirement:
    // balance_evidence_invalidated stays as it was.
    if (!balance_changed) return;
    freshness.set("balance_signal_epoch", epoch);
    freshness.set("balance_signal_monotonic", observed);
    freshness.set("balance_evidence_invalidated", false);
}

// Puts the monitor's two hooks back on every exit, whatever the assessment did.
class LivenessHooks {
public:
    // Copies the current hooks, so the guard has to be constructed before the caller installs its
    // own.
    explicit LivenessHooks(PageLivenessMonitor& monitor)
        : monitor_(monitor),
          provider_(monitor.supporting_activity_provider),
          admitter_(monitor.supporting_quote_sample_admitter) {}
    LivenessHooks(const LivenessHooks&) = delete;
    LivenessHooks& operator=(const LivenessHooks&) = delete;
    ~LivenessHooks() {
        // Destructors are noexcept by default, so an exception leaving this one would terminate
        // the process, even while a failure of the assessment is already unwinding.
        try {
            monitor_.supporting_activity_provider = std::move(provider_);
            monitor_.supporting_quote_sample_admitter = std::move(admitter_);
        } catch (...) {
            // A hook that cannot be put back leaves the monitor as it is; it serves this call only.
        }
    }

private:
    // Held by reference: the monitor must outlive the guard.
    PageLivenessMonitor& monitor_;
    PageLivenessMonitor::SupportingActivityProvider provider_;
    PageLivenessMonitor::QuoteSampleAdmitter admitter_;
};

// The report must be a JSON object, because value() throws on other types. Fields missing from it
// are logged as null.
Json liveness_event_data(const Json& report, const SettlementCycle* cycle) {
    return {{"trade_id", submitted_trade_id(cycle)},
            {"status", report.value("status", Json())},
            {"before_snapshot", report.value("before_snapshot", Json())},
            {"after_snapshot", report.value("after_snapshot", Json())},
            {"unchanged_signals", comparison_value(report, "unchanged_signals")},
            {"changed_signals", comparison_value(report, "changed_signals")},
            {"supporting_changed_signals", comparison_value(report, "supporting_changed_signals")},
            {"supporting_activity", comparison_value(report, "supporting_activity")},
            {"confirmation_checks", report.value("confirmation_checks", Json())},
            {"reason", report.value("reason", Json())},
            {"view_assessment", report.value("view_assessment", Json())},
            {"minimum_stale_seconds", report.value("minimum_stale_seconds", Json())},
            {"observed_unchanged_seconds", report.value("observed_unchanged_seconds", Json())}};
}

Json stale_event_data(const Json& report, const SettlementCycle* cycle) {
    return {{"trade_id", submitted_trade_id(cycle)},
            {"before_snapshot", report.value("before_snapshot", Json())},
            {"after_snapshot", report.value("after_snapshot", Json())},
            {"unchanged_signals", comparison_value(report, "unchanged_signals")},
            {"confirmation_checks", report.value("confirmation_checks", Json())},
            {"view_assessment", report.value("view_assessment", Json())},
            {"minimum_stale_seconds", report.value("minimum_stale_seconds", Json())},
            {"observed_unchanged_seconds", report.value("observed_unchanged_seconds", Json())}};
}

// The report stored as the cycle's `page_liveness`, read back from the stored section.
Json store_liveness_report(SettlementCycle* cycle, const Json& report) {
    if (!cycle) return report;
    cycle->set("page_liveness", report);
    return cycle->get("page_liveness");
}

// A snapshot read while the browser session was gone: the balance read failed for that reason,
// and the chart reader, which never raises, has nothing either.
bool browser_session_lost(const Json& snapshot) {
    // A snapshot without a read_errors object counts as read with the session present; only the
    // error recorded for the balance read decides.
    if (!snapshot.is_object()) return false;
    const auto errors = snapshot.find("read_errors");
    return errors != snapshot.end() && errors->is_object() &&
           errors->value("primary_value", Json()) == "BrowserSessionError";
}

}  // namespace

// Raises the epoch and clears what was tied to the old one: at epoch 5 the section moves to 6, so
// a balance read tagged 5 no longer matches. The historical candidate is kept but marked unusable
// with the reason, whereas the closed-card keys are removed outright.
void invalidate_settlement_balance_context(SettlementCycle* cycle, const std::string& reason) {
    if (!cycle) return;
    auto freshness = freshness_section(*cycle);
    // This is a copy, so the edited candidate has to be set back on the cycle.
    Json candidate = cycle->get("historical_settlement_candidate");
    if (candidate.is_object()) {
        candidate["current_context_usable"] = false;
        candidate["context_invalidation_reason"] = reason;
        cycle->set("historical_settlement_candidate", candidate);
    }
    if (freshness) {
        freshness->set("epoch", epoch_of(*freshness) + 1);
        // The keys are set to null rather than removed, so the section keeps its shape while no
        // reader finds an old value. The flags after the loop then state the retirement
        // explicitly.
        for (const char* key : {"balance_epoch", "balance_signal_epoch", "balance_signal_monotonic",
                                "balance_freshness_provenance", "balance_source_reacquired_monotonic",
                                "balance_source_reacquired_at", "balance_read_context", "post_expiry_epoch"})
            freshness->set(key, nullptr);
        freshness->set("balance_evidence_invalidated", true);
        freshness->set("current_epoch_stale", true);
        freshness->set("post_expiry_confirmed", false);
        freshness->set("context_invalidation_reason", reason);
    }
    // Looked up without creating it: a cycle that has no controller section does not gain one
    // through a retirement.
    if (auto controller = cycle->section("settlement_controller")) {
        for (const char* key : CLOSED_CARD_EVIDENCE_KEYS) controller->pop(key, nullptr);
    }
    for (const char* key : CLOSED_CARD_EVIDENCE_KEYS) cycle->pop(key, nullptr);
    if (freshness) remove_keys(*freshness, {"closed_card_attributed", "closed_card_validated_monotonic", "closed_card_fingerprint"});
}

// Picks the latest snapshot the verdict rests on. If after_snapshot was captured at 10.0 and the
// last confirmation check at 14.5, the answer is 14.5, because the check replaces the earlier
// choice.
std::optional<double> _liveness_snapshot_monotonic(const Json& report) {
    if (!report.is_object()) return std::nullopt;
    Json snapshot = report.value("after_snapshot", Json());
    if (!snapshot.is_object()) snapshot = report.value("fresh_snapshot", Json());
    const auto checks = report.find("confirmation_checks");
    if (checks != report.end() && checks->is_array() && !checks->empty() && checks->back().is_object()) {
        const auto last = checks->back().find("snapshot");
        if (last != checks->back().end() && !last->is_null()) snapshot = *last;
    }
    // Recovery attempts are consulted only when no snapshot object was found so far, and then only
    // the last attempt, its confirmation snapshot before its fresh one.
    const auto attempts = report.find("recovery_attempts");
    if (!snapshot.is_object() && attempts != report.end() && attempts->is_array() && !attempts->empty() &&
        attempts->back().is_object()) {
        snapshot = attempts->back().value("confirmation_snapshot", Json());
        if (!snapshot.is_object()) snapshot = attempts->back().value("fresh_snapshot", Json());
    }
    if (!snapshot.is_object()) return std::nullopt;
    const Json captured = snapshot.value("captured_monotonic", Json());
    if (!captured.is_number()) return std::nullopt;
    return captured.get<double>();
}

// Proof needs both a live status and a capture time; "active" without a time changes nothing, and
// neither does a status not named here.
std::optional<SettlementRecord> update_cycle_settlement_freshness(SettlementCycle* cycle, const Json& report) {
    if (!cycle) return std::nullopt;
    auto freshness = freshness_section(*cycle);
    if (!freshness) return std::nullopt;
    const Json status = report.is_object() ? report.value("status", Json()) : Json(nullptr);
    // Quote progress shows that the feed moves but is no proof for the balance context, so the
    // epoch stays and earlier evidence is neither renewed nor retired.
    if (status == "feed_progress_observed") return freshness;
    const auto observed = _liveness_snapshot_monotonic(report);
    if ((status == "active" || status == "recovered") && observed) {
        bind_proof(*cycle, *freshness, report, *observed);
    } else if (status == "unavailable" || status == "unrecovered" || status == "confirmed_stale" ||
               status == "insufficient_evidence") {
        invalidate_settlement_balance_context(cycle, status.get<std::string>());
        // Fetched again because the retirement changed the section through its own handle.
        freshness = cycle->section("settlement_freshness");
        freshness->set("current_epoch_stale", true);
        freshness->set("balance_evidence_invalidated", true);
        const auto expiry = expected_expiry(*cycle);
        // The detection time is written unless the failed check is known to predate expiry. With
        // expiry 100.0, a capture at 95.0 leaves it alone, while one at 101.0, or one without a
        // time, sets it.
        if (!expiry || !observed || *observed >= *expiry) {
            freshness->set("post_expiry_confirmed", false);
            freshness->set("stale_detected_at", local_iso_now());
        }
    }
    return freshness;
}

// Checks the context before the quote: the stream, session and asset must be known and the stream
// must belong to this session before a sample is normalized and recorded. Standard exceptions
// become refusals, so a failed admission does not stop the liveness check.
Json _admit_quote_feed_progress_snapshot(RecoveryWindow& window, const Json& snapshot) {
    try {
        if (!snapshot.is_object()) return refusal("snapshot_unavailable");
        const auto kept = snapshot.find(ADMISSION_KEY);
        // A kept refusal is returned as well, so a snapshot refused once is not tried again.
        if (kept != snapshot.end() && kept->is_object()) return *kept;
        auto* stream = window.session_market_observations();
        if (!stream) return refusal("observation_stream_unavailable");
        const auto session = nonblank(window.trade_session_id());
        const auto asset = nonblank(window.session_market_observation_asset());
        if (!session || !asset) return refusal("authoritative_context_unavailable");
        // Caught separately so that a failing session lookup gets its own reason instead of the
        // failure's type name.
        try {
            if (nonblank(stream->session_id()) != session) return refusal("session_mismatch");
        } catch (const std::exception&) {
            return refusal("session_unavailable");
        }
        const Json live = snapshot.value("live_data", Json());
        const Json candidate = live.is_object() ? live.value("react_quote_candidate", Json()) : Json(nullptr);
        if (!candidate.is_object()) return refusal("react_quote_candidate_unavailable");
        const auto captured = finite_seconds(snapshot.value("captured_monotonic", Json()));
        if (!captured) return refusal("monotonic_capture_unavailable");
        Json sample;
        try {
            sample = VARNIX_RECOVERY_DEPENDENCY(normalize_react_chart_quote_sample)(candidate, asset);
        } catch (const std::exception& error) {
            return refusal(page_detail::failure_type_name(error));
        }
        if (!sample.is_object()) return refusal("react_quote_unavailable");
        // The sample is stamped with the snapshot's capture time, the same clock value that later
        // bounds the evidence window. The time of admission could place the quote outside that
        // window.
        sample["local_time"] = *captured;
        if (sample.contains("quote_update_identity"))
            sample["quote_update_identity"] = bounded_update_identity(sample["quote_update_identity"]);
        std::optional<Json> record;
        try {
            record = stream->record_quote_feed_progress(sample, "page_liveness_snapshot");
        } catch (const std::exception& error) {
            return refusal(page_detail::failure_type_name(error));
        }
        if (!record || !record->is_object()) return refusal("react_quote_not_admitted");
        Json admitted = {{"admitted", true}};
        // The record's fields are copied after the flag, so a field named "admitted" in the record
        // would replace it.
        for (const auto& [key, value] : record->items()) admitted[key] = value;
        return admitted;
    } catch (const std::exception& error) {
        return refusal(page_detail::failure_type_name(error));
    }
}

void keep_quote_feed_progress_admission(RecoveryWindow& window, Json& snapshot) {
    const Json admission = _admit_quote_feed_progress_snapshot(window, snapshot);
    if (snapshot.is_object() && admission.is_object() && !snapshot.contains(ADMISSION_KEY))
        snapshot[ADMISSION_KEY] = admission;
}

// Asks the stream what progressed between two captures for this session and asset. As with
// admission, a standard exception becomes an answer with feed_progressed false.
Json _admitted_quote_feed_progress_evidence(RecoveryWindow& window, const Json& before_snapshot,
                                            const Json& candidate_snapshot) {
    try {
        auto* stream = window.session_market_observations();
        if (!stream) return no_feed_progress("observation_stream_unavailable");
        const auto session = nonblank(window.trade_session_id());
        if (!session) return no_feed_progress("trading_session_unavailable");
        const auto asset = nonblank(window.session_market_observation_asset());
        if (!asset) return no_feed_progress("authoritative_asset_unavailable");
        auto captured = [](const Json& snapshot) {
            return snapshot.is_object() ? snapshot.value("captured_monotonic", Json()) : Json(nullptr);
        };
        // The window opens just after the earlier capture: that snapshot's own admission compares
        // it with an older quote, so the progress it shows happened before the window.
        Json start = captured(before_snapshot);
        // A start of 10.0 becomes the next larger double, so a quote stamped exactly 10.0 lies
        // before the window. A start that is not a finite number is passed on unchanged.
        if (const auto at = finite_seconds(start)) start = std::nextafter(*at, std::numeric_limits<double>::infinity());
        return to_json(stream->feed_progress_liveness_evidence(start, captured(candidate_snapshot), *session, *asset));
    } catch (const std::exception& error) {
        return no_feed_progress(page_detail::failure_type_name(error));
    }
}

Json monitor_page_liveness_cycle(RecoveryWindow& window, SettlementCycle* cycle, PageLivenessMonitor& monitor,
                                 const Json& before_snapshot) {
    Json report;
    {
        // The inner block limits the hooks to the assessment: they capture the window by reference
        // and must be gone from the monitor before this call returns or throws.
        LivenessHooks restore(monitor);
        monitor.supporting_activity_provider = [&window](const Json& earlier, const Json& candidate) {
            return _admitted_quote_feed_progress_evidence(window, earlier, candidate);
        };
        monitor.supporting_quote_sample_admitter = [&window](const Json& snapshot) {
            return _admit_quote_feed_progress_snapshot(window, snapshot);
        };
        // Copied because the admission is written onto the snapshot and the caller's one is const.
        Json before = before_snapshot;
        // The earlier snapshot is admitted before the later one is captured, so the stream
        // receives the two quotes in capture order.
        keep_quote_feed_progress_admission(window, before);
        Json after = monitor.capture_snapshot();
        keep_quote_feed_progress_admission(window, after);
        report = monitor.assess_cycle(before, after);
    }
    report = store_liveness_report(cycle, report);
    // Freshness is bound before any event or failure is recorded, so the operations called below
    // already meet a cycle whose evidence is retired.
    update_cycle_settlement_freshness(cycle, report);
    const Json status = report.value("status", Json());
    const bool stale = status == "confirmed_stale";
    const auto phase = phase_of(cycle);
    log_recovery_event(window, "page_liveness_cycle_checked", phase, stale ? "WARNING" : "INFO",
                       liveness_event_data(report, cycle));
    if (!stale) return report;
    call_gui_method(window, "record_connection_stability_failure",
                    {std::optional<std::string>("broker_page_stale"), cycle, 0});
    log_recovery_event(window, "page_liveness_stale_confirmed", phase, "WARNING", stale_event_data(report, cycle));
    // Marks that no recovery was tried here. With a cycle the mark goes into the stored section,
    // so that the cycle and the returned report agree; otherwise only the local report carries it.
    const Json deferred = {{"status", "deferred_to_settlement_controller"}};
    if (cycle) {
        if (auto stored = cycle->section("page_liveness")) {
            stored->set("recovery", deferred);
            return cycle->get("page_liveness");
        }
    }
    report["recovery"] = deferred;
    return report;
}

// A missing cycle or another lifecycle phase answers false and leaves the record untouched. A
// missing driver or a lost browser session also answers false, but retires the balance evidence
// first.
bool establish_post_expiry_freshness(RecoveryWindow& window, SettlementCycle* cycle) {
    if (!cycle) return false;
    if (cycle->get("lifecycle_phase") != VARNIX_RECOVERY_DEPENDENCY(post_expiry_settlement_phase)()) return false;
    const auto driver = window.driver();
    const auto unavailable = [&] {
        const Json report = store_liveness_report(cycle, {{"status", "unavailable"}});
        update_cycle_settlement_freshness(cycle, report);
        return false;
    };
    if (!driver) return unavailable();
    try {
        // While the closed view is owned, the report is stored but not bound to freshness: the
        // page was not assessed, so the epoch and the existing evidence stay.
        if (VARNIX_RECOVERY_DEPENDENCY(closed_view_owned)(*driver)) {
            store_liveness_report(cycle, {{"status", "deferred_closed_view_owned"},
                                          {"reason", "normal_trading_view_not_restored"}});
            log_recovery_event(window, "page_liveness_deferred_closed_view_owned", phase_of(cycle), "INFO",
                               {{"trade_id", submitted_trade_id(cycle)}});
            return false;
        }
        auto monitor = VARNIX_RECOVERY_DEPENDENCY(page_liveness_monitor)(*driver);
        const Json before = monitor.capture_snapshot();
        // A lost session can show up as a read error inside the snapshot instead of an exception,
        // so it is tested before the assessment.
        if (browser_session_lost(before)) return unavailable();
        // The monitor is a local passed by pointer, so the operation must not keep it beyond the
        // call. The returned report is not used, because the answer is read from the cycle's
        // freshness below.
        call_gui_method(window, "monitor_page_liveness_cycle", {cycle, &monitor, before});
    } catch (const BrowserAutomationError&) {
        return unavailable();
    } catch (const BrowserSessionError&) {
        return unavailable();
    }
    return post_expiry_freshness_confirmed(cycle);
}

// Tries the cheap readiness wait first and starts recovery only when that fails. Browser errors
// during the wait count as not ready; other exceptions reach the caller.
bool ensure_varnix_ready_for_new_trade(RecoveryWindow& window) {
    bool ready = false;
    try {
        ready = call_gui_method_as<bool>(window, "wait_for_trade_configuration_ready", 1.0);
    } catch (const BrowserAutomationError&) {
    } catch (const BrowserSessionError&) {
    }
    if (ready) return true;
    // Probed before the refresh, so the later confirmation can judge the page as it was when the
    // check failed.
    const Json probe = std::any_cast<Json>(call_gui_method(window, "probe_target_application_availability"));
    // The null is cast because a bare nullptr would put a std::nullptr_t into the std::any instead
    // of a SettlementCycle*.
    call_gui_method(window, "record_connection_stability_failure",
                    {std::optional<std::string>("broker_page_readiness"), static_cast<SettlementCycle*>(nullptr), 0});
    const bool refreshed = call_gui_method_as<bool>(window, "refresh_varnix_after_failed_check", std::string("place_trade"),
                                                    std::string("pre_trade_readiness_check_failed"), 5.0,
                                                    static_cast<SettlementCycle*>(nullptr));
    if (refreshed) {
        call_gui_method(window, "record_connection_stability_recovery", {static_cast<SettlementCycle*>(nullptr), 1});
    } else if (call_gui_method_as<bool>(window, "confirm_page_unavailable_after_short_recovery", probe,
                                        static_cast<SettlementCycle*>(nullptr))) {
        // The extended recovery's own answer is final here; the block check below is not applied
        // to it.
        return call_gui_method_as<bool>(window, "run_extended_page_unavailable_recovery",
                                        static_cast<SettlementCycle*>(nullptr));
    }
    // A successful refresh alone is not enough: the connection-stability block can still hold
    // orders back after the recovery was recorded.
    return refreshed && !call_gui_method_as<bool>(window, "connection_stability_blocks_new_trades");
}

// The rejection is logged here and not in the readiness check, so asking for readiness alone
// leaves no rejection event.
bool trade_placement_ready(RecoveryWindow& window) {
    if (call_gui_method_as<bool>(window, "ensure_varnix_ready_for_new_trade")) return true;
    log_recovery_event(window, "trade_placement_rejected", std::string("place_trade"), "WARNING",
                       {{"reason", "varnix_not_responding"}});
    return false;
}

}  // namespace varnix
