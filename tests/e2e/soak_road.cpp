// A long session on the whole road, as a program of its own (not a ctest entry: it runs for hours):
// one Kelda session of 3-second orders (VARNIX_SOAK_ORDER_SECONDS for another frame the page
// offers, e.g. 60) whose scripted outcomes (win, loss, win, ...) keep it below
// its target, for VARNIX_SOAK_CYCLES settled orders (1,000 unless set). Every VARNIX_SOAK_EVERY
// orders (100 unless set) it prints the program's resident memory, its CPU time per order, the
// maintained journal append's time, the time from one settlement to the next press (after a win
// and after a loss), the windows' worst ping answer, each over the orders since the last line, and
// the journal's and the backup's bytes per order so far. Then Stop, the resident memory just after
// the session's end and once it has settled, the run's peak, the books' bytes per order, the
// journal records' sizes ("cycle_completed" early and late, and where a record's bytes go), and
// every case's checks against the ledger.
//
//   varnix_soak_road                 (VARNIX_SOAK_CYCLES=1000 VARNIX_SOAK_EVERY=100)
//   VARNIX_E2E_LAUNCH_PREFIX="/usr/bin/heaptrack -o /tmp/varnix" varnix_soak_road
//                                    (a heap profile of the program; figures are the program's own)
//
// It is built from the session road's own cases (the same fixture and steps), with its own main
// that runs only the soak unless a --gtest_filter is given.
#define VARNIX_SOAK_PROGRAM
#include "tests/e2e/session_road_test.cpp"

#include <unistd.h>

namespace varnix::e2e {
namespace {

int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

struct ProcessSample {
    double rss_mb = 0;
    double peak_mb = 0;  // the resident memory's high-water mark over the process's life
    double cpu_seconds = 0;
};

// The process's resident memory and its CPU time (user and system) so far, from /proc.
ProcessSample sample_process(pid_t pid) {
    ProcessSample sample;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) sample.rss_mb = std::atof(line.c_str() + 6) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0) sample.peak_mb = std::atof(line.c_str() + 6) / 1024.0;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int index = 3; fields >> field && index <= 15; ++index) {
            if (index == 14 || index == 15) ticks += std::atof(field.c_str());
        }
        sample.cpu_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return sample;
}

// The program's own process: `pid` itself, or under a launch prefix (a profiler) its descendant
// that runs the program's executable.
pid_t program_pid(pid_t pid) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && std::filesystem::equivalent(exe, varnix_executable(), error)) return pid;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child = 0; children >> child;) {
        const pid_t found = program_pid(child);
        if (found > 0) return found;
    }
    return 0;
}

double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The maintained appends' times of the cycles so far, in order, as each "trade_cycle_completed"
// event of the operational log reports its cycle's (a raw look: the log grows to many megabytes).
std::vector<double> append_seconds(const std::filesystem::path& log) {
    static const std::string key = "\"deferred_journal_append_and_maintenance_seconds\": ";
    std::vector<double> found;
    std::ifstream in(log, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"event_type\": \"trade_cycle_completed\"") == std::string::npos) continue;
        const auto at = line.find(key);
        if (at != std::string::npos) found.push_back(std::atof(line.c_str() + at + key.size()));
    }
    return found;
}

// The lines of a growing file that hold a mark, counted as the file grows: each look reads only
// what was appended since the last one. Reading the whole journal twice a second would grow to a
// core's worth of work beside the program by the thousandth order and weigh on what is measured.
class GrowingFileCount {
public:
    GrowingFileCount(std::filesystem::path path, std::string mark) : path_(std::move(path)), mark_(std::move(mark)) {}

    int count() {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return count_;
        in.seekg(static_cast<std::streamoff>(offset_));
        char block[1 << 16];
        while (in.read(block, sizeof block) || in.gcount() > 0) {
            const auto got = static_cast<std::size_t>(in.gcount());
            offset_ += got;
            partial_.append(block, got);
            std::size_t start = 0;
            for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
                count_ += std::string_view(partial_).substr(start, end - start).find(mark_) != std::string_view::npos;
            }
            partial_.erase(0, start);
        }
        return count_;
    }

