// The configuration sync against the fake platform in the binary's headless Chromium: the payout
// half (decisions, plans, automatic switches) and the expiry half (standard and custom times).
// The dialogs are the test's own answers; everything else is the real page road.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser/pageclient/page_client_component.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "foundation/app_errors.hpp"
#include "page/page_components.hpp"
#include "page/trade_configuration.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/session/trade_configuration_sync.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One notice a gate gave through the callback of make_gate: its type and its payload. recorded()
// counts these by type, and last() hands out the payload of the newest.
struct Event {
    std::string type;
    Json data;
};

// Each case shapes the fake page with reset_page, runs real sync passes against it with a
// request() and usually a gate from make_gate(), then checks three traces: the page's own event
// list, the gate notices in `events`, and the calls counted by the dialog lambdas. The lambdas
// read the fixture's fields at the moment they are called, so a case may change an answer between
// two passes.
class ConfigurationSyncOnThePage : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        PageComponents components;
        components.client = make_page_client_component();
        components.trade_configuration =
            std::make_shared<const TradeConfigurationComponent>(tradeform::make_trade_configuration_component());
        // The registered components and the remembered percentage choices live outside the fixture
        // object, so both are set here and undone in TearDown. Otherwise a choice recorded by one
        // case would answer the payout question of the next.
        register_page_components(components);
        forget_percentage_choices();
        // No dialog unless a case gives its answer: an unexpected one fails the case.
        dialogs.confirm_asset_change = [this] {
            ++confirmations;
            return confirm_answer;
        };
        dialogs.prompt_percentage_change_choice = [this](double, TradeSessionPayoutState*,
                                                         const std::optional<PayoutDecisionContext>&) {
            ++prompts;
            // ADD_FAILURE marks the case as failed but does not leave the lambda, so an answer
            // still has to be returned. STOP is given because it ends the pass.
            if (!prompt_answer) {
                ADD_FAILURE() << "unexpected payout dialog";
                return PayoutPromptResult{PayoutDecision::STOP};
            }
            return prompt_answer();
        };
        dialogs.check_percentage_until_target = [](double, TradeSessionPayoutState*,
                                                   const std::optional<PayoutDecisionContext>&) {
            ADD_FAILURE() << "unexpected wait dialog";
            return false;
        };
        dialogs.show_error = [this](const std::string& title, const std::string& message) {
            errors.push_back(title + ": " + message);
            // The hook runs before show_error returns, which lets a case change the page while the
            // message still counts as open.
            if (on_error) on_error();
        };
    }
    void TearDown() override {
        forget_percentage_choices();
        register_page_components(PageComponents{});
    }

    // The payout is in percent, as the page shows it (85, not 0.85). The label is split after the
    // third character, so "EURUSD" becomes "EUR/USD"; a symbol shorter than three characters makes
    // substr throw. `extra` is written last and can therefore replace the label as well as add
    // keys.
    static Json row(const std::string& symbol, double payout, Json extra = Json::object()) {
        Json r = {{"symbol", symbol}, {"label", symbol.substr(0, 3) + "/" + symbol.substr(3)}, {"payout", payout}};
        for (auto& [key, value] : extra.items()) r[key] = value;
        return r;
    }
    static Json frames(const std::vector<std::string>& keys) {
        Json list = Json::array();
        for (const std::string& key : keys) {
            // The lookup result is dereferenced without a test, so the keys must be rows of the
            // standard table. "M5" gives 300 seconds; the custom key has no row there.
            list.push_back({{"label", key}, {"seconds", *_get_time_period_duration_seconds(key, standard_time_periods())}});
        }
        return list;
    }
    void reset_page(Json rows, Json options = Json::object()) {
        options["assetRows"] = std::move(rows);
        // The rows were moved into the options on the line before, so the symbol is read from
        // there and not from `rows`. The first row becomes the active pair, which means at least
        // one row is needed. The three keys set here win over the same keys in a case's own
        // options.
        options["pair"] = options["assetRows"][0]["symbol"];
        options["feed"] = "paused";
        reset(std::move(options));
    }
    void set_payout(const std::string& symbol, double payout) {
        call("setAssetPayout", Json::array({symbol, payout}));
    }
    std::string active_asset() { return state()["assets"]["active"].get<std::string>(); }
    int count(const std::string& type, const std::string& control) {
        int n = 0;
        // The comparison adds 0 or 1 for each event. The total covers the page's event list as it
        // stands, so a case interested in a single step calls clearEvents before it.
        for (const Json& event : call("events")) n += event["type"] == type && event["control"] == control;
        return n;
    }
    int manual_clicks() {
        int n = 0;
        for (const Json& event : call("events")) {
            // rfind with position 0 is a prefix test, so every manual time control counts,
            // whatever follows the prefix. The control is read as a string only for clicks,
            // because && stops at the type first.
            n += event["type"] == "click" && event["control"].get<std::string>().rfind("manual_time_", 0) == 0;
        }
        return n;
    }

    // Every gate made in a case writes to the same `events` list. A case with two gates either
    // clears the list in between or asks only for the last notice. The callback holds `this`, so a
    // gate must not outlive the fixture.
    std::unique_ptr<TradeSessionPayoutState> make_gate(double threshold = 0.92) {
        return std::make_unique<TradeSessionPayoutState>(
            threshold, "run", std::nullopt, "session",
            [this](const std::string& type, const Json& data) { events.push_back({type, data}); });
    }
    int recorded(const std::string& type) const {
        int n = 0;
        for (const Event& event : events) n += event.type == type;
        return n;
    }
    // The search runs from the back, so the newest notice of the type wins; nullptr means there
    // was none. The pointer leads into `events` and is valid only until the list is cleared or
    // grows.
    const Json* last(const std::string& type) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->type == type) return &it->data;
        }
        return nullptr;
    }

    // The baseline is a session already trading at 0.92 on M1 with a threshold of 0.92, so a page
    // paying 92 or more on M1 needs no question and no click. Cases change single fields from
    // there. A null gate is accepted and is used by the cases about the expiry.
    TradeConfigurationSyncRequest request(TradeSessionPayoutState* gate, std::string plan = "kelda") {
        TradeConfigurationSyncRequest r;
        r.bot_plan = std::move(plan);
        r.default_payout = 0.92;
        r.default_period = "M1";
        r.current_trade_payout = 0.92;
        r.current_period = "M1";
        r.table = standard_time_periods();
        r.payout_threshold = 0.92;
        r.payout_gate = gate;
        r.log = [this](const std::string& line) { log_lines.push_back(line); };
        return r;
    }

    PayoutDecisionDialogs dialogs;
    int confirmations = 0;
    bool confirm_answer = false;
    int prompts = 0;
    std::function<PayoutPromptResult()> prompt_answer;
    std::vector<std::string> errors;
    std::function<void()> on_error;
    std::vector<Event> events;
    std::vector<std::string> log_lines;
};

