/*
 * Builds one JSON record for each operational event and appends it as a line to a log file. The
 * log functions prepare a payload and hand it to write_operational_event, which builds the record,
 * picks the target and appends under a process-wide lock. A record is filled in layers, and a
 * later layer replaces equal keys of an earlier one: process values, runtime context, window
 * attributes, then the caller's identity context. A failure to choose or write the target ends as
 * a message on stderr. The record is returned either way, so the return value does not tell
 * whether it was stored.
 */
#include "foundation/operational_logger.hpp"

#include <cstdio>
#include <string>

#include "foundation/app_paths.hpp"
#include "foundation/build_metadata.hpp"
#include "foundation/json_line.hpp"
#include "foundation/line_append.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "platform/environment.hpp"
#include "platform/file_sync.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Bound while this file's globals are initialized. The order of that across files is not fixed, so
// another file's static initializer must not rely on it.
const std::string& RUN_ID = process_runtime_identity().runtime_id;

// Created on first use, so it is ready whenever it is asked for. It is not recursive: a thread
// that holds it must not write an event, since append_line takes it again.
std::mutex& operational_log_write_lock() {
    static std::mutex lock;
    return lock;
}

namespace {

ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// A missing attribute and one that holds null both come out as null. Code that must tell them
// apart calls logged_attribute itself, as add_window_context does.
ordered_json attribute_or_null(const LoggedWindow& gui, std::string_view name) {
    std::optional<ordered_json> value = gui.logged_attribute(name);
    return value ? std::move(*value) : ordered_json(nullptr);
}

// `data or {}`: a missing or empty payload is an empty object.
ordered_json payload(const ordered_json& data) {
    // Only null, {} and [] are replaced; other values, even 0, false and an empty string, pass
    // unchanged.
    if (data.is_null() || ((data.is_object() || data.is_array()) && data.empty())) {
        return ordered_json::object();
    }
    return data;
}

// `base` with the caller's keys laid over it.
ordered_json merged_payload(ordered_json base, const ordered_json& data) {
    // Only an object can be laid over the base; null, an array or a scalar leaves it as it was.
    // The overlay is shallow: a nested object replaces the base's value whole.
    if (data.is_object()) {
        for (const auto& [key, value] : data.items()) {
            base[key] = value;
        }
    }
    return base;
}

void add_window_context(ordered_json& record, const LoggedWindow& gui) {
    for (const char* key : {"app_version", "bot_plan", "bot_type"}) {
        // The window's value wins even when it is null; only a missing attribute keeps ours.
        if (std::optional<ordered_json> value = gui.logged_attribute(key)) {
            record[key] = std::move(*value);
        }
    }
    // The id and the run are each read once, so the values written to the record are the same ones
    // that `bound` compares.
    const ordered_json trade_session_id = attribute_or_null(gui, "trade_session_id");
    const std::optional<SessionRunIdentity> session_run = gui.logged_session_run();
    record["trade_session_id"] = trade_session_id;
    record["session_run_id"] =
        session_run ? ordered_json(session_run->run_id) : attribute_or_null(gui, "session_run_id");
    // The sequence belongs to this session only when the run has bound it as its current one.
    const bool bound = trade_session_id.is_string() && !trade_session_id.get_ref<const std::string&>().empty() &&
                       session_run && session_run->current_session_id &&
                       *session_run->current_session_id == trade_session_id.get_ref<const std::string&>();
    // If the window shows session "a" while the run's current session is "b" or not set, this is
    // null even when the window has a sequence, so "a" is not paired with another session's
    // number.
    record["session_run_sequence"] = bound ? attribute_or_null(gui, "session_run_sequence") : ordered_json(nullptr);
    for (const char* key : {"session_started_at", "session_ended_at", "session_state"}) {
        record[key] = attribute_or_null(gui, key);
    }
}

// The order of the steps decides which value wins, and as ordered_json keeps insertion order, also
// where a key stands in the line. A key that is replaced later keeps its first position.
ordered_json build_event(std::string_view event_type, const std::optional<std::string>& phase,
                         const ordered_json& data, const LoggedWindow* gui, std::string_view level,
                         const ordered_json& identity_context) {
    ordered_json record = ordered_json::object();
    record["timestamp"] = utc_now_iso();
    record["level"] = std::string(level);
    record["event_type"] = std::string(event_type);
    record["phase"] = text_or_null(phase);
    record["app_version"] = get_logged_app_version();
    const std::optional<std::string> bot_plan = environment_variable("BOT_PLAN");
    // An empty BOT_PLAN counts as unset and falls back to BOT_VERSION. An empty BOT_VERSION is
    // kept as empty text; only an unset one gives null.
    record["bot_plan"] = bot_plan && !bot_plan->empty() ? ordered_json(*bot_plan)
                                                        : text_or_null(environment_variable("BOT_VERSION"));
    record["bot_type"] = text_or_null(environment_variable("BOT_TYPE"));
    record["run_id"] = RUN_ID;
    const ordered_json context = runtime_context(gui);
    for (const auto& [key, value] : context.items()) {
        record[key] = value;
    }
    // Set after the runtime context, so a "thread" key there cannot replace it; one in the
    // identity context can.
    record["thread"] = text_or_null(current_thread_name());
    if (gui != nullptr) {
        add_window_context(record, *gui);
    }
    if (identity_context.is_object()) {
        for (const auto& [key, value] : identity_context.items()) {
            record[key] = value;
        }
    }
    // Written last, so a "data" key from the context or the identity context cannot displace the
    // event's payload.
    record["data"] = payload(data);
    return record;
}

// One append of `line` to `target` under the write lock. The appender ends a line torn by a crash
// before this process's first line, so it cannot swallow that line.
void append_line(const fs::path& target, const std::string& line) {
    static DurableLineAppender appender;
    // Held for the whole append, so lines from two threads cannot mix and the shared appender is
    // used by one thread at a time.
    std::lock_guard lock(operational_log_write_lock());
    appender.append(target, line);
}

void warn_dropped(const fs::path& target, const std::string& type_name, const std::string& text) {
    const std::string message =
        "Failed to write operational log entry at " + target.string() + ": " + type_name + ": " + text + "\n";
    std::fputs(message.c_str(), stderr);
}

// Any number or numeric text (a decimal amount arrives as its text) as a float; anything else
// (null, other text) unchanged.
ordered_json as_number(const ordered_json& value) {
    if (const std::optional<double> number = to_float(value)) {
        return *number;
    }
    return value;
}

}  // namespace

