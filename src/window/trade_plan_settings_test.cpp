/*
 * Drives the trade plan settings through real TradingGUI windows on a fake host and checks the
 * file they leave behind. The fixture points the data root at a temporary folder, so a window
 * opened by plan name reads and writes a settings file that the test can also plant, edit or parse
 * directly. Most cases set form variables, call a style switch, a save or the commit, then compare
 * the session values or the JSON on disk. Closing a window and opening another on the same folder
 * stands for a restart. The feature gates are shared by the whole process, so a case that
 * configures them relies on the fixture to put them back.
 */
#include "window/trade_plan_settings.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json_line.hpp"
#include "foundation/values.hpp"
#include "foundation/test_scaffold.hpp"
#include "window/bound_operation.hpp"
#include "window/test_window_host.hpp"
#include "window/trade_time_controls.hpp"
#include "window/trading_gui.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using test::TestWindowHost;


// Declaration order matters here: `data` comes before `data_root`, whose initializer takes its
// path. Windows are locals of the test bodies, so they are destroyed before the host and folder
// they use.
class TradePlanSettingsTest : public ::testing::Test {
protected:
    // The switches outlive a single test; without the reset, a gate opened in one case would
    // change which styles and strategies the next one accepts.
    void TearDown() override { reset_settings_switches(); }

    // Several windows may share the one host and folder, which is how a test reopens a plan or
    // looks at the same file from another plan.
    std::unique_ptr<TradingGUI> open(const std::string& plan) {
        return std::make_unique<TradingGUI>(host, nullptr, plan);
    }
    std::filesystem::path file() const { return data.path() / "Config" / "trade_plan_settings.json"; }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and a
    // window opened next sees the whole document.
    void write_file(const Json& document) {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file()) << document.dump(4);
    }
    // When no document can be read the result is a null JSON value, so a following `is_object()`
    // check fails instead of the read throwing.
    Json read_file() const { return read_json_document(file()).value_or(Json()); }

    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    ScopedEnv bot_type_env{"BOT_TYPE", std::nullopt};
    TestWindowHost host;
};

// Opening a window must not create the file; the style switch is what saves first. That save holds
// both the style being left and the one being entered, but no record for the other plans.
TEST_F(TradePlanSettingsTest, NoFileKeepsTheInitialValuesAndTheFirstSwitchWritesOnlyThisPlan) {
    auto gui = open("kelda");
    EXPECT_EQ(gui->target_profit_var.get(), "10");
    EXPECT_EQ(gui->trade_capital_var.get(), "50");
    EXPECT_EQ(gui->_active_trade_style_option, 0);
    EXPECT_TRUE(gui->_style_profiles.empty());
    EXPECT_FALSE(std::filesystem::exists(file()));

    select_trade_style(*gui, 1);
    const Json document = read_file();
    ASSERT_TRUE(document.is_object());
    ASSERT_TRUE(document["PLAN_SETTINGS"].is_object());
    EXPECT_EQ(document["PLAN_SETTINGS"].size(), 1u);
    const Json& record = document["PLAN_SETTINGS"]["kelda"];
    EXPECT_EQ(record["BOT_PLAN"], "kelda");
    EXPECT_EQ(record["SELECTED_TRADE_STYLE"], 1);
    EXPECT_TRUE(record["STYLE_PROFILES"].contains("Oscillate"));
    EXPECT_TRUE(record["STYLE_PROFILES"].contains("Slide"));
    // The plan record's keys in the table's order, PLAN_SETTINGS last in a new document.
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    // The JSON type keeps insertion order, so comparing the key list also pins the order in the
    // file. The plan's own keys stand at the top level as well as inside its PLAN_SETTINGS record.
    EXPECT_EQ(keys, (std::vector<std::string>{"BOT_PLAN", "SELECTED_TRADE_STYLE", "STYLE_PROFILES",
                                              "SHOW_COMPACT_NET_GAIN_LOSS", "PERCENTAGE_CHANGE_ENABLED",
                                              "SESSION_RUN_MODE", "SESSION_RUN_COUNT", "SESSION_RUN_WIN_TARGET",
                                              "SESSION_RUN_LOSS_LIMIT", "PLAN_SETTINGS"}));
    // Four spaces of indent.
    std::ifstream in(file());
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first, "{");
    EXPECT_EQ(second.rfind("    \"BOT_PLAN\"", 0), 0u) << second;
}

