/*
 * Looks for the results of orders left without a recorded settlement, by an earlier run or by a
 * session of this window, and holds Start back meanwhile. A background worker reads the page's
 * Closed list, matches its cards to the journalled orders, journals each proven result and tells
 * the window at the end. The window's orders_in_flight holds each order from the time it is taken
 * up until its proof ends; the Start gate, the close question and the closing message read it. The
 * worker reaches the window only through the exit token, under its mutex.
 */
#include "window/orders_left_open.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "foundation/money_text.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "journal/orders_left_open.hpp"
#include "page/availability.hpp"
#include "page/browser_session.hpp"
#include "page/trade_history.hpp"
#include "platform/background_work.hpp"
#include "trading/session/closed_card_matching.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/session_console.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "window/gui_runtime_flow.hpp"
#include "window/session_lifecycle.hpp"
#include "window/trading_gui.hpp"
#include "window/window_log.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* PHASE = "orders_left_open";
// The reason each order begins with; it stands until a card gives a nearer one.
constexpr const char* NOT_FOUND = "closed_card_not_found";
// The owner's record of an order a session of this window left unproven carries this mark.
constexpr const char* LEFT_BY_THIS_WINDOW = "left_by_this_window";

// Anything that is neither a number nor readable text is no amount, not 0, so callers can tell a
// missing stake or payout from a zero one.
std::optional<double> money_of(const Json& value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return read_money_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::string cents(double amount) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", amount);
    return text;
}

double epoch_seconds(UtcTime at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Seconds from now to the latest expiry among the orders (0 once all have expired).
double seconds_to_latest_expiry(const std::vector<OrderLeftOpen>& orders) {
    // Starting at 0 means that expired orders, and those without a readable expiry, add no wait:
    // one that expired 40 s ago and one with 90 s to go give 90.
    double latest = 0;
    const double now = epoch_seconds(utc_now());
    for (const auto& order : orders) {
        const Json expiry = journalled_order_facts(order.submitted).value("expected_expiry", Json(nullptr));
        if (!expiry.is_string())
            continue;
        if (const auto at = parse_iso_datetime(expiry.get<std::string>()))
            latest = std::max(latest, epoch_seconds(*at) - now);
    }
    return std::max(latest, 0.0);
}


// The Closed cards from place `first` on, each with the page's clock related to this one, and how
// many the list shows; nullopt when the list does not read.
struct ClosedCards {
    std::vector<Json> cards;
    // Can be larger than the number of cards held here, as one read may cover only part of the
    // list.
    std::size_t shown = 0;
};
std::optional<ClosedCards> read_closed_cards(BrowserSession& browser, std::size_t first) {
    Json read;
    try {
        read = read_expanded_trade_cards(browser, "closed", first, CLOSED_LIST_CARDS_PER_READ, 5.0);
    } catch (const std::exception& error) {
        log_app_event("order_left_open_card_unavailable", PHASE, {{"error", error.what()}}, "WARNING");
        // Kept apart from an empty result: an empty read means that the list has ended, while a
        // failed one says nothing about the list.
        return std::nullopt;
    }
    ClosedCards cards;
    cards.shown = read.value("card_count", std::size_t{0});
    for (auto& card : read["cards"]) {
        // Done right after the read, because the page's clock has to be paired with the local time
        // at which it was seen.
        card["broker_local_clock_relationship"] = establish_broker_local_clock_relationship(
            card.value("broker_page_clock", Json(nullptr)), integrity_now());
        cards.cards.push_back(std::move(card));
    }
    return cards;
}

// The card closed before the order was submitted: every card below it on the list closed earlier.
bool closed_before_submission(const Json& verdict) {
    const Json closing = verdict.value("parsed_identity", Json::object()).value("closing_time", Json(nullptr));
    const Json submission = verdict.value("expected_identity", Json::object()).value("open_time", Json(nullptr));
    // A missing time reaches the comparison as nullopt and not as 0, which would look like a very
    // early close.
    const auto seconds = [](const Json& value) {
        return value.is_number() ? std::optional<double>(value.get<double>()) : std::nullopt;
    };
    return closed_card_before_placement(seconds(closing), seconds(submission));
}

// How many of the order's fields the card agreed with: the nearer card names why it is not proven.
int fields_agreed(const Json& verdict) {
    int agreed = 0;
    const Json matches = verdict.value("field_matches", Json::object());
    for (const auto& match : matches)
        agreed += match == "match" ? 1 : 0;
    return agreed;
}

// A card that fits an order: the card, its verdict and its fingerprint.
struct FittingCard {
    Json card;
    Json verdict;
    std::string fingerprint;
};

// One order's look down the list: done at a card closed before its submission, the nearest
// refusal so far, and the cards that fit it.
struct OrderWalk {
    bool done = false;
    // Below any real count, so the first card that was read replaces the default reason even if it
    // agrees on no field.
    int agreed = -1;
    std::string reason = NOT_FOUND;
    std::vector<FittingCard> fits;
    // Another order of the journal was placed within a minute of this one: a card shown to the
    // minute without a page order id may be that order's.
    bool shares_its_minute = false;
};

// A card the journal or an earlier proof gave to another order.
bool card_of_another_order(const Json& card, const std::string& fingerprint,
                           const std::set<std::string>& proving_cards, const JournalledOrderCards& others) {
    // One set holds the cards used by proofs of this run, the other those the journal names.
    // Together they keep one card from settling two orders.
    if (proving_cards.contains(fingerprint) || others.attributed_fingerprints.contains(fingerprint))
        return true;
    // A card without a page order id can be excluded by its fingerprint alone.
    const auto id = normalize_page_order_id(card.value("order_id", Json(nullptr)));
    return id && others.attributed_order_ids.contains(*id);
}

// Judges one card for the orders still walking: each it fits keeps it among its fits.
void judge_card(const Json& card, std::vector<OrderLeftOpen>& orders, std::vector<OrderWalk>& walks,
                const std::set<std::string>& proving_cards, const JournalledOrderCards& others) {
    // A card of another order is left out whole: it gives no reason and ends no walk, even if it
    // closed before one of these orders was placed.
    const std::string fingerprint = closed_card_fingerprint(card);
    if (card_of_another_order(card, fingerprint, proving_cards, others))
        return;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        OrderLeftOpen& order = orders[i];
        if (order.outcome || walks[i].done)
            continue;
        const Json verdict = prove_order_left_open(order.submitted, card);
        if (verdict.contains("outcome")) {
            // The walk goes on after a fit, because a second fitting card further down would make
            // the first one ambiguous.
            walks[i].fits.push_back(FittingCard{card, verdict, fingerprint});
            continue;
        }
        const std::string reason = verdict.value("reason", std::string(NOT_FOUND));
        // Only a strictly better agreement replaces the reason, so of two cards that agree on
        // equally many fields the one higher on the list keeps it.
        const int agreed = fields_agreed(verdict);
        // A card not expanded was not read: it names nothing.
        if (reason != "closed_card_unavailable" && agreed > walks[i].agreed) {
            walks[i].agreed = agreed;
            walks[i].reason = reason;
        }
        // The list runs from newest to oldest, so the first card that closed before the order was
        // placed ends this order's walk.
        walks[i].done = closed_before_submission(verdict);
    }
}

