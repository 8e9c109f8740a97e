#include "journal/orders_left_open.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_test_files.hpp"
#include "journal/session_summary.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using journal_test::boundary;
using journal_test::kSession;
using journal_test::read_bytes;
using journal_test::window;
using journal_test::write_bytes;
using testing_support::events_of;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

json submitted(const std::string& id) {
    return boundary("trade_submitted", {{"trade_id", id},
                                        {"placed_amount", 2.0},
                                        {"submitted_trade_identity",
                                         {{"trade_id", id},
                                          {"direction", "call"},
                                          {"stake", 2.0},
                                          {"submitted_at", "2026-12-24T19:23:02.000000+00:00"},
                                          {"expected_expiry", "2026-12-24T19:23:17.000000+00:00"}}}});
}

std::vector<std::string> ids_of(const std::vector<json>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.value("trade_id", std::string()));
    return ids;
}

// Each way an order's result reaches the journal closes it; an unverified completion does not.
TEST(OrdersLeftOpen, AnOrderIsLeftOpenUntilItsResultIsJournalled) {
    TempFolder temp;
    JournalAppendOptions options;
    options.storage_root = temp.path();
    const auto add = [&](const json& cycle) { append_trade_journal_entry(cycle, window(), options); };
    add(boundary("session_started"));
    for (const char* id : {"s:1", "s:2", "s:3", "s:4", "s:5"}) add(submitted(id));
    add(boundary("cycle_completed", {{"trade_id", "s:1"}, {"result_verified", true}, {"outcome", "win"}}));
    add(boundary("submission_attempt_finalized", {{"trade_id", "s:2"}}));
    add(boundary("cycle_completed", {{"trade_id", "s:3"}, {"result_verified", false}}));
    add(boundary(TRADE_SETTLED_LATE_EVENT, {{"trade_id", "s:4"}, {"outcome", "loss"}}));
    EXPECT_EQ(ids_of(find_orders_left_open(temp.path())), (std::vector<std::string>{"s:3", "s:5"}));
    EXPECT_TRUE(find_orders_left_open(temp / "elsewhere").empty()) << "no journal, nothing open";
}

// The late settlement belongs to the order's session: its summary counts it, an ended session's
// backup holds it, and the order is no longer left open.
TEST(OrdersLeftOpen, ALateSettlementIsJournalledWithItsSession) {
    TempFolder temp;
    JournalAppendOptions options;
    options.storage_root = temp.path();
    append_trade_journal_entry(boundary("session_started"), window(), options);
    append_trade_journal_entry(submitted("s:1"), window(), options);
    append_trade_journal_entry(
        boundary("session_ended",
                 {{"should_stop", true}, {"action", "break"}, {"stop_reason", "application_closed"}}),
        window(), options);
    const auto left = find_orders_left_open(temp.path());
    ASSERT_EQ(left.size(), 1u);
    const json card{{"order_id", "1001"}, {"displayed_profit", "+$1.84"}};
    const json record =
        journal_late_settlement(left[0], "win", 1.84, card, json{{"matched", true}}, temp.path());
    EXPECT_EQ(record["journal_event"], TRADE_SETTLED_LATE_EVENT);
    EXPECT_EQ(record["trade_session_id"], kSession);
    EXPECT_EQ(record["trade_id"], "s:1");
    EXPECT_EQ(record["outcome"], "win");
    EXPECT_EQ(record["amount"], 2.0);
    EXPECT_EQ(record["result_verified"], true);
    EXPECT_EQ(record["closed_card_evidence"], card);
    EXPECT_TRUE(find_orders_left_open(temp.path()).empty());
    const json summary = json::parse(read_bytes(session_summary_path(temp.path())))["sessions"][kSession];
    EXPECT_EQ(summary["record_count"], 4);
    EXPECT_EQ(summary["wins"], 1);
    EXPECT_EQ(summary["net_profit"], 1.84);
    EXPECT_EQ(summary["session_state"], "ended");
    EXPECT_EQ(summary["stop_reason"], "application_closed");
    const json backup =
        json::parse(read_bytes(temp / "Data" / "Backups" / ("session-" + kSession + ".json")));
    EXPECT_EQ(backup["records"].size(), 4u);
    EXPECT_EQ(backup["summary"]["net_profit"], 1.84);
}

// A run killed after an order's record and before its deferred maintenance left the session's
// summary behind its journal: the start brings it up to the records.
TEST(OrdersLeftOpen, TheSessionsOfOrdersLeftOpenAreBroughtUpToTheirRecords) {
    TempFolder temp;
    JournalAppendOptions options;
    options.storage_root = temp.path();
    append_trade_journal_entry(boundary("session_started"), window(), options);
    options.perform_maintenance = false;
    append_trade_journal_entry(submitted("s:1"), window(), options);
    const auto count = [&] {
        return json::parse(
            read_bytes(session_summary_path(temp.path())))["sessions"][kSession]["record_count"];
    };
    ASSERT_EQ(count(), 1);
    refresh_sessions_of_orders_left_open(find_orders_left_open(temp.path()), temp.path());
    EXPECT_EQ(count(), 2);
}