// Each switch captures the form into the style being left before loading the other profile. So 7
// belongs to Oscillate and 33 to Slide, and neither may leak into the other.
TEST_F(TradePlanSettingsTest, SwitchingBackRestoresTheStyleValuesAndAfterARestartTheyComeBack) {
    {
        auto gui = open("kelda");
        gui->target_profit_var.set("7");
        select_trade_style(*gui, 1);
        EXPECT_EQ(gui->target_profit_var.get(), "10");  // a fresh Slide profile
        gui->target_profit_var.set("33");
        select_trade_style(*gui, 0);
        EXPECT_EQ(gui->target_profit_var.get(), "7");
        const Json profiles = read_file()["PLAN_SETTINGS"]["kelda"]["STYLE_PROFILES"];
        EXPECT_EQ(profiles["Oscillate"]["TARGET_PROFIT"], "7");
        EXPECT_EQ(profiles["Slide"]["TARGET_PROFIT"], "33");
        // Leaves Slide as the stored selection, so the reopened window has to start with 33, and 7
        // must come from the file's Oscillate profile.
        select_trade_style(*gui, 1);
    }
    auto reopened = open("kelda");
    EXPECT_EQ(reopened->_active_trade_style_option, 1);
    EXPECT_EQ(reopened->selected_option.load(), 1);
    EXPECT_EQ(reopened->target_profit_var.get(), "33");
    select_trade_style(*reopened, 0);
    EXPECT_EQ(reopened->target_profit_var.get(), "7");
}

// The flat layout names its plan in BOT_VERSION and calls the base amount TRADE_AMOUNT. Its values
// land in the Oscillate profile only; Slide starts from the default base amount of 1.
TEST_F(TradePlanSettingsTest, ASingleProfileFileIsReadForItsOwnPlanOnlyAndNestedAtTheNextSave) {
    const Json legacy = {{"BOT_VERSION", "sova"}, {"TRADE_AMOUNT", "3"}, {"TARGET_PROFIT", "4"}, {"OLD_KEY", 1}};
    write_file(legacy);
    {
        auto gui = open("sova");
        EXPECT_EQ(gui->base_amount_var.get(), "3");
        EXPECT_EQ(gui->target_profit_var.get(), "4");
        ASSERT_TRUE(save_settings(*gui));
        const Json document = read_file();
        const Json& record = document["PLAN_SETTINGS"]["sova"];
        EXPECT_EQ(record["STYLE_PROFILES"]["Oscillate"]["BASE_AMOUNT"], "3");
        EXPECT_EQ(record["STYLE_PROFILES"]["Slide"]["BASE_AMOUNT"], "1");
        EXPECT_EQ(document["OLD_KEY"], 1);  // older keys stay in place
    }
    // The save above has already nested the document, so the flat one is planted again for a plan
    // that does not own it.
    write_file(legacy);
    auto kelda = open("kelda");
    EXPECT_EQ(kelda->base_amount_var.get(), "1");
    EXPECT_EQ(kelda->target_profit_var.get(), "10");
    ASSERT_TRUE(save_settings(*kelda));
    const Json plans = read_file()["PLAN_SETTINGS"];
    // Saving kelda must move the sova values under their own plan unchanged, old key names
    // included, or sova would lose its settings.
    EXPECT_EQ(plans["sova"], legacy);
    EXPECT_EQ(plans["kelda"]["BOT_PLAN"], "kelda");
}

