#include "trading/cycle/closed_card_attribution.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_errors.hpp"
#include "foundation/record_fields.hpp"
#include "page/page_errors.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/broker_balance_reconciliation.hpp"
#include "trading/cycle/settlement_support.hpp"
#include "trading/cycle/settlement_verification.hpp"
#include "trading/session/closed_card_matching.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix {

using namespace settlement_support;

namespace {


// The card fields kept as the order's Closed-card evidence, in order.
constexpr const char* CARD_EVIDENCE_FIELDS[] = {
    "tab", "asset", "direction", "stake", "payout_percent", "displayed_payout", "displayed_profit", "open_time",
    "closing_time", "timeframe", "order_id", "fingerprint", "card_present", "expanded", "detail_text",
    "card_clock_context", "broker_page_clock", "broker_page_clock_zone", "broker_page_clock_diagnostics",
    "broker_local_clock_relationship"};
constexpr const char* CARD_CLOCK_FIELDS[] = {"broker_page_clock", "card_clock_context", "broker_page_clock_zone",
                                             "broker_page_clock_diagnostics", "broker_local_clock_relationship"};
// The card fields a finished attempt keeps: the parsed ones, then the fingerprint.
constexpr std::string_view CARD_ATTEMPT_FIELDS[] = {"asset",          "direction",        "stake",
                                                    "payout_percent", "displayed_payout", "displayed_profit",
                                                    "open_time",      "closing_time",     "timeframe",
                                                    "order_id",       "fingerprint"};
// The parsed ones alone.
constexpr std::span<const std::string_view> PARSED_CARD_FIELDS(CARD_ATTEMPT_FIELDS, std::size(CARD_ATTEMPT_FIELDS) - 1);

// The attribution fields a finished attempt reads.
constexpr std::string_view ATTEMPT_ATTRIBUTION_FIELDS[] = {
    "matched",       "reason",        "freshness",      "fingerprint",   "evidence_identity",    "parsed_identity",
    "field_matches", "timing_deltas", "timing_matches", "timing_policy", "early_close_accepted", "parsed_outcome"};

// Keys an attribution of another order takes with it when it is dropped.
constexpr const char* CACHED_CARD_KEYS[] = {
    "closed_card_evidence",     "closed_card_attribution",         "closed_card_fingerprint",
    "closed_card_confirmed_outcome", "closed_card_validated_monotonic", "closed_card_trade_id",
    "closed_card_reuse_logged", "closed_card_post_balance",        "closed_card_post_balance_signature",
    "last_closed_card_recovery_monotonic"};

bool is_stable_status_value(const Json& status) { return status == "matched" || status == "stable_mismatch"; }

void pop_from(SettlementRecord& record, const char* key) { record.pop(key, nullptr); }

// One field of the mapping under `key` (null when either is absent), the rest never copied.
Json field_of(const SettlementRecord& record, std::string_view key, std::string_view field) {
    const std::string_view fields[] = {field};
    const auto cut = record.find_fields(key, fields);
    return cut ? record_value(*cut, field) : Json(nullptr);
}

// Of an attribution the fields a finished attempt reads (a value that is no record, whole).
Json attempt_attribution_fields(const Json& attribution) {
    if (!attribution.is_object()) return attribution;
    Json fields = object_with_room(std::size(ATTEMPT_ATTRIBUTION_FIELDS));
    for (const std::string_view field : ATTEMPT_ATTRIBUTION_FIELDS)
        if (const auto found = attribution.find(field); found != attribution.end()) fields[field] = *found;
    return fields;
}

// A copy of a record with room for `extra` more keys (a plain copy has none to spare).
Json roomy_copy(const Json& record, std::size_t extra) {
    if (!record.is_object()) return record;
    Json copy = object_with_room(record.size() + extra);
    auto& items = copy.get_ref<Json::object_t&>();
    for (const auto& item : record.get_ref<const Json::object_t&>()) items.emplace_back(item.first, item.second);
    return copy;
}

// The keys an attempt's record gains after it is first written: the post-card reads' three and
// the finish's eighteen (and a few to spare).
constexpr std::size_t ATTEMPT_RECORD_LATER_KEYS = 32;

// Whether `key` reads as `value` (absent reads as null), compared in place.
bool reads_as(const SettlementRecord& record, std::string_view key, const Json& value) {
    bool equal = false;
    const bool present = record.view(key, [&](const Json& held) { equal = held == value; });
    return present ? equal : value.is_null();
}

// The card's evidence fields other than its clock fields, as one record whose pairs are sorted by
// key, nested records included: what an unordered copy of that record gives back as an ordered one.
Json acquired_card_pairs(const Json& card) {
    static const std::vector<const char*> sorted_fields = [] {
        std::vector<const char*> fields;
        for (const char* field : CARD_EVIDENCE_FIELDS)
            if (std::none_of(std::begin(CARD_CLOCK_FIELDS), std::end(CARD_CLOCK_FIELDS),
                             [&](const char* clock) { return std::string_view(clock) == field; }))
                fields.push_back(field);
        std::sort(fields.begin(), fields.end(),
                  [](const char* a, const char* b) { return std::string_view(a) < std::string_view(b); });
        return fields;
    }();
    Json pairs = object_with_room(sorted_fields.size());
    if (!card.is_object()) return pairs;
    for (const char* field : sorted_fields) {
        const auto found = card.find(field);
        if (found == card.end()) continue;
        pairs[field] = found->is_structured() ? Json(nlohmann::json(*found)) : *found;
    }
    return pairs;
}

Json first_card_fields(const Json& card, const char* const* first, const char* const* last) {
    Json fields = object_with_room(static_cast<std::size_t>(last - first));
    if (!card.is_object()) return fields;
    for (auto field = first; field != last; ++field)
        if (const auto found = card.find(*field); found != card.end()) fields[*field] = *found;
    return fields;
}

// The wait this order's Closed card keeps open.
void hold_for_card(SettlementWindow& window, SettlementCycle& cycle) {
    hold_for_settlement(window, cycle);
    begin_balance_reconciliation_wait(window, cycle);
}

}  // namespace

