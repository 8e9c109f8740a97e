/*
 * Runs export_trade_data on storage roots built in a temporary folder, then opens the resulting
 * ZIP with libzip and compares names, bytes and times with the files they came from. The fixture's
 * run() fixes the clock, which makes the default archive name predictable, and read_archive turns
 * an archive into a list the tests can compare. The record tests build pairs of one record, with
 * references and with values written out, and expect the export to turn the first into the second.
 * Further tests plant faults, links, special files or a killed process and check what is left on
 * disk.
 */
#include "journal/trade_data_export.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <optional>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/json_line.hpp"
#include "foundation/leftover_temporaries.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_file_faults.hpp"
#include "journal/journal_record.hpp"
#include "journal/journal_test_files.hpp"
#include "observation/price_source_comparison_stream.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using journal_test::read_bytes;
using journal_test::write_bytes;
using Json = nlohmann::ordered_json;

// The instant that reads 2024-03-05 07:08:09 on the local clock.
UtcTime local_0305_070809() {
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 stand for March 2024.
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    // A negative value lets mktime work out whether daylight saving time applies, so the hour
    // stays 7 in whatever zone the test runs.
    local.tm_isdst = -1;
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::from_time_t(std::mktime(&local)));
}

// The name must spell the instant of local_0305_070809; a change to one needs the same change in
// the other.
const std::string kArchiveName = "varnix-trade-data-20240305-070809.zip";

struct Member {
    std::string name;
    std::string bytes;
    std::time_t mtime = 0;
};

// Every member of the archive with its bytes, in archive order; the comment must be absent.
std::vector<Member> read_archive(const fs::path& path) {
    int code = 0;
    // ZIP_CHECKCONS asks libzip for stricter consistency checks on opening, so a damaged archive
    // fails here. The failure is recorded and an empty list returned, so a test that expects no
    // members still fails.
    zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (archive == nullptr) {
        ADD_FAILURE() << "cannot open " << path << ": " << code;
        return {};
    }
    // Starts at -1 so that a length the call leaves unset does not pass for an absent comment.
    int comment_length = -1;
    zip_get_archive_comment(archive, &comment_length, 0);
    EXPECT_EQ(comment_length, 0);
    std::vector<Member> members;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE) << stat.name;
        // The buffer takes the uncompressed size from the entry's stat, and a single read must
        // fill it; a short read or an error (-1) fails the comparison.
        std::string bytes(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(file, bytes.data(), stat.size), static_cast<zip_int64_t>(stat.size));
        zip_fclose(file);
        members.push_back({stat.name, bytes, stat.mtime});
    }
    // Closes the archive without writing anything back, as it was only read.
    zip_discard(archive);
    return members;
}

// The file clock may count from another epoch than the system clock, so the time is converted
// first and then cast to the duration that to_time_t takes. The result is in whole seconds.
std::time_t file_time(const fs::path& path) {
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(written));
}

// The root is a subfolder of the temporary folder, so tests can put targets and link destinations
// beside it that are outside the root yet go with the same TempFolder. The root is not created
// here: a test makes it by writing files or by create_directories.
class TradeDataExport : public ::testing::Test {
protected:
    fs::path root() const { return temp_.path() / "root"; }
    fs::path journal() const { return root() / "Data" / "trade_journal.jsonl"; }
    // The clock handed over returns one fixed instant, so every export of a test without a ".zip"
    // destination gets the name kArchiveName.
    fs::path run(const std::optional<fs::path>& destination = std::nullopt) {
        const UtcTime at = local_0305_070809();
        return export_trade_data(destination, root(), [at] { return at; });
    }
    TempFolder temp_;
    // The newline is a second, ordinary literal because a raw string would keep a backslash and an
    // n. The line holds no reference, so its bytes are expected unchanged in the archive.
    const std::string kLine = R"({"timestamp": "2024-01-01T00:00:00+00:00", "trade_session_id": "s1"})" "\n";
};

