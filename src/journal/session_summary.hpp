// The session summary (SessionSummary): the 28-key condensation of one trade session's journal
// records: identities, start and end, completed trades and their outcomes, distrusted results,
// opening and ending balance, net profit, target, stop reason and completeness. It is derived
// data: built from the records alone, either at once or folded in as they come.
//
// A completion journalled more than MAX_SUBMITTED_TRADE_RESULT_DELAY_SECONDS after the submission
// it pairs with (same event key) is a delayed result: counted apart and left out of the trades,
// outcomes, profit and balance. The delay is measured on the monotonic clock when both records
// carry `timestamp_monotonic` and come from one run of the program (same `runtime_started_at`), so
// a wall clock set ahead or back in between changes nothing; older records keep the wall-clock rule.
//
// A completion is never delayed when the session held its order paused for the user's Resume in
// between (a record of the same key in "paused_for_trade_reconciliation", as a page-unavailable
// deadline leaves it) and the completion is proven (`result_verified` true): its delay is the
// pause's, and the result proven after the Resume is that order's.
//
// A "trade_settled_late" record (an order its session left open, proven afterwards from the page's
// Closed list) counts in the trades, outcomes and net profit whenever it comes, never as delayed,
// and moves the ending balance by its proven result (the session's records end before it); the
// session's identity, state and opening balance stay those its own records give.
//
// Pure computations; any thread may call them. The callers that store a summary hold the journal
// lock while they do.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/number_rules.hpp"
#include "journal/journal_store.hpp"

namespace varnix {

inline constexpr const char* TRADE_SETTLED_LATE_EVENT = "trade_settled_late";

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

// When a record was journalled: its wall-clock seconds, its monotonic seconds and the run whose
// monotonic clock that is (each nothing when the record lacks it).
struct SubmissionMoment {
    std::optional<double> wall;
    std::optional<double> monotonic;
    nlohmann::ordered_json run;
};
SubmissionMoment _journal_moment(const nlohmann::ordered_json& record);
// Seconds from `submitted` to `completed`: monotonic when both have it from one run, else by the
// wall clock; nothing when either side is unreadable.
std::optional<double> _result_delay_seconds(const SubmissionMoment& submitted, const SubmissionMoment& completed);
// True when `record` is the session's order paused for the user's Resume.
bool _paused_for_reconciliation(const nlohmann::ordered_json& record);
// True when the delay of `completion` after its submission may not distrust it: the order was
// paused for the user in between (`paused_since_submission`) and the completion is proven.
bool _held_result_proven(const nlohmann::ordered_json& completion, bool paused_since_submission);

// A session's summary kept as its records come: each record is folded in, in summary order
// (timestamp order, ties in file order), and the summary read at any point equals
// build_session_summary of the records folded so far. It keeps a few fields of two records and
// one submission time per order key, never the records themselves.
class SessionSummaryFold {
public:
    // False when `record` would sort before a record already folded: the fold can no longer take
    // it, and the summary has to be built again from all the records.
    bool fits(const nlohmann::ordered_json& record) const;
    // Folds in the next record in summary order.
    void add(const nlohmann::ordered_json& record);
    // The summary of the records so far (null when there are none), stamped by `clock`.
    nlohmann::ordered_json summary(const JournalClock& clock = {}) const;
    std::size_t record_count() const { return records_; }

private:
    // Counts a record that carries an outcome; its profit, or nothing for a record without one.
    std::optional<double> count_outcome(const nlohmann::ordered_json& record);

    std::string last_sort_text_;
    nlohmann::ordered_json front_timestamp_;
    nlohmann::ordered_json latest_;
    nlohmann::ordered_json end_record_;
    std::optional<nlohmann::ordered_json> first_started_;
    struct Submitted {
        SubmissionMoment moment;
        bool paused = false;  // a record of the order paused for the user's Resume came since
    };
    std::map<std::tuple<std::string, std::string, std::string>, Submitted> submissions_;
    std::size_t records_ = 0;
    std::size_t delayed_ = 0;
    std::int64_t completed_ = 0, wins_ = 0, losses_ = 0, draws_ = 0, skipped_ = 0;
    CompensatedSum profit_;
    CompensatedSum late_profit_;
    std::size_t late_settlements_ = 0;
};

// What a summary reads of the journal line `text`: the record's top-level members the summary
// folds, the others checked but never built, so a line of any size costs only these few fields;
// nothing when the line holds no JSON object. build_session_summary of these equals that of the
// whole records.
std::optional<nlohmann::ordered_json> _summary_fields(std::string_view text);

// The records in summary order: by timestamp text (records without one first), ties in the given order.
std::vector<const nlohmann::ordered_json*> _summary_order(const std::vector<nlohmann::ordered_json>& records);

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