// The page's 92.04 is 0.9204, which is 0.0004 from the session's 0.92 and inside
// SAME_PERCENT_TOLERANCE (0.0005), so 0.92 is kept. 92.06 is 0.0006 away, so the page's 0.9206 is
// taken.
TEST_F(ConfigurationSyncOnThePage, SamePayoutKeepsTheSessionsValue) {
    struct Case {
        double page_percent;
        double resolved;
    };
    for (const Case& c : std::vector<Case>{{92.04, 0.92}, {92.06, 0.9206}}) {
        SCOPED_TRACE(c.page_percent);
        reset_page(Json::array({row("EURUSD", c.page_percent)}));
        auto gate = make_gate();
        const auto result = sync_trade_configuration(browser(), dialogs, request(gate.get()));
        EXPECT_EQ(result.status, ConfigurationSyncStatus::QUALIFIED);
        ASSERT_TRUE(result.trade_percent);
        EXPECT_NEAR(*result.trade_percent, c.resolved, 1e-12);
        EXPECT_EQ(result.time_period, "M1");
        // The gate is asked with the payout the page shows, not with the value the session keeps:
        // in the first round it must authorize 0.9204 although the result says 0.92.
        EXPECT_TRUE(gate->authorizes("EUR/USD", c.page_percent / 100.0));
        EXPECT_EQ(count("click", "timeframe_option"), 0);  // the page already showed M1
    }
}