TEST_F(TradePlanSettingsTest, AFileChangedByAnotherWriterBetweenSavesIsReadAgain) {
    auto gui = open("kelda");
    ASSERT_TRUE(save_settings(*gui));
    Json edited = read_file();
    // Stands for a second writer: the window's remembered document has no sova record, so saving
    // from memory alone would drop this one.
    edited["PLAN_SETTINGS"]["sova"] = {{"BOT_PLAN", "sova"}, {"TARGET_PROFIT", "2"}};
    write_file(edited);
    ASSERT_TRUE(save_settings(*gui));
    EXPECT_EQ(read_file()["PLAN_SETTINGS"]["sova"]["TARGET_PROFIT"], "2");
    EXPECT_EQ(read_file()["PLAN_SETTINGS"]["kelda"]["BOT_PLAN"], "kelda");
    // The next save starts from the document it remembers writing: the other plan stays.
    ASSERT_TRUE(save_settings(*gui));
    EXPECT_EQ(read_file()["PLAN_SETTINGS"]["sova"]["TARGET_PROFIT"], "2");
}

TEST_F(TradePlanSettingsTest, AStoredStyleThatIsOffOrNoNumberSelectsOscillate) {
    // The cases are a style whose gate is off, a text, a null and a number outside the options 0
    // to 2. Falling back to Oscillate must also load that style's stored profile, hence 77 and not
    // the default 10.
    for (const Json& stored : {Json(2), Json("x"), Json(nullptr), Json(7)}) {
        write_file({{"PLAN_SETTINGS",
                     {{"zimra", {{"BOT_PLAN", "zimra"}, {"SELECTED_TRADE_STYLE", stored},
                                 {"STYLE_PROFILES", {{"Oscillate", {{"TARGET_PROFIT", "77"}}}}}}}}}});
        auto gui = open("zimra");
        EXPECT_EQ(gui->_active_trade_style_option, 0) << stored.dump();
        EXPECT_EQ(gui->selected_option.load(), 0) << stored.dump();
        EXPECT_EQ(gui->target_profit_var.get(), "77") << stored.dump();
    }
}

// Case, outer spaces, hyphens and older names are all accepted, and text that matches nothing
// gives "trade_result". "Market Meter" also reads so while its gate is off.
TEST_F(TradePlanSettingsTest, DirectionStrategiesReadByTheOneRule) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {"Price Movement", "price_movement"}, {"price-movement", "price_movement"}, {" MOVEMENT ", "price_movement"},
        {"Closing Price", "closing_price"},   {"price_comparison", "closing_price"}, {"Market Meter", "trade_result"},
        {"Confluence", "technical_confluence"}, {"setup", "technical_confluence"},   {"", "trade_result"},
        {nullptr, "trade_result"},            {"anything", "trade_result"},
    };
    for (const auto& [value, canonical] : cases) {
        EXPECT_EQ(normalize_direction_strategy(value), canonical) << value.dump();
    }
    // Stored "Market Meter" shows back as "Trade Result"; the gates decide.
    write_file({{"BOT_PLAN", "sova"}, {"DIRECTION_STRATEGY", "Market Meter"}});
    EXPECT_EQ(open("sova")->direction_strategy_var.get(), "Trade Result");
    configure_settings_switches([] { return false; }, [](const std::string&) { return true; }, [] { return true; },
                                [](const std::string&) { return true; });
    EXPECT_EQ(normalize_direction_strategy("Market Meter"), "market_meter");
    // The stored text was not rewritten by the earlier window, so opening the gate brings the
    // user's choice back.
    EXPECT_EQ(open("sova")->direction_strategy_var.get(), "Market Meter");
}

