/*
 * Simulates a trading account: a placed order queues its stake as a timed balance change, a
 * settlement queues the credit, and both reach the balance once their time has come. No timer runs
 * here. Time moves when a call passes the current moment to advance(), which settles overdue
 * orders and then applies the due changes, so calls that report the balance, the ledger or a view
 * do that first. Public calls that touch the state take mutex_, while the _locked helpers,
 * advance(), apply_balance_changes(), find_trade() and apply_configuration() expect it to be held
 * already. The mutex is not recursive, so a public call made from inside another would deadlock.
 */
#include "tests/fake_platform/fake_platform_account.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace varnix::test {

using Json = nlohmann::ordered_json;

namespace {

// As the page rounds its amounts (Math.round of cents): the same doubles give the same cents.
double cents(double value) { return std::round(value * 100) / 100; }

// A missing key, a value that is not a number, and an infinity or NaN all give the fallback, so
// callers can calculate with the result unchecked.
double number_of(const Json& record, const char* key, double fallback) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_number()) return fallback;
    const double value = found->get<double>();
    return std::isfinite(value) ? value : fallback;
}

// A whole number in [low, high] (a wild value from the page is clamped before any conversion).
std::int64_t whole_of(const Json& record, const char* key, double fallback, double low, double high) {
    const double value = number_of(record, key, fallback);
    // Converting a double outside the integer's range is undefined behaviour, hence the clamp
    // before the cast. The cast drops the fraction (7.9 gives 7), and the fallback is clamped like
    // any other value.
    return static_cast<std::int64_t>(std::clamp(value, low, high));
}

// Below 2^53, so every whole number up to this limit is held exactly by a double and an order
// number survives the trip through number_of().
constexpr double MAX_WHOLE = 1e15;
constexpr std::int64_t QUOTE_HISTORY_MS = 60'000;
// One day. It fits an int, which is what the delay fields are.
constexpr double MAX_DELAY_MS = 86'400'000;

std::string text_of(const Json& record, const char* key, std::string fallback = {}) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Keeps trailing zeros, as a price display needs: 1.1 with 5 digits gives "1.10000". snprintf cuts
// the text to the buffer if the value is very long.
std::string fixed(double value, int digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", std::clamp(digits, 0, 10), value);
    return buffer;
}

// Text other than the three outcomes gives nothing, which in apply_configuration() clears a forced
// outcome instead of storing an unknown one.
std::optional<std::string> outcome_of(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto text = value.get<std::string>();
    if (text == "win" || text == "loss" || text == "draw") return text;
    return std::nullopt;
}

}  // namespace

Json to_json(const FakeOrder& order) {
    Json record = Json::object();
    record["arrivedAt"] = order.arrived_at_ms;
    record["pageUrl"] = order.page_url;
    record["asset"] = order.asset;
    record["symbol"] = order.symbol;
    record["direction"] = order.direction;
    record["stake"] = order.stake;
    record["expiry"] = order.expiry;
    record["expirySeconds"] = order.expiry_seconds;
    record["payoutPercent"] = order.payout_percent;
    record["orderId"] = order.order_id;
    // The optional fields are written as null while the order is open, so each record has the same
    // keys in the same order.
    record["outcome"] = order.outcome ? Json(*order.outcome) : Json(nullptr);
    record["openPrice"] = order.open_price;
    record["closingPrice"] = order.closing_price ? Json(*order.closing_price) : Json(nullptr);
    record["settledAt"] = order.settled_at_ms ? Json(*order.settled_at_ms) : Json(nullptr);
    record["settledProfit"] = order.settled_profit ? Json(*order.settled_profit) : Json(nullptr);
    record["byHand"] = order.by_hand;
    return record;
}

