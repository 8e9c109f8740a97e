// A data folder the size a year of daily trading leaves, and what it costs, each figure beside its
// floor measured in the same run:
//   - start to the launcher ("runtime_started" -> "app_main_started" of the real program) on the
//     full folder, the first time after its journal passed the cap and at every later start,
//     beside the same start on an empty folder (goals <= 2x; <= 5 s with progress shown);
//   - a maintained journal append of a cycle, the "session_ended" append to durable (and with its
//     summary and backup), and the "session_started" append the Start makes before its worker
//     runs, on the full folder beside the same on a small one (goal <= 1.2x), and where those
//     appends spend their time: the journal line written and synced, the rest of the upkeep, the
//     summary document read back, its text formed, and written, synced and moved over, the backup;
//   - the evidence tool (--scope latest_session, full and summary level) beside a plain read of
//     the files it reads, and its peak memory above the floor of any run of it beside the largest
//     session's records (goals <= 1.5x and <= 2x), and its whole peak beside the session's journal
//     lines and backup (goal <= 2x); the newest session is a long one (500 cycles) whose records
//     are of the size real ones are, with a real end record and a backup;
//   - the journal's bytes per trade and per hour of a session, and how long until the cap.
// The folder: the journal just under its 256 MiB cap (a year of sessions of 20 orders), the
// operational log at 100 MiB, 2,920 sessions in the summary file, 100 session backups, 100,000
// rows in the historical store and 50 MiB of retention archives. Needs the varnix and
// varnix-evidence programs built beside it (build/<type>/src/app, src/evidence).
//
//   data_folder_scale [--keep DIR] [--evidence-only]
//     --keep DIR        keep the folders in DIR instead of a temporary one
//     --evidence-only   only the evidence tool's figures; with --keep, on the folder kept there
//                       (built when missing), so the tool can be measured again alone
#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/marketarchive/historical_store.hpp"
#include "foundation/data_retention.hpp"
#include "foundation/json_line.hpp"
#include "foundation/logged_window.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_record.hpp"
#include "journal/journal_store.hpp"
#include "journal/session_files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kJournalCap = 268435456;
constexpr int kOrdersPerSession = 20;
constexpr const char* kTemplateSession = "00000000000000000000000000000000";
// Every time a template record holds; replaced by the session's own time, same length.
constexpr const char* kTemplateTime = "2000-01-01T00:00:00";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- records ----

Json observations(int count, double from) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"balance", from + 0.01 * i},
                        {"monotonic", 5000.0 + 0.25 * i},
                        {"observed_at", "2000-01-01T00:00:00.250000+00:00"},
                        {"source", "finance_row"},
                        {"trusted", i % 3 != 0}});
    }
    return list;
}

Json trace(int count) {
    Json samples = Json::array();
    for (int i = 0; i < count; ++i) {
        samples.push_back({{"price", 1.085 + 0.0001 * std::sin(i * 0.37)},
                           {"local_time", 5000.0 + 0.05 * i},
                           {"market_meter", 55.0},
                           {"chart_symbol", "EUR/USD OTC"},
                           {"price_source", "chart_quote"},
                           {"price_text", "1.08512"}});
    }
    return {{"quality", "good"}, {"usable", true}, {"sample_count", count}, {"samples", std::move(samples)}};
}

// A cycle of one order, smaller than the trading loop records it (the year's sessions; the long
// newest session is written at the real size, below).
Json order_cycle(int index, const char* event, bool win) {
    Json identity = {{"trade_id", "T" + std::to_string(index)}, {"asset", "EUR/USD OTC"}, {"direction", "call"},
                     {"stake", 1.0}, {"payout_percentage", 92}, {"submitted_at", "2000-01-01T00:00:00+00:00"}};
    Json cycle = {{"journal_event", event},
                  {"trade_session_id", kTemplateSession},
                  {"cycle_index", index},
                  {"submitted_trade_identity", identity},
                  {"timings", {{"place_trade", 0.238}}}};
    if (std::string_view(event) == "cycle_completed") {
        cycle["outcome"] = win ? "win" : "loss";
        cycle["trade_result_payout"] = win ? 1.92 : 0.0;
        cycle["balance_observations"] = observations(120, 999.0);
        cycle["balance_reconciliation_observations"] = observations(60, 1000.0);
        cycle["price_trace"] = trace(1100);
        cycle["session_observation_evidence"] = {{"observations", observations(20, 1.0)}};
    }
    return cycle;
}

const varnix::LoggedWindowRecord& window() {
    static const varnix::LoggedWindowRecord gui(Json{{"trade_session_id", kTemplateSession},
                                                     {"current_balance", 1000.92},
                                                     {"trade_style", "Oscillate"},
                                                     {"target_profit", 10.0}});
    return gui;
}

const varnix::JournalClock& template_clock() {
    static const varnix::JournalClock clock = [] {
        return *varnix::parse_iso_datetime(std::string(kTemplateTime) + "+00:00");
    };
    return clock;
}

std::string record_line(const Json& cycle) {
    return varnix::_journal_line(varnix::build_trade_journal_entry(cycle, window(), template_clock()));
}

// One session's journal lines, in the order the program writes them.
struct SessionTemplate {
    std::vector<std::string> lines;
    std::uint64_t bytes = 0;
    std::uint64_t order_bytes = 0;  // the two records of one order
};

const SessionTemplate& session_template() {
    static const SessionTemplate made = [] {
        SessionTemplate t;
        t.lines.push_back(record_line({{"journal_event", "session_started"}, {"trade_session_id", kTemplateSession}}));
        for (int i = 1; i <= kOrdersPerSession; ++i) {
            t.lines.push_back(record_line(order_cycle(i, "trade_submitted", i % 2 == 0)));
            t.lines.push_back(record_line(order_cycle(i, "cycle_completed", i % 2 == 0)));
            if (i == 1) t.order_bytes = t.lines[1].size() + t.lines[2].size();
        }
        Json end = {{"journal_event", "session_ended"}, {"trade_session_id", kTemplateSession},
                    {"should_stop", true}, {"stop_reason", "target_reached"},
                    {"session_observation_evidence", {{"observations", observations(600, 1.0)}}}};
        t.lines.push_back(record_line(end));
        for (const auto& line : t.lines) t.bytes += line.size();
        return t;
    }();
    return made;
}

std::string session_id(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "%032x", n + 1);
    return id;
}