// The previous identity the matcher must not take for this order.
Json previous_identity_for_matching(const SettlementWindow& window, const SettlementCycle& cycle) {
    const Json trade_id = trade_id_of(cycle);
    const Json& previous = window.previous_reconciled_trade_identity;
    if (previous.is_object() && window.trade_session_id &&
        record_value(previous, "trade_session_id") == *window.trade_session_id) {
        const Json last = record_value(previous, "last_attributed_closed_card");
        const bool has_last = last.is_object() && !last.empty();
        if (has_last && record_value(last, "trade_id") != trade_id) return last;
        if (record_value(previous, "trade_id") != trade_id) return previous;
    }
    constexpr std::string_view baseline_fields[] = {"available", "fingerprint"};
    const Json baseline = cycle.find_fields("history_baseline", baseline_fields).value_or(Json(nullptr));
    if (truthy(record_value(baseline, "available")))
        return Json{{"closed_card_fingerprint", record_value(baseline, "fingerprint")}};
    return nullptr;
}

// Relates the card's page clock to the local clock for this read; the new relationship.
Json maintain_broker_clock(SettlementWindow& window, const Json& card, const std::string& local_observed_at,
                           double observed_monotonic) {
    Json reason = nullptr;
    const void* driver = window.settlement.driver_identity ? window.settlement.driver_identity() : nullptr;
    if (driver != window._broker_clock_driver_identity) {
        ++window._broker_clock_page_context_generation;
        reason = "browser_page_recreated";
        window._broker_clock_driver_identity = driver;
    }
    // Read in place: the window's relationship is replaced only at the end, from the new one.
    const Json& previous = window._broker_local_clock_relationship;
    const bool previous_usable = broker_clock_relationship_usable(previous);
    if (previous_usable && local_wall_clock_discontinuity(previous, local_observed_at, observed_monotonic))
        reason = "local_wall_clock_discontinuity";
    BrokerClockObservation observation;
    observation.local_monotonic = observed_monotonic;
    observation.runtime_id = window.runtime_id;
    observation.trade_session_id = window.trade_session_id ? Json(*window.trade_session_id) : Json(nullptr);
    observation.page_context_generation = window._broker_clock_page_context_generation;
    observation.invalidation_reason = reason;
    Json relationship =
        establish_broker_local_clock_relationship(record_value(card, "broker_page_clock"), local_observed_at, observation);
    const auto before = number_of(record_value(previous, "broker_to_local_offset_seconds"));
    const auto now = number_of(record_value(relationship, "broker_to_local_offset_seconds"));
    if (previous_usable && before && now && std::fabs(*before - *now) > BROKER_CLOCK_MATERIAL_CONTRADICTION_SECONDS) {
        relationship["supersedes_inconsistent_relationship"] = true;
        if (record_value(relationship, "invalidation_reason").is_null())
            relationship["invalidation_reason"] = "broker_clock_relationship_contradicted";
    }
    window._broker_local_clock_relationship = relationship;
    return relationship;
}

