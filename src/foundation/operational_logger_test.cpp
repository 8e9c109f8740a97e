/*
 * Runs the event writer against a throwaway storage root and checks two views of each write: the
 * record handed back to the caller and the line that reached the file. The fixture pins the
 * environment variables the record draws on, so expected values depend on the test and not on the
 * shell that started it. Cases move from the plain application event, through window, identity,
 * payload, start-up and snapshot data, to targets that cannot be written. The last two put several
 * threads on the log and check that lines stay whole and that the shared write lock holds an
 * append back.
 */
#include "foundation/operational_logger.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/app_paths.hpp"
#include "foundation/build_metadata.hpp"
#include "foundation/json_line.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/time_text.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// The macro gives this enum a text form, so it enters a payload as "put", while StepCount below
// has no mapping and goes in as its integer, 3. The macro must stay in the enum's own namespace,
// where the JSON library finds its conversion functions by argument lookup.
enum class Direction { call, put };
NLOHMANN_JSON_SERIALIZE_ENUM(Direction, {{Direction::call, "call"}, {Direction::put, "put"}})
enum StepCount { three = 3 };

// Members are initialised in declaration order, so temp must stay above root, which builds its
// path from it. The values chosen for the process and for the window differ (version 3.1.4 against
// 7.0), which lets a test tell which source a key was filled from.
class OperationalLogTest : public ::testing::Test {
protected:
    // Spelled out by hand instead of asking the path helpers, so a change in where the default
    // target lands fails these tests. Neither root nor Logs is created here: the first write has
    // to make them.
    fs::path log_file() const { return temp / "root" / "Logs" / "operational_log.jsonl"; }

    // Gives the raw bytes, for checks on escapes, key order and line ends that would no longer be
    // visible after parsing.
    std::string content(const fs::path& file) const { return testing_support::read_file(file); }
    std::vector<JsonLine> lines() const { return read_json_lines(log_file()); }
    // Records compare by content; a line read back has its keys sorted.
    static std::string sorted(const ordered_json& record) { return json_line(record); }

    // A window holding every identity attribute, bound to its Session Run.
    LoggedWindowRecord window() const {
        // The window's own session_run_id, "run-copy", deliberately differs from the run's
        // "run-1", so a test can see which one was written. The run is bound to "s1", the same id
        // as trade_session_id; that match is what lets session_run_sequence appear as 3.
        return LoggedWindowRecord(ordered_json{{"app_version", "7.0"},
                                               {"bot_plan", "kelda"},
                                               {"bot_type", "demo"},
                                               {"trade_session_id", "s1"},
                                               {"session_run_id", "run-copy"},
                                               {"session_run_sequence", 3},
                                               {"session_started_at", "2025-01-31T09:15:02+00:00"},
                                               {"session_ended_at", nullptr},
                                               {"session_state", "active"}},
                                  SessionRunIdentity{"run-1", "s1"});
    }

    TempFolder temp;
    ScopedEnv root{"VARNIX_APP_DATA_DIR", (temp / "root").string()};
    // No value for the plan, version and type variables: the fourteen-key test expects bot_plan
    // and bot_type to be null, which a value inherited from the shell would break. Tests that need
    // a value declare a further ScopedEnv of their own.
    ScopedEnv plan{"BOT_PLAN", std::nullopt};
    ScopedEnv version{"BOT_VERSION", std::nullopt};
    ScopedEnv type{"BOT_TYPE", std::nullopt};
    ScopedEnv app_version{"VARNIX_VERSION", "3.1.4"};
};

TEST_F(OperationalLogTest, AnEventWithoutAWindowIsOneLineOfFourteenKeys) {
    const ordered_json record = log_app_event("runtime_started", "app");
    // An ASSERT, because the lookups below would be misleading on a record of the wrong shape; the
    // dump shows which key is missing or extra.
    ASSERT_EQ(record.size(), 14u) << record.dump();
    EXPECT_EQ(record["event_type"], "runtime_started");
    EXPECT_EQ(record["phase"], "app");
    EXPECT_EQ(record["level"], "INFO");
    EXPECT_EQ(record["app_version"], "3.1.4");
    EXPECT_EQ(record["run_id"], RUN_ID);
    EXPECT_EQ(RUN_ID, RUNTIME.runtime_id);
    EXPECT_EQ(record["runtime_id"], RUNTIME.runtime_id);
    EXPECT_EQ(record["runtime_started_at"], RUNTIME.runtime_started_at);
    EXPECT_EQ(record["lifecycle_schema_version"], 2);
    EXPECT_TRUE(record["runtime_ended_at"].is_null());
    EXPECT_TRUE(record["bot_plan"].is_null());
    EXPECT_TRUE(record["bot_type"].is_null());
    // An unnamed thread is expected as an empty string, not as null, unlike the other missing
    // values in this record.
    EXPECT_EQ(record["thread"], ordered_json(current_thread_name().value_or("")));
    EXPECT_EQ(record["data"], ordered_json::object());
    EXPECT_TRUE(parse_iso_datetime(record["timestamp"].get<std::string>()));

    // The line is the record in the shared line format, then a line end.
    EXPECT_EQ(content(log_file()), json_line(record) + "\n");
    const auto read = lines();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(sorted(read[0].record), sorted(record));
}