// "2026-MM-DDTHH:MM:SS" for day `day` back from `today` (0 is today), at hour `hour`.
std::string time_text(std::chrono::sys_days today, int day, int hour) {
    std::chrono::sys_days when = today - std::chrono::days(day);
    // Nothing is dated after the folder is made, so its long session, stamped with the time of
    // its making, is the newest whatever the hour of the run.
    if (when + std::chrono::hours(hour) > std::chrono::system_clock::now()) when -= std::chrono::days(1);
    const std::chrono::year_month_day date{when};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:00:00", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), hour);
    return text;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string session_text(int n, const std::string& when) {
    std::string text;
    text.reserve(session_template().bytes);
    for (std::string line : session_template().lines) {
        replace_all(line, kTemplateSession, session_id(n));
        replace_all(line, kTemplateTime, when);
        text += line;
    }
    return text;
}

// ---- the folders ----

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::chrono::sys_days today() { return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()); }

// Sessions back from today, newest last, until `bytes` of journal; returns how many.
int write_journal(const fs::path& path, std::uint64_t bytes) {
    const int count = static_cast<int>(bytes / session_template().bytes);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (int n = 0; n < count; ++n) {
        const int back = (count - 1 - n) * 365 / std::max(count, 1);
        out << session_text(n, time_text(today(), back, 8 + n % 10));
    }
    return count;
}

void write_operational_log(const fs::path& path, std::uint64_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::string pad(900, 'x');
    std::uint64_t written = 0;
    for (int i = 0; written < bytes; ++i) {
        const std::string line = varnix::json_line(Json{{"timestamp", time_text(today(), 80 - i * 80 / 120000, 9) + "+00:00"},
                                                        {"level", "INFO"},
                                                        {"event_type", "trade_cycle_phase"},
                                                        {"data", {{"i", i}, {"pad", pad}}}}) +
                                 "\n";
        out << line;
        written += line.size();
    }
}

void write_summaries(const fs::path& root, int sessions) {
    Json document = {{"schema_version", 1}, {"sessions", Json::object()}};
    for (int n = 0; n < sessions; ++n) {
        const std::string ended = time_text(today(), (sessions - 1 - n) * 729 / sessions, 12) + "+00:00";
        Json summary = Json::object();
        for (const char* key : {"app_version", "bot_plan", "bot_type", "run_id", "runtime_id", "stop_reason"}) {
            summary[key] = "value-of-" + std::string(key);
        }
        summary["trade_session_id"] = session_id(100000 + n);
        summary["started_at"] = ended;
        summary["ended_at"] = ended;
        summary["updated_at"] = ended;
        summary["session_started_at"] = ended;
        summary["session_ended_at"] = ended;
        summary["runtime_started_at"] = ended;
        summary["session_state"] = "ended";
        summary["identity_semantics"] = "explicit_runtime_trade_session";
        summary["record_count"] = 42;
        summary["completed_trades"] = 20;
        summary["wins"] = 10;
        summary["losses"] = 10;
        summary["draws"] = 0;
        summary["delayed_result_count"] = 0;
        summary["skipped_entries"] = 0;
        summary["opening_balance"] = 1000.0;
        summary["ending_balance"] = 1009.2;
        summary["net_profit"] = 9.2;
        summary["target_profit"] = 10.0;
        summary["is_complete"] = true;
        summary["schema_version"] = 1;
        document["sessions"][session_id(100000 + n)] = std::move(summary);
    }
    varnix::write_json_atomic(root / "Data" / "trade_sessions.json", document);
}

void write_backups(const fs::path& root, int count) {
    const fs::path folder = root / "Data" / "Backups";
    fs::create_directories(folder);
    // A session's records, as a backup holds them (a few orders' worth, to keep the disk in bounds).
    Json records = Json::array();
    for (std::size_t i = 0; i < 7; ++i) records.push_back(varnix::parse_json_lenient(session_template().lines[i]));
    const std::string text = varnix::json_document(Json{{"summary", {{"is_complete", true}}}, {"records", records}});
    for (int n = 0; n < count; ++n) {
        const fs::path path = folder / ("session-" + session_id(n) + ".json");
        write_file(path, text);
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * (count - n) / 2));
    }
}

void write_historical_store(const fs::path& root, int rows) {
    const fs::path path = varnix::historical_analytics_path(root);
    const varnix::HistoricalMarketPerformanceStore store(path);
    Json record = {{"journal_event", "cycle_completed"}, {"trade_id", "T0"}, {"trade_session_id", session_id(0)},
                   {"asset", "EUR/USD OTC"}, {"outcome", "win"}, {"amount", 1.0}, {"timestamp", "2026-01-01T00:00:00+00:00"},
                   {"trade_placed_recorded_at", "2026-01-01T00:00:00+00:00"}};
    store.persist_completed_trade(record);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO historical_trades (trade_key, trade_session_id, recorded_at, trade_date, "
                       "asset, trading_style, trade_time, outcome, record_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    const std::string text = varnix::json_line(record) + std::string(300, ' ');
    for (int i = 0; i < rows; ++i) {
        const std::string key = "trade-" + std::to_string(i);
        const std::string session = session_id(i / kOrdersPerSession);
        const std::string at = time_text(today(), 364 - i * 365 / rows, 10) + "+00:00";
        const std::string values[] = {key, session, at, at.substr(0, 10), "EUR/USD OTC", "Oscillate", "S3",
                                      i % 2 ? "win" : "loss", text};
        for (int c = 0; c < 9; ++c) {
            sqlite3_bind_text(insert, c + 1, values[c].data(), static_cast<int>(values[c].size()), SQLITE_TRANSIENT);
        }
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
}

void write_archives(const fs::path& root) {
    const fs::path folder = root / "Data" / "RetentionArchives";
    fs::create_directories(folder);
    std::string bytes(10u << 20, 'a');
    for (int i = 0; i < 5; ++i) {
        bytes[static_cast<std::size_t>(i)] = 'b';
        write_file(folder / ("retention-2026010" + std::to_string(i + 1) + "-000000-0000000" + std::to_string(i) + ".zip"),
                   bytes);
    }
}

struct FullFolder {
    int journal_sessions = 0;
};

FullFolder build_full_folder(const fs::path& root) {
    FullFolder made;
    made.journal_sessions = write_journal(root / "Data" / "trade_journal.jsonl", kJournalCap - (4u << 20));
    write_operational_log(root / "Logs" / "operational_log.jsonl", 100u << 20);
    write_summaries(root, 2920);
    write_backups(root, 100);
    write_historical_store(root, 100000);
    write_archives(root);
    write_file(root / "Config" / "instruction_config.json", R"({"do_not_show_again": true})");
    return made;
}

// ---- the program ----

fs::path program_dir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

struct ChildRun {
    double wall_seconds = 0;
    long max_rss_kb = 0;
    int status = 0;
};

// `err`, when given, takes the child's standard error apart from its output.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const fs::path& out,
            const fs::path& err = {}) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        std::freopen(out.c_str(), "w", stdout);
        std::freopen(err.empty() ? out.c_str() : err.c_str(), err.empty() ? "a" : "w", stderr);
        for (const auto& entry : extra_env) ::putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return child;
}