TEST_F(TradePlanSettingsTest, BrokenFilesReadAsEmptyAndTheNextSaveWritesAFreshDocument) {
    // The first text does not parse; the other two are valid JSON but not objects, and must be
    // treated the same way.
    for (const std::string text : {"{not json", "[1, 2]", "\"text\""}) {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file()) << text;
        auto gui = open("kelda");
        EXPECT_EQ(gui->target_profit_var.get(), "10") << text;
        ASSERT_TRUE(save_settings(*gui));
        const Json document = read_file();
        EXPECT_EQ(document["PLAN_SETTINGS"].size(), 1u) << text;
    }
}

TEST_F(TradePlanSettingsTest, AFailedSaveReturnsFalseAndLeavesWhatWasThere) {
    // Config is taken by a file: (as root, mode bits would not stop the write).
    std::filesystem::create_directories(data.path());
    { std::ofstream(data.path() / "Config") << "keep me"; }
    auto gui = open("sova");
    EXPECT_FALSE(save_settings(*gui));
    std::ifstream in(data.path() / "Config");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    // The in-memory profile keeps the captured values.
    EXPECT_TRUE(gui->_style_profiles.contains("Oscillate"));
}

// The forked child saves in a loop and is killed at a different moment in each round (20, 35, 50
// and 65 ms). A file written in place could be caught half done and fail to parse.
TEST_F(TradePlanSettingsTest, AProcessKilledWhileSavingLeavesTheOldOrTheNewFile) {
    auto gui = open("zimra");
    gui->target_profit_var.set("old");
    ASSERT_TRUE(save_settings(*gui));
    for (int round = 0; round < 4; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            gui->target_profit_var.set("new");
            // The child must not leave this loop: returning would run the rest of the test program
            // a second time.
            for (;;) save_settings(*gui);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, so that nothing can still be writing when the file
        // is read.
        waitpid(child, &status, 0);
        const auto document = read_json_document(file());
        ASSERT_TRUE(document && document->is_object()) << "round " << round;
        const Json value = (*document)["PLAN_SETTINGS"]["zimra"]["STYLE_PROFILES"]["Oscillate"]["TARGET_PROFIT"];
        EXPECT_TRUE(value == "old" || value == "new") << value.dump();
    }
}

// The empty text passes both rules, since a user clears a field before typing a new number. Limits
// are inclusive: 100 and kelda's 200 pass, while 100.5 and 201 do not.
TEST_F(TradePlanSettingsTest, KeyStrokeRules) {
    for (const auto& [text, accepted] : std::vector<std::pair<std::string, bool>>{
             {"0", false}, {"100", true}, {"100.5", false}, {"", true}, {"9a", false}, {"1", true}, {"-5", false}}) {
        EXPECT_EQ(on_validate_payout_alert_threshold(text), accepted) << text;
    }
    struct Case {
        const char* plan;
        const char* text;
        bool accepted;
        const char* warning;
    };
    const std::string tail = " on this plan. Visit the link below for more info on Varnix plans and their features.";
    // Only a number over the cap earns a warning; "abc" is refused silently. The cap depends on
    // the plan: 5.01 is too much for sova, while 20000 passes on zimra.
    for (const Case& c : {Case{"kelda", "201", false, "$200"}, Case{"kelda", "200", true, nullptr},
                          Case{"sova", "5.01", false, "$5"}, Case{"sova", "abc", false, nullptr},
                          Case{"sova", "", true, nullptr}, Case{"zimra", "20000", true, nullptr}}) {
        // A host per window: its timers die with it.
        TestWindowHost own;
        TradingGUI gui(own, nullptr, c.plan);
        EXPECT_EQ(on_validate_target_profit(gui, c.text), c.accepted) << c.plan << " " << c.text;
        // Shown after the key stroke, not inside it.
        EXPECT_TRUE(own.calls.empty());
        own.fire_timers();
        std::vector<std::string> warnings;
        for (const auto& call : own.calls) {
            // The host records other calls too, so only the warnings are counted.
            if (call.rfind("warning ", 0) == 0) warnings.push_back(call);
        }
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u) << c.plan << " " << c.text;
            EXPECT_EQ(warnings[0], "warning Invalid Input / Target Profit per session cannot be over " +
                                       std::string(c.warning) + tail);
        } else {
            EXPECT_TRUE(warnings.empty()) << c.plan << " " << c.text;
        }
    }
}