// The user agrees to 85 in both rounds. If the page then pays 84, the agreement no longer covers
// it: the pass is stale and the threshold stays at 0.92. If it pays 86, the pass qualifies at
// 0.86, while the new threshold is the 0.85 that was agreed to.
TEST_F(ConfigurationSyncOnThePage, ContinueAtALowerPayoutHoldsOnlyWhileThePayoutHolds) {
    struct Case {
        double page_after;
        ConfigurationSyncStatus status;
        double accepted;
    };
    for (const Case& c : std::vector<Case>{{84, ConfigurationSyncStatus::STALE, 0.92},
                                           {86, ConfigurationSyncStatus::QUALIFIED, 0.85}}) {
        SCOPED_TRACE(c.page_after);
        reset_page(Json::array({row("EURUSD", 85)}));
        auto gate = make_gate();
        // Both rounds share the list, so it is emptied to make the counts and last() below speak
        // of this round alone.
        events.clear();
        prompt_answer = [&] {
            set_payout("EURUSD", c.page_after);  // the page moves while the user decides
            return PayoutPromptResult{PayoutDecision::CONTINUE};
        };
        const auto result = sync_trade_configuration(browser(), dialogs, request(gate.get()));
        EXPECT_EQ(result.status, c.status);
        EXPECT_DOUBLE_EQ(gate->accepted_threshold(), c.accepted);
        ASSERT_TRUE(result.decision);
        EXPECT_EQ(result.decision->decision, PayoutDecision::CONTINUE);
        if (c.status == ConfigurationSyncStatus::STALE) {
            ASSERT_NE(last("payout_gate_blocked"), nullptr);
            EXPECT_EQ((*last("payout_gate_blocked"))["reason"], "payout_fell_during_decision");
            EXPECT_EQ((*last("payout_gate_blocked"))["decision_payout"], 0.85);
            EXPECT_EQ(result.reason, std::optional<std::string>("payout_fell_during_decision"));
            EXPECT_FALSE(result.trade_percent);
        } else {
            EXPECT_NEAR(*result.trade_percent, 0.86, 1e-12);
            EXPECT_TRUE(gate->authorizes("EUR/USD", 0.86));
            EXPECT_EQ(recorded("payout_threshold_changed"), 1);
            ASSERT_EQ(log_lines.size(), 1u);
            EXPECT_EQ(log_lines[0],
                      "Continuing on the current asset at 85.00%; this is now the session payout threshold.");
        }
        log_lines.clear();
    }
}

