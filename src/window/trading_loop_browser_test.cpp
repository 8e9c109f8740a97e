// The trading loop of a real trading window on the fake platform: the worker runs the session on
// its own thread while the test pumps the window's UI thread; the page is driven through the real
// page units, settlement is verified by the real settlement units, and the platform's ledger is
// checked after each case. The journal is reached by name on the window's table; until its unit
// binds it, this file records the journal's records under that name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "browser/sessionlink/sessionlink.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "foundation/test_scaffold.hpp"
#include "page/page_components.hpp"
#include "window/page_recovery_dependencies.hpp"
#include "window/recovery_view.hpp"
#include "page/trade_configuration.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "window/test_window_host.hpp"
#include "window/trading_loop_page_doubles.hpp"
#include "window/trading_cycle_view.hpp"
#include "window/trading_gui.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// Connection recovery as the program configures it, on this binary's browser (the internet check
// answers yes: the fake platform is local).
void configure_recovery_for_the_fake_platform() {
    ConnectionRecoveryDependencies d = page_connection_recovery_dependencies();
    d.check_internet_connection = [](bool) { return true; };
    configure_connection_recovery_dependencies(d);
    configure_connection_recovery_dependencies(trading_window_recovery_dependencies());
    bind_connection_recovery_onto_trading_gui();
}

class TradingLoopOnPage : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        configure_recovery_for_the_fake_platform();
        bind_trading_loop_onto_trading_gui();
        PageComponents components;
        components.client = make_page_client_component();
        components.trade_configuration =
            std::make_shared<TradeConfigurationComponent>(tradeform::make_trade_configuration_component());
        components.trade_history = historyview::make_trade_history_component();
        auto session = std::make_shared<SessionComponent>();
        session->remove_varnix_popups = [](BrowserSession& b) { return sessionlink::remove_varnix_popups(&b); };
        components.session = session;
        register_page_components(components);
        server_->account().set_balance(100.0);
        Json frames = Json::array({Json{{"label", "S3"}, {"seconds", 3}}, Json{{"label", "S30"}, {"seconds", 30}}});
        reset(Json{{"feed", "paused"},
                   {"keepAccount", true},
                   {"pair", "EURUSD"},
                   {"assetRows", Json::array({Json{{"symbol", "EURUSD"},
                                                   {"label", "EUR/USD"},
                                                   {"payout", 92},
                                                   {"timeframes", frames}}})}});
        gui = std::make_shared<TradingGUI>(host, std::shared_ptr<BrowserSession>(&browser(), [](BrowserSession*) {}),
                                           "kelda");
        gui->demo_target = TargetSite(server_->trade_url(), server_->trade_url());
        commit_kelda_session_values(*gui, 50.0, 1.0);
        bind_doubles();
    }
    void TearDown() override {
        for (const char* name : {"write_trade_journal"}) {
            if (bound_here_.count(name)) TradingGUI::unbind_operation(name);
        }
        gui.reset();
        register_page_components(PageComponents{});
    }

    // Until the journal binds its own.
    void bind_doubles() {
        if (!TradingGUI::has_operation("write_trade_journal")) {
            bound_here_.insert("write_trade_journal");
            TradingGUI::bind_operations({{"write_trade_journal", [this](TradingGUI&, GuiArgs& args) -> std::any {
                                              std::lock_guard lock(mutex_);
                                              journal_.push_back(std::any_cast<SettlementCycle*>(args.at(0))->snapshot());
                                              return Json::object();
                                          }}});
        }
    }

    // The worker on its own thread, the UI thread pumped here until it ends.
    std::optional<std::string> run_session() {
        std::optional<std::string> finish;
        std::exception_ptr failure;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            try {
                const std::any result = gui_method(*gui, "execute_trade");
                if (result.has_value()) finish = std::any_cast<std::string>(result);
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            host.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done) gui->is_stopped = true;
        worker.join();
        host.pump();
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "the session raised: " << error.what();
            }
        }
        return finish;
    }

    std::vector<std::string> journal_events() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> events;
        for (const Json& entry : journal_) events.push_back(entry.value("journal_event", ""));
        return events;
    }

    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    ScopedEnv bot_type_env{"BOT_TYPE", std::nullopt};
    TestWindowHost host;
    std::shared_ptr<TradingGUI> gui;
    std::set<std::string> bound_here_;
    std::mutex mutex_;
    std::vector<Json> journal_;
};

TEST_F(TradingLoopOnPage, KeldaSessionToItsTarget) {
    server_->account().force_next_outcome("win");
    std::thread second([this] {
        // The second order's outcome, forced once the first settled.
        for (int i = 0; i < 600 && server_->account().ledger().size() < 2; ++i) {
            const auto ledger = server_->account().ledger();
            if (ledger.size() == 1 && ledger[0].outcome) {
                server_->account().force_next_outcome("win");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto finish = run_session();
    second.join();
    EXPECT_EQ(finish, std::optional<std::string>("target_profit"));
    const auto ledger = server_->account().ledger();
    ASSERT_EQ(ledger.size(), 2u);
    for (const FakeOrder& order : ledger) {
        EXPECT_EQ(order.stake, 1.0);
        EXPECT_EQ(order.outcome, std::optional<std::string>("win"));
    }
    ASSERT_TRUE(gui->current_balance);
    EXPECT_NEAR(*gui->current_balance, 51.84, 1e-9);
    EXPECT_NEAR(server_->account().balance(), 101.84, 1e-9);
    if (bound_here_.count("write_trade_journal")) {
        EXPECT_EQ(journal_events(),
                  (std::vector<std::string>{"trade_submitted", "cycle_completed", "trade_submitted", "cycle_completed"}));
    }
    EXPECT_FALSE(has_unresolved_trade_reconciliation(*gui));
    // The loop is over: a pause alert still queued for this session finds it ended.
    EXPECT_EQ(trading_cycle_view(*gui).window.session_state, std::optional<std::string>("ended"));
}

TEST_F(TradingLoopOnPage, StopDuringTheWaitStillSettlesTheOrder) {
    gui->target_profit = 10.0;
    server_->account().force_next_outcome("loss");
    std::thread stopper([this] {
        for (int i = 0; i < 600 && server_->account().ledger().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        gui->is_stopped = true;
    });
    const auto finish = run_session();
    stopper.join();
    EXPECT_EQ(finish, std::optional<std::string>("interrupted"));
    const auto ledger = server_->account().ledger();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0].outcome, std::optional<std::string>("loss"));
    ASSERT_TRUE(gui->current_balance);
    EXPECT_NEAR(*gui->current_balance, 49.0, 1e-9);
}

}  // namespace
}  // namespace varnix::test
