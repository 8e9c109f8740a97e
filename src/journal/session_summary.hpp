// The session summary (SessionSummary): the 28-key condensation of one trade session's journal
// records: identities, start and end, completed trades and their outcomes, distrusted results,
// opening and ending balance, net profit, target, stop reason and completeness. It is derived
// data: always rebuilt whole from the records, never updated in place.
//
// A completion journalled more than MAX_SUBMITTED_TRADE_RESULT_DELAY_SECONDS after the submission
// it pairs with (same event key) is a delayed result: counted apart and left out of the trades,
// outcomes, profit and balance.
//
// Pure computations; any thread may call them. The callers that store a summary hold the journal
// lock while they do.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/journal_store.hpp"

namespace varnix {

// The key a submission and its completion share: kind ("trade_id" or "cycle_index"), the
// record's run_id as stored, and the identifying value as text.
struct TradeEventKey {
    std::string kind;
    nlohmann::ordered_json run_id;
    std::string value;
    friend bool operator==(const TradeEventKey& a, const TradeEventKey& b) {
        return a.kind == b.kind && a.value == b.value && a.run_id == b.run_id;
    }
};

// The summary of the records (any order, normally one session's), or null when there are none.
// `clock` stamps `updated_at`; empty means the system clock.
nlohmann::ordered_json build_session_summary(const std::vector<nlohmann::ordered_json>& records,
                                             const JournalClock& clock = {});

// The profit one completed trade record counts: minus the stake on a loss, else the realised or
// reported profit, else payout minus stake, else 0.0 for a draw, else `profit`; never null.
double _trade_profit(const nlohmann::ordered_json& record);

// The record's event key: by a non-empty trade id, else by cycle index; nothing without either.
std::optional<TradeEventKey> _trade_event_key(const nlohmann::ordered_json& record);

// An ISO 8601 date or date-time ("Z" or an offset; none means UTC) as seconds since the epoch with
// microseconds; nothing for anything else, including values that are not text.
std::optional<double> _timestamp_seconds(const nlohmann::ordered_json& value);

// The delayed completions among records already in summary order, identified by address.
std::unordered_set<const nlohmann::ordered_json*> _delayed_result_record_ids(
    const std::vector<const nlohmann::ordered_json*>& ordered_records);

}  // namespace varnix
