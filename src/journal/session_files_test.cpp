#include "journal/session_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_test_files.hpp"
#include "journal/session_summary.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using journal_test::read_bytes;
using journal_test::write_bytes;

const std::string kS1 = "0123456789abcdef0123456789abcdef";
const std::string kS2 = "fedcba9876543210fedcba9876543210";
const UtcTime kNow{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}};
const JournalClock kClock = [] { return kNow; };

void append(const std::filesystem::path& root, const json& record) {
    const auto path = trade_journal_path(root);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << _journal_line(record);
}

json event(const std::string& session, const std::string& at, json extra = json::object()) {
    json record = {{"trade_session_id", session}, {"timestamp", "2024-03-05T00:" + at + "+00:00"},
                   {"lifecycle_schema_version", 2}};
    record.update(extra);
    return record;
}

// Equal as JSON values, whatever the key order (files store keys sorted).
bool same(const json& a, const json& b) { return nlohmann::json(a) == nlohmann::json(b); }

std::vector<std::filesystem::path> corrupt_copies(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(root / "Data")) {
        if (entry.path().filename().string().starts_with("trade_sessions.json.corrupt-")) found.push_back(entry.path());
    }
    return found;
}

TEST(SessionSummaryFile, NothingToRefresh) {
    TempFolder temp;
    const auto root = temp / "Varnix";
    ScopedEnv env("VARNIX_APP_DATA_DIR", root.string());
    EXPECT_TRUE(refresh_session_summary(std::nullopt).is_null());
    EXPECT_TRUE(refresh_session_summary("").is_null());
    EXPECT_FALSE(std::filesystem::exists(root));  // the default root is not created

    append(temp.path(), event(kS2, "00:00"));
    EXPECT_TRUE(refresh_session_summary(kS1, temp.path()).is_null());
    EXPECT_FALSE(std::filesystem::exists(session_summary_path(temp.path())));
    EXPECT_EQ(backup_trade_session(kS1, temp.path()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(temp / "Data" / "Backups"));
}

TEST(SessionSummaryFile, FirstRefreshCreatesTheDocumentAndLaterOnesKeepOtherMembers) {
    TempFolder temp;
    append(temp.path(), event("s1", "00:00", {{"journal_event", "session_started"}}));
    const json summary = refresh_session_summary("s1", temp.path(), kClock);
    EXPECT_EQ(summary["trade_session_id"], "s1");
    const json created = json::parse(read_bytes(session_summary_path(temp.path())));
    EXPECT_TRUE(same(created, json({{"schema_version", 1}, {"sessions", {{"s1", summary}}},
                                    {"updated_at", "2024-03-05T00:00:00+00:00"}})));

    const json other = {{"trade_session_id", "s0"}, {"record_count", 4}};
    _atomic_write_json(session_summary_path(temp.path()),
                       {{"schema_version", 7}, {"extra", {1, 2}}, {"sessions", {{"s0", other}}}});
    append(temp.path(), event("s1", "01:00", {{"journal_event", "session_ended"}}));
    refresh_session_summary("s1", temp.path(), kClock);
    const json second = refresh_session_summary("s1", temp.path(), kClock);
    const json kept = json::parse(read_bytes(session_summary_path(temp.path())));
    EXPECT_EQ(kept["schema_version"], 7);
    EXPECT_EQ(kept["extra"], json({1, 2}));
    EXPECT_TRUE(same(kept["sessions"]["s0"], other));
    EXPECT_EQ(kept["sessions"].size(), 2u);
    EXPECT_TRUE(same(kept["sessions"]["s1"], second));
    EXPECT_EQ(second["record_count"], 2);
}

TEST(SessionSummaryFile, UnreadableDocumentIsKeptAsideAndEverySessionRebuilt) {
    const std::string damaged[] = {"[1, 2]", "{\"sessions\": ", "{\"sessions\": null, \"schema_version\": 3}",
                                   "{\"sessions\": [1]}", "\xef\xbb\xbf{}",
                                   // Readable, but not a document of summaries.
                                   "{\"schema_version\":1}", "{}", "{\"sessions\": {\"s0\": 5}}",
                                   "{\"sessions\": {\"s0\": {\"trade_session_id\": \"s0\"}}}",
                                   "{\"sessions\": {\"s0\": {\"record_count\": \"4\"}}}",
                                   "{\"sessions\": {\"s0\": {\"record_count\": -1}}}"};
    for (const std::string& bytes : damaged) {
        TempFolder temp;
        append(temp.path(), event("s1", "00:00"));
        append(temp.path(), event("s2", "01:00", {{"outcome", "win"}, {"amount", 1}, {"realized_trade_profit", 0.9}}));
        append(temp.path(), event("s1", "02:00"));
        write_bytes(session_summary_path(temp.path()), bytes);

        refresh_session_summary("s1", temp.path(), kClock);
        const auto aside = corrupt_copies(temp.path());
        ASSERT_EQ(aside.size(), 1u) << bytes;
        EXPECT_EQ(read_bytes(aside[0]), bytes);
        EXPECT_EQ(aside[0].filename(), "trade_sessions.json.corrupt-20240305T000000.000000Z");
        const json document = json::parse(read_bytes(session_summary_path(temp.path())));
        EXPECT_EQ(document["schema_version"], 1) << bytes;
        EXPECT_EQ(document["sessions"]["s1"]["record_count"], 2) << bytes;
        EXPECT_EQ(document["sessions"]["s2"]["net_profit"], 0.9) << bytes;
    }
}

// The document is written byte for byte as its document form, whatever members, ids and order
// the stored one had, rewrite after rewrite.
TEST(SessionSummaryFile, RewritesAreTheDocumentFormByteForByte) {
    TempFolder temp;
    const auto root = temp.path();
    write_bytes(session_summary_path(root),
                R"({"zzz": [1, {"b": 2, "a": [3, {}]}], "schema_version": 7, "aaa": "x\u00e9",)"
                R"( "sessions": {"b": {"n": 1, "record_count": 1}, "a": {"list": [1, 2], "empty": {}, "record_count": 2},)"
                R"( "\u00e9t\u00e9": {"record_count": 0}}})");
    append(root, event(kS1, "00:01"));
    append(root, event(kS2, "00:02"));
    for (const auto& id : {kS1, kS2, kS1}) {
        ASSERT_FALSE(refresh_session_summary(id, root, kClock).is_null());
        const std::string bytes = read_bytes(session_summary_path(root));
        EXPECT_EQ(bytes, json_document(parse_json_lenient(bytes)) + "\n");
    }
    const json document = parse_json_lenient(read_bytes(session_summary_path(root)));
    EXPECT_EQ(document["schema_version"], 7);
    EXPECT_EQ(document["sessions"].size(), 5u);
    EXPECT_EQ(document["sessions"]["\u00e9t\u00e9"], json({{"record_count", 0}}));
}

// The kept text of the other entries gives the same file, byte for byte, as a rewrite that reads
// the stored document back every time: entries added before, between and after the others, grown,
// shrunk, and the document changed from outside (moved over with the same size and time, written
// in place) between rewrites.
TEST(SessionSummaryFile, KeptEntryTextsWriteTheSameBytesAsAReadBack) {
    const std::string first = "00000000000000000000000000000001";
    const std::string middle = "7777777777777777777777777777777a";
    const std::string last = "ffffffffffffffffffffffffffffffff";
    struct Step {
        enum { refresh, replace_same_size, write_in_place } kind;
        std::string session;
        json extra = json::object();
    };
    const std::vector<Step> steps = {
        {Step::refresh, kS1, {{"journal_event", "session_started"}, {"balance", 10.0}}},
        {Step::refresh, last, {{"journal_event", "session_started"}}},
        {Step::refresh, first, {{"journal_event", "session_started"}}},
        {Step::refresh, kS1, {{"outcome", "win"}, {"amount", 1.0}, {"payout", 1.92}, {"balance", 10.92}}},
        {Step::refresh, middle, {{"journal_event", "session_started"}}},
        {Step::replace_same_size, ""},
        {Step::refresh, kS1, {{"outcome", "loss"}, {"amount", 1.0}, {"balance", 9.92}}},
        {Step::refresh, last, {{"journal_event", "session_ended"}, {"stop_reason", "user"}}},
        {Step::write_in_place, ""},
        {Step::refresh, first, {{"action", "skip"}}},
        {Step::refresh, kS2, {{"journal_event", "session_started"}}},
        {Step::refresh, kS1, {{"journal_event", "session_ended"}, {"should_stop", true}}},
    };
    TempFolder temp;
    const auto other = temp / "other";  // a refresh there drops what the process kept of the others
    append(other, event(kS1, "00:00"));
    // Both start from a stored document with members and entries of its own.
    const std::string stored =
        R"({"zzz": [1, {"b": 2}], "schema_version": 7, "sessions": {"0": {"n": 1, "record_count": 1}, "a": {"list": [], "e": {}, "record_count": 0}}})";
    const auto run = [&](const std::filesystem::path& root, bool read_back) {
        write_bytes(session_summary_path(root), stored);
        std::vector<std::string> files;
        int second = 0;
        for (const Step& step : steps) {
            const auto path = session_summary_path(root);
            if (step.kind == Step::replace_same_size) {
                // Another file of the same size and time moved over the document.
                std::string bytes = read_bytes(path);
                const auto at = bytes.find("\"zzz\"");
                bytes.replace(at, 5, "\"zzy\"");
                const auto time = std::filesystem::last_write_time(path);
                write_bytes(temp / "outside.json", bytes);
                std::filesystem::last_write_time(temp / "outside.json", time);
                std::filesystem::rename(temp / "outside.json", path);
                continue;
            }
            if (step.kind == Step::write_in_place) {
                // The same file truncated and written anew (a stat of the same size and tick
                // cannot be told apart, so this one is shorter).
                std::ofstream(path, std::ios::binary) << R"({"extra": true, "sessions": {"b": {"record_count": 3}}})";
                continue;
            }
            if (read_back) refresh_session_summary(kS1, other, kClock);
            ++second;
            append(root, event(step.session, "00:" + std::string(second < 10 ? "0" : "") + std::to_string(second), step.extra));
            if (refresh_session_summary(step.session, root, kClock).is_null()) ADD_FAILURE() << step.session;
            files.push_back(read_bytes(path));
        }
        return files;
    };
    const std::vector<std::string> kept = run(temp / "kept", false);
    const std::vector<std::string> read_back = run(temp / "read_back", true);
    ASSERT_EQ(kept.size(), read_back.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i], read_back[i]) << "after refresh " << i;
        EXPECT_EQ(kept[i], json_document(parse_json_lenient(kept[i])) + "\n") << "after refresh " << i;
    }
    const json document = parse_json_lenient(kept.back());
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_NE(kept[5].find("\"zzy\""), std::string::npos);  // the file moved over it was read
    EXPECT_EQ(document["extra"], true);                      // and so was the write in place
    EXPECT_FALSE(document.contains("zzz"));
    EXPECT_EQ(document["sessions"].size(), 4u);                     // "b", and first, kS2, kS1 refreshed since
    EXPECT_EQ(document["sessions"]["b"], json({{"record_count", 3}}));
    EXPECT_EQ(document["sessions"][kS1]["is_complete"], true);
}