namespace {

// The page's record of the read becomes the attempt's record (taken, not copied): a page key the
// record writes is read before that write, so it still holds the page's value there.
Json acquisition_record(const SettlementCycle& cycle, Json page, const Json& card, int attempt,
                        const Json& expectation, const Json& previous, const Json& local_observed_at,
                        const Json& utc_offset_minutes, Json relationship) {
    Json record = page.is_object() ? std::move(page) : Json::object();
    // Room for the keys written here (29, and a few to spare). The keys the stored copies gain
    // later get room in those copies: asking more here would outgrow the page record's own room,
    // and growing copies every value the record holds.
    make_room(record, 40);
    // A page key kept as the page gave it (null when it gave none), in its place.
    const auto keep = [&record](const char* key) {
        if (!record.contains(key)) record[key] = nullptr;
    };
    constexpr std::string_view baseline_fields[] = {"fingerprint", "source"};
    const Json baseline = cycle.find_fields("history_baseline", baseline_fields).value_or(Json(nullptr));
    const Json tab_reached = record_value(record, "tab_reached");
    const Json verified = record_value(record, "activation_verified");
    const Json confirmed = verified.is_null() ? tab_reached : verified;
    Json status = record_value(record, "status");
    if (status.is_null()) status = card.is_object() ? "acquired" : "browser_error";
    // Written key by key, in this order (a key of the page record keeps its place): the values
    // move in instead of being copied through a record built for them.
    record["attempt"] = attempt;
    record["recorded_at"] = integrity_now();
    record["trade_id"] = trade_id_of(cycle);
    record["settlement_candidate"] = field_of(cycle, "settlement_validation", "candidate_outcome");
    record["settlement_epoch"] = field_of(cycle, "settlement_freshness", "epoch");
    record["expected_identity"] = expectation;
    record["previous_fingerprint"] = record_value(previous, "closed_card_fingerprint");
    record["previous_order_id"] = record_value(previous, "order_id");
    record["baseline_fingerprint"] = record_value(baseline, "fingerprint");
    record["baseline_source"] = record_value(baseline, "source");
    if (!record.contains("navigation_attempted")) record["navigation_attempted"] = true;
    record["navigation_succeeded"] = tab_reached;
    record["tab_reached"] = tab_reached;
    record["closed_view_confirmed"] = confirmed;
    record["closed_trades_resting_view"] = confirmed;
    if (record_value(record, "tab").is_null()) record["tab"] = "closed";
    record["status"] = std::move(status);
    for (const char* key : {"card_present", "expansion_attempted", "expansion_succeeded", "details_readable",
                            "error_type", "error_message"})
        keep(key);
    record["local_observed_at"] = local_observed_at;
    record["local_utc_offset_minutes"] = utc_offset_minutes;
    record["card_clock_context"] = record_value(card, "card_clock_context");
    record["broker_page_clock"] = record_value(card, "broker_page_clock");
    record["broker_page_clock_zone"] = record_value(card, "broker_page_clock_zone");
    record["broker_local_clock_relationship"] = std::move(relationship);
    return record;
}

// The history's entry of `attempt` (its last one, when it is that attempt and a record) changed
// in place by `edit`; nothing else of the history is touched.
template <class Edit>
void edit_latest_in_history(SettlementRecord& controller, const Json& attempt, Edit&& edit) {
    controller.edit("closed_card_attempt_history", [&](Json& history) {
        if (history.is_array() && !history.empty() && history.back().is_object() &&
            record_value(history.back(), "attempt") == attempt)
            edit(history.back());
    });
}

// The acquisition record of the cycle's current attempt, changed in place through `edit`. The
// history's entry of the attempt is the record as it was last written (every writer of the one
// writes the other alike), so the same change keeps it the record's latest form: neither is copied.
template <class Edit>
void edit_acquisition(SettlementCycle& cycle, Edit edit) {
    auto controller = controller_of(cycle);
    bool edited = false;
    Json attempt;
    controller.edit("closed_card_acquisition", [&](Json& acquisition) {
        if (!acquisition.is_object()) return;
        edit(acquisition);
        attempt = record_value(acquisition, "attempt");
        edited = true;
    });
    if (!edited) return;
    edit_latest_in_history(controller, attempt, edit);
}

}  // namespace

Json cached_closed_card_attribution(SettlementWindow& window, SettlementCycle& cycle) {
    auto controller = controller_of(cycle);
    // Not const: the one copy is handed back (moved), not copied again.
    Json attribution = controller.get("closed_card_attribution");
    if (!attribution.is_object() || record_value(attribution, "matched") != true) return nullptr;
    const Json trade_id = trade_id_of(cycle);
    const Json owner = controller.get("closed_card_trade_id");
    if (truthy(owner) && owner == trade_id) return attribution;

    const char* reason = truthy(owner) ? "trade_id_changed" : "closed_card_trade_id_missing";
    controller.set("closed_card_invalidation_reason", reason);
    cycle.set("settlement_identity_conflict", reason);
    log_event(window, "closed_card_attribution_invalidated", RESULT_RECOVERY,
              Json{{"trade_id", trade_id}, {"cached_trade_id", owner}, {"reason", reason}});
    for (const char* key : CACHED_CARD_KEYS) {
        pop_from(controller, key);
        cycle.pop(key, nullptr);
    }
    if (auto freshness = cycle.section("settlement_freshness")) {
        for (const char* key : {"closed_card_attributed", "closed_card_validated_monotonic", "closed_card_fingerprint"})
            pop_from(*freshness, key);
        if (freshness->get("balance_freshness_provenance") == "post_closed_card_balance_read")
            freshness->set("balance_evidence_invalidated", true);
    }
    return nullptr;
}

bool closed_card_normal_view_ready(SettlementWindow& window, SettlementCycle& cycle) {
    auto controller = controller_of(cycle);
    const bool owned = window.settlement.closed_view_owned && window.settlement.closed_view_owned();
    if (!owned) {
        controller.set("closed_trades_resting_view_ready", true);
        return true;
    }
    const std::string blocker = "closed_view_ownership_active";
    op(window.settlement.invalidate_settlement_balance_context, "invalidate_settlement_balance_context")(&cycle,
                                                                                                       blocker);
    controller.set("state", "awaiting_closed_view_release");
    controller.set("closed_card_blocker", blocker);
    cycle.update(Json{{"broker_balance_reconciliation", blocker},
                      {"reconciliation_wait_reason", blocker},
                      {"final_balance_trusted", false},
                      {"result_verified", false},
                      {"outcome", nullptr}});
    hold_for_card(window, cycle);
    const Json failure = Json::array({trade_id_of(cycle), blocker});
    if (!reads_as(controller, "closed_view_failure_signature", failure)) {
        controller.set("closed_view_failure_signature", failure);
        log_event(window, "closed_card_view_ownership_active", RESULT_RECOVERY,
                  Json{{"trade_id", trade_id_of(cycle)}, {"reason", blocker}}, "WARNING");
    }
    return false;
}