TEST_F(TradePlanSettingsTest, BalancePresetsFollowTheTwoTexts) {
    auto gui = open("zimra");
    // The form joins the two variables to the sync; here the test does.
    gui->confluence_confidence_threshold_var.trace([&](const std::string&) { sync_confluence_balance_preset(*gui); });
    gui->confluence_observation_seconds_var.trace([&](const std::string&) { sync_confluence_balance_preset(*gui); });
    gui->confluence_confidence_threshold_var.set("80");
    gui->confluence_observation_seconds_var.set("3");
    EXPECT_EQ(gui->confluence_balance_preset_var.get(), "Fast & Picky");
    gui->confluence_observation_seconds_var.set("4");
    EXPECT_EQ(gui->confluence_balance_preset_var.get(), "Custom");
    // Presets are matched as text, not as numbers: "60.0" equals 60 but is not the preset's "60",
    // so the pair reads as Custom.
    gui->confluence_confidence_threshold_var.set("60.0");
    gui->confluence_observation_seconds_var.set("6");
    EXPECT_EQ(gui->confluence_balance_preset_var.get(), "Custom");
    gui->confluence_balance_preset_var.set("Balanced");
    // Writing the texts runs the joined sync again, which must settle on Balanced and not knock
    // the choice back to Custom.
    apply_confluence_balance_preset(*gui);
    EXPECT_FALSE(gui->confluence_auto_mode_var.get());
    EXPECT_EQ(gui->confluence_confidence_threshold_var.get(), "60");
    EXPECT_EQ(gui->confluence_observation_seconds_var.get(), "6");
    EXPECT_EQ(gui->confluence_balance_preset_var.get(), "Balanced");
}

TEST_F(TradePlanSettingsTest, TheCommitTakesTheFormAndFailsBeforeWritingOnBadFields) {
    auto gui = open("kelda");
    // The key rule lets the field be empty, so the commit has to refuse it itself.
    gui->payout_alert_threshold_var.set("");
    try {
        send_to_file_and_env(*gui, 0);
        ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Payout Threshold must be between 1 and 100 percent.");
    }
    gui->payout_alert_threshold_var.set("100");
    gui->trade_capital_var.set("lots");
    try {
        send_to_file_and_env(*gui, 0);
        ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "could not convert string to float: 'lots'");
    }
    // The session holds the threshold as a fraction, 100 percent being 1.0. The failure on the
    // capital field comes before the save, so there is still no file.
    EXPECT_DOUBLE_EQ(gui->payout_alert_threshold, 1.0);
    EXPECT_FALSE(std::filesystem::exists(file()));

    gui->trade_capital_var.set("75");
    gui->disable_martingale.set(true);
    // The style passed in decides the session's trade style, but the window's active profile is
    // still Oscillate, so that is where the saved form values go.
    send_to_file_and_env(*gui, 1);
    EXPECT_EQ(gui->trade_capital, 75.0);
    EXPECT_EQ(gui->target_profit, 10.0);
    EXPECT_EQ(gui->stack_method, "Tolka");
    EXPECT_EQ(gui->trade_style, "Slide");
    EXPECT_EQ(gui->direction_strategy, "price_movement");
    EXPECT_EQ(gui->default_time_period, "S3");
    EXPECT_EQ(gui->time_periods.size(), 10u);
    EXPECT_EQ(read_file()["PLAN_SETTINGS"]["kelda"]["STYLE_PROFILES"]["Oscillate"]["DISABLE_MARTINGALE"], true);
    // A style that is off takes the first enabled one.
    send_to_file_and_env(*gui, 2);
    EXPECT_EQ(gui->trade_style, "Oscillate");
    // Sova takes neither capital nor base amount from the form.
    auto sova = open("sova");
    // Texts that would throw if parsed show that these two fields are skipped for this plan.
    sova->trade_capital_var.set("not read");
    sova->base_amount_var.set("not read");
    EXPECT_NO_THROW(send_to_file_and_env(*sova, 0));
}