TEST(SessionBackup, RecordsInFileOrderBesideTheDocumentsSummary) {
    TempFolder temp;
    append(temp.path(), event(kS1, "05:00", {{"n", 1}}));
    append(temp.path(), event(kS2, "00:00", {{"n", 2}}));
    append(temp.path(), event(kS1, "01:00", {{"n", 3}}));  // earlier timestamp, later in the file
    const auto path = backup_trade_session(kS1, temp.path(), kClock);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, temp / "Data" / "Backups" / ("session-" + kS1 + ".json"));
    const json backup = json::parse(read_bytes(*path));
    ASSERT_EQ(backup["records"].size(), 2u);
    EXPECT_EQ(backup["records"][0]["n"], 1);
    EXPECT_EQ(backup["records"][1]["n"], 3);
    EXPECT_EQ(backup["summary"]["is_complete"], false);  // backed up even while incomplete
    const json document = json::parse(read_bytes(session_summary_path(temp.path())));
    EXPECT_TRUE(same(backup["summary"], document["sessions"][kS1]));

    append(temp.path(), event(kS1, "06:00", {{"n", 4}, {"nested", {{"rows", {1, {{"a", nullptr}}}}}}}));
    EXPECT_EQ(backup_trade_session(kS1, temp.path(), kClock), path);
    const std::string bytes = read_bytes(*path);
    EXPECT_EQ(json::parse(bytes)["records"].size(), 3u);
    // Written record by record, the file is still the document form of the whole, byte for byte.
    EXPECT_EQ(bytes, json_document(parse_json_lenient(bytes)) + "\n");
}