ordered_json write_operational_event(std::string_view event_type, const std::optional<std::string>& phase,
                                     const ordered_json& data, const LoggedWindow* gui, std::string_view level,
                                     const std::optional<fs::path>& path, const ordered_json& identity_context) {
    // Built before a target is chosen, so the caller gets the full record even when the event is
    // dropped.
    ordered_json record = build_event(event_type, phase, data, gui, level, identity_context);
    // Choosing the default target creates the root and Logs; a write must never stop the
    // program, so a failure there drops the event as any other write failure does.
    fs::path target;
    try {
        target = path ? *path : logs_path({fs::path(OPERATIONAL_LOG_FILE)});
    } catch (const std::exception& error) {
        // `target` is still empty here because its assignment failed, so the message puts the
        // default path together itself.
        warn_dropped(app_data_root(false) / LOGS_DIR / OPERATIONAL_LOG_FILE, exception_type_name(error), error.what());
        return record;
    }
    try {
        // logs_path has just made Logs; only another target's folder may still be missing.
        if (path && target.has_parent_path()) {
            create_directories_synced(target.parent_path());
        }
        // The newline joins the text before the append, so the record and its line end go out in
        // one call.
        std::string line = json_line(record);
        line.push_back('\n');
        append_line(target, line);
    } catch (const std::exception& error) {
        warn_dropped(target, exception_type_name(error), error.what());
    } catch (...) {
        warn_dropped(target, "unknown", "unknown error");
    }
    return record;
}