// A refresh or backup that fails (here a folder at the backup's name; memory run out is another)
// is logged and left for the session's next append.
TEST(OrdersLeftOpen, ARefreshOfTheirSessionsThatFailsIsLogged) {
    TempFolder temp;
    ScopedEnv data_root("VARNIX_APP_DATA_DIR", temp.path().string());
    JournalAppendOptions options;
    options.storage_root = temp.path();
    options.perform_maintenance = false;
    append_trade_journal_entry(boundary("session_started"), window(), options);
    append_trade_journal_entry(submitted("s:1"), window(), options);
    append_trade_journal_entry(boundary("session_ended"), window(), options);
    std::filesystem::create_directories(temp / "Data" / "Backups" / ("session-" + kSession + ".json"));
    const std::vector<json> open = find_orders_left_open(temp.path());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_NO_THROW(refresh_sessions_of_orders_left_open(open, temp.path()));
    const auto logged = events_of("session_files_refresh_failed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["level"], "WARNING");
    EXPECT_EQ(logged[0]["data"]["trade_session_id"], kSession);
    EXPECT_EQ(logged[0]["data"]["error_type"], "std::filesystem::__cxx11::filesystem_error");
}

// Lines the journal's reader refuses, and records whose event is no text, are passed over,
// counted and logged; every other order is still found and closed. A line nested far past the
// reader's depth limit is one of them, not a crash.
TEST(OrdersLeftOpen, LinesItCannotReadArePassedOverAndCounted) {
    TempFolder temp;
    ScopedEnv data_root("VARNIX_APP_DATA_DIR", temp.path().string());
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string lines[] = {
        json_line(submitted("s:1")),
        R"({"journal_event": "trade_submitted", "trade_id": "s:deep", "nested": )" + deep + "}",
        R"({"journal_event": 7, "inner": {"journal_event": "cycle_completed", "trade_id": "s:1"}})",
        R"({"journal_event": ["trade_submitted"], "trade_id": "s:list", "copy": {"journal_event": "trade_submitted"}})",
        R"({"journal_event": "trade_submitted", "trade_id": "s:torn")",
        // A record's own event decides, not one nested in it; NaN is the journal's own word.
        R"({"journal_event": "session_ended", "trade_id": "s:3", "last": {"journal_event": "trade_submitted"}})",
        json_line(submitted("s:2")).replace(0, 1, R"({"payout": NaN, )"),
        json_line(submitted("s:3")),
        json_line(boundary("cycle_completed", {{"trade_id", "s:3"}, {"result_verified", true}})),
        // No order's record of the program comes near this: not held as an order.
        R"({"journal_event": "trade_submitted", "pad": ")" + std::string(MAX_SUBMITTED_RECORD_BYTES, 'x') +
            R"(", "trade_id": "s:huge"})",
    };
    std::string journal;
    for (const auto& line : lines) journal += line + "\n";
    write_bytes(trade_journal_path(temp.path()), journal);
    OrdersLeftOpenLines skipped;
    EXPECT_EQ(ids_of(find_orders_left_open(temp.path(), &skipped)), (std::vector<std::string>{"s:1", "s:2"}));
    EXPECT_EQ(skipped.unreadable, 2u);
    EXPECT_EQ(skipped.event_not_text, 2u);
    EXPECT_EQ(skipped.too_long, 1u);
    const auto logged = events_of("orders_left_open_lines_skipped");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["data"]["unreadable_lines"], 2);
    EXPECT_EQ(logged[0]["data"]["journal_event_not_text"], 2);
    EXPECT_EQ(logged[0]["data"]["too_long_lines"], 1);
}

// The cards the journal gave to an order, by page order id and fingerprint: those of verified
// completions and late settlements whose attribution matched, not an unverified completion's nor
// a rejected card's; and when each order was placed.
TEST(OrdersLeftOpen, TheCardsTheJournalGaveToItsOrdersAreFound) {
    TempFolder temp;
    JournalAppendOptions options;
    options.storage_root = temp.path();
    const auto add = [&](const json& cycle) { append_trade_journal_entry(cycle, window(), options); };
    const auto attributed = [](const char* id, const char* fingerprint, bool matched) {
        return json{{"matched", matched}, {"order_id", id ? json(id) : json(nullptr)}, {"fingerprint", fingerprint}};
    };
    add(boundary("session_started"));
    for (const char* id : {"s:1", "s:2", "s:3", "s:4", "s:5"}) add(submitted(id));
    add(boundary("cycle_completed", {{"trade_id", "s:1"}, {"result_verified", true},
                                     {"closed_card_attribution", attributed("1001", "f1", true)}}));
    add(boundary("cycle_completed", {{"trade_id", "s:2"}, {"result_verified", false},
                                     {"closed_card_attribution", attributed("1002", "f2", true)}}));
    add(boundary("cycle_completed", {{"trade_id", "s:3"}, {"result_verified", true},
                                     {"closed_card_attribution", attributed("1003", "f3", false)}}));
    add(boundary(TRADE_SETTLED_LATE_EVENT, {{"trade_id", "s:4"}, {"outcome", "loss"},
                                            {"closed_card_attribution", attributed(nullptr, "f4", true)}}));
    const JournalledOrderCards cards = find_journalled_order_cards(temp.path());
    EXPECT_EQ(cards.attributed_order_ids, (std::set<std::string>{"1001"}));
    EXPECT_EQ(cards.attributed_fingerprints, (std::set<std::string>{"f1", "f4"}));
    ASSERT_EQ(cards.placed.size(), 5u);
    EXPECT_EQ(cards.placed.at(journalled_order_key(submitted("s:5"))), "2026-12-24T19:23:02.000000+00:00");
    EXPECT_TRUE(find_journalled_order_cards(temp / "elsewhere").placed.empty()) << "no journal, nothing found";
}

}  // namespace
}  // namespace varnix