// Lets the look stop reading as soon as each order is proven or has met a card older than itself.
// An empty list of orders gives true, so nothing is read.
bool all_walked(const std::vector<OrderLeftOpen>& orders, const std::vector<OrderWalk>& walks) {
    for (std::size_t i = 0; i < orders.size(); ++i)
        if (!orders[i].outcome && !walks[i].done)
            return false;
    return true;
}

// When the order was placed, as its submitted record says.
std::optional<UtcTime> placed_at(const Json& submitted) {
    const Json placed = journalled_order_facts(submitted).value("submitted_at", Json(nullptr));
    return placed.is_string() ? parse_iso_datetime(placed.get<std::string>()) : std::nullopt;
}

// Whether another order of the journal was placed within a minute of this one.
bool another_order_in_its_minute(const OrderLeftOpen& order, const JournalledOrderCards& others) {
    // An order without a readable placing time is taken as having no neighbour.
    const auto at = placed_at(order.submitted);
    if (!at)
        return false;
    const std::string key = journalled_order_key(order.submitted);
    for (const auto& [other, text] : others.placed) {
        // The journal's list can hold this order as well, and without this test it would be its
        // own neighbour.
        if (other == key)
            continue;
        // The distance between the times counts, not the clock's minute: orders placed at 11:59:50
        // and 12:00:20 are 30 s apart and are neighbours. A time that does not parse is passed
        // over.
        const auto then = parse_iso_datetime(text);
        if (then && std::abs(epoch_seconds(*then) - epoch_seconds(*at)) < CLOSED_CARD_MINUTE_SECONDS)
            return true;
    }
    return false;
}

// A card without a page order id whose open or closing time shows no seconds.
bool minute_card_without_id(const Json& card) {
    // With a page order id on the card, the precision of its times does not matter.
    if (normalize_page_order_id(card.value("order_id", Json(nullptr))))
        return false;
    for (const char* key : {"open_time", "closing_time"}) {
        // One time without seconds is enough; a time that does not parse counts as neither.
        const auto clock = parse_page_clock(card.value(key, Json(nullptr)));
        if (clock && !clock->second_precision)
            return true;
    }
    return false;
}

// A fitting card as the notice names it.
Json fitting_card_record(const FittingCard& fit) {
    return Json{{"open_time", fit.card.value("open_time", Json(nullptr))},
                {"closing_time", fit.card.value("closing_time", Json(nullptr))},
                {"order_id",
                 json_or_null(normalize_page_order_id(fit.card.value("order_id", Json(nullptr))))},
                {"outcome", fit.verdict.value("outcome", Json(nullptr))},
                {"realized_trade_profit", fit.verdict.value("realized_trade_profit", Json(nullptr))}};
}

// The key under which orders_in_flight knows the order. It must come out the same at entry and at
// the end of the proof, so both go through here: a text id is used as it is, a number 17 becomes
// the text 17.
std::string left_open_key(const Json& submitted) {
    const Json id = submitted.value("trade_id", Json(nullptr));
    return id.is_string() ? id.get<std::string>() : id.dump();
}

std::string listed_orders_left_open(const std::vector<Json>& orders) {
    std::string listed;
    for (const auto& order : orders) listed += "  " + describe_order_left_open(order) + "\n";
    return listed;
}

// True when every one of the orders was left by a session of this window.
bool left_by_this_window(const std::vector<Json>& orders) {
    // False for an empty list, where all_of alone would give true.
    return !orders.empty() && std::all_of(orders.begin(), orders.end(), [](const Json& order) {
        return order.value(LEFT_BY_THIS_WINDOW, false) == true;
    });
}

