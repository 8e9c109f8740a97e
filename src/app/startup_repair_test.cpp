// The data folder after killed appends, then a start of the real program: the summary document
// and the backups agree with the journal by the time the launcher is up.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json_line.hpp"
#include "foundation/logged_window.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_store.hpp"
#include "journal/session_summary.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::TempFolder;

// Equal as JSON values but for the time each summary was made.
bool same_summary(Json a, Json b) {
    a.erase("updated_at");
    b.erase("updated_at");
    return nlohmann::json(a) == nlohmann::json(b);
}

std::string session_id(int seed, int round, int which) {
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", 0xa0000000u + static_cast<unsigned>(seed),
                  static_cast<unsigned>(round), static_cast<unsigned>(which), 0xfeedu);
    return text;
}

struct Append {
    std::string session;
    Json cycle;
};

// Two sessions interleaved, each from its start to its end with a few orders between.
std::vector<Append> interleaved_sessions(const std::string& first, const std::string& second) {
    std::vector<Append> script;
    for (const std::string& id : {first, second}) {
        script.push_back({id, {{"journal_event", "session_started"}, {"trade_session_id", id}, {"timings", Json::object()}}});
    }
    for (int cycle = 1; cycle <= 3; ++cycle) {
        for (const std::string& id : {first, second}) {
            script.push_back({id,
                              {{"journal_event", "cycle_completed"}, {"trade_session_id", id}, {"cycle_index", cycle},
                               {"trade_id", id.substr(0, 8) + "-" + std::to_string(cycle)}, {"outcome", cycle % 2 ? "win" : "loss"},
                               {"amount", 1.0}, {"payout", 1.85}, {"timings", Json::object()}}});
        }
    }
    for (const std::string& id : {second, first}) {
        script.push_back({id, {{"journal_event", "session_ended"}, {"trade_session_id", id}, {"should_stop", true},
                               {"stop_reason", "target"}, {"timings", Json::object()}}});
    }
    return script;
}

// Runs the script in a child that is killed at the `moment` of its append number `at`: after the
// line is durable, or after the summary was refreshed and before the backup.
void append_until_killed(const fs::path& root, const std::vector<Append>& script, std::size_t at,
                         JournalAppendMoment moment) {
    std::map<std::string, LoggedWindowRecord> windows;
    for (const Append& step : script) windows.try_emplace(step.session, Json{{"trade_session_id", step.session}, {"current_balance", 10.0}});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::size_t number = 0;
        set_journal_append_observer([&](JournalAppendMoment seen, const Json&) {
            if (number == at && seen == moment) ::raise(SIGKILL);
        });
        JournalAppendOptions options;
        options.storage_root = root;
        options.legacy_paths = std::vector<fs::path>{};
        for (; number < script.size(); ++number) {
            append_trade_journal_entry(script[number].cycle, windows.at(script[number].session), options);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

std::vector<Json> log_events(const fs::path& root) {
    std::vector<Json> events;
    for (auto& line : read_json_lines(root / "Logs" / "operational_log.jsonl")) events.push_back(std::move(line.record));
    return events;
}

std::optional<Json> event_of(const std::vector<Json>& events, const std::string& type, std::size_t from = 0) {
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].value("event_type", "") == type) return events[i];
    }
    return std::nullopt;
}

// The real program started on `root` until its launcher is up, then ended as by the system.
// Answers the operational log's events of that run.
std::vector<Json> start_to_the_launcher(const fs::path& root, const fs::path& runtime) {
    const std::size_t before = log_events(root).size();
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::string> environment = {
        "VARNIX_APP_DATA_DIR=" + root.string(), "XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + root.parent_path().string(),
        "QT_QPA_PLATFORM=offscreen", "VARNIX_BROWSER_HEADLESS=1", "LC_ALL=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0",
        "PATH=/usr/bin:/bin"};
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> env;
        for (const auto& text : environment) env.push_back(const_cast<char*>(text.c_str()));
        env.push_back(nullptr);
        const std::string program = VARNIX_EXECUTABLE;
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        const fs::path out = runtime / "varnix.out";
        std::FILE* sink = std::fopen(out.c_str(), "w");
        if (sink != nullptr) {
            ::dup2(::fileno(sink), 1);
            ::dup2(::fileno(sink), 2);
        }
        ::execve(program.c_str(), argv, env.data());
        ::_exit(127);
    }
    std::vector<Json> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        events = log_events(root);
        if (event_of(events, "app_main_started", before) || event_of(events, "app_main_blocked", before)) break;
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(child, SIGTERM);
    int status = 0;
    for (int i = 0; i < 600 && ::waitpid(child, &status, WNOHANG) != child; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (i == 599) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
    }
    return std::vector<Json>(events.begin() + static_cast<std::ptrdiff_t>(std::min(before, events.size())), events.end());
}

struct Disagreement {
    std::size_t sessions = 0;   // sessions with records in the journal
    std::size_t summaries = 0;  // entries missing or not equal to their rebuild
    std::size_t backups = 0;    // ended sessions without a backup that holds their entry and records
};