// A record is laid out from its line's text when the line is in the writer's form, and parsed
// when it is not (another writer's keys out of order, a raw character): either way the backup is
// the document form of the records, byte for byte, and the index that served it stays usable.
TEST(SessionBackup, LinesOfEveryWriterAreLaidOutAsTheirRecords) {
    TempFolder temp;
    append(temp.path(), event(kS1, "00:00", {{"price", 1.5}, {"rows", {1, {{"b", nullptr}, {"a", "\u00e9"}}}}}));
    append(temp.path(), event(kS2, "00:30"));
    const std::string foreign = "{\"trade_session_id\": \"" + kS1 +
                                "\", \"timestamp\": \"2024-03-05T00:01:00+00:00\", \"b\": 2, \"a\": \"\xc3\xa9\", \"n\": 1e2}";
    std::ofstream(trade_journal_path(temp.path()), std::ios::binary | std::ios::app) << foreign << "\n";
    append(temp.path(), event(kS1, "02:00", {{"big", std::string(3 << 20, 'x')}}));

    for (int pass = 0; pass < 2; ++pass) {
        const auto path = backup_trade_session(kS1, temp.path(), kClock);
        ASSERT_TRUE(path);
        const std::string bytes = read_bytes(*path);
        EXPECT_EQ(bytes, json_document(parse_json_lenient(bytes)) + "\n") << pass;
        const json records = parse_json_lenient(bytes)["records"];
        ASSERT_EQ(records.size(), 3u) << pass;
        EXPECT_TRUE(same(records[0], event(kS1, "00:00", {{"price", 1.5}, {"rows", {1, {{"b", nullptr}, {"a", "\u00e9"}}}}})));
        EXPECT_TRUE(same(records[1], parse_json_lenient(foreign)));
        EXPECT_EQ(records[2]["big"].get<std::string>().size(), std::size_t{3} << 20);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp / "Data" / "Backups"),
                            std::filesystem::directory_iterator()),
              1);
}

