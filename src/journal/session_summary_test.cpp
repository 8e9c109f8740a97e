/*
 * Checks the summary, the delayed-result pairing, the profit rules and the reading of single
 * journal lines. Most tests start from the nine records of session() or from a few built with
 * record(), alter them, and pass them to summarize, which fixes the clock so that whole summaries
 * can be compared. Where the same rule is reached by two routes, the results are held against each
 * other: the fold against the full build, _summary_fields against whole records, and
 * _delayed_result_record_ids against the delayed count.
 */
#include "journal/session_summary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_line.hpp"
#include "foundation/number_rules.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// The hour is fixed at 00, so the argument must stay below 60 minutes; it may carry a fraction, as
// in "08:00.500000". The shared layout makes text order equal time order, which the summary's sort
// relies on.
std::string T(const std::string& minutes_seconds) { return "2024-01-01T00:" + minutes_seconds + "+00:00"; }

json record(json fields) {
    json base = {{"lifecycle_schema_version", 2}, {"run_id", "run-a"}, {"trade_session_id", "s1"}};
    // The caller's fields win over the defaults, so a test can pass its own run_id to break a
    // pairing.
    base.update(fields);
    return base;
}

// A session of nine records: a win, a result logged 300.5 s after its submission, a loss without
// a submission, a draw, a skipped entry and the session's end.
std::vector<json> session() {
    // The balances follow the counted trades: 100 + 9.2 = 109.2 after the win, then 109.2 - 5 =
    // 104.2 after the loss of T3. The delayed loss of T2 reports 99.2, which no later balance
    // builds on, so taking it in would show up in the profit or the balances. T3 realizes -4.9 but
    // counts its full stake of 5.
    return {
        record({{"journal_event", "session_started"}, {"timestamp", T("00:00")}, {"cycle_index", 0},
                {"balance", 100.0}, {"app_version", "0.9"}}),
        record({{"journal_event", "trade_submitted"}, {"timestamp", T("01:00")}, {"trade_id", "T1"}, {"amount", 10.0}}),
        record({{"journal_event", "cycle_completed"}, {"timestamp", T("02:00")}, {"trade_id", "T1"}, {"outcome", "win"},
                {"amount", 10.0}, {"realized_trade_profit", 9.2}, {"balance", 109.2}}),
        record({{"journal_event", "trade_submitted"}, {"timestamp", T("03:00")}, {"trade_id", "T2"}, {"amount", 10.0}}),
        record({{"journal_event", "cycle_completed"}, {"timestamp", T("08:00.500000")}, {"trade_id", "T2"},
                {"outcome", "loss"}, {"amount", 10.0}, {"balance", 99.2}}),
        record({{"journal_event", "cycle_completed"}, {"timestamp", T("09:00")}, {"trade_id", "T3"}, {"outcome", "loss"},
                {"amount", 5}, {"realized_trade_profit", -4.9}, {"balance", 104.2}}),
        record({{"journal_event", "cycle_completed"}, {"timestamp", T("09:30")}, {"trade_id", "T4"}, {"outcome", "draw"},
                {"amount", 5}, {"balance", 104.2}}),
        record({{"journal_event", "cycle_completed"}, {"timestamp", T("09:45")}, {"cycle_index", 5}, {"action", "skip"},
                {"balance", 104.2}}),
        record({{"journal_event", "session_ended"}, {"timestamp", T("10:00")}, {"action", "break"},
                {"should_stop", true}, {"stop_reason", "target_profit"}, {"ended_at", T("10:00")},
                {"balance", 104.2}, {"app_version", "1.0"}, {"target_profit", 5.0}}),
    };
}

const UtcTime kSummaryNow{std::chrono::sys_days{std::chrono::year{2024} / 1 / 2}};

// The fixed clock makes `updated_at` the same in every summary; with the system clock, no two
// whole summaries could be expected to match.
json summarize(const std::vector<json>& records) {
    return build_session_summary(records, [] { return kSummaryNow; });
}

