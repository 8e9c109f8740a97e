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
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_test.hpp"
#include "tests/e2e/session_checks.hpp"

namespace varnix::e2e {
namespace {

constexpr auto BROWSER_LIMIT = seconds(120);
constexpr auto SESSION_LIMIT = seconds(240);
// Stop to "session_ended" when Stop came with an order open: its expiry, settlement and the end.
constexpr auto STOP_SETTLE_LIMIT = seconds(60);

constexpr unsigned START_GREEN = 0x15803D;
constexpr unsigned STOP_AMBER = 0xF59E0B;
constexpr unsigned RESUME_BLUE = 0xBFDBFE;

struct Plan {
    const char* key;
    unsigned colour;  // its launcher button
    const char* title;
};
const Plan SOVA{"sova", 0x0F6B86, "Varnix Sova"};
const Plan KELDA{"kelda", 0x0069d7, "Varnix Kelda"};
const Plan ZIMRA{"zimra", 0xB91C1C, "Varnix Zimra"};

const char* const STYLES[] = {"Oscillate", "Slide"};

// The page's time frames with 3-second orders among them.
Json short_timeframes() {
    Json frames = Json::array();
    for (const auto& [label, seconds] : std::vector<std::pair<const char*, int>>{
             {"S3", 3}, {"S15", 15}, {"S30", 30}, {"M1", 60}, {"M3", 180}, {"M5", 300}, {"M30", 1800}, {"H1", 3600}}) {
        frames.push_back(Json{{"label", label}, {"seconds", seconds}});
    }
    return frames;
}

// The trading-window settings as the program saves them: one profile per trade style.
void write_saved_settings(const Road& road, const Plan& plan, int style, Json profile) {
    profile["BOT_PLAN"] = plan.key;
    Json record{{"BOT_PLAN", plan.key},
                {"SELECTED_TRADE_STYLE", style},
                {"STYLE_PROFILES", Json{{"Oscillate", profile}, {"Slide", profile}}},
                {"PERCENTAGE_CHANGE_ENABLED", true}};
    Json document = record;
    document["PLAN_SETTINGS"] = Json{{plan.key, record}};
    std::filesystem::create_directories(road.storage_root() / "Config");
    std::ofstream(road.storage_root() / "Config" / "trade_plan_settings.json") << document.dump(2);
}

void screenshot(Road& road, const std::optional<WindowBox>& window, const std::string& name) {
    if (window) save_screenshot(road, window, VARNIX_E2E_SCREENSHOT_DIR, name);
}

// A click on the control of colour `rgb` in the window, again until `done` (a click that lands
// while the window is still being drawn is lost).
bool press_control(Road& road, const std::string& title, unsigned rgb, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto window = road.x().wait_for_window(title, seconds(10));
        if (!window) return false;
        std::optional<std::pair<int, int>> control;
        if (!wait_until([&] { return (control = road.x().find_colour(*window, rgb)).has_value(); }, seconds(10))) {
            return false;
        }
        road.x().click(control->first, control->second);
        if (wait_until(done, seconds(5))) return true;
    }
    return false;
}

// Windows the program may show while a session runs, and the user's answer: a click on the
// button that goes on (its colour, else its place: the plain buttons of these windows sit at
// their foot, 24 px up, at that share of the width).
struct Question {
    const char* title;
    std::optional<unsigned> colour;
    double x_share;
    int foot = 24;  // px from the window's foot to the button's middle
};
const Question SESSION_QUESTIONS[] = {
    {"Note", std::nullopt, 0.25},                 // OK, left of Cancel
    {"Trading Paused", std::nullopt, 0.5},        // OK
    {"Percentage Changed", std::nullopt, 0.5, 40},  // Submit, the first choice ticked
    {"Changing Asset", std::nullopt, 0.25},       // Continue, left of Cancel
    {"Session Result", 0x3C435E, 0.5},            // OK
    {"Session status", 0x3C435E, 0.5},
    {"Trade Status", 0x3C435E, 0.5},
    {"Trade reconciliation paused", 0x555555, 0.5},  // Close; it stays on top of the window's controls
};

bool answer_question(Road& road, const Question& question, milliseconds limit) {
    const auto window = road.x().wait_for_window(question.title, limit);
    if (!window) return false;
    std::this_thread::sleep_for(milliseconds(300));
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto now = road.x().find_window(question.title);
        if (!now) return true;
        std::pair<int, int> at{now->x + static_cast<int>(now->width * question.x_share),
                               now->y + now->height - question.foot};
        if (question.colour) {
            if (const auto control = road.x().find_colour(*now, *question.colour)) at = *control;
        }
        road.x().click(at.first, at.second);
        if (road.x().wait_until_gone(question.title, seconds(2))) return true;
    }
    return false;
}

