// The fake platform's account, kept by its server so that a reload or another browser sees the
// same balance, trades and order ledger: orders placed by the page's call and put buttons, their
// settlement at expiry, the trades a test adds by hand, and the faults a test sets for later
// orders. Times are milliseconds since the Unix epoch on the system clock, the page's Date.now().
//
// Thread-safety contract: every member may be called from any thread; one lock guards the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix::test {

// One order the platform received from a press of call or put.
struct FakeOrder {
    std::int64_t arrived_at_ms = 0;
    std::string page_url;
    std::string asset;   // the label the page shows ("EUR/USD")
    std::string symbol;  // the chart symbol ("EURUSD")
    std::string direction;  // "call" or "put"
    double stake = 0;
    std::string expiry;  // the panel's expiry text ("00:01:00")
    int expiry_seconds = 0;
    double payout_percent = 0;
    std::int64_t order_id = 0;
    std::optional<std::string> outcome;  // "win", "loss", "draw"; none while open
    double open_price = 0;
    std::optional<double> closing_price;
    std::optional<std::int64_t> settled_at_ms;
    // What the settlement did to the account beyond the stake's return: the profit on a win, 0 on
    // a draw, minus the stake on a loss; none while open.
    std::optional<double> settled_profit;
    // Pressed on the page by press_order_button (the user's own order), not by the program.
    bool by_hand = false;
};

nlohmann::ordered_json to_json(const FakeOrder& order);

class FakePlatformAccount {
public:
    static constexpr double DEFAULT_BALANCE = 10000;
    static constexpr int DEFAULT_DEDUCTION_DELAY_MS = 100;

    // Faults for later orders; each stays until changed or the account is reset.
    struct Faults {
        int deduction_delay_ms = DEFAULT_DEDUCTION_DELAY_MS;  // press to stake leaving the balance
        int credit_delay_ms = 0;        // settlement to the credit reaching the balance
        int closed_card_delay_ms = 0;   // settlement to the card moving to Closed
        std::optional<std::string> next_outcome;  // the next settlement's outcome, whatever the price
        // The outcomes of the settlements after that, one each, whatever the price; then the price decides.
        std::deque<std::string> scripted_outcomes;
        int ignored_presses = 0;        // this many next presses place nothing
        // The next press is placed at this payout percent whatever the panel showed (the offer
        // moved between the program's read and its press); used once.
        std::optional<double> next_press_payout;
        // Orders whose card never reaches Closed: settled, they leave Opened and show nowhere.
        std::set<std::int64_t> hidden_closed_cards;
        // The order whose Closed card stays first, above newer ones.
        std::optional<std::int64_t> first_closed_card;
        // Money from outside (not an order) that reaches the balance together with the next
        // settlement's own credit; used once.
        std::optional<double> outside_credit_at_next_settlement;
        // The next press moves the page to this address on its own first event (history.pushState),
        // so that order goes out from there; used once.
        std::optional<std::string> next_press_path;
        // The settled order's pair pays this percent from `payout_drop_delay_ms` after the next
        // settlement on (the offer falling just as an order closes); used once.
        std::optional<double> payout_after_next_settlement;
        int payout_drop_delay_ms = 100;
        // The trading room goes down for this long (its error view in place of the page) as the
        // stake is next typed into the panel: after the program's pre-order check, before its press;
        // used once. 0: off.
        int outage_at_next_stake_entry_ms = 0;
    };
    // Money that reached the balance from outside the ledger's orders.
    struct OutsideCredit {
        std::int64_t at_ms = 0;
        double amount = 0;
    };

    // An order still open this long after its expiry is settled by the server itself, at the
    // market's price at its expiry as the pages last reported it (a page showing the account
    // settles it at its expiry with the quote it shows, which is that price, sooner).
    static constexpr int SERVER_SETTLEMENT_GRACE_MS = 1000;

    static std::int64_t now_ms();

    // A fresh account: the balance, no trades, no orders, no faults.
    void reset(double balance = DEFAULT_BALANCE);
    void set_balance(double balance);
    // The balance as of now: stakes and credits whose time has come are in it.
    double balance();

    Faults faults();
    void set_faults(const Faults& faults);
    void force_next_outcome(std::optional<std::string> outcome);
    void ignore_next_press(int count = 1);
    // The next order is placed (and settled) at `payout` percent, not the panel's.
    void move_payout_at_next_press(double payout);
    // The next settlements' outcomes, one each in this order (after a forced next outcome).
    void script_outcomes(const std::vector<std::string>& outcomes);
    // Every page showing the account reloads itself once, as a user's refresh would.
    void request_page_reload();
    // Every page showing the account changes its address to `path` in place (history.pushState: the
    // same page and controls under another URL), as a page's own script can.
    void show_path_in_place(const std::string& path);
    // The currency row of `symbol` pays `payout` percent on every page from now on (the panel
    // follows for the active asset).
    void set_asset_payout(const std::string& symbol, double payout);
    // The next order to settle leaves its pair paying `payout` percent from `delay_ms` after its
    // settlement on, as set_asset_payout at that moment; once.
    void drop_payout_after_next_settlement(double payout, int delay_ms = 100);
    // Every page showing the account makes `symbol` its active pair once, as the user's click on
    // its row in the pair list does (a user changing the pair on the program's own page).
    void choose_asset(const std::string& symbol);
    // Every page showing the account presses its own amount-type button once, as the user's click
    // does: the Amount control switches between dollars and a share of the balance.
    void press_amount_type_button();
    // Every page showing the account presses its own call or put button once, as the user's click
    // does: an order placed by hand, at the panel's pair, stake and expiry, marked so in the ledger.
    void press_order_button(const std::string& direction);
    // Money from outside the ledger (a transfer, a bonus): it reaches the balance now, or together
    // with the next settlement's credit; no order is behind it and the ledger does not change.
    void credit_from_outside(double amount);
    void credit_from_outside_at_next_settlement(double amount);
    std::vector<OutsideCredit> outside_credits();
    // The next press moves the page to `path` on the press's own first event: the order goes out
    // from that address (its ledger URL).
    void change_path_at_next_press(const std::string& path);
    // The trading room down for `duration` from the next stake typed into the panel (see Faults).
    void take_room_down_at_next_stake_entry(std::chrono::milliseconds duration);
    // The outage a stake entry begins, taken once (0 when none is due).
    int take_stake_entry_outage_ms();
    // The order's card never shows on Closed (a card that never appears).
    void hide_closed_card(std::int64_t order_id);
    // The order's Closed card stays first (the previous order's card kept on top); nothing: newest first.
    void keep_closed_card_first(std::optional<std::int64_t> order_id);