TEST(SessionSummary, NineRecordSessionInAnyOrder) {
    std::vector<json> records = session();
    const json summary = summarize(records);
    // ordered_json compares members in sequence, so these must stand in the order in which summary
    // writes them. Net profit is 9.2 - 5 + 0 = 4.2, and the opening balance 104.2 - 4.2 = 100.
    // Five records bear an outcome or its lack in a cycle, of which T2 is delayed and the skip has
    // none, leaving three trades.
    const json expected = {{"schema_version", 1},
                           {"trade_session_id", "s1"},
                           {"run_id", "run-a"},
                           {"runtime_id", "run-a"},
                           {"runtime_started_at", nullptr},
                           {"session_started_at", T("00:00")},
                           {"session_ended_at", T("10:00")},
                           {"session_state", "ended"},
                           {"identity_semantics", "explicit_runtime_trade_session"},
                           {"started_at", T("00:00")},
                           {"ended_at", T("10:00")},
                           {"record_count", 9},
                           {"completed_trades", 3},
                           {"wins", 1},
                           {"losses", 1},
                           {"draws", 1},
                           {"delayed_result_count", 1},
                           {"skipped_entries", 1},
                           {"opening_balance", 100.0},
                           {"ending_balance", 104.2},
                           {"net_profit", 4.2},
                           {"target_profit", 5.0},
                           {"stop_reason", "target_profit"},
                           {"is_complete", true},
                           {"app_version", "1.0"},
                           {"bot_plan", nullptr},
                           {"bot_type", nullptr},
                           {"updated_at", "2024-01-02T00:00:00+00:00"}};
    EXPECT_EQ(summary, expected);  // the 28 keys in their order

    // All nine timestamps differ, so the sort alone settles the order and the given order cannot
    // matter.
    std::reverse(records.begin(), records.end());
    EXPECT_EQ(summarize(records), expected);
    std::rotate(records.begin(), records.begin() + 4, records.end());
    EXPECT_EQ(summarize(records), expected);
}

TEST(SessionSummary, WithoutTheEndRecordTheSessionIsActive) {
    std::vector<json> records = session();
    // Drops the end record, which leaves the skipped entry of 09:45 as the latest one.
    records.pop_back();
    const json summary = summarize(records);
    EXPECT_EQ(summary["record_count"], 8);
    EXPECT_EQ(summary["session_state"], "active");
    // The latest record has action "skip" and no stop flag, so nothing marks the session complete.
    EXPECT_EQ(summary["is_complete"], false);
    EXPECT_TRUE(summary["session_ended_at"].is_null());
    // An active session still gets an `ended_at`: the timestamp of its latest counted record.
    EXPECT_EQ(summary["ended_at"], T("09:45"));
    EXPECT_TRUE(summary["stop_reason"].is_null());
    EXPECT_EQ(summary["app_version"], nullptr);  // the latest record's, which has none

    // Either sign alone has to be enough, so the stop flag and the break action are tried in
    // separate records.
    records.push_back(record({{"timestamp", T("11:00")}, {"should_stop", true}}));
    EXPECT_EQ(summarize(records)["is_complete"], true);
    records.back() = record({{"timestamp", T("11:00")}, {"action", "break"}});
    EXPECT_EQ(summarize(records)["is_complete"], true);
    // Completeness may come from the latest record, but the state turns to "ended" only with a
    // session_ended record.
    EXPECT_EQ(summarize(records)["session_state"], "active");
}

