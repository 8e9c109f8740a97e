// The orders of one trading window that are open or being placed, and the orders an earlier run
// left open while their proof runs: the one owner the close, Stop, Pause, an exit signal and
// Start ask whether an order is in flight, and wait on.
//
// An order is "being placed" from the worker's last check before the press (`begin_press`) until
// its "trade_submitted" record is written (`submitted`; the order is then "open") or the press is
// given up with nothing sent (`press_dropped`). An open order leaves once its result is recorded or
// its attempt is proven empty (`resolved`). A hold (`hold`) refuses every later `begin_press`: the
// check and the mark are one step under the lock, so once `hold` has returned no press begins, and
// the only order that can still reach the page is the one `pressing()` shows.
//
// An order an earlier run left open is "in proof" from `left_open` until `left_open_ended` says
// whether its Closed card proved it; one that ended unproven stays listed by `left_open_unproven`
// until the user chooses to trade over it (`accept_left_open_unproven`). An order a session of the
// window ended without a proven result goes from open to in proof in one step
// (`left_open_at_session_end`), so no Start ever finds it in neither.
//
// Facts are the order's record as the window tells of it: trade_id, direction, stake,
// submitted_at, expected_expiry (null where unknown).
//
// Thread safety: every member is safe from any thread; the lock is inside and the change listener
// runs after it is released. The waits block their caller up to their time limit on the monotonic
// clock; the UI thread only polls them with 0 from its own event-keeping wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix {

class OrdersInFlight {
public:
    // The worker's last check before the press: false (nothing marked) while a hold is in force;
    // otherwise the order `trade_id` is marked as being placed in the same step.
    bool begin_press(const std::string& trade_id, nlohmann::ordered_json facts);
    // The press marked by `begin_press` sent nothing: the mark goes (an open order stays).
    void press_dropped(const std::string& trade_id);
    // The order's "trade_submitted" record is written (or held for the journal): it is open.
    void submitted(const std::string& trade_id, nlohmann::ordered_json facts);
    // The order's result is recorded, or its attempt proven empty.
    void resolved(const std::string& trade_id);
    // A new session starts: the orders an earlier session of the window left unresolved are the
    // journal's now (the next start proves them), no longer this owner's.
    void forget_orders();

    // No press begins while any holder holds. `awaiting` marks a holder that waits for the open
    // orders' results (the close's "Wait for the Order", an exit signal): the settlement keeps
    // proving them while such a holder waits, even once the session is stopped.
    void hold(const std::string& holder, bool awaiting = false);
    void release(const std::string& holder);
    bool held() const;
    bool awaited() const;

    bool pressing() const;
    // The open orders and the one being placed, oldest first (the one being placed last).
    std::vector<nlohmann::ordered_json> orders() const;
    std::size_t count() const;

    // Waits until no order is being placed; true when none is.
    bool wait_until_no_press(double seconds);
    // Waits until no order is open or being placed; true when none is.
    bool wait_until_none(double seconds);

    // Orders an earlier run left open, by trade id.
    void left_open(const std::string& trade_id, nlohmann::ordered_json facts);
    // The open order `trade_id` ended its session unproven: in proof from now on, as `facts`.
    void left_open_at_session_end(const std::string& trade_id, nlohmann::ordered_json facts);
    void left_open_ended(const std::string& trade_id, bool proven);
    std::vector<nlohmann::ordered_json> left_open_in_proof() const;
    std::vector<nlohmann::ordered_json> left_open_unproven() const;
    void accept_left_open_unproven();

    // Called after every change, on the thread that made it (never under the lock).
    void on_change(std::function<void()> listener);

private:
    enum class State { being_placed, open };
    struct Order {
        State state;
        nlohmann::ordered_json facts;
        std::size_t sequence;
    };
    void changed(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable change_;
    std::map<std::string, Order> orders_;
    std::map<std::string, bool> holders_;  // holder -> awaits the open orders
    std::map<std::string, nlohmann::ordered_json> left_open_in_proof_;
    std::map<std::string, nlohmann::ordered_json> left_open_unproven_;
    std::size_t next_sequence_ = 0;
    std::function<void()> listener_;
};

}  // namespace varnix
