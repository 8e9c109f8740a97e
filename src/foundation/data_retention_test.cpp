/*
 * Runs start-up retention on real folders and checks what it leaves behind. A test fills a
 * temporary root with logs, journal, summaries or backups, sets file times where age comes from
 * them, runs retention at a fixed time under a small policy, then compares the report, the
 * remaining source bytes and the ZIP members. The fixture holds the root and the policy, and the
 * policy is passed at each call, so a change between two runs takes effect. Where a test runs
 * twice in one root, the archives, the saved state and the trimmed files carry over, so the order
 * of its steps matters.
 */
#include "foundation/data_retention.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::TempFolder;

// Two ages on either side of the cutoffs for a run on 2026-06-01: the first is over six years old,
// past the 90 and 365 days of the test policy, the second less than two days old. Their zone forms
// differ in length, 25 characters against 20, which matters where a line is overwritten in place.
constexpr const char* kOld = "2020-01-01T00:00:00+00:00";
constexpr const char* kRecent = "2026-05-30T12:00:00Z";

// The run's clock is fixed, so ages, the report's times and the time part of an archive's name
// (20260601-083015) can be compared exactly. The optional is dereferenced unchecked, so the text
// must stay one that parses.
UtcTime start_time() { return *parse_iso_datetime("2026-06-01T08:30:15+00:00"); }

// Gives each caller its own copy to change. The byte caps are 128 MiB for the operational log, 16
// MiB for the text log, 256 MiB for the journal and 1 GiB for the archives, far above what most
// tests write, so a test that wants a cap to bite lowers it. The minimum of 1000 records likewise
// shields short files until a test reduces it.
Json test_policy() {
    return Json{{"enabled", true},
                {"operational_log_retention_days", 90},
                {"operational_log_max_bytes", 134217728},
                {"text_log_max_bytes", 16777216},
                {"trade_journal_retention_days", 365},
                {"trade_journal_max_bytes", 268435456},
                {"journal_minimum_records", 1000},
                {"session_backup_retention_days", 365},
                {"session_backup_max_count", 100},
                {"session_summary_retention_days", 730},
                {"archive_retention_days", 730},
                {"archive_max_bytes", 1073741824}};
}

using testing_support::read_file;

using testing_support::write_file;

// Each piece keeps its line break, so the pieces joined give back the input byte for byte and
// their sizes can be summed against a cap. For example "a\nb" gives "a\n" and "b", and empty input
// gives no lines. A carriage return stays in its line as ordinary text.
std::vector<std::string> split_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        const auto end = bytes.find('\n', begin);
        const auto stop = end == std::string::npos ? bytes.size() : end + 1;
        lines.push_back(bytes.substr(begin, stop - begin));
        begin = stop;
    }
    return lines;
}

// The index makes lines of one file differ, so a test can tell which ones stayed, and the padding
// sets the line's size for the cap tests. The line break is part of the result, so lines can be
// concatenated straight into a file.
std::string event_line(const char* timestamp, int index, std::size_t padding = 0) {
    return json_line(Json{{"timestamp", timestamp}, {"index", index}, {"pad", std::string(padding, 'x')}}) + "\n";
}

// Every member of a ZIP, in archive order.
std::vector<std::pair<std::string, std::string>> zip_members(const fs::path& path) {
    // Members come back in stored order because tests check that the manifest is first and that
    // the others follow in a set order. An archive that cannot be opened records a failure and
    // gives an empty list, so a size check in the caller then stops the test.
    std::vector<std::pair<std::string, std::string>> members;
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (zip == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return members;
    }
    const auto count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
        std::string bytes(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        // A member of no bytes needs no read; its empty string is already the right content. For
        // the others the buffer was sized from the member's uncompressed size, so one read can
        // fill it.
        if (stat.size > 0) {
            zip_fread(file, bytes.data(), stat.size);
        }
        zip_fclose(file);
        members.emplace_back(stat.name, bytes);
    }
    zip_close(zip);
    return members;
}

// `size` bytes that start as a retention archive does: the local header of its manifest member.
std::string archive_bytes(std::size_t size) {
    // Builds the fixed 30 bytes of a ZIP local header: 4 of signature, 22 zeros, the name's length
    // at offset 26, and 3 more zeros for the length's high byte and the extra field's length. The
    // name takes 23 bytes, so the result starts with 53 bytes that look like an archive. Nothing
    // after them is a valid ZIP, which is enough where only the start is looked at.
    const std::string name = "retention-manifest.json";
    std::string bytes("PK\x03\x04", 4);
    bytes += std::string(22, '\0');
    bytes += static_cast<char>(name.size());
    bytes += std::string(3, '\0');
    bytes += name;
    // The larger of the two sizes is used so that a small request cannot cut the header short:
    // asking for 10 gives 53 bytes, asking for 4000 gives exactly 4000.
    bytes.resize(std::max(size, bytes.size()), 'z');
    return bytes;
}

// Lists every entry of the folder, whatever its kind or name, so planted files and folders are
// counted too. A missing folder gives an empty list. The sort is needed because directory
// iteration has no set order; it also puts a run's bulk archive before its orders archive, since
// "-" sorts before "." where the names part.
std::vector<fs::path> archives_in(const fs::path& root) {
    std::vector<fs::path> found;
    const fs::path folder = root / "Data" / "RetentionArchives";
    if (fs::is_directory(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Retention judges backups and archives by their modification time, so tests age a file this way
// after writing it. The time is converted because the filesystem library keeps file times on its
// own clock, and a later write to the file would reset it.
void set_mtime(const fs::path& path, UtcTime when) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// The folders in Temp that retention's work folders are named like.
std::vector<fs::path> work_folders(const fs::path& root) {
    // Matches by the name's start alone and takes files as well as folders, so it is looser than
    // the rule by which a run picks the work folders it removes.
    std::vector<fs::path> found;
    if (!fs::is_directory(root / "Temp")) return found;
    for (const auto& entry : fs::directory_iterator(root / "Temp")) {
        if (entry.path().filename().string().starts_with("retention-")) found.push_back(entry.path());
    }
    return found;
}

// Google Test builds a new fixture for each test, so every test starts with an empty root and an
// unchanged policy. Tests that need a clean root for each case of a table create further temporary
// folders or clear this one themselves.
class RetentionTest : public ::testing::Test {
protected:
    Json run(const RetentionHooks& hooks = {}) {
        return run_developer_data_retention(root_.path(), start_time(), policy_, hooks);
    }
    fs::path journal() const { return root_ / "Data" / "trade_journal.jsonl"; }
    fs::path operational_log() const { return root_ / "Logs" / "operational_log.jsonl"; }
    fs::path text_log() const { return root_ / "Logs" / "log_file.txt"; }
    fs::path summaries() const { return root_ / "Data" / "trade_sessions.json"; }
    fs::path backups() const { return root_ / "Data" / "Backups"; }

    // Old lines come first and the index runs on across both groups, so 2 old and 1 recent lines
    // carry 0, 1 and 2. The returned bytes are the file's exact content, which callers keep as the
    // reference for what must stay or be archived.
    std::string write_events(const fs::path& path, int old_count, int recent_count, std::size_t padding = 0) {
        std::string bytes;
        for (int i = 0; i < old_count; ++i) {
            bytes += event_line(kOld, i, padding);
        }
        for (int i = 0; i < recent_count; ++i) {
            bytes += event_line(kRecent, old_count + i, padding);
        }
        write_file(path, bytes);
        return bytes;
    }

    TempFolder root_;
    Json policy_ = test_policy();
};

TEST_F(RetentionTest, DisabledPolicyTouchesNothing) {
    policy_["enabled"] = false;
    const std::string journal_bytes = write_events(journal(), 3000, 0);
    const Json report = run();
    // Compares the whole report, so it also proves that a disabled run adds no further fields such
    // as completed_at. The comparison is sensitive to key order, because ordered_json keeps its
    // keys in the order they were inserted. The 3000 old journal lines would lose 2000 under an
    // enabled policy.
    EXPECT_EQ(report, (Json{{"enabled", false},
                            {"started_at", "2026-06-01T08:30:15+00:00"},
                            {"archive_path", nullptr},
                            {"archived_files", 0},
                            {"archived_bytes", 0},
                            {"reclaimed_bytes", 0},
                            {"expired_archive_bytes", 0},
                            {"errors", Json::array()}}));
    EXPECT_EQ(read_file(journal()), journal_bytes);
    EXPECT_FALSE(fs::exists(root_ / "Temp"));
    EXPECT_FALSE(fs::exists(root_ / "Data" / "RetentionArchives"));
}

TEST_F(RetentionTest, JournalLineCountsKeptAndArchived) {
    struct Case {
        const char* name;
        int old_lines;
        int recent_lines;
        std::size_t kept;
    };
    // The second case is the one that trims: of 3000 lines the newest 1000 stay, which are the 500
    // recent ones and the newest 500 old ones, and the first 2000 are archived. In the first, the
    // minimum protects all 500 although each is past its age. In the third, neither age nor size
    // asks for a trim.
    const std::vector<Case> cases = {
        {"all old but within the minimum", 500, 0, 500},
        {"old lines before the newest 1000", 2500, 500, 1000},
        {"all recent and small", 0, 3000, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string bytes = write_events(folder / "Data" / "trade_journal.jsonl", c.old_lines, c.recent_lines);
        const Json report = run_developer_data_retention(folder.path(), start_time(), policy_);
        EXPECT_EQ(report["errors"], Json::array());
        const auto lines = split_lines(bytes);
        const auto kept = split_lines(read_file(folder / "Data" / "trade_journal.jsonl"));
        ASSERT_EQ(kept.size(), c.kept);
        // Checks that the kept lines are the file's tail in its original order, not merely the
        // right number of lines.
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), lines.end() - static_cast<long>(c.kept)));
        if (c.kept == lines.size()) {
            EXPECT_TRUE(report["archive_path"].is_null());
            continue;
        }
        // The archive has two members while the report counts one archived file, because the
        // manifest is not counted. With one source and nothing else removed, the archived and the
        // reclaimed bytes are both the size of the dropped lines.
        const auto members = zip_members(report["archive_path"].get<std::string>());
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[0].first, "retention-manifest.json");
        EXPECT_EQ(members[1].first, "Data/trade_journal.archived.jsonl");
        std::string archived;
        for (std::size_t i = 0; i < lines.size() - c.kept; ++i) {
            archived += lines[i];
        }
        EXPECT_EQ(members[1].second, archived);
        EXPECT_EQ(report["archived_files"], 1);
        EXPECT_EQ(report["archived_bytes"], archived.size());
        EXPECT_EQ(report["reclaimed_bytes"], archived.size());
    }
}

