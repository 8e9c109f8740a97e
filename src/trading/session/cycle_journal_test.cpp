/*
 * Tests drive write_trade_journal through its replaceable seams against a real journal in a
 * temporary folder. The fixture wraps three of the default seams so that calls are counted and
 * failures can be switched on, while successful calls still do the real work. Tests then compare
 * what the bridge leaves behind: the returned entry, the caller's record, the line read back from
 * the journal, and the window's counters. Seam configuration outlives a single fixture, so it is
 * set up before each test and reset after it. The timing and recovery texts are checked without
 * the fixture.
 */
#include "trading/session/cycle_journal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/test_scaffold.hpp"
#include "journal/journal_store.hpp"
#include "observation/price_source_comparison_stream.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "foundation/json_line.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::events_of;

// A window of plain values over a real journal in a fresh storage root.
class CycleJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_cycle_journal_dependencies();
        // Counts what the default seams were asked, then does the real work.
        auto d = default_cycle_journal_dependencies();
        // Each default is copied out before its slot is overwritten, so the wrapper calls the
        // original and not itself.
        auto real_append = d.append_trade_journal_entry;
        d.append_trade_journal_entry = [this, real_append](Json&& record, const LoggedWindow& w, bool maintenance,
                                                           Json& diagnostics) {
            // Recorded ahead of the injected failure, so an append that throws still leaves its
            // flag here.
            maintenance_flags.push_back(maintenance);
            // Thrown before the real append runs, so an injected failure puts no line in the
            // journal.
            if (fail_append) throw std::runtime_error("disk full");
            return real_append(std::move(record), w, maintenance, diagnostics);
        };
        auto real_snapshot = d.build_session_observation_evidence_snapshot;
        d.build_session_observation_evidence_snapshot = [this, real_snapshot](const CycleJournalWindow& w, const Json& l) {
            ++snapshots;
            return real_snapshot(w, l);
        };
        auto real_persist = d.persist_historical_completed_trade;
        d.persist_historical_completed_trade = [this, real_persist](const Json& entry) {
            // Counts attempts, not successes: the increment comes before the injected throw.
            ++historical_writes;
            if (fail_historical) throw std::runtime_error("store locked");
            return real_persist(entry);
        };
        // Every seam must be set. Starting from the defaults satisfies that for the two left
        // unwrapped, the journal path and the event log.
        configure_cycle_journal_dependencies(d);
    }
    // The installed lambdas capture this fixture by pointer, so they must be replaced before it is
    // destroyed; a later write through them would use a dead object.
    void TearDown() override { reset_cycle_journal_dependencies(); }

    // Declared before `root`, whose initialiser reads this folder's path. Members are destroyed in
    // reverse order, so the folder object also outlives the environment setting that points to it.
    TempFolder data;
    ScopedEnv root{"VARNIX_APP_DATA_DIR", data.path().string()};
    LoggedWindowRecord logged{Json{{"trade_session_id", "sess1"}, {"runtime_id", "rt"}}};
    std::atomic<std::int64_t> written{0}, failed{0}, completed{0};
    std::set<std::string> ids;
    std::mutex ids_lock;
    // Holds references to the members above it, so it must stay declared after them. Tests that
    // need a session id, a cycle index or an observation source set it on the window themselves.
    CycleJournalWindow window{logged, written, failed, completed, ids, ids_lock};
    std::vector<bool> maintenance_flags;
    int snapshots = 0;
    int historical_writes = 0;
    bool fail_append = false;
    bool fail_historical = false;
};

