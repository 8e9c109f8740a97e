// The trading-session road the whole-road session cases share: a fake platform with a live market
// and 3-second orders, the user's saved settings, the real program reached through its launcher,
// and the person's steps of a session (Start, the questions answered, Stop) with the checks of
// every case afterwards. Each case file of varnix_session_road_tests includes it.
//
// Not thread-safe: one test thread drives a road.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_test.hpp"
#include "tests/e2e/session_checks.hpp"

namespace varnix::e2e {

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
inline Json short_timeframes() {
    Json frames = Json::array();
    for (const auto& [label, seconds] : std::vector<std::pair<const char*, int>>{
             {"S3", 3}, {"S15", 15}, {"S30", 30}, {"M1", 60}, {"M3", 180}, {"M5", 300}, {"M30", 1800}, {"H1", 3600}}) {
        frames.push_back(Json{{"label", label}, {"seconds", seconds}});
    }
    return frames;
}

// The trading-window settings as the program saves them: one profile per trade style.
inline void write_saved_settings(const Road& road, const Plan& plan, int style, Json profile,
                                 bool percentage_change_enabled = true) {
    profile["BOT_PLAN"] = plan.key;
    Json record{{"BOT_PLAN", plan.key},
                {"SELECTED_TRADE_STYLE", style},
                {"STYLE_PROFILES", Json{{"Oscillate", profile}, {"Slide", profile}}},
                {"PERCENTAGE_CHANGE_ENABLED", percentage_change_enabled}};
    Json document = record;
    document["PLAN_SETTINGS"] = Json{{plan.key, record}};
    std::filesystem::create_directories(road.storage_root() / "Config");
    std::ofstream(road.storage_root() / "Config" / "trade_plan_settings.json") << document.dump(2);
}

inline void screenshot(Road& road, const std::optional<WindowBox>& window, const std::string& name) {
    if (window) save_screenshot(road, window, VARNIX_E2E_SCREENSHOT_DIR, name);
}

// A click on the control of colour `rgb` in the window, again until `done` (a click that lands
// while the window is still being drawn is lost).
inline bool press_control(Road& road, const std::string& title, unsigned rgb, const std::function<bool()>& done) {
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
    // A choice clicked before the button (its share of the width, px from the window's top); the
    // answer is taken once the window is gone or `opens` (the question it asks next) shows.
    std::optional<std::pair<double, int>> choice = std::nullopt;
    const char* opens = nullptr;
};
const Question SESSION_QUESTIONS[] = {
    {"Note", std::nullopt, 0.25},                 // OK, left of Cancel
    {"Trading Paused", std::nullopt, 0.5},        // OK
    {"Trading Stopped", std::nullopt, 0.5},       // OK: the martingale limit's action Stop
    {"Percentage Changed", std::nullopt, 0.5, 40},  // Submit, the choice ticked (the first till one is answered)
    {"Changing Asset", std::nullopt, 0.25},       // Continue, left of Cancel
    {"Session Result", 0x3C435E, 0.5},            // OK
    {"Session status", 0x3C435E, 0.5},
    {"Trade Status", 0x3C435E, 0.5},
    {"Trade reconciliation paused", 0x555555, 0.5},  // Close; it stands beside the window
};

// "Continue Trading on This Asset" (the third choice of "Percentage Changed"), then Submit.
const Question CONTINUE_AT_THE_PAYOUT_QUESTION{"Percentage Changed", std::nullopt, 0.5, 40, std::pair{0.15, 164}};
// "Stop Trading" (the fourth), then Submit.
const Question STOP_AT_THE_PAYOUT_QUESTION{"Percentage Changed", std::nullopt, 0.5, 40, std::pair{0.15, 187}};

// Notices that say what the user is to do while the session waits for them; read, then OK (Return).
const char* const SESSION_NOTICES[] = {"Change the Currency Pair", "Currency Pair Unchanged"};

inline bool answer_question(Road& road, const Question& question, milliseconds limit) {
    const auto window = road.x().wait_for_window(question.title, limit);
    if (!window) return false;
    std::this_thread::sleep_for(milliseconds(300));
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto now = road.x().find_window(question.title);
        if (!now) return true;
        if (question.choice) {
            road.x().click(now->x + static_cast<int>(now->width * question.choice->first), now->y + question.choice->second);
            std::this_thread::sleep_for(milliseconds(200));
        }
        std::pair<int, int> at{now->x + static_cast<int>(now->width * question.x_share),
                               now->y + now->height - question.foot};
        if (question.colour) {
            if (const auto control = road.x().find_colour(*now, *question.colour)) at = *control;
        }
        road.x().click(at.first, at.second);
        if (wait_until([&] { return !road.x().find_window(question.title) ||
                                    (question.opens && road.x().find_window(question.opens)); },
                       seconds(2))) {
            return true;
        }
    }
    return false;
}