TEST_F(RetentionTest, RecentLinesOverTheCapKeepTheNewestWithinIt) {
    policy_["operational_log_max_bytes"] = 1024;
    // The minimum has to lie below what the cap lets through, or it would decide the result. Lines
    // here are about 120 bytes, so 1024 bytes hold eight of them and the cap is what cuts. The
    // kept lines have two-digit indexes, one byte more than the measured first line, which does
    // not change the quotient.
    policy_["journal_minimum_records"] = 3;
    const std::string bytes = write_events(operational_log(), 0, 100, 60);  // ~100 bytes a line
    const auto lines = split_lines(bytes);
    const std::size_t line_size = lines.front().size();
    ASSERT_GT(line_size, 90u);
    const Json report = run();
    EXPECT_EQ(report["errors"], Json::array());
    const auto kept = split_lines(read_file(operational_log()));
    EXPECT_EQ(kept.size(), 1024 / line_size);
    EXPECT_EQ(kept.back(), lines.back());

    // A single recent line larger than the cap stays; the line before it goes.
    write_file(operational_log(), event_line(kRecent, 1, 10) + event_line(kRecent, 2, 2000));
    // With a minimum of one, the newest line is protected even though its 2000 bytes of padding
    // alone exceed the 1024 byte cap, while the short line before it has no such protection.
    policy_["journal_minimum_records"] = 1;
    run();
    const auto now_kept = split_lines(read_file(operational_log()));
    ASSERT_EQ(now_kept.size(), 1u);
    EXPECT_NE(now_kept.front().find("\"index\": 2"), std::string::npos);
}

TEST_F(RetentionTest, UnreadableLinesCountAsRecent) {
    policy_["journal_minimum_records"] = 1;
    // Each of these has no usable top-level time, or a recent one, so age cannot remove it: blank
    // or broken text, a value that is no object, a time missing, malformed or of the wrong type,
    // invalid UTF-8 even in another field, text after the object, and an object left open. A
    // nested timestamp does not count, and of a repeated key the last value does, here null.
    const std::string recent_junk = std::string("\n") + "not json\n" + "[1, 2]\n" + "{\"no_time\": 1}\n" +
                                    "{\"timestamp\": \"yesterday\"}\n" + "{\"timestamp\": 5}\n" + "\xff\xfe{\n" +
                                    "{\"timestamp\": {\"at\": \"2020-01-01\"}}\n" + "{\"timestamp\": \"2020-01-01\", \"timestamp\": null}\n" +
                                    "{\"note\": \"\xc3\x28\", \"timestamp\": \"2020-01-01\"}\n" +
                                    "{\"a\": {\"timestamp\": \"2020-01-01\"}, \"timestamp\": \"2026-05-30\"}\n" +
                                    "{\"timestamp\": \"2020-01-01\"} trailing\n" +
                                    "{\"timestamp\": \"2020-01-01\", \"b\": [1, {\"c\": \"}\"}]\n";
    // Old too: the shared reader's bare NaN word, and a repeated key whose last value counts.
    const std::string old = event_line(kOld, 1) + event_line(kOld, 2) +
                            "{\"price\": NaN, \"timestamp\": \"2020-01-01T00:00:00\"}\n" +
                            "{\"timestamp\": \"2026-05-30\", \"timestamp\": \"2020-01-01\"}\n" +
                            "{\"a\": {\"timestamp\": \"2026-05-30\"}, \"timestamp\": \"2020-01-01\"}\n" +
                            "{\"time\\u0073tamp\": \"2020-01-01\"}\n" +
                            "{\"timestamp\": \"2020-01-01T00:00:00\\u002B00:00\"}\n" +
                            "{\"s\": \"}\\\"{\", \"timestamp\": \"2020-01-01\"}\n";
    write_file(journal(), old + recent_junk + event_line(kOld, 3) + event_line(kRecent, 4));
    const Json report = run();
    EXPECT_EQ(read_file(journal()), recent_junk + event_line(kRecent, 4));
    const auto members = zip_members(report["archive_path"].get<std::string>());
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1].second, old + event_line(kOld, 3));
}