TEST_F(CycleJournalTest, CriticalSubmissionGetsTheDurableAppendAlone) {
    window.trade_session_id = "sess1";
    Json record = {{"journal_event", "trade_submitted"}, {"trade_session_id", "sess1"}, {"cycle_index", 1},
                   {"action", "trade"}};
    const auto entry = write_trade_journal(window, record, true);
    ASSERT_TRUE(entry);
    EXPECT_EQ(snapshots, 0);
    EXPECT_EQ(historical_writes, 0);
    // Comparing the whole vector pins two things: exactly one append happened, and it was asked
    // for without maintenance.
    EXPECT_EQ(maintenance_flags, std::vector<bool>{false});
    EXPECT_FALSE(record.contains("session_observation_evidence"));
    EXPECT_FALSE(record.contains("deferred_journal_maintenance"));
    // An assertion that stops the test, because the lookup on the next line would insert a null
    // for a missing key and report a less useful failure.
    ASSERT_TRUE(record["critical_path_timings"].contains("minimal_durable_submission_append_seconds"));
    EXPECT_TRUE(record["critical_path_timings"]["minimal_durable_submission_append_seconds"].is_number());
    EXPECT_EQ(written, 1);
    EXPECT_EQ(read_trade_journal_entries(std::string("sess1")).size(), 1u);
}

// The evidence goes into the journal at its safe points; a session's end snapshot, which holds
// every comparison, is in the entry alone and not kept in the caller's record as well.
TEST_F(CycleJournalTest, EvidenceOnlyAtSafePoints) {
    // A completed cycle takes evidence only with the action "trade": the "reconcile" row has the
    // same event and gets none. The session's end takes it with the action "break".
    struct Case {
        const char* event;
        const char* action;
        bool evidence;
        bool kept_in_record;
    } cases[] = {{"cycle_completed", "trade", true, true},
                 {"cycle_completed", "reconcile", false, false},
                 {"session_ended", "break", true, false},
                 {"session_started", "started", false, false},
                 {"submission_attempt_finalized", "trade", false, false}};
    // All rows write to one journal, which grows by a line per pass, so each check reads the last
    // line. The snapshot count restarts per row; the historical count does not.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.event) + "/" + c.action);
        snapshots = 0;
        Json record = {{"journal_event", c.event}, {"action", c.action}, {"trade_session_id", "sess1"}};
        const auto entry = write_trade_journal(window, record);
        ASSERT_TRUE(entry);
        EXPECT_EQ(snapshots, c.evidence ? 1 : 0);
        // `entry` is const, and nlohmann's const lookup needs the key to exist. The check
        // therefore relies on the entry carrying the key in all five rows, with something other
        // than an object when no evidence was taken.
        EXPECT_EQ((*entry)["session_observation_evidence"].is_object(), c.evidence);
        EXPECT_EQ(read_trade_journal_entries(std::string("sess1")).back()["session_observation_evidence"].is_object(),
                  c.evidence);
        EXPECT_EQ(record.contains("session_observation_evidence"), c.kept_in_record);
        EXPECT_TRUE(record["critical_path_timings"].contains("deferred_journal_append_and_maintenance_seconds"));
        EXPECT_TRUE(record["deferred_journal_maintenance"].is_object());
    }
    // One call per row: the bridge hands every non-critical entry to the historical seam, even a
    // session start or a finalised empty attempt.
    EXPECT_EQ(historical_writes, 5);
}