// The session summaries, the migration list and the Backups folder do not exist here, and the
// single member shows that absent files are left out rather than packed empty. No destination is
// given, so the archive lands in root/Exports.
TEST_F(TradeDataExport, ARootHoldingOnlyTheJournalGivesOneMemberInExports) {
    write_bytes(journal(), kLine);
    // An old modification time, so the member's time is the file's and not the export's.
    fs::last_write_time(journal(), fs::last_write_time(journal()) - std::chrono::hours(30));
    const fs::path archive = run();
    EXPECT_EQ(archive, root() / "Exports" / kArchiveName);
    const auto members = read_archive(archive);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, "Data/trade_journal.jsonl");
    EXPECT_EQ(members[0].bytes, kLine);
    EXPECT_LE(std::abs(members[0].mtime - file_time(journal())), 2);  // DOS times have two-second steps
    EXPECT_FALSE(fs::exists(archive.string() + ".tmp"));
}

// The names are compared as a list, so the order of the members is checked too. Only one backup
// qualifies, since notes.txt has another extension and session-y.json lies one folder deeper; the
// folder's listing order therefore cannot affect the result.
TEST_F(TradeDataExport, OnlyJsonFilesDirectlyInBackupsAreExported) {
    write_bytes(journal(), kLine);
    write_bytes(root() / "Data" / "trade_sessions.json", "{}\n");
    write_bytes(root() / "Data" / "trade_journal_migrations.json", R"({"sources": {}})");
    write_bytes(root() / "Data" / "Backups" / "session-x.json", R"({"summary": {}})");
    write_bytes(root() / "Data" / "Backups" / "notes.txt", "notes");
    write_bytes(root() / "Data" / "Backups" / "sub" / "session-y.json", "{}");
    std::vector<std::string> names;
    for (const Member& member : read_archive(run())) {
        names.push_back(member.name);
        // A member's name is also its path below the root, which is how the source file is found
        // again.
        EXPECT_EQ(member.bytes, read_bytes(root() / member.name)) << member.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Data/trade_journal.jsonl", "Data/trade_sessions.json",
                                               "Data/trade_journal_migrations.json", "Data/Backups/session-x.json"}));
}

TEST_F(TradeDataExport, TheDestinationIsTheArchiveOrItsFolder) {
    write_bytes(journal(), kLine);
    // The upper-case extension shows that ".ZIP" marks the path as the archive itself and not as a
    // folder to create.
    const fs::path upper = temp_.path() / "out" / "Trades.ZIP";
    EXPECT_EQ(run(upper), upper);
    EXPECT_EQ(read_archive(upper).size(), 1u);
    // The first folder is there before the export, while "new/deeper" has to be created by it,
    // both levels at once.
    for (const fs::path& folder : {temp_.path() / "existing", temp_.path() / "new" / "deeper"}) {
        fs::create_directories(temp_.path() / "existing");
        EXPECT_EQ(run(folder), folder / kArchiveName);
        EXPECT_EQ(read_archive(folder / kArchiveName).size(), 1u);
    }
    // A second export of the same second replaces the first archive.
    write_bytes(journal(), kLine + kLine);
    // The journal has grown to two lines since the first export to this path, so finding both
    // proves that the old archive was replaced.
    EXPECT_EQ(read_archive(run(upper)).at(0).bytes, kLine + kLine);
}

// The target is reached in both ways: "notes.zip" is given as the path itself, while kArchiveName
// is met by giving only its folder. In each case the plain text must survive and the export must
// throw filesystem_error.
TEST_F(TradeDataExport, AnExistingFileThatIsNoArchiveIsNeverReplaced) {
    write_bytes(journal(), kLine);
    for (const std::string& name : {std::string("notes.zip"), kArchiveName}) {
        const fs::path target = temp_.path() / "out" / name;
        write_bytes(target, "my own notes");
        EXPECT_THROW(run(name == kArchiveName ? temp_.path() / "out" : target), fs::filesystem_error);
        EXPECT_EQ(read_bytes(target), "my own notes");
        EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    }
}

TEST_F(TradeDataExport, AnArchiveThatCannotBeWrittenLeavesNoTarget) {
    write_bytes(journal(), kLine);
    const fs::path target = temp_.path() / "out" / "trades.zip";
    // The journal's read fails part way: the archive cannot be written.
    fail_journal_file_step_after("read", 0);
    EXPECT_ANY_THROW(run(target));
    // EXPECT_ANY_THROW does not end the test, so the planted fault is cleared whether or not the
    // export threw, and before anything else is checked.
    clear_journal_file_faults();
    EXPECT_FALSE(fs::exists(target));
    // is_empty throws for a folder that does not exist, so this also relies on the export having
    // created "out" before it failed.
    EXPECT_TRUE(fs::is_empty(target.parent_path())) << "no temporary is left";
}