TEST_F(ConfigurationSyncOnThePage, WaitingUntilThePayoutComesBackQualifies) {
    // The recovery goes to 93 rather than back to 92, so the 0.93 expected at the end can only
    // come from a reading taken after the wait.
    reset_page(Json::array({row("EURUSD", 92)}));
    // The payout falls below the threshold and comes back 400 ms later.
    call("setAssetPayout", Json::array({"EURUSD", 85, {{"restoreAfterMs", 400}, {"restorePayout", 93}}}));
    auto gate = make_gate();
    prompt_answer = [] { return PayoutPromptResult{PayoutDecision::WAIT}; };
    int waits = 0;
    // The wait as its watcher does it: read the page's payout until it reaches the threshold.
    dialogs.check_percentage_until_target = [&](double threshold, TradeSessionPayoutState* given,
                                                const std::optional<PayoutDecisionContext>& context) {
        ++waits;
        EXPECT_EQ(given, gate.get());
        EXPECT_TRUE(context && given->owns(*context));
        // The deadline turns a page that never recovers into a failed expectation instead of a
        // test that hangs. With a look every 50 ms, the 400 ms drop is normally over after about
        // eight looks.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (current_percent_decimal(browser()) >= threshold) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    const auto result = sync_trade_configuration(browser(), dialogs, request(gate.get()));
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(result.status, ConfigurationSyncStatus::QUALIFIED);
    EXPECT_NEAR(*result.trade_percent, 0.93, 1e-12);
    ASSERT_TRUE(result.decision);
    // The prompt answered WAIT, but the settled decision is RECOVERED: a wait that reached its
    // target is reported by how it ended.
    EXPECT_EQ(result.decision->decision, PayoutDecision::RECOVERED);
    EXPECT_EQ(recorded("payout_wait_selected"), 1);
    EXPECT_EQ(recorded("payout_wait_completed"), 1);
    EXPECT_TRUE(gate->authorizes("EUR/USD", 0.93));
}

TEST_F(ConfigurationSyncOnThePage, StopTradingEndsThePass) {
    reset_page(Json::array({row("EURUSD", 85)}));
    auto gate = make_gate();
    prompt_answer = [] { return PayoutPromptResult{PayoutDecision::STOP}; };
    const auto result = sync_trade_configuration(browser(), dialogs, request(gate.get()));
    // A stop chosen in the dialog ends as STOP_REQUESTED and yields neither a payout nor a period,
    // so the caller gets nothing to place an order with.
    EXPECT_EQ(result.status, ConfigurationSyncStatus::STOP_REQUESTED);
    EXPECT_FALSE(result.trade_percent);
    EXPECT_FALSE(result.time_period);
    EXPECT_FALSE(gate->gate_qualified());
    EXPECT_EQ((*last("payout_gate_blocked"))["reason"], "stop_requested");
    EXPECT_EQ((*last("payout_decision_selected"))["decision"], "stop_trading");
}

// A Stop given before the question could open: nothing is asked, the pass is cancelled as the
// Stop's, and the gate stays closed.
TEST_F(ConfigurationSyncOnThePage, AStopBeforeTheQuestionAsksNothing) {
    reset_page(Json::array({row("EURUSD", 85)}));
    auto gate = make_gate();
    TradeConfigurationSyncRequest given = request(gate.get());
    given.stop_requested = [] { return true; };
    const auto result = sync_trade_configuration(browser(), dialogs, given);
    EXPECT_EQ(prompts, 0);
    // CANCELLED with an INVALIDATED decision sets this apart from a user who answers the dialog
    // with Stop, which gives STOP_REQUESTED. The prompt count of 0 shows that the check came
    // before the question.
    EXPECT_EQ(result.status, ConfigurationSyncStatus::CANCELLED);
    ASSERT_TRUE(result.decision);
    EXPECT_EQ(result.decision->decision, PayoutDecision::INVALIDATED);
    EXPECT_EQ(result.decision->reason, std::optional<std::string>("canonical_stop_requested"));
    EXPECT_FALSE(gate->gate_qualified());
}

TEST_F(ConfigurationSyncOnThePage, SovaSelectsTheTopPairAndNeverAsks) {
    // A pair paying the plan's payout among the first ten is chosen.
    reset_page(Json::array({row("EURUSD", 85), row("GBPUSD", 88), row("USDJPY", 92), row("AUDCAD", 80)}));
    auto gate = make_gate();
    const auto chosen = sync_trade_configuration(browser(), dialogs, request(gate.get(), "sova"));
    EXPECT_EQ(active_asset(), "USDJPY");
    EXPECT_EQ(chosen.status, ConfigurationSyncStatus::QUALIFIED);
    EXPECT_TRUE(gate->authorizes("USD/JPY", 0.92));

    // None: the page still pays below the threshold afterwards and the gate stays closed.
    reset_page(Json::array({row("EURUSD", 85), row("GBPUSD", 88), row("USDJPY", 90)}));
    auto low = make_gate();
    const auto result = sync_trade_configuration(browser(), dialogs, request(low.get(), "sova"));
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(result.status, ConfigurationSyncStatus::STALE);
    EXPECT_FALSE(low->gate_qualified());
    // The first gate's notices are still in the list; last() finds this one because it looks from
    // the back.
    EXPECT_EQ((*last("payout_gate_blocked"))["reason"], "payout_below_accepted_threshold");
}

// A Sova wait for a pair paying the default payout writes its warning once, not at each look,
// until a pair qualifies again; a new wait says it again.
TEST_F(ConfigurationSyncOnThePage, SovaWaitingForAPairWarnsOncePerWait) {
    auto gate = make_gate();
    TradeConfigurationSyncRequest r = request(gate.get(), "sova");
    r.current_trade_payout = 0.85;
    // One look is one full pass with stderr captured around it. The pass has to finish before the
    // captured text is fetched, and fetching it also ends the capture, which googletest needs
    // before the next one can start.
    const auto look = [&] {
        ::testing::internal::CaptureStderr();
        const auto result = sync_trade_configuration(browser(), dialogs, r);
        return std::make_pair(result.status, ::testing::internal::GetCapturedStderr());
    };
    const std::string warning = "No elements containing '92%' were found in the first 10 assets.";
    const auto warnings = [&](int looks) {
        int written = 0;
        for (int i = 0; i < looks; ++i) {
            const auto [status, said] = look();
            EXPECT_EQ(status, ConfigurationSyncStatus::STALE);
            // This counts the looks whose output holds the warning, not how often the text occurs
            // within one look.
            written += said.find(warning) != std::string::npos;
        }
        return written;
    };
    reset_page(Json::array({row("EURUSD", 85), row("GBPUSD", 88)}));
    EXPECT_EQ(warnings(3), 1) << "once per wait";
    reset_page(Json::array({row("EURUSD", 85), row("GBPUSD", 88), row("USDJPY", 92)}));
    // The qualifying pass is what ends the first wait. Without it the two looks below would belong
    // to the same wait and add no warning.
    EXPECT_EQ(look().first, ConfigurationSyncStatus::QUALIFIED);
    EXPECT_EQ(active_asset(), "USDJPY");
    reset_page(Json::array({row("EURUSD", 85), row("GBPUSD", 88)}));
    EXPECT_EQ(warnings(2), 1) << "a new wait says it again";
    EXPECT_EQ(prompts, 0);
}

TEST_F(ConfigurationSyncOnThePage, AutomaticSwitchWithPercentageChangeOff) {
    reset_page(Json::array({row("EURUSD", 85), row("GBPUSD", 90), row("USDJPY", 93)}));
    auto gate = make_gate();
    TradeConfigurationSyncRequest r = request(gate.get());
    r.percentage_change_enabled = false;
    const auto result = sync_trade_configuration(browser(), dialogs, r);
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(result.status, ConfigurationSyncStatus::QUALIFIED);
    EXPECT_EQ(active_asset(), "USDJPY");
    EXPECT_NEAR(*result.trade_percent, 0.93, 1e-12);
    for (const char* type : {"payout_automatic_asset_switch_started", "payout_automatic_asset_switch_attempted",
                             "payout_automatic_asset_switch_completed", "payout_automatic_asset_switch_gate_finalized",
                             "payout_gate_qualified"}) {
        EXPECT_EQ(recorded(type), 1) << type;
    }
    // USD/JPY at 93 is the only asset tried: GBP/USD at 90 is above the current 85 but still under
    // the 92 threshold.
    EXPECT_EQ((*last("payout_automatic_asset_switch_attempted"))["attempted_assets"], Json::array({"USD/JPY"}));
    EXPECT_TRUE(gate->authorizes("USD/JPY", 0.93));

    // A switch that lands on the asset it left (a second row of the same label) does not qualify.
    reset_page(Json::array({row("EURUSD", 85), row("EURUSD2", 93, {{"label", "EUR/USD"}})}));
    // The request still points to the first gate, which has already qualified, so it gets a fresh
    // one. The notices are emptied too, or the count of payout_gate_qualified below would include
    // the first switch.
    auto second = make_gate();
    r.payout_gate = second.get();
    events.clear();
    const auto stayed = sync_trade_configuration(browser(), dialogs, r);
    EXPECT_EQ(stayed.status, ConfigurationSyncStatus::STALE);
    EXPECT_EQ((*last("payout_gate_blocked"))["reason"], "automatic_asset_switch_not_qualified");
    EXPECT_EQ(recorded("payout_gate_qualified"), 0);
}

// The wanted time lies between the offered periods without being one of them: 00:02:30 is 150
// seconds, between 30 and 300, and 01:30:00 is 5400, between 3600 and 7200.
TEST_F(ConfigurationSyncOnThePage, CustomTimeWithinTheOfferedRangeIsSetThroughTheManualRows) {
    struct Case {
        std::string custom;
        std::vector<std::string> offered;
    };
    for (const Case& c : std::vector<Case>{{"00:02:30", {"S30", "M5"}}, {"01:30:00", {"H1", "H2"}}}) {
        SCOPED_TRACE(c.custom);
        reset_page(Json::array({row("EURUSD", 93, {{"timeframes", frames(c.offered)}})}));
        PeriodTable table = standard_time_periods();
        // The custom duration travels as an extra table row under the custom key. The request
        // names only the key, so the same table must go into the request as well.
        table.emplace_back(CUSTOM_TIME_PERIOD_KEY, c.custom);
        EXPECT_TRUE(_is_custom_time_supported_for_current_pair(browser(), table));
        TradeConfigurationSyncRequest r = request(nullptr);
        r.default_period = CUSTOM_TIME_PERIOD_KEY;
        r.current_period = CUSTOM_TIME_PERIOD_KEY;
        r.table = table;
        const auto result = sync_trade_configuration(browser(), dialogs, r);
        EXPECT_EQ(result.status, ConfigurationSyncStatus::QUALIFIED);
        EXPECT_EQ(result.time_period, CUSTOM_TIME_PERIOD_KEY);
        EXPECT_EQ(current_trade_time_text(browser()), c.custom);
        EXPECT_GT(manual_clicks(), 0);
        EXPECT_EQ(confirmations, 0);
    }
}

TEST_F(ConfigurationSyncOnThePage, UnsupportedCustomTimeAsksFirstThenFallsBackToTheShortest) {
    reset_page(Json::array({row("EURUSD", 93, {{"timeframes", frames({"S3", "S15", "S30", "M1"})}})}));
    PeriodTable table = standard_time_periods();
    table.emplace_back(CUSTOM_TIME_PERIOD_KEY, "00:02:30");
    TradeConfigurationSyncRequest r = request(nullptr);
    r.default_period = CUSTOM_TIME_PERIOD_KEY;
    r.current_period = CUSTOM_TIME_PERIOD_KEY;
    r.table = table;
    confirm_answer = false;
    const auto first = sync_trade_configuration(browser(), dialogs, r);
    EXPECT_EQ(confirmations, 1);
    EXPECT_EQ(first.status, ConfigurationSyncStatus::QUALIFIED);
    // The longest offered period is M1, so 150 seconds is out of range. With the asset change
    // declined, the sync takes the shortest period, S3, and not M1, which would be the nearest.
    EXPECT_EQ(first.time_period, "S3");
    EXPECT_EQ(current_trade_time_text(browser()), "00:00:03");
    EXPECT_EQ(active_asset(), "EURUSD");

    // The next pass keeps the fallback while the page shows it.
    call("clearEvents");
    // The default stays custom and only the current period becomes S3, as after a real fallback.
    // The page events were cleared first because the previous pass may have clicked a time frame
    // itself.
    r.current_period = "S3";
    const auto next = sync_trade_configuration(browser(), dialogs, r);
    EXPECT_EQ(next.time_period, "S3");
    EXPECT_EQ(confirmations, 1);
    EXPECT_EQ(count("click", "timeframe_option"), 0);
}

TEST_F(ConfigurationSyncOnThePage, AManualTimeThePageShowsClicksNothing) {
    reset_page(Json::array({row("EURUSD", 93)}), Json{{"durationSeconds", 150}});
    call("clearEvents");
    // 150 seconds is 00:02:30, so the page already shows the wanted time. The spaces around the
    // argument show that the text is trimmed before it is compared and returned.
    EXPECT_EQ(set_manual_trade_time(browser(), " 00:02:30 "), "00:02:30");
    EXPECT_EQ(count("click", "timeframe_option"), 0);
    EXPECT_EQ(manual_clicks(), 0);
}

TEST_F(ConfigurationSyncOnThePage, StandardPeriodIsSelectedAndAvailabilityReadFromThePage) {
    reset_page(Json::array({row("EURUSD", 93, {{"timeframes", frames({"S30", "M1", "M5"})}})}));
    EXPECT_EQ(get_available_time_periods(browser(), standard_time_periods()),
              (std::vector<std::string>{"S30", "M1", "M5"}));
    TradeConfigurationSyncRequest r = request(nullptr);
    r.default_period = "M5";
    r.current_period = "M5";
    const auto result = sync_trade_configuration(browser(), dialogs, r);
    EXPECT_EQ(result.time_period, "M5");
    EXPECT_EQ(current_trade_time_text(browser()), "00:05:00");
    // The count runs over the whole case, so it also shows that listing the available periods
    // above selected nothing on the page.
    EXPECT_EQ(count("click", "timeframe_option"), 1);
}

TEST_F(ConfigurationSyncOnThePage, ARememberedSwitchThatFindsNoPairNeverLeavesALaterCheckWaiting) {
    reset_page(Json::array({row("EURUSD", 85), row("GBPUSD", 80)}));
    record_manual_percentage_choice(1, true);
    auto gate = make_gate();
    // The user fixes the payout while "No Qualifying Pair Found" is shown.
    on_error = [this] { set_payout("EURUSD", 93); };
    const auto first = sync_trade_configuration(browser(), dialogs, request(gate.get()));
    EXPECT_EQ(first.status, ConfigurationSyncStatus::QUALIFIED);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "No Qualifying Pair Found: No currency pair meets your payout threshold (92%) and selected trade time.");
    EXPECT_EQ(prompts, 0);

    // The same asset and payout again, from another thread: it must not wait on the first check.
    set_payout("EURUSD", 85);
    // std::launch::async forces a thread of its own; a deferred task would not start during
    // wait_for. The fixture's lists have no lock, so this thread leaves them alone until
    // second.get() has returned.
    auto second = std::async(std::launch::async, [&] {
        return sync_trade_configuration(browser(), dialogs, request(gate.get())).status;
    });
    const bool finished = second.wait_for(120s) == std::future_status::ready;
    // The cancel has to come before the assertion. A failed ASSERT_TRUE leaves the case, and the
    // destructor of a future from std::async blocks until its task ends, so a check still waiting
    // would hang the run.
    if (!finished) gate->cancel_active("test_deadline");  // releases a waiting check, so the case ends
    ASSERT_TRUE(finished) << "the second check waits on the first";
    EXPECT_EQ(second.get(), ConfigurationSyncStatus::QUALIFIED);
    EXPECT_EQ(errors.size(), 2u);
    // Two opened decisions mean that the second check started its own instead of joining the first
    // one, which was already finished.
    EXPECT_EQ(recorded("payout_decision_opened"), 2);
}

}  // namespace
}  // namespace varnix::test

