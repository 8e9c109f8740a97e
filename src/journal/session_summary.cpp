/*
 * Condenses the journal records of a trade session into one JSON summary and picks out results
 * that came too long after their submission. build_session_summary puts pointers to the records in
 * timestamp order and passes each to SessionSummaryFold::add, which updates counters, sums and a
 * map of submissions; summary then derives the output without changing that state. add relies on
 * its caller for the order, which fits can check beforehand. _delayed_result_record_ids applies
 * the same pairing rule with a map of its own, so a change to the rule belongs in both places.
 */
#include "journal/session_summary.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>
#include <string_view>
#include <utility>

#include "foundation/decimal.hpp"
#include "foundation/json_line.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "journal/journal_record.hpp"
#include "journal/record_fields.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using journal_detail::field;
using journal_detail::text_is;

bool is_outcome(const Json& value) {
    return text_is(value, "win") || text_is(value, "loss") || text_is(value, "draw");
}

// The ordering text of a record: its timestamp, or the empty text when it holds no text there.
std::string_view sort_text(const Json& record) {
    const Json& timestamp = field(record, "timestamp");
    // The view borrows the record's own text, so it must not outlive the record; add copies it
    // into a string for that reason.
    return timestamp.is_string() ? std::string_view(timestamp.get_ref<const std::string&>()) : std::string_view();
}


}  // namespace

std::optional<TradeEventKey> _trade_event_key(const nlohmann::ordered_json& record) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    const Json& trade_id = field(record, "trade_id");
    if (!trade_id.is_null() && !text_is(trade_id, "")) {
        // The kind is part of the key, so trade id "4" never pairs with cycle index 4.
        return TradeEventKey{"trade_id", field(record, "run_id"), python_str(trade_id)};
    }
    const Json& cycle_index = field(record, "cycle_index");
    if (cycle_index.is_null()) {
        return std::nullopt;
    }
    // The value is compared as text: a cycle index of 3 and one of 3.0 give "3" and "3.0", two
    // different keys.
    return TradeEventKey{"cycle_index", field(record, "run_id"), python_str(cycle_index)};
}

std::optional<double> _timestamp_seconds(const nlohmann::ordered_json& value) {
    // A number is refused even if it could be epoch seconds; only text goes on to the parser.
    if (!truthy(value) || !value.is_string()) {
        return std::nullopt;
    }
    std::string text = value.get<std::string>();
    // The search resumes six characters on, just past the inserted "+00:00".
    for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) {
        text.replace(at, 1, "+00:00");
    }
    const std::optional<UtcTime> instant = parse_iso_datetime(text);
    if (!instant) {
        return std::nullopt;
    }
    const auto micros = instant->time_since_epoch().count();
    // Whole seconds and the microsecond remainder are converted apart: 1704067200500000 gives
    // 1704067200 + 0.5. Before 1970 both parts are zero or negative, so the sum still holds.
    return static_cast<double>(micros / 1000000) + static_cast<double>(micros % 1000000) / 1e6;
}

SubmissionMoment _journal_moment(const nlohmann::ordered_json& record) {
    SubmissionMoment moment;
    moment.wall = _timestamp_seconds(field(record, "timestamp"));
    const Json& monotonic = field(record, "timestamp_monotonic");
    // Text or null leaves the monotonic side unset, which sends _result_delay_seconds to the wall
    // clock.
    if (monotonic.is_number() && !monotonic.is_boolean()) moment.monotonic = monotonic.get<double>();
    moment.run = field(record, "runtime_started_at");
    return moment;
}

std::optional<double> _result_delay_seconds(const SubmissionMoment& submitted, const SubmissionMoment& completed) {
    // Monotonic readings compare only within one run. Two null runs would compare equal, so the
    // run must also be truthy before the stamps are used, as in 401 - 100 = 301 s.
    if (submitted.monotonic && completed.monotonic && truthy(submitted.run) && submitted.run == completed.run) {
        return *completed.monotonic - *submitted.monotonic;
    }
    // This can be negative when the wall clock was set back; the callers test for more than the
    // limit, so a negative delay never distrusts a result.
    if (submitted.wall && completed.wall) return *completed.wall - *submitted.wall;
    return std::nullopt;
}

bool _paused_for_reconciliation(const nlohmann::ordered_json& record) {
    return text_is(field(record, "trade_integrity_state"), "paused_for_trade_reconciliation");
}

bool _held_result_proven(const nlohmann::ordered_json& completion, bool paused_since_submission) {
    const Json& verified = field(completion, "result_verified");
    // Only the JSON boolean true is proof, not the text "true". The type test comes first because
    // get<bool> throws on other types.
    return paused_since_submission && verified.is_boolean() && verified.get<bool>();
}