// The root has no Data folder at all, and the export still has to leave an archive that opens. A
// missing or broken one would also read as an empty list, but read_archive records a failure for
// it.
TEST_F(TradeDataExport, AnEmptyRootGivesAnEmptyArchive) {
    fs::create_directories(root());
    EXPECT_TRUE(read_archive(run()).empty());
}

// The legacy line is expected after the line the journal already held, so the import appends. It
// also leaves its migration list, which comes last in the archive because there are no backups to
// follow it.
TEST_F(TradeDataExport, TheExportImportsAnUnseenLegacyJournalFirst) {
    write_bytes(journal(), kLine);
    const std::string legacy = R"({"timestamp": "2023-01-01T00:00:00+00:00", "trade_session_id": ""})";
    write_bytes(root() / "trade_logs" / "trade_journal.jsonl", legacy + "\n");
    const auto members = read_archive(run());
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members[0].bytes, kLine + legacy + "\n");
    EXPECT_EQ(members.back().name, "Data/trade_journal_migrations.json");
}

// The export never fails for the import: a folder at the digest list's name is passed by, and an
// import that cannot finish (a retention archive it cannot read) is logged and the archive written.
TEST_F(TradeDataExport, TheExportGoesOnWhateverTheImportComesTo) {
    const std::string legacy = R"({"timestamp": "2023-01-01T00:00:00+00:00", "trade_session_id": ""})";
    // `journal` is the journal member expected in the archive and `told` the number of logged
    // import failures. In the first case the import finishes, so the legacy line is added and
    // nothing is logged; in the second it stops, so the journal stays at kLine and one failure is
    // logged.
    const struct {
        const char* name;
        std::function<void()> plant;
        std::string journal;
        std::size_t told;
    } cases[] = {
        {"a folder at the digest list's name",
         [this] { fs::create_directories(root() / "Data" / "trade_journal_migrated_digests.txt"); },
         kLine + legacy + "\n", 0},
        {"a retention archive that cannot be read",
         [this] { journal_test::write_unreadable_retention_archive(root()); }, kLine, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case points the environment variable at a fresh folder and empties the root, so
        // neither planted files nor events of one case count in the next.
        TempFolder data;
        testing_support::ScopedEnv data_root("VARNIX_APP_DATA_DIR", data.path().string());
        fs::remove_all(root());
        write_bytes(journal(), kLine);
        write_bytes(root() / "trade_logs" / "trade_journal.jsonl", legacy + "\n");
        c.plant();
        fs::path archive;
        ASSERT_NO_THROW(archive = run(temp_.path() / (std::string(c.name) + ".zip")));
        const auto members = read_archive(archive);
        ASSERT_FALSE(members.empty());
        EXPECT_EQ(members[0].name, "Data/trade_journal.jsonl");
        EXPECT_EQ(members[0].bytes, c.journal);
        const auto told = testing_support::events_of("trade_data_export_legacy_import_failed");
        // Asserted rather than expected, because the next step indexes the list.
        ASSERT_EQ(told.size(), c.told);
        if (c.told > 0) {
            EXPECT_EQ(told[0]["data"]["error_type"], "filesystem_error") << told[0];
        }
    }
}

// Records as journals written before hold them: values held once, by reference, in the closed-card
// fields and the post-trade condition, and a session end's comparisons with their repeated parts
// and rows by reference; each beside the same record with every value written out.
struct HeldRecord {
    Json held;
    Json values;
};

// Gives three pairs: a completed cycle, a session end whose rows are a reference, and a session
// end whose rows are a list. The tests compare text and ordered_json keeps insertion order, so
// both sides of a pair must add their fields in the same order.
std::vector<HeldRecord> records_holding_references() {
    const Json attribution = {{"matched", true}, {"order_id", "1002"}};
    const Json balance = {{"balance", 999.08}, {"status", "read"}};
    const Json during = {{"classification", "Moderate"}, {"score", 55}, {"timestamp", 20.0}};
    const Json earlier = {{"attempt", 1}, {"attribution_snapshot", {{"matched", false}}}, {"post_card_balance", nullptr}};
    const Json newest = {{"attempt", 2}, {"attribution_snapshot", attribution}, {"post_card_balance", balance}};
    Json cycle = {{"journal_event", "cycle_completed"},
                  {"closed_card_attribution", attribution},
                  {"closed_card_post_balance", balance},
                  {"market_condition_during_trade", during}};
    // Copied before the remaining fields are added, so the two sides share the values that
    // references point to and differ only in what follows.
    Json cycle_values = cycle;
    cycle_values["closed_card_acquisition"] = newest;
    cycle_values["closed_card_attempt_history"] = Json::array({earlier, newest});
    cycle_values["market_condition_post_trade"] = during;
    Json held_newest = newest;
    // The two fields name top-level fields of the same record, where the full values stand.
    held_newest["attribution_snapshot"] = {{"value_of", "closed_card_attribution"}};
    held_newest["post_card_balance"] = {{"value_of", "closed_card_post_balance"}};
    // The index 1 picks the second attempt of the history, which itself holds references.
    // Resolving it takes two steps: acquisition to attempt 1, then its attribution_snapshot to
    // closed_card_attribution, giving order_id 1002.
    cycle["closed_card_acquisition"] = closed_card_acquisition_reference(1);
    cycle["closed_card_attempt_history"] = Json::array({earlier, held_newest});
    // Stands for the condition during the trade, which is why the other side repeats `during`
    // here.
    cycle["market_condition_post_trade"] = market_condition_post_trade_reference();

    const Json identity = {{"canvas_count", 1}, {"selected_canvas_index", 0}};
    const Json reader = {{"execution_state", "captured"}, {"reader_invoked", true}};
    const auto comparison = [](int sequence, Json chart_identity, Json reader_part) {
        return Json{{"sequence", sequence},
                    {"react", {{"chart_identity", std::move(chart_identity)}, {"normalized_numeric_price", 1.5}}},
                    {"reader", std::move(reader_part)}};
    };
    const Json whole = Json::array({comparison(0, identity, reader), comparison(1, identity, reader)});
    // The rows are derived from the comparisons with their values written out, so they hold no
    // references themselves.
    const Json rows = Json::array({price_source_comparison_row(whole[0]), price_source_comparison_row(whole[1])});
    const auto end = [](Json records, Json chronological_rows) {
        return Json{{"journal_event", "session_ended"},
                    {"session_observation_evidence",
                     {{"observed", 3},
                      {"price_source_comparison_evidence",
                       {{"available", true}, {"chronological_rows", std::move(chronological_rows)},
                        {"records", std::move(records)}}}}}};
    };
    // The first comparison holds its parts in full; the second refers to comparison 0 for its
    // chart identity and its reader part, and keeps its own sequence and price.
    const Json referenced = Json::array({comparison(0, identity, reader),
                                         comparison(1, price_source_comparison_part_reference(0),
                                                    price_source_comparison_part_reference(0))});
    return {{cycle, cycle_values},
            {end(referenced, price_source_comparison_rows_reference(2)), end(whole, rows)},
            // Rows held as a list stay as they are.
            {end(referenced, rows), end(whole, rows)}};
}

TEST_F(TradeDataExport, RecordsHoldingReferencesAreExportedWithTheirValues) {
    const std::vector<HeldRecord> records = records_holding_references();
    // Here "value_of" is a string value and not a key, so finding the text in a line is not enough
    // to call it a reference.
    const std::string plain = R"({"journal_event": "trade_submitted", "note": "value_of"})";
    // The object inside looks like a reference, but it sits under 2000 nested arrays.
    const std::string unreadable = std::string(2000, '[') + R"({"value_of": 1})" + std::string(2000, ']');
    std::string journal_text = kLine;
    std::string expected = kLine;
    for (const HeldRecord& record : records) {
        journal_text += json_line(record.held) + "\n";
        expected += json_line(record.values) + "\n";
    }
    // A line that holds no reference, and one the reader cannot take, are exported as they stand.
    journal_text += plain + "\n" + unreadable + "\n";
    expected += plain + "\n" + unreadable + "\n";
    write_bytes(journal(), journal_text);

    Json held = Json::array();
    Json values = Json::array();
    for (const HeldRecord& record : records) {
        held.push_back(record.held);
        values.push_back(record.values);
    }
    const fs::path backup = root() / "Data" / "Backups" / "session-s1.json";
    write_json_atomic(backup, Json{{"records", held}, {"summary", {{"record_count", 3}}}});
    const fs::path untouched = root() / "Data" / "Backups" / "session-s2.json";
    // This backup already has its values written out, so it must come through byte for byte,
    // unlike session-s1.json.
    write_json_atomic(untouched, Json{{"records", values}, {"summary", Json::object()}});
    // The journal member is written anew, yet it must carry the journal's own time. With the file
    // set back 30 hours, a member stamped with the time of the export would miss the two-second
    // tolerance.
    fs::last_write_time(journal(), fs::last_write_time(journal()) - std::chrono::hours(30));

    const fs::path archive = run();
    std::map<std::string, Member> members;
    for (Member& member : read_archive(archive)) members[member.name] = member;
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members["Data/trade_journal.jsonl"].bytes, expected);
    EXPECT_LE(std::abs(members["Data/trade_journal.jsonl"].mtime - file_time(journal())), 2);
    EXPECT_EQ(members["Data/Backups/session-s1.json"].bytes,
              json_document(Json{{"records", values}, {"summary", {{"record_count", 3}}}}) + "\n");
    EXPECT_EQ(members["Data/Backups/session-s2.json"].bytes, read_bytes(untouched));
    // The files of the data folder are as they were, and the export leaves nothing beside itself.
    EXPECT_EQ(read_bytes(journal()), journal_text);
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(archive.parent_path())) beside.push_back(entry.path());
    EXPECT_EQ(beside, std::vector<fs::path>{archive});
}

