// Internals of the historical store: a prepared statement owned for one scope, with record values
// bound by position or by name (one thread uses a statement at a time), the guarded frame of every
// operation, the warning line and the text of a stored value.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "analysis/marketarchive/historical_store.hpp"
#include "foundation/values.hpp"

namespace varnix::marketarchive {

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql);
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds a record value: null, booleans (as 1/0), integers, reals and text. A list, a map or an
    // integer beyond 64 bits is refused with HistoricalStoreError naming the parameter.
    void bind(int index, const nlohmann::ordered_json& value);
    void bind(const char* name, const nlohmann::ordered_json& value);
    // One step; true while a row is ready. Throws on failure.
    bool step();
    void reset();
    sqlite3_stmt* get() const { return statement_; }

private:
    void bind_at(int index, const nlohmann::ordered_json& value, const std::string& name);

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

[[noreturn]] void fail(sqlite3* db);

// One warning line on standard error, written in one piece.
void warn_line(const std::string& text);

// Runs `work` under the store lock and gives the failure's message when it threw. `work` opens and
// closes its connection inside, so the lock goes after the close and the caller warns outside it.
template <typename Work>
std::optional<std::string> guarded(Work&& work) {
    std::lock_guard lock(_store_lock);
    try {
        work();
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    } catch (...) {
        return std::string("unknown failure");
    }
}

// A record value as stored text: the text itself, anything else as Python's str() prints it.
inline std::string text_of(const nlohmann::ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : python_str(value);
}

}  // namespace varnix::marketarchive