// A matched card becomes this order's: the freshness marks, the controller's owner and outcome,
// the submission's acceptance, and the session's last attributed card.
void mark_closed_card_attributed(SettlementWindow& window, SettlementCycle& cycle, const Json& attribution) {
    auto controller = controller_of(cycle);
    const Json trade_id = trade_id_of(cycle);
    const double now = monotonic(window);
    if (auto freshness = cycle.setdefault_section("settlement_freshness")) {
        freshness->set("closed_card_attributed", true);
        freshness->set("closed_card_validated_monotonic", now);
        freshness->set("closed_card_fingerprint", record_value(attribution, "fingerprint"));
    }
    controller.set("closed_card_confirmed_outcome", record_value(attribution, "outcome"));
    controller.set("closed_card_trade_id", trade_id);
    controller.set("closed_card_validated_monotonic", now);
    record_submission_acceptance(window, cycle);
    cycle.pop("settlement_identity_conflict", nullptr);
    Json& identity = window.previous_reconciled_trade_identity;
    const bool this_session = identity.is_object() && window.trade_session_id &&
                              record_value(identity, "trade_session_id") == *window.trade_session_id;
    if (!this_session) {
        identity = Json{{"trade_session_id", window.trade_session_id ? Json(*window.trade_session_id) : Json(nullptr)}};
    }
    identity["last_attributed_closed_card"] =
        record_of({{"trade_id", trade_id},
                   {"order_id", record_value(attribution, "order_id")},
                   {"closed_card_fingerprint", record_value(attribution, "fingerprint")},
                   {"fingerprint", record_value(attribution, "fingerprint")}});
}

Json acquire_closed_card_attribution(SettlementWindow& window, SettlementCycle& cycle, double tolerance) {
    auto controller = controller_of(cycle);
    const Json trade_id = trade_id_of(cycle);
    const Json expectation = build_closed_card_expectation(cycle);
    const Json previous = previous_identity_for_matching(window, cycle);

    // 2. Read the first card of the Closed tab.
    const int attempt = whole(controller.get("closed_card_acquisition_attempts")) + 1;
    controller.set("closed_card_acquisition_attempts", attempt);
    Json page = nullptr;
    Json card = nullptr;
    std::exception_ptr unexpected;
    try {
        Json read = op(window.settlement.read_expanded_trade_card_with_diagnostics,
                       "read_expanded_trade_card_with_diagnostics")("closed", CLOSED_CARD_READ_TIMEOUT_SECONDS);
        // The read's two parts are taken out of it, not copied.
        if (read.is_object()) {
            if (const auto found = read.find("card"); found != read.end()) card = std::move(*found);
            if (const auto found = read.find("acquisition"); found != read.end()) page = std::move(*found);
        }
    } catch (const std::exception& error) {
        const bool browser = is_browser_failure(error);
        page = Json{{"tab", "closed"},
                    {"status", browser ? "browser_error" : "unexpected_error"},
                    {"tab_reached", nullptr},
                    {"card_present", nullptr},
                    {"expansion_succeeded", nullptr},
                    {"details_readable", nullptr},
                    {"error_type", page_detail::failure_type_name(error)},
                    {"error_message", error.what()}};
        card = nullptr;
        if (!browser) unexpected = std::current_exception();
    }

    // 3. The broker clock for this read.
    Json local_observed_at = nullptr;
    Json offset_minutes = nullptr;
    Json relationship = nullptr;
    if (card.is_object()) {
        const std::string local = integrity_now();
        local_observed_at = local;
        if (const auto parsed = parse_offset_time(local); parsed && parsed->utc_offset_seconds)
            offset_minutes = *parsed->utc_offset_seconds / 60;
        relationship = maintain_broker_clock(window, card, local, monotonic(window));
        card["broker_local_clock_relationship"] = relationship;
    }

    // 4. The attempt's record.
    Json acquisition = acquisition_record(cycle, std::move(page), card, attempt, expectation, previous, local_observed_at,
                                          offset_minutes, std::move(relationship));
    // The record and the history's entry of it each keep room for the keys they gain later.
    controller.set("closed_card_acquisition", roomy_copy(acquisition, ATTEMPT_RECORD_LATER_KEYS));
    // Appended in place: the newest 20 attempts, the older ones never copied.
    append_newest(controller, "closed_card_attempt_history", roomy_copy(acquisition, ATTEMPT_RECORD_LATER_KEYS),
                  CLOSED_CARD_ATTEMPT_HISTORY_LIMIT);

    // 5.
    if (unexpected) std::rethrow_exception(unexpected);

    // 6. No card.
    if (!card.is_object()) {
        controller.set("state", "awaiting_closed_card_acquisition");
        cycle.set("broker_balance_reconciliation", "closed_card_acquisition_pending");
        cycle.set("reconciliation_wait_reason",
                  "Varnix could not obtain usable expanded Closed-card evidence; reconciliation will retry after the "
                  "normal recovery cadence.");
        const Json failure = (Json::array({acquisition["status"], acquisition["error_type"],
                                                    acquisition["error_message"], acquisition["tab_reached"],
                                                    acquisition["card_present"], acquisition["expansion_succeeded"]}));
        if (!reads_as(controller, "closed_card_last_failure_signature", failure)) {
            controller.set("closed_card_last_failure_signature", failure);
            log_event(window, "closed_card_acquisition_failed", RESULT_RECOVERY,
                      record_of({{"trade_id", trade_id}, {"acquisition", acquisition}}), "WARNING");
        }
        hold_for_card(window, cycle);
        return nullptr;
    }

    // 7. The card's evidence.
    controller.set("closed_card_evidence",
                   first_card_fields(card, std::begin(CARD_EVIDENCE_FIELDS), std::end(CARD_EVIDENCE_FIELDS)));
    // The evidence less its clock fields, its pairs sorted by key (nested records too), made
    // straight from the card.
    Json acquired_signature = Json::array({"acquired", acquired_card_pairs(card)});
    if (!reads_as(controller, "closed_card_last_acquired_signature", acquired_signature)) {
        controller.set("closed_card_last_acquired_signature", std::move(acquired_signature));
        log_event(window, "closed_card_acquired", RESULT_RECOVERY,
                  record_of({{"trade_id", trade_id}, {"acquisition", acquisition}, {"card", card}}));
    }

    // 8. Attribution.
    const ClosedCardAttribution verdict = match_expanded_closed_trade_card(expectation, card, previous, tolerance);
    Json attribution = verdict.as_dict();
    controller.set("closed_card_attribution", attribution);
    controller.set("closed_card_fingerprint", record_value(attribution, "fingerprint"));

    // 9. Rejected.
    if (!verdict.matched) {
        const Json reason = truthy(record_value(attribution, "reason")) ? attribution["reason"]
                                                                       : Json("closed_card_attribution_pending");
        controller.set("state", "awaiting_closed_card_attribution");
        cycle.set("broker_balance_reconciliation", "closed_card_attribution_pending");
        cycle.set("reconciliation_wait_reason",
                  "The candidate outcome requires confirmation and the acquired Closed card was rejected: " +
                      integrity_text(reason) + ".");
        const Json rejected = Json::array({"rejected", reason, record_value(attribution, "fingerprint")});
        if (!reads_as(controller, "closed_card_last_rejected_signature", rejected)) {
            controller.set("closed_card_last_rejected_signature", rejected);
            log_event(window, "closed_card_attribution_rejected", RESULT_RECOVERY,
                      record_of({{"trade_id", trade_id}, {"acquisition", acquisition}, {"card", card},
                                 {"attribution", attribution}}),
                      "WARNING");
        }
        hold_for_card(window, cycle);
        return nullptr;
    }

    // 10. Attributed to this order.
    mark_closed_card_attributed(window, cycle, attribution);
    // The attempt record and the card have no later use here: they move into the event.
    log_event(window, "closed_card_attributed", RESULT_RECOVERY,
              record_of({{"trade_id", trade_id},
                         {"acquisition", std::move(acquisition)},
                         {"card", std::move(card)},
                         {"attribution", attribution}}));
    return attribution;
}