// The facts the window's owner held of those orders a session of this window left.
std::vector<Json> facts_left_by_this_window(const std::vector<Json>& records) {
    // Undoes the wrapping of start_settling_orders_left_by_session: the owner's own facts lie
    // under submitted_trade_identity, and records of an earlier run lack the mark and are left
    // out.
    std::vector<Json> facts;
    for (const auto& record : records)
        if (record.value(LEFT_BY_THIS_WINDOW, false) == true)
            facts.push_back(record.value("submitted_trade_identity", Json::object()));
    return facts;
}

bool window_gone(const std::shared_ptr<TradingGUI::ExitToken>& token) {
    std::lock_guard lock(token->mutex);
    // A closed browser counts as a gone window too, since there is no list left to read even while
    // the window object lives.
    return token->gui == nullptr || token->gui->_browser_closed.load();
}

void tell(const std::shared_ptr<TradingGUI::ExitToken>& token, const std::string& message) {
    // The pointer is tested and used under one lock; with two, the window could go in between.
    std::lock_guard lock(token->mutex);
    TradingGUI* gui = token->gui;
    if (gui == nullptr)
        return;
    // The worker only queues the notice, because widgets belong to the UI thread, whose pump runs
    // the task.
    _queue_gui_task(*gui, GuiTask([gui, message] { gui->root.show_notice(ORDERS_LEFT_OPEN_TITLE, message); },
                                  "module_orders_left_open", "orders_left_open_notice"));
}

// Journals a proven order's late settlement; false (the reason set) when it cannot be recorded.
bool journal_proven_order(OrderLeftOpen& order, const Json& card, const Json& verdict) {
    // Both keys must be present; prove_order_left_open writes them together.
    const std::string outcome = verdict["outcome"].get<std::string>();
    const double profit = verdict["realized_trade_profit"].get<double>();
    try {
        journal_late_settlement(order.submitted, outcome, profit, card, verdict);
    } catch (const std::exception& error) {
        // The error is not passed on. The order stays without an outcome, so the next look of
        // settle tries it again while time is left.
        order.reason = "late_settlement_not_journalled";
        log_app_event("order_left_open_not_journalled", PHASE,
                      {{"trade_id", order.submitted.value("trade_id", Json(nullptr))}, {"error", error.what()}},
                      "ERROR");
        return false;
    }
    log_app_event("order_left_open_settled", PHASE,
                  {{"trade_id", order.submitted.value("trade_id", Json(nullptr))},
                   {"trade_session_id", order.submitted.value("trade_session_id", Json(nullptr))},
                   {"outcome", outcome},
                   {"realized_trade_profit", profit}});
    return true;
}

// Proves each order it can from the Closed list, again until its card shows or the wait ends.
void settle(std::shared_ptr<BrowserSession> browser, std::shared_ptr<TradingGUI::ExitToken> token,
            std::vector<OrderLeftOpen> orders) {
    // An order may still be running and its card cannot show before it closes, so the wait for
    // cards is added to the latest expiry: with 90 s to go, the deadline is 90 s plus that wait.
    // The steady clock keeps a change of the system time from moving it.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration<double>(seconds_to_latest_expiry(orders) + ORDER_LEFT_OPEN_CARD_WAIT_SECONDS);
    // Kept over all looks, so a card that proved one order cannot prove another in a later look.
    std::set<std::string> proving_cards;
    // The cards the journal gave to other orders, and when those were placed.
    JournalledOrderCards others;
    try {
        others = find_journalled_order_cards();
    } catch (const std::exception& error) {
        // The proof goes on without the journal's cards: then only cards used in this run are
        // excluded, and no order counts as having a neighbour in its minute.
        log_app_event("orders_left_open_journal_cards_unread", PHASE, {{"error", error.what()}}, "WARNING");
    }
    for (;;) {
        if (window_gone(token))
            break;
        // The deadline is tested after the look, so at least one is made unless the window is
        // already gone.
        prove_orders_from_closed_list(*browser, orders, proving_cards, journal_proven_order, others);
        const bool all =
            std::all_of(orders.begin(), orders.end(), [](const auto& o) { return o.outcome.has_value(); });
        if (all || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::duration<double>(ORDER_LEFT_OPEN_CARD_POLL_SECONDS));
    }
    {
        // The proof ends for each order, proven or not. An order left out here would stay in proof
        // and hold Start back for good.
        std::lock_guard lock(token->mutex);
        if (token->gui != nullptr) {
            for (const auto& order : orders)
                token->gui->orders_in_flight.left_open_ended(left_open_key(order.submitted), order.outcome.has_value());
        }
    }
    for (const auto& order : orders) {
        if (order.outcome)
            continue;
        log_app_event("order_left_open_unresolved", PHASE,
                      {{"trade_id", order.submitted.value("trade_id", Json(nullptr))},
                       {"trade_session_id", order.submitted.value("trade_session_id", Json(nullptr))},
                       {"reason", order.reason},
                       {"fitting_cards", order.fitting_cards}},
                      "WARNING");
    }
    // A window gone before the proof ended said at its close what stays unproven.
    if (window_gone(token) &&
        !std::all_of(orders.begin(), orders.end(), [](const auto& o) { return o.outcome.has_value(); }))
        return;
    const std::string message = orders_left_open_message(orders);
    console_session_status("OPEN ORDER | " + message);
    tell(token, message);
}