// After a first full read, a run reads only what was appended since, unless the file changed
// otherwise, and still archives exactly what a full read would.
TEST_F(RetentionTest, LaterRunsReadOnlyTheLinesAppendedSince) {
    policy_["journal_minimum_records"] = 5;
    std::vector<std::string> read_whole;
    RetentionHooks hooks;
    hooks.progress = [&](const std::string& source, std::uint64_t done, std::uint64_t total) {
        // A progress call with nothing done yet marks the start of a whole read, so this collects
        // the names of the sources read that way, in order. A run that looks only at appended
        // lines is expected to make no such call.
        if (done == 0) read_whole.push_back(source);
        EXPECT_LE(done, total);
    };
    // Appending leaves the earlier bytes as they are, which is what lets the next run match the
    // file to its recorded facts and read on from the old end.
    const auto append = [&](const std::string& bytes) {
        std::ofstream(journal(), std::ios::binary | std::ios::app) << bytes;
    };
    write_events(journal(), 0, 50);
    write_events(operational_log(), 0, 20);
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> read_whole;
        bool archives;
    };
    // The steps build on each other and cannot be reordered: each starts from the file and the
    // saved state left by the one before. The journal goes from 50 lines to 52, then 59, loses its
    // one old line, and later loses the rewritten first line. The operational log does not change
    // after the first run, so it must not be read whole again.
    const std::vector<Step> steps = {
        {"first run", [] {}, {"operational_log.jsonl", "trade_journal.jsonl"}, false},
        {"nothing changed", [] {}, {}, false},
        {"recent lines appended", [&] { append(event_line(kRecent, 60) + event_line(kRecent, 61)); }, {}, false},
        {"an old line appended before the newest five",
         [&] {
             // Six recent lines follow the old one, so it is the seventh from the end and outside
             // the protected newest five. With four or fewer after it the minimum would keep it
             // and nothing would be archived.
             std::string bytes = event_line(kOld, 70);
             for (int i = 0; i < 6; ++i) bytes += event_line(kRecent, 71 + i);
             append(bytes);
         },
         {"trade_journal.jsonl"},
         true},
        {"after that trim", [] {}, {}, false},
        {"an old line written over the first one",
         [&] {
             std::string bytes = read_file(journal());
             const std::string first = event_line(kRecent, 0);
             ASSERT_TRUE(bytes.starts_with(first));
             const std::string same_size_old = event_line("2020-01-01T00:00:00Z", 0);
             // The overwrite must keep the file's size, so that the changed content and not the
             // length has to give it away. That is why the time here ends in "Z"; the other old
             // form ends in "+00:00" and would make the line five bytes longer.
             ASSERT_EQ(same_size_old.size(), first.size());
             bytes.replace(0, first.size(), same_size_old);
             write_file(journal(), bytes);
         },
         {"trade_journal.jsonl"},
         true},
        {"the cap passed by appends",
         [&] {
             // The cap is taken from the size before the append, with ten bytes to spare. Each of
             // the two new lines is longer than that, so the file passes the cap by growth alone,
             // although no line in it is old.
             policy_["trade_journal_max_bytes"] = static_cast<std::int64_t>(fs::file_size(journal()) + 10);
             append(event_line(kRecent, 80) + event_line(kRecent, 81));
         },
         {"trade_journal.jsonl"},
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        read_whole.clear();
        const std::string before = read_file(journal());
        const Json report = run(hooks);
        EXPECT_EQ(report["errors"], Json::array());
        EXPECT_EQ(read_whole, step.read_whole);
        EXPECT_EQ(!report["archive_path"].is_null(), step.archives);
        if (!step.archives) {
            EXPECT_EQ(read_file(journal()), before);
            continue;
        }
        // What stayed and what went are a full read's: the same run on a copy without the facts.
        TempFolder copy;
        // The copy gets the journal as it was before the run but no state file, so retention has
        // to read it whole. Equal remaining bytes and equal archived bytes then show that the
        // shortcut decides as a full read does.
        write_file(copy / "Data" / "trade_journal.jsonl", before);
        const Json fresh = run_developer_data_retention(copy.path(), start_time(), policy_);
        EXPECT_EQ(read_file(journal()), read_file(copy / "Data" / "trade_journal.jsonl"));
        EXPECT_EQ(report["archived_bytes"], fresh["archived_bytes"]);
    }
}

TEST_F(RetentionTest, LastLineWithoutLineEndAndCrLfAreKeptByteForByte) {
    // Only the very last line is protected by the minimum, so the line with a half second and a
    // -02:00 offset stays because its time is read correctly. The file ends without a line break,
    // and none may be added; the carriage returns must survive in both the kept and the archived
    // part.
    policy_["journal_minimum_records"] = 1;
    const std::string old = "{\"timestamp\": \"2020-01-01\"}\r\n";
    const std::string recent = "{\"timestamp\": \"2026-05-31T00:00:00.5-02:00\"}\r\n{\"timestamp\": \"2026-05-31\"}";
    write_file(journal(), old + recent);
    const Json report = run();
    EXPECT_EQ(read_file(journal()), recent);
    EXPECT_EQ(zip_members(report["archive_path"].get<std::string>())[1].second, old);
}

TEST_F(RetentionTest, TextLogKeepsItsNewestWholeLinesWithinTheCap) {
    policy_["text_log_max_bytes"] = 1024;
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
        bytes += "line " + std::to_string(i) + " " + std::string(40, 'a' + i % 26) + "\n";
    }
    write_file(text_log(), bytes);
    const Json report = run();
    const std::string kept = read_file(text_log());
    EXPECT_LE(kept.size(), 1024u);
    // Lines in the kept part are 49 bytes, so 20 of them fill 980 of the 1024 bytes and a 21st
    // would not fit. The lower bound of 964 therefore fails if the run drops a line more than it
    // has to. These lines carry no time, so size alone decides.
    EXPECT_GT(kept.size(), 1024u - 60u);
    EXPECT_EQ(bytes.substr(bytes.size() - kept.size()), kept);
    const auto members = zip_members(report["archive_path"].get<std::string>());
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1].first, "Logs/log_file.archived.txt");
    EXPECT_EQ(members[1].second + kept, bytes);

    // One line over the cap is left alone.
    const std::string single(3000, 'z');
    write_file(text_log(), single);
    EXPECT_TRUE(run()["archive_path"].is_null());
    EXPECT_EQ(read_file(text_log()), single);
}

TEST_F(RetentionTest, SessionSummariesOlderThanTheCutoffAreArchived) {
    // The cutoff is 730 days back, 2024-06-01. The end time decides when it is present, so
    // ended-old goes although it was updated last month. An empty end falls back to the update
    // time, so active-old goes by its 2023 date. An end that is present but unreadable does not
    // fall back, so bad-end stays despite its 2020 update, as do entries with no time or no
    // object.
    const Json document = {
        {"schema_version", 1},
        {"owner", "kept as it is"},
        {"updated_at", "2026-05-01T00:00:00+00:00"},
        {"sessions",
         {{"active-old", {{"ended_at", ""}, {"updated_at", "2023-01-01T00:00:00+00:00"}}},
          {"ended-old", {{"ended_at", "2024-01-01T00:00:00Z"}, {"updated_at", "2026-05-01T00:00:00Z"}}},
          {"bad-end", {{"ended_at", "last tuesday"}, {"updated_at", "2020-01-01T00:00:00Z"}}},
          {"recent", {{"ended_at", "2026-05-01T00:00:00+00:00"}}},
          {"no-time", {{"note", "x"}}},
          {"not-a-record", 7}}}};
    write_file(summaries(), json_document(document) + "\n");
    const Json report = run();
    EXPECT_EQ(report["errors"], Json::array());

    const Json rewritten = parse_json_lenient(read_file(summaries()));
    EXPECT_EQ(rewritten["owner"], "kept as it is");
    EXPECT_EQ(rewritten["schema_version"], 1);
    // A rewrite stamps the document with the run's time, while the fields around the sessions are
    // carried over unchanged.
    EXPECT_EQ(rewritten["updated_at"], "2026-06-01T08:30:15+00:00");
    std::set<std::string> kept;
    for (const auto& [id, summary] : rewritten["sessions"].items()) {
        kept.insert(id);
    }
    EXPECT_EQ(kept, (std::set<std::string>{"bad-end", "recent", "no-time", "not-a-record"}));

    const auto members = zip_members(report["archive_path"].get<std::string>());
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1].first, "Data/trade_sessions.archived.json");
    const Json archived = parse_json_lenient(members[1].second);
    EXPECT_EQ(archived["schema_version"], 1);
    EXPECT_EQ(archived["archived_at"], "2026-06-01T08:30:15+00:00");
    EXPECT_EQ(archived["sessions"].size(), 2u);
    EXPECT_EQ(archived["sessions"]["ended-old"]["ended_at"], "2024-01-01T00:00:00Z");
    EXPECT_EQ(members[1].second.back(), '\n');
}