class SessionRoad : public ::testing::Test {
public:
    // The events of that type in the operational log so far, in order.
    std::vector<Json> events_of(const std::string& event_type) const {
        std::vector<Json> found;
        for (const auto& event : road->events()) {
            if (event.value("event_type", "") == event_type) found.push_back(event);
        }
        return found;
    }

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

    // Where one click on the trading window's control of that colour landed (nothing: no such
    // control), and a later click of the user's at a point of the screen.
    std::optional<std::pair<int, int>> press_at(unsigned colour) {
        const auto window = road->x().wait_for_window(plan_.title, seconds(10));
        if (!window) return std::nullopt;
        std::optional<std::pair<int, int>> control;
        if (!wait_until([&] { return (control = road->x().find_colour(*window, colour)).has_value(); }, seconds(10))) {
            return std::nullopt;
        }
        road->x().click(control->first, control->second);
        return control;
    }
    void click_at(const std::pair<int, int>& point) { road->x().click(point.first, point.second); }
    // The trading window's picture now, as <case>_<name>.png.
    void shot(const std::string& name) { screenshot(*road, road->x().find_window(plan_.title), label_ + "_" + name); }
    // The user's close of the window of that title, once it shows (false: it never showed or stayed).
    bool close_window(const std::string& title, milliseconds limit) {
        const auto window = road->x().wait_for_window(title, limit);
        if (!window) {
            std::string shown;
            for (const auto& name : road->x().window_titles()) shown += "\"" + name + "\" ";
            ADD_FAILURE() << "no window \"" << title << "\"; shown: " << shown;
            return false;
        }
        screenshot(*road, window, label_ + "_notice");
        // Its OK: Return on the default button, else a click on it (bottom right).
        if (answer_with_return(*road, title, seconds(5))) return true;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto now = road->x().find_window(title);
            if (!now) return true;
            road->x().click(now->x + static_cast<int>(now->width * 0.88), now->y + now->height - 28);
            if (road->x().wait_until_gone(title, seconds(2))) return true;
        }
        return false;
    }
    std::filesystem::path storage_root() const { return road->storage_root(); }
    std::vector<Json> events() const { return road->events(); }
    // What the program wrote to the terminal so far.
    std::string terminal() const {
        std::ifstream in(road->work_dir() / "varnix.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The payout question does not come back for a few seconds after the session's end.
    void expect_no_question_after_the_end() {
        bool asked_again = false;
        wait_until(
            [&] {
                asked_again = asked_again || road->x().find_window("Percentage Changed").has_value();
                return asked_again;
            },
            seconds(6));
        EXPECT_FALSE(asked_again) << "the payout question came back after the session's end";
    }
    // Whether the road answered (or closed) a window of that title so far.
    bool was_answered(const std::string& title) const {
        return std::find(answered_.begin(), answered_.end(), title) != answered_.end();
    }
    // The notices on screen now, each read (a picture) and closed with its OK; their titles.
    std::vector<std::string> answer_notices() {
        std::vector<std::string> closed;
        for (const char* title : SESSION_NOTICES) {
            if (!road->x().find_window(title)) continue;
            answered_.push_back(title);
            screenshot(*road, road->x().find_window(title), label_ + "_notice_" + std::to_string(answered_.size()));
            const bool answered = answer_with_return(*road, title, milliseconds(0));
            EXPECT_TRUE(answered || !road->x().find_window(title)) << title << " stayed open";
            closed.emplace_back(title);
        }
        return closed;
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
                   const Json& page_options = Json::object(), bool percentage_change_saved = true) {
        plan_ = plan;
        label_ = name;
        road = std::make_unique<Road>(name, /*sign_in_required=*/false);
        road->platform().set_live_market(true);
        // The market's payout stays where the page starts it: a payout that moves between the
        // program's read and its press is a case of its own (the journalled profit then is the
        // read payout's, not the balance's).
        // The page keeps the sessions' 3-second expiry across a reload, as the broker's page keeps
        // the trader's panel (a reload that reset it makes a resubmission pause, by design); the
        // page-default roads serve its own minute instead, which every load then shows.
        Json options{{"timeframes", short_timeframes()}, {"feedSettings", Json{{"market", false}}}, {"durationSeconds", 3}};
        for (const auto& [key, value] : page_options.items()) options[key] = value;
        road->platform().set_page_options(options);
        write_skip_instructions(*road);
        write_saved_settings(*road, plan, style, profile, percentage_change_saved);
        probe = std::make_unique<WindowProbe>(road->display());
    }

    // From the program's start (with `environment` added to its own) to its trading window.
    void reach_trading_window(const std::string& run = "varnix",
                              const std::map<std::string, std::string>& environment = {}) {
        varnix = road->start_varnix(run, environment);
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
        std::vector<Question> questions(std::begin(SESSION_QUESTIONS), std::end(SESSION_QUESTIONS));
        questions.insert(questions.end(), case_questions_.begin(), case_questions_.end());
        for (const Question& question : questions) {
            if (const auto shown = road->x().find_window(question.title)) {
                answered_.push_back(question.title);
                if (question.colour == 0x3C435E) {
                    // A session's end: its blue header shows on the screen, in front of the trading window.
                    std::this_thread::sleep_for(milliseconds(300));
                    EXPECT_TRUE(road->x().find_colour(*shown, 0x3099F5)) << question.title << " is not in front";
                }
                screenshot(*road, road->x().find_window(question.title), label_ + "_question_" + std::to_string(answered_.size()));
                // A notice the program withdraws itself (as the pause's at Stop) may go between
                // the look above and the click: gone is not open.
                const bool answered = answer_question(*road, question, milliseconds(0));
                EXPECT_TRUE(answered || !road->x().find_window(question.title)) << question.title << " stayed open";
            }
        }
        answer_notices();
    }

    // Until the session ends (answering what it asks), or `stop_when` answers true and Stop is
    // pressed; `during` sees the ledger on every look, to inject a fault at its moment.
    void run_to_stop(const std::function<bool()>& stop_when = {}, const std::function<void()>& during = {},
                     milliseconds limit = SESSION_LIMIT) {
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
            limit);
        ASSERT_TRUE(ended) << "the session did not reach its stop; ledger " << road->platform().account().ledger_json().dump();
        std::this_thread::sleep_for(milliseconds(1500));
        // A target stop shows its "Session Result", which may come a moment after the session's end.
        if (journal_lines_with("stop_reason", "target_profit") > 0 &&
            std::find(answered_.begin(), answered_.end(), "Session Result") == answered_.end()) {
            EXPECT_TRUE(road->x().wait_for_window("Session Result", seconds(10))) << "no Session Result at the target";
        }
        answer_questions();
        screenshot(*road, road->x().find_window(plan_.title), label_ + "_end");
    }

    // Until the trading window knows of an open order: the worker is in the order's wait for its
    // expiry (an event of the "wait_for_close_window" phase), which it enters once the order's
    // "trade_submitted" write has returned, and the window learns of the order as that write returns.
    bool until_the_window_knows_an_order(milliseconds limit = SESSION_LIMIT) {
        return wait_until(
            [&] {
                const auto events = road->events();
                return std::any_of(events.begin(), events.end(), [](const Json& event) {
                    return event.value("phase", "") == "wait_for_close_window";
                });
            },
            limit);
    }

    // The trading window's close questions the program has taken an answer to: a close decided
    // ("Close Now", or the plain question's OK) or waiting for the open orders.
    int close_answers() const {
        return logged("application_close_confirmed") + logged("application_close_waiting_for_open_orders");
    }

    // The trading window's close and its question, then the launcher's: the program ends. With
    // `exit_now` an order open is not waited for ("Exit Now").
    void close_program(bool exit_now = false) {
        answer_questions();
        const auto trading = road->x().wait_for_window(plan_.title, seconds(10));
        ASSERT_TRUE(trading) << "the trading window is gone";
        if (exit_now) {
            const int answers = close_answers();
            ASSERT_TRUE(close_and_exit_now(*road, *trading, "Close Trading Window",
                                           [&] { return close_answers() > answers; }))
                << "the close was not taken; " << describe(road->events());
        } else {
            ASSERT_TRUE(close_and_confirm(*road, *trading, "Close Trading Window")) << "no exit question";
        }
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
        const auto counts = check_every_case(files, program_orders(), windows, shape);
        print_summary_line(label_, counts, windows);
        print_cycle_overheads(label_, files);
        return counts;
    }

    // The ledger's orders the program placed: those a case placed by hand on its page are not the
    // program's (it journals none of them).
    std::vector<test::FakeOrder> program_orders() {
        std::vector<test::FakeOrder> orders;
        for (auto& order : road->platform().account().ledger())
            if (!order.by_hand) orders.push_back(std::move(order));
        return orders;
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
    std::vector<Question> case_questions_;  // a case's own questions, after the session's
    Plan plan_ = KELDA;
    std::string label_;
};

}  // namespace varnix::e2e
