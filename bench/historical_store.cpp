// The historical store's costs beside their floors, measured in the same run:
//   - read_trades' SQL part (open, prepare, step, copy of record_json) with the filters
//     {asset, trading_style, date_from} and without filters, beside the sqlite3 shell running the
//     same statement on the same file, output to /dev/null (goal <= 1.2x the shell's time); the JSON
//     decoding of the rows apart, in MB/s;
//   - persist_completed_trade (open, schema, upsert, commit, close) beside a bare C API loop doing
//     the same open, upsert, commit and close (goal >= 0.8x its rate);
//   - build_report over 10,000 and 100,000 stored trades (growth should be linear).
// Set-up, not measured: 1,000,000 trade rows (--rows N to change) with journal-like record_json of
// about 400 bytes, written in one bulk transaction through a prepared statement.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/marketarchive/historical_store.hpp"
#include "foundation/json_line.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using varnix::HistoricalMarketPerformanceStore;

constexpr int kAssets = 36;
constexpr const char* kStyles[] = {"Slide", "Oscillate"};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename F>
double best_of(int runs, F&& call) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto started = std::chrono::steady_clock::now();
        call();
        best = std::min(best, seconds_since(started));
    }
    return best;
}

std::string asset(std::int64_t i) { return "ASSET" + std::to_string(i % kAssets) + "_OTC"; }

Json journal_like(std::int64_t i) {
    char day[32];
    std::snprintf(day, sizeof day, "2026-%02lld-%02lldT%02lld:%02lld:00+00:00", static_cast<long long>(i % 12 + 1),
                  static_cast<long long>(i % 28 + 1), static_cast<long long>(i % 24), static_cast<long long>(i % 60));
    return Json{{"journal_event", "cycle_completed"},
                {"trade_id", "trade-" + std::to_string(i)},
                {"trade_session_id", "session-" + std::to_string(i / 50)},
                {"cycle_index", i % 50},
                {"asset", asset(i)},
                {"trading_style", kStyles[(i / kAssets) % 2]},
                {"trade_time", "M1"},
                {"direction", i % 2 ? "call" : "put"},
                {"outcome", i % 3 == 0 ? "loss" : "win"},
                {"amount", 10.0},
                {"trade_result_payout", i % 3 == 0 ? 0.0 : 19.2},
                {"pre_entry_stability_score", static_cast<double>(i % 100)},
                {"pre_entry_stability_classification", "Moderate"},
                {"pre_entry_volatility", 0.0001 * static_cast<double>(i % 50)},
                {"martingale_step", i % 4},
                {"trade_placed_recorded_at", day},
                {"timestamp", day},
                {"bot_plan", "Sova"}};
}