private:
    std::filesystem::path path_;
    std::string mark_;
    std::uint64_t offset_ = 0;
    std::string partial_;  // the last line, not yet whole
    int count_ = 0;
};

// The bytes the session's books hold: the journal and the session's backups (the backup is
// written once the session is complete, so it is 0 until the end).
struct BookBytes {
    std::uintmax_t journal = 0;
    std::uintmax_t backups = 0;
};

BookBytes book_bytes(const std::filesystem::path& root) {
    BookBytes bytes;
    std::error_code error;
    const auto journal = std::filesystem::file_size(root / "Data" / "trade_journal.jsonl", error);
    if (!error) bytes.journal = journal;
    for (const auto& entry : std::filesystem::directory_iterator(root / "Data" / "Backups", error)) {
        if (entry.path().filename().string().rfind("session-", 0) == 0) bytes.backups += entry.file_size(error);
    }
    return bytes;
}

double kb_per_order(std::uintmax_t bytes, std::size_t orders) {
    return static_cast<double>(bytes) / 1024.0 / static_cast<double>(std::max<std::size_t>(1, orders));
}

// What one journal record's bytes go to: its largest members (and those of its observation
// evidence), each with its share of the line.
void print_breakdown(const char* label, const nlohmann::ordered_json& record, std::size_t bytes) {
    std::printf("  %s: %zu bytes\n", label, bytes);
    const auto largest = [](const nlohmann::ordered_json& object, std::size_t count) {
        std::vector<std::pair<std::size_t, std::string>> sizes;
        for (const auto& [key, value] : object.items()) sizes.emplace_back(value.dump().size(), key);
        std::sort(sizes.rbegin(), sizes.rend());
        if (sizes.size() > count) sizes.resize(count);
        return sizes;
    };
    for (const auto& [size, key] : largest(record, 8)) std::printf("    %-48s %9zu\n", key.c_str(), size);
    const auto evidence = record.find("session_observation_evidence");
    if (evidence == record.end() || !evidence->is_object()) return;
    for (const auto& [size, key] : largest(*evidence, 6)) std::printf("      evidence.%-39s %9zu\n", key.c_str(), size);
    const auto comparisons = evidence->find("price_source_comparison_evidence");
    if (comparisons == evidence->end() || !comparisons->is_object()) return;
    for (const auto& [size, key] : largest(*comparisons, 4)) std::printf("        comparisons.%-34s %9zu\n", key.c_str(), size);
}

// The sizes of the session's journal records: the mean "cycle_completed" of orders 1-10, 11-30 and
// the last 20, whether the record still grows with the session, and where the bytes go.
void print_record_sizes(const std::filesystem::path& journal) {
    std::vector<std::size_t> cycles;
    std::string last_cycle;
    std::map<std::string, std::pair<std::size_t, std::size_t>> by_event;  // count, bytes
    std::string ended;
    std::ifstream in(journal, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        static const std::string key = "\"journal_event\": \"";
        const auto at = line.find(key);
        if (at == std::string::npos) continue;
        const auto end = line.find('"', at + key.size());
        const std::string event = line.substr(at + key.size(), end - at - key.size());
        auto& [count, bytes] = by_event[event];
        ++count;
        bytes += line.size() + 1;
        if (event == "cycle_completed") {
            cycles.push_back(line.size() + 1);
            last_cycle = std::move(line);
        } else if (event == "session_ended") {
            ended = std::move(line);
        }
    }
    const auto mean = [&](std::size_t from, std::size_t to) {
        to = std::min(to, cycles.size());
        if (from >= to) return 0.0;
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(cycles[i]);
        return sum / static_cast<double>(to - from) / 1024.0;
    };
    const double early = mean(10, 30);
    const double late = mean(cycles.size() >= 20 ? cycles.size() - 20 : 0, cycles.size());
    std::printf("journal records:");
    for (const auto& [event, totals] : by_event) {
        std::printf(" %s %zu (%.1f KB each)", event.c_str(), totals.first,
                    static_cast<double>(totals.second) / 1024.0 / static_cast<double>(totals.first));
    }
    std::printf("\n\"cycle_completed\" mean KB: orders 1-10 %.1f, 11-30 %.1f, last 20 %.1f (%.2fx)\n", mean(0, 10),
                early, late, early > 0 ? late / early : 0.0);
    if (!last_cycle.empty()) {
        print_breakdown("last \"cycle_completed\"", nlohmann::ordered_json::parse(last_cycle, nullptr, false),
                        last_cycle.size() + 1);
    }
    if (!ended.empty()) {
        print_breakdown("\"session_ended\"", nlohmann::ordered_json::parse(ended, nullptr, false), ended.size() + 1);
    }
}

