// The functions the older single module offered beside its re-exports: the two input validators
// and the chart-quote monitor that keeps observing the market while the payout decision dialog is
// open. The dialogs of the same module are in window/qt/session_popups.hpp.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "observation/price_source_comparison.hpp"
#include "page/browser_session.hpp"

namespace varnix {

inline constexpr const char* legacy_module_name = "module_functions";
inline constexpr double MARKET_MONITOR_INTERVAL_SECONDS = 0.35;
inline constexpr double MARKET_MONITOR_MIN_INTERVAL_SECONDS = 0.05;

// True for the empty text and for any text that parses as a decimal number.
bool on_validate_number(const std::string& text);

// The target-profit check: the empty text is accepted; no number is refused silently; above a
// given (non-zero) limit the warning callback gets "Invalid Input" and the cap's message.
using WarningCallback = std::function<void(const std::string& title, const std::string& message)>;
bool validate_profit(const std::string& text, std::optional<double> limit, const std::string& name,
                     const WarningCallback& warning);

// A settable flag a thread can wait on.
class StopSignal {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    // True when set within `seconds`.
    bool wait(double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

struct MarketMonitorOptions {
    std::recursive_mutex* driver_access_lock = nullptr;
    double sample_interval = MARKET_MONITOR_INTERVAL_SECONDS;
    // The window's latest session observation sample (null for none).
    std::function<nlohmann::ordered_json()> session_sample_supplier;
    std::function<void(const nlohmann::ordered_json& record, const ComparisonContext& context)> comparison_callback;
    nlohmann::ordered_json expected_asset = nullptr;
    // One direct chart read: (sample or null, diagnostics). Defaults to the runtime's chart reader.
    std::function<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>(const nlohmann::ordered_json&)>
        read_sample;
};

// Runs until `stop` is set (on the payout dialog's monitor thread); returns at once without a
// sample callback. Each quote (asset, time) is handed on at most once.
void _monitor_market_data_until_stopped(BrowserSession* driver, StopSignal& stop,
                                        const std::function<void(const nlohmann::ordered_json&)>& sample_callback,
                                        const MarketMonitorOptions& options = {});

// The (asset, time) a sample is known by; nothing unless it is a record with a time.
std::optional<std::pair<std::string, std::string>> market_sample_identity(const nlohmann::ordered_json& sample);

}  // namespace varnix