// ---- the start-up repair ----

json without_time(json summary) {
    if (summary.is_object()) summary.erase("updated_at");
    return summary;
}

std::filesystem::path backup_path(const std::filesystem::path& root, const std::string& id) {
    return root / "Data" / "Backups" / ("session-" + id + ".json");
}

// Every session of the journal has its entry equal to its rebuild, and each one listed in `ended` a
// backup holding that entry and the session's records in file order.
void expect_derived_files_agree(const std::filesystem::path& root, const std::vector<std::string>& ended) {
    const json document = json::parse(read_bytes(session_summary_path(root)));
    std::set<std::string> ids;
    for (const auto& line : _read_json_lines(trade_journal_path(root))) ids.insert(line.record["trade_session_id"].get<std::string>());
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const auto records = read_trade_journal_entries(id, root);
        ASSERT_TRUE(document["sessions"].contains(id));
        EXPECT_TRUE(same(without_time(document["sessions"][id]), without_time(build_session_summary(records))));
    }
    for (const std::string& id : ended) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(std::filesystem::exists(backup_path(root, id)));
        const json backup = json::parse(read_bytes(backup_path(root, id)));
        EXPECT_TRUE(same(backup["summary"], document["sessions"][id]));
        const auto records = read_trade_journal_entries(id, root);
        ASSERT_EQ(backup["records"].size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) EXPECT_TRUE(same(backup["records"][i], records[i])) << i;
    }
}

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccccccccccc";
const std::string kD = "dddddddddddddddddddddddddddddddd";