// The returned addresses are the caller's own pointers and mean something only while those records
// stay where they are.
std::unordered_set<const nlohmann::ordered_json*> _delayed_result_record_ids(
    const std::vector<const nlohmann::ordered_json*>& ordered_records) {
    // Keyed by (kind, value, run_id as JSON text): the latest submission of each key so far.
    // ... and whether the order was paused for the user's Resume since.
    std::map<std::tuple<std::string, std::string, std::string>, std::pair<const Json*, bool>> submissions;
    std::unordered_set<const Json*> delayed;
    for (const Json* record : ordered_records) {
        std::optional<TradeEventKey> key = _trade_event_key(*record);
        if (!key) {
            continue;
        }
        // The run id goes in as JSON text because the map needs an ordered key; a text "1" keeps
        // its quotes and so differs from the number 1.
        auto map_key = std::make_tuple(std::move(key->kind), std::move(key->value), key->run_id.dump());
        if (text_is(field(*record, "journal_event"), "trade_submitted")) {
            // A new submission replaces the old one and clears its pause. With submissions at
            // 00:00 and 04:00, a completion at 08:00 is 240 s late, not 480 s.
            submissions[std::move(map_key)] = {record, false};
            continue;
        }
        const auto earlier = submissions.find(map_key);
        // Set before the outcome test below, since a pause record without an outcome would be
        // skipped there and its pause lost.
        if (earlier != submissions.end() && _paused_for_reconciliation(*record)) earlier->second.second = true;
        // The test against end() must stay ahead of _held_result_proven, which reads through the
        // iterator.
        if (!is_outcome(field(*record, "outcome")) || earlier == submissions.end() ||
            text_is(field(*record, "journal_event"), TRADE_SETTLED_LATE_EVENT) ||
            _held_result_proven(*record, earlier->second.second)) {
            continue;
        }
        const auto delay = _result_delay_seconds(_journal_moment(*earlier->second.first), _journal_moment(*record));
        // A delay equal to the limit still counts as on time. The submission stays in the map, so
        // a second completion of the key is measured against it too.
        if (delay && *delay > MAX_SUBMITTED_TRADE_RESULT_DELAY_SECONDS) {
            delayed.insert(record);
        }
    }
    return delayed;
}

double _trade_profit(const nlohmann::ordered_json& record) {
    const std::optional<double> amount = _number(field(record, "amount"));
    const Json& outcome = field(record, "outcome");
    // The stake outranks any reported figure on a loss: amount 5 with a realized profit of -4.9
    // counts -5. A loss without an amount falls through to the reported figures.
    if (text_is(outcome, "loss") && amount) {
        return -*amount;
    }
    if (const auto realized = _number(field(record, "realized_trade_profit"))) {
        return *realized;
    }
    if (const auto reported = _number(field(record, "trade_result_profit"))) {
        return *reported;
    }
    // Without a stake a payout cannot be turned into a profit, and `profit` is not consulted
    // either: a win holding only profit 3 counts 0.0.
    if (!amount) {
        return 0.0;
    }
    // The payout includes the stake: 9.5 on a stake of 5 is a profit of 4.5.
    if (const auto payout = _number(field(record, "payout"))) {
        return *payout - *amount;
    }
    if (text_is(outcome, "draw")) {
        return 0.0;
    }
    return _number(field(record, "profit")).value_or(0.0);
}

// The pointers lead into `records`, which must outlive the result and must not be resized
// meanwhile.
std::vector<const nlohmann::ordered_json*> _summary_order(const std::vector<nlohmann::ordered_json>& records) {
    std::vector<const Json*> ordered;
    ordered.reserve(records.size());
    for (const Json& record : records) ordered.push_back(&record);
    // Timestamps compare as text, which matches time order when they share one format and offset.
    // The sort must be stable so that a submission and a completion with equal timestamps keep
    // their given order, on which pairing depends.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Json* a, const Json* b) { return sort_text(*a) < sort_text(*b); });
    return ordered;
}