// A session's end carries every comparison; the journal line holds them as the store's snapshot
// of them all gives them, though the snapshot went to the line as text, its rows and the parts its
// records repeat by reference.
TEST_F(CycleJournalTest, TheSessionEndLineHoldsEveryComparison) {
    PriceSourceComparisonStream store;
    store.reset("sess1");
    // Prices run from 1.0 to 30.0, so each comparison is distinct, and phases alternate, giving 15
    // of each.
    for (int i = 0; i < 30; ++i) {
        Json comparison = build_price_source_comparison(Json{{"chartPrice", 1.0 + i}, {"chartSymbol", "EURUSD"}}, nullptr);
        store.record(comparison, {.phase = i % 2 ? "idle" : "active_trade"});
    }
    window.trade_session_id = "sess1";
    window.price_source_comparisons = &store;
    // A null limit asks for all records. Nothing is added to the store afterwards, so this stays a
    // valid reference for both writes below.
    const Json whole = build_price_source_comparison_evidence_snapshot(&store, "sess1", nullptr);
    ASSERT_EQ(whole["records"].size(), 30u);
    for (const char* event : {"cycle_completed", "session_ended"}) {
        Json record = {{"journal_event", event}, {"action", "trade"}, {"trade_session_id", "sess1"}};
        ASSERT_TRUE(write_trade_journal(window, record)) << event;
        // Copied out by value because the vector read back is a temporary. The name hides the
        // fixture's counter inside this loop.
        const Json written =
            read_trade_journal_entries(std::string("sess1")).back()["session_observation_evidence"]["price_source_comparison_evidence"];
        if (std::string(event) == "session_ended") {
            // Each comparison once: the rows are given by reference to the records.
            EXPECT_EQ(json_line(price_source_comparison_rows(written)), json_line(whole["chronological_rows"]));
            // The records as a reader gets them: parts that repeat are held by reference there.
            EXPECT_EQ(json_line(price_source_comparison_records(written)), json_line(whole["records"]));
            // The two keys stored by reference were compared through their readers above; with
            // them removed, the remainder must match as text, key order included.
            Json records_only = written;
            Json whole_records_only = whole;
            for (const char* key : {"chronological_rows", "records"}) {
                records_only.erase(key);
                whole_records_only.erase(key);
            }
            EXPECT_EQ(json_line(records_only), json_line(whole_records_only));
        } else {
            // A completed cycle carries no comparison records but still reports how many the store
            // retains.
            EXPECT_EQ(written["records"], Json::array());
            EXPECT_EQ(written["retained_record_count"], 30);
        }
    }
}

// A cycle's record counts its own trade's observations, so it does not grow with the session's
// orders; the session's end counts every trade's.
TEST_F(CycleJournalTest, ACycleCountsItsOwnTradesObservations) {
    SessionMarketObservationStream stream;
    stream.reset("sess1");
    int tick = 0;
    // Two observations for T1, one for T2 and three for T3, six in all. The tick gives each its
    // own price and time.
    for (const char* trade : {"T1", "T1", "T2", "T3", "T3", "T3"}) {
        ++tick;
        stream.record({{"price", 1.0 + tick}, {"asset", "EUR/USD"}, {"local_time", tick}},
                      {.phase = "active_trade", .trade_id = trade});
    }
    window.trade_session_id = "sess1";
    window.session_market_observations = &stream;
    // " T1 " finds T1's two observations, so surrounding spaces in the record's id do not matter.
    // An unknown or null id gives an empty object, not the whole session's counts. The session's
    // end ignores the record's own id.
    struct Case {
        const char* event;
        Json trade_id;
        const char* counts;
    } cases[] = {{"cycle_completed", "T3", R"({"T3":3})"},
                 {"cycle_completed", " T1 ", R"({"T1":2})"},
                 {"cycle_completed", "T9", "{}"},
                 {"cycle_completed", nullptr, "{}"},
                 {"session_ended", "T3", R"({"T1":2,"T2":1,"T3":3})"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + c.trade_id.dump());
        Json record = {{"journal_event", c.event}, {"action", "trade"}, {"trade_session_id", "sess1"},
                       {"trade_id", c.trade_id}};
        ASSERT_TRUE(write_trade_journal(window, record));
        const Json written = read_trade_journal_entries(std::string("sess1")).back()["session_observation_evidence"];
        EXPECT_EQ(written["active_trade_observation_counts_by_trade_id"].dump(), c.counts);
        // The retained total is not narrowed to the trade: 2 + 1 + 3 = 6 in every row.
        EXPECT_EQ(written["retained_observation_count"], 6);
    }
}