// What a kill between a durable line and its upkeep leaves, and a document changed by hand.
TEST(SessionFilesRepair, EveryEntryAndEveryEndedSessionsBackupAgreeWithTheJournalAfterIt) {
    TempFolder temp;
    const auto root = temp.path();
    const json win = {{"journal_event", "cycle_completed"}, {"outcome", "win"}, {"amount", 1.0}, {"payout", 1.9}};
    append(root, event(kA, "00:01", {{"journal_event", "session_started"}, {"balance", 10.0}}));
    append(root, event(kA, "00:02", win));
    refresh_session_summary(kA, root, kClock);                                        // A's entry: 2 records
    append(root, event(kB, "00:03", {{"journal_event", "session_started"}}));         // B: never refreshed
    append(root, event(kC, "00:04", {{"journal_event", "session_started"}}));
    ASSERT_TRUE(backup_trade_session(kC, root, kClock));                              // C's backup: 1 record
    append(root, event(kC, "00:05", {{"journal_event", "session_ended"}}));
    refresh_session_summary(kC, root, kClock);                                        // killed before the backup
    append(root, event(kD, "00:06", {{"journal_event", "session_started"}}));
    append(root, event(kD, "00:07", {{"journal_event", "session_ended"}}));
    ASSERT_TRUE(backup_trade_session(kD, root, kClock));                              // D: whole
    append(root, event(kA, "00:08", {{"journal_event", "session_ended"}}));           // killed before its upkeep
    append(root, event("s-legacy", "00:09", {{"journal_event", "session_ended"}}));
    refresh_session_summary("s-legacy", root, kClock);
    append(root, event(kB, "00:10", win));
    json document = json::parse(read_bytes(session_summary_path(root)));
    document["sessions"][kD]["record_count"] = 99;                                    // changed by hand
    _atomic_write_json(session_summary_path(root), document);
    const std::string kept_backup_of_d = read_bytes(backup_path(root, kD));

    _forget_journal_index();  // as a new process finds the folder
    const SessionFilesRepair repair = repair_session_files(root, 100, kClock);
    EXPECT_TRUE(repair.checked);
    EXPECT_EQ(repair.sessions, 5u);
    EXPECT_EQ(repair.summaries_added, 1u);      // B
    EXPECT_EQ(repair.summaries_refreshed, 2u);  // A, D
    EXPECT_FALSE(repair.document_set_aside);
    EXPECT_EQ(repair.backups_written, 1u);      // A
    EXPECT_EQ(repair.backups_refreshed, 1u);    // C
    expect_derived_files_agree(root, {kA, kC, kD});
    EXPECT_EQ(read_bytes(backup_path(root, kD)), kept_backup_of_d) << "a backup that agrees is not written again";
    EXPECT_FALSE(std::filesystem::exists(backup_path(root, kB))) << "B has not ended";

    // Nothing changed since: nothing is read or written.
    const std::string after = read_bytes(session_summary_path(root));
    const SessionFilesRepair again = repair_session_files(root, 100, kClock);
    EXPECT_FALSE(again.checked);
    EXPECT_FALSE(again.repaired());
    EXPECT_EQ(read_bytes(session_summary_path(root)), after);

    // A line the upkeep never saw: that session alone is mended.
    append(root, event(kB, "00:11", {{"journal_event", "session_ended"}}));
    _forget_journal_index();
    const SessionFilesRepair later = repair_session_files(root, 100, kClock);
    EXPECT_TRUE(later.checked);
    EXPECT_EQ(later.summaries_refreshed, 1u);
    EXPECT_EQ(later.summaries_added, 0u);
    EXPECT_EQ(later.backups_written, 1u);
    EXPECT_EQ(later.backups_refreshed, 0u);
    expect_derived_files_agree(root, {kA, kB, kC, kD});
}