Json check_win_against_closed_card(SettlementWindow& window, SettlementCycle& cycle, double tolerance) {
    auto controller = controller_of(cycle);
    // A card that confirmed the win is not read again. One that contradicted it is, whenever the
    // order's attribution is gone (a Resume, a refresh): else the balance alone would prove the win.
    const Json done = controller.get("closed_card_win_check");
    if (done.is_object() && record_value(done, "status") != "card_contradicts_win") return done;
    const Json trade_id = trade_id_of(cycle);
    // A card of this order already attributed is the settlement rules' own to judge.
    if (truthy(controller.get("closed_card_trade_id")) && controller.get("closed_card_trade_id") == trade_id &&
        truthy(record_value(controller.get("closed_card_attribution"), "matched"))) {
        return nullptr;
    }
    const Json expectation = build_closed_card_expectation(cycle);
    const Json previous = previous_identity_for_matching(window, cycle);
    const double started = monotonic(window);
    const double deadline = started + CLOSED_CARD_READ_TIMEOUT_SECONDS;
    int reads = 0;
    Json reason = "closed_card_not_shown";
    Json card = nullptr;
    std::optional<ClosedCardAttribution> verdict;
    while (true) {
        ++reads;
        Json read = nullptr;
        try {
            Json diagnostics = Json::object();
            op(window.settlement.closed_validation_view, "closed_validation_view")(diagnostics, [&] {
                std::unique_lock<std::recursive_mutex> driver_access;
                if (window.driver_access_lock) driver_access = std::unique_lock(*window.driver_access_lock);
                read = op(window.settlement.read_expanded_trade_card_with_diagnostics,
                          "read_expanded_trade_card_with_diagnostics")(
                    "closed", std::max(0.1, std::min(CLOSED_CARD_READ_TIMEOUT_SECONDS, deadline - monotonic(window))));
            });
        } catch (const std::exception& error) {
            if (!is_browser_failure(error)) throw;
            reason = "closed_card_read_failed";
            read = nullptr;
        }
        card = record_value(read, "card");
        if (card.is_object()) {
            // The card's times are related to the local clock as for any card read.
            card["broker_local_clock_relationship"] = maintain_broker_clock(window, card, integrity_now(), monotonic(window));
            verdict = match_expanded_closed_trade_card(expectation, card, previous, tolerance);
            if (verdict->matched) break;
            reason = verdict->reason;
        }
        if (monotonic(window) + CLOSED_CARD_WIN_CHECK_POLL_SECONDS >= deadline) break;
        sleep_for(window, CLOSED_CARD_WIN_CHECK_POLL_SECONDS);
    }
    Json record = record_of({{"trade_id", trade_id},
                             {"reads", reads},
                             {"seconds", monotonic(window) - started},
                             {"status", "card_not_attributed"},
                             {"reason", reason},
                             {"card_outcome", nullptr}});
    if (verdict && verdict->matched) {
        Json attribution = verdict->as_dict();
        controller.set("closed_card_evidence",
                       first_card_fields(card, std::begin(CARD_EVIDENCE_FIELDS), std::end(CARD_EVIDENCE_FIELDS)));
        controller.set("closed_card_attribution", attribution);
        controller.set("closed_card_fingerprint", record_value(attribution, "fingerprint"));
        mark_closed_card_attributed(window, cycle, attribution);
        record["card_outcome"] = record_value(attribution, "outcome");
        record["reason"] = nullptr;
        record["status"] = record_value(attribution, "outcome") == "win" ? "card_attributed" : "card_contradicts_win";
        log_event(window, "closed_card_attributed", RESULT_RECOVERY,
                  record_of({{"trade_id", trade_id}, {"card", card}, {"attribution", attribution}}));
    }
    controller.set("closed_card_win_check", record);
    log_event(window, "closed_card_win_check", RESULT_RECOVERY, record,
              record["status"] == "card_contradicts_win" ? "WARNING" : "INFO");
    return record;
}

