/*
 * Replays the trade journal from front to back to find submitted orders that no later record
 * closed, and writes the missing result once a caller has one. Both scans test a line's text
 * first, parse a few members of the lines that pass, and join records by the same session and
 * trade key. A late settlement is a changed copy of the submitted record, so it keeps that key and
 * closes the order in the next scan. Session refreshes run under the journal lock, one session at
 * a time.
 */
#include "journal/orders_left_open.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/json_line.hpp"
#include "foundation/logged_window.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/values.hpp"
#include "platform/contained_files.hpp"
#include "platform/runtime_info.hpp"
#include "journal/journal_append.hpp"
#include "journal/session_files.hpp"
#include "journal/session_summary.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* LATE_SETTLEMENT_SOURCE = "closed_card_late_settlement";

// Journal lines hold sorted keys with ": " after each: a line that may be one of the events holds
// its mark, and only those lines are parsed.
bool line_of_event(std::string_view text, std::string_view event) {
    // The closing quote keeps a longer event name from matching.
    const std::string mark = "\"journal_event\": \"" + std::string(event) + "\"";
    return text.find(mark) != std::string_view::npos;
}

// The session goes in as JSON text, the id without quotes: session A with trade s:1 gives "A"|s:1,
// and a missing session gives null|s:1. `record` must be an object, since value() throws on other
// types.
std::string order_key(const Json& record) {
    const Json session = record.value("trade_session_id", Json(nullptr));
    const Json identity = record.value("submitted_trade_identity", Json(nullptr));
    Json id = record.value("trade_id", Json(nullptr));
    // The identity's id is a fallback, used when the record has no usable id of its own.
    if (!truthy(id) && identity.is_object())
        id = identity.value("trade_id", Json(nullptr));
    if (!truthy(id))
        return {};
    return session.dump() + "|" + (id.is_string() ? id.get<std::string>() : id.dump());
}

}  // namespace

std::string journalled_order_key(const Json& record) { return order_key(record); }

JournalledOrderCards find_journalled_order_cards(const StorageRoot& storage_root) {
    JournalledOrderCards cards;
    // Must name each member read below, those of order_key included: one left out would be missing
    // from the parsed record and read as null.
    const auto wanted = [](std::string_view key) {
        return key == "journal_event" || key == "trade_session_id" || key == "trade_id" ||
               key == "submitted_trade_identity" || key == "result_verified" ||
               key == "closed_card_attribution";
    };
    _read_json_line_spans(trade_journal_path(storage_root), [&](std::string_view text, std::uint64_t) {
        const bool submitted = line_of_event(text, "trade_submitted");
        if (!submitted && !line_of_event(text, "cycle_completed") &&
            !line_of_event(text, TRADE_SETTLED_LATE_EVENT))
            return;
        const std::optional<Json> record = parse_json_object_members(text, wanted);
        // Dropped without a count, unlike in find_orders_left_open.
        if (!record)
            return;
        const Json event = record->value("journal_event", Json(nullptr));
        if (event == "trade_submitted") {
            const Json identity = record->value("submitted_trade_identity", Json(nullptr));
            const Json at =
                identity.is_object() ? identity.value("submitted_at", Json(nullptr)) : Json(nullptr);
            const std::string key = order_key(*record);
            // A later submission with the same key replaces the earlier time.
            if (at.is_string() && !key.empty())
                cards.placed[key] = at.get<std::string>();
            return;
        }
        // Compared as JSON values, so only the boolean true passes: a 1 or "true" counts as
        // unverified and does not throw. A late settlement needs no such flag.
        if (event != TRADE_SETTLED_LATE_EVENT &&
            (event != "cycle_completed" || record->value("result_verified", Json(false)) != Json(true)))
            return;
        const Json attribution = record->value("closed_card_attribution", Json(nullptr));
        if (!attribution.is_object() || attribution.value("matched", Json(false)) != Json(true))
            return;
        // Fingerprint and order id are taken independently: a card with a null id is still known
        // by its fingerprint.
        const Json fingerprint = attribution.value("fingerprint", Json(nullptr));
        if (fingerprint.is_string() && !fingerprint.get_ref<const std::string&>().empty())
            cards.attributed_fingerprints.insert(fingerprint.get<std::string>());
        // The matcher's record holds the id normalized already.
        const Json id = attribution.value("order_id", Json(nullptr));
        if (id.is_string() && !id.get_ref<const std::string&>().empty())
            cards.attributed_order_ids.insert(id.get<std::string>());
    });
    return cards;
}

