// Test-only: a data folder filled through the program's own writers (the journal's durable line
// append, the operational log, the atomic document writer, the ZIP writer), and the records a run
// leaves in it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "evidence/evidence_sources.hpp"
#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/zip_archive.hpp"
#include "journal/journal_store.hpp"

extern char** environ;

namespace varnix::evidence_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& path) { return testing_support::read_file(path); }

inline void append_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The message of the refusal `call` raises, or "" when it raises none.
template <class Call>
std::string refusal(Call call) {
    try {
        call();
    } catch (const evidence::RuntimeEvidenceError& refused) {
        return refused.what();
    }
    return "";
}

// A 32-hex-digit id made from a short tag, as the program's ids look.
inline std::string hex_id(char tag) { return std::string(32, tag); }

class DataFolder {
public:
    fs::path root() const { return temp_ / "root"; }
    fs::path out(const std::string& name) const { return temp_ / "out" / name; }
    fs::path journal_path() const { return trade_journal_path(root()); }
    fs::path log_path() const { return root() / "Logs" / "operational_log.jsonl"; }
    fs::path backup_path(const std::string& session) const {
        return root() / "Data" / "Backups" / ("session-" + session + ".json");
    }
    fs::path diagnostic_path() const { return root() / "DiagnosticReports" / "varnix-diagnostic-report.zip"; }

    // One journal line through the journal's own durable append.
    void journal(const Json& record) const { _append_journal_text(journal_path(), _journal_line(record)); }
    void backup(const std::string& session, const Json& records) const {
        write_json_atomic(backup_path(session), Json{{"summary", Json::object()}, {"records", records}});
    }
    void index(const Json& sessions) const {
        write_json_atomic(session_summary_path(root()), Json{{"schema_version", 1}, {"sessions", sessions}});
    }
    // One operational event through the log's writer; `identity` is laid over the record.
    // Events carry the given runtime's start, not this test process's.
    Json event(const std::string& type, Json identity) const {
        if (!identity.contains("runtime_started_at")) identity["runtime_started_at"] = "2026-03-01T07:00:00+00:00";
        return write_operational_event(type, std::nullopt, nullptr, nullptr, "INFO", log_path(), identity);
    }
    void diagnostic_zip(const std::vector<std::pair<std::string, std::string>>& members) const {
        fs::create_directories(diagnostic_path().parent_path());
        ZipArchiveWriter zip(diagnostic_path(), "diagnostic report");
        for (const auto& [name, content] : members) zip.add(name, content, 0);
        zip.close();
    }

private:
    testing_support::TempFolder temp_;
};

// A journal record of `event` for `session` of `runtime` at `at` (UTC text).
inline Json journal_record(const std::string& event, const std::string& session, const std::string& runtime,
                           const std::string& at, Json extra = Json::object()) {
    Json record = {{"journal_event", event},
                   {"trade_session_id", session},
                   {"runtime_id", runtime},
                   {"run_id", runtime},
                   {"lifecycle_schema_version", 2},
                   {"runtime_started_at", "2026-03-01T07:00:00+00:00"},
                   {"timestamp", at}};
    if (event == "session_started") record["session_started_at"] = at;
    if (event == "session_ended") record["ended_at"] = at;
    record.update(extra);
    return record;
}

inline Json lines_of(const std::string& text) {
    Json records = Json::array();
    for (JsonLine& line : parse_json_lines(text)) records.push_back(std::move(line.record));
    return records;
}

// The evidence tool (VARNIX_EVIDENCE_TOOL) run as a developer runs it: argument vector, its outputs
// in files below `folder`.
struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

inline ToolRun run_tool(const std::vector<std::string>& arguments, const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path out = folder / "tool.out";
    const fs::path err = folder / "tool.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_text = {VARNIX_EVIDENCE_TOOL};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun run;
    if (posix_spawn(&pid, VARNIX_EVIDENCE_TOOL, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = read_bytes(out);
    run.err = read_bytes(err);
    return run;
}

}  // namespace varnix::evidence_test