// Rows the way the store writes them, many to one transaction: one of 1,000 journal-like shapes
// each, with its own trade id put in by text substitution, so a million rows take seconds.
void bulk_fill(const fs::path& path, std::int64_t rows) {
    struct Shape {
        std::vector<std::string> columns;  // session, recorded_at, date, asset, style, time, outcome
        std::string text;
    };
    std::vector<Shape> shapes;
    for (std::int64_t k = 0; k < 1000; ++k) {
        Json record = journal_like(k);
        record["trade_id"] = "@ID@";
        const std::string placed = record["trade_placed_recorded_at"];
        shapes.push_back({{record["trade_session_id"], placed, placed.substr(0, 10), record["asset"],
                           record["trading_style"], "M1", record["outcome"]},
                          varnix::json_line(record)});
    }
    HistoricalMarketPerformanceStore store(path);
    store.persist_completed_trade(journal_like(0));
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO historical_trades (trade_key, trade_session_id, recorded_at, trade_date, "
                       "asset, trading_style, trade_time, outcome, record_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    for (std::int64_t i = 0; i < rows; ++i) {
        const Shape& shape = shapes[static_cast<std::size_t>(i % 1000)];
        const std::string key = "trade-" + std::to_string(i);
        std::string text = shape.text;
        text.replace(text.find("@ID@"), 4, key);
        sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        for (int c = 0; c < 7; ++c) {
            sqlite3_bind_text(insert, c + 2, shape.columns[static_cast<std::size_t>(c)].data(),
                              static_cast<int>(shape.columns[static_cast<std::size_t>(c)].size()), SQLITE_STATIC);
        }
        sqlite3_bind_text(insert, 9, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
}

// The sqlite3 shell running `sql` read-only, its output to /dev/null; nothing when it cannot run.
std::optional<double> shell_seconds(const fs::path& path, const std::string& sql) {
    std::fflush(stdout);  // the child must not write our buffered lines again
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        ::execlp("sqlite3", "sqlite3", "-readonly", path.c_str(), sql.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return seconds_since(started);
}

void compare_read(const fs::path& path, const char* name, const Json& filters, const std::string& literal_sql) {
    const HistoricalMarketPerformanceStore store(path);
    varnix::PackedTexts texts;
    // Interleaved, so that both sides see the same load on a shared machine. The previous result is
    // let go before the next read, as read_trades lets go of its texts: the program never holds two
    // full reads at once.
    double ours = 1e300;
    double shell = 1e300;
    for (int i = 0; i < 3; ++i) {
        texts = {};
        ours = std::min(ours, best_of(1, [&] { texts = store._read_trade_texts(filters); }));
        if (const auto s = shell_seconds(path, literal_sql)) shell = std::min(shell, *s);
    }
    // Decoding is timed over at most 20,000 rows: its rate does not depend on the count.
    const std::size_t decoded = std::min<std::size_t>(texts.size(), 20000);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < decoded; ++i) bytes += texts[i].size();
    const double decode = best_of(2, [&] {
        for (std::size_t i = 0; i < decoded; ++i) (void)varnix::parse_json_lenient(texts[i]);
    });
    std::printf("read %-10s %8zu rows: SQL part %.3f s, sqlite3 shell %.3f s, %.2fx the shell (goal <= 1.2x); "
                "JSON decoding %.1f MB/s\n",
                name, texts.size(), ours, shell, ours / shell, static_cast<double>(bytes) / 1e6 / decode);
    std::fflush(stdout);
}

// Every round writes trades not stored before, on both sides: an upsert that leaves a row as it
// was changes no page, so its commit writes and syncs nothing, and a round of such upserts would
// time no write at all. The bare loop opens its connection the way the store does (write-ahead
// log, synchronous NORMAL, the same busy timeout); the rounds alternate so that both sides see the
// same load on a shared disk.
void compare_writes(const fs::path& folder) {
    constexpr int kWrites = 300;
    constexpr int kRounds = 3;
    const HistoricalMarketPerformanceStore store(folder / "writes.sqlite3");
    store.persist_completed_trade(journal_like(0));
    const std::string bare_path = (folder / "bare.sqlite3").string();
    HistoricalMarketPerformanceStore(fs::path(bare_path)).persist_completed_trade(journal_like(0));
    std::int64_t next_trade = 1;
    auto persist_round = [&] {
        const std::int64_t first = next_trade;
        next_trade += kWrites;
        return best_of(1, [&] {
            for (std::int64_t i = first; i < first + kWrites; ++i) {
                if (!store.persist_completed_trade(journal_like(i))) std::exit(1);  // its warning says why
            }
        });
    };
    auto bare_round = [&] {
        const std::int64_t first = next_trade;
        next_trade += kWrites;
        return best_of(1, [&] {
            for (std::int64_t i = first; i < first + kWrites; ++i) {
                const Json record = journal_like(i);
                const std::string text = varnix::json_line(record);
                const std::string key = record["trade_id"];
                sqlite3* db = nullptr;
                sqlite3_open_v2(bare_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
                sqlite3_busy_timeout(db, 50);
                sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
                sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
                sqlite3_stmt* upsert = nullptr;
                sqlite3_prepare_v2(db,
                                   "INSERT INTO historical_trades (trade_key, outcome, record_json) VALUES (?, ?, ?) "
                                   "ON CONFLICT(trade_key) DO UPDATE SET outcome = excluded.outcome, "
                                   "record_json = excluded.record_json",
                                   -1, &upsert, nullptr);
                sqlite3_bind_text(upsert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(upsert, 2, "win", -1, SQLITE_STATIC);
                sqlite3_bind_text(upsert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(upsert) != SQLITE_DONE) {
                    std::fprintf(stderr, "bare upsert failed: %s\n", sqlite3_errmsg(db));
                    std::exit(1);
                }
                sqlite3_finalize(upsert);
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                sqlite3_close_v2(db);
            }
        });
    };
    double ours = 1e300;
    double bare = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        ours = std::min(ours, persist_round());
        bare = std::min(bare, bare_round());
    }
    std::printf("persist_completed_trade: %.0f writes/s, bare C API loop %.0f writes/s, %.2fx its rate (goal >= 0.8x)\n",
                kWrites / ours, kWrites / bare, bare / ours);
    std::fflush(stdout);
}

void report_growth(const fs::path& folder) {
    double per_record[2] = {0, 0};
    const std::int64_t sizes[] = {10000, 100000};
    for (int i = 0; i < 2; ++i) {
        const fs::path path = folder / ("report-" + std::to_string(sizes[i]) + ".sqlite3");
        bulk_fill(path, sizes[i]);
        const HistoricalMarketPerformanceStore store(path);
        const double seconds = best_of(2, [&] { (void)store.build_report(); });
        per_record[i] = seconds / static_cast<double>(sizes[i]);
        std::printf("build_report over %lld trades: %.3f s (%.1f us per trade)\n", static_cast<long long>(sizes[i]),
                    seconds, per_record[i] * 1e6);
    }
    std::printf("per-trade cost at 100000 over 10000 trades: %.2fx (linear is 1.0)\n", per_record[1] / per_record[0]);
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t rows = 1000000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rows") rows = std::atoll(argv[i + 1]);
    }
    const fs::path folder = fs::temp_directory_path() / ("varnix-historical-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path big = folder / "market_performance.sqlite3";
    const auto started = std::chrono::steady_clock::now();
    bulk_fill(big, rows);
    std::printf("set-up: %lld rows in %.1f s, file %.0f MB\n", static_cast<long long>(rows), seconds_since(started),
                static_cast<double>(fs::file_size(big)) / 1e6);

    // The shell gets the same statement with the values as literals (fixed texts of this program).
    compare_read(big, "filtered",
                 Json{{"asset", "ASSET7_OTC"}, {"trading_style", "Slide"}, {"date_from", "2026-01-01"}},
                 "SELECT record_json FROM historical_trades WHERE asset = 'ASSET7_OTC' AND trading_style = 'Slide' "
                 "AND trade_date >= '2026-01-01' ORDER BY recorded_at, trade_key");
    compare_read(big, "unfiltered", nullptr, "SELECT record_json FROM historical_trades ORDER BY recorded_at, trade_key");
    compare_writes(folder);
    report_growth(folder);

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