// An order the session left open, proven after its end (hours later, at the next start): it counts
// with the session's trades, never as delayed, and moves the ending balance by its result; the
// session stays ended with its own identity, opening balance and end as recorded; the fold and the
// full build agree.
TEST(SessionSummary, ALateSettlementCountsWithItsSession) {
    std::vector<json> records = session();
    // This submission falls between the skipped entry and the end record, so the end record stays
    // the latest one and its balance of 104.2 is the one in use.
    records.push_back(record({{"journal_event", "trade_submitted"}, {"timestamp", T("09:50")}, {"trade_id", "T5"},
                              {"amount", 2.0}}));
    const json before = summarize(records);
    // The counts include the session's own win and loss, so a late win gives 2 and 1, a late loss
    // 1 and 2.
    const struct {
        const char* outcome;
        double profit;
        int wins, losses;
    } cases[] = {{"win", 1.84, 2, 1}, {"loss", -2.0, 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        std::vector<json> late = records;
        // More than four hours after its submission, this record would be delayed were it not for
        // its event. Its balance, stop reason and version differ from the session's on purpose: if
        // any of them reached the summary, the comparisons below would fail.
        late.push_back(record({{"journal_event", TRADE_SETTLED_LATE_EVENT}, {"timestamp", "2024-01-01T05:00:00+00:00"},
                               {"trade_id", "T5"}, {"outcome", c.outcome}, {"amount", 2.0},
                               {"realized_trade_profit", c.profit}, {"balance", 1.0}, {"stop_reason", "late"},
                               {"app_version", "2.0"}}));
        const json summary = summarize(late);
        EXPECT_EQ(summary["record_count"], 11);
        EXPECT_EQ(summary["completed_trades"], 4);
        EXPECT_EQ(summary["wins"], c.wins);
        EXPECT_EQ(summary["losses"], c.losses);
        // The one delayed result is T2, already there before the settlement.
        EXPECT_EQ(summary["delayed_result_count"], 1) << "the late settlement is not a delayed result";
        EXPECT_NEAR(summary["net_profit"].get<double>(), 4.2 + c.profit, 1e-9);
        EXPECT_NEAR(summary["ending_balance"].get<double>(), 104.2 + c.profit, 1e-9)
            << "the ending balance follows the proven result";
        // The opening balance holds because the late result enters both sides: for the win, 106.04
        // - 6.04 = 100.
        for (const char* key : {"session_state", "stop_reason", "app_version", "opening_balance",
                                "session_ended_at", "ended_at", "is_complete"}) {
            EXPECT_EQ(summary[key], before[key]) << key;
        }
        SessionSummaryFold fold;
        // The fold takes records in summary order only, hence the sort first. The pointers lead
        // into `late`, which outlives the loop.
        for (const json* each : _summary_order(late)) fold.add(*each);
        EXPECT_EQ(fold.summary([] { return kSummaryNow; }), summary);
        // This function tests for the late event by itself, apart from the fold, so it needs a
        // check of its own; T2 is the only record left in its set.
        EXPECT_TRUE(_delayed_result_record_ids(_summary_order(late)).size() == 1u);
    }
}

TEST(SessionSummary, LoneStartAndEmptyInput) {
    // No records give null, not a summary full of zeros.
    EXPECT_TRUE(build_session_summary({}).is_null());
    const json summary = summarize({record({{"journal_event", "session_started"}, {"timestamp", T("00:00")},
                                            {"session_started_at", ""}, {"balance", 100.004}})});
    EXPECT_EQ(summary["record_count"], 1);
    for (const char* key : {"completed_trades", "wins", "losses", "draws", "delayed_result_count", "skipped_entries"}) {
        EXPECT_EQ(summary[key], 0) << key;
    }
    // The type needs its own check, because nlohmann::json treats 0 and 0.0 as equal and the next
    // line would accept either.
    EXPECT_TRUE(summary["net_profit"].is_number_integer());
    EXPECT_EQ(summary["net_profit"], 0);
    // The opening balance is rounded to two places, so 100.004 with no profit gives 100.0.
    EXPECT_EQ(summary["opening_balance"], 100.0);
    EXPECT_EQ(summary["session_started_at"], T("00:00"));
    EXPECT_EQ(summary["session_state"], "active");
    EXPECT_EQ(summary["is_complete"], false);
}

TEST(SessionSummary, EndRecordBeforeALaterCycle) {
    std::vector<json> records = session();
    // A record after the end takes over as the latest one, but not as the identity: its balance of
    // 110 is used, while its stop reason is ignored in favour of the end record's.
    records.push_back(record({{"journal_event", "cycle_completed"}, {"timestamp", T("11:00")}, {"balance", 110.0},
                              {"stop_reason", "later"}}));
    const json summary = summarize(records);
    EXPECT_EQ(summary["session_state"], "ended");
    EXPECT_EQ(summary["stop_reason"], "target_profit");
    EXPECT_EQ(summary["ending_balance"], 110.0);
    // Comes from the end record at 10:00, not from the later record at 11:00.
    EXPECT_EQ(summary["ended_at"], T("10:00"));
}

TEST(SessionSummary, DelayedResultPairing) {
    struct Case {
        const char* name;
        json submission;
        json completion;
        int delayed;
    };
    const json submitted = record({{"journal_event", "trade_submitted"}, {"timestamp", T("00:00")}, {"trade_id", "X"}});
    // `extra` overrides the defaults, so a case can change the run id or the trade id and so the
    // key.
    const auto done = [](const std::string& at, json extra = json::object()) {
        json r = record({{"timestamp", at}, {"trade_id", "X"}, {"outcome", "win"}});
        r.update(extra);
        return r;
    };
    // The limit is exclusive: 300 s passes and 300.5 s does not. Another run id or a completion
    // without the trade id makes a different key, so no submission is found. The text "later"
    // sorts after the digits of a date, so its submission is found but no delay can be computed. A
    // completion at 09:00 is folded before a submission at 20:00 and meets an empty map. The last
    // case waits 360 s on a cycle index.
    const Case cases[] = {
        {"exactly 300 s", submitted, done(T("05:00")), 0},
        {"300.5 s", submitted, done(T("05:00.500000")), 1},
        {"other run id", submitted, done(T("09:00"), {{"run_id", "run-b"}}), 0},
        {"completion without trade id", submitted, done(T("09:00"), {{"trade_id", ""}, {"cycle_index", 1}}), 0},
        {"unreadable completion time", submitted, done("later"), 0},
        {"completion sorts first", record({{"journal_event", "trade_submitted"}, {"timestamp", T("20:00")},
                                          {"trade_id", "X"}}), done(T("09:00")), 0},
        {"pairs by cycle index", record({{"journal_event", "trade_submitted"}, {"timestamp", T("00:00")},
                                         {"cycle_index", 4}}),
         record({{"timestamp", T("06:00")}, {"cycle_index", 4}, {"outcome", "draw"}}), 1},
    };
    for (const Case& c : cases) {
        const json summary = summarize({c.submission, c.completion});
        EXPECT_EQ(summary["delayed_result_count"], c.delayed) << c.name;
        // Each case has a single completion, which is either delayed or counted, never both and
        // never neither.
        EXPECT_EQ(summary["completed_trades"], 1 - c.delayed) << c.name;
    }
    // The later of two submissions with one key is the one a completion is measured against.
    const json second = record({{"journal_event", "trade_submitted"}, {"timestamp", T("04:00")}, {"trade_id", "X"}});
    // Measured from 04:00 the delay is 240 s; measured from the first submission it would be 480 s
    // and the result delayed.
    EXPECT_EQ(summarize({submitted, second, done(T("08:00"))})["delayed_result_count"], 0);
    // Of two completions of one key, only the one after the submission is paired and delayed.
    std::vector<json> records = {done(T("06:00")), submitted, done(T("06:00"))};
    // Now it ties with the submission at 00:00. The stable sort keeps it ahead, as given, so it
    // meets no submission and counts, while the other completion comes 360 s after the submission
    // and is delayed.
    records[0]["timestamp"] = T("00:00");
    EXPECT_EQ(summarize(records)["delayed_result_count"], 1);
}

// An order the session held paused for the user's Resume (the page-unavailable deadline's pause)
// and proven after it, long after its submission, is the session's: counted in its trades, result
// and opening balance. Only a proven completion of that very order, paused since its submission.
TEST(SessionSummary, AResultProvenAfterThePauseForTheUsersResumeIsNotDelayed) {
    const auto at = [](const std::string& minutes_seconds) { return "2024-01-01T00:" + minutes_seconds + "+00:00"; };
    // The outcome is null, so this record is no completion itself; it only marks the order as
    // paused through its integrity state.
    const json paused = record({{"timestamp", at("01:30")}, {"trade_id", "X"}, {"outcome", nullptr},
                                {"result_verified", false}, {"trade_integrity_state", "paused_for_trade_reconciliation"},
                                {"trade_integrity_reason", "page_unavailable_timeout"}, {"balance", 50.0}});
    // Comes 12 minutes, or 720 s, after the submission at 01:00, so the pause and the proof alone
    // can save it. The balance is 50 plus the 0.91 won.
    const auto proven_win = [&](json extra = json::object()) {
        json r = record({{"journal_event", "cycle_completed"}, {"timestamp", at("13:00")}, {"trade_id", "X"},
                         {"outcome", "win"}, {"amount", 1.0}, {"realized_trade_profit", 0.91},
                         {"result_verified", true}, {"trade_integrity_state", "recovering_evidence"},
                         {"balance", 50.91}});
        r.update(extra);
        return r;
    };
    const json submitted = record({{"journal_event", "trade_submitted"}, {"timestamp", at("01:00")},
                                   {"trade_id", "X"}, {"amount", 1.0}, {"balance", 50.0}});
    struct Case {
        const char* name;
        std::vector<json> records;
        int delayed;
    };
    json other_pause = paused;
    // A different trade id gives a different key, so this pause cannot vouch for order X.
    other_pause["trade_id"] = "Y";
    json earlier_submission = submitted;
    // Submitted at 00:10 and paused at 00:20, then submitted again at 01:00: the second submission
    // starts with the pause cleared, so the earlier pause must not count.
    earlier_submission["timestamp"] = at("00:10");
    json earlier_pause = paused;
    earlier_pause["timestamp"] = at("00:20");
    // Only the first case has a pause of the same order after its latest submission together with
    // a boolean true as proof. Each of the others lacks one of these and falls back to the plain
    // delay of 720 s.
    const Case cases[] = {
        {"paused, then proven", {submitted, paused, proven_win()}, 0},
        {"paused, the completion unproven", {submitted, paused, proven_win({{"result_verified", nullptr}})}, 1},
        {"paused, proven only as text", {submitted, paused, proven_win({{"result_verified", "true"}})}, 1},
        {"another order paused", {submitted, other_pause, proven_win()}, 1},
        {"paused before this submission", {earlier_submission, earlier_pause, submitted, proven_win()}, 1},
        {"never paused", {submitted, proven_win()}, 1},
    };
    for (const Case& c : cases) {
        std::vector<json> records = c.records;
        records.insert(records.begin(), record({{"journal_event", "session_started"}, {"timestamp", at("00:00")},
                                                {"cycle_index", 0}, {"balance", 50.0}}));
        const json summary = summarize(records);
        // A start reads only a line's summary fields: they must carry the pause and the proof.
        std::vector<json> fields;
        // Each record goes through its written line and back. A line that could not be read
        // becomes an empty object, which would show as a difference below.
        for (const json& r : records) fields.push_back(_summary_fields(json_line(r)).value_or(json::object()));
        // Conversion to nlohmann::json sorts the keys, so the two are compared by content and not
        // by member order.
        EXPECT_EQ(nlohmann::json(summarize(fields)), nlohmann::json(summary)) << c.name;
        EXPECT_EQ(summary["delayed_result_count"], c.delayed) << c.name;
        EXPECT_EQ(summary["completed_trades"], 1 - c.delayed) << c.name;
        EXPECT_EQ(summary["wins"], 1 - c.delayed) << c.name;
        // The pause rule is written out in this function as well as in the fold, and the two have
        // to agree in every case.
        EXPECT_EQ(_delayed_result_record_ids(_summary_order(records)).size(), static_cast<std::size_t>(c.delayed))
            << c.name;
        // When the win is delayed, neither its profit nor its balance is in the summary, so these
        // figures hold only for the counted case: 50.91 - 0.91 = 50.
        if (c.delayed == 0) {
            EXPECT_EQ(summary["net_profit"], json(0.91)) << c.name;
            EXPECT_EQ(summary["opening_balance"], json(50.0)) << c.name;
        }
    }

    // The session of the outage: the held win, two losses, then its end.
    std::vector<json> records = {
        record({{"journal_event", "session_started"}, {"timestamp", at("00:00")}, {"cycle_index", 0}, {"balance", 50.0}}),
        submitted, paused, proven_win(),
        record({{"journal_event", "trade_submitted"}, {"timestamp", at("13:10")}, {"trade_id", "L1"}, {"amount", 1.0}}),
        record({{"journal_event", "cycle_completed"}, {"timestamp", at("13:45")}, {"trade_id", "L1"}, {"outcome", "loss"},
                {"amount", 1.0}, {"result_verified", true}, {"balance", 49.91}}),
        record({{"journal_event", "trade_submitted"}, {"timestamp", at("13:50")}, {"trade_id", "L2"}, {"amount", 1.11}}),
        record({{"journal_event", "cycle_completed"}, {"timestamp", at("14:25")}, {"trade_id", "L2"}, {"outcome", "loss"},
                {"amount", 1.11}, {"result_verified", true}, {"balance", 48.8}}),
        record({{"journal_event", "session_ended"}, {"timestamp", at("14:30")}, {"action", "break"},
                {"should_stop", true}, {"stop_reason", "application_closed"}, {"balance", 48.8}}),
    };
    // The losses arrive 35 s after their submissions and need no pause. They carry no realized
    // profit, so the stake counts: 0.91 - 1 - 1.11 = -1.2, and 48.8 + 1.2 gives back the opening
    // 50.
    const json summary = summarize(records);
    EXPECT_EQ(summary["completed_trades"], 3);
    EXPECT_EQ(summary["wins"], 1);
    EXPECT_EQ(summary["losses"], 2);
    EXPECT_EQ(summary["delayed_result_count"], 0);
    EXPECT_EQ(summary["net_profit"], json(-1.2));
    EXPECT_EQ(summary["opening_balance"], json(50.0));
    EXPECT_EQ(summary["ending_balance"], json(48.8));
}

// The monotonic stamps of one run measure the delay, whatever the wall clock did in between; a
// pair without them from one run keeps the wall-clock rule.
TEST(SessionSummary, DelayIsMeasuredOnTheMonotonicClockOfOneRun) {
    struct Case {
        const char* name;
        std::string completed_at;
        json submission_stamp;
        json completion_stamp;
        json completion_run;
        int delayed;
    };
    const json run = "2024-01-01T00:00:00+00:00";
    // Read the two clocks side by side. In the first case the wall clock shows 302 s but the
    // stamps only 3 s, so the result counts; in the third the wall clock shows 5 s and the stamps
    // 301 s, so it does not. In the second, the completion's earlier timestamp sorts it before its
    // submission, so it counts without being paired. Where a stamp is missing, or the run is
    // absent or different, the wall clock decides: 302 s is delayed, 240 s is not.
    const Case cases[] = {
        {"wall clock 5 minutes ahead during the order", T("05:02"), 100.0, 103.0, run, 0},
        {"wall clock set back during the order", "2023-12-31T23:58:00+00:00", 100.0, 103.0, run, 0},
        {"a result really journalled 301 s later", T("00:05"), 100.0, 401.0, run, 1},
        {"exactly 300 s on the monotonic clock", T("00:05"), 100.0, 400.0, run, 0},
        {"another run: the wall clock decides", T("05:02"), 100.0, 103.0, "2024-01-01T00:03:00+00:00", 1},
        {"an older completion without a stamp", T("05:02"), 100.0, nullptr, run, 1},
        {"an older submission without a stamp", T("04:00"), nullptr, 401.0, run, 0},
        {"no run to tell the clocks apart", T("05:02"), 100.0, 103.0, nullptr, 1},
    };
    for (const Case& c : cases) {
        // The submission always belongs to `run`, except in the case with no run, where both sides
        // hold null. Two equal nulls must not pass for one shared run.
        json submission = record({{"journal_event", "trade_submitted"},
                                  {"timestamp", T("00:00")},
                                  {"trade_id", "X"},
                                  {"runtime_started_at", c.completion_run.is_null() ? json(nullptr) : run}});
        // A null stamp in the table means the field is left out, as in a record that never had
        // one.
        if (!c.submission_stamp.is_null()) submission["timestamp_monotonic"] = c.submission_stamp;
        json completion = record({{"journal_event", "cycle_completed"},
                                  {"timestamp", c.completed_at},
                                  {"trade_id", "X"},
                                  {"outcome", "win"},
                                  {"amount", 1.0},
                                  {"realized_trade_profit", 0.92},
                                  {"runtime_started_at", c.completion_run}});
        if (!c.completion_stamp.is_null()) completion["timestamp_monotonic"] = c.completion_stamp;
        const std::vector<json> records = {submission, completion};
        const json summary = summarize(records);
        EXPECT_EQ(summary["delayed_result_count"], c.delayed) << c.name;
        EXPECT_EQ(summary["wins"], 1 - c.delayed) << c.name;
        // A delayed result leaves no trades, so the profit is then the plain 0 of an empty
        // session.
        EXPECT_EQ(summary["net_profit"], c.delayed ? json(0) : json(0.92)) << c.name;
        // Checks that the standalone function chooses the same clock as the fold.
        EXPECT_EQ(_delayed_result_record_ids(_summary_order(records)).size(), static_cast<std::size_t>(c.delayed))
            << c.name;
    }
}

TEST(SessionSummary, TradeProfitRules) {
    struct Case {
        json record;
        double expected;
    };
    // Each case stops at a different step of _trade_profit. The first loss takes its stake over
    // the realized -4.9, the last has no stake and uses -2.0. A payout of 9.5 less 5 gives 4.5. A
    // win with only profit 3 counts nothing, because `profit` is read only when there is a stake,
    // as in the case that gives 4.4. Amounts written as text are read as numbers.
    const Case cases[] = {
        {{{"outcome", "loss"}, {"amount", 5}, {"realized_trade_profit", -4.9}}, -5.0},
        {{{"outcome", "win"}, {"amount", 5}, {"payout", 9.5}}, 4.5},
        {{{"outcome", "win"}, {"profit", 3}}, 0.0},
        {{{"outcome", "draw"}, {"amount", 5}}, 0.0},
        {{{"outcome", "win"}, {"amount", "5"}, {"trade_result_profit", "4.6"}}, 4.6},
        {{{"outcome", "win"}, {"amount", 5}, {"profit", 4.4}}, 4.4},
        {{{"outcome", "win"}, {"amount", 5}}, 0.0},
        {{{"outcome", "loss"}, {"realized_trade_profit", -2.0}}, -2.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_trade_profit(c.record), c.expected) << c.record.dump();
    }
    std::vector<json> records;
    // The records share one timestamp and carry no trade id or cycle index, so none is paired and
    // all three are summed.
    for (const double profit : {0.1, 0.2, 0.3}) {
        records.push_back(record({{"timestamp", T("00:00")}, {"outcome", "win"}, {"realized_trade_profit", profit}}));
    }
    EXPECT_EQ(summarize(records)["net_profit"], 0.6);
    // The net profit is the foundation's compensated sum: a plain sum of these loses the 1.0.
    records.clear();
    CompensatedSum expected;
    // Near 1e16 neighbouring doubles are 2 apart, so 1e16 + 1.0 falls back to 1e16 and a plain sum
    // ends at 0. Equal timestamps keep the records in this order, which the example needs.
    for (const double profit : {1e16, 1.0, -1e16}) {
        records.push_back(record({{"timestamp", T("00:00")}, {"outcome", "win"}, {"realized_trade_profit", profit}}));
        expected.add(profit);
    }
    // Confirms first that the sum itself keeps the 1.0, so a failure on the next line points to
    // the summary.
    EXPECT_EQ(expected.total(), 1.0);
    EXPECT_EQ(summarize(records)["net_profit"], 1.0);
}

// A garbled record of the session (fields of the wrong type) is counted as what it holds and never
// stops the summary: the session's orders left open and every append refresh it.
TEST(SessionSummary, FieldsOfTheWrongTypeNeverStopTheSummary) {
    // One value of each JSON kind: number, text, array, object, boolean and null.
    const json odd[] = {json(7), json("text"), json::array({1}), json{{"a", 1}}, json(true), json(nullptr)};
    const char* fields[] = {"journal_event", "outcome", "amount", "realized_trade_profit", "profit", "payout",
                            "timestamp", "trade_id", "cycle_index", "balance", "result_verified", "action",
                            "monotonic_time", "run_id", "lifecycle_schema_version", "stop_reason", "ended_at"};
    for (const char* field : fields) {
        for (const json& value : odd) {
            // A fresh session for each pair, so that one wrong field is tried at a time, though in
            // all nine records at once.
            std::vector<json> records = session();
            for (auto& r : records) r[field] = value;
            // Only the absence of an exception is checked, not the figures. With a timestamp that
            // is not text, for instance, all records tie and are folded in the given order.
            EXPECT_NO_THROW(summarize(records)) << field << " = " << value.dump();
        }
    }
}

// What a summary reads of a line is all it needs: the fields of each record, with large members
// beside them never built, give the summary of the whole records, in any order, the odd ones too.
TEST(SessionSummary, TheFieldsOfALineGiveTheSummaryOfItsWholeRecord) {
    const auto fields_of = [](const std::vector<json>& records) {
        std::vector<json> fields;
        for (const json& r : records) {
            std::optional<json> taken = _summary_fields(json_line(r));
            // The ASSERT macros of GoogleTest need a function returning void, which this lambda is
            // not, so the failure is recorded and the record is left out instead.
            EXPECT_TRUE(taken.has_value());
            if (taken) fields.push_back(std::move(*taken));
        }
        return fields;
    };
    std::vector<json> records = session();
    // This key is not among those _summary_fields keeps, so the nested value has to be passed over
    // without disturbing the members around it.
    for (json& r : records) r["price_trace"] = json{{"samples", json::array({1.5, 2.5, json{{"at", 1}}})}};
    EXPECT_EQ(nlohmann::json(summarize(fields_of(records))), nlohmann::json(summarize(records)));
    // Sorting needs the timestamp, so a reversed list shows that the reduced records still carry
    // it.
    std::reverse(records.begin(), records.end());
    EXPECT_EQ(nlohmann::json(summarize(fields_of(records))), nlohmann::json(summarize(records)));
    // With the same trade id in every record, all submissions and completions share one key. The
    // figures do not matter here, only that the reduced and the whole records are treated alike.
    for (const json& value : {json::array({1}), json{{"a", 1}}, json(7)}) {
        std::vector<json> odd = session();
        for (json& r : odd) r["stop_reason"] = r["balance"] = r["trade_id"] = value;
        EXPECT_EQ(nlohmann::json(summarize(fields_of(odd))), nlohmann::json(summarize(odd))) << value.dump();
    }
    // The array under "big" is dropped, and the two kept members stay in the order of the line.
    const json fields = *_summary_fields(R"({"trade_session_id": "s1", "big": [1, 2, 3], "outcome": "win"})");
    EXPECT_EQ(fields, (json{{"trade_session_id", "s1"}, {"outcome", "win"}}));
    // Valid JSON, but not an object, so there is no record in it.
    EXPECT_FALSE(_summary_fields("[1]"));
    // The closing brace is missing: a line cut short gives nothing, even though its one member
    // could be read.
    EXPECT_FALSE(_summary_fields(R"({"outcome": "win")"));
}

TEST(SessionSummary, TimestampsAndEventKeys) {
    // 1704067200 is midnight UTC on 1 January 2024. A text without an offset is taken as UTC, and
    // a date alone as its midnight.
    for (const char* text : {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00",
                             "2024-01-01 00:00:00", "2024-01-01"}) {
        EXPECT_EQ(_timestamp_seconds(text), 1704067200.0) << text;
    }
    EXPECT_EQ(_timestamp_seconds("2024-01-01T00:00:00.500000+00:00"), 1704067200.5);
    // 01:00 at one hour ahead of UTC is the same instant as midnight UTC.
    EXPECT_EQ(_timestamp_seconds("2024-01-01T01:00:00+01:00"), 1704067200.0);
    // The last value is the right number of seconds but not text, so it is refused like the rest.
    for (const json& value : {json(""), json(nullptr), json(0), json("yesterday"), json(1704067200)}) {
        EXPECT_EQ(_timestamp_seconds(value), std::nullopt) << value.dump();
    }

    // The trade id wins although a cycle index is there too.
    EXPECT_EQ(_trade_event_key({{"trade_id", "A"}, {"cycle_index", 3}, {"run_id", "r"}}),
              (TradeEventKey{"trade_id", "r", "A"}));
    EXPECT_EQ(_trade_event_key({{"trade_id", ""}, {"cycle_index", 3}}), (TradeEventKey{"cycle_index", nullptr, "3"}));
    // The fraction is kept in the text, so this key would not match one made from the integer 3.
    EXPECT_EQ(_trade_event_key({{"cycle_index", 3.0}})->value, "3.0");
    EXPECT_EQ(_trade_event_key({{"trade_id", nullptr}}), std::nullopt);
    // A record that is not an object has no key, and asking for one must not throw.
    EXPECT_EQ(_trade_event_key(json::array()), std::nullopt);
}

TEST(SessionSummary, LegacyRecordsAndMissingTimestamps) {
    json legacy = record({{"timestamp", T("01:00")}, {"runtime_id", ""}});
    // A record without a schema version is read as legacy.
    legacy.erase("lifecycle_schema_version");
    EXPECT_EQ(summarize({legacy})["identity_semantics"], "legacy_trade_session");
    // The version has to be a number: the text "2" stays legacy, while 2.0 below is accepted just
    // like 2.
    legacy["lifecycle_schema_version"] = "2";
    EXPECT_EQ(summarize({legacy})["identity_semantics"], "legacy_trade_session");
    legacy["lifecycle_schema_version"] = 2.0;
    EXPECT_EQ(summarize({legacy})["identity_semantics"], "explicit_runtime_trade_session");
    EXPECT_EQ(summarize({legacy})["runtime_id"], "run-a");

    // Without a timestamp this record sorts first although it is given second. That makes
    // `started_at` null and leaves the dated record as the latest, which supplies `ended_at`.
    const json untimed = record({{"balance", 1.0}});
    const json summary = summarize({legacy, untimed});
    EXPECT_TRUE(summary["started_at"].is_null());
    EXPECT_EQ(summary["ended_at"], T("01:00"));
}

}  // namespace
}  // namespace varnix
