// Trading sessions of the real program on the fake platform, to their stop, as a user runs them:
// a plan pressed in the launcher, the trading window, Start Session, the questions the program
// asks answered through its windows, Stop where the session waits for the user. Then everything
// the run left behind is checked against the platform's ledger (session_checks.hpp). Each run is
// its own ctest entry (a gtest filter), so ctest -j runs them side by side.
//
// The user's saved trading-window settings (trade capital, target, martingale) are written as the
// program itself saves them, as a returning user has them; what a session asks at its start is
// answered through the windows.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/target_site.hpp"
#include "tests/e2e/road_test.hpp"
#include "tests/e2e/session_checks.hpp"
#include "tests/e2e/session_road.hpp"

namespace varnix::e2e {
namespace {

// --- the session runs ---------------------------------------------------------------------------

struct SessionCase {
    const char* name;
    Plan plan;
    int style;
    Json profile;
    std::vector<std::string> outcomes;
    bool capital_question;   // the session asks its capital through the windows
    // Stop once the session paused, or this many orders settled and no other follows (0: never).
    std::size_t stop_after;
    // The martingale limit's pause comes after this many orders, and no order follows it (0: none).
    std::size_t martingale_pause_after = 0;
};

std::vector<SessionCase> session_cases() {
    std::vector<SessionCase> cases;
    const Json kelda{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "1"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                     {"TIME_PERIOD", "S3"}};
    const Json zimra{{"TRADE_CAPITAL", "100"},       {"BASE_AMOUNT", "1"},        {"TARGET_PROFIT", "1"},
                     {"MARTINGALE_LIMIT", "3"},      {"MARTINGALE_ACTION", "Pause"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                     {"TIME_PERIOD", "S3"}};
    const Json sova{{"TARGET_PROFIT", "1"}, {"PAYOUT_ALERT_THRESHOLD", "80"}, {"TIME_PERIOD", "S3"}};
    for (int style = 0; style < 2; ++style) {
        const std::string suffix = STYLES[style];
        // A loss first: the stake steps up and back, the target comes with the wins.
        cases.push_back({style == 0 ? "KeldaOscillate" : "KeldaSlide", KELDA, style, kelda,
                         {"win", "loss", "win", "win", "win", "win", "win", "win"}, false, 0});
        // Losses up to the martingale limit: the session pauses for the user, who stops it.
        cases.push_back({style == 0 ? "ZimraOscillate" : "ZimraSlide", ZIMRA, style, zimra,
                         {"loss", "loss", "loss", "loss", "loss", "loss", "loss", "loss"}, false, 4, 3});
        cases.push_back({style == 0 ? "SovaOscillate" : "SovaSlide", SOVA, style, sova,
                         {"win", "win", "win", "win", "win", "win"}, true, 0});
    }
    return cases;
}

class SessionRun : public SessionRoad, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionRun, RunsToItsStopWithEveryOrderAccounted) {
    const SessionCase& c = GetParam();
    open_road(std::string("session_") + c.name, c.plan, c.style, c.profile);
    road->platform().account().script_outcomes(c.outcomes);
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    screenshot(*road, road->x().find_window(plan_.title), label_ + "_start");
    ASSERT_NO_FATAL_FAILURE(press_start());
    if (c.capital_question) {
        EXPECT_TRUE(std::find(answered_.begin(), answered_.end(), std::string("Note")) != answered_.end() ||
                    answer_question(*road, SESSION_QUESTIONS[0], seconds(60)))
            << "no capital question";
    }
    // The martingale pause: its popup answered, the session waits for the user, who stops it.
    const auto waits = [this, &c] {
        const bool paused = std::find(answered_.begin(), answered_.end(), std::string("Trading Paused")) != answered_.end();
        return (paused && settled_after(1, milliseconds(3000))()) || settled_after(c.stop_after, seconds(12))();
    };
    ASSERT_NO_FATAL_FAILURE(run_to_stop(c.stop_after ? std::function<bool()>(waits) : std::function<bool()>{}));
    const auto counts = check();
    EXPECT_GE(counts.placed, 1) << "the session placed no order";
    if (c.martingale_pause_after) {
        EXPECT_NE(std::find(answered_.begin(), answered_.end(), std::string("Trading Paused")), answered_.end())
            << "no martingale pause";
        EXPECT_EQ(road->platform().account().ledger().size(), c.martingale_pause_after)
            << "orders past the martingale limit";
    }
    ASSERT_NO_FATAL_FAILURE(close_program());
}

INSTANTIATE_TEST_SUITE_P(Plans, SessionRun, ::testing::ValuesIn(session_cases()),
                         [](const ::testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

// --- faults injected ----------------------------------------------------------------------------

// Two wins of 0.92 on a stake of 1 from here reach 10000.00 exactly.
constexpr double DECIMAL_COMMA_START = 9998.16;

const Json KELDA_SHORT{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "1"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                       {"TIME_PERIOD", "S3"}};

// The faults a Kelda session meets on the way to its target, each with its moment.
struct FaultCase {
    const char* name;
    Json page_options;
    std::vector<std::string> outcomes;
    // Set before Start, on the account.
    std::function<void(test::FakePlatformAccount&)> before;
    // Called on every look while the session runs.
    std::function<void(SessionRoad&, test::FakePlatformAccount&)> during;
    // The plan and its saved settings (none: Kelda's).
    const Plan* plan = nullptr;
    Json profile = nullptr;
    // What the case proves beyond every case's checks, on the ledger after the run.
    std::function<void(const std::vector<test::FakeOrder>&)> proves = nullptr;
    // Once the session has ended, before the checks: what the user sees and what the run left.
    std::function<void(SessionRoad&)> after_stop = nullptr;
    // The same from the run's files (the journal) and the ledger.
    std::function<void(const RunFiles&, const std::vector<test::FakeOrder>&)> proves_in_files = nullptr;
    // The saved Percentage Change setting (with the Settings feature off, as shipped, it is not
    // in force), and the questions this case answers beyond the session's.
    bool percentage_change_saved = true;
    std::vector<Question> questions = {};
};

class FaultRun : public SessionRoad, public ::testing::WithParamInterface<FaultCase> {
public:
    test::FakePlatformAccount& account() { return road->platform().account(); }
};

// Once the first order is in the ledger (still open), `then` runs once.
std::function<void(SessionRoad&, test::FakePlatformAccount&)> on_first_open_order(
    std::function<void(test::FakePlatformAccount&)> then) {
    auto done = std::make_shared<bool>(false);
    return [done, then](SessionRoad&, test::FakePlatformAccount& account) {
        if (*done) return;
        const auto ledger = account.ledger();
        if (ledger.empty() || ledger.front().outcome) return;
        *done = true;
        then(account);
    };
}

// A pair's row on the page, with the time frames the page offers while it is active.
Json asset_row(const char* symbol, const char* label, int payout, const std::vector<std::pair<const char*, int>>& frames) {
    Json offered = Json::array();
    for (const auto& [frame, seconds] : frames) offered.push_back(Json{{"label", frame}, {"seconds", seconds}});
    return Json{{"symbol", symbol}, {"label", label}, {"payout", payout}, {"timeframes", offered}};
}

// A custom time of 5 s that the active pair (EUR/USD, 30 s and longer) cannot serve: at Start the
// user picks "Switch to another currency pair" and confirms "Changing Asset"; the window finds
// USD/JPY, the next pair at the default payout (92 %) whose frames span 5 s, and every order goes
// out there with 5 s.
FaultCase custom_time_on_another_pair() {
    const std::vector<std::pair<const char*, int>> short_frames{{"S3", 3}, {"S15", 15}, {"S30", 30}, {"M1", 60}};
    Json rows = Json::array({asset_row("EURUSD", "EUR/USD", 92, {{"S30", 30}, {"M1", 60}, {"M3", 180}, {"M5", 300}}),
                             asset_row("GBPUSD", "GBP/USD", 90, short_frames),
                             asset_row("USDJPY", "USD/JPY", 92, short_frames)});
    FaultCase c{"CustomTimeOnAnotherPair", Json{{"assetRows", rows}, {"pair", "EURUSD"}}, {"win", "win", "win"}, {}, {}};
    c.profile = KELDA_SHORT;
    c.profile["CUSTOM_TIME_ENABLED"] = true;
    c.profile["CUSTOM_TIME_HOURS"] = "00";
    c.profile["CUSTOM_TIME_MINUTES"] = "00";
    c.profile["CUSTOM_TIME_SECONDS"] = "05";
    // Choice 1 (the first of its three, under the text), then Continue at its foot; it asks
    // "Changing Asset" over itself.
    c.questions = {Question{"Custom Time Unavailable (VNX-014)", std::nullopt, 0.5, 23, std::pair{0.25, 180},
                            "Changing Asset"}};
    c.proves = [](const std::vector<test::FakeOrder>& ledger) {
        for (const auto& order : ledger) {
            EXPECT_EQ(order.symbol, "USDJPY") << "an order on a pair that cannot serve 5 s";
            EXPECT_EQ(order.expiry_seconds, 5) << order.expiry;
        }
    };
    return c;
}

FaultCase payout_below_threshold(const char* name, bool percentage_change_saved) {
    auto stage = std::make_shared<int>(0);
    FaultCase c{name, Json::object(), {"win", "win", "win", "win"}, {},
                [stage](SessionRoad& road, test::FakePlatformAccount& a) {
                    const auto ledger = a.ledger();
                    if (*stage == 0 && ledger.size() == 1 && ledger.front().outcome) {
                        *stage = 1;
                        a.set_asset_payout(ledger.front().symbol, 70);
                    } else if (*stage == 1 && road.logged("manual_asset_change_requested") > 0) {
                        *stage = 2;
                        // The window says what to do: the pair changed on the page, then Resume.
                        EXPECT_TRUE(wait_until(
                            [&] {
                                road.answer_notices();
                                return road.was_answered("Change the Currency Pair");
                            },
                            seconds(20)))
                            << "the session waits for another pair without saying so";
                        a.choose_asset(ledger.front().symbol == "GBPUSD" ? "EURUSD" : "GBPUSD");
                        std::this_thread::sleep_for(milliseconds(1000));
                        const int synced = road.logged("payout_gate_qualified");
                        EXPECT_TRUE(road.press_once(RESUME_BLUE,
                                                    [&] { return road.logged("payout_gate_qualified") > synced; },
                                                    seconds(30)))
                            << "Resume after the pair changed did not take the session on";
                    }
                }};
    c.proves = [stage](const std::vector<test::FakeOrder>& ledger) {
        ASSERT_GE(ledger.size(), 2u) << "no order after the payout fell";
        // The pair changed because the user asked for it, not by itself.
        EXPECT_EQ(*stage, 2) << "the session never asked the user about the low payout";
        for (std::size_t i = 1; i < ledger.size(); ++i) {
            EXPECT_NE(ledger[i].symbol, ledger.front().symbol) << "order " << i << " on the pair paying 70 %";
        }
    };
    c.percentage_change_saved = percentage_change_saved;
    return c;
}

std::vector<FaultCase> fault_cases() {
    const auto faults_with = [](const std::function<void(test::FakePlatformAccount::Faults&)>& change) {
        return [change](test::FakePlatformAccount& account) {
            auto faults = account.faults();
            change(faults);
            account.set_faults(faults);
        };
    };
    return {
        // The first press places nothing: the attempt is replaced, one order for the intent.
        {"IgnoredPress", Json::object(), {"win", "win", "win", "win"},
         [](test::FakePlatformAccount& a) { a.ignore_next_press(1); }, {}},
        // Two wins of the same stake, payout and profit, one after the other.
        {"IdenticalConsecutiveOrders", Json::object(), {"win", "win"}, {}, {}},
        // The credit reaches the balance seconds after expiry.
        {"LateCredit", Json::object(), {"win", "win", "win"},
         faults_with([](auto& f) { f.credit_delay_ms = 4000; }), {}},
        // The first order's stake never leaves the balance.
        {"StakeDeductionNeverShows", Json::object(), {"win", "win", "win"},
         faults_with([](auto& f) { f.deduction_delay_ms = 3600 * 1000; }),
         on_first_open_order([](test::FakePlatformAccount& a) {
             auto f = a.faults();
             f.deduction_delay_ms = test::FakePlatformAccount::DEFAULT_DEDUCTION_DELAY_MS;
             a.set_faults(f);
         })},
        // A Closed card that takes longer to show its details than one poll.
        {"SlowClosedCard", Json{{"cardExpandMs", 1500}}, {"win", "win", "win"},
         faults_with([](auto& f) { f.closed_card_delay_ms = 1200; }), {}},
        // Once the first order settled, the page shows another address in place (same page, same
        // buttons) while the next cycle gets ready: no press may land there.
        {"NonDemoPageBeforeThePress", Json::object(), {"win", "win", "win", "win"}, {},
         [done = std::make_shared<bool>(false)](SessionRoad&, test::FakePlatformAccount& a) {
             const auto ledger = a.ledger();
             if (*done || ledger.size() != 1 || !ledger.front().outcome) return;
             *done = true;
             a.show_path_in_place(test::FakePlatformServer::OTHER_TRADE_PATH);
         }},
        // Once the first order settled, the active pair's payout falls below the threshold: the
        // user answers "Percentage Changed" (another pair) and "Changing Asset", picks another
        // pair on the page while the session waits, presses Resume, and the session goes on there.
        payout_below_threshold("PayoutBelowThreshold", true),
        // The first order's payout moves a point between the program's read and its press: the
        // page settles that order at the payout it took, a cent under the projection.
        {"PayoutMovedAtThePress", Json::object(), {"win", "win", "win"},
         [](test::FakePlatformAccount& a) { a.move_payout_at_next_press(91); }, {}},
        // Ten points less at the press: the balance is ten cents off every expectation, which
        // proves nothing by itself; the order's own Closed card, with its page order id, shows the
        // payout the broker took, and the order is accounted at it.
        {"PayoutMovedFarAtThePress", Json::object(), {"win", "win", "win"},
         [](test::FakePlatformAccount& a) { a.move_payout_at_next_press(82); }, {}},
        // The user refreshes the page while the first order is open.
        {"PageRefreshedInFlight", Json::object(), {"win", "win", "win"}, {},
         on_first_open_order([](test::FakePlatformAccount& a) { a.request_page_reload(); })},
        // The page writes money with a decimal comma, "." thousands and whole amounts without
        // cents ("9.998,16", "10.000"); the second win lands the balance on ten thousand, shown
        // "10.000": every balance is read as the page means it, none a thousand times too small.
        {"DecimalCommaBalance",
         Json{{"moneyFormat", {{"decimal", ","}, {"group", "."}, {"wholeWithoutCents", true}}}},
         {"win", "win", "win"},
         [](test::FakePlatformAccount& a) { a.set_balance(DECIMAL_COMMA_START); }, {}, nullptr, nullptr, nullptr, nullptr,
         [](const RunFiles& files, const std::vector<test::FakeOrder>& ledger) {
             const auto readings = journalled_balance_readings(files, DECIMAL_COMMA_START, ledger);
             std::printf("balances read %zu, misread %zu\n", readings.read.size(), readings.misread.size());
             EXPECT_GE(readings.read.size(), 2 * ledger.size()) << "the journal holds too few balance readings";
             EXPECT_TRUE(readings.misread.empty()) << "balances outside the account's range: "
                                                   << ::testing::PrintToString(readings.misread);
             const auto won = [](const test::FakeOrder& o) { return o.outcome == std::optional<std::string>("win"); };
             if (ledger.size() >= 2 && won(ledger[0]) && won(ledger[1]) && ledger[0].stake == 1 &&
                 ledger[1].stake == 1) {
                 const bool ten_thousand = std::any_of(readings.read.begin(), readings.read.end(),
                                                       [](double v) { return std::fabs(v - 10000.0) < 0.005; });
                 EXPECT_TRUE(ten_thousand) << "the balance shown \"10.000\" was never journalled as 10000";
             }
         }},
        // The same fall with Percentage Change saved off: the Settings feature is off as shipped,
        // so the setting is not in force and the user is still asked, as above.
        payout_below_threshold("PayoutBelowThresholdWithPercentageChangeSavedOff", false),
        custom_time_on_another_pair(),
        // Money from outside, of exactly a win's stake plus profit, lands as the first order
        // settles as a loss: the balance shows a win, the order's own Closed card a loss. The win
        // is not accounted; the session pauses for the user, who stops it.
        {"LossLandingWithAnOutsideCreditOfAWin", Json::object(), {"loss", "win", "win", "win"}, {},
         on_first_open_order([](test::FakePlatformAccount& a) {
             const auto order = a.ledger().front();
             a.credit_from_outside_at_next_settlement(order.stake + order.stake * order.payout_percent / 100);
         }),
         nullptr, nullptr,
         [](const std::vector<test::FakeOrder>& ledger) {
             ASSERT_GE(ledger.size(), 1u);
             EXPECT_EQ(ledger.front().outcome, std::optional<std::string>("loss"));
             EXPECT_EQ(ledger.size(), 1u) << "an order after the contradicted settlement";
         }},
        // The page moves itself to another address on the press's own first event: the order goes
        // out from there. It is journalled with that address, the session ends at once with the
        // demo-page error, and nothing more is placed.
        {"AddressChangedByThePress", Json::object(), {"win", "win", "win"},
         [](test::FakePlatformAccount& a) { a.change_path_at_next_press(test::FakePlatformServer::OTHER_TRADE_PATH); },
         {}, nullptr, nullptr,
         [](const std::vector<test::FakeOrder>& ledger) {
             ASSERT_EQ(ledger.size(), 1u) << "an order after the one placed off the demo page";
             EXPECT_FALSE(is_target_page_url(ledger.front().page_url));
         },
         [](SessionRoad& road) {
             EXPECT_TRUE(road.close_window("Varnix Page Changed (VNX-009)", seconds(20)))
                 << "the user was not told about the demo page";
             const auto files = read_run_files(road.storage_root());
             const auto submitted = files.events("trade_submitted");
             ASSERT_EQ(submitted.size(), 1u);
             EXPECT_EQ(submitted[0]["click_evidence"]["page_on_target"], false);
             const auto ended = files.events("session_ended");
             ASSERT_EQ(ended.size(), 1u);
             EXPECT_EQ(ended[0]["stop_reason"], "interrupted");
         }},
        // Stop while the first (15-second) order is open, then the user tries Start where it shows
        // once a session has stopped, twice, before that order settles: no second session starts
        // beside the first, the first ends in the records once its order is settled, never two
        // trading workers at once.
        {"StartWhileTheStoppedSessionsOrderIsOpen", Json{{"durationSeconds", 15}}, {"win", "win"}, {},
         [stage = std::make_shared<int>(0)](SessionRoad& road, test::FakePlatformAccount& a) {
             const auto ledger = a.ledger();
             if (*stage != 0 || ledger.empty() || ledger.front().outcome) return;
             *stage = 1;
             const auto stop = road.press_at(STOP_AMBER);
             ASSERT_TRUE(stop) << "no Stop while the order was open";
             ASSERT_TRUE(wait_until([&] { return road.logged("trade_session_stop_requested") > 0; }, seconds(10)));
             std::this_thread::sleep_for(milliseconds(700));
             road.shot("stopping");
             for (int tries = 0; tries < 2 && !a.ledger().front().outcome; ++tries) {
                 road.click_at(*stop);
                 std::this_thread::sleep_for(milliseconds(1000));
             }
         },
         nullptr,
         Json{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "1"}, {"PAYOUT_ALERT_THRESHOLD", "80"}, {"TIME_PERIOD", "S15"}},
         [](const std::vector<test::FakeOrder>& ledger) {
             ASSERT_EQ(ledger.size(), 1u) << "an order of a second session";
         },
         [](SessionRoad& road) {
             const auto files = read_run_files(road.storage_root());
             EXPECT_EQ(files.events("session_started").size(), 1u) << "a second session started";
             EXPECT_EQ(files.events("session_ended").size(), files.events("session_started").size());
             if (files.summaries.is_object() && files.summaries.contains("sessions")) {
                 for (const auto& [id, summary] : files.summaries["sessions"].items()) {
                     EXPECT_NE(summary.value("session_state", std::string()), "active") << "session " << id;
                 }
             }
             // Never two workers: each worker's start comes after the previous one's end.
             int running = 0;
             int most = 0;
             for (const auto& event : road.events()) {
                 const std::string type = event.value("event_type", "");
                 if (type == "trade_loop_started") most = std::max(most, ++running);
                 if (type == "trade_loop_finished") --running;
             }
             EXPECT_EQ(most, 1) << "two trading workers at once";
             EXPECT_EQ(running, 0) << "a worker never ended";
         }},
    };
}

TEST_P(FaultRun, TheSessionEndsWithEveryOrderAccounted) {
    const FaultCase& c = GetParam();
    const Plan& plan = c.plan ? *c.plan : KELDA;
    open_road(std::string("fault_") + c.name, plan, 0, c.profile.is_null() ? KELDA_SHORT : c.profile, c.page_options,
              c.percentage_change_saved);
    case_questions_ = c.questions;
    account().script_outcomes(c.outcomes);
    if (c.before) c.before(account());
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    // A session that pauses for the user is stopped once it waits.
    auto paused = [this] { return journal_lines_with("trade_integrity_state", "paused_for_trade_reconciliation") > 0; };
    bool shot = false;
    ASSERT_NO_FATAL_FAILURE(run_to_stop(
        [&] {
            if (!paused()) return false;
            if (!shot) screenshot(*road, road->x().find_window(plan_.title), label_ + "_paused_for_reconciliation");
            shot = true;
            return true;
        },
        [&] {
            if (c.during) c.during(*this, account());
        }));
    if (c.after_stop) c.after_stop(*this);
    const auto counts = check();
    EXPECT_GE(counts.placed, 1);
    if (c.proves) c.proves(account().ledger());
    if (c.proves_in_files) c.proves_in_files(read_run_files(road->storage_root()), account().ledger());
    ASSERT_NO_FATAL_FAILURE(close_program());
}

INSTANTIATE_TEST_SUITE_P(Kelda, FaultRun, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The same faults on a Sova session, which asks its capital and chooses its pair itself.
std::vector<FaultCase> sova_fault_cases() {
    const Json sova{{"TARGET_PROFIT", "1"}, {"PAYOUT_ALERT_THRESHOLD", "80"}, {"TIME_PERIOD", "S3"}};
    std::vector<FaultCase> cases;
    for (FaultCase c : fault_cases()) {
        // Once the active pair pays under the threshold, Sova moves itself to a pair paying the
        // default payout (92 %), the broker's top offer: the offers move, another pair now pays it.
        if (std::string(c.name) != "PayoutBelowThreshold") continue;
        c.name = "SovaPayoutBelowThreshold";
        c.plan = &SOVA;
        c.profile = sova;
        c.during = [done = std::make_shared<bool>(false)](SessionRoad&, test::FakePlatformAccount& a) {
            const auto ledger = a.ledger();
            if (*done || ledger.size() != 1 || !ledger.front().outcome) return;
            *done = true;
            const std::string active = ledger.front().symbol;
            a.set_asset_payout(active == "GBPUSD" ? "EURUSD" : "GBPUSD", 92);
            a.set_asset_payout(active, 70);
        };
        c.proves = [](const std::vector<test::FakeOrder>& ledger) {
            ASSERT_GE(ledger.size(), 2u) << "no order after the payout fell";
            for (std::size_t i = 1; i < ledger.size(); ++i) {
                EXPECT_NE(ledger[i].symbol, ledger.front().symbol) << "order " << i << " on the pair paying 70 %";
                EXPECT_EQ(ledger[i].payout_percent, 92) << "order " << i;
            }
        };
        cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sova, FaultRun, ::testing::ValuesIn(sova_fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The browser dies with an order in flight: the program ends the session; at its next start the
// journal holds the order once as submitted, nothing twice, and the order is not placed again.
TEST_F(SessionRoad, BrowserKilledMidOrderIsNeitherLostNorPlacedAgain) {
    open_road("fault_BrowserKilledMidOrder", KELDA, 0, KELDA_SHORT);
    road->platform().account().script_outcomes({"win", "win", "win"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window("first"));
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_TRUE(wait_until([&] { return !road->platform().account().ledger().empty(); }, SESSION_LIMIT));
    road->kill_browsers();
    // The session ends, or holds the order it cannot prove paused for the user, who stops it.
    const auto paused = [&] { return journal_lines_with("trade_integrity_state", "paused_for_trade_reconciliation") > 0; };
    ASSERT_TRUE(wait_until(
        [&] {
            answer_questions();
            return journal_count("session_ended") >= 1 || !varnix->running() || paused();
        },
        seconds(120)))
        << "the session neither ended nor paused after its browser died; " << describe(road->events());
    if (varnix->running() && journal_count("session_ended") == 0) {
        ASSERT_NO_FATAL_FAILURE(press_stop());
    }
    screenshot(*road, road->x().find_window(plan_.title), label_ + "_after_browser_death");
    const auto lines_after_death = read_run_files(road->storage_root()).journal.size();
    // The user ends the program once the session's end is written out; it is started again.
    wait_for_summaries();
    if (varnix->running()) {
        ::kill(varnix->pid(), SIGTERM);
        ASSERT_TRUE(varnix->wait_for_exit(seconds(60))) << "varnix did not end on TERM";
    }
    road->kill_browsers();
    ASSERT_NO_FATAL_FAILURE(reach_trading_window("second"));
    std::this_thread::sleep_for(seconds(5));
    const auto files = read_run_files(road->storage_root());
    EXPECT_EQ(road->platform().account().ledger().size(), 1u) << "the order was placed again";
    EXPECT_EQ(files.events("trade_submitted").size(), 1u);
    EXPECT_GE(files.journal.size(), lines_after_death);
    std::set<std::string> lines;
    for (const auto& line : files.journal) EXPECT_TRUE(lines.insert(line.text).second) << "a line twice: " << line.text;
    check(CaseShape{/*outcomes_required=*/false});
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The program ended by TERM (as a desktop's log-out ends it) while a session waits for the user:
// alone, or a moment after the user's Stop while the session is still ending. The session's end is
// journalled, summarised and backed up, and its worker runs to its own end before the run ends.
struct TermCase {
    const char* name;
    bool stop_first;
    const char* stop_reason;
};

class TermRun : public SessionRoad, public ::testing::WithParamInterface<TermCase> {};

TEST_P(TermRun, TheSessionsEndIsKept) {
    const TermCase& c = GetParam();
    open_road(std::string("fault_") + c.name, KELDA, 0, KELDA_SHORT);
    road->platform().account().script_outcomes({"win", "win", "win"});
    // A win that proves nothing (money from outside lands with it, ten cents off every expected
    // balance): the session waits paused for the user, no order open.
    road->platform().account().credit_from_outside_at_next_settlement(0.10);
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_TRUE(wait_until(
        [&] {
            answer_questions();
            return journal_lines_with("trade_integrity_state", "paused_for_trade_reconciliation") > 0;
        },
        SESSION_LIMIT))
        << "the session never waited for the user";
    std::this_thread::sleep_for(milliseconds(1500));
    answer_questions();
    if (c.stop_first) {
        ASSERT_TRUE(press_control(*road, plan_.title, STOP_AMBER, [&] { return logged("trade_session_stop_requested") > 0; }))
            << describe(road->events());
    }
    ::kill(varnix->pid(), SIGTERM);
    const auto code = varnix->wait_for_exit(seconds(60));
    ASSERT_TRUE(code) << "varnix did not end on TERM";
    EXPECT_EQ(*code, 128 + SIGTERM);
    EXPECT_GT(logged("trade_loop_finished"), 0) << "the run ended under its trading worker";
    const auto files = read_run_files(road->storage_root());
    ASSERT_EQ(files.events("session_ended").size(), 1u) << "the session has no end";
    EXPECT_EQ(files.events("session_ended").front().value("stop_reason", ""), c.stop_reason);
    check(CaseShape{/*outcomes_required=*/false});
    EXPECT_EQ(road->platform().account().ledger().size(), 1u);
    EXPECT_TRUE(wait_until([&] { return road->browser_processes().empty(); }, seconds(10))) << "a browser left running";
}

INSTANTIATE_TEST_SUITE_P(Kelda, TermRun,
                         ::testing::Values(TermCase{"StopThenTermAtOnce", true, "interrupted"},
                                           TermCase{"TermWhileTheSessionWaits", false, "application_closed"}),
                         [](const ::testing::TestParamInfo<TermCase>& info) { return std::string(info.param.name); });

// The trading window closed by the user while an order is open: the program asks, shuts the
// session down and the order stays accounted. The order runs 30 s and the close comes once the
// window knows of it, so the question names the order however slow the machine: closed at the
// order's arrival on the platform, a loaded run met the plain question, whose Return left the
// order's own question unanswered (with 3-second orders, the session went on to its next order).
TEST_F(SessionRoad, WindowClosedDuringAnOrder) {
    Json profile = KELDA_SHORT;
    profile["TIME_PERIOD"] = "S30";
    open_road("fault_WindowClosedDuringAnOrder", KELDA, 0, profile, Json{{"durationSeconds", 30}});
    road->platform().account().script_outcomes({"win", "win", "win"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_TRUE(until_the_window_knows_an_order()) << describe(road->events());
    const auto trading = road->x().find_window(plan_.title);
    ASSERT_TRUE(trading);
    ASSERT_TRUE(close_and_exit_now(*road, *trading, "Close Trading Window", [&] { return close_answers() > 0; }))
        << "the close was not taken; " << describe(road->events());
    const auto launcher = road->x().wait_for_window(LAUNCHER, seconds(90));
    ASSERT_TRUE(launcher) << "the launcher is not back";
    EXPECT_TRUE(wait_until([&] { return journal_count("session_ended") >= 1; }, seconds(10)));
    std::this_thread::sleep_for(seconds(5));
    EXPECT_EQ(road->platform().account().ledger().size(), 1u) << "an order after the window closed";
    check(CaseShape{/*outcomes_required=*/false});
    ASSERT_TRUE(close_and_confirm(*road, *launcher, "Exit Varnix Launcher"));
    const auto code = varnix->wait_for_exit(seconds(60));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

// A journal whose last line a killed program tore, then a new session: the torn line stays one
// line, the next record reads back whole and the summaries agree.
TEST_F(SessionRoad, TornJournalLineThenANewSession) {
    open_road("fault_TornJournalLine", KELDA, 0, KELDA_SHORT);
    road->platform().account().script_outcomes({"win", "win", "win", "win", "win", "win"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window("first"));
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(run_to_stop());
    ASSERT_NO_FATAL_FAILURE(close_program());
    {
        std::ofstream journal(road->storage_root() / "Data" / "trade_journal.jsonl", std::ios::app | std::ios::binary);
        journal << R"({"journal_event": "cycle_completed", "outcome": "wi)";
    }
    ASSERT_NO_FATAL_FAILURE(reach_trading_window("second"));
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(run_to_stop());
    const auto files = read_run_files(road->storage_root());
    EXPECT_EQ(files.events("session_ended").size(), 2u);
    check(CaseShape{true, /*torn_lines_made=*/1});
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// A custom time of 01:30:00 where the page offers only H1 and H2: the window's start check
// accepts it (its table has H2), so the order goes out with 5400 s set through the page's manual
// rows, or the user is told. A 90-minute order is not awaited: the user closes the window with it
// open, and it is journalled once, unproven, and not placed again.
TEST_F(SessionRoad, CustomTimeOfNinetyMinutesWithOnlyH1AndH2) {
    Json profile = KELDA_SHORT;
    profile["CUSTOM_TIME_ENABLED"] = true;
    profile["CUSTOM_TIME_HOURS"] = "01";
    profile["CUSTOM_TIME_MINUTES"] = "30";
    profile["CUSTOM_TIME_SECONDS"] = "00";
    const Json frames = Json::array({Json{{"label", "H1"}, {"seconds", 3600}}, Json{{"label", "H2"}, {"seconds", 7200}}});
    open_road("fault_CustomTimeWithOnlyH1AndH2", KELDA, 0, profile, Json{{"timeframes", frames}});
    road->platform().account().script_outcomes({"win", "win", "win"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    const std::string unavailable = "Custom Time Unavailable (VNX-014)";
    ASSERT_TRUE(wait_until(
        [&] { return !road->platform().account().ledger().empty() || road->x().find_window(unavailable).has_value(); },
        SESSION_LIMIT))
        << "neither an order nor a notice";
    if (const auto notice = road->x().find_window(unavailable)) {
        screenshot(*road, notice, label_ + "_unavailable");
        road->x().request_close(*notice);
        ASSERT_NO_FATAL_FAILURE(run_to_stop());
        check();
        ASSERT_NO_FATAL_FAILURE(close_program());
        return;
    }
    const auto order = road->platform().account().ledger().front();
    EXPECT_EQ(order.expiry_seconds, 5400) << order.expiry;
    EXPECT_EQ(order.expiry, "01:30:00");
    screenshot(*road, road->x().find_window(plan_.title), label_ + "_mid_trade");
    ASSERT_TRUE(until_the_window_knows_an_order()) << describe(road->events());
    ASSERT_NO_FATAL_FAILURE(close_program(/*exit_now=*/true));
    EXPECT_EQ(road->platform().account().ledger().size(), 1u) << "an order after the window closed";
    // The terminal says so in one line: how many orders were open, and that their results are not recorded.
    std::ifstream terminal(road->work_dir() / "varnix.log", std::ios::binary);
    const std::string said((std::istreambuf_iterator<char>(terminal)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("[VARNIX] OPEN ORDER | 1 order was still open when the session ended; its result is not "
                        "recorded yet (looked for on the Closed list when a trading window next opens)."),
              std::string::npos)
        << "no line for the open order on the terminal";
    const auto files = read_run_files(road->storage_root());
    EXPECT_EQ(files.events("trade_submitted").size(), 1u);
    EXPECT_EQ(files.events("session_ended").size(), 1u);
    check(CaseShape{/*outcomes_required=*/false});
}

// No network at start-up: the check fails before any browser starts, the user is told, and
// nothing reaches the platform.
// The page shows its balance "10.000" (a decimal comma, whole amounts without cents) and nothing
// yet has told its decimal mark: ten or ten thousand is not guessed. The session's start reads the
// balance again, places nothing and ends; once the balance shows its cents ("9.998,16") the next
// session reads every balance right and trades to its target.
TEST_F(SessionRoad, AWholeBalanceWithAnUnknownDecimalMarkIsNotGuessed) {
    open_road("fault_WholeBalanceWithAnUnknownDecimalMark", KELDA, 0, KELDA_SHORT,
              Json{{"moneyFormat", {{"decimal", ","}, {"group", "."}, {"wholeWithoutCents", true}}}});
    test::FakePlatformAccount& account = road->platform().account();
    account.set_balance(10000);
    account.script_outcomes({"win", "win", "win"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(run_to_stop());
    EXPECT_TRUE(account.ledger().empty()) << "an order went out on a balance the program could not read";
    EXPECT_GE(logged("trade_setup_aborted"), 1) << describe(road->events());
    EXPECT_EQ(logged("trade_session_stop_cause"), 1) << describe(road->events());
    // The user is told why, on screen and in the terminal, with what the page showed; the session
    // has its start and end lines, and its record names the page it ran on.
    EXPECT_NE(std::find(answered_.begin(), answered_.end(), "Session status"), answered_.end())
        << "no notice on screen for the session that placed nothing";
    {
        std::ifstream terminal(road->work_dir() / "varnix.log", std::ios::binary);
        const std::string said((std::istreambuf_iterator<char>(terminal)), std::istreambuf_iterator<char>());
        EXPECT_NE(said.find("[VARNIX] SESSION STARTED"), std::string::npos) << said;
        EXPECT_NE(said.find("[VARNIX] SESSION ENDED"), std::string::npos) << said;
        EXPECT_NE(said.find("Stop: Interrupted (start balance unreadable)"), std::string::npos) << said;
        EXPECT_NE(said.find("[VARNIX] NO ORDER | The account balance on the page reads \"10.000\", which Varnix "
                            "cannot read as one amount (it could mean 10 or 10000"),
                  std::string::npos)
            << said;
    }
    {
        // The session's end record: what stopped it, and the demo page it ran on.
        std::ifstream in(road->storage_root() / "Data" / "trade_journal.jsonl", std::ios::binary);
        std::optional<Json> ended;
        for (std::string line; std::getline(in, line);) {
            const Json record = Json::parse(line, nullptr, false);
            if (record.is_object() && record.value("journal_event", "") == "session_ended") ended = record;
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->value("stop_reason", ""), "interrupted");
        EXPECT_EQ(ended->value("bot_type", ""), "demo");
    }

    account.set_balance(DECIMAL_COMMA_START);
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_NO_FATAL_FAILURE(run_to_stop());
    const auto counts = check();
    EXPECT_GE(counts.placed, 1) << "the second session placed no order";
    const auto readings = journalled_balance_readings(read_run_files(road->storage_root()), DECIMAL_COMMA_START,
                                                      account.ledger());
    EXPECT_TRUE(readings.misread.empty()) << ::testing::PrintToString(readings.misread);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

TEST_F(SessionRoad, NetworkProbeFailingAtStartUp) {
    open_road("fault_NetworkProbeFailing", KELDA, 0, KELDA_SHORT);
    std::string reason;
    ASSERT_TRUE(set_resolver_reachable(false, &reason)) << reason;
    varnix = road->start_varnix("varnix");
    ASSERT_NO_FATAL_FAILURE(press_plan(*road, KELDA.colour));
    std::optional<std::string> told;
    wait_until(
        [&] {
            for (const auto& title : road->x().window_titles())
                if (title == "Connection Problem" || title == "Request Interrupted") told = title;
            return told.has_value();
        },
        seconds(90));
    ASSERT_TRUE(told) << "no connection notice; " << describe(road->events());
    EXPECT_TRUE(road->browser_processes().empty()) << "a browser started without a network";
    screenshot(*road, road->x().find_window(*told), label_ + "_notice");
    EXPECT_EQ(road->platform().http().request_count(test::FakePlatformServer::TRADE_PATH), 0);
    EXPECT_TRUE(road->platform().account().ledger().empty());
    ASSERT_TRUE(set_resolver_reachable(true, &reason)) << reason;
    // The message dialog's OK.
    EXPECT_TRUE(answer_question(*road, Question{told->c_str(), 0x111827, 0.5}, seconds(5)));
    EXPECT_TRUE(road->wait_for_event("startup_failed", seconds(30))) << describe(road->events());
    EXPECT_FALSE(road->x().find_window(KELDA.title));
    if (const auto launcher = road->x().wait_for_window(LAUNCHER, seconds(30))) {
        road->x().request_close(*launcher);
        answer_with_return(*road, "Exit Varnix Launcher");
    }
    EXPECT_TRUE(varnix->wait_for_exit(seconds(60)));
}

}  // namespace
}  // namespace varnix::e2e

// The soak program (soak_road.cpp) builds these cases with a main of its own.
#ifndef VARNIX_SOAK_PROGRAM
VARNIX_E2E_ISOLATED_MAIN()
#endif
