// Test fixture: a placement window (or a window derived from it) with the real page units bound on
// the fake platform (placement_page_binding.hpp), in the binary's one headless Chromium. Each case
// starts from an account of 100.00 and a still feed; the window holds a call of 10.00 on 100.00 at
// the page's payout.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "browser/selectorset/selectorset.hpp"
#include "browser/sessionlink/sessionlink.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "foundation/target_site.hpp"
#include "page/page_components.hpp"
#include "page/trade_configuration.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/cycle/direction_window_fixture.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/cycle/placement_page_binding.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix::test {

template <class Window>
class PlacementOnPage : public FakePlatformSuite {
public:
    using json = nlohmann::ordered_json;

    void SetUp() override {
        FakePlatformSuite::SetUp();
        PageComponents components;
        components.client = make_page_client_component();
        components.trade_configuration =
            std::make_shared<TradeConfigurationComponent>(tradeform::make_trade_configuration_component());
        components.trade_history = historyview::make_trade_history_component();
        auto selectors = std::make_shared<SelectorComponent>();
        selectors->require_elements = [](BrowserSession& b, const std::vector<std::string>& names) {
            return require_elements(b, names);
        };
        components.selectors = selectors;
        auto session = std::make_shared<SessionComponent>();
        session->read_amount_control_state = [](BrowserSession& b) { return sessionlink::read_amount_control_state(b); };
        session->reset_amount_control = [](BrowserSession& b) { sessionlink::reset_amount_control(b); };
        components.session = session;
        register_page_components(components);
    }
    void TearDown() override { register_page_components(PageComponents{}); }

    BrowserSession& driver() { return ChromiumEnvironment::browser(); }
    FakePlatformServer& server() { return *server_; }

    // A fresh account of 100.00, the page reset with `options` (a still feed, the account kept),
    // the panel read and a fresh window bound.
    void start_case(json options = json::object()) {
        server_->account().reset(100.0);
        options["feed"] = "paused";
        options["keepAccount"] = true;
        reset(options);
        panel = read_trade_configuration_state(driver(), 5.0);
        // The window holds its locks, so it is built afresh in place rather than assigned.
        std::destroy_at(&w);
        std::construct_at(&w);
        page = PlacementPageRecorder();
        bind_page_units();
    }

    void bind_page_units() {
        w.trade_session_id = "S";
        w.trade_percent = panel["trade_percent"];
        w.trade_amount = 10.0;
        w.trade_type = "call";
        w.current_balance = 100.0;
        w.starting_trade_capital = 100.0;
        w.base_amount = 10.0;
        // The session set the panel as the page shows it now.
        w.time_periods = standard_time_periods();
        for (const auto& [key, row] : w.time_periods.items()) {
            if (row[0] == panel["expiry"]) w.time_period = key;
        }
        if (!w.time_period) {  // a page of seconds no standard row has: the session's custom time
            w.time_periods["__custom__"] = json::array({panel["expiry"], 0});
            w.time_period = "__custom__";
        }
        w.trade_configuration_synced = true;
        w._synced_trade_asset = panel["asset"];
        bind_placement_page_units(w, driver(), TargetSite(server_->trade_url(), server_->trade_url()), page);
    }

    // The placement phase's part: attempt 1 of cycle `index` of session S, a call of 10.00 with its
    // intent, made the window's active cycle with the stake already prepared.
    SettlementCycle open_cycle(const std::string& trade_id, int index, int duration_seconds) {
        SettlementCycle cycle = first_attempt_cycle(trade_id, index, duration_seconds);
        w._active_balance_lifecycle = cycle;
        w._trade_amount_prepared = true;
        w.trade_cycle_index = index;
        return cycle;
    }

    // The page hands a press to the server asynchronously: the ledger once it holds `count` orders
    // (or as it is after a limit no loaded machine reaches).
    std::vector<FakeOrder> ledger_of(std::size_t count) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto ledger = server_->account().ledger();
        while (ledger.size() < count && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ledger = server_->account().ledger();
        }
        return ledger;
    }

    std::vector<json> events_of(std::string_view type) const { return page.events_of(type); }

    json panel;
    Window w;
    PlacementPageRecorder page;
    // The recorder's parts, under the names the cases use.
    std::vector<json>& events = page.events;
    std::vector<json>& journal = page.journal;
    int& balance_reads = page.balance_reads;
    int& typings = page.typings;
    std::function<void()>& before_resting_view = page.before_resting_view;
};

}  // namespace varnix::test