TEST(SessionFilesRepair, ADocumentThatCannotBeTrustedIsSetAsideAndRebuilt) {
    for (const std::string& bytes : {std::string("{\"schema_version\":1}"), std::string("{\"sessions\": {\"x\": 5}}"),
                                     std::string("{\"sessions\": {\"") + kA + "\": {\"net_profit\": 1}}}",
                                     std::string("{\"sess")}) {
        SCOPED_TRACE(bytes);
        TempFolder temp;
        const auto root = temp.path();
        append(root, event(kA, "00:01", {{"journal_event", "session_started"}}));
        append(root, event(kA, "00:02", {{"journal_event", "session_ended"}}));
        append(root, event(kB, "00:03", {{"journal_event", "session_started"}}));
        write_bytes(session_summary_path(root), bytes);
        _forget_journal_index();
        const SessionFilesRepair repair = repair_session_files(root, 100, kClock);
        EXPECT_TRUE(repair.document_set_aside);
        EXPECT_EQ(repair.summaries_added, 2u);
        EXPECT_EQ(corrupt_copies(root).size(), 1u);
        expect_derived_files_agree(root, {kA});
    }
}

// Missing backups are made for the sessions that ended last, as many as retention keeps.
TEST(SessionFilesRepair, MissingBackupsOnlyForTheSessionsThatEndedLast) {
    TempFolder temp;
    const auto root = temp.path();
    int minute = 0;
    for (const std::string& id : {kD, kA, kC, kB}) {  // ended in this order
        const auto at = [&] { return "0" + std::to_string(minute++) + ":00"; };
        append(root, event(id, at(), {{"journal_event", "session_started"}}));
        append(root, event(id, at(), {{"journal_event", "session_ended"}}));
    }
    // One past the kept sessions is retention's: not written again, even when it is behind.
    write_bytes(backup_path(root, kA), "{\"records\": [], \"summary\": {}}\n");
    _forget_journal_index();
    const SessionFilesRepair repair = repair_session_files(root, 2, kClock);
    EXPECT_EQ(repair.backups_written, 2u);
    EXPECT_EQ(repair.backups_refreshed, 0u);
    EXPECT_TRUE(std::filesystem::exists(backup_path(root, kB)));
    EXPECT_TRUE(std::filesystem::exists(backup_path(root, kC)));
    EXPECT_EQ(read_bytes(backup_path(root, kA)), "{\"records\": [], \"summary\": {}}\n");
    EXPECT_FALSE(std::filesystem::exists(backup_path(root, kD)));
    expect_derived_files_agree(root, {kB, kC});
    // Retention keeps the backups changed last: the session that ended last is written last.
    EXPECT_LE(std::filesystem::last_write_time(backup_path(root, kC)), std::filesystem::last_write_time(backup_path(root, kB)));
}

// A folder whose document holds none of its sessions: each rebuilt, several at once, each right.
TEST(SessionFilesRepair, ManySessionsAreRebuiltSideBySide) {
    TempFolder temp;
    const auto root = temp.path();
    std::vector<std::string> ids;
    for (int n = 0; n < 96; ++n) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", 0x1000 + n);
        ids.push_back(id);
    }
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (std::size_t n = 0; n < ids.size(); ++n) {
            const std::string at = (n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + ":0" + std::to_string(cycle);
            append(root, event(ids[n], at, {{"journal_event", cycle == 2 ? "session_ended" : "cycle_completed"},
                                            {"outcome", n % 2 ? "win" : "loss"}, {"amount", 1.0}, {"payout", 1.8}}));
        }
    }
    _forget_journal_index();
    const SessionFilesRepair repair = repair_session_files(root, 1000, kClock);
    EXPECT_EQ(repair.summaries_added, ids.size());
    EXPECT_EQ(repair.backups_written, ids.size());
    expect_derived_files_agree(root, ids);
}

