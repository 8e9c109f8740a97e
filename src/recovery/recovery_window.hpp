// What connection recovery needs of its trading window, without the window's type: the window
// values it reads (RecoveryWindow's accessors), the values it owns (ConnectionStabilityState, kept
// by the window), and the window type's operation table, through which recovery reaches every
// operation by name with the window first (recovery's own operations included).
//
// Operations called by name take their further arguments as an OperationArguments list of
// std::any and answer a std::any (empty for none). A cycle record travels as a SettlementCycle*
// (null for none), the trade-cycle record of the trading session. A wrong argument or result type is a programming fault (std::bad_any_cast).
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

class ConnectionStabilityMonitor;
class PageUnavailableRecoveryController;
class RecoveryWindow;
class SessionMarketObservationStream;
struct PageUnavailableState;

class SettlementCycle;
using OperationArguments = std::vector<std::any>;
using WindowOperation = std::function<std::any(RecoveryWindow&, OperationArguments&)>;

// The argument at `index`, or `fallback` when the caller gave fewer.
template <class T>
T operation_argument(const OperationArguments& arguments, std::size_t index, T fallback = T{}) {
    if (index >= arguments.size() || !arguments[index].has_value()) return fallback;
    return std::any_cast<T>(arguments[index]);
}

// Name -> operation, filled in one binding step. Calling a name that is not bound throws
// std::out_of_range naming it. Read-only once the first window exists.
class RecoveryOperationTable {
public:
    void bind(const std::string& name, WindowOperation operation) { operations_[name] = std::move(operation); }
    bool contains(std::string_view name) const { return operations_.find(name) != operations_.end(); }
    std::any call(RecoveryWindow& window, std::string_view name, OperationArguments& arguments) const;

private:
    std::map<std::string, WindowOperation, std::less<>> operations_;
};

// How a linked warning stands to its window. A warning that holds the window takes the input grab
// and the window leaves the top layer while it shows; one beside the window leaves the window's
// buttons and its place on top to it (the notice of a wait the session's Stop and Pause still end).
enum class WarningHold { holds_window, beside_window };

// The linked warning dialog a recovery popup is: forgotten without error once gone.
class WarningDialog {
public:
    virtual ~WarningDialog() = default;
    virtual bool exists() const = 0;
    virtual void destroy() = 0;
};

// The window values the connection-stability incident handling owns. The worker and the UI thread
// share them: the scalars are atomics, the rest sit under `mutex`, which is never held while
// sleeping, waiting for the page or calling the toolkit.
struct ConnectionStabilityState {
    double health_check_interval_seconds = 1.0;
    std::atomic<bool> pause_active{false};
    std::atomic<bool> pause_announced{false};
    std::atomic<bool> pause_owned{false};
    std::atomic<int> pause_incident{0};
    std::atomic<bool> incident_active{false};
    std::atomic<bool> recovery_attempted{false};
    std::atomic<int> recovery_attempts{0};
    std::atomic<bool> recovery_exhausted{false};
    std::atomic<bool> resume_requested{false};
    std::atomic<bool> health_failure_open{false};
    // Monotonic seconds of the gate's first blocked pass in the open incident; negative for none.
    std::atomic<double> hold_started_at{-1.0};

    mutable std::mutex mutex;
    std::optional<std::string> incident_state;                        // guarded by mutex
    nlohmann::ordered_json last_snapshot = nullptr;                   // guarded by mutex
    std::shared_ptr<WarningDialog> pause_popup;                       // guarded by mutex, UI thread
    std::optional<int> pause_popup_incident;                          // guarded by mutex

    std::optional<std::string> state() const {
        std::lock_guard lock(mutex);
        return incident_state;
    }
    void set_state(std::optional<std::string> state) {
        std::lock_guard lock(mutex);
        incident_state = std::move(state);
    }
    // Back to the initial values (the trade-session start); the interval stays.
    void reset();
};

// Implemented by the trading window (tests implement it with plain values). The accessors are
// read from the trading worker and the UI thread; implementations make them safe for that.
class RecoveryWindow {
public:
    virtual std::shared_ptr<BrowserSession> driver() const = 0;
    // The runtime identity's id, else the window's own runtime id.
    virtual std::string runtime_id() const = 0;
    virtual std::optional<std::string> trade_session_id() const = 0;
    virtual std::string session_state() const = 0;
    virtual bool is_running() const = 0;
    virtual bool is_stopped() const = 0;
    virtual bool stop_trading_requested() const = 0;
    virtual bool browser_closed() const = 0;
    // False once the window's close sequence has begun.
    virtual bool running() const = 0;
    virtual bool has_root() const = 0;
    virtual bool page_unavailable_pause_active() const = 0;
    // Whether the window type has an operation of that name bound.
    virtual bool has_operation(std::string_view name) const = 0;

    virtual ConnectionStabilityMonitor* connection_stability_monitor() = 0;
    virtual PageUnavailableRecoveryController* page_unavailable_recovery_controller() = 0;
    virtual ConnectionStabilityState& connection_stability() = 0;

    // Page-unavailable recovery and settlement freshness (page_unavailable_recovery.hpp).
    virtual PageUnavailableState& page_unavailable() = 0;
    virtual std::optional<std::string> session_run_id() const { return std::nullopt; }
    // The session's observation stream and the canonical asset passive observation follows.
    virtual SessionMarketObservationStream* session_market_observations() { return nullptr; }
    virtual std::optional<std::string> session_market_observation_asset() const { return std::nullopt; }
    // The trade whose reconciliation is paused and waits for the user, or null.
    virtual SettlementCycle* pending_trade_reconciliation_cycle() { return nullptr; }
    // Clears `is_paused` and `is_hold_pause` (a Resume that hands a paused trade back to the worker).
    virtual void clear_pause_flags() {}

protected:
    ~RecoveryWindow() = default;
};

}  // namespace varnix

namespace varnix {

// Lenient readers of by-name arguments: a cycle given as SettlementCycle* or nullptr; a text as
// std::string, const char* or std::optional<std::string>; `fallback` when absent.
SettlementCycle* cycle_argument(const OperationArguments& arguments, std::size_t index);
std::optional<std::string> text_argument(const OperationArguments& arguments, std::size_t index,
                                         std::optional<std::string> fallback = std::nullopt);

}  // namespace varnix