std::int64_t FakePlatformAccount::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Order numbers start again at 1001, but version_ goes on counting, so a view from before the
// reset can't share its version with one from after it. The reported quotes and the serials of the
// page requests (reloads, path, asset, presses) also stay.
void FakePlatformAccount::reset_locked(double balance) {
    balance_ = cents(balance);
    pending_.clear();
    pending_payouts_.clear();
    trades_.clear();
    ledger_.clear();
    outside_credits_.clear();
    payouts_.clear();
    faults_ = Faults{};
    next_order_ = 1001;
    close_sequence_ = 0;
    ++version_;
}

void FakePlatformAccount::reset(double balance) {
    std::lock_guard lock(mutex_);
    reset_locked(balance);
}

void FakePlatformAccount::set_balance(double balance) {
    std::lock_guard lock(mutex_);
    balance_ = cents(balance);
    // Stakes and credits still queued belong to the old balance. Left in place, they would shift
    // the new one a moment later. Open trades stay and can still bring a credit when they settle.
    pending_.clear();
    ++version_;
}

double FakePlatformAccount::balance() {
    std::lock_guard lock(mutex_);
    // Due changes are applied when somebody looks, so reading balance_ without this step would
    // give the amount as of the previous call.
    advance(now_ms());
    return balance_;
}

FakePlatformAccount::Faults FakePlatformAccount::faults() {
    std::lock_guard lock(mutex_);
    return faults_;
}

void FakePlatformAccount::set_faults(const Faults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
    ++version_;
}

void FakePlatformAccount::force_next_outcome(std::optional<std::string> outcome) {
    std::lock_guard lock(mutex_);
    faults_.next_outcome = std::move(outcome);
    ++version_;
}

void FakePlatformAccount::ignore_next_press(int count) {
    std::lock_guard lock(mutex_);
    faults_.ignored_presses = std::max(0, count);
    ++version_;
}

void FakePlatformAccount::move_payout_at_next_press(double payout) {
    std::lock_guard lock(mutex_);
    faults_.next_press_payout = payout;
    ++version_;
}

void FakePlatformAccount::credit_from_outside(double amount) {
    std::lock_guard lock(mutex_);
    const auto now = now_ms();
    pending_.push_back({now, cents(amount)});
    outside_credits_.push_back({now, cents(amount)});
    ++version_;
    // The credit is queued for this very moment and a change due at exactly `now` counts as due,
    // so it is in the balance before the call returns.
    advance(now);
}

void FakePlatformAccount::credit_from_outside_at_next_settlement(double amount) {
    std::lock_guard lock(mutex_);
    faults_.outside_credit_at_next_settlement = cents(amount);
    ++version_;
}

std::vector<FakePlatformAccount::OutsideCredit> FakePlatformAccount::outside_credits() {
    std::lock_guard lock(mutex_);
    return outside_credits_;
}

void FakePlatformAccount::change_path_at_next_press(const std::string& path) {
    std::lock_guard lock(mutex_);
    faults_.next_press_path = path;
    ++version_;
}

void FakePlatformAccount::take_room_down_at_next_stake_entry(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    faults_.outage_at_next_stake_entry_ms = static_cast<int>(duration.count());
    ++version_;
}

// Reading the outage also clears it, so of several callers just one gets the duration. The version
// moves only if there was something to take.
int FakePlatformAccount::take_stake_entry_outage_ms() {
    std::lock_guard lock(mutex_);
    const int duration = faults_.outage_at_next_stake_entry_ms;
    faults_.outage_at_next_stake_entry_ms = 0;
    if (duration > 0) ++version_;
    return duration;
}

void FakePlatformAccount::script_outcomes(const std::vector<std::string>& outcomes) {
    std::lock_guard lock(mutex_);
    // Replaces what was left of an earlier script; the two are not joined.
    faults_.scripted_outcomes.assign(outcomes.begin(), outcomes.end());
    ++version_;
}

void FakePlatformAccount::request_page_reload() {
    std::lock_guard lock(mutex_);
    // A growing serial instead of a flag: view_locked() reports it without clearing it, so one
    // page's look doesn't use up the request for the others.
    ++reloads_;
    ++version_;
}

