// The trade-time rules, and their page reads against the real browser on the fake platform.
#include "window/trade_time_controls.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "browser/pageclient/page_client_component.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "foundation/test_scaffold.hpp"
#include "page/page_components.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "window/bound_operation.hpp"
#include "window/test_window_host.hpp"
#include "window/trade_plan_settings.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using Keys = std::vector<std::string>;

using Bound = test::BoundOperation;

// Runs the rules on a window with a null browser session, so nothing here depends on a page.
// Members are built in order of declaration: the folder exists before the variable that names it,
// and both are in place before the gui is constructed.
class TradeTimeRules : public ::testing::Test {
protected:
    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    ScopedEnv bot_type_env{"BOT_TYPE", std::nullopt};
    TestWindowHost host;
    TradingGUI gui{host, nullptr, "kelda"};

    // Turns custom time on and stores the raw text, so a test can enter unpadded, empty or invalid
    // values just as a user might.
    void custom(const std::string& h, const std::string& m, const std::string& s) {
        gui.custom_time_enabled_var.set(true);
        gui.custom_time_hours_var.set(h);
        gui.custom_time_minutes_var.set(m);
        gui.custom_time_seconds_var.set(s);
    }
};

TEST_F(TradeTimeRules, TheFirstFailingCheckNamesItsFix) {
    struct Case {
        const char *h, *m, *s;
        std::optional<std::string> problem;
    };
    // Covers each message and both sides of the limits. "1.5" fails as a number, while "-1" parses
    // and fails its range. Empty fields count 0, so three of them fail as a zero time and a lone
    // "1" in minutes is valid. 99:59:59 is the largest accepted value.
    for (const Case& c : {Case{"00", "00", "00", "Set a time greater than 00:00:00."},
                          Case{"100", "0", "0", "Set hours between 00 and 99."},
                          Case{"1.5", "0", "0", "Enter numbers only for hours, minutes, and seconds."},
                          Case{"1", "60", "0", "Set minutes between 00 and 59."},
                          Case{"1", "0", "-1", "Set seconds between 00 and 59."},
                          Case{"", "", "", "Set a time greater than 00:00:00."},
                          Case{"99", "59", "59", std::nullopt}, Case{"", "1", "", std::nullopt}}) {
        custom(c.h, c.m, c.s);
        EXPECT_EQ(custom_time_selection_problem(gui), c.problem) << c.h << ":" << c.m << ":" << c.s;
    }
    std::vector<std::string> shown;
    // While this binding exists, validate_custom_time_selection takes the dialog branch instead of
    // the log, which lets the test read the message.
    Bound error("_show_custom_time_error", [&shown](TradingGUI&, GuiArgs& args) -> std::any {
        shown.push_back(std::any_cast<std::string>(args.at(0)));
        return {};
    });
    custom("00", "00", "00");
    EXPECT_FALSE(validate_custom_time_selection(gui));
    EXPECT_EQ(shown, (std::vector<std::string>{"Set a time greater than 00:00:00."}));
}

TEST_F(TradeTimeRules, TheSessionTableCarriesTheCustomRowLast) {
    custom("1", "2", "3");
    const auto table = build_selected_time_periods(gui);
    // Ten base rows plus the custom one.
    ASSERT_EQ(table.size(), 11u);
    EXPECT_EQ(table.back().first, "__custom__");
    // Both the label and the seconds are compared: 3600 + 120 + 3 = 3723.
    EXPECT_EQ(table.back().second, (TimePeriod{"01:02:03", 3723}));
    EXPECT_EQ(get_selected_time_period_key(gui), "__custom__");
    EXPECT_EQ(get_custom_time_display_text(gui), "01:02:03");
    gui.custom_time_enabled_var.set(false);
    gui.time_period_var.set("M5");
    EXPECT_EQ(build_selected_time_periods(gui).size(), 10u);
    EXPECT_EQ(get_selected_time_period_key(gui), "M5");
    // 366100 / 3600 is 101 with 2500 left over, which is 41 minutes and 40 seconds. The display
    // text has no 99-hour limit; only the selection check does.
    set_custom_time_from_seconds(gui, 366100);
    EXPECT_EQ(get_custom_time_display_text(gui), "101:41:40");
}