TEST_F(OperationalLogTest, DefaultsAndEmptyPayloadsGiveAnEmptyDataObject) {
    const ordered_json plain = log_app_event("a");
    EXPECT_TRUE(plain["phase"].is_null());
    // An empty array counts as an empty payload too and turns into {}, so readers can look up keys
    // in data without checking its type first.
    for (const ordered_json& empty : {ordered_json(nullptr), ordered_json::object(), ordered_json::array()}) {
        EXPECT_EQ(log_app_event("b", std::nullopt, empty)["data"], ordered_json::object());
    }
    EXPECT_EQ(log_app_event("c", "p", {{"k", 1}}, "WARNING")["level"], "WARNING");
    // One plain event, three from the loop and one warning make five: an event with an empty
    // payload still gets its line.
    EXPECT_EQ(lines().size(), 5u);
}

TEST_F(OperationalLogTest, AWindowAddsItsSixSessionKeysForTwenty) {
    const LoggedWindowRecord gui = window();
    const ordered_json record = write_operational_event("session_started", "session", nullptr, &gui);
    ASSERT_EQ(record.size(), 20u) << record.dump();
    EXPECT_EQ(record["app_version"], "7.0");
    EXPECT_EQ(record["bot_plan"], "kelda");
    EXPECT_EQ(record["bot_type"], "demo");
    EXPECT_EQ(record["trade_session_id"], "s1");
    EXPECT_EQ(record["session_run_id"], "run-1") << "the run's own id wins over the window's copy";
    EXPECT_EQ(record["session_run_sequence"], 3);
    EXPECT_EQ(record["session_started_at"], "2025-01-31T09:15:02+00:00");
    EXPECT_TRUE(record["session_ended_at"].is_null());
    EXPECT_EQ(record["session_state"], "active");
    EXPECT_EQ(sorted(lines().at(0).record), sorted(record));
}

// The run id and the sequence follow different rules. The id comes from the run whenever there is
// one, and otherwise from the window's copy. The sequence is written just when the run is bound to
// the same, non-empty session as the window: "s1" with "s1" gives 3, "s1" with "s2" gives null. In
// the last case both ids are equal but empty, and that still does not count as bound.
TEST_F(OperationalLogTest, SessionRunKeysFollowTheRunsBinding) {
    struct Case {
        const char* name;
        ordered_json trade_session_id;
        std::optional<SessionRunIdentity> run;
        ordered_json expected_run_id;
        ordered_json expected_sequence;
    } cases[] = {
        {"bound to the run", "s1", SessionRunIdentity{"run-1", "s1"}, "run-1", 3},
        {"the run has moved on", "s1", SessionRunIdentity{"run-1", "s2"}, "run-1", nullptr},
        {"the run has bound nothing", "s1", SessionRunIdentity{"run-1", std::nullopt}, "run-1", nullptr},
        {"no run: the window's copy", "s1", std::nullopt, "run-copy", nullptr},
        {"between sessions", nullptr, SessionRunIdentity{"run-1", "s1"}, "run-1", nullptr},
        {"empty session id", "", SessionRunIdentity{"run-1", ""}, "run-1", nullptr},
    };
    for (const Case& c : cases) {
        // A fresh window for each case, so the attribute and run changed below do not carry over
        // into the next one.
        LoggedWindowRecord gui = window();
        gui.attributes["trade_session_id"] = c.trade_session_id;
        gui.session_run = c.run;
        const ordered_json record = write_operational_event("e", std::nullopt, nullptr, &gui);
        EXPECT_EQ(record["session_run_id"], c.expected_run_id) << c.name;
        EXPECT_EQ(record["session_run_sequence"], c.expected_sequence) << c.name;
    }
}

