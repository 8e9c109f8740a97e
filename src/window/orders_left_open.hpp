// Orders an earlier run left open (the program ended under them: the user insisted, a kill, a
// crash, a power cut). When a trading window opens on the trading page, the journal's orders that
// were submitted and never resolved are proven from the page's Closed list: its cards are read from
// the newest back to each order's submission and judged as settlement verification judges a card
// (asset, direction, stake, open and closing time through the page's own clock). The journalled
// orders carry no page order id, so a hand order of the same details placed seconds after one
// fits it as well as its own card does: an order is proven only from the one card that fits it
// and no other order, passing over the cards the journal attributed to other orders; an
// attributed order's outcome is journalled as a late settlement of its own session
// ("trade_settled_late", journal/orders_left_open.hpp). An order no card proves (none found, two
// that fit, its card beyond the cards read) stays unresolved in the journal, never guessed, and is
// listed again at the next start. The user is told in one notice ("Orders
// Left Open") naming each order (direction, stake, the time it was placed) and what was found, and
// the terminal says the same.
//
// An order a session of the window ends without a proven result (a Stop under the page-unavailable
// warning, a result recovery cut short) is proven the same way: it stays the window's owner's, in
// proof, and once the trading page answers again its card is looked for as above.
//
// Threads: the proof runs on a background worker of its own; it reaches the window only through
// the window's exit token (nothing once the window is gone) and its UI task queue. The card read
// takes the page facade's trade-view access, so it never interleaves with a session's own reads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/orders_left_open.hpp"
#include "page/browser_session.hpp"
#include "trading/session/closed_card_matching.hpp"