ordered_json log_app_event(std::string_view event_type, const std::optional<std::string>& phase,
                           const ordered_json& data, std::string_view level) {
    return write_operational_event(event_type, phase, data, nullptr, level);
}

// The controller's fields go into the payload, not the top level: "plan" here stands apart from
// the record's own "bot_plan". A caller's key of the same name wins, so data with "startup_state"
// replaces the controller's.
ordered_json log_startup_event(const StartupLogFields& controller, std::string_view event_type,
                               const std::optional<std::string>& phase, const ordered_json& data,
                               std::string_view level) {
    ordered_json base = ordered_json::object();
    base["bot_type"] = text_or_null(controller.bot_type);
    base["plan"] = text_or_null(controller.plan);
    base["startup_state"] = text_or_null(controller.startup_state);
    return write_operational_event(event_type, phase, merged_payload(std::move(base), data), nullptr, level);
}

// The window is read twice, first for the snapshot and then for the record's context, so a value
// that changes in between can differ between the two. A "snapshot" key in the caller's data
// replaces the one built here.
ordered_json log_trade_session_event(const LoggedWindow& gui, std::string_view event_type,
                                     const std::optional<std::string>& phase, const ordered_json& data,
                                     std::string_view level, const std::optional<fs::path>& path,
                                     const ordered_json& identity_context) {
    ordered_json base = ordered_json::object();
    base["snapshot"] = build_runtime_snapshot(&gui);
    return write_operational_event(event_type, phase, merged_payload(std::move(base), data), &gui, level, path,
                                   identity_context);
}

// Without a window the snapshot is an empty object. With one, each key in the table is present,
// and an attribute the window lacks is null.
ordered_json build_runtime_snapshot(const LoggedWindow* gui) {
    ordered_json snapshot = ordered_json::object();
    if (gui == nullptr) {
        return snapshot;
    }
    struct Key {
        const char* name;
        bool numeric;
    };
    // `numeric` marks values to be written as floats, so an amount held as the text "12.50"
    // becomes 12.5. The others, such as counts, flags and choices, keep the type the window gives
    // them.
    static constexpr Key keys[] = {
        {"balance", true},          {"current_balance", true},     {"starting_balance", true},
        {"starting_trade_capital", true}, {"trade_capital", true}, {"target_profit", true},
        {"base_amount", true},      {"trade_amount", true},        {"trade_percent", true},
        {"time_period", false},     {"default_time_period", false}, {"stack_method", false},
        {"trade_style", false},     {"direction_strategy", false}, {"trade_type", false},
        {"martingale_profit", true}, {"martingale_limit", true},   {"max_martingale_amount", true},
        {"martingale_action", false}, {"martingale_steps", false}, {"num_losses", false},
        {"num_cons_losses", false}, {"total_profit", true},        {"total_loss", true},
        {"is_running", false},      {"is_paused", false},          {"is_stopped", false},
        {"is_auto_paused", false},  {"is_auto_stopped", false},
    };
    for (const Key& key : keys) {
        ordered_json value = attribute_or_null(*gui, key.name);
        snapshot[key.name] = key.numeric ? as_number(value) : std::move(value);
    }
    return snapshot;
}

ordered_json log_environment() {
    ordered_json data = ordered_json::object();
    data["platform"] = operating_system_description();
    data["cxx_runtime"] = language_runtime_version();
    data["process_id"] = current_process_id();
    std::error_code error;
    // The error_code form does not throw, so an unreadable working directory gives a null "cwd"
    // and the event is still logged.
    const fs::path cwd = fs::current_path(error);
    data["cwd"] = error ? ordered_json(nullptr) : ordered_json(cwd.string());
    return log_app_event("app_environment", "startup", data);
}

}  // namespace varnix
