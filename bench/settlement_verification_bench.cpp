// Cost of settlement verification on one headless Chromium and the fake platform, beside raw CDP
// reads of the same page state in the same run:
//   win beyond waits   a win proven by the balance (the balance-first read and its validation, then
//                      the win's check against its own Closed card), less the rules' own sleeps
//                      (three balance reads 0.5 s apart, 0.75 s quiet; card reads 0.25 s apart)
//   raw balance reads  as many Runtime.evaluate reads of the balance's rendered text (innerText, as
//                      the program reads it) as that settlement made, each after the same idle time
//                      as its read (the rule reads 0.5 s apart, and a read after a still half
//                      second costs more than one right after another)
//   raw balance and card reads
//                      those reads, and as many raw reads of the first Closed card's rendered text as
//                      the win's card check made, each after its idle time: the bench's order has
//                      no card on the page, so the check reads until its 1.5 s limit (six reads),
//                      its costliest case
//   win with its card  the same win where the page shows the order's own Closed card, as it does
//                      once the order has settled (a real win the platform settled, placed after
//                      the other cases ran): the check attributes the card on its first read
//   raw balance and one card read
//                      as many raw balance reads as that settlement made and one raw read of the
//                      first Closed card's rendered text, each after its idle time
//   card attempt       one Closed-card attempt (view, lock, card read and attribution, post-card
//                      balance read and validation), less the stability sleeps
//   raw card + balance one Runtime.evaluate reading the first Closed card's rendered text
//                      (innerText), the raw reads of the balance's rendered text the attempt made
//                      (each after its idle time, as above), and the lock waits measured beside it:
//                      the card and the balance are read as the program's text reads read them
// Where the win's time goes (medians): its balance reads, its card check's reads (the navigation
// look and the card program, one evaluation each) and the rest (records, stability, validation,
// attribution: no page).
// Where the card attempt's time goes, each beside its raw floor (same run, medians):
//   card read          the attempt's read of the expanded Closed card (the navigation look and the
//                      card program, one evaluation), against the raw card text read above
//   balance reads      the attempt's post-card balance reads, against the raw balance reads above
//   bookkeeping        the rest of the attempt: its records, matching and validation (no page)
// For scale, the card attempt is also printed against raw balance reads of textContent, which
// needs no current layout and is not what the program reads.
//   card attempt, 20th the same attempt on an order whose history already holds 19 attempts (the
//                      record keeps the newest 20), against its own raw card + balance floor
//                      measured beside it in the same way
// Goals: win beyond waits <= 1.3x raw balance and card reads, and win with its card <= 1.3x raw
// balance and one card read (it was <= 1.3x raw balance reads
// before a win was checked against its card; that ratio stays printed); card attempt <= 1.3x raw
// card + balance.
// The order is one placed by a press of call, lost at the platform's settlement.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.hpp"
#include "browser/cdp/connection.hpp"
#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "foundation/prescribed_pause.hpp"
#include "page/page_components.hpp"
#include "page/trade_history.hpp"
#include "page/trades.hpp"
#include "page/view_ownership.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/support/chromium_environment.hpp"
#include "trading/cycle/broker_balance_reconciliation.hpp"
#include "trading/cycle/closed_card_attribution.hpp"
#include "trading/cycle/settlement_verification.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/tradeworks/page_readers.hpp"