TEST_F(OperationalLogTest, AWindowLackingAttributesKeepsTheProcessValuesAndNullsTheRest) {
    ScopedEnv plan_env("BOT_PLAN", "sova");
    ScopedEnv type_env("BOT_TYPE", "real");
    // Handed to the window by address, so it is declared first and outlives the window. Its
    // runtime id replaces the process's in the record, while run_id is not affected by it.
    RuntimeIdentity own;
    const LoggedWindowRecord bare(ordered_json::object(), std::nullopt, &own);
    const ordered_json record = write_operational_event("e", std::nullopt, nullptr, &bare);
    ASSERT_EQ(record.size(), 20u);
    EXPECT_EQ(record["app_version"], "3.1.4");
    EXPECT_EQ(record["bot_plan"], "sova");
    EXPECT_EQ(record["bot_type"], "real");
    EXPECT_EQ(record["runtime_id"], own.runtime_id) << "the window's runtime identity";
    EXPECT_EQ(record["run_id"], RUN_ID) << "run_id stays the process's";
    for (const char* key : {"trade_session_id", "session_run_id", "session_run_sequence", "session_started_at",
                            "session_ended_at", "session_state"}) {
        EXPECT_TRUE(record[key].is_null()) << key;
    }
}

// An empty BOT_PLAN is treated like an unset one: "" with BOT_VERSION "Kelda" gives "Kelda", in
// the letter case it was set with. With neither holding text the key is null.
TEST_F(OperationalLogTest, BotPlanFallsBackToBotVersionAndAWindowsNullReplacesBoth) {
    struct Case {
        std::optional<std::string> bot_plan;
        std::optional<std::string> bot_version;
        ordered_json expected;
    } cases[] = {
        {"zimra", "Kelda", "zimra"},
        {"", "Kelda", "Kelda"},
        {std::nullopt, "Kelda", "Kelda"},
        {"", std::nullopt, nullptr},
        {std::nullopt, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        ScopedEnv plan_env("BOT_PLAN", c.bot_plan);
        ScopedEnv version_env("BOT_VERSION", c.bot_version);
        EXPECT_EQ(log_app_event("e")["bot_plan"], c.expected) << c.bot_plan.value_or("<unset>");

        LoggedWindowRecord gui;
        // An attribute that is present but null differs from one that is absent. Absent keeps the
        // process value, as the test before shows; present null overwrites it, even when BOT_PLAN
        // is "zimra".
        gui.attributes["bot_plan"] = nullptr;
        EXPECT_TRUE(write_operational_event("e", std::nullopt, nullptr, &gui)["bot_plan"].is_null());
    }
}

TEST_F(OperationalLogTest, TheIdentityContextIsLaidOverEverythingButData) {
    const LoggedWindowRecord gui = window();
    // Three of these keys replace existing ones, cycle_index is new, and "data" must be ignored so
    // that an identity cannot wipe out the payload. The count therefore goes from 20 to 21.
    const ordered_json identity = {{"trade_session_id", "s-override"},
                                   {"runtime_id", "r-override"},
                                   {"session_run_sequence", 9},
                                   {"cycle_index", 4},
                                   {"data", "not data"}};
    const ordered_json record =
        write_operational_event("e", std::nullopt, {{"k", "v"}}, &gui, "INFO", std::nullopt, identity);
    EXPECT_EQ(record["trade_session_id"], "s-override");
    EXPECT_EQ(record["runtime_id"], "r-override");
    EXPECT_EQ(record["session_run_sequence"], 9);
    EXPECT_EQ(record["cycle_index"], 4);
    EXPECT_EQ(record["data"], (ordered_json{{"k", "v"}}));
    EXPECT_EQ(record.size(), 21u);

    const ordered_json no_window = write_operational_event("e", std::nullopt, nullptr, nullptr, "INFO",
                                                           std::nullopt, {{"runtime_id", "r2"}});
    EXPECT_EQ(no_window["runtime_id"], "r2");
    // Still fourteen, because runtime_id is already a key of the record without a window and is
    // replaced in place.
    EXPECT_EQ(no_window.size(), 14u);
}

TEST_F(OperationalLogTest, PayloadValuesAreWrittenInTheirJsonForms) {
    const ordered_json data = {
        {"assets", std::set<std::string>{"EUR/USD", "AUD/CAD", "BTC"}},
        {"direction", Direction::put},
        {"steps", three},
        {"stake", "12.50"},  // a decimal amount travels as its text
        {"note", "caf\xC3\xA9 \xF0\x9F\x93\x88"},
        {"ratio", 100.0},
        {"nested", {{"z", 1}, {"a", {1.5, nullptr, true}}}},
    };
    log_app_event("payload", std::nullopt, data);
    // The raw line is searched, since parsing it would undo the escapes and hide the spacing and
    // the sorted keys. The set is already in order when it becomes an array, and the nested
    // object's "z" and "a" come out as "a", "z".
    const std::string line = content(log_file());
    EXPECT_NE(line.find(R"("assets": ["AUD/CAD", "BTC", "EUR/USD"])"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("direction": "put")"), std::string::npos);
    EXPECT_NE(line.find(R"("steps": 3)"), std::string::npos);
    EXPECT_NE(line.find(R"("stake": "12.50")"), std::string::npos);
    // JSON escapes hold 16 bits, so the accented letter needs one and the last character, four
    // bytes in UTF-8, needs a surrogate pair. Reading the line back at the end of the test must
    // join that pair into the same bytes.
    EXPECT_NE(line.find(R"("note": "caf\u00e9 \ud83d\udcc8")"), std::string::npos);
    // A whole-valued float keeps its ".0", so a reader can still tell it from an integer.
    EXPECT_NE(line.find(R"("ratio": 100.0)"), std::string::npos);
    EXPECT_NE(line.find(R"("nested": {"a": [1.5, null, true], "z": 1})"), std::string::npos);
    for (char c : line) {
        // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the
        // comparison; the cast makes it 195, which fails as it should.
        EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "every line is pure ASCII";
    }
    EXPECT_EQ(lines().at(0).record["data"]["note"], "caf\xC3\xA9 \xF0\x9F\x93\x88");
}

TEST_F(OperationalLogTest, StartupEventsCarryTheControllersFieldsUnderTheCallersKeys) {
    // The fields are filled by position: bot_type, plan, startup_state. Comparing ordered_json
    // objects also compares key order, so the expected data shows that a caller's key replaces the
    // value where it stands and that new keys such as attempt go to the end.
    const ordered_json full = log_startup_event({"Kelda", "kelda", "network_check"}, "network_check_started",
                                                "startup", {{"startup_state", "caller wins"}, {"attempt", 1}});
    EXPECT_EQ(full["data"], (ordered_json{{"bot_type", "Kelda"},
                                          {"plan", "kelda"},
                                          {"startup_state", "caller wins"},
                                          {"attempt", 1}}));
    // Absent fields still leave their three keys in data, as null, so start-up events have the
    // same base shape whatever the controller offers.
    const ordered_json bare = log_startup_event({}, "e");
    EXPECT_EQ(bare["data"], (ordered_json{{"bot_type", nullptr}, {"plan", nullptr}, {"startup_state", nullptr}}));
    EXPECT_EQ(bare.size(), 14u);
}

TEST_F(OperationalLogTest, TheRuntimeSnapshotCopiesTwentyNineAttributesWithMoneyAsNumbers) {
    EXPECT_EQ(build_runtime_snapshot(nullptr), ordered_json::object());

    // Mixed forms on purpose: number text, text with spaces around it, an integer, a float,
    // unreadable text and null. Those under money and rate keys should end as floats where they
    // can be read and otherwise pass through unchanged.
    LoggedWindowRecord gui = window();
    gui.attributes.update(ordered_json{{"balance", "1234.50"},
                                       {"current_balance", 100},
                                       {"trade_amount", " 2.5 "},
                                       {"trade_percent", 0.92},
                                       {"target_profit", "not a number"},
                                       {"trade_capital", nullptr},
                                       {"time_period", "M1"},
                                       {"martingale_steps", 2},
                                       {"num_losses", "3"},
                                       {"is_running", true}});
    const ordered_json snapshot = build_runtime_snapshot(&gui);
    ASSERT_EQ(snapshot.size(), 29u);
    // The snapshot keeps insertion order, so its first and last keys pin the ends of the attribute
    // list. Once in the log file the keys are sorted instead.
    EXPECT_EQ(snapshot.begin().key(), "balance");
    EXPECT_EQ((--snapshot.end()).key(), "is_auto_stopped");
    EXPECT_EQ(snapshot["balance"], 1234.5);
    EXPECT_TRUE(snapshot["balance"].is_number_float());
    // The type is checked apart from the value because the JSON library treats 100 and 100.0 as
    // equal; without this line a value left as an integer would go unnoticed.
    EXPECT_TRUE(snapshot["current_balance"].is_number_float());
    EXPECT_EQ(snapshot["trade_amount"], 2.5);
    EXPECT_EQ(snapshot["trade_percent"], 0.92);
    EXPECT_EQ(snapshot["target_profit"], "not a number");
    EXPECT_TRUE(snapshot["trade_capital"].is_null());
    EXPECT_TRUE(snapshot["starting_balance"].is_null()) << "missing attributes are null";
    EXPECT_EQ(snapshot["time_period"], "M1");
    EXPECT_TRUE(snapshot["martingale_steps"].is_number_integer()) << "counts are copied as they are";
    // Conversion goes by key and not by what the value looks like: num_losses is not a money key,
    // so "3" stays text, whereas "1234.50" under balance became 1234.5.
    EXPECT_EQ(snapshot["num_losses"], "3");
    EXPECT_EQ(snapshot["is_running"], true);

    const ordered_json record = log_trade_session_event(gui, "trade_session_started", "session",
                                                        {{"snapshot", "caller wins"}, {"extra", 1}});
    // A caller's "snapshot" replaces the built one as a whole; the two are not merged.
    EXPECT_EQ(record["data"], (ordered_json{{"snapshot", "caller wins"}, {"extra", 1}}));
    const ordered_json plain = log_trade_session_event(gui, "e");
    EXPECT_EQ(plain["data"]["snapshot"], snapshot);
    EXPECT_EQ(plain.size(), 20u);
}

TEST_F(OperationalLogTest, TradeSessionEventsGoToTheGivenFileUnderTheGivenIdentity) {
    // Neither folder on this path exists yet, so the writer must create the missing parents of an
    // explicit target as well.
    const fs::path elsewhere = temp / "other" / "deeper" / "events.jsonl";
    const ordered_json record = log_trade_session_event(window(), "e", std::nullopt, nullptr, "ERROR", elsewhere,
                                                        {{"trade_session_id", "s9"}});
    EXPECT_EQ(record["trade_session_id"], "s9");
    // An explicit path replaces the default log and does not add a second copy there.
    EXPECT_FALSE(fs::exists(log_file()));
    const auto written = read_json_lines(elsewhere);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(sorted(written[0].record), sorted(record));
}

TEST_F(OperationalLogTest, TheEnvironmentEventDescribesThisProcess) {
    const ordered_json record = log_environment();
    EXPECT_EQ(record["event_type"], "app_environment");
    EXPECT_EQ(record["phase"], "startup");
    const ordered_json& data = record["data"];
    EXPECT_EQ(data.size(), 4u);
    EXPECT_EQ(data["platform"], operating_system_description());
    EXPECT_EQ(data["cxx_runtime"], language_runtime_version());
    EXPECT_EQ(data["process_id"], current_process_id());
    // Checked separately because an equal floating-point value would pass the comparison above.
    EXPECT_TRUE(data["process_id"].is_number_integer());
    // The expected value is read after the event was written, so nothing in between may change the
    // working directory.
    EXPECT_EQ(data["cwd"], fs::current_path().string());
}

// Three different obstacles, one expected outcome: no exception, the full record returned and one
// warning line. The first fails because a folder would have to be made below a regular file, the
// second because the parent is itself a regular file, the third because a folder cannot be opened
// for appending.
TEST_F(OperationalLogTest, AnUnwritableTargetDropsTheEventWithAWarningAndReturnsTheRecord) {
    std::ofstream(temp / "plain_file") << "x";
    fs::create_directories(temp / "a_folder");
    struct Case {
        const char* name;
        fs::path target;
    } cases[] = {
        {"its folder cannot be created", temp / "plain_file" / "Logs" / "operational_log.jsonl"},
        {"its parent is a regular file", temp / "plain_file" / "operational_log.jsonl"},
        {"it is a folder", temp / "a_folder"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        // Declared outside the macro, which puts its statement in a block of its own; the record
        // is needed after it.
        ordered_json record;
        EXPECT_NO_THROW(record = write_operational_event("dropped", "p", {{"k", 1}}, nullptr, "INFO", c.target))
            << c.name;
        const std::string warning = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(record["event_type"], "dropped") << c.name;
        EXPECT_EQ(record["data"], (ordered_json{{"k", 1}}));
        // Searching backwards from position 0 can match just at the start, so this is a prefix
        // test. The reason after the last colon comes from the failure itself and is left out of
        // the comparison.
        EXPECT_EQ(warning.rfind("Failed to write operational log entry at " + c.target.string() + ": ", 0), 0u)
            << c.name << ": " << warning;
        EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
    }
    // The obstacles must survive: the writer may not remove or overwrite what stands in its way to
    // get the event out.
    EXPECT_TRUE(fs::is_directory(temp / "a_folder"));
    EXPECT_EQ(content(temp / "plain_file"), "x");
}

TEST_F(OperationalLogTest, AStorageRootThatCannotBeMadeDropsTheEventWithAWarning) {
    std::ofstream(temp / "plain_file") << "x";
    // Takes the place of the fixture's root for this test. Its parent is a regular file, so
    // neither the root nor Logs can be made, and no target is passed: the failure arises on the
    // default path, and the caller must still get the record and no exception.
    ScopedEnv blocked("VARNIX_APP_DATA_DIR", (temp / "plain_file" / "root").string());
    ::testing::internal::CaptureStderr();
    ordered_json record;
    EXPECT_NO_THROW(record = log_app_event("e"));
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(record["event_type"], "e");
    const auto target = temp / "plain_file" / "root" / "Logs" / "operational_log.jsonl";
    EXPECT_EQ(warning.rfind("Failed to write operational log entry at " + target.string() + ": ", 0), 0u) << warning;
    EXPECT_EQ(content(temp / "plain_file"), "x");
}

TEST_F(OperationalLogTest, ConcurrentWritersNeverInterleaveTheirLines) {
    constexpr int threads = 8;
    constexpr int events_per_thread = 150;
    // The writers spin on this flag until all eight have been started, so the first does not
    // finish before the last begins and the appends really compete.
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the flag is
        // captured by reference, so the writers see it turn true.
        writers.emplace_back([&, t] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < events_per_thread; ++i) {
                // Lines from a few dozen bytes to beyond a pipe buffer, so an unlocked append would tear.
                const std::string filler(static_cast<std::size_t>((i * 977 + t * 131) % 9000), 'a' + t);
                log_app_event("concurrent", std::nullopt, {{"thread", t}, {"index", i}, {"filler", filler}});
            }
        });
    }
    go = true;
    for (auto& writer : writers) {
        // Joining before the file is read guarantees that each append has finished and that the
        // line count is final.
        writer.join();
    }
    const std::string text = content(log_file());
    std::size_t line_count = std::count(text.begin(), text.end(), '\n');
    // 8 threads with 150 events each should give 1200 line ends. A line feed inside a record is
    // written as an escape, so the raw count equals the number of events.
    EXPECT_EQ(line_count, static_cast<std::size_t>(threads * events_per_thread));
    std::map<int, int> next_index;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        ordered_json record;
        ASSERT_NO_THROW(record = parse_json_lenient(line)) << line.substr(0, 200);
        const int t = record["data"]["thread"];
        const int i = record["data"]["index"];
        // The map starts a thread it has not seen at 0, and the counter moves on with each line. A
        // lost, repeated or swapped line therefore shows up as a mismatch, while lines of
        // different threads may alternate freely.
        EXPECT_EQ(i, next_index[t]++) << "each thread's events keep their order";
        const std::string filler = record["data"]["filler"];
        // Each thread fills with its own letter, 'a' for thread 0 up to 'h' for thread 7, so a
        // foreign letter means two writes were mixed. An empty filler, as thread 0 writes at index
        // 0, also gives npos and passes.
        EXPECT_EQ(filler.find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
    }
    EXPECT_EQ(next_index.size(), static_cast<std::size_t>(threads));
}

TEST_F(OperationalLogTest, TheWriteLockHoldsBackEveryAppend) {
    log_app_event("before");
    std::atomic<bool> written{false};
    // Declared outside the block because the thread has to outlive the lock: it can finish only
    // after the guard is gone.
    std::thread writer;
    {
        // The lock is plain, not recursive, so logging an event from this thread inside the block
        // would deadlock. Reading the file through lines() does not take it.
        std::lock_guard hold(operational_log_write_lock());
        writer = std::thread([&] {
            log_app_event("while_held");
            written = true;
        });
        // Gives the writer time to start and reach the lock. Were the append not guarded, it would
        // normally be done well within this wait, and both checks below would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(written);
        EXPECT_EQ(lines().size(), 1u) << "no line lands while an importer holds the lock";
    }
    // Must come after the block: joining while the guard is held would wait forever for a thread
    // that is itself waiting for the lock. Afterwards the held-back event is there as the second
    // line, delayed but not dropped.
    writer.join();
    EXPECT_EQ(lines().size(), 2u);
}

}  // namespace
}  // namespace varnix