TEST_F(TradeTimeRules, WithoutAReadablePageACustomStartIsRefusedSilently) {
    // This window has no browser: the read counts as no frame offered.
    custom("00", "01", "00");
    // The prompt must not run at all. ADD_FAILURE records the failure without returning, so the
    // lambda can still hand back an answer.
    Bound prompt("prompt_custom_time_unavailable_action", [](TradingGUI&, GuiArgs&) -> std::any {
        ADD_FAILURE() << "asked";
        return 3;
    });
    EXPECT_FALSE(validate_custom_time_availability(gui));
    // A refusal must leave the user's choice of custom time as it was.
    EXPECT_TRUE(gui.custom_time_enabled_var.get());
}

TEST_F(TradeTimeRules, NearestOfferedPeriodPrefersTheShorterOnATie) {
    EXPECT_EQ(get_nearest_available_time_period(gui, "M30", {}), std::nullopt);
    EXPECT_EQ(get_nearest_available_time_period(gui, "M30", {"M5", "H1"}), "M5");  // 1500 s against 1800 s
    EXPECT_EQ(get_nearest_available_time_period(gui, "M3", {"M1", "M5"}), "M1");   // 120 s each
    // An exact match is returned before any ranking takes place.
    EXPECT_EQ(get_nearest_available_time_period(gui, "H1", {"S3", "H1"}), "H1");
    // X9 is not in the base table, so the first offered key wins although M1 is shorter.
    EXPECT_EQ(get_nearest_available_time_period(gui, "X9", {"M5", "M1"}), "M5");
}

// Runs the same functions against a page whose frames each test sets itself, so reading, prompting
// and switching pairs are exercised together. The gui is created in SetUp, after the page
// components are registered.
class TradeTimeOnThePage : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        PageComponents components;
        components.client = make_page_client_component();
        components.trade_configuration =
            std::make_shared<TradeConfigurationComponent>(tradeform::make_trade_configuration_component());
        register_page_components(components);
        // The empty deleter lets the window borrow the suite's browser; a normal shared_ptr would
        // try to delete an object it does not own.
        gui = std::make_unique<TradingGUI>(host, std::shared_ptr<BrowserSession>(&browser(), [](BrowserSession*) {}),
                                           "kelda");
    }
    void TearDown() override {
        // The window goes first, so it does not outlive the components registered for it.
        gui.reset();
        register_page_components(PageComponents{});
    }
    void offer(const Keys& keys) {
        // Durations come from the window's own table, so the page and the form agree on what each
        // key means. The gui must therefore exist before this is called. An empty list of keys
        // makes a page that offers no frames.
        Json options = Json::array();
        for (const auto& key : keys) {
            options.push_back({{"label", key}, {"seconds", get_time_period_duration_seconds(*gui, key)}});
        }
        reset({{"timeframes", options}});
    }
    void custom(const std::string& h, const std::string& m, const std::string& s) {
        gui->custom_time_enabled_var.set(true);
        gui->custom_time_hours_var.set(h);
        gui->custom_time_minutes_var.set(m);
        gui->custom_time_seconds_var.set(s);
    }

    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    ScopedEnv bot_type_env{"BOT_TYPE", std::nullopt};
    TestWindowHost host;
    std::unique_ptr<TradingGUI> gui;
};