namespace {

using Json = nlohmann::ordered_json;
using varnix::bench::samples;
using varnix::bench::timed;
constexpr int ITERATIONS = 12;
constexpr double ORDER_SECONDS = 3.0;

double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Bench {
    varnix::SettlementWindow window;
    std::recursive_mutex driver_access_lock;
    double slept = 0.0;
    double lock_wait = 0.0;
    double card_read_us = 0.0;       // the attempt's card reads
    double balance_read_us = 0.0;    // the attempt's balance reads
    double idle = 0.0;               // slept since the last balance read
    std::vector<double> read_idles;  // slept before each balance read
    double page_idle = 0.0;          // slept since the last balance or card read
    std::vector<double> card_idles;  // slept before each card read
    double card_settle_us = 0.0;     // the card reads' in-page waits after a click
    long card_commands = 0;          // CDP commands the card reads sent
    double card_waited_us = 0.0;     // and their replies' waits
    varnix::SettlementCycle loss_order;
    Json earlier_attempts = Json::array();  // 19 attempts as the record keeps them
    varnix::test::FakePlatformServer* server = nullptr;
    // The win the platform settled, whose Closed card the page shows: when it was pressed.
    std::string win_submitted_at;
    double win_submitted_monotonic = 0.0;
};

Bench& bench() {
    static Bench b;
    return b;
}

Json evaluate(const varnix::cdp::Tab& tab, const std::string& expression) {
    return tab.session().send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
}

void start_counting() {
    auto& b = bench();
    b.slept = 0.0;
    b.lock_wait = 0.0;
    b.idle = 0.0;
    b.read_idles.clear();
    b.page_idle = 0.0;
    b.card_idles.clear();
    b.card_settle_us = 0.0;
    b.card_commands = 0;
    b.card_waited_us = 0.0;
    b.card_read_us = 0.0;
    b.balance_read_us = 0.0;
}

// CDP commands sent and seconds waited for replies so far, on the calling thread's tally.
struct Trips {
    long sent = 0;
    double waited = 0.0;
};

Trips trips_so_far() {
    Trips trips;
    for (const auto& [method, tally] : varnix::cdp::command_tally().methods) {
        trips.sent += tally.sent;
        trips.waited += tally.waited_seconds;
    }
    return trips;
}

double micros_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The element's text as the program's text reads read it (the rendered text, which waits for a
// current layout).
constexpr const char* RAW_BALANCE_TEXT = "document.querySelector('.balance-info-block__balance span').innerText";
// The markup's text, for scale only.
constexpr const char* RAW_BALANCE_TEXT_CONTENT =
    "document.querySelector('.balance-info-block__balance span').textContent";

// The first Closed card's rendered text.
constexpr const char* RAW_CARD_TEXT =
    "document.querySelector('#closed-trades .deals-list__item, .deals-list__item').innerText";

// The raw reads the settlement made, each after the idle time its read had; only the reads are
// timed (microseconds).
double raw_reads(const varnix::cdp::Tab& tab, const std::vector<double>& idles, const char* expression) {
    double total = 0.0;
    for (const double idle : idles) {
        std::this_thread::sleep_for(std::chrono::duration<double>(idle));
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(evaluate(tab, expression));
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }
    return total;
}

double raw_balance_reads(const varnix::cdp::Tab& tab, const char* expression = RAW_BALANCE_TEXT) {
    return raw_reads(tab, bench().read_idles, expression);
}

void bind_window(varnix::BrowserSession& browser) {
    auto& b = bench();
    auto& w = b.window;
    w.trade_session_id = "S";
    w.runtime_id = "R";
    w.driver_access_lock = &b.driver_access_lock;
    varnix::bind_settlement_operations(w);
    // What the sleeps really took (a loaded machine wakes late): the waits are the rule's, not ours.
    w.clock.sleep = [&b](double seconds) {
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double slept = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        b.slept += slept;
        b.idle += slept;
        b.page_idle += slept;
    };
    w.operations.read_account_balance = [&b, &browser](double timeout, int retries) {
        b.read_idles.push_back(b.idle);
        b.idle = 0.0;
        b.page_idle = 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        const auto balance = varnix::read_account_balance(browser, timeout, retries);
        b.balance_read_us += micros_since(t0);
        return balance;
    };
    w.operations.log_trade_session_event = [](std::string_view, std::string_view, const Json&, std::string_view) {};
    auto& s = w.settlement;
    s.establish_post_expiry_freshness = [](varnix::SettlementCycle& cycle) {
        auto freshness = cycle.setdefault_section("settlement_freshness");
        freshness->setdefault("epoch", 1);
        freshness->set("latest_proven_live_monotonic", steady_now());
        freshness->set("post_expiry_confirmed", true);
        freshness->set("current_epoch_stale", false);
        return true;
    };
    s.read_expanded_trade_card_with_diagnostics = [&b, &browser](const std::string& tab, double timeout) {
        b.card_idles.push_back(b.page_idle);
        b.page_idle = 0.0;
        const double settle0 = varnix::prescribed_pause_tally();
        const Trips trips0 = trips_so_far();
        const auto t0 = std::chrono::steady_clock::now();
        Json read = varnix::read_expanded_trade_card_with_diagnostics(browser, tab, timeout);
        b.card_read_us += micros_since(t0);
        b.card_settle_us += (varnix::prescribed_pause_tally() - settle0) * 1e6;
        const Trips trips1 = trips_so_far();
        b.card_commands += trips1.sent - trips0.sent;
        b.card_waited_us += (trips1.waited - trips0.waited) * 1e6;
        return read;
    };
    s.closed_validation_view = [&b, &browser](Json& diagnostics, const std::function<void()>& body) {
        const auto t0 = std::chrono::steady_clock::now();
        varnix::ClosedValidationView view(browser, diagnostics);
        b.lock_wait += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        body();
    };
    s.closed_view_owned = [&browser] { return varnix::closed_view_owned(browser); };
    s.driver_identity = [&browser]() -> const void* { return &browser; };
}

// The frozen identity of a call of 10 pressed now, B0 `balance`.
varnix::SettlementCycle order_cycle(const std::string& trade_id, double balance, double submitted_monotonic,
                                    std::string submitted_at = varnix::integrity_now()) {
    const auto submitted = *varnix::parse_offset_time(submitted_at);
    varnix::SubmittedTradeIdentity::Fields f;
    f.trade_id = trade_id;
    f.asset = "EUR/USD";
    f.direction = "call";
    f.stake = 10.0;
    f.payout_percentage = 0.92;
    f.duration_raw = "00:00:03";
    f.duration_seconds = ORDER_SECONDS;
    f.submitted_at = submitted_at;
    f.submitted_monotonic = submitted_monotonic;
    f.expected_expiry = varnix::offset_time_text(submitted.epoch + ORDER_SECONDS, *submitted.utc_offset_seconds);
    f.expected_expiry_monotonic = submitted_monotonic + ORDER_SECONDS;
    f.pre_trade_balance = balance;
    f.expected_win_balance = balance + 9.2;
    f.expected_draw_balance = balance;
    f.expected_loss_balance = balance - 10.0;
    f.expected_profit = 9.2;
    varnix::SettlementCycle cycle(Json{{"trade_id", trade_id},
                                       {"trade_session_id", "S"},
                                       {"lifecycle_phase", "POST_EXPIRY_SETTLEMENT"},
                                       {"expected_post_placement_balance", balance - 10.0},
                                       {"placement_deduction_observed", true},
                                       {"placement_deduction_evidence",
                                        {{"trade_id", trade_id}, {"balance", balance - 10.0},
                                         {"monotonic_timestamp", submitted_monotonic}}},
                                       {"precomputed_outcomes",
                                        {{"win", {{"profit", 9.2}}}, {"draw", {{"profit", 0.0}}}, {"loss", {{"profit", 0.0}}}}},
                                       {"settlement_freshness", {{"epoch", 1}}},
                                       {"settlement_controller", {{"state", "created"}}}});
    cycle.set("submitted_trade_identity", varnix::SubmittedTradeIdentity(f));
    return cycle;
}

void BM_WinProvenByBalance(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    auto& b = bench();
    for (const char* name : {"win beyond waits", "raw balance reads", "raw balance and card reads", "win balance reads",
                             "win card reads", "win card read count", "raw win card reads", "win rest", "win card commands",
                             "win card settle", "win card round trips"})
        samples()[name].clear();
    int step = 0;
    for (auto _ : state) {
        // The account shows 90.00: a win of an order whose B0 was 80.80.
        varnix::SettlementCycle cycle = order_cycle("win-" + std::to_string(step++), 80.8, steady_now() - 10.0);
        start_counting();
        const auto t0 = std::chrono::steady_clock::now();
        const Json result = varnix::collect_trade_settlement_evidence(b.window, cycle, false);
        const double total = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (result["outcome"] != "win") state.SkipWithError("the win was not settled");
        const double beyond = total - b.slept * 1e6;
        samples()["win beyond waits"].push_back(beyond);
        samples()["win balance reads"].push_back(b.balance_read_us);
        samples()["win card reads"].push_back(b.card_read_us);
        samples()["win card read count"].push_back(static_cast<double>(b.card_idles.size()));
        samples()["win card commands"].push_back(static_cast<double>(b.card_commands));
        samples()["win card settle"].push_back(b.card_settle_us);
        samples()["win card round trips"].push_back(b.card_waited_us);
        samples()["win rest"].push_back(beyond - b.balance_read_us - b.card_read_us);
        const double balances = raw_balance_reads(tab);
        const double cards = raw_reads(tab, b.card_idles, RAW_CARD_TEXT);
        samples()["raw balance reads"].push_back(balances);
        samples()["raw win card reads"].push_back(cards);
        samples()["raw balance and card reads"].push_back(balances + cards);
    }
    state.counters["floor_median_us"] = varnix::bench::median("raw balance reads");
    state.counters["win_median_us"] = varnix::bench::median("win beyond waits");
}

// One attempt per iteration on a clone of the loss order, `earlier` attempts already in its
// history; the samples go under `attempt` and `floor` (and, for the plain order, the breakdown).
void closed_card_attempts(benchmark::State& state, const std::string& attempt, const std::string& floor,
                          std::size_t earlier) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    auto& b = bench();
    const bool breakdown = earlier == 0;
    for (auto _ : state) {
        state.PauseTiming();
        varnix::SettlementCycle cycle = b.loss_order.clone();
        if (earlier > 0) {
            Json history = Json::array();
            for (std::size_t i = 0; i < earlier && i < b.earlier_attempts.size(); ++i)
                history.push_back(b.earlier_attempts[i]);
            auto controller = *cycle.setdefault_section("settlement_controller");
            controller.set("closed_card_attempt_history", std::move(history));
            controller.set("closed_card_acquisition_attempts", static_cast<int>(earlier));
        }
        b.window.previous_reconciled_trade_identity = nullptr;
        // The balance-first read leaves the loss waiting for its card.
        varnix::resolve_result_from_broker_balance(b.window, &cycle);
        start_counting();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const Json result = varnix::resolve_closed_card_assisted_settlement(b.window, cycle);
        const double total = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (result["outcome"] != "loss") state.SkipWithError("the card did not settle the loss");
        samples()[attempt].push_back(total - b.slept * 1e6);
        if (breakdown) {
            samples()["card read"].push_back(b.card_read_us);
            samples()["balance reads"].push_back(b.balance_read_us);
            samples()["bookkeeping"].push_back(total - b.slept * 1e6 - b.card_read_us - b.balance_read_us);
        }
        const double lock_us = b.lock_wait * 1e6;
        const auto f0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(evaluate(tab, RAW_CARD_TEXT));
        const double card_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - f0).count();
        const double balance_us = raw_balance_reads(tab);
        samples()[floor].push_back(card_us + balance_us + lock_us);
        if (breakdown) {
            samples()["raw card"].push_back(card_us);
            samples()["raw post-card"].push_back(balance_us);
            const double content_us = raw_balance_reads(tab, RAW_BALANCE_TEXT_CONTENT);
            samples()["raw post-card textContent"].push_back(content_us);
            samples()["raw card + textContent balance"].push_back(card_us + content_us + lock_us);
        }
    }
    state.counters["floor_median_us"] = varnix::bench::median(floor);
    state.counters["attempt_median_us"] = varnix::bench::median(attempt);
}

