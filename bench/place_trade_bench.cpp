// Cost of the order road (place_trade) on one headless Chromium and the fake platform, beside raw
// CDP floors measured in the same run. Every iteration places one call of 10 through the real page
// units; the order settles by itself later and the account is topped up between iterations.
//
// Figures (median over the iterations):
//   check to press    from the final stop check to the press's return (the demo page tested again
//                     in the press's own check, then the press, then the page's address read once
//                     the press was handled)
//   raw press from the field
//                     Input.dispatchMouseEvent press and release on the call button, back to back,
//                     on a still page whose amount field still has the focus from the typing: the
//                     page state the order road presses in (the press moves the focus out of the
//                     field, and Chromium's own work for that is part of any press after typing)
//   raw press         the same raw press with the focus elsewhere, for scale
//   press check       the press's own check alone (one in-page call), right after a raw read
//   raw address read  one Runtime.evaluate of location.href right after the raw press from the
//                     field, as the press reads the address once it was handled
//   check, press and read
//                     the floor of check to press: press check + raw press from the field + raw
//                     address read, from the same iteration
//   journal probe     the check that the journal takes writes (held records, the journal opened,
//                     a file of the largest order line's size written and removed): the trading
//                     cycle runs it before place_trade, so it is not inside any figure above
//   press to wait     from the press's return to the start of the wait: place_trade freezing the
//                     identity, then the durable append of the "trade_submitted" record
//   bare append       open, write, fsync and close of that record's line
//   place_trade       the whole call, less what its sleeps took (the stability rule's quiet time)
//   page floor        its page operations, each counted and priced by its raw floor: a read (the
//                     balance, the panel, the payout, the URL, the typed value, the Closed tab:
//                     one Runtime.evaluate), the typing (focus and select, Input.insertText, a
//                     read), the press
// Where check to press goes (medians): the press's own check round trip, the press's round trips
// and the address read's round trip as the connection's command tally counts them on the calling
// thread, and the rest (our own work between them).
// Goals: check to press <= 1.3x check, press and read (it was <= 1.3x raw press from the field
// before the press read the address after it; that ratio stays printed); press to wait <= 1.1x
// bare append + 1 ms; place_trade <= 1.3x page floor.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "bench/latency.hpp"
#include "bench/raw_press.hpp"
#include "browser/cdp/connection.hpp"
#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "foundation/target_site.hpp"
#include "foundation/logged_window.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_record.hpp"
#include "journal/journal_store.hpp"
#include "page/page_components.hpp"
#include "page/trade_configuration.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/support/chromium_environment.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/cycle/placement_page_binding.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using varnix::bench::median;
using varnix::bench::samples;
using varnix::bench::timed;
constexpr int ITERATIONS = 15;