Json _resolve_closed_card_assisted_settlement(SettlementWindow& window, SettlementCycle& cycle, double tolerance) {
    auto controller = controller_of(cycle);
    // 1.
    Json attribution = cached_closed_card_attribution(window, cycle);
    const bool attributed = attribution.is_object();
    const Json state_before = cycle.get("broker_balance_reconciliation");
    const Json expected_loss = submitted_value(cycle, "expected_loss_balance");
    if (!number_of(expected_loss)) return nullptr;

    // 2.
    op(window.settlement.establish_post_expiry_freshness, "establish_post_expiry_freshness")(cycle);
    const Json epoch = field_of(cycle, "settlement_freshness", "epoch");
    edit_acquisition(cycle, [&](Json& acquisition) { acquisition["post_card_settlement_epoch"] = epoch; });

    // 3.
    SettlementBalanceRead read = wait_for_broker_balance_reconciliation(
        window, expected_loss, tolerance, SETTLEMENT_READ_TIMEOUT_SECONDS, SETTLEMENT_READ_POLL_SECONDS,
        SETTLEMENT_STABLE_READ_COUNT, SETTLEMENT_MINIMUM_STABLE_SECONDS, true);
    record_balance_reconciliation_observation(window, &cycle, read.balance, read.status, expected_loss, read.evidence);

    // 4. The read's evidence moves into the post-card balance (what step 5 reads of it taken first).
    const auto last_observed = number_of(record_value(read.evidence, "last_observed_monotonic"));
    Json read_source = record_value(read.evidence, "balance_read_source");
    Json read_started = record_value(read.evidence, "read_started_monotonic");
    Json post_balance = record_of({{"recorded_at", integrity_now()},
                                   {"balance", read.balance},
                                   {"status", read.status},
                                   {"evidence", read.evidence.is_object() ? std::move(read.evidence) : Json::object()}});
    controller.set("closed_card_post_balance", post_balance);
    // The record takes copies; the history's entry, written last, takes the attribution itself.
    Json snapshot = attributed ? std::move(attribution) : Json::object();
    bool record_written = false;
    edit_acquisition(cycle, [&](Json& acquisition) {
        acquisition["post_card_balance"] = post_balance;
        if (record_written) {
            acquisition["attribution_snapshot"] = std::move(snapshot);
        } else {
            acquisition["attribution_snapshot"] = snapshot;
            record_written = true;
        }
    });
    const Json balance_signature = Json::array({read.balance, read.status});
    if (!reads_as(controller, "closed_card_post_balance_signature", balance_signature)) {
        controller.set("closed_card_post_balance_signature", balance_signature);
        log_event(window, "closed_card_post_balance_read", RESULT_RECOVERY,
                  Json{{"trade_id", trade_id_of(cycle)}, {"post_card_balance", std::move(post_balance)}});
    }

    // 5.
    if (number_of(read.balance)) {
        BalanceObservationOptions options;
        options.stable = is_stable_status_value(read.status);
        options.observed_monotonic = last_observed;
        options.tolerance = tolerance;
        options.read_context = record_of({{"trade_id", trade_id_of(cycle)},
                                          {"epoch", epoch},
                                          {"source", std::move(read_source)},
                                          {"started_monotonic", std::move(read_started)}});
        record_trade_balance_observation(window, cycle, read.balance, attributed ? "post_closed_card" : "settlement",
                                         options);
    }

    // 6.
    Json result = validate_settlement_balance(window, cycle, read.balance, read.status, tolerance);
    if (!attributed && result.is_null()) {
        Json decision = cycle.get("settlement_validation");
        if (decision.is_object()) {
            decision["unresolved_confirmation_reason"] = cycle.get("broker_balance_reconciliation");
            cycle.set("settlement_validation", decision);
        }
        cycle.set("broker_balance_reconciliation", state_before);
    }
    return result;
}