void FakePlatformAccount::show_path_in_place(const std::string& path) {
    std::lock_guard lock(mutex_);
    ++path_changes_;
    changed_path_ = path;
    ++version_;
}

void FakePlatformAccount::set_asset_payout(const std::string& symbol, double payout) {
    std::lock_guard lock(mutex_);
    // Takes effect at once, but a payout change already queued for the same symbol still
    // overwrites it when its time comes.
    payouts_[symbol] = payout;
    ++version_;
}

void FakePlatformAccount::drop_payout_after_next_settlement(double payout, int delay_ms) {
    std::lock_guard lock(mutex_);
    // Just stored here. settle_locked() turns it into a timed change, because the pair is not
    // known until an order settles.
    faults_.payout_after_next_settlement = payout;
    faults_.payout_drop_delay_ms = std::max(0, delay_ms);
    ++version_;
}

void FakePlatformAccount::choose_asset(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    ++asset_choices_;
    chosen_asset_ = symbol;
    ++version_;
}

void FakePlatformAccount::press_amount_type_button() {
    std::lock_guard lock(mutex_);
    ++amount_type_presses_;
    ++version_;
}

void FakePlatformAccount::press_order_button(const std::string& direction) {
    std::lock_guard lock(mutex_);
    ++order_button_presses_;
    // Anything but "put" counts as a call, the same reading place() uses for an order's direction.
    pressed_direction_ = direction == "put" ? "put" : "call";
    ++version_;
}

void FakePlatformAccount::hide_closed_card(std::int64_t order_id) {
    std::lock_guard lock(mutex_);
    faults_.hidden_closed_cards.insert(order_id);
    ++version_;
}

void FakePlatformAccount::keep_closed_card_first(std::optional<std::int64_t> order_id) {
    std::lock_guard lock(mutex_);
    faults_.first_closed_card = order_id;
    ++version_;
}

std::vector<FakeOrder> FakePlatformAccount::ledger() {
    std::lock_guard lock(mutex_);
    advance(now_ms());
    return ledger_;
}

std::optional<FakeOrder> FakePlatformAccount::order(std::int64_t order_id) {
    std::lock_guard lock(mutex_);
    advance(now_ms());
    for (const auto& entry : ledger_)
        if (entry.order_id == order_id) return entry;
    return std::nullopt;
}

std::optional<std::string> FakePlatformAccount::settle(std::int64_t order_id, double closing_price) {
    std::lock_guard lock(mutex_);
    const auto now = now_ms();
    // Overdue orders are settled first, at the market's price. For an order expiring at 60000, a
    // call at 61500 finds it already settled as of 61000, so `closing_price` goes unused and the
    // result is empty.
    advance(now);
    return settle_locked(order_id, closing_price, now);
}

// Keeps each symbol's reports in time order, which market_price_locked() relies on. A report older
// than the newest one is dropped, as after a clock set back. A report at 100000 removes entries
// from before 40000, but the last entry stays however old it is.
void FakePlatformAccount::record_quote_locked(const std::string& symbol, double price, std::int64_t at_ms) {
    if (symbol.empty() || !std::isfinite(price)) return;
    auto& prices = quotes_[symbol];
    if (!prices.empty() && prices.back().first > at_ms) return;
    prices.emplace_back(at_ms, price);
    while (prices.size() > 1 && prices.front().first < at_ms - QUOTE_HISTORY_MS) prices.pop_front();
}

std::optional<double> FakePlatformAccount::market_price_locked(const std::string& symbol, std::int64_t at_ms) const {
    const auto found = quotes_.find(symbol);
    if (found == quotes_.end()) return std::nullopt;
    std::optional<double> price;
    for (const auto& [at, value] : found->second) {
        if (at > at_ms) break;
        price = value;
    }
    // Reports after the time only: the oldest one known is the nearest.
    if (!price && !found->second.empty()) price = found->second.front().second;
    return price;
}

