// The readers that hold whole records, run out of memory: a session whose records are lines of
// 16 MB of [0,0,...] (trees of 128 MiB), read in a child whose address space is capped. Each failed
// allocation reaches the caller as std::bad_alloc with what was read taken apart (never an abort
// from a destructor that allocates), the session's end goes on with a warning, and every file of
// the data folder is as it was.
//
// A program of its own: under AddressSanitizer operator new ends the process when memory runs
// out instead of throwing, so here new and delete go to the sanitizer's malloc and free, which
// give nothing back at the cap (allocator_may_return_null), as the shipped program's allocator
// throws.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "analysis/daybrief/session_report_step.hpp"
#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_test_files.hpp"
#include "journal/session_files.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

void* allocated(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* allocated(std::size_t size, std::align_val_t alignment) {
    void* block = nullptr;
    const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (::posix_memalign(&block, align, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocated(size); }
void* operator new[](std::size_t size) { return allocated(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocated(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocated(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocated(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
#endif

namespace varnix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using journal_test::boundary;
using journal_test::in_a_child;
using journal_test::kSession;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

const UtcTime kNow{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
const JournalClock kClock = [] { return kNow; };
// Another session's line, the journal's last.
const std::string kOtherLine =
    json_line(json{{"journal_event", "session_started"}, {"trade_session_id", "ffeeddccbbaa99887766554433221100"}}) + "\n";

// A settled order of kSession whose line is 16 MB of [0,0,...], in the form another writer leaves
// (keys out of order, so every reader parses it): as a tree it takes 128 MiB, and the library's
// destructor as much again.
std::string line_of_zeros(int order) {
    constexpr std::size_t kValues = 8'000'000;
    std::string line = "{\"trade_session_id\":\"" + kSession + "\",\"journal_event\":\"cycle_completed\",\"outcome\":\"win\",\"pad\":[";
    line.reserve(line.size() + 2 * kValues + 100);
    for (std::size_t k = 0; k < kValues; ++k) line += "0,";
    line.back() = ']';
    line += ",\"timestamp\":\"2026-01-01T00:0" + std::to_string(order) + ":00+00:00\",\"trade_id\":\"t:" +
            std::to_string(order) + "\"}\n";
    return line;
}

// Every file under `folder` with its bytes.
std::map<std::string, std::string> files_under(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), folder).string()] = journal_test::read_bytes(entry.path());
        }
    }
    return files;
}

// Room for one record at a time, not for the three together.
constexpr std::uint64_t kRoom = std::uint64_t{320} << 20;
// Room for one record, not for its laid-out text beside it.
constexpr std::uint64_t kTightRoom = std::uint64_t{240} << 20;

// One data folder for the suite: the journal of a session with three such records, ended, then
// another session's start; the session's backup and summary as its end wrote them, with no cap.
class MemoryCap : public testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempFolder();
        root_ = temp_->path();
        data_root_ = new ScopedEnv("VARNIX_APP_DATA_DIR", root_.string());
        const fs::path journal = trade_journal_path(root_);
        fs::create_directories(journal.parent_path());
        {
            std::ofstream out(journal, std::ios::binary);
            out << json_line(boundary("session_started", {{"timestamp", "2026-01-01T00:00:00+00:00"}})) << "\n";
            for (int k = 1; k <= 3; ++k) out << line_of_zeros(k);
            out << json_line(boundary("session_ended", {{"timestamp", "2026-01-01T00:05:00+00:00"}})) << "\n";
            out << kOtherLine;
        }
        ASSERT_TRUE(backup_trade_session(kSession, root_, kClock));
        before_ = new std::map<std::string, std::string>(files_under(data_location(root_)));
    }
    static void TearDownTestSuite() {
        delete before_;
        delete data_root_;
        delete temp_;
    }

    // Every file of the data folder byte for byte as before, no temporary left.
    static void expect_data_folder_unchanged() {
        const auto after = files_under(data_location(root_));
        ASSERT_EQ(after.size(), before_->size());
        for (const auto& [name, bytes] : *before_) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(after.contains(name));
            EXPECT_TRUE(after.at(name) == bytes) << "rewritten";
        }
    }

    static inline TempFolder* temp_ = nullptr;
    static inline ScopedEnv* data_root_ = nullptr;
    static inline fs::path root_;
    static inline std::map<std::string, std::string>* before_ = nullptr;
};

// The backup of the session after the journal's index was found stale (a line it gives the
// session is another's), so that the backup reads the journal itself.
json backup_through_a_stale_index(const fs::path& root) {
    const fs::path journal = trade_journal_path(root);
    const json summary = refresh_session_summary(kSession, root, kClock);
    _note_journal_append(journal, _journal_file_stamp(journal), kOtherLine, json{{"trade_session_id", kSession}});
    return json{{"backup", _write_session_backup(root, kSession, summary).string()}};
}

TEST_F(MemoryCap, AReaderOfWholeRecordsFailsAsBadAllocAndTheFilesStay) {
    const struct {
        const char* what;
        std::uint64_t room;
        std::function<json()> read;
    } readers[] = {
        {"a session's entries", kRoom, [] { return json{{"records", read_trade_journal_entries(kSession, root_).size()}}; }},
        {"the journal's entries", kRoom,
         [] { return json{{"records", read_trade_journal_entries(std::nullopt, root_).size()}}; }},
        {"a session's records", kRoom, [] { return json{{"records", session_journal_records(kSession, root_).size()}}; }},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.what);
        EXPECT_EQ(nlohmann::json(in_a_child(reader.room, reader.read)), nlohmann::json({{"error", "bad_alloc"}}));
        expect_data_folder_unchanged();
    }
}