// A key newly read by add, _trade_profit or summary must be listed here too, or a summary made
// from journal lines would miss a value that whole records supply.
std::optional<nlohmann::ordered_json> _summary_fields(std::string_view text) {
    // Every key the fold and its identity record read.
    static constexpr std::string_view kRead[] = {
        "action",        "amount",           "app_version",          "balance",
        "bot_plan",      "bot_type",         "cycle_index",          "ended_at",
        "journal_event", "lifecycle_schema_version",                 "outcome",
        "payout",        "profit",           "realized_trade_profit", "result_verified",
        "run_id",
        "runtime_id",    "runtime_started_at", "session_ended_at",   "session_started_at",
        "should_stop",   "stop_reason",      "target_profit",        "timestamp",
        "timestamp_monotonic",               "trade_id",             "trade_integrity_state",
        "trade_result_profit",               "trade_session_id"};
    return parse_json_object_members(text, [](std::string_view key) {
        return std::find(std::begin(kRead), std::end(kRead), key) != std::end(kRead);
    });
}

nlohmann::ordered_json build_session_summary(const std::vector<nlohmann::ordered_json>& records,
                                             const JournalClock& clock) {
    SessionSummaryFold fold;
    for (const Json* record : _summary_order(records)) fold.add(*record);
    return fold.summary(clock);
}

namespace {

// The keys a summary reads of its identity record (the end record, else the latest counted one).
constexpr std::array<std::string_view, 16> kIdentityKeys = {
    "action",     "app_version",    "balance",     "bot_plan",       "bot_type",
    "ended_at",   "lifecycle_schema_version",      "run_id",         "runtime_id",
    "runtime_started_at",           "session_ended_at",              "should_stop",
    "stop_reason", "target_profit", "timestamp",   "trade_session_id"};

// The result is an object even when none of the keys is present, so end_record_.is_object() tells
// whether an end record has been folded. Keys that summary reads from either kept record have to
// be in kIdentityKeys.
Json identity_fields(const Json& record) {
    Json kept = Json::object();
    for (const std::string_view key : kIdentityKeys) {
        const auto found = record.find(key);
        if (found != record.end()) kept[std::string(key)] = *found;
    }
    return kept;
}

}  // namespace

// Equal timestamps fit, because ties are folded in arrival order. add does not repeat this check.
bool SessionSummaryFold::fits(const nlohmann::ordered_json& record) const {
    return records_ == 0 || sort_text(record) >= last_sort_text_;
}

void SessionSummaryFold::add(const nlohmann::ordered_json& record) {
    last_sort_text_ = std::string(sort_text(record));
    // Null when the first record has no timestamp; such records sort first, so one of them leaves
    // `started_at` null.
    if (records_ == 0) front_timestamp_ = field(record, "timestamp");
    ++records_;
    const Json& event = field(record, "journal_event");
    // A later end record replaces an earlier one, while the first start is kept.
    if (text_is(event, "session_ended")) {
        end_record_ = identity_fields(record);
    } else if (text_is(event, "session_started") && !first_started_) {
        const Json& started_at = field(record, "session_started_at");
        first_started_ = truthy(started_at) ? started_at : field(record, "timestamp");
    }
    // Counted ahead of the early returns below, so a skip is counted even in a record that is then
    // left out as delayed.
    if (text_is(field(record, "action"), "skip")) {
        ++skipped_;
    }
    // A late settlement proves an order that its session left open (the program ended under it):
    // it counts with the session's trades whenever it is journalled, and leaves the session's own
    // identity and balances as the session recorded them.
    if (text_is(event, TRADE_SETTLED_LATE_EVENT)) {
        if (const auto profit = count_outcome(record)) {
            late_profit_.add(*profit);
            ++late_settlements_;
        }
        // Leaving here keeps latest_ as it was, so the late record's balance is never taken for
        // the session's.
        return;
    }
    // A completion journalled too long after the latest submission of its key is delayed.
    if (std::optional<TradeEventKey> key = _trade_event_key(record)) {
        // Built just as in _delayed_result_record_ids; the two must agree on which records pair.
        auto map_key = std::make_tuple(std::move(key->kind), std::move(key->value), key->run_id.dump());
        if (text_is(event, "trade_submitted")) {
            submissions_[std::move(map_key)] = Submitted{_journal_moment(record), false};
        } else if (const auto earlier = submissions_.find(map_key); earlier != submissions_.end()) {
            if (_paused_for_reconciliation(record)) earlier->second.paused = true;
            if (is_outcome(field(record, "outcome")) && !_held_result_proven(record, earlier->second.paused)) {
                const auto delay = _result_delay_seconds(earlier->second.moment, _journal_moment(record));
                if (delay && *delay > MAX_SUBMITTED_TRADE_RESULT_DELAY_SECONDS) {
                    ++delayed_;
                    // Returning before latest_ is set keeps the distrusted record's balance out of
                    // the summary as well as its result.
                    return;
                }
            }
        }
    }
    // Replaced whole by any counted record, completion or not; if the newest one has no balance,
    // both balances in the summary are null.
    latest_ = identity_fields(record);
    count_outcome(record);
}