void FakePlatformAccount::record_quotes_locked(const Json& quotes, std::int64_t now) {
    if (!quotes.is_object()) return;
    for (const auto& [symbol, price] : quotes.items()) {
        if (price.is_number()) record_quote_locked(symbol, price.get<double>(), now);
    }
}

void FakePlatformAccount::report_quotes(const Json& quotes) {
    std::lock_guard lock(mutex_);
    const auto now = now_ms();
    // Stored before advance(), so a settlement due by now can already see this report.
    record_quotes_locked(quotes, now);
    advance(now);
}

std::optional<double> FakePlatformAccount::market_price(const std::string& symbol, std::int64_t at_ms) {
    std::lock_guard lock(mutex_);
    return market_price_locked(symbol, at_ms);
}

// The broker's side: every placed order still open a grace after its expiry is settled at the
// market's price at that expiry, whether or not a page is there to ask for it.
void FakePlatformAccount::advance(std::int64_t now) {
    // settle_locked() changes trades in place and adds none, so the references taken in this loop
    // stay valid.
    for (std::size_t i = 0; i < trades_.size(); ++i) {
        const Trade& trade = trades_[i];
        // Trades added by hand have no ledger entry and no expiry to go by, and a filled closed
        // card marks a trade that is already done.
        if (!trade.ledger_index || !trade.closed_card.is_null()) continue;
        const std::int64_t decided_at = trade.expires_at_ms + SERVER_SETTLEMENT_GRACE_MS;
        if (decided_at > now) continue;
        const FakeOrder& order = ledger_[*trade.ledger_index];
        // The price is taken at the expiry, not at the end of the grace. With no report for the
        // symbol, the open price stands in, which makes a draw unless an outcome is forced.
        const double price = market_price_locked(order.symbol, trade.expires_at_ms).value_or(order.open_price);
        // Dated at the moment it fell due, not at the call. For an expiry at 60000 and a credit
        // delay of 500, the credit is due at 61500 even if nobody looks until 70000.
        settle_locked(trade.order_id, price, decided_at);
    }
    // Each settlement above applies changes up to its own time only, so this brings the rest up to
    // `now`.
    apply_balance_changes(now);
}

// Stakes and credits whose time has come go into the balance; payout changes whose time has come
// go onto their pairs.
void FakePlatformAccount::apply_balance_changes(std::int64_t now) {
    // Moves the changes still to come to the front and the due ones to the back, each group in its
    // queued order. If two due changes name the same symbol, the one queued last stands.
    const auto payouts_due = std::stable_partition(pending_payouts_.begin(), pending_payouts_.end(),
                                                   [now](const PayoutChange& change) { return change.at_ms > now; });
    for (auto it = payouts_due; it != pending_payouts_.end(); ++it) payouts_[it->symbol] = it->payout;
    if (payouts_due != pending_payouts_.end()) ++version_;
    pending_payouts_.erase(payouts_due, pending_payouts_.end());

    const auto due = std::stable_partition(pending_.begin(), pending_.end(),
                                           [now](const BalanceChange& change) { return change.at_ms > now; });
    // Rounded after each step, so that binary fractions don't add up to a wrong cent over many
    // orders. At 1000, a change due at 900 goes in here and one due at 1100 stays queued.
    for (auto it = due; it != pending_.end(); ++it) balance_ = cents(balance_ + it->amount);
    if (due != pending_.end()) ++version_;
    pending_.erase(due, pending_.end());
}

// The newest open trade with this order number.
FakePlatformAccount::Trade* FakePlatformAccount::find_trade(std::int64_t order_id) {
    // A trade added by hand may bring a number already in use, hence the search from the newest.
    // The pointer returned holds only until trades_ grows.
    for (auto it = trades_.rbegin(); it != trades_.rend(); ++it)
        if (it->order_id == order_id && it->closed_card.is_null()) return &*it;
    return nullptr;
}

