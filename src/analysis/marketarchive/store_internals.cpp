/*
 * Provides two separate tools: packing many texts into a few large memory blocks, and running
 * SQLite statements with JSON values as parameters. A Statement is prepared once, then bound,
 * stepped and reset for each row. Its errors become HistoricalStoreError, whose message guarded
 * hands back for the caller to pass to warn_line.
 */
#include "analysis/marketarchive/store_internals.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace varnix {
namespace {

constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
constexpr std::size_t kLargestBlock = std::size_t{32} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A block of at least `size` bytes. Large blocks are aligned to huge pages and offered to the
// kernel as such: on virtual machines the first touch of each small page of a fresh buffer costs
// more than the copy into it.
char* allocate_block(std::size_t& size) {
    void* block = nullptr;
    if (size >= kHugePage) {
        // aligned_alloc needs a multiple of the alignment, so 3 MiB becomes 4 MiB. The caller sees
        // the new size through the reference.
        size = (size + kHugePage - 1) / kHugePage * kHugePage;
        block = std::aligned_alloc(kHugePage, size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (block) ::madvise(block, size, MADV_HUGEPAGE);  // advice only; no error matters
#endif
    } else {
        block = std::malloc(size);
    }
    if (!block) throw std::bad_alloc();
    return static_cast<char*>(block);
}

}  // namespace

// std::free matches both malloc and aligned_alloc; delete[] would not.
void PackedTexts::FreeBlock::operator()(char* block) const { std::free(block); }

void PackedTexts::append(std::string_view text) {
    // A full block is left as it is and a new one started, so earlier views stay valid. The
    // empty() test covers a first text of length zero.
    if (capacity_ - used_ < text.size() || blocks_.empty()) {
        // Sizes double from 64 KiB up to 32 MiB; a longer text gets a block that fits it.
        std::size_t size = std::max(text.size(), std::min(kLargestBlock, std::max(kFirstBlock, capacity_ * 2)));
        blocks_.emplace_back(allocate_block(size));
        capacity_ = size;
        used_ = 0;
    }
    char* start = blocks_.back().get() + used_;
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!text.empty()) std::memcpy(start, text.data(), text.size());
    used_ += text.size();
    views_.emplace_back(start, text.size());
}

}  // namespace varnix

namespace varnix::marketarchive {

using Json = nlohmann::ordered_json;

void warn_line(const std::string& text) {
    const std::string line = "marketarchive WARNING: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Must run before another call on the connection replaces the message.
void fail(sqlite3* db) { throw HistoricalStoreError(db ? sqlite3_errmsg(db) : "out of memory"); }

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &statement_, nullptr) !=
        SQLITE_OK) {
        fail(db);
    }
}

void Statement::bind(int index, const Json& value) { bind_at(index, value, std::to_string(index)); }

void Statement::bind(const char* name, const Json& value) {
    // The name includes its prefix, as in ":asset"; SQLite numbers parameters from 1, so 0 means
    // not found.
    const int index = sqlite3_bind_parameter_index(statement_, name);
    if (index == 0) {
        throw HistoricalStoreError(std::string("no parameter ") + name);
    }
    bind_at(index, value, name);
}

void Statement::bind_at(int index, const Json& value, const std::string& name) {
    int rc = SQLITE_OK;
    switch (value.type()) {
        case Json::value_t::null:
            rc = sqlite3_bind_null(statement_, index);
            break;
        case Json::value_t::boolean:
            rc = sqlite3_bind_int64(statement_, index, value.get<bool>() ? 1 : 0);
            break;
        case Json::value_t::number_integer:
            rc = sqlite3_bind_int64(statement_, index, value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            // 9223372036854775807 still fits; one more would turn negative in the cast below.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw HistoricalStoreError("Error binding parameter " + name +
                                           ": integer too large for SQLite INTEGER");
            }
            rc = sqlite3_bind_int64(statement_, index, static_cast<std::int64_t>(number));
            break;
        }
        case Json::value_t::number_float:
            rc = sqlite3_bind_double(statement_, index, value.get<double>());
            break;
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // SQLITE_TRANSIENT makes SQLite copy the text, so the value may be gone before step()
            // runs.
            rc = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
        }
        default:
            // A list or a map is never turned into text on its own: the write fails instead.
            throw HistoricalStoreError("Error binding parameter " + name + ": type '" +
                                       (value.is_array() ? "list" : value.is_object() ? "dict" : "bytes") +
                                       "' is not supported");
    }
    if (rc != SQLITE_OK) {
        fail(db_);
    }
}

bool Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    fail(db_);
}

void Statement::reset() {
    sqlite3_reset(statement_);
    // sqlite3_reset keeps the bound values. Clearing them makes a parameter left unbound NULL
    // instead of the previous row's value.
    sqlite3_clear_bindings(statement_);
}

}  // namespace varnix::marketarchive
