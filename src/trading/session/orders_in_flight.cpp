/*
 * Keeps one window's orders in maps behind a single mutex, and turns each mutation into a wake-up
 * for waiting threads and a call to the listener. An order enters as being placed or directly as
 * open, and leaves when it is dropped, resolved, forgotten or moved to the proof list. Mutators
 * that find nothing to alter return early, without waking anyone. Queries copy data out under the
 * lock, so callers never hold references into the maps.
 */
#include "trading/session/orders_in_flight.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace varnix {

using Json = nlohmann::ordered_json;

// Must be the last step of a mutator, because it gives up the caller's lock. The listener is
// copied while locked and run unlocked, so it can call count() or orders() on this object without
// deadlocking on the non-recursive mutex.
void OrdersInFlight::changed(std::unique_lock<std::mutex>& lock) {
    change_.notify_all();
    const auto listener = listener_;
    lock.unlock();
    if (listener) listener();
}

bool OrdersInFlight::begin_press(const std::string& trade_id, Json facts) {
    std::unique_lock lock(mutex_);
    if (!holders_.empty()) return false;
    orders_[trade_id] = Order{State::being_placed, std::move(facts), next_sequence_++};
    changed(lock);
    return true;
}

void OrdersInFlight::press_dropped(const std::string& trade_id) {
    std::unique_lock lock(mutex_);
    const auto found = orders_.find(trade_id);
    if (found == orders_.end() || found->second.state != State::being_placed) return;
    orders_.erase(found);
    changed(lock);
}

void OrdersInFlight::submitted(const std::string& trade_id, Json facts) {
    std::unique_lock lock(mutex_);
    auto& order = orders_[trade_id];
    // A new map entry starts as being_placed with null facts, so it takes a fresh number here, as
    // does a press that now becomes open. Repeating the call for an open order with facts keeps
    // its place and only replaces the facts.
    if (order.state != State::open || order.facts.is_null()) order.sequence = next_sequence_++;
    order.state = State::open;
    order.facts = std::move(facts);
    changed(lock);
}

void OrdersInFlight::resolved(const std::string& trade_id) {
    std::unique_lock lock(mutex_);
    if (orders_.erase(trade_id) == 0) return;
    changed(lock);
}

void OrdersInFlight::forget_orders() {
    std::unique_lock lock(mutex_);
    if (orders_.empty()) return;
    orders_.clear();
    changed(lock);
}

void OrdersInFlight::hold(const std::string& holder, bool awaiting) {
    std::unique_lock lock(mutex_);
    // Holds are not counted: holding again under the same name just overwrites the awaiting flag,
    // and one release ends it.
    holders_[holder] = awaiting;
    changed(lock);
}

void OrdersInFlight::release(const std::string& holder) {
    std::unique_lock lock(mutex_);
    if (holders_.erase(holder) == 0) return;
    changed(lock);
}

bool OrdersInFlight::held() const {
    std::lock_guard lock(mutex_);
    return !holders_.empty();
}

bool OrdersInFlight::awaited() const {
    std::lock_guard lock(mutex_);
    return std::any_of(holders_.begin(), holders_.end(), [](const auto& holder) { return holder.second; });
}

bool OrdersInFlight::pressing() const {
    std::lock_guard lock(mutex_);
    return std::any_of(orders_.begin(), orders_.end(),
                       [](const auto& order) { return order.second.state == State::being_placed; });
}

std::vector<Json> OrdersInFlight::orders() const {
    std::vector<std::pair<std::size_t, Json>> ordered;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, order] : orders_) {
            // Every sequence is below next_sequence_, so adding it lifts a pending press above all
            // open orders. With a open at 1, b being placed at 2 and next_sequence_ 3, the ranks
            // are 1 and 5.
            const std::size_t rank = order.sequence + (order.state == State::being_placed ? next_sequence_ : 0);
            ordered.emplace_back(rank, order.facts);
        }
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Json> facts;
    for (auto& [rank, order] : ordered) facts.push_back(std::move(order));
    return facts;
}

std::size_t OrdersInFlight::count() const {
    std::lock_guard lock(mutex_);
    return orders_.size();
}

bool OrdersInFlight::wait_until_no_press(double seconds) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before any sleep, so zero or a negative limit is a plain poll.
    // Without a hold, a new press may begin as soon as this returns true.
    return change_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [this] {
        return std::none_of(orders_.begin(), orders_.end(),
                            [](const auto& order) { return order.second.state == State::being_placed; });
    });
}

bool OrdersInFlight::wait_until_none(double seconds) {
    std::unique_lock lock(mutex_);
    return change_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                            [this] { return orders_.empty(); });
}

void OrdersInFlight::left_open(const std::string& trade_id, Json facts) {
    std::unique_lock lock(mutex_);
    left_open_in_proof_[trade_id] = std::move(facts);
    changed(lock);
}

void OrdersInFlight::left_open_at_session_end(const std::string& trade_id, Json facts) {
    std::unique_lock lock(mutex_);
    orders_.erase(trade_id);
    left_open_in_proof_[trade_id] = std::move(facts);
    changed(lock);
}

void OrdersInFlight::left_open_ended(const std::string& trade_id, bool proven) {
    std::unique_lock lock(mutex_);
    const auto found = left_open_in_proof_.find(trade_id);
    if (found == left_open_in_proof_.end()) return;
    // The facts must be moved out before the erase below invalidates the iterator.
    if (!proven) left_open_unproven_[trade_id] = std::move(found->second);
    left_open_in_proof_.erase(found);
    changed(lock);
}

std::vector<Json> OrdersInFlight::left_open_in_proof() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> facts;
    // Listed in trade id order, the map's own, not by age.
    for (const auto& [id, order] : left_open_in_proof_) facts.push_back(order);
    return facts;
}

std::vector<Json> OrdersInFlight::left_open_unproven() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> facts;
    for (const auto& [id, order] : left_open_unproven_) facts.push_back(order);
    return facts;
}

void OrdersInFlight::accept_left_open_unproven() {
    std::unique_lock lock(mutex_);
    if (left_open_unproven_.empty()) return;
    left_open_unproven_.clear();
    changed(lock);
}

void OrdersInFlight::on_change(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

}  // namespace varnix