ChildRun wait_child(pid_t child, Clock::time_point started) {
    ChildRun run;
    rusage usage{};
    ::wait4(child, &run.status, 0, &usage);
    run.wall_seconds = seconds_since(started);
    run.max_rss_kb = usage.ru_maxrss;
    return run;
}

std::optional<double> event_seconds(const Json& event) {
    const auto time = varnix::parse_iso_datetime(event.value("timestamp", ""));
    if (!time) return std::nullopt;
    return static_cast<double>(time->time_since_epoch().count()) / 1e6;
}

// One session of ten orders appended as the trading window appends it (each order's submission
// without its upkeep); `killed`: the run ends after the last order's submission, before its upkeep.
std::vector<double> g_cycle_appends;  // seconds of each maintained "cycle_completed" append below

void append_program_session(const fs::path& root, int n, bool killed = false) {
    const std::string id = session_id(800000 + n);
    const varnix::LoggedWindowRecord gui(Json{{"trade_session_id", id}, {"current_balance", 1000.0}});
    varnix::JournalAppendOptions options;
    options.storage_root = root;
    varnix::JournalAppendOptions deferred = options;
    deferred.perform_maintenance = false;
    const auto append = [&](Json cycle, const varnix::JournalAppendOptions& how) {
        cycle["trade_session_id"] = id;
        varnix::append_trade_journal_entry(cycle, gui, how);
    };
    append({{"journal_event", "session_started"}}, options);
    for (int i = 1; i <= 10; ++i) {
        append(order_cycle(i, "trade_submitted", true), deferred);
        if (killed && i == 10) return;
        const auto started = Clock::now();
        append(order_cycle(i, "cycle_completed", i % 2 == 0), options);
        g_cycle_appends.push_back(seconds_since(started));
    }
    append({{"journal_event", "session_ended"}, {"should_stop", true}, {"stop_reason", "user"}}, options);
}

// Starts the program on `root` until the launcher is up and ends it; the seconds from its
// "runtime_started" to its "app_main_started", read from the operational log it wrote.
std::optional<double> start_to_launcher(const fs::path& root, const fs::path& scratch) {
    const fs::path log = root / "Logs" / "operational_log.jsonl";
    const std::uint64_t from = fs::exists(log) ? fs::file_size(log) : 0;
    fs::create_directories(scratch / "runtime");
    fs::permissions(scratch / "runtime", fs::perms::owner_all);
    const std::vector<std::string> env = {"VARNIX_APP_DATA_DIR=" + root.string(), "QT_QPA_PLATFORM=offscreen",
                                          "XDG_RUNTIME_DIR=" + (scratch / "runtime").string(),
                                          "VARNIX_BROWSER_HEADLESS=1"};
    const pid_t child = spawn({(program_dir() / "src" / "app" / "varnix").string()}, env, scratch / "varnix.out");
    std::optional<double> started, launcher;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline && !launcher) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(log, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        std::string line;
        while (std::getline(in, line)) {
            const auto event = varnix::parse_json_object_line(line);
            if (!event) continue;
            const std::string type = event->value("event_type", "");
            if (type == "runtime_started") started = event_seconds(*event);
            if (type == "app_main_started") launcher = event_seconds(*event);
            if (type == "app_main_blocked") {
                std::printf("  the program refused to start (another instance)\n");
                ::kill(child, SIGKILL);
                wait_child(child, Clock::now());
                return std::nullopt;
            }
        }
    }
    ::kill(child, SIGTERM);
    const auto ended = Clock::now();
    const pid_t waited = [&] {
        for (int i = 0; i < 250; ++i) {
            int status = 0;
            const pid_t done = ::waitpid(child, &status, WNOHANG);
            if (done == child) return done;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pid_t{0};
    }();
    if (waited != child) {
        ::kill(child, SIGKILL);
        wait_child(child, ended);
    }
    if (!started || !launcher) return std::nullopt;
    return *launcher - *started;
}

// ---- the journal's operations ----

struct AppendTimes {
    double total = 0;
    double durable = 0;
    // Where a maintained append spent its time.
    double journal_write = 0;       // the journal line written and synced (the append's own duration)
    double other_upkeep = 0;        // the legacy import's check and the session's summary
    double summary_read = 0;        // the stored summary document read (nothing while the kept text stands)
    double summary_serialise = 0;   // the document's text formed
    double summary_write = 0;       // the document written, synced and moved over the old one
    double backup = 0;              // the session's backup written
};

AppendTimes timed_append(const fs::path& root, const Json& cycle, const varnix::LoggedWindow& gui, bool maintain = true) {
    Json diagnostics = Json::object();
    varnix::JournalAppendOptions options;
    options.storage_root = root;
    options.perform_maintenance = maintain;
    options.maintenance_diagnostics = &diagnostics;
    const auto started = Clock::now();
    std::optional<double> durable, refreshed, backed_up;
    varnix::set_journal_append_observer([&](varnix::JournalAppendMoment moment, const Json&) {
        const double at = seconds_since(started);
        if (moment == varnix::JournalAppendMoment::durable && !durable) durable = at;
        if (moment == varnix::JournalAppendMoment::summary_refreshed) refreshed = at;
        if (moment == varnix::JournalAppendMoment::session_backup_written) backed_up = at;
    });
    varnix::append_trade_journal_entry(cycle, gui, options);
    const double total = seconds_since(started);
    varnix::set_journal_append_observer({});
    AppendTimes times{total, durable.value_or(total)};
    times.journal_write = diagnostics.value("append_duration_seconds", 0.0);
    if (refreshed) {
        const varnix::SummaryDocumentWriteTimes document = varnix::_last_summary_document_write();
        times.summary_read = document.read_seconds;
        times.summary_serialise = document.serialise_seconds;
        times.summary_write = document.write_seconds;
        times.other_upkeep = std::max(0.0, *refreshed - times.durable - document.read_seconds -
                                               document.serialise_seconds - document.write_seconds);
        if (backed_up) times.backup = *backed_up - *refreshed;
    }
    return times;
}