namespace varnix::test {
namespace {

// The page's three kinds of failure while the offered periods are read, each told in its own words
// with the page's failure kept as the cause. The page component throws them here: the real page
// takes a full configuration wait to fail.
TEST_F(ConfigurationSyncOnThePage, AnUnreadablePeriodListIsToldByItsCause) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string message;
    };
    // Only the ended session repeats the page's own text ("target closed") in its message. The
    // other two use a fixed sentence, and the original text stays reachable only through the
    // cause.
    const Case cases[] = {
        {"browser gone", [] { throw BrowserSessionError("target closed"); },
         "Browser session ended while reading available trade times: target closed"},
        {"timeout", [] { throw BrowserTimeoutError("no frames"); }, "Unable to read available trade times before timeout."},
        {"unreadable", [] { throw BrowserAutomationError("no picker"); }, "Unable to read available trade times from Varnix."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto failing = tradeform::make_trade_configuration_component();
        double asked_timeout = 0;
        // Only this one operation of the real component is replaced. It holds the round's
        // variables by reference, so it must not be called after the round; the next round or
        // TearDown registers another component in its place.
        failing.available_timeframe_labels = [&](BrowserSession&, double timeout) -> std::set<std::string> {
            asked_timeout = timeout;
            c.fail();
            return {};
        };
        PageComponents components;
        components.client = make_page_client_component();
        components.trade_configuration = std::make_shared<const TradeConfigurationComponent>(failing);
        register_page_components(components);
        try {
            get_available_time_periods(browser(), standard_time_periods(), 0.5);
            ADD_FAILURE() << "a page that cannot be read gave periods";
        } catch (const VarnixRuntimeError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
            EXPECT_TRUE(error.cause);
        }
        // The caller's timeout must reach the page operation unchanged. A value of 0 here would
        // mean that the operation was not called at all.
        EXPECT_EQ(asked_timeout, 0.5);
    }
}

}  // namespace
}  // namespace varnix::test