class SessionRoad : public ::testing::Test {
public:
    // Events of that type in the operational log so far.
    int logged(const std::string& event_type) const {
        const auto events = road->events();
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Json& event) {
            return event.value("event_type", "") == event_type;
        }));
    }

    // One click on the trading window's control of that colour (a second one could undo it, as
    // on Pause/Resume), then until `done`.
    bool press_once(unsigned colour, const std::function<bool()>& done, milliseconds limit) {
        const auto window = road->x().wait_for_window(plan_.title, seconds(10));
        if (!window) return false;
        std::optional<std::pair<int, int>> control;
        if (!wait_until([&] { return (control = road->x().find_colour(*window, colour)).has_value(); }, seconds(10))) {
            return false;
        }
        road->x().click(control->first, control->second);
        return wait_until(done, limit);
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(g_isolated) << "the road needs a private network for its connectivity check: " << g_isolation_reason;
    }
    void TearDown() override {
        if (varnix) varnix->kill_now();
        if (road) road->kill_browsers();
    }

    // A fake platform with a live market and 3-second orders, the saved settings, the program.
    void open_road(const std::string& name, const Plan& plan, int style, const Json& profile,
                   const Json& page_options = Json::object()) {
        plan_ = plan;
        label_ = name;
        road = std::make_unique<Road>(name, /*sign_in_required=*/false);
        road->platform().set_live_market(true);
        // The market's payout stays where the page starts it: a payout that moves between the
        // program's read and its press is a case of its own (the journalled profit then is the
        // read payout's, not the balance's).
        // The page keeps the sessions' 3-second expiry across a reload, as the broker's page keeps
        // the trader's panel (a reload that reset it makes a resubmission pause, by design).
        Json options{{"timeframes", short_timeframes()}, {"feedSettings", Json{{"market", false}}}, {"durationSeconds", 3}};
        for (const auto& [key, value] : page_options.items()) options[key] = value;
        road->platform().set_page_options(options);
        write_skip_instructions(*road);
        write_saved_settings(*road, plan, style, profile);
        probe = std::make_unique<WindowProbe>(road->display());
    }

    // From the program's start to its trading window.
    void reach_trading_window(const std::string& run = "varnix") {
        varnix = road->start_varnix(run);
        ASSERT_NO_FATAL_FAILURE(press_plan(*road, plan_.colour));
        ASSERT_TRUE(road->wait_for_event("startup_completed", BROWSER_LIMIT)) << describe(road->events());
        ASSERT_TRUE(road->x().wait_for_window(plan_.title, seconds(20))) << "no trading window";
    }

    // Lines of the journal that hold `"key": "value"` as the journal writes it (sorted keys, one
    // space after the colon): a look cheap enough to repeat while the program runs.
    int journal_lines_with(const std::string& key, const std::string& value) const {
        std::ifstream in(road->storage_root() / "Data" / "trade_journal.jsonl", std::ios::binary);
        const std::string mark = "\"" + key + "\": \"" + value + "\"";
        int count = 0;
        std::string line;
        while (std::getline(in, line)) count += line.find(mark) != std::string::npos ? 1 : 0;
        return count;
    }
    int journal_count(const std::string& event) const { return journal_lines_with("journal_event", event); }

    // A press on the trading window's control of that colour, answering what it asks, until the
    // journal holds one more `event`.
    bool press_until_journalled(unsigned colour, const std::string& event) {
        const int before = journal_count(event);
        return press_control(*road, plan_.title, colour, [&] {
            answer_questions();
            return journal_count(event) > before;
        });
    }

    void press_start() {
        ASSERT_TRUE(press_until_journalled(START_GREEN, "session_started"))
            << "Start Session began no session; " << describe(road->events());
    }

    // A Stop that landed is told by its request in the log; with an order open the session then
    // ends only once that order has settled, which can take longer than a click's wait.
    void press_stop() {
        const auto stop_requests = [&] {
            int count = 0;
            for (const auto& event : road->events()) count += event.value("event_type", "") == "trade_session_stop_requested";
            return count;
        };
        const int ended_before = journal_count("session_ended");
        const int requested_before = stop_requests();
        ASSERT_TRUE(press_control(*road, plan_.title, STOP_AMBER, [&] {
            answer_questions();
            return journal_count("session_ended") > ended_before || stop_requests() > requested_before;
        })) << "Stop was not taken; " << describe(road->events());
        ASSERT_TRUE(wait_until(
            [&] {
                answer_questions();
                return journal_count("session_ended") > ended_before;
            },
            STOP_SETTLE_LIMIT))
            << "Stop ended no session; " << describe(road->events());
    }

    // Answers every question the program shows now.
    void answer_questions() {
        for (const Question& question : SESSION_QUESTIONS) {
            if (road->x().find_window(question.title)) {
                answered_.push_back(question.title);
                screenshot(*road, road->x().find_window(question.title), label_ + "_question_" + std::to_string(answered_.size()));
                EXPECT_TRUE(answer_question(*road, question, milliseconds(0))) << question.title << " stayed open";
            }
        }
    }

    // Until the session ends (answering what it asks), or `stop_when` answers true and Stop is
    // pressed; `during` sees the ledger on every look, to inject a fault at its moment.
    void run_to_stop(const std::function<bool()>& stop_when = {}, const std::function<void()>& during = {}) {
        const int ended_before = journal_count("session_ended");
        bool mid_trade_shot = false;
        const bool ended = wait_until(
            [&] {
                // Looks a few times a second: the program under test needs the machine more.
                std::this_thread::sleep_for(milliseconds(200));
                if (during) during();
                answer_questions();
                const auto ledger = road->platform().account().ledger();
                if (!mid_trade_shot && !ledger.empty() && !ledger.back().outcome) {
                    screenshot(*road, road->x().find_window(plan_.title), label_ + "_mid_trade");
                    mid_trade_shot = true;
                }
                if (journal_count("session_ended") > ended_before) return true;
                if (stop_when && stop_when()) {
                    screenshot(*road, road->x().find_window(plan_.title), label_ + "_before_stop");
                    press_stop();
                    return true;
                }
                return false;
            },
            SESSION_LIMIT);
        ASSERT_TRUE(ended) << "the session did not reach its stop; ledger " << road->platform().account().ledger_json().dump();
        std::this_thread::sleep_for(milliseconds(1500));
        answer_questions();
        screenshot(*road, road->x().find_window(plan_.title), label_ + "_end");
    }

    // The trading window's close and its question, then the launcher's: the program ends.
    void close_program() {
        answer_questions();
        const auto trading = road->x().wait_for_window(plan_.title, seconds(10));
        ASSERT_TRUE(trading) << "the trading window is gone";
        ASSERT_TRUE(close_and_confirm(*road, *trading, "Exit Varnix")) << "no exit question";
        const auto launcher = road->x().wait_for_window(LAUNCHER, seconds(60));
        ASSERT_TRUE(launcher) << "the launcher is not back";
        ASSERT_TRUE(close_and_confirm(*road, *launcher, "Exit Varnix Launcher")) << "no launcher exit question";
        const auto code = varnix->wait_for_exit(seconds(60));
        ASSERT_TRUE(code) << "varnix did not end";
        EXPECT_EQ(*code, 0);
    }

    // Until every session's summary counts its journal records and each ended session is backed
    // up: the summary and the backup follow the session's last record, seconds later.
    void wait_for_summaries() {
        wait_until(
            [&] {
                const auto files = read_run_files(road->storage_root());
                std::map<std::string, int> records;
                for (const auto& record : files.records()) ++records[record.value("trade_session_id", std::string())];
                if (!files.summaries.is_object() || !files.summaries.contains("sessions")) return false;
                for (const auto& [session, summary] : files.summaries["sessions"].items()) {
                    if (summary.value("record_count", -1) != records[session]) return false;
                    if (summary.value("session_state", std::string()) != "ended") continue;
                    // The backup follows the summary.
                    std::ifstream in(road->storage_root() / "Data" / "Backups" / ("session-" + session + ".json"));
                    const auto backup = Json::parse(in, nullptr, false);
                    if (backup.is_discarded() || !backup.contains("records") ||
                        backup["records"].size() != static_cast<std::size_t>(records[session])) {
                        return false;
                    }
                }
                return true;
            },
            seconds(20));
    }

    // The checks of every case and the run's summary line.
    RunCounts check(const CaseShape& shape = {}) {
        wait_for_summaries();
        const auto files = read_run_files(road->storage_root());
        const auto windows = probe->figures();
        const auto counts = check_every_case(files, road->platform().account().ledger(), windows, shape);
        print_summary_line(label_, counts, windows);
        print_cycle_overheads(label_, files);
        return counts;
    }

    // No order for `quiet` after at least `orders` orders: the session waits for the user.
    std::function<bool()> settled_after(std::size_t orders, milliseconds quiet = milliseconds(8000)) {
        return [this, orders, quiet] {
            const auto ledger = road->platform().account().ledger();
            if (ledger.size() < orders || !ledger.back().outcome) return false;
            return test::FakePlatformAccount::now_ms() - *ledger.back().settled_at_ms > quiet.count();
        };
    }

    std::unique_ptr<Road> road;
    std::unique_ptr<ChildProcess> varnix;
    std::unique_ptr<WindowProbe> probe;
    std::vector<std::string> answered_;
    Plan plan_ = KELDA;
    std::string label_;
};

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
        {"PayoutBelowThreshold", Json::object(), {"win", "win", "win", "win"}, {},
         [stage = std::make_shared<int>(0)](SessionRoad& road, test::FakePlatformAccount& a) {
             const auto ledger = a.ledger();
             if (*stage == 0 && ledger.size() == 1 && ledger.front().outcome) {
                 *stage = 1;
                 a.set_asset_payout(ledger.front().symbol, 70);
             } else if (*stage == 1 && road.logged("manual_asset_change_requested") > 0) {
                 *stage = 2;
                 a.choose_asset(ledger.front().symbol == "GBPUSD" ? "EURUSD" : "GBPUSD");
                 std::this_thread::sleep_for(milliseconds(1000));
                 const int synced = road.logged("payout_gate_qualified");
                 EXPECT_TRUE(road.press_once(RESUME_BLUE, [&] { return road.logged("payout_gate_qualified") > synced; },
                                             seconds(30)))
                     << "Resume after the pair changed did not take the session on";
             }
         },
         nullptr, nullptr,
         [](const std::vector<test::FakeOrder>& ledger) {
             ASSERT_GE(ledger.size(), 2u) << "no order after the payout fell";
             for (std::size_t i = 1; i < ledger.size(); ++i) {
                 EXPECT_NE(ledger[i].symbol, ledger.front().symbol) << "order " << i << " on the pair paying 70 %";
             }
         }},
        // The first order's payout moves a point between the program's read and its press: the
        // page settles that order at the payout it took, a cent under the projection.
        {"PayoutMovedAtThePress", Json::object(), {"win", "win", "win"},
         [](test::FakePlatformAccount& a) { a.move_payout_at_next_press(91); }, {}},
        // Ten points less at the press: the balance is ten cents off every expectation, which
        // proves nothing; the order is not accounted, and the session pauses for the user.
        {"PayoutMovedFarAtThePress", Json::object(), {"win", "win", "win"},
         [](test::FakePlatformAccount& a) { a.move_payout_at_next_press(82); }, {}},
        // The user refreshes the page while the first order is open.
        {"PageRefreshedInFlight", Json::object(), {"win", "win", "win"}, {},
         on_first_open_order([](test::FakePlatformAccount& a) { a.request_page_reload(); })},
    };
}