// The median of each part of the appends.
AppendTimes median_parts(const std::vector<AppendTimes>& appends) {
    const auto part = [&](double AppendTimes::*field) {
        std::vector<double> values;
        for (const AppendTimes& a : appends) values.push_back(a.*field);
        return median(values);
    };
    AppendTimes m;
    for (double AppendTimes::*field : {&AppendTimes::total, &AppendTimes::durable, &AppendTimes::journal_write,
                                       &AppendTimes::other_upkeep, &AppendTimes::summary_read,
                                       &AppendTimes::summary_serialise, &AppendTimes::summary_write,
                                       &AppendTimes::backup}) {
        m.*field = part(field);
    }
    return m;
}

struct JournalFigures {
    double first_append = 0;
    double append = 0;
    double ended_durable = 0;
    double ended_total = 0;
    double started = 0;
    AppendTimes append_parts;
    AppendTimes ended_parts;
    std::uintmax_t document_bytes = 0;
};

// One new session on `root` (after a warm-up session): its start, its orders and its end.
JournalFigures journal_figures(const fs::path& root, int sessions) {
    JournalFigures figures;
    std::vector<double> started;
    std::vector<AppendTimes> appends, ends;
    for (int s = 0; s < sessions; ++s) {
        const std::string id = session_id(900000 + s);
        const varnix::LoggedWindowRecord gui(Json{{"trade_session_id", id}, {"current_balance", 1000.0}});
        const auto start = timed_append(root, {{"journal_event", "session_started"}, {"trade_session_id", id}}, gui);
        if (s > 0) started.push_back(start.total);
        for (int i = 1; i <= 10; ++i) {
            Json submitted = order_cycle(i, "trade_submitted", true);
            submitted["trade_session_id"] = id;
            timed_append(root, submitted, gui, false);
            Json completed = order_cycle(i, "cycle_completed", i % 2 == 0);
            completed["trade_session_id"] = id;
            const auto done = timed_append(root, completed, gui);
            if (s == 0 && i == 1) figures.first_append = done.total;
            if (s > 0) appends.push_back(done);
        }
        const auto end = timed_append(root, {{"journal_event", "session_ended"}, {"trade_session_id", id},
                                             {"should_stop", true}, {"stop_reason", "user"}}, gui);
        if (s > 0) ends.push_back(end);
    }
    figures.append_parts = median_parts(appends);
    figures.ended_parts = median_parts(ends);
    figures.append = figures.append_parts.total;
    figures.ended_durable = figures.ended_parts.durable;
    figures.ended_total = figures.ended_parts.total;
    figures.started = median(started);
    figures.document_bytes = fs::file_size(root / "Data" / "trade_sessions.json");
    return figures;
}

// Where the appends of each folder spent their time, in milliseconds.
void breakdown_lines(const char* what, const std::vector<std::pair<const char*, const JournalFigures*>>& folders,
                     bool ended) {
    std::printf("  %s (ms):\n", what);
    std::printf("  %-24s %7s %8s %7s %8s %8s %8s %7s  %s\n", "", "total", "journal", "upkeep", "doc read",
                "doc form", "doc wr", "backup", "document");
    for (const auto& [label, figures] : folders) {
        const AppendTimes& t = ended ? figures->ended_parts : figures->append_parts;
        std::printf("  %-24s %7.2f %8.2f %7.2f %8.2f %8.2f %8.2f %7.2f  %.2f MB\n", label, 1e3 * t.total,
                    1e3 * t.journal_write, 1e3 * t.other_upkeep, 1e3 * t.summary_read, 1e3 * t.summary_serialise,
                    1e3 * t.summary_write, 1e3 * t.backup, static_cast<double>(figures->document_bytes) / 1e6);
    }
}

double plain_read_seconds(const std::vector<fs::path>& files) {
    std::vector<char> buffer(1 << 20);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto started = Clock::now();
        for (const auto& path : files) {
            std::FILE* file = std::fopen(path.c_str(), "rb");
            if (file == nullptr) continue;
            while (std::fread(buffer.data(), 1, buffer.size(), file) > 0) {
            }
            std::fclose(file);
        }
        best = std::min(best, seconds_since(started));
    }
    return best;
}

// The best of three writes of `bytes` bytes to a new file, synced, as a report's atomic write makes it.
double plain_write_seconds(const fs::path& path, std::uint64_t bytes) {
    const std::vector<char> buffer(1 << 20, 'x');
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        fs::remove(path);
        const auto started = Clock::now();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return 0.0;
        for (std::uint64_t done = 0; done < bytes; done += buffer.size()) {
            std::fwrite(buffer.data(), 1, static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - done)),
                        file);
        }
        std::fflush(file);
        ::fsync(::fileno(file));
        std::fclose(file);
        best = std::min(best, seconds_since(started));
    }
    fs::remove(path);
    return best;
}

void ratio_line(const char* what, double value, double floor, double goal, const char* unit = "s") {
    std::printf("%-58s %9.4f %s  floor %9.4f %s  %5.2fx (goal <= %.1fx)\n", what, value, unit, floor, unit,
                floor > 0 ? value / floor : 0.0, goal);
}

// ---- the evidence tool ----

constexpr int kLargeSessionCycles = 500;
constexpr int kLargeSessionEventsPerCycle = 6;

// "YYYY-MM-DDTHH:MM:SS" of the wall clock, `ahead` seconds on.
std::string wall_time_text(int ahead) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(ahead);
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// ---- a long session at the size a real one writes ----

// Members of about `bytes` of text in all, as a real record's many small keys add up.
Json small_members(std::size_t bytes, const std::string& prefix) {
    Json members = Json::object();
    for (std::size_t i = 0; i * 100 < bytes; ++i) {
        char key[48];
        std::snprintf(key, sizeof key, "%s_%04zu", prefix.c_str(), i);
        members[key] = {{"state", "observed"}, {"value", 1.08 + 0.0001 * static_cast<double>(i)}, {"note", std::string(40, 'n')}};
    }
    return members;
}