Disagreement disagreement(const fs::path& root) {
    Disagreement found;
    const auto document = read_json_document(session_summary_path(root));
    const Json sessions = document && document->contains("sessions") ? (*document)["sessions"] : Json::object();
    std::map<std::string, std::vector<Json>> by_session;
    for (Json& record : read_trade_journal_entries(std::nullopt, root)) {
        by_session[record["trade_session_id"].get<std::string>()].push_back(std::move(record));
    }
    found.sessions = by_session.size();
    for (const auto& [id, records] : by_session) {
        const Json rebuilt = build_session_summary(records);
        const bool agrees = sessions.contains(id) && same_summary(sessions[id], rebuilt);
        if (!agrees) ++found.summaries;
        if (rebuilt["is_complete"] != true) continue;
        const auto backup = read_json_document(root / "Data" / "Backups" / ("session-" + id + ".json"));
        const bool kept = backup && agrees && nlohmann::json((*backup)["summary"]) == nlohmann::json(sessions[id]) &&
                          nlohmann::json((*backup)["records"]) == nlohmann::json(Json(records));
        if (!kept) ++found.backups;
    }
    return found;
}

TEST(StartUpRepair, KilledAppendsLeaveNothingBehindOnceTheProgramHasStarted) {
    TempFolder temp;
    const fs::path root = temp / "Varnix";
    testing_support::write_file(root / "Config" / "instruction_config.json", R"({"do_not_show_again": true})");
    using M = JournalAppendMoment;
    for (int seed : {3, 17, 29}) {
        std::mt19937 random(static_cast<unsigned>(seed));
        for (int round = 0; round < 8; ++round) {
            const auto script = interleaved_sessions(session_id(seed, round, 1), session_id(seed, round, 2));
            // Half the kills at a session's end, where nothing later would mend its backup.
            const std::size_t at = random() % 2 ? script.size() - 1 - random() % 2 : random() % script.size();
            append_until_killed(root, script, at, random() % 2 ? M::durable : M::summary_refreshed);
        }
    }
    const Disagreement left = disagreement(root);
    ASSERT_GT(left.summaries, 0u) << "the kills left every summary current: the test proves nothing";
    ASSERT_GT(left.backups, 0u) << "the kills left every backup current: the test proves nothing";

    const std::vector<Json> first = start_to_the_launcher(root, temp / "runtime");
    ASSERT_TRUE(event_of(first, "app_main_started")) << "the program did not reach its launcher";
    const auto repaired = event_of(first, "session_summaries_repaired");
    ASSERT_TRUE(repaired);
    const Disagreement after = disagreement(root);
    EXPECT_EQ(after.summaries, 0u);
    EXPECT_EQ(after.backups, 0u);
    const Json& counts = (*repaired)["data"];
    EXPECT_EQ(counts["summaries_added"].get<std::size_t>() + counts["summaries_refreshed"].get<std::size_t>(), left.summaries);
    EXPECT_EQ(counts["sessions"].get<std::size_t>(), left.sessions);

    // The next start finds nothing to mend and changes nothing.
    const std::string document = testing_support::read_file(session_summary_path(root));
    const std::vector<Json> second = start_to_the_launcher(root, temp / "runtime");
    ASSERT_TRUE(event_of(second, "app_main_started"));
    EXPECT_FALSE(event_of(second, "session_summaries_repaired"));
    EXPECT_EQ(testing_support::read_file(session_summary_path(root)), document);
}

// A FIFO at the check's state and at a backup, and a link to an endless device at the summary
// document: the start neither blocks nor fills its memory; it sets them aside, says so, rebuilds the
// files and reaches its launcher.
TEST(StartUpRepair, FilesThatAreNoDocumentsNeverHoldTheStartUp) {
    TempFolder temp;
    const fs::path root = temp / "Varnix";
    testing_support::write_file(root / "Config" / "instruction_config.json", R"({"do_not_show_again": true})");
    const std::string id = session_id(5, 0, 1);
    append_until_killed(root, interleaved_sessions(id, session_id(5, 0, 2)), 1000, JournalAppendMoment::durable);
    const fs::path backup = root / "Data" / "Backups" / ("session-" + id + ".json");
    ASSERT_TRUE(fs::exists(backup));
    const fs::path state = root / "Data" / "session_files_state.json";
    fs::remove(state);
    fs::remove(backup);
    ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(backup.c_str(), 0600), 0);
    fs::remove(session_summary_path(root));
    fs::create_symlink("/dev/zero", session_summary_path(root));

    const std::vector<Json> events = start_to_the_launcher(root, temp / "runtime");
    ASSERT_TRUE(event_of(events, "app_main_started")) << "the program did not reach its launcher";
    std::set<std::string> set_aside;
    for (const Json& event : events) {
        if (event.value("event_type", "") == "session_file_refused") set_aside.insert(event["data"]["file"].get<std::string>());
    }
    EXPECT_EQ(set_aside, (std::set<std::string>{state.string(), backup.string(), session_summary_path(root).string()}));
    EXPECT_FALSE(event_of(events, "session_summaries_repair_failed"));
    EXPECT_EQ(disagreement(root).summaries, 0u);
    // The backup written again from the journal (the other keeps its summary of an earlier moment).
    const auto rebuilt = read_json_document(backup);
    ASSERT_TRUE(rebuilt && rebuilt->contains("records"));
    EXPECT_EQ((*rebuilt)["records"].size(), read_trade_journal_entries(id, root).size());
    for (const fs::path& file : {state, backup, session_summary_path(root)}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    }
}

}  // namespace
}  // namespace varnix