TEST_F(TradePlanSettingsTest, TheConfluenceCommitTakesItsNumbersThroughTheBridgesRule) {
    configure_settings_switches([] { return true; }, [](const std::string&) { return true; }, [] { return false; },
                                [](const std::string&) { return true; });
    std::vector<std::string> asked;
    // Stands in for the bound number rule. The arguments are the text, the fallback, the lower
    // bound and the upper bound; the casts need exactly these types, or they throw.
    test::BoundOperation rule("_confluence_number", [&asked](TradingGUI&, GuiArgs& args) -> std::any {
        asked.push_back(std::any_cast<std::string>(args.at(0)));
        const auto number = parse_float_text(std::any_cast<std::string>(args.at(0)));
        return number ? std::clamp(*number, std::any_cast<double>(args.at(2)), std::any_cast<double>(args.at(3)))
                      : std::any_cast<double>(args.at(1));
    });
    auto gui = open("zimra");
    gui->confluence_auto_mode_var.set(false);
    gui->confluence_confidence_threshold_var.set("99");
    gui->confluence_observation_seconds_var.set("x");
    send_to_file_and_env(*gui, 2);
    EXPECT_EQ(gui->trade_style, "Confluence");
    EXPECT_EQ(gui->direction_strategy, "technical_confluence");
    EXPECT_FALSE(gui->confluence_auto_mode);
    // "99" is above the upper bound and is held to it, giving 0.95 in the session. "x" is no
    // number, so the observation time takes its fallback of 6.
    EXPECT_DOUBLE_EQ(gui->confluence_confidence_threshold, 0.95);
    EXPECT_DOUBLE_EQ(gui->confluence_observation_seconds, 6.0);
    // Pins that both fields go through the rule once, the threshold first.
    EXPECT_EQ(asked, (std::vector<std::string>{"99", "x"}));
}

TEST_F(TradePlanSettingsTest, SessionResult) {
    for (const auto& [value, text, color] : std::vector<std::tuple<double, std::string, std::string>>{
             {-0.004, "$0.00", "#9FB0C8"},
             {1234.5, "+$1,234.50", "#4ADE80"},
             {-20, "-$20.00", "#FB7185"},
             {1234567.891, "+$1,234,567.89", "#4ADE80"},
             {0.5, "+$0.50", "#4ADE80"}}) {
        // Rounding comes before the sign is chosen: -0.004 becomes zero and must show as "$0.00"
        // in the neutral colour, without a minus.
        const double shown = python_round(value, 2);
        EXPECT_EQ(session_result_text(shown), text) << value;
        EXPECT_EQ(session_result_color(shown), color) << value;
    }
    auto gui = open("kelda");
    EXPECT_EQ(get_session_net_gain_loss(*gui), 0.0);
    gui->starting_trade_capital = 50;
    gui->current_balance = 62.346;
    // 62.346 less the starting 50 is 12.346, rounded to cents as 12.35.
    EXPECT_DOUBLE_EQ(get_session_net_gain_loss(*gui), 12.35);
    // Between sessions the last result stays.
    gui->last_session_net_gain_loss = get_session_net_gain_loss(*gui);
    // With no starting capital there is nothing to subtract from, so the result comes from the
    // stored last session.
    gui->starting_trade_capital.reset();
    EXPECT_DOUBLE_EQ(get_session_net_gain_loss(*gui), 12.35);
}

}  // namespace
}  // namespace varnix
