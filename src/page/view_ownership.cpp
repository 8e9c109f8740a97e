/*
 * Access to a browser's trade view is coordinated through one shared state per browser address. An
 * access object registers as a user, takes the view lock, and on destruction unlocks before it
 * unregisters; the last user removes the state. The registry lock is held only for short map and
 * counter work, never while waiting for a view lock.
 */
#include "page/view_ownership.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace varnix {
namespace view_ownership_detail {

struct ViewState {
    // Recursive, so a thread holding a Closed validation can still open nested accesses for its
    // own steps.
    std::recursive_mutex lock;
    int users = 0;                      // guarded by the registry lock
    std::atomic<int> closed_depth = 0;  // changed by the view-lock holder, read by anyone
};

}  // namespace view_ownership_detail

namespace {

using view_ownership_detail::ViewState;

std::mutex registry_lock;
std::map<const void*, std::shared_ptr<ViewState>> states;

std::shared_ptr<ViewState> enter(const void* key) {
    std::lock_guard guard(registry_lock);
    auto& entry = states[key];
    if (!entry)
        entry = std::make_shared<ViewState>();
    entry->users += 1;
    return entry;
}

void leave(const void* key, const std::shared_ptr<ViewState>& state) {
    std::lock_guard guard(registry_lock);
    state->users -= 1;
    if (state->users == 0) {
        auto it = states.find(key);
        // The identity check erases the entry only if it still refers to the state being released.
        if (it != states.end() && it->second == state)
            states.erase(it);
    }
}

bool depth_nonzero(const void* key) {
    std::lock_guard guard(registry_lock);
    auto it = states.find(key);
    return it != states.end() && it->second->closed_depth.load() != 0;
}

}  // namespace

TradeViewAccess::TradeViewAccess(const BrowserSession& browser, bool sampling, bool allow_closed)
    : key_(&browser), state_(enter(key_)) {
    if (sampling) {
        locked_ = state_->lock.try_lock();
    } else {
        state_->lock.lock();
        locked_ = true;
    }
    const bool closed = state_->closed_depth.load() != 0;
    // A thread gets the lock during a Closed validation only if it owns that validation. A nested
    // access then passes with allow_closed, while sampling is refused regardless of it.
    allowed_ = locked_ && !(closed && (sampling || !allow_closed));
}

TradeViewAccess::~TradeViewAccess() {
    if (locked_)
        state_->lock.unlock();
    leave(key_, state_);
}

ClosedValidationView::ClosedValidationView(const BrowserSession& browser, nlohmann::ordered_json& diagnostics)
    : key_(&browser), state_(enter(key_)), diagnostics_(diagnostics) {
    state_->lock.lock();
    state_->closed_depth += 1;
    diagnostics_["closed_validation_active"] = true;
}

ClosedValidationView::~ClosedValidationView() {
    // Nested validations count down, so from depth 2 the first exit still reports the validation
    // as active.
    const int depth = --state_->closed_depth;
    diagnostics_["closed_validation_active"] = depth != 0;
    state_->lock.unlock();
    leave(key_, state_);
}

bool closed_view_owned(const BrowserSession& browser) {
    return depth_nonzero(&browser);
}

std::string sampling_view_access_block_reason(const BrowserSession& browser) {
    // The depth is read at the time of this call, so the reason describes the present state.
    return depth_nonzero(&browser) ? CLOSED_VALIDATION_VIEW_OWNED : TRADE_VIEW_ACCESS_BUSY;
}

std::size_t _view_state_count() {
    std::lock_guard guard(registry_lock);
    return states.size();
}

}  // namespace varnix