std::vector<Json> find_orders_left_open(const StorageRoot& storage_root, OrdersLeftOpenLines* lines) {
    OrdersLeftOpenLines seen;
    // Where an order's line lies in the journal. Keeping this instead of the text holds memory to
    // a few bytes per order, however long the lines are.
    struct Span {
        std::uint64_t offset = 0;
        std::size_t length = 0;
    };
    std::map<std::string, std::size_t> open;  // key -> index in `orders`
    // One slot per submission, in journal order. Closing empties a slot instead of erasing it, so
    // the indices in `open` stay valid: with s:1, s:2 and s:3 in slots 0 to 2, closing s:2 empties
    // slot 1 and leaves s:1, s:3 in order.
    std::vector<std::optional<Span>> orders;
    const auto path = trade_journal_path(storage_root);
    // Only the fields that decide an order's state are built; an order's own record is read whole
    // once it is known to be left open.
    const auto deciding = [](std::string_view key) {
        return key == "journal_event" || key == "trade_session_id" || key == "trade_id" ||
               key == "submitted_trade_identity" || key == "result_verified";
    };
    const std::size_t past_the_line_limit = _read_json_line_spans(path, [&](std::string_view text, std::uint64_t offset) {
        if (!line_of_event(text, "trade_submitted") && !line_of_event(text, "cycle_completed") &&
            !line_of_event(text, "submission_attempt_finalized") && !line_of_event(text, TRADE_SETTLED_LATE_EVENT))
            return;
        // The journal's own reader: its depth limit and its NaN and Infinity.
        std::optional<Json> record = parse_json_object_members(text, deciding);
        // Counts only lines that passed the text test; a torn line without a mark is not noticed.
        if (!record) {
            ++seen.unreadable;
            return;
        }
        // A missing event is counted here too, together with one of another type.
        const auto event = record->find("journal_event");
        if (event == record->end() || !event->is_string()) {
            ++seen.event_not_text;
            return;
        }
        // The record's own event decides, not a mark nested in one of its values.
        const std::string& name = event->get_ref<const std::string&>();
        const bool submitted = name == "trade_submitted";
        if (!submitted && name != "cycle_completed" && name != "submission_attempt_finalized" &&
            name != TRADE_SETTLED_LATE_EVENT)
            return;
        const std::string key = order_key(*record);
        // Without a trade id the record cannot be joined to an order, so it neither opens nor
        // closes one.
        if (key.empty())
            return;
        if (submitted) {
            // Held whole if it stays open: no order's record of the program comes near this.
            if (text.size() > MAX_SUBMITTED_RECORD_BYTES) {
                // A line of exactly 16777216 bytes is still taken. Results for an order passed
                // over here find no entry and change nothing.
                ++seen.too_long;
                return;
            }
            // The size before the append is the index of the new slot, so this must come first.
            open[key] = orders.size();
            orders.emplace_back(Span{offset, text.size()});
            return;
        }
        // A completion closes the order only once its result is verified.
        if (name == "cycle_completed" && record->value("result_verified", Json(false)) != Json(true))
            return;
        // A result with no open order is ignored, as is one that stands before its submission in
        // the journal.
        if (const auto found = open.find(key); found != open.end()) {
            orders[found->second].reset();
            open.erase(found);
        }
    }).long_lines;
    seen.too_long += past_the_line_limit;
    std::vector<Json> left;
    ContainedFile in;
    std::string text;
    for (const auto& order : orders) {
        if (!order) continue;
        // Opened at the first order still open, so a journal with none is not opened again. If
        // opening fails, each remaining order tries again and is counted as unreadable.
        if (!in.is_open()) in = open_regular_file(path);
        text.resize(order->length);
        std::optional<Json> record;
        if (in.is_open() && in.read_exactly_at(text.data(), text.size(), order->offset)) record = parse_json_object_line(text);
        if (record) {
            left.push_back(std::move(*record));
        } else {
            ++seen.unreadable;  // the journal changed under the read
        }
    }
    if (seen.unreadable + seen.event_not_text + seen.too_long > 0) {
        log_app_event("orders_left_open_lines_skipped", "orders_left_open",
                      {{"journal", path.string()},
                       {"unreadable_lines", seen.unreadable},
                       {"journal_event_not_text", seen.event_not_text},
                       {"too_long_lines", seen.too_long}},
                      "WARNING");
    }
    // Replaces the caller's counts, zeros included, and does not add to them.
    if (lines != nullptr)
        *lines = seen;
    return left;
}