// Until the trading page answers again (a session ended under an outage leaves it gone), or the
// window is gone; true when it answers.
bool wait_for_the_page(BrowserSession& browser, const std::shared_ptr<TradingGUI::ExitToken>& token) {
    AvailabilityProbeOptions options;
    // A page that answers is enough here; its normal view is not asked for.
    options.require_normal_view = false;
    bool told = false;
    while (!window_gone(token)) {
        const Json observed = probe_target_application_availability(browser, options);
        if (observed.value("status", Json(nullptr)) == AVAILABLE)
            return true;
        // The wait is logged at the first failed probe only, not at each poll.
        if (!told) {
            told = true;
            log_app_event("orders_left_open_waiting_for_page", PHASE,
                          {{"status", observed.value("status", Json(nullptr))}}, "WARNING");
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(ORDER_LEFT_OPEN_CARD_POLL_SECONDS));
    }
    return false;
}

// The journal's "trade_submitted" records of the session's orders left unproven; an order without
// one (its record never written) ends its proof unproven at once.
std::vector<OrderLeftOpen> journalled_orders_of(const std::shared_ptr<TradingGUI::ExitToken>& token,
                                                const std::vector<std::string>& keys, const Json& session) {
    std::vector<OrderLeftOpen> orders;
    // Begins as all the keys and loses each one whose record turns up, so what remains at the end
    // has no record.
    std::vector<std::string> missing = keys;
    try {
        for (auto& record : find_orders_left_open()) {
            // The id alone is not enough: the record must also carry the session that left the
            // order.
            const auto found = std::find(missing.begin(), missing.end(), left_open_key(record));
            if (found == missing.end() || record.value("trade_session_id", Json(nullptr)) != session)
                continue;
            missing.erase(found);
            // The last value marks the order as this window's own, which decides how the final
            // message opens.
            orders.push_back(OrderLeftOpen{std::move(record), {}, 0.0, NOT_FOUND, true});
        }
    } catch (const std::exception& error) {
        log_app_event("orders_left_open_not_found", PHASE, {{"error", error.what()}}, "WARNING");
        // Records gathered before the error are dropped, so after a failed search all keys count
        // as missing, not just some.
        orders.clear();
        missing = keys;
    }
    std::lock_guard lock(token->mutex);
    for (const auto& key : missing) {
        log_app_event("order_left_open_unresolved", PHASE,
                      {{"trade_id", key}, {"reason", "order_record_not_found"}}, "WARNING");
        // No worker will look for these, so their proof ends here and they no longer keep Start
        // waiting.
        if (token->gui != nullptr)
            token->gui->orders_in_flight.left_open_ended(key, false);
    }
    return orders;
}

}  // namespace

// One look down the Closed list for the orders that have no outcome yet. The first half reads and
// judges cards and keeps each fit in its order's walk; the second half decides once all fits are
// known. Deciding while reading would settle an order on its first fit and miss a second one
// below. `settled` records a result and can refuse it, which leaves the order for another look.
void prove_orders_from_closed_list(BrowserSession& browser, std::vector<OrderLeftOpen>& orders,
                                   std::set<std::string>& proving_cards, const OrderLeftOpenSettled& settled,
                                   const JournalledOrderCards& others) {
    std::vector<OrderWalk> walks(orders.size());
    for (std::size_t i = 0; i < orders.size(); ++i)
        walks[i].shares_its_minute = another_order_in_its_minute(orders[i], others);
    bool read_any = false;
    bool read_failed = false;
    bool list_ended = false;
    std::size_t first = 0;
    // `first` counts the judged cards over all reads, so it is both the place where the next read
    // begins and the measure against the limit.
    while (first < CARDS_READ_LIMIT && !all_walked(orders, walks)) {
        const auto read = read_closed_cards(browser, first);
        if (!read) {
            // Fits found by earlier reads of this look stay, but they cannot prove an order whose
            // walk is not done.
            read_failed = true;
            break;
        }
        read_any = true;
        for (const Json& card : read->cards) {
            if (first >= CARDS_READ_LIMIT)
                break;
            judge_card(card, orders, walks, proving_cards, others);
            ++first;
        }
        // An empty read has to end the loop as well: `first` would not move, and the same place
        // would be asked for again.
        if (read->cards.empty() || first >= read->shown) {
            list_ended = true;
            break;
        }
    }
    if (!read_any)
        return;  // the list did not read: the reasons of the last look stand
    // How many orders of the look each fitting card fits.
    std::map<std::string, int> orders_fitted;
    // Counted over all orders before any is decided. If one card fits two orders, its count is 2
    // and neither of them gets it.
    for (const auto& walk : walks)
        for (const auto& fit : walk.fits) ++orders_fitted[fit.fingerprint];
    for (std::size_t i = 0; i < orders.size(); ++i) {
        OrderLeftOpen& order = orders[i];
        OrderWalk& walk = walks[i];
        if (order.outcome)
            continue;
        // Emptied at each look that read something, so the notice names the cards of the latest
        // one and not those of several.
        order.fitting_cards.clear();
        // Its own card and another order's are both among the fits, or its one card fits another
        // order of the look or may be another order's of its minute: which is whose is not known.
        const bool one_shared =
            walk.fits.size() == 1 &&
            (orders_fitted[walk.fits.front().fingerprint] > 1 ||
             (walk.shares_its_minute && minute_card_without_id(walk.fits.front().card)));
        // Decided before asking how far the list was read: two fits rule out a proof whatever lies
        // further down.
        const bool ambiguous = walk.fits.size() > 1 || one_shared;
        if (ambiguous) {
            order.reason = CLOSED_CARD_AMBIGUOUS;
            for (const auto& fit : walk.fits) order.fitting_cards.push_back(fitting_card_record(fit));
            continue;
        }
        // A card below the last one read may fit it too.
        const bool walked = walk.done || list_ended;
        // Either end will do: a card that closed before the order was placed, or the bottom of the
        // list.
        if (!walked) {
            // Without a failed read, an unfinished walk means that the loop stopped at
            // CARDS_READ_LIMIT. After a failed read the nearest refusal is named instead.
            order.reason = read_failed ? walk.reason : CLOSED_CARD_BEYOND_READ;
            continue;
        }
        if (walk.fits.empty()) {
            order.reason = walk.reason;
            continue;
        }
        // Exactly one fit is left at this point, and it fits no other order of the look.
        const FittingCard& fit = walk.fits.front();
        if (!settled(order, fit.card, fit.verdict))
            continue;
        // Set only after `settled` has accepted the result. An order refused there keeps no
        // outcome, and its card is not marked as used.
        order.outcome = fit.verdict["outcome"].get<std::string>();
        order.realized_trade_profit = fit.verdict["realized_trade_profit"].get<double>();
        proving_cards.insert(fit.fingerprint);
    }
}