TEST_F(TradeDataExport, ARecordIsWrittenOutOnOneLineOrLaidOutAtItsLevel) {
    for (const HeldRecord& record : records_holding_references()) {
        // The three forms are one line, a whole document at level 0, and an item two levels deep,
        // as a backup's records are laid out.
        for (const std::optional<std::size_t> level : {std::optional<std::size_t>(), std::optional<std::size_t>(0),
                                                       std::optional<std::size_t>(2)}) {
            std::string text;
            _write_record_values(record.held, [&](std::string_view piece) { text += piece; }, level);
            if (!level) {
                EXPECT_EQ(text, json_line(record.values));
                continue;
            }
            // At level 2 as an item of a backup's records.
            const std::string document = json_document(Json{{"records", {record.values}}});
            // The record is cut out of a document that holds it as the only item. The opening
            // bracket, the newline and four spaces make 6 characters, so the item starts 6 after
            // the match and ends before the last newline, two spaces and bracket. Inner lists are
            // indented deeper, so they do not match that end.
            const std::string item_at_2 = document.substr(document.find("[\n    ") + 6,
                                                           document.rfind("\n  ]") - document.find("[\n    ") - 6);
            EXPECT_EQ(text, *level == 0 ? json_document(record.values) : item_at_2);
        }
    }
}