std::optional<std::string> FakePlatformAccount::settle_locked(std::int64_t order_id, double closing_price,
                                                              std::int64_t now) {
    Trade* trade = find_trade(order_id);
    // Checked before any fault is consumed, so a request for an unknown or already settled order
    // doesn't use up a forced outcome or a queued credit.
    if (trade == nullptr || !trade->ledger_index) return std::nullopt;
    FakeOrder& order = ledger_[*trade->ledger_index];
    const bool call = order.direction == "call";
    std::string outcome;
    // A forced outcome goes first, and the script gives up its next entry only when none is set.
    // After force "win" and script "loss", "draw", three settlements give win, loss, draw.
    if (!faults_.next_outcome && !faults_.scripted_outcomes.empty()) {
        faults_.next_outcome = faults_.scripted_outcomes.front();
        faults_.scripted_outcomes.pop_front();
    }
    if (faults_.next_outcome) {
        // A forced outcome moves the closing price to one that gives it, so the card stays consistent.
        outcome = *faults_.next_outcome;
        faults_.next_outcome.reset();
        // One step of the last shown digit: 5 digits give 0.00001. With an open price of 1.10000,
        // a forced win closes a call at 1.10001 and a put at 1.09999.
        const double tick = std::pow(10.0, -trade->digits);
        const double up = order.open_price + tick;
        const double down = order.open_price - tick;
        if (outcome == "draw") closing_price = order.open_price;
        else if (outcome == "win") closing_price = call ? up : down;
        else closing_price = call ? down : up;
    } else if (closing_price == order.open_price) {
        outcome = "draw";
    } else {
        // Both sides are true for a call that rose and both false for a put that fell, so equality
        // means a win in either direction.
        outcome = (closing_price > order.open_price) == call ? "win" : "loss";
    }
    // The stake left the balance at the press, so the credit has to include it. A stake of 10 at
    // 85 percent credits 18.50 on a win (profit 8.50), 10 on a draw and nothing on a loss (profit
    // -10).
    const double profit = cents(order.stake * order.payout_percent / 100);
    double payout = 0;
    double shown_profit = -order.stake;
    if (outcome == "win") {
        payout = cents(order.stake + profit);
        shown_profit = profit;
    } else if (outcome == "draw") {
        payout = order.stake;
        shown_profit = 0;
    }
    if (payout > 0) pending_.push_back({now + faults_.credit_delay_ms, payout});
    if (faults_.outside_credit_at_next_settlement) {
        const double amount = *faults_.outside_credit_at_next_settlement;
        faults_.outside_credit_at_next_settlement.reset();
        // Given the same due time as the order's own credit, so the balance takes both in one
        // pass. After a loss it arrives alone.
        pending_.push_back({now + faults_.credit_delay_ms, amount});
        outside_credits_.push_back({now + faults_.credit_delay_ms, amount});
    }
    if (faults_.payout_after_next_settlement) {
        pending_payouts_.push_back({now + faults_.payout_drop_delay_ms, order.symbol, *faults_.payout_after_next_settlement});
        faults_.payout_after_next_settlement.reset();
    }

    // Starts from a copy, which keeps the page's own fields. The open card must stay intact
    // because view_locked() goes on showing it until the closed one may appear.
    Json card = trade->open_card;
    card["status"] = "closed";
    card["progress"] = 100;
    card["timeLeft"] = nullptr;
    card["closingPrice"] = fixed(closing_price, trade->digits);
    card["payout"] = payout;
    card["profit"] = shown_profit;
    card["outcome"] = outcome;
    // From here on the trade counts as settled: find_trade() and advance() skip it, so it can't be
    // paid twice.
    trade->closed_card = std::move(card);
    trade->closed_visible_at_ms = now + faults_.closed_card_delay_ms;
    trade->close_sequence = ++close_sequence_;

    // The ledger knows the result at once, even while the card or the credit is still delayed.
    order.outcome = outcome;
    order.closing_price = closing_price;
    order.settled_at_ms = now;
    order.settled_profit = shown_profit;
    ++version_;
    // Puts a credit without delay into the balance before the caller builds its view.
    apply_balance_changes(now);
    return outcome;
}