Json resolve_closed_card_assisted_settlement(SettlementWindow& window, SettlementCycle& cycle, double tolerance) {
    auto controller = controller_of(cycle);
    // 1.
    if (truthy(controller.get("closed_recovery_suspended")) || truthy(controller.get("closed_card_recovery_exhausted")))
        return nullptr;
    // 2.
    const Json saved = cycle.get("settlement_balance_observation");
    const Json decision = assess_settlement_validation(cycle, record_value(saved, "balance"),
                                                       record_value(saved, "status"), tolerance);
    if (!truthy(record_value(decision, "closed_card_acquisition_allowed")) &&
        !truthy(record_value(cycle.get("platform_recovery"), "balance_completed"))) {
        return validate_settlement_balance(window, cycle, record_value(saved, "balance"), record_value(saved, "status"),
                                           tolerance);
    }
    // 3.
    begin_closed_validation_episode(window, cycle, decision);
    controller.set("closed_card_resolution_attempts", whole(controller.get("closed_card_resolution_attempts")) + 1);

    // 4. A card of this order already attributed is reused without another page read.
    if (cached_closed_card_attribution(window, cycle).is_object()) {
        if (!closed_card_normal_view_ready(window, cycle)) return nullptr;
        if (!truthy(controller.get("closed_card_reuse_logged"))) {
            controller.set("closed_card_reuse_logged", true);
            log_event(window, "closed_card_attribution_reused", RESULT_RECOVERY,
                      Json{{"trade_id", trade_id_of(cycle)}, {"attribution", controller.get("closed_card_attribution")}});
        }
        return _resolve_closed_card_assisted_settlement(window, cycle, tolerance);
    }

    // 5.
    remember_qualified_settlement_candidate(cycle, decision);
    controller.pop("closed_card_attribution", nullptr);
    controller.pop("closed_card_post_balance", nullptr);
    Json result = nullptr;
    try {
        Json view_diagnostics = Json::object();
        op(window.settlement.closed_validation_view, "closed_validation_view")(view_diagnostics, [&] {
            controller.set("closed_validation_active", record_value(view_diagnostics, "closed_validation_active"));
            std::unique_lock<std::recursive_mutex> driver_access;
            if (window.driver_access_lock) driver_access = std::unique_lock(*window.driver_access_lock);
            acquire_closed_card_attribution(window, cycle, tolerance);
        });
        controller.set("closed_validation_active", record_value(view_diagnostics, "closed_validation_active"));
        if (closed_card_normal_view_ready(window, cycle))
            result = _resolve_closed_card_assisted_settlement(window, cycle, tolerance);
    } catch (const std::exception& error) {
        edit_acquisition(cycle, [&](Json& acquisition) {
            acquisition["attempt_error_type"] = page_detail::failure_type_name(error);
            acquisition["attempt_error_message"] = error.what();
        });
        finish_closed_card_attempt(window, cycle);
        throw;
    }
    finish_closed_card_attempt(window, cycle);
    return result;
}