// Matches one card against one submitted order and works out the profit. judge_card takes a record
// with an outcome for a fit, so the outcome is written last, when the amount is known as well.
Json prove_order_left_open(const Json& submitted, const Json& card) {
    Json expectation;
    try {
        expectation = build_closed_card_expectation(SettlementCycle(submitted));
    } catch (const std::exception&) {
        // An order whose record gives no expectation refuses the card with a reason, so one bad
        // record does not stop the look for the others.
        return Json{{"matched", false}, {"reason", "order_record_unreadable"}};
    }
    const ClosedCardAttribution verdict = match_expanded_closed_trade_card(expectation, card);
    Json record = verdict.as_dict();
    if (!verdict.matched || !verdict.outcome)
        return record;
    // The stake comes from the order's own record and not from the card. It is required for each
    // outcome, a draw included.
    const auto stake = money_of(expectation.value("stake", Json(nullptr)));
    if (!stake) {
        record["matched"] = false;
        record["reason"] = "order_stake_unknown";
        return record;
    }
    // Stays 0 for an outcome that is neither win nor loss, such as a draw.
    double profit = 0.0;
    if (*verdict.outcome == "loss") {
        // A loss costs the whole stake, whatever amounts the card displays: a stake of 1.00 gives
        // -1.00.
        profit = -*stake;
    } else if (*verdict.outcome == "win") {
        const auto shown = money_of(card.value("displayed_profit", Json(nullptr)));
        const auto payout = money_of(card.value("displayed_payout", Json(nullptr)));
        if (!shown && !payout) {
            record["matched"] = false;
            record["reason"] = "card_profit_unreadable";
            return record;
        }
        // The displayed profit is preferred. The payout includes the stake, so 1.92 paid on a
        // stake of 1.00 gives 0.92.
        profit = shown ? *shown : *payout - *stake;
    }
    record["outcome"] = *verdict.outcome;
    record["realized_trade_profit"] = profit;
    return record;
}

std::string describe_order_left_open(const Json& submitted) {
    Json facts = journalled_order_facts(submitted);
    const Json placed = facts.value("submitted_at", Json(nullptr));
    // Blanked before the order is described, as the expiry of an order left open can lie far in
    // the past. The placing time, added below, tells the user which order is meant.
    facts["expected_expiry"] = nullptr;
    std::string text = describe_open_order(facts);
    if (const auto clock = placed.is_string() ? clock_of_day(placed.get<std::string>()) : std::nullopt) {
        text += " placed at " + *clock;
    }
    // The first ten characters of an ISO time are its date; a shorter text has none to cut out.
    if (placed.is_string() && placed.get_ref<const std::string&>().size() >= 10) {
        text += " on " + placed.get<std::string>().substr(0, 10);
    }
    return text;
}

namespace {

// "opened 11:58:00, closed 11:59:00, order 1002: a win of 0.92"
std::string fitting_card_text(const Json& card) {
    // A field that is missing or no text shows as a question mark, so a card read only in part can
    // still be named.
    const auto text_of = [&](const char* key) {
        const Json value = card.value(key, Json(nullptr));
        return value.is_string() ? value.get<std::string>() : std::string("?");
    };
    std::string text = "opened " + text_of("open_time") + ", closed " + text_of("closing_time");
    if (card.value("order_id", Json(nullptr)).is_string())
        text += ", order " + text_of("order_id");
    const Json outcome = card.value("outcome", Json(nullptr));
    // The sign is dropped in the text, since the words carry it: -1.0 reads "a loss of 1.00".
    const double profit = card.value("realized_trade_profit", 0.0);
    if (outcome == "draw")
        text += ": a draw";
    else if (outcome == "win" || outcome == "loss")
        text += (outcome == "win" ? ": a win of " : ": a loss of ") + cents(std::abs(profit));
    return text;
}

// What the notice says of an order more than one card could be the card of.
std::string fitting_cards_text(const std::vector<Json>& cards) {
    std::string text;
    // A single card is listed when its claim is shared: it fits another order of the look too, or
    // it may belong to one placed within the same minute.
    if (cards.size() == 1) {
        text = "not proven: the card on the trading page's Closed list that fits it could be another order's "
               "(one of the same details placed within the same minute), and Varnix cannot tell which:\n";
    } else {
        text = "not proven: " + (cards.size() == 2 ? std::string("two") : std::to_string(cards.size())) +
               " cards on the trading page's Closed list fit it, and Varnix cannot tell which is its own:\n";
    }
    for (const auto& card : cards) text += "    " + fitting_card_text(card) + "\n";
    return text + "    It stays unresolved in the records; settle it by hand from its own card.\n";
}

}  // namespace