// A damaged summaries file used to end the run at every start, so nothing was ever trimmed again.
TEST_F(RetentionTest, SummariesThatAreNotUtf8DoNotStopTheRun) {
    const std::string damaged = "{\"sessions\": {\"a\": {\"ended_at\": \"2020-01-01\", \"note\": \"\xc3\x28\"}}}";
    write_file(summaries(), damaged);
    write_events(journal(), 1500, 10);
    const Json report = run();
    EXPECT_EQ(report["errors"], Json::array());
    EXPECT_EQ(read_file(summaries()), damaged);
    EXPECT_EQ(split_lines(read_file(journal())).size(), 1000u);
    EXPECT_EQ(report["archived_files"], 1);
}

TEST_F(RetentionTest, BackupsOverTheCountOrTooOldAreArchivedAndDeleted) {
    // A higher number is a newer file, one minute apart, and all 150 are about ten days old, so
    // age spares them and the count of 100 decides. Numbers 1050 to 1149 stay and 1000 to 1049 go.
    // With the one aged 400 days that makes 51, and other.json stays despite its age because its
    // name does not have the form of a backup.
    const UtcTime base = start_time() - std::chrono::days(10);
    for (int i = 0; i < 150; ++i) {
        const fs::path path = backups() / ("session-" + std::to_string(1000 + i) + ".json");
        write_file(path, "{\"session\": " + std::to_string(i) + "}");
        set_mtime(path, base + std::chrono::minutes(i));  // higher i is newer
    }
    const fs::path ancient = backups() / "session-ancient.json";
    write_file(ancient, "{}");
    set_mtime(ancient, start_time() - std::chrono::days(400));
    write_file(backups() / "other.json", "{}");
    set_mtime(backups() / "other.json", start_time() - std::chrono::days(4000));

    const Json report = run();
    EXPECT_EQ(report["archived_files"], 51);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(backups())) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left.size(), 101u);
    EXPECT_TRUE(left.count("other.json"));
    EXPECT_TRUE(left.count("session-1149.json"));
    EXPECT_TRUE(left.count("session-1050.json"));
    EXPECT_FALSE(left.count("session-1049.json"));
    EXPECT_FALSE(left.count("session-ancient.json"));

    // Only backups were dropped here, so the run has no orders archive and archive_path names the
    // bulk one. Its 52 members are the manifest and the 51 backups.
    const auto members = zip_members(report["archive_path"].get<std::string>());
    ASSERT_EQ(members.size(), 52u);
    EXPECT_EQ(members[1].first, "Data/Backups/session-1049.json") << "newest expired first";
    EXPECT_EQ(members[1].second, "{\"session\": 49}");
    EXPECT_EQ(members.back().first, "Data/Backups/session-ancient.json");
    const Json manifest = parse_json_lenient(members[0].second);
    EXPECT_EQ(manifest["members"].size(), 51u);
    EXPECT_EQ(manifest["members"][0], "Data/Backups/session-1049.json");
    // Both sides are parsed again into plain nlohmann::json, whose objects are sorted by key, so
    // the policies are compared by content and the order of their fields does not matter.
    EXPECT_EQ(nlohmann::json::parse(manifest["policy"].dump()), nlohmann::json::parse(test_policy().dump()));
    EXPECT_EQ(manifest["created_at"], "2026-06-01T08:30:15+00:00");
    EXPECT_EQ(manifest["schema_version"], 1);
}

TEST_F(RetentionTest, ArchiveNameManifestAndOrderOfMembers) {
    policy_["journal_minimum_records"] = 1;
    policy_["text_log_max_bytes"] = 1024;
    write_events(operational_log(), 3, 1);
    write_events(journal(), 2, 1);
    write_file(text_log(), std::string(1500, 'a') + "\n" + "tail\n");
    const Json report = run();
    const fs::path archive = report["archive_path"].get<std::string>();
    EXPECT_EQ(archive.parent_path(), root_ / "Data" / "RetentionArchives");
    const std::string name = archive.filename().string();
    const std::string prefix = "retention-20260601-083015-";
    // The name is the prefix with the run's time, eight lowercase hex digits and the four
    // characters of ".zip". The digits are checked for form only, since they are not derived from
    // anything the test fixes.
    ASSERT_EQ(name.size(), prefix.size() + 8 + 4) << name;
    EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(".zip")) << name;
    EXPECT_EQ(name.substr(prefix.size(), 8).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    const auto members = zip_members(archive);
    std::vector<std::string> names;
    for (const auto& member : members) {
        names.push_back(member.first);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"retention-manifest.json", "Logs/operational_log.archived.jsonl",
                                               "Data/trade_journal.archived.jsonl", "Logs/log_file.archived.txt"}));
    // Parsing the manifest and writing it again must give the same bytes, which pins its layout
    // and its final line break as well as its content.
    EXPECT_EQ(members[0].second, json_document(parse_json_lenient(members[0].second)) + "\n");
    EXPECT_EQ(report["archived_files"], 3);
    EXPECT_TRUE(report.contains("completed_at"));
    EXPECT_TRUE(fs::is_empty(root_ / "Temp")) << "the work folder goes with the run";
}

TEST_F(RetentionTest, OlderArchivesArePrunedByAgeAndTotalSize) {
    const fs::path folder = root_ / "Data" / "RetentionArchives";
    policy_["archive_max_bytes"] = 10000;
    const std::vector<std::pair<std::string, int>> older = {
        {"retention-a.zip", 3}, {"retention-b.zip", 2}, {"retention-c.zip", 1}};  // days before start
    for (const auto& [name, age] : older) {
        write_file(folder / name, archive_bytes(4000));
        set_mtime(folder / name, start_time() - std::chrono::days(age));
    }
    write_file(folder / "retention-expired.zip", archive_bytes(100));
    set_mtime(folder / "retention-expired.zip", start_time() - std::chrono::days(731));
    write_file(folder / "keep-me.zip", std::string(20000, 'k'));

    // Nothing to archive: no new archive, but pruning still runs.
    Json report = run();
    EXPECT_TRUE(report["archive_path"].is_null());
    // The three dated archives add up to 12000 bytes against a cap of 10000, so the oldest, 4000
    // bytes, goes and 8000 remain. The expired one adds 100 because 731 days is past the limit of
    // 730. The 20000 bytes of keep-me.zip are not counted; if they were, the cap would take every
    // archive.
    EXPECT_EQ(report["expired_archive_bytes"], 4100);
    EXPECT_FALSE(fs::exists(folder / "retention-expired.zip"));
    EXPECT_FALSE(fs::exists(folder / "retention-a.zip"));
    EXPECT_TRUE(fs::exists(folder / "retention-b.zip"));
    EXPECT_TRUE(fs::exists(folder / "keep-me.zip"));

    // A new archive larger than the cap alone stays; every older one goes.
    policy_["journal_minimum_records"] = 1;
    // The cap is now below even the new archive, so age order alone would not protect it: the run
    // keeps the orders archive it has just made and removes the two remaining older ones, 8000
    // bytes together.
    policy_["archive_max_bytes"] = 1024;
    std::string big;
    for (int i = 0; i < 400; ++i) {
        big += event_line(kOld, i, static_cast<std::size_t>(i));  // varied, so it compresses poorly
    }
    write_file(journal(), big + event_line(kRecent, 1));
    report = run();
    ASSERT_FALSE(report["archive_path"].is_null());
    EXPECT_GT(fs::file_size(report["archive_path"].get<std::string>()), 1024u);
    EXPECT_EQ(report["expired_archive_bytes"], 8000);
    EXPECT_EQ(archives_in(root_.path()).size(), 2u);  // the new archive and keep-me.zip
}