class SoakRun : public SessionRoad {
protected:
    // Why a session ended unasked: its end record's reason and the log's last warnings and errors.
    std::string end_story() const {
        std::string story;
        std::ifstream in(road->storage_root() / "Data" / "trade_journal.jsonl", std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"journal_event\": \"session_ended\"") == std::string::npos) continue;
            const auto record = nlohmann::ordered_json::parse(line, nullptr, false);
            if (!record.is_object()) continue;
            for (const char* key : {"stop_reason", "trade_integrity_state", "trade_integrity_reason"}) {
                story += std::string(key) + "=" + record.value(key, nlohmann::ordered_json()).dump() + " ";
            }
        }
        std::vector<std::string> warnings;
        for (const auto& event : road->events()) {
            const std::string level = event.value("level", "");
            if (level == "WARNING" || level == "ERROR") {
                warnings.push_back(event.value("event_type", "?") + " " + event.value("data", nlohmann::ordered_json()).dump());
            }
        }
        const std::size_t from = warnings.size() > 8 ? warnings.size() - 8 : 0;
        for (std::size_t i = from; i < warnings.size(); ++i) story += "| " + warnings[i].substr(0, 400) + " ";
        return story;
    }
};

TEST_F(SoakRun, ThreeSecondOrdersStayFlat) {
    const int cycles = setting("VARNIX_SOAK_CYCLES", 1000);
    const int every = setting("VARNIX_SOAK_EVERY", 100);
    // VARNIX_SOAK_ORDER_SECONDS picks another of the page's frames (60: one-minute orders).
    const int order_seconds = setting("VARNIX_SOAK_ORDER_SECONDS", 3);
    std::string frame;
    for (const auto& offered : short_timeframes()) {
        if (offered.value("seconds", 0) == order_seconds) frame = offered.value("label", "");
    }
    ASSERT_FALSE(frame.empty()) << "the page offers no frame of " << order_seconds << " s";
    Json profile = KELDA_SHORT;
    profile["TIME_PERIOD"] = frame;
    open_road("soak", KELDA, 0, profile, Json{{"durationSeconds", order_seconds}});
    std::vector<std::string> outcomes;
    for (int i = 0; i < cycles + 10; ++i) outcomes.push_back(i % 2 == 0 ? "win" : "loss");
    road->platform().account().script_outcomes(outcomes);
    ASSERT_NO_FATAL_FAILURE(reach_trading_window("soak"));
    ASSERT_NO_FATAL_FAILURE(press_start());
    pid_t pid = 0;
    ASSERT_TRUE(wait_until([&] { return (pid = program_pid(varnix->pid())) > 0; }, seconds(10))) << "no program process";

    std::printf("soak: %d orders of %d s, a line every %d\n", cycles, order_seconds, every);
    // The time from a settlement to the next press has one value after a win and another after a
    // loss, so a window's median of both jumps between the two as the window's count of each moves
    // by one: each is given on its own.
    std::printf("%8s %10s %14s %16s %22s %22s %14s %18s %18s\n", "orders", "RSS MB", "CPU s/order", "append s (med)",
                "after win s (med)", "after loss s (med)", "worst ping ms", "journal KB/order", "backup KB/order");
    std::fflush(stdout);
    ProcessSample last = sample_process(pid);
    std::size_t last_orders = 0;
    std::size_t last_appends = 0;
    const auto per_order_limit = seconds(120 + order_seconds);
    auto last_progress = std::chrono::steady_clock::now();
    GrowingFileCount ended(road->storage_root() / "Data" / "trade_journal.jsonl", "\"journal_event\": \"session_ended\"");
    while (true) {
        std::this_thread::sleep_for(milliseconds(500));
        answer_questions();
        const auto ledger = road->platform().account().ledger();
        std::size_t settled = 0;
        for (const auto& order : ledger) settled += order.outcome ? 1 : 0;
        if (settled > last_orders) last_progress = std::chrono::steady_clock::now();
        ASSERT_LT(std::chrono::steady_clock::now() - last_progress, per_order_limit)
            << "no order settled for two minutes after " << settled;
        ASSERT_EQ(ended.count(), 0)
            << "the session ended by itself after " << settled << " orders: " << end_story();
        if (settled < last_orders + static_cast<std::size_t>(every) && settled < static_cast<std::size_t>(cycles)) {
            continue;
        }
        const ProcessSample now = sample_process(pid);
        std::vector<double> dead_after_win;
        std::vector<double> dead_after_loss;
        for (std::size_t i = last_orders + 1; i < ledger.size() && i < settled; ++i) {
            const auto& before = ledger[i - 1];
            if (!before.settled_at_ms || (before.outcome != "win" && before.outcome != "loss")) continue;
            const double dead = static_cast<double>(ledger[i].arrived_at_ms - *before.settled_at_ms) / 1000.0;
            (before.outcome == "win" ? dead_after_win : dead_after_loss).push_back(dead);
        }
        const auto appends = append_seconds(road->storage_root() / "Logs" / "operational_log.jsonl");
        const std::vector<double> window_appends(appends.begin() + static_cast<std::ptrdiff_t>(std::min(last_appends, appends.size())),
                                                 appends.end());
        const BookBytes books = book_bytes(road->storage_root());
        std::printf("%8zu %10.1f %14.3f %16.4f %22.3f %22.3f %14.0f %18.1f %18.1f\n", settled, now.rss_mb,
                    (now.cpu_seconds - last.cpu_seconds) / static_cast<double>(std::max<std::size_t>(1, settled - last_orders)),
                    median_of(window_appends), median_of(dead_after_win), median_of(dead_after_loss),
                    probe->figures().worst_ms, kb_per_order(books.journal, settled),
                    kb_per_order(books.backups, settled));
        std::fflush(stdout);
        last = now;
        last_orders = settled;
        last_appends = appends.size();
        if (settled >= static_cast<std::size_t>(cycles)) break;
    }
    ASSERT_NO_FATAL_FAILURE(press_stop());
    // The session's end builds its largest record (every price comparison held) and hands its
    // large blocks back afterwards: what stays is read once the memory has stopped moving.
    const ProcessSample stopped = sample_process(pid);
    ProcessSample settled_memory = stopped;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const ProcessSample next = sample_process(pid);
        const bool still = std::abs(next.rss_mb - settled_memory.rss_mb) < 0.5;
        settled_memory = next;
        if (still) break;
    }
    std::printf("after Stop: RSS %.1f MB, %.1f MB once settled; peak of the run %.1f MB\n", stopped.rss_mb,
                settled_memory.rss_mb, settled_memory.peak_mb);
    // The backup is written by the end record's maintenance: waited for, then the books measured.
    wait_until([&] { return book_bytes(road->storage_root()).backups > 0; }, seconds(30));
    const BookBytes books = book_bytes(road->storage_root());
    std::printf("books at the end, %d orders: journal %.1f KB/order (%ju bytes), backup %.1f KB/order (%ju bytes)\n",
                static_cast<int>(last_orders), kb_per_order(books.journal, last_orders), books.journal,
                kb_per_order(books.backups, last_orders), books.backups);
    print_record_sizes(road->storage_root() / "Data" / "trade_journal.jsonl");
    std::fflush(stdout);
    const auto counts = check();
    EXPECT_GE(counts.placed, cycles);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

}  // namespace
}  // namespace varnix::e2e

int main(int argc, char** argv) {
    // Into its private network before any thread exists, as the session road's own main.
    varnix::e2e::g_isolated = varnix::e2e::isolate_network(&varnix::e2e::g_isolation_reason);
    bool filtered = false;
    for (int i = 1; i < argc; ++i) filtered = filtered || std::string(argv[i]).rfind("--gtest_filter", 0) == 0;
    ::testing::InitGoogleTest(&argc, argv);
    if (!filtered) GTEST_FLAG_SET(filter, "SoakRun.*");
    return RUN_ALL_TESTS();
}