// The state answers for the backups: one deleted or cut short while it stands is written again,
// and one past the sessions that ended last may go (retention lets those go).
TEST(SessionFilesRepair, AMissingOrShortBackupIsWrittenAgain) {
    TempFolder temp;
    const auto root = temp.path();
    for (const auto& [id, minute] : {std::pair{kA, 1}, std::pair{kB, 3}, std::pair{kC, 5}}) {
        append(root, event(id, "0" + std::to_string(minute) + ":00", {{"journal_event", "session_started"}}));
        append(root, event(id, "0" + std::to_string(minute + 1) + ":00", {{"journal_event", "session_ended"}}));
    }
    append(root, event(kD, "09:00", {{"journal_event", "session_started"}}));
    _forget_journal_index();
    ASSERT_EQ(repair_session_files(root, 2, kClock).backups_written, 2u);  // C and B
    ASSERT_FALSE(std::filesystem::exists(backup_path(root, kA)));
    _forget_journal_index();
    EXPECT_FALSE(repair_session_files(root, 2, kClock).checked);

    std::filesystem::remove(backup_path(root, kC));
    _forget_journal_index();
    SessionFilesRepair repair = repair_session_files(root, 2, kClock);
    EXPECT_TRUE(repair.checked);
    EXPECT_EQ(repair.backups_written, 1u);
    expect_derived_files_agree(root, {kB, kC});

    std::filesystem::resize_file(backup_path(root, kB), std::filesystem::file_size(backup_path(root, kB)) / 2);
    _forget_journal_index();
    repair = repair_session_files(root, 2, kClock);
    EXPECT_TRUE(repair.checked);
    EXPECT_EQ(repair.backups_refreshed, 1u);
    expect_derived_files_agree(root, {kB, kC});
    _forget_journal_index();
    EXPECT_FALSE(repair_session_files(root, 2, kClock).checked);

    // Kept one: B's backup is past it and may go without a check.
    std::filesystem::remove(backup_path(root, kB));
    _forget_journal_index();
    EXPECT_FALSE(repair_session_files(root, 1, kClock).checked);
}

// A state of the earlier form (no backups) is read and the files checked once.
TEST(SessionFilesRepair, AStateOfTheEarlierFormIsCheckedOnce) {
    TempFolder temp;
    const auto root = temp.path();
    append(root, event(kA, "00:01", {{"journal_event", "session_started"}}));
    append(root, event(kA, "00:02", {{"journal_event", "session_ended"}}));
    _forget_journal_index();
    repair_session_files(root, 100, kClock);
    const auto state = root / "Data" / "session_files_state.json";
    json stored = json::parse(read_bytes(state));
    ASSERT_TRUE(stored.contains("backups"));
    stored.erase("backups");
    write_bytes(state, json_document(stored) + "\n");
    std::filesystem::remove(backup_path(root, kA));
    _forget_journal_index();
    const SessionFilesRepair repair = repair_session_files(root, 100, kClock);
    EXPECT_TRUE(repair.checked);
    EXPECT_EQ(repair.backups_written, 1u);
    _forget_journal_index();
    EXPECT_FALSE(repair_session_files(root, 100, kClock).checked);
}

