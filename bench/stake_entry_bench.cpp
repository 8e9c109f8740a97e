// Cost of typing the stake, pressing an order button and reading the balance, each against the
// raw CDP commands that do the same work, on one headless Chromium and the fake platform.
//
// Figures (median and p99 over 300 calls each; a program call and its floor alternate in every
// iteration, so that a change in machine load touches them alike):
//   raw typing     Runtime.evaluate focusing and selecting the amount input, Input.insertText of
//                  the stake, one Runtime.evaluate reading the input's value: the floor
//   enter amount   enter_trade_amount with its read-back (the same text)
//   raw press      Input.dispatchMouseEvent press and release on the call button, sent back to back
//   enter trade    enter_trade("call"); its check round trip and press round trips, as the
//                  connection's command tally counts them on the calling thread, and the rest (our
//                  own work) are printed beside it, with a bare Runtime.evaluate on the same still
//                  page as the floor of any one in-page call; and the processor time the
//                  calling thread spent in it (the kernel's side of its sends, reads and waits
//                  included) beside the raw press's
//   raw balance    one Runtime.evaluate reading the balance display's text
//   balance read   one read_account_balance attempt
// Goals: enter amount <= 2x raw typing; enter trade <= 1.3x raw press; balance read <= 1.5x raw
// balance.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "bench/fake_platform_bench.hpp"
#include "bench/latency.hpp"
#include "bench/raw_press.hpp"

#include "browser/cdp/connection.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/support/chromium_environment.hpp"
#include "trading/tradeworks/page_readers.hpp"
#include "trading/tradeworks/stake_entry.hpp"

namespace {

using Json = nlohmann::ordered_json;
using varnix::bench::samples;
using varnix::bench::timed;
constexpr int ITERATIONS = 300;

Json evaluate(const varnix::cdp::Tab& tab, const std::string& expression) {
    return tab.session().send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
}

// Microseconds of processor time the calling thread has used so far.
double thread_cpu_us() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Seconds the calling thread has waited so far for replies to `method`.
double waited_seconds(std::string_view method) {
    const auto& methods = varnix::cdp::command_tally().methods;
    const auto found = methods.find(method);
    return found == methods.end() ? 0.0 : found->second.waited_seconds;
}

// Each press places an order, and the page's answer to it (the placement's reply, a new render)
// runs after the press has returned. A trusted press is handled ahead of that work, an in-page
// call is not: without a pause the press timed next leaves its page work to the enter-trade
// checks after it. Each timed press therefore starts on a page that has done its earlier work.
void settle(const varnix::cdp::Tab& tab) {
    tab.session().send("Runtime.evaluate", {{"expression", "new Promise((done) => setTimeout(done, 30))"},
                                            {"awaitPromise", true}});
}

void BM_EnterTradeAmount(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    for (const char* name : {"raw typing", "enter amount"}) samples()[name].clear();
    int step = 0;
    for (auto _ : state) {
        const double stake = 10 + (step++ % 50) / 4.0;
        const std::string text = varnix::trade_amount_text(stake);
        timed("raw typing", [&] {
            evaluate(tab, "(() => { const i = document.querySelector('.value__val input'); i.focus(); i.select(); })()");
            tab.session().send("Input.insertText", {{"text", text}});
            evaluate(tab, "document.querySelector('.value__val input').value");
        });
        timed("enter amount", [&] { varnix::enter_trade_amount(browser, stake + 0.25); });
    }
    state.counters["floor_median_us"] = varnix::bench::median("raw typing");
    state.counters["enter_median_us"] = varnix::bench::median("enter amount");
}

void BM_EnterTrade(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    for (const char* name :
         {"raw press", "enter trade", "enter trade check", "enter trade press", "enter trade own work", "bare evaluate",
          "raw press cpu", "enter trade cpu"})
        samples()[name].clear();
    const varnix::bench::RawCallPress raw_press(tab);
    for (auto _ : state) {
        settle(tab);
        const double raw_cpu0 = thread_cpu_us();
        timed("raw press", raw_press);
        samples()["raw press cpu"].push_back(thread_cpu_us() - raw_cpu0);
        settle(tab);
        timed("bare evaluate", [&] { benchmark::DoNotOptimize(evaluate(tab, "1")); });
        settle(tab);
        const double check0 = waited_seconds("Runtime.callFunctionOn") + waited_seconds("Runtime.evaluate");
        const double press0 = waited_seconds("Input.dispatchMouseEvent");
        const double cpu0 = thread_cpu_us();
        timed("enter trade", [&] { benchmark::DoNotOptimize(varnix::enter_trade(browser, "call")); });
        samples()["enter trade cpu"].push_back(thread_cpu_us() - cpu0);
        const double check_us =
            (waited_seconds("Runtime.callFunctionOn") + waited_seconds("Runtime.evaluate") - check0) * 1e6;
        const double press_us = (waited_seconds("Input.dispatchMouseEvent") - press0) * 1e6;
        samples()["enter trade check"].push_back(check_us);
        samples()["enter trade press"].push_back(press_us);
        samples()["enter trade own work"].push_back(samples()["enter trade"].back() - check_us - press_us);
    }
    state.counters["floor_median_us"] = varnix::bench::median("raw press");
    state.counters["trade_median_us"] = varnix::bench::median("enter trade");
}

void BM_ReadAccountBalance(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    for (const char* name : {"raw balance", "balance read"}) samples()[name].clear();
    for (auto _ : state) {
        timed("raw balance", [&] {
            benchmark::DoNotOptimize(
                evaluate(tab, "document.querySelector('.balance-info-block__balance span').textContent"));
        });
        timed("balance read", [&] {
            if (!varnix::read_account_balance(browser, 0.4, 1)) state.SkipWithError("no balance read");
        });
    }
    state.counters["floor_median_us"] = varnix::bench::median("raw balance");
    state.counters["read_median_us"] = varnix::bench::median("balance read");
}

BENCHMARK(BM_EnterTradeAmount)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnterTrade)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAccountBalance)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return varnix::bench::run_fake_platform_benchmarks(
        argc, argv, "stake_entry_bench", [](const varnix::cdp::Tab&) {},
        [] {
            varnix::bench::print_latency_table(
                {"raw typing", "enter amount", "raw press", "enter trade", "raw balance", "balance read"});
            varnix::bench::print_ratio("enter amount", "raw typing", 2.00);
            varnix::bench::print_ratio("enter trade", "raw press", 1.30);
            std::printf("enter trade breakdown (medians): check round trip %.1f us, press round trips %.1f us "
                        "(raw press %.1f us), own work %.1f us; a bare Runtime.evaluate %.1f us\n",
                        varnix::bench::median("enter trade check"), varnix::bench::median("enter trade press"),
                        varnix::bench::median("raw press"), varnix::bench::median("enter trade own work"),
                        varnix::bench::median("bare evaluate"));
            std::printf("enter trade processor time of the calling thread (median): %.1f us (raw press %.1f us)\n",
                        varnix::bench::median("enter trade cpu"), varnix::bench::median("raw press cpu"));
            varnix::bench::print_ratio("balance read", "raw balance", 1.50);
        });
}