void BM_ClosedCardAttempt(benchmark::State& state) {
    for (const char* name : {"card attempt", "raw card + balance", "card read", "raw card", "balance reads",
                             "raw post-card", "bookkeeping", "raw post-card textContent", "raw card + textContent balance"})
        samples()[name].clear();
    closed_card_attempts(state, "card attempt", "raw card + balance", 0);
}

// The 20th attempt: the history holds the 19 before it.
void BM_ClosedCardAttemptTwentieth(benchmark::State& state) {
    for (const char* name : {"card attempt, 20th", "raw card + balance, 20th"}) samples()[name].clear();
    // Earlier attempts as one attempt on this order leaves them, numbered 1 to 19 (made here, after
    // the plain attempts have run).
    auto& b = bench();
    if (b.earlier_attempts.empty()) {
        varnix::SettlementCycle first = b.loss_order.clone();
        b.window.previous_reconciled_trade_identity = nullptr;
        varnix::resolve_result_from_broker_balance(b.window, &first);
        (void)varnix::resolve_closed_card_assisted_settlement(b.window, first);
        const Json attempt = first.section("settlement_controller")->get("closed_card_acquisition");
        for (int i = 1; i <= 19; ++i) {
            Json earlier = attempt;
            earlier["attempt"] = i;
            b.earlier_attempts.push_back(std::move(earlier));
        }
    }
    closed_card_attempts(state, "card attempt, 20th", "raw card + balance, 20th", 19);
}