void refresh_sessions_of_orders_left_open(const std::vector<Json>& orders, const StorageRoot& storage_root) {
    // A set, so a session with several open orders is refreshed once.
    std::set<std::string> sessions;
    for (const auto& order : orders) {
        const Json id = order.value("trade_session_id", Json(nullptr));
        if (id.is_string() && !id.get_ref<const std::string&>().empty())
            sessions.insert(id.get<std::string>());
    }
    for (const auto& session : sessions) {
        // Inside the loop, so one session's failure does not stop the others.
        try {
            // Held over both refresh and backup, so no append lands between them. It is released
            // after each session, and before the handler logs.
            std::scoped_lock lock(_journal_lock);
            const Json summary = refresh_session_summary(session, storage_root);
            if (summary.is_object() && summary.value("is_complete", false) == true) {
                backup_trade_session(session, storage_root);
            }
        } catch (const std::exception& error) {
            // Left for the next append of the session, which refreshes it again (a read that ran
            // out of memory included: the files stay as they were).
            log_app_event("session_files_refresh_failed", "orders_left_open",
                          {{"trade_session_id", session}, {"error_type", exception_type_name(error)}, {"error", error.what()}},
                          "WARNING");
        }
    }
}

Json journal_late_settlement(const Json& submitted, const std::string& outcome, double realized_trade_profit,
                             const Json& card, const Json& attribution, const StorageRoot& storage_root) {
    // Members not overwritten below, such as the session and trade ids, carry over from the
    // submission.
    Json cycle = submitted;
    const Json identity = submitted.value("submitted_trade_identity", Json(nullptr));
    cycle["journal_event"] = TRADE_SETTLED_LATE_EVENT;
    cycle["phase"] = "late_settlement";
    cycle["action"] = "settle";
    // The contains() test is needed because [] on a const object must not be given a missing key.
    cycle["placed_amount"] = identity.is_object() && identity.contains("stake")
                                 ? identity["stake"]
                                 : submitted.value("amount", Json(nullptr));
    cycle["outcome"] = outcome;
    // Both members carry the same signed amount: 1.84 for a win of 1.84, -2.0 for a lost stake of
    // 2.0.
    cycle["profit"] = realized_trade_profit;
    cycle["realized_trade_profit"] = realized_trade_profit;
    cycle["result_verified"] = true;
    cycle["result_source"] = LATE_SETTLEMENT_SOURCE;
    cycle["result_verification"] = LATE_SETTLEMENT_SOURCE;
    cycle["outcome_status"] = "outcome_verified";
    cycle["closed_card_evidence"] = card;
    // find_journalled_order_cards takes up this card only if the attribution has `matched` true.
    cycle["closed_card_attribution"] = attribution;
    // The order's session as it was: the record belongs to it, not to this run's window.
    const LoggedWindowRecord window(
        Json{{"session_started_at", submitted.value("session_started_at", Json(nullptr))},
             {"session_state", submitted.value("session_state", Json(nullptr))},
             {"app_version", submitted.value("app_version", Json(nullptr))},
             {"bot_plan", submitted.value("bot_plan", Json(nullptr))},
             {"bot_type", submitted.value("bot_type", Json(nullptr))},
             {"trade_style", submitted.value("trading_style", Json(nullptr))},
             {"time_period", submitted.value("time_period", Json(nullptr))}});
    JournalAppendOptions options;
    // Must be the root the order was found under, or the settlement lands in another journal and
    // the order stays open.
    options.storage_root = storage_root;
    return append_trade_journal_entry(std::move(cycle), window, options);
}

}  // namespace varnix