TEST_F(TradeTimeOnThePage, AnUnofferedCustomTimeAsksAndTheNextFrameStartsWithTheShortest) {
    offer({"S3", "S15", "S30", "M1", "M3", "M5"});
    custom("00", "10", "00");
    std::vector<std::optional<std::string>> asked;
    int answer = 2;
    // Captures by reference, so assigning a new value to answer later changes what the same prompt
    // returns.
    Bound prompt("prompt_custom_time_unavailable_action", [&](TradingGUI&, GuiArgs& args) -> std::any {
        asked.push_back(std::any_cast<std::optional<std::string>>(args.at(0)));
        return answer;
    });
    // 00:10:00 is 600 seconds, beyond the 300 of M5, so the prompt appears. Answer 2 turns custom
    // time off and takes S3, the shortest frame, not M5, the nearest.
    EXPECT_TRUE(validate_custom_time_availability(*gui));
    EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"S3"}));
    EXPECT_FALSE(gui->custom_time_enabled_var.get());
    EXPECT_EQ(get_selected_time_period_key(*gui), "S3");

    // Stop Trading refuses; another pair refuses too when every pair offers the same frames.
    for (int refused : {3, 1}) {
        // Entered again because answer 2 above turned custom time off. Both refusals must leave it
        // on.
        custom("00", "10", "00");
        answer = refused;
        EXPECT_FALSE(validate_custom_time_availability(*gui)) << refused;
        EXPECT_TRUE(gui->custom_time_enabled_var.get());
    }
}

// "Switch to another currency pair": the sync's pair search at the default payout (same payout
// only) moves the page to the first pair whose frames span the custom duration.
TEST_F(TradeTimeOnThePage, AnotherPairIsSearchedAtTheDefaultPayoutForTheCustomDuration) {
    const auto frames = [this](const Keys& keys) {
        Json list = Json::array();
        for (const auto& key : keys) list.push_back({{"label", key}, {"seconds", get_time_period_duration_seconds(*gui, key)}});
        return list;
    };
    const auto row = [](const char* symbol, const char* label, double payout, Json offered) {
        return Json{{"symbol", symbol}, {"label", label}, {"payout", payout}, {"timeframes", std::move(offered)}};
    };
    // Only USD/JPY meets both conditions for 5 seconds. EUR/USD starts at 60 seconds, and GBP/USD
    // spans the duration but pays 90 instead of 92.
    reset({{"pair", "EURUSD"},
           {"feed", "paused"},
           {"assetRows", Json::array({row("EURUSD", "EUR/USD", 92, frames({"M1", "M3", "M5"})),
                                      row("GBPUSD", "GBP/USD", 90, frames({"S3", "S15", "S30"})),
                                      row("USDJPY", "USD/JPY", 92, frames({"S3", "S15", "S30", "M1"}))})}});
    // The window holds the payout as a fraction, while the page's rows give it in percent.
    gui->def_trade_percent = 0.92;
    custom("00", "00", "05");
    std::vector<std::optional<std::string>> asked;
    Bound prompt("prompt_custom_time_unavailable_action", [&asked](TradingGUI&, GuiArgs& args) -> std::any {
        asked.push_back(std::any_cast<std::optional<std::string>>(args.at(0)));
        return 1;
    });
    EXPECT_TRUE(validate_custom_time_availability(*gui));
    // The prompt names the shortest frame of the pair active before the search, which is M1 on
    // EUR/USD.
    EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"M1"}));
    EXPECT_EQ(state()["assets"]["active"], "USDJPY");
    EXPECT_TRUE(gui->custom_time_enabled_var.get());
    EXPECT_EQ(get_selected_time_period_key(*gui), CUSTOM_TIME_PERIOD_KEY);

    // No pair at the default payout offers it: the Start is refused.
    custom("00", "00", "02");
    // 2 seconds lies below S3, the shortest frame on any of the three pairs, so the prompt's
    // answer 1 leads to a search without a match.
    EXPECT_FALSE(validate_custom_time_availability(*gui));
}

TEST_F(TradeTimeOnThePage, ACustomTimeWithinTheOfferedFramesPasses) {
    offer({"H1", "H2"});
    custom("01", "30", "00");
    Bound prompt("prompt_custom_time_unavailable_action", [](TradingGUI&, GuiArgs&) -> std::any {
        ADD_FAILURE() << "asked";
        return 3;
    });
    // 01:30:00 is 5400 seconds, between 3600 and 7200 and equal to neither, so a pass without a
    // prompt shows that the span decides.
    EXPECT_TRUE(validate_custom_time_availability(*gui));
    EXPECT_TRUE(gui->custom_time_enabled_var.get());
}