// A win the platform settled, placed once: the page then shows its Closed card first, as it does
// for a settled order. Placed after the other cases, whose first Closed card is the loss order's.
void place_settled_win() {
    auto& b = bench();
    if (!b.win_submitted_at.empty()) return;
    b.server->account().force_next_outcome("win");
    b.win_submitted_at = varnix::integrity_now();
    b.win_submitted_monotonic = steady_now();
    varnix::click_call(varnix::test::ChromiumEnvironment::browser());
    std::this_thread::sleep_for(std::chrono::duration<double>(ORDER_SECONDS));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        const auto ledger = b.server->account().ledger();
        if (!ledger.empty() && ledger.back().outcome) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The page shows the card and the credit on its next poll of the account.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void BM_WinWithItsOwnCard(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    auto& b = bench();
    for (const char* name : {"win with its card beyond waits", "raw balance and one card read",
                             "win with its card balance reads", "win with its card card reads",
                             "win with its card card read count", "raw win with its card balance reads",
                             "raw win with its card card read", "win with its card rest"})
        samples()[name].clear();
    place_settled_win();
    int step = 0;
    for (auto _ : state) {
        // The account shows 99.20 after the loss and this win of 10 on a B0 of 90.00.
        varnix::SettlementCycle cycle = order_cycle("win-card-" + std::to_string(step++), 90.0,
                                                    b.win_submitted_monotonic, b.win_submitted_at);
        // Each iteration is this order's first settlement: no earlier card is taken as the previous.
        b.window.previous_reconciled_trade_identity = nullptr;
        start_counting();
        const auto t0 = std::chrono::steady_clock::now();
        const Json result = varnix::collect_trade_settlement_evidence(b.window, cycle, false);
        const double total = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (result["outcome"] != "win") state.SkipWithError("the win was not settled");
        const Json check = varnix::record_value(cycle.get("settlement_controller"), "closed_card_win_check");
        if (varnix::record_value(check, "status") != "card_attributed" ||
            varnix::record_value(check, "card_outcome") != "win" || varnix::record_value(check, "reads") != 1) {
            std::fprintf(stderr, "card check: %s\n", check.dump().c_str());
            state.SkipWithError("the win's own card was not attributed on the first read");
        }
        const double beyond = total - b.slept * 1e6;
        samples()["win with its card beyond waits"].push_back(beyond);
        samples()["win with its card balance reads"].push_back(b.balance_read_us);
        samples()["win with its card card reads"].push_back(b.card_read_us);
        samples()["win with its card card read count"].push_back(static_cast<double>(b.card_idles.size()));
        samples()["win with its card rest"].push_back(beyond - b.balance_read_us - b.card_read_us);
        const double balances = raw_balance_reads(tab);
        const double cards = raw_reads(tab, b.card_idles, RAW_CARD_TEXT);
        samples()["raw win with its card balance reads"].push_back(balances);
        samples()["raw win with its card card read"].push_back(cards);
        samples()["raw balance and one card read"].push_back(balances + cards);
    }
    state.counters["floor_median_us"] = varnix::bench::median("raw balance and one card read");
    state.counters["win_median_us"] = varnix::bench::median("win with its card beyond waits");
}

BENCHMARK(BM_WinProvenByBalance)->Iterations(ITERATIONS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClosedCardAttempt)->Iterations(ITERATIONS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClosedCardAttemptTwentieth)->Iterations(ITERATIONS)->Unit(benchmark::kMillisecond);
// Last: its order's card becomes the page's first Closed card.
BENCHMARK(BM_WinWithItsOwnCard)->Iterations(ITERATIONS)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    varnix::PageComponents components;
    components.client = varnix::make_page_client_component();
    components.trade_history = varnix::historyview::make_trade_history_component();
    varnix::register_page_components(components);
    varnix::test::FakePlatformServer server;
    server.start();
    bench().server = &server;
    const int rc = varnix::bench::run_browser_benchmarks(
        argc, argv, "settlement_verification_bench",
        [&] {
            auto tab = varnix::test::ChromiumEnvironment::tab();
            auto& browser = varnix::test::ChromiumEnvironment::browser();
            varnix::test::load_fake_platform(tab, server.trade_url());
            varnix::test::call_platform(tab, "reset",
                                        Json::array({Json{{"feed", "paused"},
                                                          {"tradesTab", "closed"},
                                                          {"durationSeconds", ORDER_SECONDS},
                                                          {"amountText", "10"},
                                                          {"balance", 100},
                                                          {"deductionDelayMs", 0}}}));
            varnix::test::call_platform(tab, "setCardExpandMs", Json::array({0}));
            bind_window(browser);
            server.account().force_next_outcome("loss");
            bench().loss_order = order_cycle("loss-order", 100.0, steady_now());
            varnix::click_call(browser);
            std::this_thread::sleep_for(std::chrono::duration<double>(ORDER_SECONDS + 1.5));
        },
        [] {
            varnix::bench::print_latency_table({"win beyond waits", "raw balance and card reads", "raw balance reads",
                                                "win with its card beyond waits", "raw balance and one card read",
                                                "card attempt",
                                                "raw card + balance", "card attempt, 20th", "raw card + balance, 20th"});
            varnix::bench::print_ratio("win beyond waits", "raw balance and card reads", 1.30);
            std::printf("win breakdown (medians): balance reads %.1f us (raw %.1f us), card check reads %.0f in "
                        "%.1f us (%.0f CDP commands waited %.1f us, in-page waits %.1f us; raw %.1f us), rest "
                        "%.1f us\n",
                        varnix::bench::median("win balance reads"), varnix::bench::median("raw balance reads"),
                        varnix::bench::median("win card read count"), varnix::bench::median("win card reads"),
                        varnix::bench::median("win card commands"), varnix::bench::median("win card round trips"),
                        varnix::bench::median("win card settle"),
                        varnix::bench::median("raw win card reads"), varnix::bench::median("win rest"));
            // The line before a win was checked against its card, for comparison.
            varnix::bench::print_ratio("win beyond waits", "raw balance reads", 0);
            varnix::bench::print_ratio("win with its card beyond waits", "raw balance and one card read", 1.30);
            std::printf("win with its card breakdown (medians): balance reads %.1f us (raw %.1f us), card check reads "
                        "%.0f in %.1f us (raw %.1f us), rest %.1f us\n",
                        varnix::bench::median("win with its card balance reads"),
                        varnix::bench::median("raw win with its card balance reads"),
                        varnix::bench::median("win with its card card read count"),
                        varnix::bench::median("win with its card card reads"),
                        varnix::bench::median("raw win with its card card read"),
                        varnix::bench::median("win with its card rest"));
            varnix::bench::print_ratio("card attempt", "raw card + balance", 1.30);
            // For scale: the balance display's markup text, which needs no current layout.
            varnix::bench::print_ratio("card attempt", "raw card + textContent balance", 0);
            varnix::bench::print_ratio("card attempt, 20th", "raw card + balance, 20th", 1.30);
            std::printf("card attempt breakdown (medians): card read %.1f us (raw card %.1f us), balance reads %.1f us "
                        "(raw %.1f us, raw textContent %.1f us), bookkeeping %.1f us\n",
                        varnix::bench::median("card read"), varnix::bench::median("raw card"),
                        varnix::bench::median("balance reads"), varnix::bench::median("raw post-card"),
                        varnix::bench::median("raw post-card textContent"), varnix::bench::median("bookkeeping"));
        });
    server.stop();
    return rc;
}