Json FakePlatformAccount::view_locked(std::int64_t now) {
    Json opened = Json::array();
    std::vector<const Trade*> closed;
    for (auto it = trades_.rbegin(); it != trades_.rend(); ++it) {
        // A settled trade stays among the open ones until its card delay has passed. A hidden card
        // takes neither branch once that delay is over, so it then appears in no list.
        if (it->closed_card.is_null() || now < it->closed_visible_at_ms) opened.push_back(it->open_card);
        else if (!faults_.hidden_closed_cards.contains(it->order_id)) closed.push_back(&*it);
    }
    const auto first = faults_.first_closed_card;
    // The pinned order comes first and the others follow by latest close. For orders closed as 1,
    // 2, 3 with the first one pinned, the list reads 1, 3, 2.
    std::stable_sort(closed.begin(), closed.end(), [first](const Trade* a, const Trade* b) {
        const bool a_first = first && a->order_id == *first;
        const bool b_first = first && b->order_id == *first;
        if (a_first != b_first) return a_first;
        return a->close_sequence > b->close_sequence;
    });
    Json closed_cards = Json::array();
    for (const Trade* trade : closed) closed_cards.push_back(trade->closed_card);

    Json faults = Json::object();
    faults["deductionDelayMs"] = faults_.deduction_delay_ms;
    faults["creditDelayMs"] = faults_.credit_delay_ms;
    faults["closedCardDelayMs"] = faults_.closed_card_delay_ms;
    faults["nextOutcome"] = faults_.next_outcome ? Json(*faults_.next_outcome) : Json(nullptr);
    faults["ignorePresses"] = faults_.ignored_presses;
    faults["nextPressPath"] = faults_.next_press_path ? Json(*faults_.next_press_path) : Json(nullptr);
    faults["outageAtStakeEntryMs"] = faults_.outage_at_next_stake_entry_ms;

    Json view = Json::object();
    view["version"] = version_;
    view["now"] = now;
    view["balance"] = balance_;
    view["nextOrder"] = next_order_;
    view["opened"] = std::move(opened);
    view["closed"] = std::move(closed_cards);
    view["faults"] = std::move(faults);
    view["reloads"] = reloads_;
    // The serial travels with the value, so asking for the same path twice still shows as two
    // requests. The asset choice and the order button below work the same way.
    view["pathChange"] = Json{{"serial", path_changes_}, {"path", changed_path_}};
    view["assetChoice"] = Json{{"serial", asset_choices_}, {"symbol", chosen_asset_}};
    view["amountTypePresses"] = amount_type_presses_;
    view["orderButtonPress"] = Json{{"serial", order_button_presses_}, {"direction", pressed_direction_}};
    Json payouts = Json::object();
    for (const auto& [symbol, payout] : payouts_) payouts[symbol] = payout;
    view["payouts"] = std::move(payouts);
    return view;
}

Json FakePlatformAccount::view() {
    std::lock_guard lock(mutex_);
    const auto now = now_ms();
    advance(now);
    return view_locked(now);
}

Json FakePlatformAccount::poll(const Json& body) {
    std::lock_guard lock(mutex_);
    const auto now = now_ms();
    if (const auto quotes = body.find("quotes"); quotes != body.end()) record_quotes_locked(*quotes, now);
    advance(now);
    return view_locked(now);
}