// Writes the text for both the console and the notice: an opening line, then one entry for each
// order. The branches run from particular reasons to the general one, so a new reason with its own
// wording must come before the plain test for no outcome. The branches after that read the outcome
// and rely on it being set.
std::string orders_left_open_message(const std::vector<OrderLeftOpen>& orders) {
    // Open when the run ended, or settled then with its result not proven: either way unrecorded.
    const bool ours =
        std::all_of(orders.begin(), orders.end(), [](const auto& o) { return o.of_this_window; });
    // A mix of orders gets the earlier-run wording, because the other one needs all of them to be
    // this window's.
    const std::string who = ours ? "The session ended" : "Varnix ended earlier";
    std::string text = orders.size() == 1 ? who + " before an order's result was recorded:\n"
                                          : who + " before the results of " + std::to_string(orders.size()) +
                                                " orders were recorded:\n";
    for (const auto& order : orders) {
        text += "  " + describe_order_left_open(order.submitted) + ": ";
        // An empty reason reads as not found too.
        if (!order.outcome && (order.reason.empty() || order.reason == NOT_FOUND)) {
            text += "not found on the trading page's Closed list; it stays unresolved in the records.\n";
        } else if (!order.outcome && order.reason == CLOSED_CARD_AMBIGUOUS) {
            text += fitting_cards_text(order.fitting_cards);
        } else if (!order.outcome && order.reason == CLOSED_CARD_BEYOND_READ) {
            text += "not proven: its card lies beyond the " + std::to_string(CARDS_READ_LIMIT) +
                    " newest cards of the trading page's Closed list that Varnix reads; it stays unresolved in "
                    "the records.\n";
        } else if (!order.outcome) {
            // A card was read, and it did not prove this order: say why rather than "not found".
            text += "not proven from the trading page's Closed list (" + order.reason +
                    "); it stays unresolved in the records.\n";
        } else if (*order.outcome == "draw") {
            text += "a draw, proven on the Closed list and recorded with its session.\n";
        } else {
            text += (*order.outcome == "win" ? "a win of " : "a loss of ") +
                    cents(std::abs(order.realized_trade_profit)) +
                    ", proven on the Closed list and recorded with its session.\n";
        }
    }
    return text;
}

// Takes up the open orders found in the journal, enters each with the window's owner and hands
// them to a worker that looks for their cards. They are entered before the worker starts, because
// settle ends them by the same keys and Start must already find them in proof.
void start_settling_orders_left_open(TradingGUI& gui) {
    std::vector<OrderLeftOpen> orders;
    try {
        for (auto& record : find_orders_left_open())
            orders.push_back(OrderLeftOpen{std::move(record), {}, 0.0, NOT_FOUND});
    } catch (const std::exception& error) {
        // If the journal cannot be searched, no order is entered, so Start is not held back by
        // this.
        window_log("WARNING", std::string("Could not look for orders left open: ") + error.what());
        return;
    }
    if (orders.empty())
        return;
    // A second copy of the records, because `orders` moves on to settle while these go to the
    // session refresh.
    std::vector<Json> records;
    for (const auto& order : orders) records.push_back(order.submitted);
    Json ids = Json::array();
    for (const auto& order : orders) ids.push_back(order.submitted.value("trade_id", Json(nullptr)));
    log_app_event("orders_left_open_found", PHASE, {{"orders", orders.size()}, {"trade_ids", ids}},
                  "WARNING");
    console_session_status(
        "OPEN ORDER | " + std::to_string(orders.size()) + (orders.size() == 1 ? " order" : " orders") +
        " left open by an earlier run; Varnix looks for the result on the trading page's Closed list.");
    auto browser = gui.driver_session();
    // Start waits for these orders' proof: each is the window's owner's until its proof ends.
    for (const auto& order : orders)
        gui.orders_in_flight.left_open(left_open_key(order.submitted), order.submitted);
    // Without a browser there is nothing to look at. The orders are entered and ended in one go,
    // so the gate treats them as unproven and asks the user.
    if (!browser) {
        for (const auto& order : orders)
            gui.orders_in_flight.left_open_ended(left_open_key(order.submitted), false);
        return;
    }
    // The worker holds the browser and the exit token by shared pointer and captures no reference
    // to the window, which may be gone before it ends. It is mutable so that the captures can be
    // moved on to settle.
    start_background_worker([browser, token = gui._exit_token, orders = std::move(orders),
                             records = std::move(records)]() mutable {
        refresh_sessions_of_orders_left_open(records);
        settle(std::move(browser), std::move(token), std::move(orders));
    });
}