// The repair run in a child, as a start would run it, with room for a small folder only (half a
// gigabyte above what the process holds now): what it set aside, or what failed; a repair that
// blocks or reads without end fails the test.
json repair_in_a_child(const std::filesystem::path& root) {
    return journal_test::in_a_child(
        512u << 20,
        [&root] {
            json out = json::array();
            for (const SetAsideFile& file : repair_session_files(root, 100, kClock).set_aside) {
                out.push_back({{"path", file.path.string()}, {"aside", file.aside.string()}, {"reason", file.reason}});
            }
            return out;
        },
        std::chrono::seconds(60));
}

// A FIFO or a link to an endless device at the check's state, the summary document or a backup:
// the repair never blocks or reads without end; it sets the thing aside, rebuilds the file, and
// says so.
TEST(SessionFilesRepair, AFileThatIsNoDocumentIsSetAsideAndRebuilt) {
    const auto state = [](const std::filesystem::path& root) { return root / "Data" / "session_files_state.json"; };
    const auto document = [](const std::filesystem::path& root) { return session_summary_path(root); };
    const auto backup = [](const std::filesystem::path& root) { return backup_path(root, kA); };
    const struct {
        const char* what;
        std::filesystem::path (*where)(const std::filesystem::path&);
        bool fifo;
    } cases[] = {
        {"a FIFO at the state", state, true},         {"a device link at the state", state, false},
        {"a FIFO at the document", document, true},   {"a device link at the document", document, false},
        {"a FIFO at a backup", backup, true},         {"a device link at a backup", backup, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const auto root = temp.path();
        append(root, event(kA, "00:01", {{"journal_event", "session_started"}}));
        append(root, event(kA, "00:02", {{"journal_event", "session_ended"}}));
        append(root, event(kB, "00:03", {{"journal_event", "session_started"}}));
        _forget_journal_index();
        repair_session_files(root, 100, kClock);
        const std::filesystem::path planted = c.where(root);
        std::filesystem::remove(planted);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", planted);
        }
        const json set_aside = repair_in_a_child(root);
        ASSERT_TRUE(set_aside.is_array()) << set_aside;
        ASSERT_EQ(set_aside.size(), 1u) << set_aside;
        EXPECT_EQ(set_aside[0]["path"], planted.string());
        EXPECT_EQ(set_aside[0]["reason"], c.fifo ? "a FIFO" : "a device");
        const std::filesystem::path aside = set_aside[0]["aside"].get<std::string>();
        EXPECT_TRUE(c.fifo ? std::filesystem::is_fifo(aside) : std::filesystem::is_symlink(aside)) << aside;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(planted)));
        expect_derived_files_agree(root, {kA});
        _forget_journal_index();
        EXPECT_FALSE(repair_session_files(root, 100, kClock).checked) << "the next start reads nothing";
    }
    // The journal itself is never moved: it is named and left unread.
    TempFolder temp;
    const auto journal = trade_journal_path(temp.path());
    std::filesystem::create_directories(journal.parent_path());
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    _forget_journal_index();
    const json refused = repair_in_a_child(temp.path());
    ASSERT_TRUE(refused.is_array()) << refused;
    ASSERT_EQ(refused.size(), 1u) << refused;
    EXPECT_EQ(refused[0]["path"], journal.string());
    EXPECT_EQ(refused[0]["aside"], "");
    EXPECT_TRUE(std::filesystem::is_fifo(journal));
}

TEST(SessionBackup, OnlyIdsOfTheProgramsFormNameABackup) {
    TempFolder temp;
    for (const std::string& id : {std::string("../../escape"), std::string("s1"), kS1.substr(1) + "G",
                                  std::string("0123456789ABCDEF0123456789ABCDEF")}) {
        append(temp.path(), event(id, "00:00"));
        EXPECT_THROW(backup_trade_session(id, temp.path()), std::invalid_argument) << id;
        EXPECT_FALSE(is_program_session_id(id));
    }
    EXPECT_FALSE(std::filesystem::exists(temp / "Data" / "Backups"));
    EXPECT_FALSE(std::filesystem::exists(temp / "escape.json"));
    EXPECT_TRUE(is_program_session_id(kS1));
}

}  // namespace
}  // namespace varnix