// Read from the journal itself, the backup holds one record at a time: written again whole (the
// same bytes), or, with room for no record beside its text, not written at all.
TEST_F(MemoryCap, ABackupThatRunsOutOfMemoryLeavesTheOldOneWhole) {
    const std::string backup = (data_location(root_) / BACKUP_DIR / ("session-" + kSession + ".json")).string();
    for (const std::uint64_t room : {kRoom, kTightRoom}) {
        SCOPED_TRACE(room >> 20);
        const json out = in_a_child(room, [] { return backup_through_a_stale_index(root_); });
        EXPECT_TRUE(out == json({{"backup", backup}}) || out == json({{"error", "bad_alloc"}})) << out.dump();
        expect_data_folder_unchanged();
    }
}

// The session's end record appended with its upkeep while the index is stale: the record is
// durable, the backup that ran out of memory is the upkeep's error, and the old backup stays whole.
TEST_F(MemoryCap, TheEndRecordsUpkeepTellsOfABackupThatRanOutOfMemory) {
    TempFolder copy;
    fs::copy(data_location(root_), data_location(copy.path()), fs::copy_options::recursive);
    const fs::path root = copy.path();
    const json out = in_a_child(kTightRoom, [&root] {
        const fs::path journal = trade_journal_path(root);
        refresh_session_summary(kSession, root, kClock);
        _note_journal_append(journal, _journal_file_stamp(journal), kOtherLine, json{{"trade_session_id", kSession}});
        JournalAppendOptions options;
        options.storage_root = root;
        options.clock = kClock;
        options.legacy_paths = std::vector<fs::path>{};
        json diagnostics = json::object();
        options.maintenance_diagnostics = &diagnostics;
        append_trade_journal_entry(boundary("session_ended", {{"timestamp", "2026-01-01T00:06:00+00:00"}}),
                                   journal_test::window(), options);
        return json{{"backup_error", diagnostics.value("session_backup_error", json())}};
    });
    EXPECT_EQ(nlohmann::json(out),
              nlohmann::json({{"backup_error", {{"error_type", "bad_alloc"}, {"error", "std::bad_alloc"}}}}));
    const auto after = files_under(data_location(root));
    const std::string backup = (fs::path(BACKUP_DIR) / ("session-" + kSession + ".json")).string();
    EXPECT_TRUE(after.at(backup) == before_->at(backup)) << "the old backup, whole";
    const std::string journal(TRADE_JOURNAL_FILE);
    EXPECT_TRUE(after.at(journal).starts_with(before_->at(journal)));
    EXPECT_GT(after.at(journal).size(), before_->at(journal).size()) << "the end record is durable";
}

// The session's end report reads the records one at a time: it is shown, or its one warning says
// what failed, and the session's end goes on.
TEST_F(MemoryCap, TheSessionEndReportShowsOrWarnsAndNeverAborts) {
    for (const std::uint64_t room : {std::uint64_t{400} << 20, kRoom, kTightRoom}) {
        SCOPED_TRACE(room >> 20);
        const json out = in_a_child(room, [] {
            MarketReportStepSeams seams;
            seams.read_session_journal_records = [](const RecordVisitor& visitor) {
                visit_session_journal_records(kSession, visitor.wanted, visitor.restart, visitor.visit);
            };
            seams.get_market_stability_history = [] { return json::array(); };
            seams.persist_historical_session_conditions = [](const std::string&, const json&) { return true; };
            seams.console_session_status = [](const std::string&) {};
            seams.log_trade_session_event = [](std::string_view, std::string_view, const json&) {};
            std::string warned;
            seams.log_warning = [&](const std::string& text) { warned = text; };
            bool printed = false;
            const auto report = print_market_stability_performance_report(kSession, printed, seams);
            return json{{"printed", printed && report.has_value()}, {"warned", warned}};
        });
        ASSERT_TRUE(out.contains("printed")) << out.dump();
        if (out["printed"] == true) {
            EXPECT_EQ(out["warned"], "");
        } else {
            EXPECT_EQ(out["warned"], "Could not build market stability/performance session report: std::bad_alloc");
        }
        expect_data_folder_unchanged();
    }
}

}  // namespace
}  // namespace varnix
