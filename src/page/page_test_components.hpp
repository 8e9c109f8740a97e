// Test-only: the component table of the page tests, with the real page client and selector
// validation on the test browser and empty session, trade-configuration and trade-history
// components that a test replaces with its own; and the trade view held by another thread.
#pragma once

#include <future>
#include <memory>

#include "browser/pageclient/page_client_component.hpp"
#include "browser/selectorset/selectorset.hpp"
#include "page/page_components.hpp"
#include "page/view_ownership.hpp"

namespace varnix::test {

inline PageComponents real_components() {
    PageComponents components;
    components.client = make_page_client_component();
    auto selectors = std::make_shared<SelectorComponent>();
    selectors->require_elements = [](BrowserSession& b, const std::vector<std::string>& names) {
        return require_elements(b, names);
    };
    components.selectors = selectors;
    components.session = std::make_shared<SessionComponent>();
    components.trade_configuration = std::make_shared<TradeConfigurationComponent>();
    components.trade_history = std::make_shared<TradeHistoryComponent>();
    return components;
}

// Another thread holds the trade view, as a Closed validation or as plain view access, from
// construction until release().
class ViewHeldElsewhere {
public:
    ViewHeldElsewhere(const BrowserSession& browser, bool closed_validation) {
        std::shared_future<void> released = release_.get_future().share();
        holder_ = std::async(std::launch::async, [this, &browser, closed_validation, released] {
            nlohmann::ordered_json diagnostics = nlohmann::ordered_json::object();
            auto hold = [&] {
                entered_.set_value();
                released.wait();
            };
            if (closed_validation) {
                closed_validation_view(browser, diagnostics, hold);
            } else {
                trade_view_access(browser, [&](bool) { hold(); });
            }
        });
        entered_.get_future().wait();
    }
    ViewHeldElsewhere(const ViewHeldElsewhere&) = delete;
    ViewHeldElsewhere& operator=(const ViewHeldElsewhere&) = delete;
    ~ViewHeldElsewhere() {
        try {
            release();
        } catch (...) {
            // A failure of the holder is reported by the release() the test calls.
        }
    }
    // Lets the holder go and waits for it; rethrows what the holder raised.
    void release() {
        if (released_) return;
        released_ = true;
        release_.set_value();
        holder_.get();
    }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    std::future<void> holder_;
    bool released_ = false;
};

}  // namespace varnix::test
