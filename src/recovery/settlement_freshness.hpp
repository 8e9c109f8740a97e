// Settlement freshness and page liveness: a post-expiry balance read is evidence only in the page
// context it was taken in. The cycle record's `settlement_freshness` section holds that context as
// an epoch that grows at every retirement of evidence (reload, lost browser context, failed
// liveness check) and at every liveness proof; the trade-integrity rules compare a saved read's
// epoch with it. The liveness check around the settlement reads feeds the page-liveness monitor
// with quote-feed progress the session's observation stream admitted, so a quiet market is told
// apart from a frozen page. Before every new order the trade panel must answer, with one
// controlled refresh and, when the page is gone, the page-unavailable recovery.
//
// Trading worker thread; the worker owns the cycle record. The feed-progress admission and
// evidence read only the observation stream (its own lock), never the browser, and never raise.
// Nothing here refreshes a stale page: for a trade in flight the settlement controller decides.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "page/liveness.hpp"
#include "recovery/recovery_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

// The nine closed-card evidence keys a retirement removes from the cycle and its controller section.
inline constexpr const char* CLOSED_CARD_EVIDENCE_KEYS[] = {
    "closed_card_evidence",          "closed_card_attribution",        "closed_card_fingerprint",
    "closed_card_confirmed_outcome", "closed_card_validated_monotonic", "closed_card_trade_id",
    "closed_card_reuse_logged",      "closed_card_post_balance",       "closed_card_post_balance_signature",
};

// Retires the cycle's balance and closed-card evidence and starts a new epoch; nothing without a
// cycle. Callers retire before they change the browser context, and also when that change fails.
void invalidate_settlement_balance_context(SettlementCycle* cycle, const std::string& reason);

// The capture time of the snapshot behind a report (after, fresh, last confirmation, or the last
// recovery attempt's), or nothing.
std::optional<double> _liveness_snapshot_monotonic(const nlohmann::ordered_json& report);

// Binds one liveness report to the freshness section: a proof, a retirement or nothing. Returns
// the live section, or nothing when there is no cycle.
std::optional<SettlementRecord> update_cycle_settlement_freshness(SettlementCycle* cycle,
                                                                  const nlohmann::ordered_json& report);

// The QuoteFeedProgressAdmission of a snapshot's quote candidate (once per snapshot).
nlohmann::ordered_json _admit_quote_feed_progress_snapshot(RecoveryWindow& window, const nlohmann::ordered_json& snapshot);

// Admits the snapshot's quote and keeps the admission on the snapshot, unless it holds one. A
// snapshot kept for later (the one taken before an order is submitted) is admitted when it is
// captured: admitted later, behind the in-trade quotes, it would read as a feed that ran backwards.
void keep_quote_feed_progress_admission(RecoveryWindow& window, nlohmann::ordered_json& snapshot);

// The stream's FeedProgressLivenessEvidence between the two snapshots' capture times.
nlohmann::ordered_json _admitted_quote_feed_progress_evidence(RecoveryWindow& window,
                                                              const nlohmann::ordered_json& before_snapshot,
                                                              const nlohmann::ordered_json& candidate_snapshot);

// One liveness assessment with the feed-progress hooks, stored as the cycle's `page_liveness`,
// bound to its freshness and logged. A confirmed stale page is recorded as a connection-stability
// failure and left to the settlement controller. Failures of the assessment reach the caller
// after the monitor's hooks are back.
nlohmann::ordered_json monitor_page_liveness_cycle(RecoveryWindow& window, SettlementCycle* cycle,
                                                   PageLivenessMonitor& monitor,
                                                   const nlohmann::ordered_json& before_snapshot);

// Proves the page live right around a post-expiry settlement read. True when the current epoch
// holds a liveness proof observed at or after the expected expiry (the page rule: the
// requalification of a restored page retires the balance evidence and reads no balance before it
// asks, so the balance rule would always refuse it there; the settlement reads tag their own read
// with the epoch and do not use the answer).
bool establish_post_expiry_freshness(RecoveryWindow& window, SettlementCycle* cycle);

// True when the page responds and new orders are allowed.
bool ensure_varnix_ready_for_new_trade(RecoveryWindow& window);

// Order placement's readiness step: ensure_varnix_ready_for_new_trade by name; on false logs
// "trade_placement_rejected" (phase "place_trade", reason "varnix_not_responding").
bool trade_placement_ready(RecoveryWindow& window);

}  // namespace varnix