// What is planted at an archive's name (a link to a large file outside, a link to a device, a
// FIFO, a folder, a large file that is no archive) is neither counted against the cap nor removed,
// and it is logged; the real archives all stay.
TEST_F(RetentionTest, ForeignThingsAtAnArchiveNameLeaveTheRealArchivesAlone) {
    const fs::path folder = root_ / "Data" / "RetentionArchives";
    const TempFolder outside;
    const fs::path big = outside / "big.bin";
    write_file(big, "outside");
    // Extends the file to 1 GiB without writing the bytes. If a run followed a link to it and
    // counted that size, the cap of 10000 would be passed many times over and the two real
    // archives, 8000 bytes together, would be removed.
    fs::resize_file(big, std::uint64_t{1} << 30);
    const struct {
        const char* what;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"a link to a large file", [&](const fs::path& at) { fs::create_symlink(big, at); }},
        {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a folder", [](const fs::path& at) { fs::create_directories(at); }},
        {"a large file", [](const fs::path& at) {
             write_file(at, "not a zip");
             fs::resize_file(at, std::uint64_t{1} << 30);
         }},
    };
    policy_["archive_max_bytes"] = 10000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        // The logs are cleared with the archives because the run itself writes the notice into the
        // operational log, and each case expects exactly one line there.
        fs::remove_all(root_ / "Logs");
        for (const char* name : {"retention-20260501-000000-00000001.zip", "retention-20260502-000000-00000002-bulk.zip"}) {
            write_file(folder / name, archive_bytes(4000));
            set_mtime(folder / name, start_time() - std::chrono::days(30));
        }
        const fs::path planted = folder / "retention-20260503-000000-00000003.zip";
        c.plant(planted);
        const Json report = run();
        EXPECT_EQ(report["errors"], Json::array());
        EXPECT_EQ(report["expired_archive_bytes"], 0);
        EXPECT_EQ(archives_in(root_.path()).size(), 3u);
        // symlink_status looks at the planted entry itself and does not follow a link, so this
        // checks that the link is still there, whatever it points to.
        EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));
        EXPECT_EQ(fs::file_size(big), std::uint64_t{1} << 30);
        const auto logged = read_json_lines(operational_log());
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].record["event_type"], "retention_archive_left_alone");
        EXPECT_EQ(logged[0].record["data"]["path"], planted.string());
    }
}

// A line too long to hold (past MAX_JSON_LINE_BYTES, zero bytes after its start, so the file is
// sparse) is not read but still trimmed: it counts as recent, goes whole to the kept file or to the
// archive by a copy, and the run tells of it in the "kind: message" form. Each source still
// reaches its cap; the text log's trim needs only the lines' sizes.
TEST_F(RetentionTest, ALineTooLongToHoldCountsAsRecentAndIsMovedWhole) {
    // The line's text is one byte longer than the limit and the line break adds the second, so
    // this is the shortest line that counts as too long.
    const std::uint64_t long_size = MAX_JSON_LINE_BYTES + 2;  // with its line break
    const struct {
        const char* name;
        const char* source;  // under the root
        bool judged;
        std::int64_t cap;
        bool long_line_kept;
        const char* member;
    } cases[] = {
        {"the journal, within its cap", "Data/trade_journal.jsonl", true, static_cast<std::int64_t>(long_size) + 100, true,
         "Data/trade_journal.archived.jsonl"},
        {"the operational log, past its cap", "Logs/operational_log.jsonl", true, 1000, false,
         "Logs/operational_log.archived.jsonl"},
        {"the text log, past its cap", "Logs/log_file.txt", false, 1000, false, "Logs/log_file.archived.txt"},
    };
    policy_["journal_minimum_records"] = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : {"Data", "Logs"}) fs::remove_all(root_ / folder);
        // The same cap goes to all three sources, but each case writes just one of them. In the
        // journal case it leaves 100 bytes beside the long line, enough for the short last line,
        // so both stay and only the old lines go. With a cap of 1000 the last line fits and the
        // long one does not, so it is archived with the old lines.
        policy_["trade_journal_max_bytes"] = c.cap;
        policy_["operational_log_max_bytes"] = c.cap;
        policy_["text_log_max_bytes"] = c.cap;
        const fs::path source = root_ / c.source;
        std::string head;
        for (int i = 0; i < 5; ++i) head += event_line(kOld, i);
        // The long line starts with an old time on purpose: a run that read it would archive it by
        // age. That it stays in the journal case shows it was counted as recent without being
        // read.
        const std::string long_start = "{\"timestamp\": \"" + std::string(kOld) + "\", \"pad\": \"";
        write_file(source, head + long_start);
        // Grows the file with zero bytes up to where the line break belongs, one byte short of the
        // line's full size. The break and the last line are then appended, so the order of these
        // writes fixes the sizes.
        fs::resize_file(source, head.size() + long_size - 1);
        const std::string last = event_line(kRecent, 9);
        std::ofstream(source, std::ios::binary | std::ios::app) << "\n" << last;

        const Json report = run();
        // Only sources whose lines are judged by age report an unread line. The text log is cut by
        // size alone, so an overlong line there takes nothing from the decision and no error is
        // expected.
        if (c.judged) {
            ASSERT_EQ(report["errors"].size(), 1u) << report;
            EXPECT_EQ(report["errors"][0], "length_error: 1 line(s) of " + source.string() + " longer than " +
                                               std::to_string(MAX_JSON_LINE_BYTES) + " bytes counted as recent, unread");
        } else {
            EXPECT_EQ(report["errors"], Json::array());
        }
        const std::string long_line = long_start + std::string(long_size - 1 - long_start.size(), '\0') + "\n";
        const std::string kept = read_file(source);
        EXPECT_EQ(kept == long_line + last, c.long_line_kept);
        if (!c.long_line_kept) {
            EXPECT_EQ(kept, last);
        }
        ASSERT_FALSE(report["archive_path"].is_null());
        const auto members = zip_members(report["archive_path"].get<std::string>());
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[1].first, c.member);
        EXPECT_EQ(members[1].second, c.long_line_kept ? head : head + long_line);
    }
}

// A FIFO or a link to a device at a source's or the state's name is not read: the run ends, and
// its report names no error for what it skipped.
TEST_F(RetentionTest, AFifoOrADeviceAtASourceOrTheStateIsNotRead) {
    const struct {
        const char* what;
        fs::path relative;
    } places[] = {
        {"the journal", "Data/trade_journal.jsonl"},
        {"the operational log", "Logs/operational_log.jsonl"},
        {"the text log", "Logs/log_file.txt"},
        {"the summaries", "Data/trade_sessions.json"},
        {"the state", "Data/retention_state.json"},
    };
    for (const auto& place : places) {
        // The two kinds fail differently when handled as plain files: opening a FIFO for reading
        // blocks until something opens it for writing, and a link to /dev/zero can be read without
        // end. In both cases the run would not return, so reaching the checks is part of the test.
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(place.what) + (fifo ? " as a FIFO" : " as a link to a device"));
            const TempFolder root;
            fs::create_directories((root / place.relative).parent_path());
            if (fifo) {
                ASSERT_EQ(::mkfifo((root / place.relative).c_str(), 0600), 0);
            } else {
                fs::create_symlink("/dev/zero", root / place.relative);
            }
            const Json report = run_developer_data_retention(root.path(), start_time(), policy_);
            EXPECT_EQ(report["errors"], Json::array());
            EXPECT_TRUE(report.contains("completed_at"));
        }
    }
    // A state far larger than any of ours is not read either: the run reads its sources afresh.
    const TempFolder root;
    write_file(root / "Data" / "retention_state.json", "{\"sources\": {");
    fs::resize_file(root / "Data" / "retention_state.json", std::uint64_t{1} << 30);
    // The two old lines show that the sources are still read when the state is ignored: they lie
    // before the one protected line, so they must be archived.
    write_events(root / "Logs" / "operational_log.jsonl", 2, 1);
    policy_["journal_minimum_records"] = 1;
    const Json report = run_developer_data_retention(root.path(), start_time(), policy_);
    EXPECT_EQ(report["errors"], Json::array());
    EXPECT_EQ(report["archived_files"], 1);
}