TEST_F(TradeDataExport, ManyReferencesToOneValueAreWrittenOneAtATime) {
    // A line of many references to one large value: each is written as it is read through, so no
    // piece of the text holds more than one copy.
    const Json large = {{"blob", std::string(64 << 10, 'x')}};
    const Json identity = {{"chart_identity", large}};
    Json record = {{"closed_card_attribution", large}, {"closed_card_attempt_history", Json::array()}};
    Json values = record;
    // Only the first comparison holds the large value; those added in the loop refer to it by
    // index 0.
    Json comparisons = Json::array({{{"react", identity}}});
    Json comparison_values = comparisons;
    // Each pass adds two references to one side and two full values to the other. With the two
    // originals that makes 102 copies of 64 KiB, over 6 MB of text from a much shorter record.
    for (int i = 0; i < 50; ++i) {
        record["closed_card_attempt_history"].push_back({{"attribution_snapshot", {{"value_of", "closed_card_attribution"}}}});
        values["closed_card_attempt_history"].push_back({{"attribution_snapshot", large}});
        comparisons.push_back({{"react", {{"chart_identity", price_source_comparison_part_reference(0)}}}});
        comparison_values.push_back({{"react", identity}});
    }
    record["session_observation_evidence"] = {{"price_source_comparison_evidence", {{"records", comparisons}}}};
    values["session_observation_evidence"] = {{"price_source_comparison_evidence", {{"records", comparison_values}}}};
    std::string text;
    std::size_t largest = 0;
    _write_record_values(record, [&](std::string_view piece) {
        text += piece;
        largest = std::max(largest, piece.size());
    });
    EXPECT_EQ(text, json_line(values));
    // One value is a little over 64 KiB as text, so the bound leaves room for a copy and what
    // surrounds it, while a piece with two whole copies would reach it and fail.
    EXPECT_LT(largest, 2 * json_line(large).size());
}

