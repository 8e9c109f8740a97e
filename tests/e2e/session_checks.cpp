/*
 * Reads the journal, session summaries and backups that a road leaves in its data folder, and
 * holds them against the test platform's own ledger of orders and the window probe's figures.
 * read_run_files gathers the files into a RunFiles, check_every_case reports each disagreement as
 * a gtest failure while counting it in a RunCounts, and the print functions put the counts and
 * timings on standard output. Orders have no shared key between the two sides: the n-th accepted
 * submission record is paired with the n-th ledger order, so both must keep the order of
 * placement.
 */
#include "tests/e2e/session_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "foundation/target_site.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix::e2e {

namespace {

// A missing key and a value that is not a string both give an empty string, so callers can compare
// directly without a throw.
std::string text_of(const Json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Integers and fractions both come back as double. A number written as a string gives nullopt, as
// a missing key does.
std::optional<double> number_of(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

double cents(double value) { return std::round(value * 100.0) / 100.0; }

// The record's value at `key`, else the submitted-order identity's.
Json submitted(const Json& record, const char* key) {
    // The nested identity wins when it holds the key, even with a null value. The record's own key
    // is the fallback, and a null Json means neither has it.
    const auto identity = record.find("submitted_trade_identity");
    if (identity != record.end() && identity->is_object() && identity->contains(key)) return (*identity)[key];
    const auto found = record.find(key);
    return found == record.end() ? Json(nullptr) : *found;
}

std::string lower(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes outside ASCII.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Parsing with exceptions off marks bad input as discarded instead of throwing, so a missing,
// empty or half-written file becomes nullopt.
std::optional<Json> read_document(const std::filesystem::path& path) {
    // A file that cannot be read reads as empty, which parses as no document.
    auto document = Json::parse(testing_support::read_file(path), nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return document;
}

// A proven outcome: verified, by the balance settlement, or, for an order a killed run left open,
// by its card on the page's Closed list at the next start (a late settlement).
bool proven(const Json& completed) {
    // Only the JSON value true passes. A string "true" or the number 1 is of another type and
    // compares unequal.
    const auto verified = completed.find("result_verified");
    if (verified == completed.end() || *verified != true) return false;
    // A late settlement must name its source exactly. Other records need only the word "balance",
    // in any case, somewhere in their verification or their source.
    if (text_of(completed, "journal_event") == "trade_settled_late") {
        return text_of(completed, "result_source") == "closed_card_late_settlement";
    }
    const std::string verification = lower(text_of(completed, "result_verification"));
    const std::string source = lower(text_of(completed, "result_source"));
    return verification.find("balance") != std::string::npos || source.find("balance") != std::string::npos;
}

bool paused(const Json& record) { return text_of(record, "trade_integrity_state") == "paused_for_trade_reconciliation"; }

// The page's standard time frames by the key the journal names them with; a custom time has none.
std::optional<int> period_seconds(const std::string& key) {
    static const std::map<std::string, int> SECONDS = {{"S3", 3},    {"S15", 15},   {"S30", 30},     {"M1", 60},
                                                       {"M3", 180},  {"M5", 300},   {"M30", 1800},   {"H1", 3600},
                                                       {"H2", 7200}, {"H4", 14400}};
    // An unknown key gives nullopt, which the caller takes as nothing to compare rather than as a
    // mismatch.
    const auto found = SECONDS.find(key);
    if (found == SECONDS.end()) return std::nullopt;
    return found->second;
}

// The order's asset, direction, stake and expiry as its "trade_submitted" record says it was
// placed, against what the platform received: a press at another expiry than the record's leaves
// the order unprovable later, so it is caught here on every road.
void expect_submitted_as_placed(const Json& record, const test::FakeOrder& order) {
    // A value that is not a string is dumped as JSON, so a missing asset shows as "null" in the
    // failure message instead of throwing out of the check.
    const Json asset = submitted(record, "asset");
    EXPECT_EQ(asset.is_string() ? asset.get<std::string>() : asset.dump(), order.asset) << "the asset";
    const Json direction = submitted(record, "direction");
    // Only the record's side is lowered, so the ledger's direction has to be lower case already.
    EXPECT_EQ(lower(direction.is_string() ? direction.get<std::string>() : direction.dump()), order.direction)
        << "the direction";
    std::optional<double> stake;
    // The first of these keys with a numeric value decides, and later ones are not consulted. A
    // key holding text or null is passed over.
    for (const char* key : {"stake", "placed_amount", "trade_amount", "amount"}) {
        if (const Json value = submitted(record, key); value.is_number()) {
            stake = value.get<double>();
            break;
        }
    }
    if (stake) {
        EXPECT_NEAR(*stake, order.stake, 0.005) << "the stake";
    } else {
        ADD_FAILURE() << "no stake in the record";
    }
    const Json duration = submitted(record, "placement_duration_seconds");
    // The half second of tolerance lets a fractional duration through: 59.7 passes against an
    // expiry of 60, 59 does not.
    if (duration.is_number()) {
        EXPECT_NEAR(duration.get<double>(), order.expiry_seconds, 0.5)
            << "placement_duration_seconds against the page's expiry " << order.expiry;
    } else {
        ADD_FAILURE() << "no placement_duration_seconds in the record";
    }
    // A standard period names its seconds itself; a custom time ("__custom__") has only the above.
    const Json period = record.contains("time_period") ? record["time_period"] : Json(nullptr);
    // Read from the record itself, not through the identity. "M5" must meet an expiry of 300
    // seconds, while a key outside the table is skipped without a failure.
    if (period.is_string()) {
        if (const auto seconds = period_seconds(period.get<std::string>())) {
            EXPECT_EQ(*seconds, order.expiry_seconds)
                << "time_period " << period.get<std::string>() << " against the page's expiry " << order.expiry;
        }
    }
}

}  // namespace

// Copies of the lines that parsed, in journal order. Torn lines are left out, so positions here do
// not match positions in the journal.
std::vector<Json> RunFiles::records() const {
    std::vector<Json> all;
    for (const auto& line : journal)
        if (line.record) all.push_back(*line.record);
    return all;
}

// Keeps journal order, which check_every_case needs to pair submissions with the ledger.
std::vector<Json> RunFiles::events(const std::string& journal_event) const {
    std::vector<Json> found;
    for (const auto& line : journal)
        if (line.record && text_of(*line.record, "journal_event") == journal_event) found.push_back(*line.record);
    return found;
}

// Missing files do not stop the reading: without a journal the line list stays empty, without
// summaries they are null, and without a backup folder there are no backups. The checks then fail
// on what is absent.
RunFiles read_run_files(const std::filesystem::path& storage_root) {
    RunFiles files;
    const auto data = storage_root / "Data";
    std::ifstream in(data / "trade_journal.jsonl", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // The stream is binary, so a CRLF line end leaves its carriage return here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines are dropped before an entry is made, so they never count as torn.
        if (line.empty()) continue;
        JournalLine entry{line, std::nullopt};
        auto record = Json::parse(line, nullptr, false);
        // A line that parses but is not an object, such as a bare 42, stays without a record and
        // counts as torn, like one that does not parse.
        if (!record.is_discarded() && record.is_object()) entry.record = std::move(record);
        files.journal.push_back(std::move(entry));
    }
    files.summaries = read_document(data / "trade_sessions.json").value_or(Json(nullptr));
    std::error_code ec;
    // The error_code overload gives an empty range when the folder does not exist, where the plain
    // one would throw.
    for (const auto& entry : std::filesystem::directory_iterator(data / "Backups", ec))
        files.backups.push_back(entry.path());
    // Directory iteration has no specified order; sorting makes the list the same from run to run.
    std::sort(files.backups.begin(), files.backups.end());
    return files;
}

// Turns a UTC timestamp into seconds since the epoch, keeping the fraction:
// "1970-01-02T00:00:01.5" gives 86401.5. Text after the seconds is not read, so the time has to be
// written in UTC. Fewer than six fields give nullopt.
std::optional<double> iso_seconds(const std::string& text) {
    std::tm tm{};
    int year = 0;
    int month = 0;
    double seconds = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf", &year, &month, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &seconds) != 6) {
        return std::nullopt;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_sec = 0;
    // timegm reads the fields as UTC whatever zone the machine is in; mktime would shift the
    // result by the local offset. The seconds are added apart because tm holds whole ones only.
    return static_cast<double>(timegm(&tm)) + seconds;
}

// The EXPECT macros and ADD_FAILURE do not return, so one run reports its disagreements together
// and still yields full counts. The steps build on each other: submissions are filtered first,
// then paired with the ledger by index, then their proven profits are summed by session, and last
// those sums are held against the summaries.
RunCounts check_every_case(const RunFiles& files, const std::vector<test::FakeOrder>& ledger,
                           const WindowProbe::Figures& windows, const CaseShape& shape) {
    RunCounts counts;
    counts.placed = static_cast<int>(ledger.size());

    // No line lost or torn beyond the last (and those the case tore), and the record after a torn
    // line whole: a torn line is one line, never glued to the next record.
    int torn = 0;
    for (std::size_t i = 0; i < files.journal.size(); ++i) {
        if (files.journal[i].record) continue;
        ++torn;
        if (i + 1 < files.journal.size()) {
            EXPECT_TRUE(files.journal[i + 1].record.has_value()) << "the record after a torn line is torn too";
        }
    }
    // With two torn lines and one made by the case, one is lost. The floor of zero keeps the count
    // from going negative when fewer lines tore than the case allowed for.
    counts.lost = std::max(0, torn - shape.torn_lines_made);
    EXPECT_EQ(counts.lost, 0) << torn << " torn journal lines";

    // Every order once as "trade_submitted"; attempts proven to have placed nothing are finalized.
    std::set<std::string> finalized;
    // Ids are compared as dumped JSON, so numeric and text ids both work as keys, though 7 and "7"
    // stay different. The set has to be complete before the submissions are walked, since a
    // finalizing record may come later in the journal than its submission.
    for (const auto& record : files.events("submission_attempt_finalized")) finalized.insert(submitted(record, "trade_id").dump());
    std::vector<Json> submissions;
    std::map<std::string, int> per_trade;
    std::map<std::string, int> per_intent;
    for (const auto& record : files.events("trade_submitted")) {
        // A record without a trade id dumps as "null", so two such records count as a duplicate.
        const std::string id = submitted(record, "trade_id").dump();
        if (++per_trade[id] > 1) {
            ++counts.duplicates;
            ADD_FAILURE() << "order " << id << " journalled as submitted twice";
        }
        // Finalized attempts have no ledger order and a repeat has no second one. Keeping either
        // would shift the later submissions against the ledger and make every following pair fail.
        // The repeat check above comes first, so finalized ids are covered by it too.
        if (finalized.count(id) || per_trade[id] > 1) continue;
        submissions.push_back(record);
        const std::string intent = text_of(record, "logical_trade_id");
        if (++per_intent[intent] > 1) {
            ++counts.duplicates;
            ADD_FAILURE() << "a second order for the intent " << intent;
        }
        // A record without an attempt number is taken as a first attempt.
        EXPECT_LE(number_of(record, "submission_attempt").value_or(1), 3) << "more than three attempts for " << intent;
    }
    counts.journalled = static_cast<int>(submissions.size());
    EXPECT_EQ(submissions.size(), ledger.size()) << "ledger orders and submitted records differ";

    // Paired in order: the asset, direction, stake and expiry the record says, journalled at the press.
    const std::size_t pairs = std::min(submissions.size(), ledger.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        SCOPED_TRACE("order " + std::to_string(ledger[i].order_id));
        expect_submitted_as_placed(submissions[i], ledger[i]);
        const Json at = submitted(submissions[i], "submitted_at");
        if (at.is_string()) {
            if (const auto seconds = iso_seconds(at.get<std::string>())) {
                const double arrived = static_cast<double>(ledger[i].arrived_at_ms) / 1000.0;
                // Both clocks are accepted when the case moved the program's: with 3600 seconds
                // ahead, a stamp 2 seconds after arrival passes and so does one 3602 seconds
                // after, but one 1800 seconds after fails.
                if (std::abs(*seconds - arrived) > 10.0 && shape.program_clock_ahead_seconds != 0) {
                    EXPECT_NEAR(*seconds, arrived + shape.program_clock_ahead_seconds, 10.0);
                } else {
                    EXPECT_NEAR(*seconds, arrived, 10.0);
                }
            }
        }
    }

    // Never off the demo page unnoticed: an order the page itself took elsewhere on its press is
    // journalled with that address as off the demo page, stays unproven, and no order follows it.
    std::set<std::size_t> noticed_off_demo;
    // Walks the whole ledger rather than the pairs, so an order with no submission record is still
    // checked for its page.
    for (std::size_t i = 0; i < ledger.size(); ++i) {
        const auto& order = ledger[i];
        if (is_target_page_url(order.page_url)) continue;
        const Json click = i < submissions.size() && submissions[i].contains("click_evidence")
                               ? submissions[i]["click_evidence"]
                               : Json(nullptr);
        // All three must hold: the order is the ledger's last, its evidence says false for
        // page_on_target, and the address matches the ledger's. A missing page_on_target defaults
        // to null, which is not false, so silence does not count as notice.
        const bool noticed = i + 1 == ledger.size() && click.is_object() &&
                             click.value("page_on_target", Json(nullptr)) == Json(false) &&
                             click.value("page_url", Json(nullptr)) == Json(order.page_url);
        if (noticed) {
            ++counts.off_demo_noticed;
            noticed_off_demo.insert(i);
            continue;
        }
        ++counts.off_demo;
        ADD_FAILURE() << "order " << order.order_id << " placed on " << order.page_url << " unnoticed";
    }

    // A proven outcome, or the session paused for the user; the journal's profit is the ledger's.
    std::map<std::string, double> session_profit;
    std::map<std::string, std::set<std::string>> paused_sessions;
    const std::vector<Json> all_records = files.records();
    std::map<std::string, int> records_of_session;
    // Counted from the parsed records only, for comparison with each summary's record_count
    // further down.
    for (const auto& record : all_records) ++records_of_session[text_of(record, "trade_session_id")];
    for (const auto& record : all_records) {
        // Kept by session because a pause covers the session's other unproven orders as well.
        if (paused(record)) paused_sessions[text_of(record, "trade_session_id")].insert(submitted(record, "trade_id").dump());
    }
    // Each order's last proven completion, from one pass over the records.
    std::map<std::string, const Json*> proven_outcome;
    // proven_outcome points into this vector, so it has to be filled completely first; a push_back
    // afterwards could move the elements and leave the pointers dangling.
    std::vector<Json> completions = files.events("cycle_completed");
    for (const auto& record : files.events("trade_settled_late")) completions.push_back(record);
    for (const auto& record : completions) {
        // A later record replaces an earlier one. Late settlements were appended after the cycle
        // completions, so for an order with both the late one decides.
        if (proven(record)) proven_outcome[submitted(record, "trade_id").dump()] = &record;
    }
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::string id = submitted(submissions[i], "trade_id").dump();
        const std::string session = text_of(submissions[i], "trade_session_id");
        const auto found = proven_outcome.find(id);
        const Json* outcome = found == proven_outcome.end() ? nullptr : found->second;
        if (outcome) {
            // An order the ledger has not settled is compared as "open", so a proven win or loss
            // for it fails.
            EXPECT_EQ(text_of(*outcome, "outcome"), ledger[i].outcome.value_or("open")) << "order " << ledger[i].order_id;
            // The realized profit (minus the stake on a loss), as the summary counts it.
            auto profit = number_of(*outcome, "realized_trade_profit");
            if (!profit) profit = number_of(*outcome, "profit");
            // Profit is compared and summed only for an order that is both proven here and settled
            // in the ledger. The ledger's figure goes into the sum, so a wrong journal profit does
            // not carry over into the session checks.
            if (ledger[i].settled_profit) {
                EXPECT_TRUE(profit && std::abs(*profit - *ledger[i].settled_profit) < 0.005)
                    << "order " << ledger[i].order_id << " journalled profit " << (profit ? std::to_string(*profit) : "none")
                    << ", settled " << *ledger[i].settled_profit;
                session_profit[session] += *ledger[i].settled_profit;
            }
        } else if (paused_sessions[session].count(id) || !paused_sessions[session].empty()) {
            // One paused record anywhere in the session is enough, even if it belongs to another
            // order.
            ++counts.pauses;
        } else if (noticed_off_demo.count(i)) {
            ++counts.unproven;  // left unproven by design: its result is not the demo account's
        } else {
            ++counts.unproven;
            // Cases that do not require outcomes still have the order counted as unproven, without
            // a failure.
            if (shape.outcomes_required) ADD_FAILURE() << "order " << ledger[i].order_id << " has no proven outcome";
        }
    }

    // The summaries agree with the journal and the ledger; each ended session is backed up.
    std::set<std::string> sessions;
    for (const auto& record : files.events("session_started")) sessions.insert(text_of(record, "trade_session_id"));
    for (const auto& session : sessions) {
        SCOPED_TRACE("session " + session);
        const Json* summary = nullptr;
        if (files.summaries.is_object() && files.summaries.contains("sessions") &&
            files.summaries["sessions"].contains(session)) {
            summary = &files.summaries["sessions"][session];
        }
        // Without a summary there is nothing further to compare, so the session counts as one lost
        // record and the loop moves on.
        if (summary == nullptr) {
            ADD_FAILURE() << "no summary";
            ++counts.lost;
            continue;
        }
        const int records = records_of_session[session];
        // The defaults here and below are impossible values, so a missing figure fails instead of
        // passing as zero.
        EXPECT_EQ(number_of(*summary, "record_count").value_or(-1), records);
        // The sum is rounded to cents first, because adding doubles leaves a residue: 0.1 + 0.2 is
        // not exactly 0.3.
        EXPECT_NEAR(number_of(*summary, "net_profit").value_or(-1e9), cents(session_profit[session]), 0.005)
            << "the ledger's settled profits of the session's proven orders";
        // The balances move by the profit: a result proven after the session's end moves its ending balance too.
        const auto opening = number_of(*summary, "opening_balance");
        const auto ending = number_of(*summary, "ending_balance");
        // Skipped when either balance is missing, as there is then no movement to compare.
        if (opening && ending) {
            EXPECT_NEAR(*ending - *opening, cents(session_profit[session]), 0.015)
                << "opening " << *opening << ", ending " << *ending;
        }
        const bool ended = text_of(*summary, "session_state") == "ended";
        if (ended) {
            // The backup folder is taken from the first path found. With no backups the path is
            // empty, reads as no document and fails the expectation below.
            const auto backup = read_document(files.backups.empty() ? std::filesystem::path()
                                                                    : files.backups.front().parent_path() /
                                                                          ("session-" + session + ".json"));
            EXPECT_TRUE(backup.has_value()) << "no backup of an ended session";
            if (backup) {
                EXPECT_EQ((*backup)["records"].size(), static_cast<std::size_t>(records));
                // Compared as JSON values with no tolerance, since the backup should hold the same
                // figure as the summary; absent on both sides is equal.
                EXPECT_EQ((*backup)["summary"].value("net_profit", Json()), summary->value("net_profit", Json()));
            }
        }
    }

    EXPECT_EQ(windows.late, 0) << "a window kept the user waiting " << windows.worst_ms << " ms";
    // Zero late answers would mean nothing if no ping had been sent, so at least one is required.
    EXPECT_GT(windows.pings, 0) << "the windows were never probed";
    return counts;
}

// The off-demo figure covers only orders that went unnoticed; those the program noticed are not in
// this line.
void print_summary_line(const std::string& label, const RunCounts& c, const WindowProbe::Figures& windows) {
    std::printf(
        "run %s: orders placed %d, orders journalled %d, duplicates %d, off-demo orders %d, lost records %d, "
        "unproven outcomes %d, pauses %d (window pings %d, worst answer %.0f ms, longest wait for a processor "
        "or the disk %.0f ms)\n",
        label.c_str(), c.placed, c.journalled, c.duplicates, c.off_demo, c.lost, c.unproven, c.pauses, windows.pings,
        windows.worst_ms, windows.worst_machine_ms);
    std::fflush(stdout);
}

// One pass in journal order: a session's start has to come before its first submission for the
// delay to be printed, and each completed cycle prints its own timings. Nothing here fails a test.
void print_cycle_overheads(const std::string& label, const RunFiles& files) {
    const auto show = [](const Json& timings, const char* key) {
        // A missing or non-numeric timing prints as "-", which keeps it apart from a measured
        // 0.000 s.
        const auto value = timings.is_object() ? timings.find(key) : timings.end();
        if (value == timings.end() || !value->is_number()) return std::string("-");
        char text[32];
        std::snprintf(text, sizeof text, "%.3f s", value->get<double>());
        return std::string(text);
    };
    std::map<std::string, double> started;
    std::set<std::string> first_press_shown;
    for (const auto& record : files.records()) {
        const std::string session = text_of(record, "trade_session_id");
        const std::string event = text_of(record, "journal_event");
        if (event == "session_started") {
            const std::string at = text_of(record, "session_started_at").empty() ? text_of(record, "timestamp")
                                                                                 : text_of(record, "session_started_at");
            if (const auto seconds = iso_seconds(at)) started[session] = *seconds;
        } else if (event == "trade_submitted" && !first_press_shown.count(session) && started.count(session)) {
            const Json at = submitted(record, "submitted_at");
            if (const auto seconds = at.is_string() ? iso_seconds(at.get<std::string>()) : std::nullopt) {
                std::printf("run %s: session %s Start to first press %.3f s\n", label.c_str(), session.substr(0, 8).c_str(),
                            *seconds - started[session]);
                // Marked only after a time was printed, so if the first submission has no readable
                // time, the next one is measured instead.
                first_press_shown.insert(session);
            }
        } else if (event == "cycle_completed") {
            const Json timings = record.contains("timings") ? record["timings"] : Json(nullptr);
            std::printf("run %s: cycle %s total_loop_time %s, wait_time %s\n", label.c_str(),
                        record.value("cycle_index", Json()).dump().c_str(), show(timings, "total_loop_time").c_str(),
                        show(timings, "wait_time").c_str());
        }
    }
    std::fflush(stdout);
}

// Collects the balances found under the known keys and sets apart those the account could not have
// held. The bounds are the start less every stake, and the start plus every positive settled
// profit. From 100, with two stakes of 10 and one profit of 8, they are 80 and 108: a reading of
// 95 is plausible, 950 is a misread.
BalanceReadings journalled_balance_readings(const RunFiles& files, double starting_balance,
                                            const std::vector<test::FakeOrder>& ledger) {
    static const std::set<std::string> READ_KEYS = {"pre_trade_balance",      "broker_balance",
                                                    "latest_valid_balance",   "actual_post_placement_balance",
                                                    "post_placement_balance_readings", "actual_final_balance",
                                                    "last_balance_read"};
    double lowest = starting_balance;
    double highest = starting_balance;
    for (const auto& order : ledger) {
        lowest -= order.stake;
        // Losses add nothing here, since the stake was already taken off the lower bound; an
        // unsettled order counts as zero.
        highest += std::max(0.0, order.settled_profit.value_or(0.0));
    }
    BalanceReadings readings;
    const auto take = [&](double value) {
        // read gets every value, the misread ones too, so misread is a subset of it.
        readings.read.push_back(value);
        if (value < lowest - 0.02 || value > highest + 0.02) readings.misread.push_back(value);
    };
    // The flag says whether the value sits under a balance key. Arrays pass it on to their items,
    // objects reset it for each member except "balance": {"broker_balance": {"balance": 95, "age":
    // 3}} yields 95 and leaves out 3. It is a std::function because the lambda has to call itself
    // by name.
    std::function<void(const Json&, bool)> walk = [&](const Json& value, bool reading) {
        if (value.is_number() && reading) {
            take(value.get<double>());
        } else if (value.is_array()) {
            for (const auto& item : value) walk(item, reading);
        } else if (value.is_object()) {
            // A reading kept as a record keeps its amount under "balance".
            for (const auto& [key, item] : value.items())
                walk(item, READ_KEYS.count(key) > 0 || (reading && key == "balance"));
        }
    };
    // The walk starts with the flag off, so a number counts only once one of the known keys has
    // been passed on the way down.
    for (const char* event : {"trade_submitted", "cycle_completed"})
        for (const auto& record : files.events(event)) walk(record, false);
    return readings;
}

}  // namespace varnix::e2e