TEST_F(RetentionTest, FailedArchiveLeavesEverySourceAlone) {
    const std::string bytes = write_events(journal(), 1500, 0);
    // A plain file at the folder's path makes the archive impossible to put in place. Without
    // that, 500 of the 1500 old lines would be archived and removed, so an unchanged journal shows
    // that no source is touched before the archive exists. The work folder must be gone even after
    // such a failure.
    write_file(root_ / "Data" / "RetentionArchives", "a file where the folder should be");
    const Json report = run();
    ASSERT_EQ(report["errors"].size(), 1u);
    EXPECT_TRUE(report["errors"][0].get<std::string>().starts_with("filesystem_error: ")) << report["errors"][0];
    EXPECT_TRUE(report["archive_path"].is_null());
    EXPECT_EQ(read_file(journal()), bytes);
    EXPECT_TRUE(report.contains("completed_at"));
    EXPECT_TRUE(fs::is_empty(root_ / "Temp"));
}

TEST_F(RetentionTest, SourceThatCannotBeReplacedKeepsItsLinesAndOthersGoOn) {
    policy_["journal_minimum_records"] = 1;
    write_events(operational_log(), 5, 1);
    write_events(journal(), 5, 1);
    RetentionHooks hooks;
    // This point comes after the archive is in place and before any source is replaced, so the
    // failure hits the replacement alone. A file cannot be renamed over a folder. The log's old
    // lines are already archived, which is why the report still counts two archived files, and the
    // journal's trim goes ahead.
    hooks.after_archive_written = [&] {
        // Something holds the log's name: the move over it must fail.
        fs::remove(operational_log());
        fs::create_directories(operational_log() / "busy");
    };
    const Json report = run(hooks);
    ASSERT_EQ(report["errors"].size(), 1u);
    EXPECT_TRUE(report["errors"][0].get<std::string>().starts_with("Failed to replace " + operational_log().string() + ": "))
        << report["errors"][0];
    EXPECT_EQ(split_lines(read_file(journal())).size(), 1u);
    EXPECT_EQ(report["archived_files"], 2);
}

// Each line's text, counted, over the sources and every archive's JSON Lines members.
std::multiset<std::string> lines_everywhere(const fs::path& root) {
    // A multiset is used since a run stopped midway may leave a line in a source and in an archive
    // at once. Callers ask only whether a line is present at least once. Manifests are left out by
    // the ".jsonl" ending.
    std::multiset<std::string> seen;
    for (const fs::path& source : {root / "Logs" / "operational_log.jsonl", root / "Data" / "trade_journal.jsonl"}) {
        for (const auto& line : split_lines(read_file(source))) {
            seen.insert(line);
        }
    }
    for (const auto& archive : archives_in(root)) {
        for (const auto& [name, bytes] : zip_members(archive)) {
            if (name.ends_with(".jsonl")) {
                for (const auto& line : split_lines(bytes)) {
                    seen.insert(line);
                }
            }
        }
    }
    return seen;
}

TEST_F(RetentionTest, KilledRunLosesNoLineAndTheNextStartFinishesTheJob) {
    // A forked child shares this test's folders; no other thread runs here.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct KillPoint {
        const char* name;
        int hook;
    };
    const std::vector<KillPoint> points = {
        {"archive built, not yet in place", 0}, {"archive in place, no source replaced", 1},
        {"one of two sources replaced", 2}};
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        TempFolder folder;
        std::string bytes = write_events(folder / "Logs" / "operational_log.jsonl", 1200, 300);
        bytes += write_events(folder / "Data" / "trade_journal.jsonl", 1300, 200);
        const auto lines = split_lines(bytes);
        const std::set<std::string> original(lines.begin(), lines.end());

        RetentionHooks hooks;
        // SIGKILL cannot be caught, so no destructor or cleanup runs in the child and the disk
        // stays as a sudden end of the process leaves it.
        const auto die = [] { std::raise(SIGKILL); };
        if (point.hook == 0) hooks.before_archive_move = die;
        if (point.hook == 1) hooks.after_archive_written = die;
        if (point.hook == 2) hooks.after_replacement = [&](const fs::path&) { die(); };
        // The run happens in the child process, which works on the same folders on disk. The
        // parent then examines the files it left, while the parent's own variables are unchanged.
        EXPECT_EXIT(run_developer_data_retention(folder.path(), start_time(), policy_, hooks),
                    ::testing::KilledBySignal(SIGKILL), "");

        const auto after_kill = lines_everywhere(folder.path());
        for (const auto& line : original) {
            ASSERT_TRUE(after_kill.count(line)) << "lost after the kill: " << line;
        }
        // Killed before the move, the run leaves no archive in the folder and every line still in
        // its source. At the two later points its archive is already in place, so a line is found
        // there even if its source has been replaced.
        EXPECT_EQ(archives_in(folder.path()).size(), point.hook == 0 ? 0u : 1u);

        ASSERT_EQ(work_folders(folder.path()).size(), 1u) << "the killed run's work folder stays behind";
        const Json report = run_developer_data_retention(folder.path(), start_time(), policy_);
        EXPECT_EQ(report["errors"], Json::array());
        EXPECT_EQ(report["removed_work_folders"], 1) << "the next run removes it";
        EXPECT_TRUE(work_folders(folder.path()).empty());
        const auto after_rerun = lines_everywhere(folder.path());
        for (const auto& line : original) {
            ASSERT_TRUE(after_rerun.count(line)) << "lost after the next start: " << line;
        }
        // Both files began with 1500 lines, and each must end with its newest 1000 wherever the
        // first run stopped. Where a source had not been replaced, the next run archives its 500
        // old lines a second time, which costs space but loses nothing.
        EXPECT_EQ(split_lines(read_file(folder / "Logs" / "operational_log.jsonl")).size(), 1000u);
        EXPECT_EQ(split_lines(read_file(folder / "Data" / "trade_journal.jsonl")).size(), 1000u);
    }
}

TEST_F(RetentionTest, OnlyStaleWorkFoldersOfItsOwnKindAreRemoved) {
    const fs::path temp = root_ / "Temp";
    for (const char* name : {"retention-0a1b2c3d", "retention-ffffffff"}) {
        fs::create_directories(temp / name / "inner");
        write_file(temp / name / "inner" / "operational_log.jsonl.retained", "{}\n");
    }
    // Not of its kind: other names, a file with its name pattern, and someone else's folder.
    for (const char* name : {"retention-notahex0", "retention-0A1B2C3D", "retention-123", "other-0a1b2c3d"}) {
        fs::create_directories(temp / name);
    }
    write_file(temp / "retention-00000000", "a file, not a work folder");
    const Json report = run();
    EXPECT_EQ(report["removed_work_folders"], 2);
    EXPECT_EQ(report["errors"], Json::array());
    EXPECT_FALSE(fs::exists(temp / "retention-0a1b2c3d"));
    EXPECT_FALSE(fs::exists(temp / "retention-ffffffff"));
    for (const char* name : {"retention-notahex0", "retention-0A1B2C3D", "retention-123", "other-0a1b2c3d",
                             "retention-00000000"}) {
        EXPECT_TRUE(fs::exists(temp / name)) << name;
    }
    EXPECT_EQ(run()["removed_work_folders"], 0);
}