    std::vector<FakeOrder> ledger();
    std::optional<FakeOrder> order(std::int64_t order_id);

    // Settles an open order at `closing_price` now, as the page does at its expiry. Gives the
    // outcome, or nothing when the order is unknown or already settled.
    std::optional<std::string> settle(std::int64_t order_id, double closing_price);
    // The market's prices as a page shows them now ({SYMBOL: price}); the server settles at them.
    void report_quotes(const nlohmann::ordered_json& quotes);
    // The last reported price of `symbol` at or before `at_ms`, or nothing.
    std::optional<double> market_price(const std::string& symbol, std::int64_t at_ms);

    // The page's side (the server's /fake/ handlers). Each returns the account view the page
    // shows, as of now, with the call's own result merged in.
    //   view():        {version, now, balance, nextOrder, opened, closed, faults, reloads, pathChange, payouts,
    //                  assetChoice, amountTypePresses, orderButtonPress}
    //   place(order):  order {url, asset, symbol, direction, stake, expiry, expirySeconds,
    //                  payoutPercent, openPrice, digits, card, byHand}; adds placed, orderId
    //   settle(body):  {orderId, closingPrice}; adds outcome
    //   add_trade(body): {card}; adds orderId (a trade shown by hand, outside the ledger)
    //   close_trade(body): {orderId, card}; adds closedTrade (the card or null)
    //   configure(body): {balance, deductionDelayMs, creditDelayMs, closedCardDelayMs,
    //                  nextOutcome, ignorePresses, nextPressPayout, hideClosedCard (an order id),
    //                  firstClosedCard (an order id or null)}, each optional
    nlohmann::ordered_json view();
    //   poll(body):    {quotes: {SYMBOL: price}}; the page's regular look, its quotes reported
    nlohmann::ordered_json poll(const nlohmann::ordered_json& body);
    nlohmann::ordered_json place(const nlohmann::ordered_json& order);
    nlohmann::ordered_json settle_request(const nlohmann::ordered_json& body);
    nlohmann::ordered_json add_trade(const nlohmann::ordered_json& body);
    nlohmann::ordered_json close_trade(const nlohmann::ordered_json& body);
    nlohmann::ordered_json configure(const nlohmann::ordered_json& body);
    nlohmann::ordered_json reset_request(const nlohmann::ordered_json& body);
    nlohmann::ordered_json ledger_json();

private:
    struct Trade {
        std::int64_t order_id = 0;
        nlohmann::ordered_json open_card;
        nlohmann::ordered_json closed_card;  // null while open
        std::int64_t closed_visible_at_ms = 0;
        std::int64_t close_sequence = 0;
        std::optional<std::size_t> ledger_index;  // placed orders only
        std::int64_t expires_at_ms = 0;           // placed orders only
        int digits = 5;
    };
    struct BalanceChange {
        std::int64_t at_ms;
        double amount;
    };
    struct PayoutChange {
        std::int64_t at_ms;
        std::string symbol;
        double payout;
    };

    // Settles what is due on the server's side, then applies the balance changes due.
    void advance(std::int64_t now);
    void apply_balance_changes(std::int64_t now);
    void record_quote_locked(const std::string& symbol, double price, std::int64_t at_ms);
    void record_quotes_locked(const nlohmann::ordered_json& quotes, std::int64_t now);
    std::optional<double> market_price_locked(const std::string& symbol, std::int64_t at_ms) const;
    nlohmann::ordered_json view_locked(std::int64_t now);
    Trade* find_trade(std::int64_t order_id);
    void apply_configuration(const nlohmann::ordered_json& body);
    std::optional<std::string> settle_locked(std::int64_t order_id, double closing_price, std::int64_t now);
    void reset_locked(double balance);

    std::mutex mutex_;
    double balance_ = DEFAULT_BALANCE;
    std::vector<BalanceChange> pending_;
    std::vector<PayoutChange> pending_payouts_;
    std::vector<Trade> trades_;  // in the order they were opened
    std::vector<FakeOrder> ledger_;
    std::vector<OutsideCredit> outside_credits_;
    Faults faults_;
    std::int64_t next_order_ = 1001;
    std::int64_t close_sequence_ = 0;
    std::int64_t version_ = 0;
    std::int64_t reloads_ = 0;
    std::int64_t path_changes_ = 0;
    std::string changed_path_;
    std::int64_t asset_choices_ = 0;
    std::string chosen_asset_;
    std::int64_t amount_type_presses_ = 0;
    std::int64_t order_button_presses_ = 0;
    std::string pressed_direction_;
    std::map<std::string, double> payouts_;
    // Per symbol, the reported prices of the last minute (and the newest one always), oldest first.
    std::map<std::string, std::deque<std::pair<std::int64_t, double>>> quotes_;
};

}  // namespace varnix::test