TEST_F(TradeTimeOnThePage, TheDropdownMovesToTheNearestOfferedFrameAndTellsOnlyAtStart) {
    offer({"S3", "S15", "S30", "M1", "M3", "M5", "H1"});
    std::vector<std::string> told;
    Bound message("_show_custom_time_warning", [&told](TradingGUI&, GuiArgs& args) -> std::any {
        // The arguments arrive in the order title, code, cause, action, as show_coded_message
        // passes them.
        told.push_back(std::any_cast<std::string>(args.at(0)) + " (" + std::any_cast<std::string>(args.at(1)) +
                       ") " + std::any_cast<std::string>(args.at(2)) + " / " + std::any_cast<std::string>(args.at(3)));
        return {};
    });
    gui->time_period_var.set("M30");
    EXPECT_TRUE(refresh_time_period_options(*gui, true));
    // M30 is 1800 seconds: M5 is 1500 away and H1 is 1800 away.
    EXPECT_EQ(gui->time_period_var.get(), "M5");
    EXPECT_EQ(gui->time_period_options.get(), (Keys{"S3", "S15", "S30", "M1", "M3", "M5", "H1"}));
    EXPECT_EQ(told, (std::vector<std::string>{
                        "Time Frame Updated (VNX-014) The selected time frame 'M30' is not available for this "
                        "currency pair. / Varnix switched it to the nearest available option: 'M5'."}));

    gui->time_period_var.set("M30");
    // Without the flag the key still moves to M5, but the count of messages stays at one.
    EXPECT_TRUE(refresh_time_period_options(*gui));
    EXPECT_EQ(gui->time_period_var.get(), "M5");
    EXPECT_EQ(told.size(), 1u);

    // With Custom Time on the key stays.
    gui->time_period_var.set("M30");
    gui->custom_time_enabled_var.set(true);
    refresh_time_period_options(*gui);
    // M30 is still not offered; the custom flag alone keeps it from being replaced.
    EXPECT_EQ(gui->time_period_var.get(), "M30");
}

// A key the dropdown cannot show (a saved profile's S3 while the list holds the page's frames from
// S30 up): the form shows S30 and the session uses it, so Start says nothing; a switch away from
// what the form showed is told.
TEST_F(TradeTimeOnThePage, AStartSwitchThatChangesNothingOnTheFormIsNotAWarning) {
    offer({"S30", "M1", "M3", "M5"});
    std::vector<std::string> told;
    Bound message("_show_custom_time_warning", [&told](TradingGUI&, GuiArgs& args) -> std::any {
        told.push_back(std::any_cast<std::string>(args.at(2)) + " / " + std::any_cast<std::string>(args.at(3)));
        return {};
    });
    // The key and the replacement are the same in both cases; only the earlier list differs. S3 is
    // in neither list, so the form showed the first entry: S30 in the first case, which matches
    // the replacement and gives no warning, and M1 in the second, which does not.
    const struct {
        Keys list;
        const char* key;
        const char* used;
        std::vector<std::string> told;
    } cases[] = {
        {{"S30", "M1", "M3", "M5"}, "S3", "S30", {}},
        {{"M1", "M3", "M5"}, "S3", "S30",
         {"The selected time frame 'S3' is not available for this currency pair. / Varnix switched it to the "
          "nearest available option: 'S30'."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.front());
        // Messages add up across cases, so the list is emptied before each one.
        told.clear();
        gui->time_period_options.set(c.list);
        gui->time_period_var.set(c.key);
        EXPECT_TRUE(refresh_time_period_options(*gui, true));
        EXPECT_EQ(gui->time_period_var.get(), c.used);
        EXPECT_EQ(told, c.told);
    }
}

TEST_F(TradeTimeOnThePage, APageWithoutReadableFramesListsAllTen) {
    // The read waits for frames until its time limit, so this case takes that long.
    offer({});
    gui->time_period_var.set("M30");
    refresh_time_period_options(*gui, true);
    // The full list contains M30, so the key stays even though notifying was asked for.
    EXPECT_EQ(gui->time_period_options.get(), gui->all_time_period_options);
    EXPECT_EQ(gui->time_period_var.get(), "M30");
}

}  // namespace
}  // namespace varnix::test