Json FakePlatformAccount::place(const Json& request) {
    std::lock_guard lock(mutex_);
    const auto now = now_ms();
    advance(now);
    // An ignored press returns before an order number is taken or a one-time payout or path is
    // used, so those wait for the next press that counts.
    if (faults_.ignored_presses > 0) {
        --faults_.ignored_presses;
        ++version_;
        Json view = view_locked(now);
        view["placed"] = false;
        view["orderId"] = nullptr;
        return view;
    }
    FakeOrder order;
    order.arrived_at_ms = now;
    order.page_url = text_of(request, "url");
    order.asset = text_of(request, "asset");
    order.symbol = text_of(request, "symbol");
    order.direction = text_of(request, "direction") == "put" ? "put" : "call";
    order.stake = cents(number_of(request, "stake", 0));
    order.expiry = text_of(request, "expiry");
    order.expiry_seconds = static_cast<int>(whole_of(request, "expirySeconds", 60, 0, 86400));
    order.payout_percent = number_of(request, "payoutPercent", 0);
    if (faults_.next_press_payout) {
        order.payout_percent = *faults_.next_press_payout;
        faults_.next_press_payout.reset();
    }
    // The page moved itself on this press (its URL above is the new address).
    faults_.next_press_path.reset();
    order.open_price = number_of(request, "openPrice", 0);
    const auto by_hand = request.find("byHand");
    // Only the JSON boolean true counts; a missing key, 1 or "true" leaves the order as the
    // program's.
    order.by_hand = by_hand != request.end() && *by_hand == true;
    order.order_id = next_order_++;

    Trade trade;
    trade.order_id = order.order_id;
    trade.digits = static_cast<int>(whole_of(request, "digits", 5, 0, 10));
    const auto card = request.find("card");
    trade.open_card = card != request.end() && card->is_object() ? *card : Json::object();
    trade.open_card["orderId"] = order.order_id;
    // The card should show the percent the order is settled at, which may have just been moved. A
    // card without that field doesn't gain one.
    if (trade.open_card.contains("payoutPercent")) trade.open_card["payoutPercent"] = order.payout_percent;
    trade.expires_at_ms = now + static_cast<std::int64_t>(order.expiry_seconds) * 1000;
    trade.open_card["expiresAt"] = trade.expires_at_ms;
    // The open price also serves as a market report, so the server has a price for this symbol at
    // expiry even if no page reports another.
    record_quote_locked(order.symbol, order.open_price, now);
    // Read before the ledger grows, so it is the position the order is about to take. An index
    // survives the vector's reallocation, where a pointer would not.
    trade.ledger_index = ledger_.size();
    pending_.push_back({now + faults_.deduction_delay_ms, -order.stake});
    trades_.push_back(std::move(trade));
    ledger_.push_back(std::move(order));
    ++version_;
    // With a deduction delay of 0 the stake is already due, and this takes it out before the view
    // is built.
    advance(now);
    Json view = view_locked(now);
    view["placed"] = true;
    view["orderId"] = ledger_.back().order_id;
    return view;
}

Json FakePlatformAccount::settle_request(const Json& body) {
    std::lock_guard lock(mutex_);
    const auto now = now_ms();
    advance(now);
    // A missing or unreadable order number becomes 0. Placed orders count up from 1001, so nothing
    // is settled and the outcome is null.
    const auto outcome = settle_locked(whole_of(body, "orderId", 0, 0, MAX_WHOLE),
                                       number_of(body, "closingPrice", 0), now);
    Json view = view_locked(now);
    view["outcome"] = outcome ? Json(*outcome) : Json(nullptr);
    return view;
}

// Adds a card without a ledger entry: no stake is taken and advance() doesn't settle it. It stays
// open until close_trade() is called for its number.
Json FakePlatformAccount::add_trade(const Json& body) {
    std::lock_guard lock(mutex_);
    const auto now = now_ms();
    advance(now);
    Trade trade;
    const auto card = body.find("card");
    trade.open_card = card != body.end() && card->is_object() ? *card : Json::object();
    const auto given = trade.open_card.find("orderId");
    trade.order_id = given != trade.open_card.end() && given->is_number()
                         ? whole_of(trade.open_card, "orderId", 0, 0, MAX_WHOLE)
                         : next_order_;
    trade.open_card["orderId"] = trade.order_id;
    // Moves past the number just used, so a later order can't get it again. With 1001 next, a
    // given 2000 leads to 2001, while a given 5 leads to 1002.
    next_order_ = std::max(next_order_, trade.order_id) + 1;
    // Copied now because the trade is moved into the list on the next step.
    const auto order_id = trade.order_id;
    trades_.push_back(std::move(trade));
    ++version_;
    Json view = view_locked(now);
    view["orderId"] = order_id;
    return view;
}