TEST_P(FaultRun, TheSessionEndsWithEveryOrderAccounted) {
    const FaultCase& c = GetParam();
    const Plan& plan = c.plan ? *c.plan : KELDA;
    open_road(std::string("fault_") + c.name, plan, 0, c.profile.is_null() ? KELDA_SHORT : c.profile, c.page_options);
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
    const auto counts = check();
    EXPECT_GE(counts.placed, 1);
    if (c.proves) c.proves(account().ledger());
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
    // A win that proves nothing: the session waits paused for the user, no order open.
    road->platform().account().move_payout_at_next_press(82);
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
// session down and the order stays accounted.
TEST_F(SessionRoad, WindowClosedDuringAnOrder) {
    open_road("fault_WindowClosedDuringAnOrder", KELDA, 0, KELDA_SHORT);
    road->platform().account().script_outcomes({"win", "win", "win"});
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_TRUE(wait_until([&] { return !road->platform().account().ledger().empty(); }, SESSION_LIMIT));
    const auto trading = road->x().find_window(plan_.title);
    ASSERT_TRUE(trading);
    ASSERT_TRUE(close_and_confirm(*road, *trading, "Exit Varnix")) << "no exit question";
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
    std::this_thread::sleep_for(seconds(2));
    ASSERT_NO_FATAL_FAILURE(close_program());
    EXPECT_EQ(road->platform().account().ledger().size(), 1u) << "an order after the window closed";
    const auto files = read_run_files(road->storage_root());
    EXPECT_EQ(files.events("trade_submitted").size(), 1u);
    EXPECT_EQ(files.events("session_ended").size(), 1u);
    check(CaseShape{/*outcomes_required=*/false});
}

// No network at start-up: the check fails before any browser starts, the user is told, and
// nothing reaches the platform.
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