// Passes an ending session's unrecorded orders to a worker that waits for the page and then looks
// for their cards. Each is entered as left open before the worker runs, so a new Start waits for
// it.
void start_settling_orders_left_by_session(TradingGUI& gui) {
    // A copy, because the same owner is changed below while this list is being walked.
    const auto unrecorded = gui.orders_in_flight.orders();
    // The terminal's one say at the session's end: where the orders are looked for.
    const auto say = [&unrecorded](LookedForBy by) {
        for (const auto& line : unrecorded_orders_lines(unrecorded, utc_now(), by)) console_session_status(line);
    };
    auto browser = gui.driver_session();
    // With the browser closed or closing no look is possible from here, so the orders are only
    // announced and none is entered as in proof.
    if (gui._browser_closed.load() || gui._browser_close_started.load()) {
        say(LookedForBy::next_window);
        return;
    }
    std::vector<std::string> keys;
    for (const auto& facts : unrecorded) {
        const Json id = facts.value("trade_id", Json(nullptr));
        // An order without an id cannot be found in the journal by its key. It still appears in
        // the console lines, which are made from the full list.
        if (!truthy(id))
            continue;
        // In the shape of a submitted record, so the notices name it as they name any order left open.
        const Json record{{"trade_id", id}, {"submitted_trade_identity", facts}, {LEFT_BY_THIS_WINDOW, true}};
        keys.push_back(left_open_key(record));
        gui.orders_in_flight.left_open_at_session_end(keys.back(), record);
    }
    // Said after the loop, because which window will look depends on there being a key as well as
    // a browser.
    say(keys.empty() || !browser ? LookedForBy::next_window : LookedForBy::this_window);
    if (keys.empty())
        return;
    // Taken before the worker starts, so it names the session that left the orders and not one
    // that begins later.
    const auto session = current_trade_session_id(gui);
    log_app_event("orders_left_by_session_in_proof", PHASE,
                  {{"orders", keys.size()}, {"trade_session_id", session ? Json(*session) : Json(nullptr)}});
    if (!browser) {
        for (const auto& key : keys) gui.orders_in_flight.left_open_ended(key, false);
        return;
    }
    start_background_worker([browser, token = gui._exit_token, keys = std::move(keys),
                             session = session ? Json(*session) : Json(nullptr)]() mutable {
        // The journal is searched before the wait for the page, so an order without a record is
        // released at once and not only after an outage. The wait gives false only when the window
        // is gone.
        auto orders = journalled_orders_of(token, keys, session);
        if (orders.empty() || !wait_for_the_page(*browser, token))
            return;
        settle(std::move(browser), std::move(token), std::move(orders));
    });
}

// The owner's list can also hold orders of an earlier run; only those marked as this window's are
// returned.
std::vector<Json> orders_left_by_session_in_proof(const TradingGUI& gui) {
    return facts_left_by_this_window(gui.orders_in_flight.left_open_in_proof());
}

std::vector<Json> orders_left_by_session_unproven(const TradingGUI& gui) {
    return facts_left_by_this_window(gui.orders_in_flight.left_open_unproven());
}

namespace {

// The window's Start buttons follow a start that waits, and one that no longer does.
void sync_start_buttons(TradingGUI& gui) {
    // The method is looked up in the window's table first, so a window that has not bound it is
    // passed over.
    if (has_gui_method("sync_compact_controls")) gui_method(gui, "sync_compact_controls");
}

// "CALL 1.00" of an order left open, or "2 orders".
std::string waited_orders_text(const std::vector<Json>& in_proof) {
    if (in_proof.size() != 1) return std::to_string(in_proof.size()) + " orders";
    Json facts = journalled_order_facts(in_proof.front());
    facts["expected_expiry"] = nullptr;
    return describe_open_order(facts);
}

}  // namespace

// The gate before a session starts: true lets the caller start now, false means that the start was
// stored, withdrawn or declined. Orders still in proof come first and make the start wait. Only
// when none is in proof are the unproven ones put to the user, and a yes is passed on to the owner
// as their acceptance.
bool start_allowed_over_orders_left_open(TradingGUI& gui, std::function<void()> start) {
    const auto in_proof = gui.orders_in_flight.left_open_in_proof();
    if (!in_proof.empty()) {
        // Pressed again while it waits: the press withdraws it.
        if (withdraw_waiting_start(gui, "start_pressed_again"))
            return false;
        // Reached only when no start was waiting. It stays here until
        // resume_start_after_orders_left_open runs it or withdraw_waiting_start drops it.
        gui._start_after_orders_left_open = std::move(start);
        log_app_event("trade_start_waiting_for_orders_left_open", PHASE, {{"orders", in_proof.size()}});
        // Called after the start is stored, since waiting_start_text gives nothing without it.
        sync_start_buttons(gui);
        gui.root.show_notice(
            WAITING_FOR_ORDER_LEFT_OPEN_TITLE,
            std::string(left_by_this_window(in_proof)
                            ? "The last session ended before an order's result was proven:\n"
                            : "An earlier run left an order open whose result is not proven yet:\n") +
                listed_orders_left_open(in_proof) +
                "\nVarnix is looking for it on the trading page's Closed list and starts the "
                "session once it is proven. No order is placed before that. Until then Start reads \"Waiting for " +
                waited_orders_text(in_proof) + "\u2026\": press it again, or Stop, to withdraw the start.");
        return false;
    }
    const auto unproven = gui.orders_in_flight.left_open_unproven();
    if (unproven.empty())
        return true;
    const bool anyway = gui.root.ask_confirmation(
        ORDER_LEFT_OPEN_UNPROVEN_TITLE,
        "The result of an order " +
            std::string(left_by_this_window(unproven) ? "the last session" : "an earlier run") +
            " left open could not be proven: its expiry and the "
            "Closed-list wait have passed and no card on the trading page's Closed list proved it.\n" +
            listed_orders_left_open(unproven) +
            "\nStart trading anyway? The order stays unresolved in the records.");
    log_app_event(anyway ? "trade_start_over_unproven_orders_left_open" : "trade_start_declined_over_unproven_orders_left_open",
                  PHASE, {{"orders", unproven.size()}});
    if (anyway)
        gui.orders_in_flight.accept_left_open_unproven();
    return anyway;
}

