// Per-browser trade-view ownership: operations that navigate between the trade views, or read
// evidence that depends on the view shown, must not interleave on one browser; a Closed-card
// validation owns the view for its whole run.
//
// Lock order: the view lock first, then the registry lock (held only for bookkeeping, never while
// waiting for a view lock). Samplers never wait for the view lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

inline constexpr const char* CLOSED_VALIDATION_VIEW_OWNED = "closed_validation_view_owned";
inline constexpr const char* TRADE_VIEW_ACCESS_BUSY = "trade_view_access_busy";

namespace view_ownership_detail {
struct ViewState;
}

// Scoped access to the trade view. A sampler tries the view lock once; any other caller waits.
// `allowed()` false means the body must neither navigate nor read the view.
class TradeViewAccess {
public:
    explicit TradeViewAccess(const BrowserSession& browser, bool sampling = false, bool allow_closed = true);
    ~TradeViewAccess();
    TradeViewAccess(const TradeViewAccess&) = delete;
    TradeViewAccess& operator=(const TradeViewAccess&) = delete;

    bool allowed() const { return allowed_; }

private:
    const void* key_;
    std::shared_ptr<view_ownership_detail::ViewState> state_;
    bool locked_ = false;
    bool allowed_ = false;
};

// Scoped ownership of the view for a Closed validation; writes `closed_validation_active` into
// `diagnostics`, which must outlive the scope.
class ClosedValidationView {
public:
    ClosedValidationView(const BrowserSession& browser, nlohmann::ordered_json& diagnostics);
    ~ClosedValidationView();
    ClosedValidationView(const ClosedValidationView&) = delete;
    ClosedValidationView& operator=(const ClosedValidationView&) = delete;

private:
    const void* key_;
    std::shared_ptr<view_ownership_detail::ViewState> state_;
    nlohmann::ordered_json& diagnostics_;
};

// Runs `body(allowed)` inside a TradeViewAccess.
template <class Body>
decltype(auto) trade_view_access(const BrowserSession& browser, Body&& body, bool sampling = false,
                                 bool allow_closed = true) {
    TradeViewAccess access(browser, sampling, allow_closed);
    return body(access.allowed());
}

// Runs `body()` inside a ClosedValidationView.
template <class Body>
decltype(auto) closed_validation_view(const BrowserSession& browser, nlohmann::ordered_json& diagnostics,
                                      Body&& body) {
    ClosedValidationView view(browser, diagnostics);
    return body();
}

// A Closed validation is in progress on this browser. Creates no entry.
bool closed_view_owned(const BrowserSession& browser);

// Why a sampler was just refused: CLOSED_VALIDATION_VIEW_OWNED or TRADE_VIEW_ACCESS_BUSY.
std::string sampling_view_access_block_reason(const BrowserSession& browser);

// Number of browsers with an operation inside an access; for tests of the entry lifecycle.
std::size_t _view_state_count();

}  // namespace varnix