// The evidence snapshot a real cycle carries (some 26 KB): a tail of 25 observations, the quote
// feed's progress and the comparison table's summary.
Json observation_snapshot(int index) {
    Json tail = Json::array();
    for (int i = 0; i < 25; ++i) {
        tail.push_back({{"observed_at", "2000-01-01T00:00:00.250000+00:00"},
                        {"sequence", index * 25 + i},
                        {"price", 1.08 + 0.0001 * i},
                        {"source", "chart_quote"},
                        {"chart_symbol", "EUR/USD OTC"},
                        {"diagnostics", small_members(600, "d")}});
    }
    Json rows = Json::array();
    for (int i = 0; i < 20; ++i) rows.push_back({{"row", i}, {"price_text", "1.08512"}, {"fresh", true}, {"pad", std::string(200, 'r')}});
    return {{"recent_observation_tail", std::move(tail)},
            {"quote_feed_progress", {{"row_tail", std::move(rows)}}},
            {"price_source_comparison_evidence",
             {{"available", true}, {"capture_scope", "pending_vs_react_price_source_comparison"},
              {"summary", small_members(700, "s")}}},
            {"observation_counts", {{"total", index * 16}, {"kept", 20000}}}};
}

// A closed card's acquisition attempt (some 7.9 KB, as real ones).
Json card_attempt(int index) {
    return {{"attempt", 1}, {"cycle_index", index}, {"found", true}, {"rows", small_members(7700, "c")}};
}

// A record of one order at the size the trading loop writes it: "cycle_completed" some 75 KB and
// "trade_submitted" some 12 KB as journal lines.
std::string real_size_line(int index, const char* event, bool win) {
    Json cycle = order_cycle(index, event, win);
    const bool completed = std::string_view(event) == "cycle_completed";
    std::size_t target = 12000;
    if (completed) {
        target = 75000;
        cycle.erase("price_trace");
        cycle["session_observation_evidence"] = observation_snapshot(index);
        cycle["price_trace_sampling_diagnostics"] = small_members(14000, "p");
        cycle["closed_card_attempt_history"] = Json::array({card_attempt(index)});
        cycle["closed_card_acquisition"] = card_attempt(index);
    }
    std::string line = record_line(cycle);
    // The rest of a real record: its many small keys.
    if (line.size() < target) {
        cycle["cycle_details"] = small_members(target - line.size(), "k");
        line = record_line(cycle);
    }
    return line;
}

// One price comparison as the session's stream keeps it (some 2.5 KB).
Json comparison_record(int sequence, int cycle) {
    const Json rect = {{"height", 320}, {"width", 191}, {"x", 12}, {"y", 108}};
    const Json element = {{"class_name", "layer plot"}, {"connected", true}, {"found", true}, {"id", nullptr},
                          {"rect", rect}, {"tag_name", "canvas"}, {"visible", true}};
    return {{"capture_scope", "pending_vs_react_price_source_comparison"},
            {"cycle_index", cycle},
            {"errors", {{"browser_error_message", nullptr}, {"browser_error_type", nullptr}, {"read_result", "readable"}}},
            {"expected_asset", "EUR/USD"},
            {"expected_canonical_asset", "EURUSD"},
            {"observation_epoch", 1},
            {"observation_epoch_reason", "session_start"},
            {"pending", {{"available", true}, {"node_found", true}, {"numeric_price", 1.08427}, {"original_text", "1.08427"},
                         {"unavailable_reason", nullptr}, {"value_state", "numeric"}}},
            {"phase", "final_window"},
            {"provenance", "active_trade_sampler"},
            {"react", {{"available", true},
                       {"chart_identity", {{"canvas", element}, {"canvas_count", 1}, {"container", element},
                                           {"document_visibility_state", "visible"}, {"selected_canvas_index", 0}}},
                       {"chart_symbol", "EURUSD"},
                       {"normalized_numeric_price", 1.08427},
                       {"quote_update_metadata", {{"time", {{"value", 22}, {"valueState", "numeric"}}}}},
                       {"raw_quote_value", 1.08427},
                       {"store_metadata", small_members(300, "m")},
                       {"symbol_matches_expected", true}}},
            {"reader", {{"execution_state", "captured"}, {"reader_attempted", true}, {"reader_invoked", true}}},
            {"schema_version", 1},
            {"selected", {{"normalized_price", 1.08427}, {"selection_candidate", "chart_quote"}, {"source", "chart_quote"}}},
            {"sequence", sequence},
            {"session_id", kTemplateSession},
            {"timing", {{"browser_captured_at_epoch_ms", 1798150076813 + sequence}, {"process_read_started_at", kTemplateTime},
                        {"process_read_completed_at", kTemplateTime}, {"read_duration_seconds", 0.0027699610000126995}}},
            {"trade_id", std::string(kTemplateSession) + ":" + std::to_string(cycle)},
            {"ui", {{"active_tab_id", "closed-trades-tab"}, {"view_observed", true}, {"view_state", "closed-trades-tab"}}}};
}

// The session's end record with every price comparison it made (about 19.5 an order), its rows
// by reference to them, as the program writes it.
std::string real_size_end_line(int cycles) {
    const int count = cycles * 39 / 2;
    Json records = Json::array();
    for (int i = 0; i < count; ++i) records.push_back(comparison_record(i, 1 + i * cycles / count));
    Json evidence = observation_snapshot(cycles);
    evidence["price_source_comparison_evidence"] = {{"available", true},
                                                    {"capture_scope", "pending_vs_react_price_source_comparison"},
                                                    {"schema_version", 1},
                                                    {"session_id", kTemplateSession},
                                                    {"summary", small_members(500, "s")},
                                                    {"retained_record_count", count},
                                                    {"included_record_count", count},
                                                    {"discarded_record_count", 0},
                                                    {"records_truncated", false},
                                                    {"chronological_rows", {{"rows_of", "records"}, {"row_count", count}}},
                                                    {"records", std::move(records)}};
    return record_line({{"journal_event", "session_ended"}, {"trade_session_id", kTemplateSession},
                        {"should_stop", true}, {"stop_reason", "target_reached"},
                        {"session_observation_evidence", std::move(evidence)}});
}

void write_large_session(const fs::path& full, const std::string& id);