// The second T1 write is appended but not counted again. The loss has no trade id, so its key is
// built from session and cycle, "sess1:2". "pending" is not a terminal outcome and adds nothing.
// Hence four records written and two trades completed.
TEST_F(CycleJournalTest, CompletedTradesCountOncePerTrade) {
    // Takes the record by value to give the bridge the modifiable lvalue it needs; a braced
    // temporary could not bind to its reference parameter.
    const auto write = [this](Json record) { return write_trade_journal(window, record); };
    write({{"trade_id", "T1"}, {"outcome", "win"}, {"trade_session_id", "sess1"}, {"cycle_index", 1}});
    write({{"trade_id", "T1"}, {"outcome", "win"}, {"trade_session_id", "sess1"}, {"cycle_index", 1}});
    EXPECT_EQ(completed, 1);
    write({{"outcome", "loss"}, {"trade_session_id", "sess1"}, {"cycle_index", 2}});
    write({{"outcome", "pending"}, {"trade_session_id", "sess1"}, {"cycle_index", 3}});
    EXPECT_EQ(completed, 2);
    EXPECT_EQ(written, 4);
    EXPECT_TRUE(ids.count("sess1:2"));
}

TEST_F(CycleJournalTest, HistoricalFailureStillCountsTheWrite) {
    fail_historical = true;
    Json record = {{"journal_event", "cycle_completed"}, {"trade_session_id", "sess1"}};
    // The entry is still returned: the historical store is fed after the append, so its exception
    // cannot undo a line already in the journal.
    EXPECT_TRUE(write_trade_journal(window, record));
    EXPECT_EQ(written, 1);
    EXPECT_EQ(failed, 0);
}

TEST_F(CycleJournalTest, AppendFailureIsACountedNull) {
    fail_append = true;
    // The record below has no cycle index, so the 7 expected in the failure event can only come
    // from the window.
    window.trade_cycle_index = 7;
    Json record = {{"journal_event", "cycle_completed"}, {"trade_session_id", "sess1"}};
    EXPECT_FALSE(write_trade_journal(window, record));
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(written, 0);
    // The event log seam is not wrapped, so this reads what the default one really logged.
    const auto events = events_of("trade_journal_write_failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"]["cycle_index"], 7);
    EXPECT_EQ(events[0]["data"]["error"], "disk full");
    EXPECT_EQ(events[0]["data"]["journal_event"], "cycle_completed");
    EXPECT_EQ(events[0]["level"], "WARNING");
}

TEST(CycleJournalLines, TimingAndRecoveryLines) {
    // Leaves out many fields on purpose, so the expected texts also pin the fallbacks: an absent
    // timing prints as 0.000s and an absent value as None.
    const Json cycle = {{"action", "trade"},
                        {"phase", "settle"},
                        {"result_source", "balance"},
                        {"placed_amount", 2.5},
                        {"direction", "call"},
                        {"outcome", "win"},
                        {"result_verified", true},
                        {"price_trace", {{"quality", "good"}, {"sample_count", 4}}},
                        {"timings", {{"place_time", 0.25}, {"total_loop_time", 3.5}}}};
    // The total is taken from `total_loop_time` and not summed from the parts: 3.500s here, with
    // only 0.250s of placing listed. The amount is padded to two decimals, 2.5 becoming 2.50.
    EXPECT_EQ(trade_cycle_timings_text(cycle),
              "Trade cycle timing | action=trade phase=settle source=balance amount=2.50 direction=call outcome=win "
              "place=0.250s precompute=0.000s precompute_refresh=0.000s wait=0.000s resolve=0.000s history=0.000s "
              "sync=0.000s update=0.000s stop=0.000s total=3.500s");
    // Booleans print as True, and the price quality and sample count come from the nested
    // `price_trace`, whose absent members print as None.
    EXPECT_EQ(trade_result_recovery_reason_text(cycle),
              "Entering trade result recovery | outcome=win verified=True verification=None source=balance "
              "price_outcome=None price_quality=good price_samples=4 price_usable=None price_active_tab=None "
              "view_active_tab=None view_closed_verified=None time_period=None wait=0.000s resolve=0.000s "
              "history=0.000s");
}

}  // namespace
}  // namespace varnix