TEST_F(RetentionTest, HundredThousandLineJournalInOneRun) {
    std::string bytes;
    bytes.reserve(120000 * 64);
    for (int i = 0; i < 100000; ++i) {
        bytes += event_line(kOld, i);
    }
    for (int i = 0; i < 20000; ++i) {
        bytes += event_line(kRecent, i);
    }
    write_file(journal(), bytes);
    // The 20000 recent lines take about 1.3 MB, more than this 1 MiB cap, so every old line and
    // also the oldest of the recent ones must go. This makes the size limit cut inside the recent
    // lines.
    policy_["trade_journal_max_bytes"] = 1024 * 1024;
    const Json report = run();
    EXPECT_EQ(report["errors"], Json::array());
    const auto kept = split_lines(read_file(journal()));
    // The measured line has a five-digit index. Kept lines with shorter indexes are a byte
    // smaller, so about a hundred more fit than the plain quotient says, and the tolerance of 200
    // lines covers that.
    const std::size_t line_size = event_line(kRecent, 10000).size();
    // The newest recent lines within 1 MiB; the 1000 newest lines are inside them.
    EXPECT_NEAR(static_cast<double>(kept.size()), 1024.0 * 1024.0 / static_cast<double>(line_size), 200.0);
    const auto members = zip_members(report["archive_path"].get<std::string>());
    ASSERT_EQ(members.size(), 2u);
    // The sizes add up to the original and the archived part is its beginning, so the file was cut
    // at one point with no byte lost or stored twice.
    EXPECT_EQ(members[1].second.size() + read_file(journal()).size(), bytes.size());
    EXPECT_EQ(members[1].second, bytes.substr(0, members[1].second.size()));
}

// A session's journal lines in the writer's form: its start, an order's submission and cycle, and
// its end carrying `comparisons` price comparisons (rows and records).
std::vector<std::string> session_lines(const std::string& id, const char* timestamp, int comparisons) {
    // Returns four lines in a fixed order that callers rely on by position: 0 the start, 1 the
    // submission, 2 the cycle, 3 the end. With no comparisons both arrays in the end line are
    // empty, so it has no bulk to split off.
    Json records = Json::array();
    Json rows = Json::array();
    for (int i = 0; i < comparisons; ++i) {
        // Varied text, so the bulk compresses poorly, as real comparisons do.
        std::string quotes;
        for (int q = 0; q < 24; ++q) quotes += std::to_string((i * 7919 + q * 104729) % 1000003) + ",";
        records.push_back(Json{{"index", i}, {"quotes", quotes}});
        rows.push_back(Json{{"index", i}, {"row", quotes.substr(0, 40)}});
    }
    Json comparison = Json{{"records", records},
                           {"chronological_rows", rows},
                           {"retained_record_count", comparisons},
                           {"summary", Json{{"react_symbol_mismatch_count", 0}}}};
    // The three common keys come first and the extra ones are appended after them, because
    // ordered_json keeps insertion order. That order matters: a session's end with its keys
    // arranged otherwise is not slimmed.
    const auto line = [&](const char* event, Json extra) {
        Json record = Json{{"journal_event", event}, {"timestamp", timestamp}, {"trade_session_id", id}};
        record.update(extra);
        return json_line(record) + "\n";
    };
    return {line("session_started", Json::object()),
            line("trade_submitted", Json{{"trade_id", id + "-t1"}, {"session_ended_at", nullptr}}),
            line("cycle_completed", Json{{"trade_id", id + "-t1"}, {"outcome", "win"}}),
            line("session_ended", Json{{"session_observation_evidence",
                                        Json{{"price_source_comparison_evidence", comparison},
                                             {"recent_observation_tail", Json::array({1, 2, 3})}}},
                                       {"stop_reason", "user_stop"}})};
}

std::string joined(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const auto& line : lines) bytes += line;
    return bytes;
}

// A missing member gives empty text, so the caller's check of the number of lines fails instead of
// reading a wrong member.
std::string member_text(const std::vector<std::pair<std::string, std::string>>& members, const std::string& name) {
    for (const auto& [member, bytes] : members) {
        if (member == name) return bytes;
    }
    return {};
}

// The end line as the orders archive keeps it: its comparisons emptied, every other field kept.
Json slim_of(const std::string& line) {
    // Empties the two arrays and leaves the fields beside them, so retained_record_count still
    // tells how many comparisons the whole line had. Callers compare parsed values, so the result
    // has to match in content and key order but not in spacing.
    Json record = parse_json_lenient(line);
    Json& comparison = record["session_observation_evidence"]["price_source_comparison_evidence"];
    comparison["records"] = Json::array();
    comparison["chronological_rows"] = Json::array();
    return record;
}

TEST_F(RetentionTest, EndLinesAndBackupsGoToABulkArchiveWhileTheOrdersKeepASlimCopy) {
    policy_["journal_minimum_records"] = 1;
    policy_["session_backup_max_count"] = 1;
    const auto big = session_lines("s1", kOld, 40);
    auto empty_end = session_lines("s2", kOld, 0);  // an end without comparisons: no bulk
    // An end line of another writer (keys not in order) is archived whole with the orders.
    const std::string foreign =
        "{\"trade_session_id\": \"s3\", \"journal_event\": \"session_ended\", \"timestamp\": \"" + std::string(kOld) +
        "\", \"session_observation_evidence\": {\"price_source_comparison_evidence\": {\"records\": [1]}}}\n";
    const std::string recent = event_line(kRecent, 1);
    write_file(journal(), joined(big) + joined(empty_end) + foreign + recent);
    for (const char* name : {"session-s1.json", "session-s2.json"}) write_file(backups() / name, "{\"backup\": 1}");
    set_mtime(backups() / "session-s1.json", start_time() - std::chrono::days(2));

    const Json report = run();
    EXPECT_EQ(report["errors"], Json::array());
    EXPECT_EQ(read_file(journal()), recent);
    const fs::path orders = report["archive_path"].get<std::string>();
    const fs::path bulk = report["bulk_archive_path"].get<std::string>();
    // Derives the bulk name from the orders name by replacing its last four characters, ".zip", so
    // the hex digits must be the same in both. A reader can find one archive of a run from the
    // other.
    std::string bulk_name = orders.filename().string();
    bulk_name.replace(bulk_name.size() - 4, 4, "-bulk.zip");
    EXPECT_EQ(bulk.filename().string(), bulk_name) << "the two archives of a run share one name";
    EXPECT_EQ(report["archived_files"], 3);  // the journal's orders and bulk, one backup

    // The orders: every archived line in order, each byte for byte but the slimmed end.
    const auto order_members = zip_members(orders);
    // Nine lines are expected: four for each of the two sessions and the foreign end. The slimmed
    // end keeps its place at index 3, so the order of events can still be read from this archive
    // alone. The end without comparisons and the foreign one must be unchanged bytes.
    const auto order_lines = split_lines(member_text(order_members, "Data/trade_journal.archived.jsonl"));
    ASSERT_EQ(order_lines.size(), 9u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(order_lines[i], big[i]);
        EXPECT_EQ(order_lines[4 + i], empty_end[i]);
    }
    EXPECT_EQ(parse_json_lenient(order_lines[3]), slim_of(big[3]));
    EXPECT_TRUE(order_lines[3].ends_with("\n"));
    // The slim copy must be under a tenth of the whole line, which shows that the arrays are
    // really emptied and not just shortened.
    EXPECT_LT(order_lines[3].size() * 10, big[3].size());
    EXPECT_EQ(order_lines[7], empty_end[3]);
    EXPECT_EQ(order_lines[8], foreign);
    EXPECT_EQ(parse_json_lenient(order_members[0].second)["members"],
              Json::array({"Data/trade_journal.archived.jsonl"}));

    // The bulk: the end line whole, then the expired backup.
    const auto bulk_members = zip_members(bulk);
    ASSERT_EQ(bulk_members.size(), 3u);
    EXPECT_EQ(parse_json_lenient(bulk_members[0].second)["members"],
              Json::array({"Data/trade_journal.session_ended.archived.jsonl", "Data/Backups/session-s1.json"}));
    EXPECT_EQ(bulk_members[1].second, big[3]);
    EXPECT_EQ(bulk_members[2].second, "{\"backup\": 1}");
    EXPECT_FALSE(fs::exists(backups() / "session-s1.json"));
}

