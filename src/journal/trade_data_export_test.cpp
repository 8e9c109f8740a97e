#include "journal/trade_data_export.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/test_scaffold.hpp"
#include "journal/journal_test_files.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using journal_test::read_bytes;
using journal_test::write_bytes;

// The instant that reads 2024-03-05 07:08:09 on the local clock.
UtcTime local_0305_070809() {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::from_time_t(std::mktime(&local)));
}

const std::string kArchiveName = "varnix-trade-data-20240305-070809.zip";

struct Member {
    std::string name;
    std::string bytes;
    std::time_t mtime = 0;
};

// Every member of the archive with its bytes, in archive order; the comment must be absent.
std::vector<Member> read_archive(const fs::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (archive == nullptr) {
        ADD_FAILURE() << "cannot open " << path << ": " << code;
        return {};
    }
    int comment_length = -1;
    zip_get_archive_comment(archive, &comment_length, 0);
    EXPECT_EQ(comment_length, 0);
    std::vector<Member> members;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE) << stat.name;
        std::string bytes(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(file, bytes.data(), stat.size), static_cast<zip_int64_t>(stat.size));
        zip_fclose(file);
        members.push_back({stat.name, bytes, stat.mtime});
    }
    zip_discard(archive);
    return members;
}

std::time_t file_time(const fs::path& path) {
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(written));
}

class TradeDataExport : public ::testing::Test {
protected:
    fs::path root() const { return temp_.path() / "root"; }
    fs::path journal() const { return root() / "Data" / "trade_journal.jsonl"; }
    fs::path run(const std::optional<fs::path>& destination = std::nullopt) {
        const UtcTime at = local_0305_070809();
        return export_trade_data(destination, root(), [at] { return at; });
    }
    TempFolder temp_;
    const std::string kLine = R"({"timestamp": "2024-01-01T00:00:00+00:00", "trade_session_id": "s1"})" "\n";
};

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
        EXPECT_EQ(member.bytes, read_bytes(root() / member.name)) << member.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Data/trade_journal.jsonl", "Data/trade_sessions.json",
                                               "Data/trade_journal_migrations.json", "Data/Backups/session-x.json"}));
}

TEST_F(TradeDataExport, TheDestinationIsTheArchiveOrItsFolder) {
    write_bytes(journal(), kLine);
    const fs::path upper = temp_.path() / "out" / "Trades.ZIP";
    EXPECT_EQ(run(upper), upper);
    EXPECT_EQ(read_archive(upper).size(), 1u);
    for (const fs::path& folder : {temp_.path() / "existing", temp_.path() / "new" / "deeper"}) {
        fs::create_directories(temp_.path() / "existing");
        EXPECT_EQ(run(folder), folder / kArchiveName);
        EXPECT_EQ(read_archive(folder / kArchiveName).size(), 1u);
    }
    // A second export of the same second replaces the first archive.
    write_bytes(journal(), kLine + kLine);
    EXPECT_EQ(read_archive(run(upper)).at(0).bytes, kLine + kLine);
}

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
    // The temporary file's name is taken by a folder: the archive cannot be written.
    fs::create_directories(target.string() + ".tmp" + "/x");
    EXPECT_ANY_THROW(run(target));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(TradeDataExport, AnEmptyRootGivesAnEmptyArchive) {
    fs::create_directories(root());
    EXPECT_TRUE(read_archive(run()).empty());
}

TEST_F(TradeDataExport, TheExportImportsAnUnseenLegacyJournalFirst) {
    write_bytes(journal(), kLine);
    const std::string legacy = R"({"timestamp": "2023-01-01T00:00:00+00:00", "trade_session_id": ""})";
    write_bytes(root() / "trade_logs" / "trade_journal.jsonl", legacy + "\n");
    const auto members = read_archive(run());
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members[0].bytes, kLine + legacy + "\n");
    EXPECT_EQ(members.back().name, "Data/trade_journal_migrations.json");
}

}  // namespace
}  // namespace varnix
