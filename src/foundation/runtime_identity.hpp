// The identity of one application lifetime: a random id, its UTC start and, once closed, its end.
// RUNTIME is the one process-wide instance; operational events, journal records and diagnostic
// reports carry its runtime context so the records of one run can be told from other runs'.
//
// Thread-safety: the id and start time never change; close() and runtime_ended_at() are guarded,
// so any thread may read while the main thread closes at exit.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/logged_window.hpp"

namespace varnix {

class RuntimeIdentity {
public:
    // A fresh identity: a random id and the current UTC time.
    RuntimeIdentity();
    RuntimeIdentity(std::string runtime_id, std::string runtime_started_at);
    RuntimeIdentity(const RuntimeIdentity&) = delete;
    RuntimeIdentity& operator=(const RuntimeIdentity&) = delete;

    // 32 lower-case hexadecimal digits of a version 4 UUID.
    const std::string runtime_id;
    // UTC ISO text of creation.
    const std::string runtime_started_at;

    // Nothing until close(), then the time of the first close().
    std::optional<std::string> runtime_ended_at() const;
    // Sets the end time once; every call returns that first end time.
    std::string close();

private:
    mutable std::mutex mutex_;
    std::optional<std::string> runtime_ended_at_;
};

// The process-wide identity, made on first use (at program start, before other threads). Use this
// accessor from code that may run during static initialisation.
RuntimeIdentity& process_runtime_identity();
// The same object under its usual name.
extern RuntimeIdentity& RUNTIME;

inline constexpr int LIFECYCLE_SCHEMA_VERSION = 2;

// {lifecycle_schema_version, runtime_id, runtime_started_at, runtime_ended_at} of `identity`.
nlohmann::ordered_json runtime_context_of(const RuntimeIdentity& identity);

// The runtime context of the window's identity when a window holding one is given, else RUNTIME's.
nlohmann::ordered_json runtime_context(const LoggedWindow* gui = nullptr);

// The runtime id of a stored record: a non-empty `runtime_id`, else a non-empty `run_id` (the
// older name of the same id), else nothing. Never a session id.
std::optional<std::string> record_runtime_id(const nlohmann::ordered_json& record);

// A random version 4 UUID in its usual 36-character form with hyphens.
std::string random_uuid4();

// A fresh trade-session id: a random UUID as 32 lower-case hexadecimal digits.
std::string new_session_id();

}  // namespace varnix