// Sessions archived by successive runs, a day apart, then pruned under caps that bite harder and
// harder: the bulk goes first, newest run's included, and no orders archive goes while any bulk stays.
TEST_F(RetentionTest, OverTheCapTheBulkGoesBeforeAnyOrders) {
    policy_["journal_minimum_records"] = 1;
    struct RunArchives {
        fs::path orders;
        fs::path bulk;
    };
    std::vector<RunArchives> runs;
    std::uint64_t orders_total = 0;
    std::uint64_t smallest_bulk = UINT64_MAX;
    for (int day = 0; day < 3; ++day) {
        const std::string id = "s" + std::to_string(day);
        // The runs carry 60, 80 and 100 comparisons, so the later bulk archives hold more. The
        // recent line stays as the one protected record, which lets the whole session be archived.
        write_file(journal(), joined(session_lines(id, kOld, 60 + 20 * day)) + event_line(kRecent, day));
        const Json report = run();
        ASSERT_EQ(report["errors"], Json::array());
        RunArchives archives{report["archive_path"].get<std::string>(), report["bulk_archive_path"].get<std::string>()};
        // All three runs use the same start time, so the archives are given modification times 3,
        // 2 and 1 days back to set which run is oldest.
        for (const auto& path : {archives.orders, archives.bulk}) set_mtime(path, start_time() - std::chrono::days(3 - day));
        orders_total += fs::file_size(archives.orders);
        smallest_bulk = std::min<std::uint64_t>(smallest_bulk, fs::file_size(archives.bulk));
        ASSERT_GT(fs::file_size(archives.bulk), 2 * fs::file_size(archives.orders));
        runs.push_back(archives);
    }
    struct Case {
        const char* name;
        std::uint64_t cap;
        std::vector<bool> orders_kept;  // oldest run first
        std::vector<bool> bulk_kept;
    };
    const std::uint64_t newest_bulk = fs::file_size(runs[2].bulk);
    // The caps fall from case to case because an archive once removed does not come back. At
    // exactly the orders plus the newest bulk, that bulk still fits, so reaching the cap is
    // allowed. One byte less than the orders plus the smallest bulk leaves room for none. One byte
    // less than the orders alone costs the oldest orders archive.
    const std::vector<Case> cases = {
        {"room for all", UINT64_MAX / 2, {true, true, true}, {true, true, true}},
        {"room for the newest bulk", orders_total + newest_bulk, {true, true, true}, {false, false, true}},
        {"room for the orders and less than any bulk", orders_total + smallest_bulk - 1, {true, true, true},
         {false, false, false}},
        {"less than the orders", orders_total - 1, {false, true, true}, {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        policy_["archive_max_bytes"] = c.cap;
        const Json report = run();  // nothing to archive: pruning alone
        EXPECT_EQ(report["errors"], Json::array());
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(fs::exists(runs[i].orders), c.orders_kept[i]) << i;
            EXPECT_EQ(fs::exists(runs[i].bulk), c.bulk_kept[i]) << i;
        }
    }

    // A run whose own archives pass the cap lets its bulk go and keeps its orders.
    policy_["archive_max_bytes"] = 1024;
    const auto lines = session_lines("s9", kOld, 200);
    write_file(journal(), joined(lines) + event_line(kRecent, 9));
    const Json report = run();
    EXPECT_EQ(report["errors"], Json::array());
    const fs::path orders = report["archive_path"].get<std::string>();
    EXPECT_TRUE(fs::exists(orders));
    // The report still names the bulk archive although the same run pruned it, so a caller cannot
    // take the path as proof that the file exists.
    EXPECT_FALSE(fs::exists(report["bulk_archive_path"].get<std::string>()));
    EXPECT_EQ(archives_in(root_.path()), std::vector<fs::path>{orders});
    const auto kept = split_lines(member_text(zip_members(orders), "Data/trade_journal.archived.jsonl"));
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[1], lines[1]);  // trade_submitted
    EXPECT_EQ(kept[2], lines[2]);  // cycle_completed
    EXPECT_EQ(parse_json_lenient(kept[3]), slim_of(lines[3]));
}


// The journal's lines a run archived read back as it moved them: the bulk archive's end whole, and
// in the orders archive each one trimmed (a session's end as archived_journal_line gives it), over
// pieces of the member read and past a line longer than the limit; a link or a folder at an
// archive's name is passed over, a file that starts as an archive and is none stops the read.
TEST_F(RetentionTest, TheArchivedJournalLinesReadBackAsTheRunMovedThem) {
    policy_["journal_minimum_records"] = 1;
    const auto session = session_lines("s1", kOld, 40);
    std::string old;
    for (int i = 0; i < 4000; ++i) old += event_line(kOld, i, 300);  // over 1 MiB: several pieces
    // With 100000 bytes of padding this line is past the reader's limit of 65536 used below, so it
    // must be missing from what is visited although the archive holds it. The line after it shows
    // that reading resumes at the right place.
    const std::string long_line = event_line(kOld, 4000, 100000);
    const std::string recent = event_line(kRecent, 4001);
    // The two spaces before the last old line are archived with it and must be trimmed when it is
    // read back.
    write_file(journal(), joined(session) + old + long_line + "  " + event_line(kOld, 4002) + recent);
    const Json report = run();
    ASSERT_EQ(report["errors"], Json::array());
    fs::create_directories(root_ / "Data" / "RetentionArchives" / "retention-20200101-000000-00000001.zip");
    // The link points to this run's real archive, so following it would deliver the same lines
    // twice and the count below would not match.
    fs::create_symlink(report["archive_path"].get<std::string>(),
                       root_ / "Data" / "RetentionArchives" / "retention-20200101-000000-00000002.zip");

    // The bulk archive's name sorts first: its end line whole, then the orders.
    const std::string end = session[3].substr(0, session[3].size() - 1);
    // The expected order is that of the archive names, then of the lines in each: the bulk's whole
    // end first, then the session's start, submission and cycle, its slim end, the 4000 old lines
    // and the last one. The line breaks are cut off because visited lines come trimmed.
    std::vector<std::string> expected = {end};
    for (std::size_t i = 0; i < 3; ++i) expected.push_back(session[i].substr(0, session[i].size() - 1));
    const std::optional<std::string> slim = archived_journal_line(end);
    ASSERT_TRUE(slim.has_value());
    EXPECT_EQ(parse_json_lenient(*slim), slim_of(session[3]));
    expected.push_back(*slim);
    for (const std::string& line : split_lines(old)) expected.push_back(line.substr(0, line.size() - 1));
    const std::string last = event_line(kOld, 4002);
    expected.push_back(last.substr(0, last.size() - 1));
    std::vector<std::string> seen;
    // Each view is copied into a string at once, because the interface does not say that it stays
    // valid after the callback returns.
    visit_archived_journal_lines(root_.path(), [&](std::string_view line) { seen.emplace_back(line); }, 64 << 10);
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_TRUE(seen[i] == expected[i]) << i;
    EXPECT_EQ(archived_journal_line(expected[1]), std::nullopt) << "a session's start is archived as it stands";

    // This file has the start of an archive, so it is not passed over like the link and the
    // folder, but the filler after it is no readable ZIP. The read must throw, so that a caller
    // does not take a partial set of lines for the full one.
    write_file(root_ / "Data" / "RetentionArchives" / "retention-20200101-000000-00000003.zip", archive_bytes(200));
    EXPECT_THROW(visit_archived_journal_lines(root_.path(), [](std::string_view) {}, 64 << 10), fs::filesystem_error);
}

}  // namespace
}  // namespace varnix