// Swaps the card only: balance, ledger and queued changes are not touched, and no forced outcome
// is used.
Json FakePlatformAccount::close_trade(const Json& body) {
    std::lock_guard lock(mutex_);
    const auto now = now_ms();
    advance(now);
    Trade* trade = find_trade(whole_of(body, "orderId", 0, 0, MAX_WHOLE));
    const auto card = body.find("card");
    Json closed = nullptr;
    if (trade != nullptr && card != body.end() && card->is_object()) {
        trade->closed_card = *card;
        trade->closed_card["orderId"] = trade->order_id;
        // Visible at once; the closed-card delay applies to settlements, not to cards closed by
        // hand.
        trade->closed_visible_at_ms = now;
        trade->close_sequence = ++close_sequence_;
        closed = trade->closed_card;
        ++version_;
    }
    Json view = view_locked(now);
    view["closedTrade"] = std::move(closed);
    return view;
}

void FakePlatformAccount::apply_configuration(const Json& body) {
    // Keys that are absent leave their setting alone. contains() has to come before each lookup,
    // because operator[] on a const object requires the key to exist.
    if (body.contains("balance") && body["balance"].is_number()) {
        balance_ = cents(body["balance"].get<double>());
        pending_.clear();
    }
    const auto delay = [&](const char* key, int& target) {
        if (body.contains(key) && body[key].is_number())
            target = static_cast<int>(whole_of(body, key, 0, 0, MAX_DELAY_MS));
    };
    delay("deductionDelayMs", faults_.deduction_delay_ms);
    delay("creditDelayMs", faults_.credit_delay_ms);
    delay("closedCardDelayMs", faults_.closed_card_delay_ms);
    // A count, not a time, but it shares the helper's rule: not below 0, and left as it was when
    // the value is not a number.
    delay("ignorePresses", faults_.ignored_presses);
    if (body.contains("nextPressPayout")) {
        const Json& payout = body["nextPressPayout"];
        // Present but not a number, such as null, withdraws the pending payout, whereas leaving
        // the key out keeps it.
        faults_.next_press_payout = payout.is_number() ? std::optional<double>(payout.get<double>()) : std::nullopt;
    }
    if (body.contains("nextOutcome")) faults_.next_outcome = outcome_of(body["nextOutcome"]);
    if (body.contains("hideClosedCard") && body["hideClosedCard"].is_number_integer())
        faults_.hidden_closed_cards.insert(body["hideClosedCard"].get<std::int64_t>());
    if (body.contains("firstClosedCard")) {
        const auto& first = body["firstClosedCard"];
        faults_.first_closed_card =
            first.is_number_integer() ? std::optional<std::int64_t>(first.get<std::int64_t>()) : std::nullopt;
    }
    ++version_;
}

Json FakePlatformAccount::configure(const Json& body) {
    std::lock_guard lock(mutex_);
    const auto now = now_ms();
    // What fell due before this call is settled under the old faults, before the new ones replace
    // them.
    advance(now);
    apply_configuration(body);
    return view_locked(now);
}

Json FakePlatformAccount::reset_request(const Json& body) {
    std::lock_guard lock(mutex_);
    // The reset comes first, since it would wipe the faults that the same body sets. advance()
    // isn't needed: no trades or queued changes are left.
    reset_locked(number_of(body, "balance", DEFAULT_BALANCE));
    apply_configuration(body);
    return view_locked(now_ms());
}

Json FakePlatformAccount::ledger_json() {
    std::lock_guard lock(mutex_);
    // Brings overdue orders to their result first, so the records don't show them as still open.
    advance(now_ms());
    Json entries = Json::array();
    for (const auto& order : ledger_) entries.push_back(to_json(order));
    return entries;
}

}  // namespace varnix::test