std::optional<double> SessionSummaryFold::count_outcome(const Json& record) {
    const Json& outcome = field(record, "outcome");
    if (!is_outcome(outcome)) return std::nullopt;
    // Exactly one of the three outcomes follows, so completed_ stays the sum of wins, losses and
    // draws.
    ++completed_;
    wins_ += text_is(outcome, "win");
    losses_ += text_is(outcome, "loss");
    draws_ += text_is(outcome, "draw");
    const double profit = _trade_profit(record);
    profit_.add(profit);
    return profit;
}

nlohmann::ordered_json SessionSummaryFold::summary(const JournalClock& clock) const {
    if (records_ == 0) {
        return nullptr;
    }
    const Json& latest = latest_;
    // Identity fields prefer the end record, but the balance and the stop flags below come from
    // the latest counted record.
    const Json& identity = end_record_.is_object() ? end_record_ : latest;
    // With no trades this is the integer 0, not 0.0. The sum is rounded only here, never per
    // trade.
    const Json net_profit = completed_ == 0 ? Json(0) : Json(round_binary(profit_.total(), 2));
    // A late settlement's result is in no balance the session recorded (its end came first), so the
    // ending balance is the recorded one moved by the results proven since.
    std::optional<double> ending_balance = _number(field(latest, "balance"));
    // A recorded 104.2 with a late win of 1.84 becomes 106.04; without late settlements the
    // balance stays as recorded, unrounded.
    if (ending_balance && late_settlements_ > 0) ending_balance = round_binary(*ending_balance + late_profit_.total(), 2);
    const auto first_true = [](const Json& record, std::initializer_list<const char*> keys) -> Json {
        for (const char* key : keys) {
            if (truthy(field(record, key))) return field(record, key);
        }
        return field(record, "timestamp");
    };

    Json summary = Json::object();
    // ordered_json keeps insertion order, so the order of these assignments is the key order of
    // the output.
    summary["schema_version"] = 1;
    summary["trade_session_id"] = field(identity, "trade_session_id");
    summary["run_id"] = field(identity, "run_id");
    const std::optional<std::string> runtime_id = record_runtime_id(identity);
    summary["runtime_id"] = runtime_id ? Json(*runtime_id) : field(identity, "run_id");
    summary["runtime_started_at"] = field(identity, "runtime_started_at");
    summary["session_started_at"] = first_started_ ? *first_started_ : Json(nullptr);
    summary["session_ended_at"] =
        end_record_.is_object() ? first_true(end_record_, {"session_ended_at", "ended_at"}) : Json(nullptr);
    summary["session_state"] = end_record_.is_object() ? "ended" : "active";
    const Json& schema = field(identity, "lifecycle_schema_version");
    // The numbers 2 and 2.0 both match; the text "2" does not, and is_number keeps get from
    // throwing on it.
    summary["identity_semantics"] = (schema.is_number() && schema.get<double>() == 2.0)
                                        ? "explicit_runtime_trade_session"
                                        : "legacy_trade_session";
    summary["started_at"] = front_timestamp_;
    // Filled for an active session too, then with the timestamp of its latest counted record.
    summary["ended_at"] = first_true(identity, {"ended_at"});
    summary["record_count"] = records_;
    summary["completed_trades"] = completed_;
    summary["wins"] = wins_;
    summary["losses"] = losses_;
    summary["draws"] = draws_;
    summary["delayed_result_count"] = delayed_;
    summary["skipped_entries"] = skipped_;
    // Worked backwards: an ending balance of 104.2 and a net profit of 4.2 give 100.0. A late
    // result is in both figures and cancels out.
    summary["opening_balance"] =
        ending_balance ? Json(round_binary(*ending_balance - net_profit.get<double>(), 2)) : Json(nullptr);
    summary["ending_balance"] = ending_balance ? Json(*ending_balance) : Json(nullptr);
    summary["net_profit"] = net_profit;
    summary["target_profit"] = field(identity, "target_profit");
    summary["stop_reason"] = field(identity, "stop_reason");
    // A stop flag or a break in the latest record completes the session without an end record, so
    // a complete session may still read "active".
    summary["is_complete"] = end_record_.is_object() || truthy(field(latest, "should_stop")) ||
                             text_is(field(latest, "action"), "break");
    summary["app_version"] = field(identity, "app_version");
    summary["bot_plan"] = field(identity, "bot_plan");
    summary["bot_type"] = field(identity, "bot_type");
    summary["updated_at"] = _utc_now_iso(clock);
    return summary;
}

}  // namespace varnix