// A long session (hundreds of cycles) as the newest of the folder, with operational events of its
// own, so the tool's memory line stands beside a session of a realistic size. Appended once per
// folder; its id is remembered beside the folder.
std::string add_large_session(const fs::path& base, const fs::path& full) {
    const fs::path marker = base / "large_session.id";
    if (fs::exists(marker)) {
        std::ifstream in(marker);
        std::string id;
        in >> id;
        return id;
    }
    const std::string id = session_id(800000);
    // Made in a process of its own: a child the tool runs in starts from this process's resident
    // memory, which its peak would then count.
    std::fflush(stdout);
    const pid_t maker = ::fork();
    if (maker != 0) {
        int status = 0;
        ::waitpid(maker, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "the long session could not be made\n");
            std::exit(1);
        }
        std::ofstream(marker) << id << "\n";
        return id;
    }
    try {
        write_large_session(full, id);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        ::_exit(1);
    }
    std::fflush(nullptr);
    ::_exit(0);
}

// The long session's journal lines, its backup and its operational events.
void write_large_session(const fs::path& full, const std::string& id) {
    // Each cycle at its own time, three seconds apart, as a session of 3-second orders leaves them.
    const auto cycle_time = [](int cycle) { return wall_time_text(1 + 3 * cycle); };
    const auto own = [&](std::string line, int cycle) {
        replace_all(line, kTemplateSession, id);
        replace_all(line, kTemplateTime, cycle_time(cycle));
        return line;
    };
    {
        std::ofstream journal(full / "Data" / "trade_journal.jsonl", std::ios::binary | std::ios::app);
        journal << own(session_template().lines.front(), 0);
        for (int i = 1; i <= kLargeSessionCycles; ++i) {
            journal << own(real_size_line(i, "trade_submitted", i % 2 == 0), i);
            journal << own(real_size_line(i, "cycle_completed", i % 2 == 0), i);
        }
        journal << own(real_size_end_line(kLargeSessionCycles), kLargeSessionCycles + 1);
    }
    // Its backup, written by the program's own writer from its journal lines.
    varnix::_forget_journal_index();
    varnix::backup_trade_session(id, full);
    {
        std::ofstream log(full / "Logs" / "operational_log.jsonl", std::ios::binary | std::ios::app);
        const std::string pad(400, 'y');
        for (int i = 1; i <= kLargeSessionCycles; ++i) {
            for (int k = 0; k < kLargeSessionEventsPerCycle; ++k) {
                log << varnix::json_line(Json{{"timestamp", cycle_time(i) + "+00:00"},
                                              {"level", "INFO"},
                                              {"event_type", "trade_cycle_phase_completed"},
                                              {"phase", "trading"},
                                              {"trade_session_id", id},
                                              {"data", {{"cycle_index", i}, {"trade_id", "T" + std::to_string(i)},
                                                        {"step", k}, {"pad", pad}}}})
                    << "\n";
            }
        }
    }
}

// Bytes of each session's lines in a JSON Lines file, by the first session id a line names.
void add_session_bytes(const fs::path& path, std::map<std::string, std::uint64_t>& bytes) {
    varnix::_visit_json_line_texts(path, [&](std::string_view text) {
        const auto at = text.find("\"trade_session_id\": \"");
        if (at != std::string_view::npos) bytes[std::string(text.substr(at + 21, 32))] += text.size() + 1;
    });
}

struct ToolRun {
    ChildRun run;
    std::vector<std::string> phases;  // the tool's own "timing" lines
};

ToolRun run_evidence_tool(const std::vector<std::string>& arguments, const fs::path& scratch) {
    std::vector<std::string> argv = {(program_dir() / "src" / "evidence" / "varnix-evidence").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const fs::path out = scratch / "evidence.out";
    const fs::path err = scratch / "evidence.err";
    const auto started = Clock::now();
    const pid_t child = spawn(argv, {}, out, err);
    ToolRun result{wait_child(child, started), {}};
    std::ifstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("timing ", 0) == 0) result.phases.push_back(line.substr(7));
    }
    return result;
}