TEST_F(TradeDataExport, ARecordWhoseValuesWouldOutgrowItManyTimesIsExportedAsItStands) {
    // 300 attempts naming one value of 64 KiB: some 20 MB written out, from a line of 80 KB.
    const Json large = {{"blob", std::string(64 << 10, 'x')}};
    // Both limits are passed: 300 times 65,536 is 19,660,800 bytes, above 16 MiB (16,777,216), and
    // 8 times a line of some 80 KB is less than 1 MB.
    Json record = {{"closed_card_attribution", large}, {"closed_card_attempt_history", Json::array()}};
    for (int i = 0; i < 300; ++i) {
        record["closed_card_attempt_history"].push_back({{"attribution_snapshot", {{"value_of", "closed_card_attribution"}}}});
    }
    const Json small = records_holding_references().front().held;
    const std::string text = kLine + json_line(record) + "\n" + json_line(small) + "\n";
    write_bytes(journal(), text);
    // The same two records go into a backup, since the limit has to hold per record there as well:
    // the first stays as it is while its neighbour is written out.
    write_json_atomic(root() / "Data" / "Backups" / "session-s1.json", Json{{"records", {record, small}}});
    std::map<std::string, std::string> members;
    for (const Member& member : read_archive(run())) members[member.name] = member.bytes;
    // The records around it are still written out.
    const Json values = records_holding_references().front().values;
    EXPECT_EQ(members["Data/trade_journal.jsonl"], kLine + json_line(record) + "\n" + json_line(values) + "\n");
    const std::string backup = members["Data/Backups/session-s1.json"];
    EXPECT_EQ(backup, json_document(Json{{"records", {record, values}}}) + "\n");
}