void finish_closed_card_attempt(SettlementWindow& window, SettlementCycle& cycle) {
    auto controller = controller_of(cycle);
    // Of the attribution only the fields the finish reads.
    Json attribution =
        controller.find_fields("closed_card_attribution", ATTEMPT_ATTRIBUTION_FIELDS).value_or(Json(nullptr));
    const bool own_attribution = attribution.is_object();
    Json post_balance = controller.get("closed_card_post_balance");
    const bool own_post_balance = post_balance.is_object();
    // What the record of the attempt holds that the finish reads, read in place: the record is
    // written in place below, never copied out and back.
    bool recorded = false;
    Json attempt;
    bool card_present_key = true;
    // Each as the record holds it; none when the record has no such key.
    std::optional<Json> status;
    std::optional<Json> closed_view_confirmed;
    std::optional<Json> error_type;
    std::optional<Json> attempt_error_type;
    controller.view("closed_card_acquisition", [&](const Json& acquisition) {
        if (!acquisition.is_object()) return;
        recorded = true;
        attempt = record_value(acquisition, "attempt");
        const auto held = [&](const char* key, std::optional<Json>& value) {
            if (const auto found = acquisition.find(key); found != acquisition.end()) value = *found;
        };
        held("status", status);
        held("closed_view_confirmed", closed_view_confirmed);
        held("error_type", error_type);
        held("attempt_error_type", attempt_error_type);
        card_present_key = record_value(acquisition, "card_present") != false;
        if (!own_attribution) attribution = attempt_attribution_fields(record_value(acquisition, "attribution_snapshot"));
        if (!own_post_balance) post_balance = record_value(acquisition, "post_card_balance");
    });
    if (!recorded) return;

    const bool card_present = card_present_key && status == Json("acquired");
    // Of the card only what the attempt record keeps: its parsed fields and its fingerprint.
    Json card = card_present ? controller.find_fields("closed_card_evidence", CARD_ATTEMPT_FIELDS).value_or(Json(nullptr))
                             : Json(nullptr);
    const bool matched = record_value(attribution, "matched") == true;

    // The card and the attribution read here are this finish's own copies: their fields move on.
    Json parsed = object_with_room(PARSED_CARD_FIELDS.size());
    if (card.is_object())
        for (const std::string_view field : PARSED_CARD_FIELDS)
            if (const auto found = card.find(field); found != card.end()) parsed[field] = std::move(*found);
    // The changes to the record, in the order they are written: a key already there keeps its
    // place, and a key read before it is written (a missing one reads, and stays, null) comes in
    // at its first reading.
    std::vector<std::pair<std::string_view, Json>> writes;
    writes.reserve(24);
    const auto write = [&](std::string_view key, Json value) { writes.emplace_back(key, std::move(value)); };
    // A key the record is read at: the written value, else the held one, else null (then kept).
    const auto reading = [&](std::string_view key, const std::optional<Json>& held) -> Json {
        for (auto it = writes.rbegin(); it != writes.rend(); ++it)
            if (it->first == key) return it->second;
        if (!held) write(key, nullptr);
        return held.value_or(nullptr);
    };
    const Json rejection = matched ? Json(nullptr)
                                   : truthy(record_value(attribution, "reason")) ? attribution["reason"]
                                                                                 : reading("status", status);
    // A field of the attribution taken out of it (null when absent): each is read once.
    const auto take = [&attribution](std::string_view field) -> Json {
        if (!attribution.is_object()) return nullptr;
        const auto found = attribution.find(field);
        return found == attribution.end() ? Json(nullptr) : std::move(*found);
    };
    Json freshness = take("freshness");
    Json card_fingerprint = record_value(card, "fingerprint");
    if (card_fingerprint.is_null()) card_fingerprint = take("fingerprint");
    Json card_identity = take("evidence_identity");
    Json resting_view = controller.get("closed_trades_resting_view_ready");
    // What the progress and the blocker read of the post-card balance, before it moves on.
    const bool post_balance_read = post_balance.is_object();
    Json post_balance_value = record_value(post_balance, "balance");
    Json post_balance_status = record_value(post_balance, "status");
    write("card_fingerprint", card_fingerprint);
    write("card_identity", card_identity);
    write("card_freshness", freshness.is_null() ? Json("card_unavailable") : std::move(freshness));
    write("parsed_identity", take("parsed_identity"));
    write("parsed_card", std::move(parsed));
    write("field_matches", take("field_matches"));
    write("timing_deltas", take("timing_deltas"));
    write("timing_matches", take("timing_matches"));
    write("timing_policy", take("timing_policy"));
    write("early_close_accepted", take("early_close_accepted"));
    write("attribution_result", matched ? "strongly_attributed" : "unresolved");
    write("attribution_rejection_reason", rejection);
    write("outcome_parsed", take("parsed_outcome"));
    write("post_card_balance_read", post_balance_read);
    write("post_card_balance", std::move(post_balance));
    write("closed_trades_resting_view", resting_view);
    write("ownership_released", !truthy(controller.get("closed_validation_active")));

    // 3. Progress: a signature this cycle has not seen, carrying evidence.
    const bool fingerprinted = truthy(card_fingerprint);
    const bool balance_read = !post_balance_value.is_null();
    Json progress = Json::array({truthy(card_identity) ? std::move(card_identity) : std::move(card_fingerprint),
                                 reading("status", status),
                                 reading("closed_view_confirmed", closed_view_confirmed),
                                 rejection, reading("error_type", error_type),
                                 std::move(resting_view),
                                 std::move(post_balance_value), std::move(post_balance_status)});
    const bool carries =
        fingerprinted || truthy(reading("closed_view_confirmed", closed_view_confirmed)) || balance_read;
    // The signatures seen are searched and grown in place.
    bool new_evidence = false;
    const bool seen_kept = controller.edit("closed_card_seen_evidence", [&](Json& seen) {
        const bool unseen = !seen.is_array() || std::find(seen.begin(), seen.end(), progress) == seen.end();
        new_evidence = unseen && carries;
        if (!new_evidence) return;
        if (!seen.is_array()) seen = Json::array();
        seen.push_back(std::move(progress));
    });
    if (!seen_kept && carries) {
        new_evidence = true;
        controller.set("closed_card_seen_evidence", Json::array({std::move(progress)}));
    }
    write("new_evidence", new_evidence);
    controller.set("closed_card_no_progress_attempts",
                   new_evidence ? 0 : whole(controller.get("closed_card_no_progress_attempts")) + 1);

    // 4. The blocker.
    constexpr std::string_view decision_fields[] = {"validated", "reason"};
    const std::optional<Json> decision = cycle.find_fields("settlement_validation", decision_fields);
    const bool decided = decision && decision->is_object();
    Json blocker = attempt_error_type ? *attempt_error_type : Json(nullptr);
    if (!truthy(blocker)) blocker = rejection;
    if (!truthy(blocker) && post_balance_read) blocker = decided ? record_value(*decision, "reason") : Json(nullptr);
    controller.set("closed_card_blocker", blocker);
    // The record and the history's entry of the attempt (the record as last written) take the same
    // changes in place: the record copies of them, the entry, written last, the values themselves;
    // the event gets the one copy of the record.
    Json finished;
    controller.edit("closed_card_acquisition", [&](Json& acquisition) {
        if (!acquisition.is_object()) return;
        for (const auto& [key, value] : writes) acquisition[key] = value;
        finished = acquisition;
    });
    edit_latest_in_history(controller, attempt, [&](Json& entry) {
        for (auto& [key, value] : writes) entry[key] = std::move(value);
    });
    if (decided) {
        if (record_value(*decision, "validated") == true) {
            complete_closed_validation_episode(window, cycle);
        } else {
            cycle.edit("settlement_validation",
                       [&](Json& held) { held["unresolved_confirmation_reason"] = blocker; });
        }
    }
    // 5.
    log_event(window, "closed_card_attempt_completed", RESULT_RECOVERY,
              Json{{"trade_id", trade_id_of(cycle)}, {"attempt", std::move(finished)}});
}

void invalidate_broker_local_clock_relationship(SettlementWindow& window, const std::string& reason,
                                                SettlementCycle* cycle) {
    ++window._broker_clock_page_context_generation;
    const std::string why = reason.empty() ? "page_context_invalidated" : reason;
    const Json previous = window._broker_local_clock_relationship;
    window._broker_local_clock_relationship =
        Json{{"status", "invalidated"},
             {"usable", false},
             {"reason", why},
             {"invalidated_relationship", previous.is_object() ? previous : Json(nullptr)},
             {"page_context_generation", window._broker_clock_page_context_generation}};
    if (cycle) {
        cycle->set("broker_local_clock_relationship_invalidation",
                   Json{{"reason", why}, {"page_context_generation", window._broker_clock_page_context_generation}});
    }
}

}  // namespace varnix