// The tool's time beside a plain read of the files it reads, and its peak memory above the floor
// any run of it has (the program and its libraries, measured on a folder of one small session)
// beside the largest session's records.
void evidence_figures(const fs::path& base, const fs::path& full, const fs::path& scratch) {
    fs::create_directories(scratch);
    const std::string large = add_large_session(base, full);
    std::map<std::string, std::uint64_t> session_bytes;
    add_session_bytes(full / "Data" / "trade_journal.jsonl", session_bytes);
    add_session_bytes(full / "Logs" / "operational_log.jsonl", session_bytes);
    std::uint64_t largest = 0;
    for (const auto& [id, bytes] : session_bytes) largest = std::max(largest, bytes);
    // What the tool reports on: the session's journal lines and its backup.
    std::map<std::string, std::uint64_t> journal_bytes;
    add_session_bytes(full / "Data" / "trade_journal.jsonl", journal_bytes);
    const fs::path large_backup = full / "Data" / "Backups" / ("session-" + large + ".json");
    const std::uint64_t backup_bytes = fs::exists(large_backup) ? fs::file_size(large_backup) : 0;
    const double reported_mb = static_cast<double>(journal_bytes[large] + backup_bytes) / 1048576.0;
    // The counts read the end record's line whole; a child the tool runs in would start from it.
    ::malloc_trim(0);

    const fs::path tiny = base / "tiny";
    if (!fs::exists(tiny / "Data" / "trade_journal.jsonl")) {
        write_journal(tiny / "Data" / "trade_journal.jsonl", session_template().bytes);
    }
    const ToolRun help = run_evidence_tool({"--help"}, scratch);
    const ToolRun floor_run = run_evidence_tool(
        {"--scope", "latest_session", "--storage-root", tiny.string(), "--output", (scratch / "tiny.json").string()},
        scratch);

    std::vector<fs::path> read_files = {full / "Data" / "trade_journal.jsonl", full / "Logs" / "operational_log.jsonl",
                                        full / "Data" / "trade_sessions.json"};
    for (const auto& entry : fs::directory_iterator(full / "Data" / "Backups")) read_files.push_back(entry.path());
    std::uint64_t read_bytes = 0;
    for (const auto& path : read_files) read_bytes += fs::file_size(path);
    const double floor = plain_read_seconds(read_files);

    std::printf("\n-- the evidence tool (newest session %s: %.1f MB of journal and log lines; the files read: %.0f MB) --\n",
                large.c_str(), static_cast<double>(session_bytes[large]) / 1e6, static_cast<double>(read_bytes) / 1e6);
    std::printf("   its journal lines %.1f MB and its backup %.1f MB\n", static_cast<double>(journal_bytes[large]) / 1e6,
                static_cast<double>(backup_bytes) / 1e6);
    const double floor_mb = static_cast<double>(floor_run.run.max_rss_kb) / 1024.0;
    std::printf("%-58s %9.1f MB (--help %.1f MB; exit status %d)\n", "memory floor: a run on a folder of one small session",
                floor_mb, static_cast<double>(help.run.max_rss_kb) / 1024.0, WEXITSTATUS(floor_run.run.status));
    const double largest_mb = static_cast<double>(largest) / 1048576.0;
    for (const char* level : {"full", "summary"}) {
        const std::vector<std::string> arguments = {"--scope", "latest_session", "--level", level, "--storage-root",
                                                    full.string(), "--output",
                                                    (scratch / ("evidence-" + std::string(level) + ".json")).string(),
                                                    "--timings"};
        std::vector<ToolRun> runs;
        for (int i = 0; i < 3; ++i) runs.push_back(run_evidence_tool(arguments, scratch));
        std::sort(runs.begin(), runs.end(),
                  [](const ToolRun& a, const ToolRun& b) { return a.run.wall_seconds < b.run.wall_seconds; });
        const ToolRun& mid = runs[1];
        long peak_kb = 0;
        for (const ToolRun& run : runs) peak_kb = std::max(peak_kb, run.run.max_rss_kb);
        const fs::path report = scratch / ("evidence-" + std::string(level) + ".json");
        std::printf("\n   --scope latest_session --level %s (median of 3; exit status %d; report %.1f MB)\n", level,
                    WEXITSTATUS(mid.run.status),
                    fs::exists(report) ? static_cast<double>(fs::file_size(report)) / 1e6 : 0.0);
        ratio_line("time, beside a plain read of the journal, log, summaries, backups", mid.run.wall_seconds, floor, 1.5);
        // What no tool writing this report can go below: the read and a synced write of its bytes.
        const double written = fs::exists(report) ? plain_write_seconds(scratch / "plain_write", fs::file_size(report)) : 0.0;
        std::printf("%-58s %9s    floor %9.4f s  %5.2fx\n", "  beside the plain read and a synced write of the report", "",
                    floor + written, floor + written > 0 ? mid.run.wall_seconds / (floor + written) : 0.0);
        const double peak_mb = static_cast<double>(peak_kb) / 1024.0;
        std::printf("%-58s %9.1f MB\n", "peak memory (the worst of 3)", peak_mb);
        ratio_line("peak memory above the floor, beside the largest session", peak_mb - floor_mb, largest_mb, 2.0, "MB");
        ratio_line("peak memory, beside the session's journal lines and backup", peak_mb, reported_mb, 2.0, "MB");
        for (const std::string& phase : mid.phases) std::printf("     %s\n", phase.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> keep;
    bool evidence_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--keep" && i + 1 < argc) keep = argv[++i];
        if (std::string(argv[i]) == "--evidence-only") evidence_only = true;
    }
    const fs::path base = keep ? *keep : fs::temp_directory_path() / ("data-folder-scale-" + std::to_string(::getpid()));
    const fs::path full = base / "full";
    const fs::path empty = base / "empty";
    const fs::path small = base / "small";
    const fs::path scratch = base / "scratch";
    if (evidence_only) {
        // The evidence tool alone, on the kept folder when there is one.
        if (!keep || !fs::exists(full / "Data" / "trade_journal.jsonl")) {
            fs::remove_all(base);
            build_full_folder(full);
        }
        evidence_figures(base, full, scratch);
        if (!keep) fs::remove_all(base);
        return 0;
    }
    fs::remove_all(base);
    fs::create_directories(base);
    fs::create_directories(empty);
    write_file(empty / "Config" / "instruction_config.json", R"({"do_not_show_again": true})");

    const auto built = Clock::now();
    const FullFolder folder = build_full_folder(full);
    std::uintmax_t folder_bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(full)) {
        if (entry.is_regular_file()) folder_bytes += entry.file_size();
    }
    std::printf("full data folder: %.0f MB (journal %.0f MB of %d sessions of %d orders, operational log %.0f MB, "
                "2920 summaries, 100 backups, 100000 store rows, 50 MB archives), built in %.1f s\n",
                static_cast<double>(folder_bytes) / 1e6,
                static_cast<double>(fs::file_size(full / "Data" / "trade_journal.jsonl")) / 1e6,
                folder.journal_sessions, kOrdersPerSession,
                static_cast<double>(fs::file_size(full / "Logs" / "operational_log.jsonl")) / 1e6, seconds_since(built));
    // First, while the long session is still the newest: the start-ups' trim and the journal's
    // operations below append sessions after it.
    evidence_figures(base, full, scratch);

    // Start to the launcher.
    std::vector<double> empty_starts, full_starts;
    for (int i = 0; i < 3; ++i) {
        fs::remove_all(empty / "Logs");
        if (auto s = start_to_launcher(empty, scratch)) empty_starts.push_back(*s);
    }
    const auto first_full = start_to_launcher(full, scratch);  // learns the folder's facts once
    for (int i = 0; i < 3; ++i) {
        if (auto s = start_to_launcher(full, scratch)) full_starts.push_back(*s);
    }
    std::printf("\n-- start to the launcher (runtime_started -> app_main_started) --\n");
    std::printf("%-58s %9.4f s\n", "full folder, first start of this program on it", first_full.value_or(-1));
    ratio_line("full folder, every later start (median of 3)", median(full_starts), median(empty_starts), 2.0);

    // A session written as the program writes it, between two starts, on a folder whose 256 MB
    // journal has room below its cap (the full folder's is at it, so each start trims it): the
    // appends keep the start-up check's state, so the next start reads no journal; a line without
    // its upkeep (a kill) makes the next one check the folder.
    {
        const fs::path room = base / "room";
        write_journal(room / "Data" / "trade_journal.jsonl", 256'000'000);
        write_file(room / "Config" / "instruction_config.json", R"({"do_not_show_again": true})");
        start_to_launcher(room, scratch);  // the first start: every session's entry and backup
        start_to_launcher(room, scratch);  // retention lets the backups past the kept ones go
        varnix::_forget_journal_index();
        varnix::repair_session_files(room, 100);  // what the program's start does first
        std::vector<double> after_session;
        for (int n = 0; n < 3; ++n) {
            append_program_session(room, n);
            if (auto s = start_to_launcher(room, scratch)) after_session.push_back(*s);
        }
        ratio_line("256 MB journal, start after a session ended normally (median of 3)", median(after_session),
                   median(empty_starts), 2.0);
        // The same appends with nothing known to agree (no state to keep): what keeping it costs.
        const double keeping = median(std::exchange(g_cycle_appends, {}));
        varnix::_forget_journal_index();
        append_program_session(room, 10);
        ratio_line("  maintained append of a cycle, keeping the state", keeping, median(std::exchange(g_cycle_appends, {})),
                   1.2);
        varnix::_forget_journal_index();
        varnix::repair_session_files(room, 100);
        append_program_session(room, 3, true);
        const auto after_kill = start_to_launcher(room, scratch);
        ratio_line("256 MB journal, start after a kill (the folder checked)", after_kill.value_or(-1),
                   median(empty_starts), 10.0);
        fs::remove_all(room);
    }

    // First start after the journal passed its cap: the trim runs, with its progress shown.
    {
        const fs::path journal = full / "Data" / "trade_journal.jsonl";
        std::ofstream out(journal, std::ios::binary | std::ios::app);
        for (int n = 0; fs::file_size(journal) < kJournalCap + (48u << 20); ++n) {
            out << session_text(folder.journal_sessions + n, time_text(today(), 0, 20));
            out.flush();
        }
        out.close();
        const double over = static_cast<double>(fs::file_size(journal)) / 1e6;
        fs::copy_file(journal, scratch / "over_cap.jsonl", fs::copy_options::overwrite_existing);
        const auto trimmed = start_to_launcher(full, scratch);
        ratio_line("first start after the journal passed its cap", trimmed.value_or(-1), 5.0, 1.0);
        std::printf("  (journal %.0f MB -> %.0f MB; floor column is the 5 s goal)\n", over,
                    static_cast<double>(fs::file_size(journal)) / 1e6);
        // The same trim in this process, to see the progress it shows.
        const fs::path copy = scratch / "trim_copy";
        fs::remove_all(copy);
        fs::create_directories(copy / "Data");
        fs::copy_file(scratch / "over_cap.jsonl", copy / "Data" / "trade_journal.jsonl");
        int updates = 0;
        std::uint64_t last_done = 0, last_total = 0;
        varnix::RetentionHooks hooks;
        hooks.progress = [&](const std::string&, std::uint64_t done, std::uint64_t total) {
            ++updates;
            last_done = done;
            last_total = total;
        };
        const auto started = Clock::now();
        varnix::run_developer_data_retention(copy, std::nullopt, nullptr, hooks);
        std::printf("  the trim alone: %.2f s, %d progress updates (last %llu of %llu bytes; a window above 32 MiB)\n",
                    seconds_since(started), updates, static_cast<unsigned long long>(last_done),
                    static_cast<unsigned long long>(last_total));
        fs::remove_all(copy);
        fs::remove(scratch / "over_cap.jsonl");
    }

    // The journal's operations on the full folder and on a small one.
    write_journal(small / "Data" / "trade_journal.jsonl", session_template().bytes);
    write_file(small / "Config" / "instruction_config.json", R"({"do_not_show_again": true})");
    // The same small journal beside the full folder's summary file: what the journal's size costs
    // apart from the document that every maintained append rewrites whole.
    const fs::path small_journal = base / "small_journal";
    write_journal(small_journal / "Data" / "trade_journal.jsonl", session_template().bytes);
    fs::copy_file(full / "Data" / "trade_sessions.json", small_journal / "Data" / "trade_sessions.json");
    varnix::_forget_journal_index();
    const JournalFigures on_small = journal_figures(small, 4);
    varnix::_forget_journal_index();
    const JournalFigures on_small_journal = journal_figures(small_journal, 4);
    varnix::_forget_journal_index();
    const JournalFigures on_full = journal_figures(full, 4);
    std::printf("\n-- the journal's operations (median of 3 sessions of 10 orders) --\n");
    std::printf("   floor A: a small folder (one session); floor B: a small journal with the full folder's summary file\n");
    std::printf("%-58s %9.4f s  (small %.4f s: the session index is built once a run)\n",
                "first maintained append of the run on the full folder", on_full.first_append, on_small.first_append);
    const auto both = [](const char* what, double value, double a, double b) {
        ratio_line(what, value, a, 1.2);
        std::printf("%-58s %9s    floor B %9.4f s  %5.2fx (goal <= 1.2x)\n", "", "", b, b > 0 ? value / b : 0.0);
    };
    both("maintained append of a cycle", on_full.append, on_small.append, on_small_journal.append);
    both("\"session_ended\" append to durable", on_full.ended_durable, on_small.ended_durable,
         on_small_journal.ended_durable);
    both("\"session_ended\" append with its summary and backup", on_full.ended_total, on_small.ended_total,
         on_small_journal.ended_total);
    both("\"session_started\" append (the Start's part before its worker)", on_full.started, on_small.started,
         on_small_journal.started);
    // journal: the line written and synced; upkeep: the legacy import's check and the session's
    // summary; doc read / form / wr: the summary document read back, its text formed, written and
    // synced and moved over the old one.
    const std::vector<std::pair<const char*, const JournalFigures*>> folders = {
        {"full folder", &on_full}, {"floor A (small)", &on_small}, {"floor B (small journal)", &on_small_journal}};
    std::printf("\n");
    breakdown_lines("maintained append of a cycle, its parts", folders, false);
    breakdown_lines("\"session_ended\" append, its parts", folders, true);


    // What a user's disk holds.
    {
        const SessionTemplate& t = session_template();
        const double per_trade = static_cast<double>(t.order_bytes);
        const double boundaries = static_cast<double>(t.lines.front().size() + t.lines.back().size());
        std::printf("\n-- journal bytes --\n");
        std::printf("per trade (its \"trade_submitted\" and \"cycle_completed\"): %.1f KB; session start and end: %.1f KB\n",
                    per_trade / 1000.0, boundaries / 1000.0);
        for (const auto& [label, seconds_per_trade] :
             std::vector<std::pair<const char*, double>>{{"3-second orders (about 8 s a cycle)", 8.0},
                                                         {"one-minute orders (about 65 s a cycle)", 65.0}}) {
            const double per_hour = per_trade * 3600.0 / seconds_per_trade;
            std::printf("per hour of %s: %.1f MB; the 256 MiB cap after %.0f hours of trading\n", label, per_hour / 1e6,
                        static_cast<double>(kJournalCap) / per_hour);
        }
    }
    if (!keep) fs::remove_all(base);
    return 0;
}