// What stands at a member's name and is no regular file of the data folder (a link out of it, a
// link to a device, a FIFO, the Backups folder linked elsewhere) is not packed, and the skip is
// logged; the other members are.
TEST_F(TradeDataExport, OnlyRegularFilesOfTheDataFolderArePacked) {
    const fs::path outside = temp_.path() / "outside";
    write_bytes(outside / "session-o.json", R"({"summary": {"outside": true}})");
    write_bytes(outside / "trade_sessions.json", R"({"outside": true})");
    // Two of the cases would hang an export that simply opened and read the name: /dev/zero has no
    // end, and opening a FIFO for reading normally waits for a writer.
    const struct {
        const char* what;
        std::string member;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"a backup linked out", "Data/Backups/session-o.json",
         [&](const fs::path& at) { fs::create_symlink(outside / "session-o.json", at); }},
        {"the summaries linked out", "Data/trade_sessions.json",
         [&](const fs::path& at) { fs::create_symlink(outside / "trade_sessions.json", at); }},
        {"a backup linked to a device", "Data/Backups/session-z.json",
         [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
        {"a backup that is a FIFO", "Data/Backups/session-f.json",
         [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"the journal linked out", "Data/trade_journal.jsonl",
         [&](const fs::path& at) {
             write_bytes(outside / "trade_journal.jsonl", kLine);
             // The loop has already written a regular journal, and create_symlink fails on a name
             // that is taken.
             fs::remove(at);
             fs::create_symlink(outside / "trade_journal.jsonl", at);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root());
        write_bytes(journal(), kLine);
        write_bytes(root() / "Data" / "Backups" / "session-x.json", R"({"summary": {}})");
        c.plant(root() / c.member);
        std::vector<std::string> names;
        for (const Member& member : read_archive(run())) names.push_back(member.name);
        EXPECT_EQ(std::count(names.begin(), names.end(), c.member), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "Data/Backups/session-x.json"), 1);
        const auto logged = read_json_lines(root() / "Logs" / "operational_log.jsonl");
        // The root, and with it the log, is emptied for each case, so exactly one event means that
        // only the planted member was skipped.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].record["event_type"], "trade_data_export_member_skipped");
        EXPECT_EQ(logged[0].record["data"]["member"], c.member);
    }
    // A Backups folder that is a link out of the data folder gives none of its files.
    fs::remove_all(root());
    write_bytes(journal(), kLine);
    // The link takes the place of the folder itself. The ".json" files behind it are regular
    // files, so a check of each file alone would let them in; the link on the way to them has to
    // count.
    fs::create_symlink(outside, root() / "Data" / "Backups");
    const auto members = read_archive(run());
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, "Data/trade_journal.jsonl");
}

// A link planted at any name the export's temporaries may take is never written through: the file
// it names keeps its bytes, the link stays, and the archive is whole.
TEST_F(TradeDataExport, ALinkAtATemporarysNameIsNeverWrittenThrough) {
    const fs::path outside = temp_.path() / "outside.txt";
    write_bytes(outside, "outside");
    write_bytes(journal(), kLine);
    const fs::path archive = root() / "Exports" / kArchiveName;
    fs::create_directories(archive.parent_path());
    std::vector<fs::path> links;
    // The test cannot tell which serial the export will take, so it occupies 501 names of this
    // process. Creating a temporary exclusively fails on a link, and the export has to go on to a
    // free name.
    for (int serial = 0; serial <= 500; ++serial) {
        links.push_back(archive.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(serial) + ".tmp");
        fs::create_symlink(outside, links.back());
    }
    const auto members = read_archive(run());
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].bytes, kLine);
    EXPECT_EQ(read_bytes(outside), "outside");
    for (const fs::path& link : links) EXPECT_TRUE(fs::is_symlink(link)) << link;
}

// An export killed part way leaves only temporaries that the next start's sweep removes.
TEST_F(TradeDataExport, AKilledExportLeavesOnlyWhatTheStartUpSweepRemoves) {
    // The journal is filled to at least 32 MiB (32 shifted left by 20 bits) so that writing it
    // lasts long enough for the parent to catch the export at work.
    std::string lines;
    while (lines.size() < (32u << 20)) lines += kLine;
    write_bytes(journal(), lines);
    const fs::path exports = root() / "Exports";
    fs::create_directories(exports);
    // The child runs the export and leaves through _exit even after an exception, so it does not
    // return into the test runner or run the destructors of its copy of the fixture.
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            run();
        } catch (...) {
        }
        ::_exit(0);
    }
    // Killed once a member's temporary holds bytes: the archive's temporary is there by then too.
    bool writing = false;
    // Polls every millisecond for up to 30,000 rounds, about 30 seconds or more, so an export that
    // writes nothing ends in a failed assertion and not in an endless wait.
    for (int i = 0; i < 30000 && !writing; ++i) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(exports, error)) {
            std::error_code size_error;
            if (entry.path().extension() == ".tmp" && entry.file_size(size_error) > 0) writing = true;
        }
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child, SIGKILL);
    // The child is waited for before the folder is listed, so its contents no longer change while
    // they are counted.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(writing) << "the export wrote no temporary before it ended";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(exports)) left.push_back(entry.path().filename().string());
    // At least the archive's temporary and that of one member are expected.
    ASSERT_GE(left.size(), 2u);
    for (const std::string& name : left) EXPECT_TRUE(is_own_temporary_name("Exports", name)) << name;
    // The sweep's count must equal the number of files found, so each leftover is one it
    // recognises and removes.
    EXPECT_EQ(remove_leftover_temporaries(root()), left.size());
    EXPECT_TRUE(fs::is_empty(exports));
}

}  // namespace
}  // namespace varnix