namespace varnix {

class TradingGUI;

inline constexpr const char* ORDERS_LEFT_OPEN_TITLE = "Orders Left Open";
// How long past an order's expiry its card is looked for, and how often.
inline constexpr double ORDER_LEFT_OPEN_CARD_WAIT_SECONDS = 30.0;
inline constexpr double ORDER_LEFT_OPEN_CARD_POLL_SECONDS = 3.0;

// Why an order stays unproven when more than one card fits it, or its card fits another order too.
inline constexpr const char* CLOSED_CARD_AMBIGUOUS = "closed_card_ambiguous";
// Why an order stays unproven when the look read its bound of cards before reaching its placement.
inline constexpr const char* CLOSED_CARD_BEYOND_READ = "closed_card_beyond_read";
// The most cards one look reads back from the newest.
inline constexpr std::size_t CARDS_READ_LIMIT = CLOSED_LIST_CARD_LIMIT;

// What became of one order left open: `outcome` and `realized_trade_profit` once proven, else the
// reason it stays unresolved.
struct OrderLeftOpen {
    nlohmann::ordered_json submitted;
    std::optional<std::string> outcome;
    double realized_trade_profit = 0.0;
    std::string reason;
    // Left by a session of this window, not by an earlier run.
    bool of_this_window = false;
    // For CLOSED_CARD_AMBIGUOUS, the cards that fit it as the notice names them: {open_time,
    // closing_time, order_id, outcome, realized_trade_profit}.
    std::vector<nlohmann::ordered_json> fitting_cards = {};
};

// The verdict on `card` (a Closed card read with its clock relationship attached) for the order of
// `submitted`: the attribution record, with `outcome` and `realized_trade_profit` when attributed.
nlohmann::ordered_json prove_order_left_open(const nlohmann::ordered_json& submitted,
                                             const nlohmann::ordered_json& card);

// Whether a proven order's outcome is recorded (its late settlement journalled): false leaves the
// order unproven, with `reason` set to why.
using OrderLeftOpenSettled =
    std::function<bool(OrderLeftOpen& order, const nlohmann::ordered_json& card, const nlohmann::ordered_json& verdict)>;

// One look at the page's Closed list for the orders not proven yet: its cards are read from the
// newest back, for each order until a card that closed before the order was submitted, or to the
// end of the list, at most CARDS_READ_LIMIT, and each card is judged as
// prove_order_left_open judges one. Passed over: the cards in `proving_cards` (the fingerprints
// of those that proved an order, in this look or an earlier) and those `others` holds as
// attributed to an order (by page order id or fingerprint). An order is proven only from the one
// card that fits it, when that card fits no other order of the look and is not a card shown
// without a page order id and to the minute only while the journal holds another order placed
// within that minute; a proven order gets its `outcome` and `realized_trade_profit` once `settled`
// has recorded it. Else it stays unproven: CLOSED_CARD_AMBIGUOUS with its `fitting_cards` when
// more than one card fits it or its one card could be another order's; CLOSED_CARD_BEYOND_READ
// when the bound was reached before its placement; else the reason of the card nearest to it (the
// one that agreed with it on most fields, the newest of those), or "not found" when no card was
// read. The reads take the trade-view access as read_expanded_trade_card does.
void prove_orders_from_closed_list(BrowserSession& browser, std::vector<OrderLeftOpen>& orders,
                                   std::set<std::string>& proving_cards, const OrderLeftOpenSettled& settled,
                                   const JournalledOrderCards& others = {});

// "CALL 1.00 placed at 19:23:02" of the order's submitted record.
std::string describe_order_left_open(const nlohmann::ordered_json& submitted);
// The notice's text for the orders and what was found of each.
std::string orders_left_open_message(const std::vector<OrderLeftOpen>& orders);

// Finds the orders left open and, when there are any, proves them on a background worker from the
// window's browser, journals what is proven and tells the user. Returns at once. Each order is
// the window's orders-in-flight owner's from then until its proof ends.
void start_settling_orders_left_open(TradingGUI& gui);

// At a session's end, while the window stays: each order the window's owner still holds (open, or
// past its expiry with no proven result) goes into proof in the same step, and a background worker
// proves it from the Closed list once the trading page answers again, as above. The terminal says
// so in one line per kind (open, no longer open), which names where the order is looked for: in
// this window, or when a trading window next opens (the window closing, no browser). Returns at once.
void start_settling_orders_left_by_session(TradingGUI& gui);
// The facts (as the window's owner held them open) of the orders a session of the window left
// unproven: those whose proof still runs, and those whose proof gave up.
std::vector<nlohmann::ordered_json> orders_left_by_session_in_proof(const TradingGUI& gui);
std::vector<nlohmann::ordered_json> orders_left_by_session_unproven(const TradingGUI& gui);

inline constexpr const char* WAITING_FOR_ORDER_LEFT_OPEN_TITLE = "Waiting for an Order Left Open";
inline constexpr const char* ORDER_LEFT_OPEN_UNPROVEN_TITLE = "Order Left Open Unproven";

// UI thread, at Start: true when no order an earlier run left open is unproven, or the user chose
// to start anyway over those whose proof gave up. While one is still being proven the window says
// so, naming it, and `start` runs again once its proof has ended; false meanwhile (no order is
// placed before that). Start pressed again while it waits withdraws it.
bool start_allowed_over_orders_left_open(TradingGUI& gui, std::function<void()> start);
// UI thread: a Start waiting for an order left open is withdrawn (`by` says what withdrew it); no
// session starts when the proof ends. False when no start waited.
bool withdraw_waiting_start(TradingGUI& gui, const char* by);
// What the window's Start shows while it waits: its caption ("Waiting for CALL 1.00…") and tip;
// nothing when no start waits.
struct WaitingStartText {
    std::string caption;
    std::string tip;
};
std::optional<WaitingStartText> waiting_start_text(const TradingGUI& gui);
// UI thread, at the window's close: while an order left open is still being proven, the close
// question naming each order (as the notice names them), and the Start that waits for it when one
// does; nothing when no order is being proven.
std::optional<std::string> close_question_over_waiting_start(TradingGUI& gui);
// UI thread: a Start that waited for the orders left open goes on once their proof has ended.
void resume_start_after_orders_left_open(TradingGUI& gui);
// At the window's close: the terminal names each order left open whose result is still not
// proven (it is looked for when a trading window next opens); nothing when there is none.
void tell_orders_left_open_at_close(const TradingGUI& gui);

}  // namespace varnix