double micros(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

Json evaluate(const varnix::cdp::Tab& tab, const std::string& expression) {
    return tab.session().send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
}

// A still page after the previous order's own page work (see stake_entry_bench).
void settle(const varnix::cdp::Tab& tab) {
    tab.session().send("Runtime.evaluate", {{"expression", "new Promise((done) => setTimeout(done, 30))"},
                                            {"awaitPromise", true}});
}

struct Bench {
    varnix::test::FakePlatformServer* server = nullptr;
    std::filesystem::path folder;
    varnix::PlacementWindow window;
    varnix::PlacementPageRecorder page;
    std::map<std::string, int> calls;
    double slept = 0;
    Clock::time_point final_check;
    Clock::time_point pressed;
    double check_waited_us = 0;  // the press's round trips, by the calling thread's tally
    double press_waited_us = 0;
    double address_waited_us = 0;
};

// Seconds the calling thread has waited so far for replies to `method`.
double waited_seconds(std::string_view method) {
    const auto& methods = varnix::cdp::command_tally().methods;
    const auto found = methods.find(method);
    return found == methods.end() ? 0.0 : found->second.waited_seconds;
}

Bench& bench() {
    static Bench b;
    return b;
}

// The real page units, each call counted under the raw floor that prices it.
void bind_window(varnix::BrowserSession& browser, const std::string& trade_url) {
    auto& b = bench();
    auto& w = b.window;
    w.trade_session_id = "S";
    w.trade_amount = 10.0;
    w.trade_type = "call";
    w.starting_trade_capital = 100.0;
    w.base_amount = 10.0;
    varnix::bind_placement_page_units(w, browser, varnix::TargetSite(trade_url, trade_url), b.page);
    w.operations.begin_balance_reconciliation_wait = [](varnix::SettlementCycle&) {};
    w.operations.clear_balance_reconciliation_wait = [] {};
    w.operations.log_trade_session_event = [](std::string_view, std::string_view, const Json&, std::string_view) {};
    w.clock.sleep = [&b](double seconds) {
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        b.slept += std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto& ops = w.placement;
    const auto count = [&b](auto inner, const char* floor) {
        return [&b, inner, floor](auto&&... args) {
            ++b.calls[floor];
            return inner(std::forward<decltype(args)>(args)...);
        };
    };
    w.operations.read_account_balance = count(w.operations.read_account_balance, "read");
    w.operations.read_trade_configuration_state = count(w.operations.read_trade_configuration_state, "read");
    w.operations.read_broker_payout_percentage = count(w.operations.read_broker_payout_percentage, "read");
    ops.enforce_demo_trade_mode = count(ops.enforce_demo_trade_mode, "read");
    ops.get_current_trade_amount = count(ops.get_current_trade_amount, "read");
    ops.wait_for_trade_amount_value = count(ops.wait_for_trade_amount_value, "read");
    ops.ensure_closed_trades_view = count(ops.ensure_closed_trades_view, "read");
    ops.enter_trade_amount = count(ops.enter_trade_amount, "type");
    // The final stop check reads flags only; the demo page is tested in the press's own check.
    const auto press = count(ops.enter_trade_on_demo_page, "press");
    ops.enter_trade_on_demo_page = [&b, press](const std::string& direction) {
        // The check is one Runtime.callFunctionOn (a Runtime.evaluate the first time, installing
        // it); the address read after the press is one Runtime.evaluate.
        const double check0 = waited_seconds("Runtime.callFunctionOn");
        const double press0 = waited_seconds("Input.dispatchMouseEvent");
        const double address0 = waited_seconds("Runtime.evaluate");
        b.final_check = Clock::now();
        const auto result = press(direction);
        b.pressed = Clock::now();
        b.check_waited_us = (waited_seconds("Runtime.callFunctionOn") - check0) * 1e6;
        b.press_waited_us = (waited_seconds("Input.dispatchMouseEvent") - press0) * 1e6;
        b.address_waited_us = (waited_seconds("Runtime.evaluate") - address0) * 1e6;
        ++b.calls["read"];  // the address read after the press
        return result;
    };
}

varnix::SettlementCycle open_cycle(int index) {
    auto& w = bench().window;
    varnix::SettlementCycle cycle = varnix::first_attempt_cycle("S:" + std::to_string(index), index, 60);
    w._active_balance_lifecycle = cycle;
    w._trade_amount_prepared = true;
    w.trade_cycle_index = index;
    return cycle;
}

void BM_PlaceTrade(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    auto& b = bench();
    for (const char* name : {"check to press", "press to wait", "place_trade", "page floor", "raw press", "press check",
                             "raw read", "raw typing", "bare append", "check round trip", "press round trips",
                             "address round trip", "own work", "raw press from the field", "raw address read",
                             "check, press and read", "journal probe"})
        samples()[name].clear();
    const varnix::bench::RawCallPress raw_press(tab);
    varnix::JournalAppendOptions journal;
    journal.storage_root = b.folder;
    journal.perform_maintenance = false;
    const varnix::LoggedWindowRecord journal_window(Json{{"trade_session_id", "S"}, {"current_balance", 100.0}});
    int index = 0;
    for (auto _ : state) {
        state.PauseTiming();
        b.server->account().set_balance(100.0);
        b.window.current_balance = 100.0;
        b.window.trusted_balance_chain_endpoint = nullptr;
        b.window.is_stopped = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the page follows the account
        settle(tab);
        varnix::SettlementCycle cycle = open_cycle(++index);
        b.calls.clear();
        b.slept = 0;
        state.ResumeTiming();

        const auto t0 = Clock::now();
        if (!varnix::place_trade(b.window)) state.SkipWithError("the order was refused");
        cycle.set("journal_event", "trade_submitted");
        benchmark::DoNotOptimize(varnix::append_trade_journal_entry(cycle.snapshot(), journal_window, journal));
        const auto waited = Clock::now();
        samples()["check to press"].push_back(micros(b.final_check, b.pressed));
        samples()["check round trip"].push_back(b.check_waited_us);
        samples()["press round trips"].push_back(b.press_waited_us);
        samples()["address round trip"].push_back(b.address_waited_us);
        samples()["own work"].push_back(micros(b.final_check, b.pressed) - b.check_waited_us - b.press_waited_us -
                                        b.address_waited_us);
        samples()["press to wait"].push_back(micros(b.pressed, waited));
        samples()["place_trade"].push_back(micros(t0, b.pressed) - b.slept * 1e6);

        // The floors, in the same iteration.
        state.PauseTiming();
        const auto calls = b.calls;
        // The same bytes the append wrote.
        const std::string line = varnix::_journal_line(varnix::build_trade_journal_entry(cycle.snapshot(), journal_window));
        state.ResumeTiming();
        settle(tab);
        timed("raw press", raw_press);
        timed("raw read", [&] {
            benchmark::DoNotOptimize(
                evaluate(tab, "document.querySelector('.balance-info-block__balance span').textContent"));
        });
        timed("raw typing", [&] {
            evaluate(tab, "(() => { const i = document.querySelector('.value__val input'); i.focus(); i.select(); })()");
            tab.session().send("Input.insertText", {{"text", "10"}});
            evaluate(tab, "document.querySelector('.value__val input').value");
        });
        // The press's own check (find, visible, enabled, in viewport, hit test, page address: one
        // in-page call) alone, after a read as in the order road.
        evaluate(tab, "document.querySelector('.balance-info-block__balance span').textContent");
        timed("press check", [&] {
            benchmark::DoNotOptimize(tab.check_for_click_on_page(varnix::cdp::Locator::css(".btn-call")));
        });
        // The typing above left the focus in the amount field, as the order road's typing does.
        settle(tab);
        timed("raw press from the field", raw_press);
        timed("raw address read", [&] { benchmark::DoNotOptimize(evaluate(tab, "location.href")); });
        const std::filesystem::path bare = b.folder / "bare.jsonl";
        timed("bare append", [&] {
            const int fd = ::open(bare.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
                state.SkipWithError("bare append failed");
            ::close(fd);
        });
        // The journal's folder as the order road's cycle checks it before place_trade.
        timed("journal probe", [&] { varnix::prove_trade_journal_writable(journal); });
        const auto last = [](const char* name) { return samples()[name].back(); };
        samples()["check, press and read"].push_back(last("press check") + last("raw press from the field") +
                                                     last("raw address read"));
        double floor = 0;
        for (const auto& [name, n] : calls)
            floor += n * last(name == std::string("type") ? "raw typing" : name == std::string("press") ? "raw press" : "raw read");
        samples()["page floor"].push_back(floor);
        if (index == 1) {
            std::printf("page operations of one place_trade:");
            for (const auto& [name, n] : calls) std::printf(" %s %d", name.c_str(), n);
            std::printf("\n");
        }
    }
}

BENCHMARK(BM_PlaceTrade)->Iterations(ITERATIONS)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    varnix::PageComponents components;
    components.client = varnix::make_page_client_component();
    components.trade_configuration =
        std::make_shared<varnix::TradeConfigurationComponent>(varnix::tradeform::make_trade_configuration_component());
    components.trade_history = varnix::historyview::make_trade_history_component();
    varnix::register_page_components(components);
    varnix::test::FakePlatformServer server;
    server.start();
    auto& b = bench();
    b.server = &server;
    b.folder = std::filesystem::temp_directory_path() / ("varnix-place-trade-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(b.folder);
    const int rc = varnix::bench::run_browser_benchmarks(
        argc, argv, "place_trade_bench",
        [&] {
            auto tab = varnix::test::ChromiumEnvironment::tab();
            varnix::test::load_fake_platform(tab, server.trade_url());
            varnix::test::call_platform(tab, "reset",
                                        Json::array({Json{{"feed", "paused"}, {"tradesTab", "closed"}, {"deductionDelayMs", 0}}}));
            auto& browser = varnix::test::ChromiumEnvironment::browser();
            b.window.trade_percent = varnix::read_trade_configuration_state(browser, 5.0)["trade_percent"];
            bind_window(browser, server.trade_url());
        },
        [] {
            varnix::bench::print_latency_table({"check to press", "check, press and read", "raw press",
                                                "raw press from the field", "press check", "raw address read",
                                                "press to wait", "bare append", "journal probe", "place_trade",
                                                "page floor", "raw read", "raw typing"});
            varnix::bench::print_ratio("check to press", "check, press and read", 1.30);
            std::printf("check to press breakdown (medians): check round trip %.1f us (press check %.1f us), press "
                        "round trips %.1f us (raw press from the field %.1f us, raw press %.1f us), address read "
                        "round trip %.1f us (raw address read %.1f us), own work %.1f us\n",
                        median("check round trip"), median("press check"), median("press round trips"),
                        median("raw press from the field"), median("raw press"), median("address round trip"),
                        median("raw address read"), median("own work"));
            // The line before the press read the address after it, for comparison.
            varnix::bench::print_ratio("check to press", "raw press from the field", 0);
            varnix::bench::print_ratio("check to press", "raw press", 0);
            std::printf("journal probe before place_trade: %.1f us (bare append %.1f us)\n", median("journal probe"),
                        median("bare append"));
            const double goal = 1.1 * median("bare append") + 1000.0;
            std::printf("press to wait: %.1f us (goal <= 1.1x bare append + 1 ms = %.1f us)\n", median("press to wait"),
                        goal);
            varnix::bench::print_ratio("place_trade", "page floor", 1.30);
        });
    server.stop();
    std::error_code ignored;
    std::filesystem::remove_all(b.folder, ignored);
    return rc;
}
