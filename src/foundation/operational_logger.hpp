// The operational event log: the program's durable, machine-readable record of a run. Every
// event is one line of operational_log.jsonl in Logs (JSON Lines as json_line() writes them: keys
// sorted at every level, pure ASCII), appended, flushed and synced to disk before the writer
// returns. Nothing else appends to that file.
//
// Record keys: timestamp, level, event_type, phase, app_version, bot_plan, bot_type, run_id, the
// runtime context (lifecycle_schema_version, runtime_id, runtime_started_at, runtime_ended_at),
// thread, data (14); a window adds trade_session_id, session_run_id, session_run_sequence,
// session_started_at, session_ended_at and session_state (20). The caller's identity context is
// laid over all but data.
//
// Thread-safety: any thread may write. The record is built and serialised on the caller's thread;
// the append with its flush and sync runs under one process-wide plain lock, so lines never
// interleave. Nothing that runs under the lock writes an event.
//
// A failed write never reaches the caller: the event is dropped with a warning on the standard
// error stream and the record is still returned. Only a failure to create the storage root or Logs
// while the default target is chosen propagates.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/logged_window.hpp"

namespace varnix {

inline constexpr std::string_view OPERATIONAL_LOG_FILE = "operational_log.jsonl";

// The runtime id of RUNTIME, fixed for the process.
extern const std::string& RUN_ID;

// The write lock: held around every append to the log and around the import of legacy logs, so
// no event line lands between imported bytes.
std::mutex& operational_log_write_lock();

// What the log copies from a start-up controller; nothing where the controller lacks the field.
struct StartupLogFields {
    std::optional<std::string> bot_type;       // the plan's label as on the launcher button
    std::optional<std::string> plan;           // the plan key: sova, kelda or zimra
    std::optional<std::string> startup_state;  // the state tracker's current state text
};

// Builds the event record, appends its line to `path` (default: the operational log in Logs) and
// returns the record as built. `data` null or empty becomes an empty object.
nlohmann::ordered_json write_operational_event(std::string_view event_type,
                                               const std::optional<std::string>& phase = std::nullopt,
                                               const nlohmann::ordered_json& data = nullptr,
                                               const LoggedWindow* gui = nullptr, std::string_view level = "INFO",
                                               const std::optional<std::filesystem::path>& path = std::nullopt,
                                               const nlohmann::ordered_json& identity_context = nullptr);

// An application event without a window.
nlohmann::ordered_json log_app_event(std::string_view event_type,
                                     const std::optional<std::string>& phase = std::nullopt,
                                     const nlohmann::ordered_json& data = nullptr, std::string_view level = "INFO");

// A start-up controller's event: data is {bot_type, plan, startup_state} with the caller's keys
// laid over it.
nlohmann::ordered_json log_startup_event(const StartupLogFields& controller, std::string_view event_type,
                                         const std::optional<std::string>& phase = std::nullopt,
                                         const nlohmann::ordered_json& data = nullptr,
                                         std::string_view level = "INFO");

// A trading window's event: data is {snapshot: build_runtime_snapshot(gui)} with the caller's keys
// laid over it.
nlohmann::ordered_json log_trade_session_event(const LoggedWindow& gui, std::string_view event_type,
                                               const std::optional<std::string>& phase = std::nullopt,
                                               const nlohmann::ordered_json& data = nullptr,
                                               std::string_view level = "INFO",
                                               const std::optional<std::filesystem::path>& path = std::nullopt,
                                               const nlohmann::ordered_json& identity_context = nullptr);

// The window's money, rate and state attributes (29 keys; null where the window lacks one). Money
// and rate keys that read as a number become a float. An empty object for no window.
nlohmann::ordered_json build_runtime_snapshot(const LoggedWindow* gui);

// Writes "app_environment" (phase "startup") with platform, cxx_runtime, process_id and cwd.
nlohmann::ordered_json log_environment();

}  // namespace varnix