// Drops the stored start if there is one; `by` goes only into the log. The result says whether
// something was withdrawn, which is how the gate tells a second press from a first.
bool withdraw_waiting_start(TradingGUI& gui, const char* by) {
    if (!gui._start_after_orders_left_open) return false;
    gui._start_after_orders_left_open = nullptr;
    log_app_event("trade_start_waiting_withdrawn", PHASE, {{"withdrawn_by", by}});
    console_session_status("OPEN ORDER | The Start that waited for the order left open is withdrawn; no session "
                           "starts when its proof ends.");
    sync_start_buttons(gui);
    return true;
}

// Gives nothing when no start is stored, and also when no order is in proof any more, which is the
// short time between the end of the last proof and the resumed start.
std::optional<WaitingStartText> waiting_start_text(const TradingGUI& gui) {
    if (!gui._start_after_orders_left_open) return std::nullopt;
    const auto in_proof = gui.orders_in_flight.left_open_in_proof();
    if (in_proof.empty()) return std::nullopt;
    // Each entry ends in a line break. The last one is cut off below because the text after it
    // brings its own; the list cannot be empty here, so there is a character to cut.
    const std::string listed = listed_orders_left_open(in_proof);
    return WaitingStartText{
        "Waiting for " + waited_orders_text(in_proof) + "\u2026",
        "Start waits for the proof of the order left open and then starts the session:\n" +
            listed.substr(0, listed.size() - 1) + "\nPress it again, or Stop, to withdraw the start."};
}

// Words the question for closing while orders are in proof, and gives nothing when none is. It
// changes no state: the withdrawal that the second text promises on Cancel is left to the caller.
std::optional<std::string> close_question_over_waiting_start(TradingGUI& gui) {
    const auto in_proof = gui.orders_in_flight.left_open_in_proof();
    if (in_proof.empty()) return std::nullopt;
    const bool one = in_proof.size() == 1;
    const std::string who =
        left_by_this_window(in_proof) ? " the last session left open" : " an earlier run left open";
    const std::string orders = one ? "an order" : std::to_string(in_proof.size()) + " orders";
    const std::string after =
        std::string(one ? "the order stays" : "the orders stay") + " unresolved in the records; Varnix looks for " +
        (one ? "its result" : "their results") +
        " on the trading page's Closed list when a trading window next opens. Varnix closes the browser "
        "it opened and takes you back to the plan launcher.";
    if (!gui._start_after_orders_left_open) {
        return "Close this trading window? Varnix is still looking for the result of " + orders + who +
               ", not proven yet:\n" + listed_orders_left_open(in_proof) + "\nIf you close now, " + after;
    }
    return "Close this trading window? Start is waiting for " + orders + who + ", whose result is not proven yet:\n" +
           listed_orders_left_open(in_proof) + "\nIf you close now, the session does not start and " + after +
           " Cancel keeps this window open and withdraws the waiting Start; press Start again to start once " +
           (one ? "the order is" : "the orders are") + " proven.";
}

// Runs the stored start once no order is in proof, and does nothing before that or without a
// stored start. Orders that ended unproven do not hold it back here.
void resume_start_after_orders_left_open(TradingGUI& gui) {
    if (!gui._start_after_orders_left_open || !gui.orders_in_flight.left_open_in_proof().empty())
        return;
    // Taken out before it is called. A start that passes the gate again must find none waiting, or
    // it would be taken for a second press and withdrawn.
    auto start = std::move(gui._start_after_orders_left_open);
    // A moved-from std::function may still hold a target, so it is cleared explicitly.
    gui._start_after_orders_left_open = nullptr;
    sync_start_buttons(gui);
    start();
}

void tell_orders_left_open_at_close(const TradingGUI& gui) {
    // Orders still in proof and those whose proof failed are told together, since both are without
    // a result when the window goes.
    auto unproven = gui.orders_in_flight.left_open_in_proof();
    for (auto& order : gui.orders_in_flight.left_open_unproven()) unproven.push_back(std::move(order));
    if (unproven.empty()) return;
    const bool one = unproven.size() == 1;
    console_session_status(std::string("OPEN ORDER | The trading window closes with ") +
                           (one ? "an order's result" : "the results of " + std::to_string(unproven.size()) + " orders") +
                           " still unproven:\n" + listed_orders_left_open(unproven) + (one ? "It stays" : "They stay") +
                           " unresolved in the records and " + (one ? "is" : "are") +
                           " looked for on the trading page's Closed list when a trading window next opens.");
}

}  // namespace varnix
