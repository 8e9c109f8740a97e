// The trade-configuration backend against the fake trading platform, in one headless Chromium.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser/tradeform/tradeform.hpp"
#include "browser/tradeform/tradeform_internal.hpp"
#include "browser/sessionlink/element_routines.hpp"
#include "foundation/app_errors.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "tests/support/chromium_environment.hpp"

// Exercises the payout parsers, the error translation and the component table directly, then runs
// the picker operations against a scripted trading page. A page test first resets the page to a
// chosen set of rows, time frames or missing controls, calls one operation through browser(), and
// checks the result or error. It then looks at the page's own state and its recorded events, which
// shows whether a picker was left open and how many clicks were spent. Event counts start again at
// each reset, so exact counts hold only for the calls made since the last one.
VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
using namespace varnix::tradeform;
namespace {

using Json = nlohmann::ordered_json;

// ---- payout texts (no page) ----

TEST(PayoutText, DisplayedTextsGiveFractions) {
    // The sign, the percent sign and the blanks around them are optional, and the blanks may be
    // no-break ones (U+00A0, U+202F). For example "+92.5%" is 92.5 / 100 = 0.925.
    const struct {
        const char* text;
        double fraction;
    } cases[] = {
        {"+92%", 0.92}, {"92%", 0.92},       {"92", 0.92},       {"92 %", 0.92},     {" +100% ", 1.0},
        {"+92.5%", 0.925}, {"+0.01%", 0.0001}, {"\t+85%\n", 0.85}, {"+ 92 %", 0.92},
        {"85\u00a0%", 0.85}, {"+85\u202f%", 0.85}, {"\u00a0+92.5\u00a0%\u00a0", 0.925},
    };
    for (const auto& c : cases) {
        // The parsed fraction may differ from the literal in its last bits, so the comparison
        // allows a few units in the last place.
        EXPECT_DOUBLE_EQ(_parse_percentage(c.text), c.fraction) << c.text;
    }
}

TEST(PayoutText, OutOfRangeAndNonNumbersFail) {
    // These texts are numbers, so they fail on range and not on syntax: "-5%" parses and is then
    // refused, and zero lies outside because the range is open at its lower end. The message
    // quotes the text as it was passed in, outer blanks included.
    const struct {
        const char* text;
        const char* message;
    } out_of_range[] = {
        {"101%", "The Varnix payout value is outside the valid range: '101%'."},
        {"0%", "The Varnix payout value is outside the valid range: '0%'."},
        {" +150% ", "The Varnix payout value is outside the valid range: ' +150% '."},
        {"-5%", "The Varnix payout value is outside the valid range: '-5%'."},
    };
    for (const auto& c : out_of_range) {
        // raised gives a pair: the message of the caught error first, the text of its cause
        // second.
        EXPECT_EQ(raised<BrowserAutomationError>([&] { _parse_percentage(c.text); }).first, c.message) << c.text;
    }
    // Only plain decimal numbers are payouts: no exponent, underscore, NaN or infinity.
    for (const char* text : {"", "N/A", "+%", "92%%x", "ninety", "nan%", "inf%", "1e-300%", "8_5%", "9e1%"}) {
        // This type lies outside the error family, so failure_boundary does not let it through
        // unchanged. The 'N/A' step of PayoutOfTheActivePair shows what a caller of an operation
        // gets instead.
        EXPECT_THROW(_parse_percentage(text), std::invalid_argument) << text;
    }
}

TEST(PayoutText, AssetRowPayoutIsTheFirstPercentInRange) {
    // The first percentage decides alone: "150% first" gives nothing, and "92 % then 85%" gives
    // 0.92. In "1.2.5 %" and "x.5%" the digits before the sign follow a point and do not count.
    // The 309 nines come to about 1e309, past the largest double of about 1.8e308.
    const std::pair<std::string, std::optional<double>> cases[] = {
        {"EUR/USD 92%", 0.92},       {"+85 %", 0.85},          {"92.5%\n+8", 0.925},    {"1.2.5 %", std::nullopt},
        {"100%", 1.0},               {"0%", std::nullopt},     {"101%", std::nullopt},  {"92", std::nullopt},
        {"", std::nullopt},          {"8_5%", std::nullopt},   {"1e-300%", std::nullopt}, {"92 % then 85%", 0.92},
        {"150% first", std::nullopt}, {"92.%", std::nullopt},  {"x.5%", std::nullopt}, {"EUR_92%", std::nullopt},
        {"(92%)", 0.92},
        {"EUR/USD 85\u00a0%", 0.85}, {"85\u202f%", 0.85},
        // Page text of any length is read in one pass, and an absurd number is no payout.
        {"1" + std::string(30000, '0'), std::nullopt},       {"9" + std::string(30000, ' '), std::nullopt},
        {std::string(20000, '7'), std::nullopt},             {std::string(309, '9') + "%", std::nullopt},
        {std::string(20000, ' ') + "85%", 0.85},
    };
    for (const auto& [text, expected] : cases) {
        // The label is cut to 40 characters because some inputs are tens of thousands long and
        // would flood a failure report.
        EXPECT_EQ(tradeform_detail::_asset_percent(text), expected) << text.substr(0, 40);
    }
}

// The default tolerance is 0.0005: 0.92 and 0.9204 differ by 0.0004 and match, while 0.92 and
// 0.921 differ by 0.001 and do not. The pair 0.5 and 0.5005 sits on the limit itself.
TEST(PayoutText, SamePercentIsInclusiveWithinTheTolerance) {
    EXPECT_TRUE(_same_percent(0.92, 0.9204));
    EXPECT_TRUE(_same_percent(0.92, 0.9196));
    EXPECT_TRUE(_same_percent(0.5, 0.5005));
    EXPECT_FALSE(_same_percent(0.92, 0.921));
    // A caller's own tolerance replaces the default. Here both the difference and the limit are
    // 0.00025.
    EXPECT_TRUE(_same_percent(0.5, 0.5 + 0.0005 / 2, 0.00025));
    EXPECT_DOUBLE_EQ(_PERCENT_TOLERANCE, 0.0005);
}

TEST(FailureBoundary, RaiseKeepsTheFamilyTranslatesTheRest) {
    // A ready-made exception_ptr lets _raise be tried without a throwing body around it. An error
    // already in the family must come out with its type and text untouched.
    const auto family = std::make_exception_ptr(ElementNotFoundError("gone"));
    EXPECT_EQ(raised<ElementNotFoundError>([&] { _raise("read x", family); }).first, "gone");

    // std::invalid_argument is a logic_error, not a runtime_error, so it takes the general
    // translation: the phrase completes "Unable to ", and the old text stays on as the cause.
    const auto conversion = std::make_exception_ptr(std::invalid_argument("bad number"));
    EXPECT_EQ(raised<BrowserAutomationError>([&] { _raise("read x", conversion); }),
              std::make_pair(std::string("Unable to read x."), std::string("bad number")));

    // A plain runtime_error is taken as a lost session. The distinction matters to best_effort,
    // which rethrows BrowserSessionError but only logs other family errors.
    const auto lost = std::make_exception_ptr(std::runtime_error("websocket closed"));
    EXPECT_EQ(raised<BrowserSessionError>([&] { _raise("read x", lost); }).first,
              "Unable to read x; the browser session is unavailable.");
}

TEST(Component, EveryOperationIsFilled) {
    const TradeConfigurationComponent component = make_trade_configuration_component();
    // An unfilled member converts to false. The members are listed by hand, so a new operation has
    // to be added here as well as in the factory.
    EXPECT_TRUE(component.current_percent_decimal && component.read_trade_configuration_state &&
                component.select_top_pair && component.select_first_matching_asset_by_percent &&
                component.available_timeframe_labels && component.select_timeframe_label &&
                component.current_trade_time_text && component.set_manual_time_parts);
}

using Labels = std::set<std::string>;

// The search's named options (designated initializers would leave members unnamed).
AssetMatchOptions rule(bool look_for_lower, bool minimum_percent,
                       std::optional<std::set<std::string>> excluded_labels = std::nullopt, int max_scrolls = 30) {
    // Members not assigned below keep the defaults of AssetMatchOptions. An absent excluded_labels
    // means that no label is excluded.
    AssetMatchOptions options;
    options.look_for_lower = look_for_lower;
    options.minimum_percent = minimum_percent;
    options.excluded_labels = std::move(excluded_labels);
    options.max_scrolls = max_scrolls;
    return options;
}

// ---- against the page ----

class TradeFormTest : public FakePlatformSuite {
protected:
    // Counts the recorded events that match both the type and the control. Every event has to
    // carry both keys, because operator[] on a const JSON object does not handle a missing one.
    int count_events(const std::string& type, const std::string& control) {
        int count = 0;
        for (const Json& event : call("events"))
            if (event["type"] == type && event["control"] == control) ++count;
        return count;
    }
    // These three ask state() again on each call, so they describe the page after the operation
    // just run.
    bool asset_panel_open() { return state()["assets"]["panelOpen"].get<bool>(); }
    bool timeframes_open() { return state()["timeframe"]["open"].get<bool>(); }
    std::string active_asset() { return state()["assets"]["active"].get<std::string>(); }

    // Currency rows in page order: {symbol, label, payout} plus the given extras.
    static Json row(const std::string& symbol, Json payout, Json extra = Json::object()) {
        // The label is the symbol split after three characters: "A10USD" becomes "A10/USD". A null
        // payout stands for a row without a readable percentage.
        Json r = {{"symbol", symbol}, {"label", symbol.substr(0, 3) + "/" + symbol.substr(3)}, {"payout", payout}};
        // Extras are written last, so they can replace a default field such as the label as well
        // as add a new one such as "disabled".
        for (auto& [key, value] : extra.items()) r[key] = value;
        return r;
    }
    // Puts the rows into the reset options under "assetRows", replacing any such key the caller
    // passed, and then resets the page.
    void reset_rows(Json rows, Json options = Json::object()) {
        options["assetRows"] = std::move(rows);
        reset(std::move(options));
    }
};

TEST_F(TradeFormTest, PayoutOfTheActivePair) {
    reset(Json::object());
    EXPECT_DOUBLE_EQ(current_percent_decimal(browser(), 2), 0.92);

    // The text is no number, so the parser's std::invalid_argument is translated. The two
    // operations read the same control but report it under their own phrases.
    eval("() => FakePlatform.store.update((d) => { d.panel.payoutPercent = 'N/A'; })");
    EXPECT_EQ(raised<BrowserAutomationError>([&] { current_percent_decimal(browser(), 1); }).first,
              "Unable to read the Varnix payout control.");
    EXPECT_EQ(raised<BrowserAutomationError>([&] { read_trade_configuration_state(browser(), 1); }).first,
              "Unable to read the Varnix trade configuration.");

    // A range error already belongs to the family, so it passes the boundary unchanged and the
    // operation's phrase does not appear.
    eval("() => FakePlatform.store.update((d) => { d.panel.payoutPercent = 101; })");
    EXPECT_EQ(raised<BrowserAutomationError>([&] { current_percent_decimal(browser(), 1); }).first,
              "The Varnix payout value is outside the valid range: '+101%'.");

    // With the control gone the operations wait until their limit runs out. The limit of 0.2
    // seconds keeps that wait short.
    eval("() => document.querySelector('.call-put-block .value__val-start').remove()");
    EXPECT_EQ(raised<BrowserTimeoutError>([&] { current_percent_decimal(browser(), 0.2); }).first,
              "Timed out waiting for the Varnix payout control.");
    EXPECT_EQ(raised<BrowserTimeoutError>([&] { read_trade_configuration_state(browser(), 0.2); }).first,
              "Timed out waiting for the Varnix trade configuration.");
}

TEST_F(TradeFormTest, ConfigurationStateRecord) {
    // The label holds a line break, which the record must give as a single blank: "EUR/USD\nOTC"
    // becomes "EUR/USD OTC".
    reset_rows(Json::array({row("EURUSD_OTC", 87, {{"label", "EUR/USD\nOTC"}})}), {{"pair", "EURUSD_OTC"}});
    const Json expected = {{"asset", "EUR/USD OTC"},      {"pair", "EUR/USD OTC"},
                           {"payout_percentage", 0.87},   {"trade_percent", 0.87},
                           {"expiry", "00:01:00"},        {"trade_time_text", "00:01:00"},
                           {"source", "active_trading_panel"}};
    // Comparing the dumped texts checks the order of the keys along with their values.
    EXPECT_EQ(read_trade_configuration_state(browser(), 2).dump(), expected.dump());

    // Without the asset control the error names the active asset. A missing payout or time value
    // is reported for the whole configuration instead.
    reset({{"missing", {"active_pair"}}});
    EXPECT_EQ(raised<BrowserTimeoutError>([&] { read_trade_configuration_state(browser(), 0.2); }).first,
              "Timed out waiting for the Varnix active asset.");
    // Without any value field (the Amount block's would answer the time selector too).
    reset(Json::object());
    eval("() => document.querySelectorAll('.call-put-block .value__val').forEach((v) => v.remove())");
    EXPECT_EQ(raised<BrowserTimeoutError>([&] { read_trade_configuration_state(browser(), 0.2); }).first,
              "Timed out waiting for the Varnix trade configuration.");
}

// The page switches between assets with different payouts every few milliseconds: a read gives
// either a record whose payout belongs to its asset, or the asset-changed failure, never a mix.
// With every control there the read is one look at the page, so it always gives a record.
TEST_F(TradeFormTest, ConfigurationStateStaysConsistentWhileThePageChanges) {
    // Ninety assets, each with its own payout, shown in turn: no label comes back within one read.
    Json rows = Json::array();
    // The payout is part of the symbol, so any record can be checked by itself: "A37USD" pays 37.
    for (int i = 10; i < 100; ++i) rows.push_back(row("A" + std::to_string(i) + "USD", i));
    reset_rows(rows, {{"pair", "A10USD"}});
    // Changes come in bursts with calm stretches between them, so reads meet both.
    eval(R"(() => {
      let next = 10;
      let turn = 0;
      const delays = [2, 2, 30, 60];
      window.__flips = 0;
      const flip = () => {
        next = next === 99 ? 10 : next + 1;
        window.__flips += 1;
        FakePlatform.store.update((d) => FakePlatform.selectAsset(d, 'A' + next + 'USD'));
        window.__flipper = setTimeout(flip, delays[turn++ % delays.length]);
      };
      flip();
    })");
    int reads = 0;
    int records = 0;
    int changed = 0;
    std::set<std::string> assets;
    // At least 100 reads, and on until the page has changed 40 times: a fast machine reads 100
    // times within a few bursts.
    const auto enough = [&] {
        // The page is asked for its change count only at every tenth read from the hundredth on,
        // which spares a browser call on the others. The cap of 5000 reads ends the loop even if
        // the page stops changing.
        return reads >= 100 && reads % 10 == 0 && (reads >= 5000 || eval("() => window.__flips").get<int>() >= 40);
    };
    for (; !enough(); ++reads) {
        try {
            const Json record = read_trade_configuration_state(browser(), 1);
            // Takes the two digits out of the label: "A37/USD" gives 37 / 100 = 0.37, the one
            // payout that may stand beside that asset.
            const double expected = std::stoi(record["asset"].get<std::string>().substr(1, 2)) / 100.0;
            EXPECT_DOUBLE_EQ(record["payout_percentage"].get<double>(), expected) << record.dump();
            assets.insert(record["asset"].get<std::string>());
            ++records;
        } catch (const BrowserAutomationError& error) {
            // Any other message caught here fails the test, so a timeout or a parse error cannot
            // pass for an asset change.
            EXPECT_STREQ(error.what(), "The active Varnix asset changed while its trade configuration was being read.");
            ++changed;
        }
    }
    // The page's timer re-arms itself, so it has to be stopped or it would go on switching assets
    // after this test.
    eval("() => clearTimeout(window.__flipper)");
    // Every control is present throughout, so no read may fall back to the stepwise path, where a
    // change can be noticed and reported.
    EXPECT_EQ(records, reads);
    EXPECT_EQ(changed, 0);
    // Guards the checks above: on a page that stood still, consistent records would prove nothing.
    EXPECT_GT(assets.size(), 10u) << "the page did not change during the reads";
}

// With the payout control missing the read goes step by step and waits for it; an asset switched
// while it waits shows as the asset-changed failure, never as a payout paired with the old asset.
TEST_F(TradeFormTest, TheStepwiseReadSeesAnAssetChangedBetweenItsTwoReadings) {
    reset_rows(Json::array({row("A10USD", 10), row("A20USD", 20)}), {{"pair", "A10USD"}});
    // Takes the payout out, then after 300 ms switches to A20USD and puts it back in its old
    // place. The read has noted A10 by then and is waiting for the payout, and its limit of 2
    // seconds is long enough to see the control return.
    eval(R"(() => {
      const payout = document.querySelector('.call-put-block .value__val-start');
      const parent = payout.parentNode;
      const next = payout.nextSibling;
      payout.remove();
      setTimeout(() => {
        FakePlatform.store.update((d) => FakePlatform.selectAsset(d, 'A20USD'));
        parent.insertBefore(payout, next);
        FakePlatform.renderAll();
      }, 300);
    })");
    EXPECT_EQ(raised<BrowserAutomationError>([&] { read_trade_configuration_state(browser(), 2); }).first,
              "The active Varnix asset changed while its trade configuration was being read.");
    // The page is steady again, so the same read now succeeds with the new asset and its own
    // payout.
    const Json record = read_trade_configuration_state(browser(), 1);
    EXPECT_EQ(record["asset"], "A20/USD");
    EXPECT_DOUBLE_EQ(record["payout_percentage"].get<double>(), 0.20);
}

// ---- asset picker ----

TEST_F(TradeFormTest, TopPairIsTheHighestEnabledPayoutAmongTheFirstTen) {
    // BBBUSD pays 92 but is disabled, and EEEUSD has no readable payout. CCCUSD and DDDUSD tie at
    // 92, and the earlier row wins.
    const Json rows = Json::array({row("AAAUSD", 85), row("BBBUSD", 92, {{"disabled", true}}), row("CCCUSD", 92),
                                   row("DDDUSD", 92), row("EEEUSD", nullptr)});
    reset_rows(rows);
    select_top_pair(browser(), std::nullopt, 5);
    EXPECT_EQ(active_asset(), "CCCUSD");
    EXPECT_FALSE(asset_panel_open());

    reset_rows(rows);
    // A target asks for equality, so the row at 85 is taken although rows paying 92 are there.
    select_top_pair(browser(), 0.85, 5);
    EXPECT_EQ(active_asset(), "AAAUSD");
    EXPECT_FALSE(asset_panel_open());

    // A higher payout further down the list (past the first ten rows) is not considered.
    Json long_list = Json::array();
    // Row 7 is P17USD with 91, the best of the first ten. Row 15 is then raised to 99 and must be
    // passed over.
    for (int i = 0; i < 20; ++i) long_list.push_back(row("P" + std::to_string(10 + i) + "USD", i == 7 ? 91 : 80));
    long_list[15]["payout"] = 99;
    reset_rows(long_list);
    select_top_pair(browser(), std::nullopt, 5);
    EXPECT_EQ(active_asset(), "P17USD");

    // A row without its payout element counts with the payout in its own text.
    reset_rows(Json::array({row("AAAUSD", 85), row("BBBUSD", 88, {{"bare", true}})}));
    select_top_pair(browser(), std::nullopt, 5);
    EXPECT_EQ(active_asset(), "BBBUSD");
}

TEST_F(TradeFormTest, TopPairWithoutAQualifyingRowWarnsAndClicksNothing) {
    Json rows = Json::array();
    // The first ten rows have no payout and the eleventh pays 95, so nothing qualifies within the
    // ten rows that are looked at.
    for (int i = 0; i < 11; ++i) rows.push_back(row("Q" + std::to_string(10 + i) + "USD", i == 10 ? Json(95) : Json()));
    for (const std::optional<double> target : {std::optional<double>(), std::optional<double>(0.92)}) {
        reset_rows(rows);
        // The operation returns nothing, so its line on standard error is the sole sign of the
        // outcome. The capture has to end before the next round starts another.
        testing::internal::CaptureStderr();
        select_top_pair(browser(), target, 5);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_NE(warnings.find(target ? "No elements containing '92%' were found in the first 10 assets."
                                       : "No assets with a readable trade percentage were found in the first 10 assets."),
                  std::string::npos)
            << warnings;
        EXPECT_EQ(clicks("asset_list_item"), 0);
        // EURUSD is the active pair after a reset that names none, so finding it here means that
        // no row was chosen.
        EXPECT_EQ(active_asset(), "EURUSD");
        EXPECT_FALSE(asset_panel_open());
    }
}

// Which row the search picks for each rule; the list is the same each time.
TEST_F(TradeFormTest, MatchingPairFollowsTheRulesPreferenceOrder) {
    // The order of the rows matters, because the search takes the first eligible row and not the
    // best: HIGUSD pays 97 but stands behind rows that already qualify.
    const Json rows = Json::array({
        row("ACTUSD", 95),                               // the active row
        row("EXCUSD", 93),                               // excluded by label
        row("DISUSD", 94, {{"disabled", true}}),
        row("NOLUSD", 96, {{"label", ""}}),              // empty label
        row("LOWUSD", 85),
        row("NEAUSD", nullptr, {{"payoutText", "+91.96%"}}),
        row("BELUSD", nullptr, {{"payoutText", "+91.9%"}}),
        row("HIGUSD", 97),
        row("EQUUSD", 92),
    });
    // Against 92%, NEAUSD at 91.96% is 0.0004 short, within the tolerance, so it meets both the
    // minimum and the equal rule before EQUUSD is reached. With both flags set, look_for_lower
    // decides and LOWUSD at 85 is taken. With nothing excluded, EXCUSD at 93 is the first to meet
    // the minimum.
    const struct {
        const char* name;
        AssetMatchOptions options;
        std::optional<std::string> label;
    } cases[] = {
        {"minimum", rule(false, true, Labels{"EXC/USD"}), "NEA/USD"},
        {"equal", rule(false, false, Labels{"EXC/USD"}), "NEA/USD"},
        {"lower", rule(true, false), "LOW/USD"},
        {"lower wins", rule(true, true), "LOW/USD"},
        {"minimum, nothing excluded", rule(false, true), "EXC/USD"},
    };
    for (const auto& c : cases) {
        reset_rows(rows, {{"pair", "ACTUSD"}});
        EXPECT_EQ(select_first_matching_asset_by_percent(browser(), 0.92, c.options, 5), c.label) << c.name;
        EXPECT_FALSE(asset_panel_open()) << c.name;
    }
    // 91.96% is within the tolerance of 92%, so it is not "lower"; with it excluded, 91.9% is.
    reset_rows(rows, {{"pair", "ACTUSD"}});
    EXPECT_EQ(select_first_matching_asset_by_percent(
                  browser(), 0.92, rule(true, false, Labels{"LOW/USD"}), 5),
              "BEL/USD");
    // The returned label alone would not show that the click took effect, so the page's active
    // asset is checked too.
    EXPECT_EQ(active_asset(), "BELUSD");
}

TEST_F(TradeFormTest, MatchingPairReachedOnlyByScrolling) {
    // Row 33 is R43USD, since the names start at 10. With a window of 12 it is not among the rows
    // at hand when the list opens.
    Json rows = Json::array();
    for (int i = 0; i < 40; ++i) rows.push_back(row("R" + std::to_string(10 + i) + "USD", 80));
    rows[33]["payout"] = 93;
    reset_rows(rows, {{"assetWindow", 12}});
    EXPECT_EQ(select_first_matching_asset_by_percent(browser(), 0.92, rule(false, true), 5), "R43/USD");
    EXPECT_EQ(active_asset(), "R43USD");
    EXPECT_GE(count_events("wheel", "asset_list"), 2);
    EXPECT_FALSE(asset_panel_open());

    // Nothing qualifies: the search wheels until the list stops moving, then gives nothing.
    reset_rows(rows, {{"assetWindow", 12}});
    EXPECT_EQ(select_first_matching_asset_by_percent(browser(), 0.99, {}, 5), std::nullopt);
    const int wheels = count_events("wheel", "asset_list");
    // The lower bound shows that the search went on past the first view, the upper one that it
    // gave up once the list stood still.
    EXPECT_GE(wheels, 3);
    EXPECT_LT(wheels, 30);
    EXPECT_EQ(clicks("asset_list_item"), 0);
    EXPECT_FALSE(asset_panel_open());

    // No passes at all: opened and closed, nothing read.
    reset_rows(rows);
    // Nearly every row pays 80 and would match at once, so the empty result can come only from the
    // limit of zero passes.
    EXPECT_EQ(select_first_matching_asset_by_percent(browser(), 0.80, rule(false, false, std::nullopt, 0), 5), std::nullopt);
    EXPECT_EQ(clicks("currency_asset_tab"), 1);
    EXPECT_EQ(clicks("asset_list_item"), 0);
    EXPECT_FALSE(asset_panel_open());
}

TEST_F(TradeFormTest, PickerIsClosedAlsoWhenOpeningFails) {
    // The failure comes while the picker is being opened, yet the closing step must still run. The
    // single Escape shows that it did, and that it ran once.
    reset({{"missing", {"currency_asset_tab"}}});
    EXPECT_EQ(raised<ElementNotFoundError>([&] { select_top_pair(browser(), std::nullopt, 0.3); }).first,
              "The Varnix currency-pair tab is unavailable.");
    EXPECT_EQ(count_events("key", "Escape"), 1);
    EXPECT_FALSE(asset_panel_open());

    reset({{"missing", {"asset_list_item"}}});
    EXPECT_EQ(raised<BrowserTimeoutError>(
                  [&] { select_first_matching_asset_by_percent(browser(), 0.92, rule(false, true), 0.3); })
                  .first,
              "Timed out waiting for Varnix currency pairs.");
    EXPECT_EQ(count_events("key", "Escape"), 1);
    EXPECT_FALSE(asset_panel_open());

    // Here the control that opens the picker is itself missing, so nothing was opened, and the
    // closing key is still sent.
    reset({{"missing", {"active_pair"}}});
    EXPECT_EQ(raised<ElementNotFoundError>([&] { select_top_pair(browser(), 0.92, 0.2); }).first,
              "The Varnix active-pair control is unavailable.");
    EXPECT_EQ(count_events("key", "Escape"), 1);
}

// ---- time-frame picker ----

TEST_F(TradeFormTest, StandardTimeframeSelected) {
    reset(Json::object());
    EXPECT_EQ(available_timeframe_labels(browser(), 5),
              (std::set<std::string>{"S30", "M1", "M3", "M5", "M30", "H1"}));
    EXPECT_FALSE(timeframes_open());

    // Accepted labels may give one time frame in several spellings. The result is the spelling
    // that the page shows.
    EXPECT_EQ(select_timeframe_label(browser(), {"M5", "00:05:00"}, 5), "M5");
    EXPECT_FALSE(timeframes_open());
    EXPECT_EQ(current_trade_time_text(browser(), 1), "00:05:00");
    // The panel already shows its Time block, so _ensure_time_control_state returns without
    // clicking the wrapper.
    EXPECT_EQ(clicks("time_control"), 0);

    EXPECT_EQ(select_timeframe_label(browser(), {"M2", "00:02:00"}, 5), std::nullopt);
    // The one click is from the M5 choice above, as there was no reset in between. The M2 request
    // added none and left the time as it was.
    EXPECT_EQ(clicks("timeframe_option"), 1);
    EXPECT_FALSE(timeframes_open());
    EXPECT_EQ(current_trade_time_text(browser(), 1), "00:05:00");
}

TEST_F(TradeFormTest, TimeframeLabelsInPageOrder) {
    // The label "M1" is given 120 seconds on purpose, so that it can be told apart from the
    // "00:01:00" option by the time the panel shows.
    const Json options = Json::array({{{"label", "S30"}, {"seconds", 30}},
                                       {{"label", "00:01:00"}, {"seconds", 60}},
                                       {{"label", ""}, {"seconds", 90}},
                                       {{"label", "M1"}, {"seconds", 120}}});
    reset({{"timeframes", options}});
    EXPECT_EQ(available_timeframe_labels(browser(), 5), (std::set<std::string>{"S30", "00:01:00", "M1"}));
    // Both labels are accepted. The page's order decides, and "00:01:00" comes before "M1" there.
    EXPECT_EQ(select_timeframe_label(browser(), {"M1", "00:01:00"}, 5), "00:01:00");
    EXPECT_EQ(current_trade_time_text(browser(), 1), "00:01:00");
    EXPECT_FALSE(timeframes_open());

    // In clock mode the panel is switched to its Time block first, with one click.
    reset({{"timeMode", "clock"}, {"timeframes", options}});
    EXPECT_EQ(select_timeframe_label(browser(), {"M1"}, 5), "M1");
    EXPECT_EQ(clicks("time_control"), 1);
    // 120 seconds show as 00:02:00, which proves that the option labelled M1 was the one clicked.
    EXPECT_EQ(current_trade_time_text(browser(), 1), "00:02:00");
    EXPECT_FALSE(timeframes_open());
}

TEST_F(TradeFormTest, TimeframePickerFailuresStillClose) {
    reset(Json::object());
    // The same missing value gives two kinds of error: the picker reports an absent element, while
    // the plain read reports a timeout.
    eval("() => document.querySelectorAll('.call-put-block .value__val').forEach((v) => v.remove())");
    EXPECT_EQ(raised<ElementNotFoundError>([&] { select_timeframe_label(browser(), {"M1"}, 0.2); }).first,
              "The Varnix trade time control is unavailable.");
    EXPECT_EQ(raised<BrowserTimeoutError>([&] { current_trade_time_text(browser(), 0.2); }).first,
              "Timed out waiting for the Varnix trade time control.");

    reset({{"missing", {"timeframe_option"}}});
    EXPECT_EQ(raised<BrowserTimeoutError>([&] { available_timeframe_labels(browser(), 0.3); }).first,
              "Timed out waiting for Varnix timeframes.");
    // The Time value was clicked, so the wait for options failed with the picker already asked to
    // open, and the closing step had real work to do.
    EXPECT_EQ(clicks("trade_time_value"), 1);
    EXPECT_FALSE(timeframes_open());

    // Without a site header the picker is closed with Tab, then Escape.
    reset({{"missing", {"page_header"}}});
    // With no header to click, _close_timeframe_picker falls back to the keyboard.
    EXPECT_EQ(select_timeframe_label(browser(), {"M3"}, 5), "M3");
    EXPECT_EQ(count_events("key", "Escape"), 1);
    EXPECT_FALSE(timeframes_open());
}

// ---- manual expiry ----

// The page takes a while to show each step and ignores clicks meanwhile, so only a backend that
// waits for every step lands on the target.
TEST_F(TradeFormTest, ManualExpirySetStepByStepAndVerified) {
    reset({{"manualStepDelayMs", 60}});
    // M1 sets 00:01:00, so the target 01:02:03 needs one step up on hours, one on minutes and
    // three on seconds. The exact counts below would not hold if a click were repeated while the
    // page was still showing the last one.
    EXPECT_EQ(set_manual_time_parts(browser(), {1, 2, 3}, {"M1", "00:01:00"}, 5), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(current_trade_time_text(browser(), 1), "01:02:03");
    EXPECT_FALSE(timeframes_open());
    EXPECT_EQ(clicks("manual_time_increment_hours"), 1);
    EXPECT_EQ(clicks("manual_time_increment_minutes"), 1);
    EXPECT_EQ(clicks("manual_time_increment_seconds"), 3);
    EXPECT_EQ(clicks("manual_time_decrement_minutes"), 0);

    // Down and up from M3 (00:03:00): one minus on minutes, thirty plus on seconds, hours untouched.
    reset(Json::object());
    EXPECT_EQ(set_manual_time_parts(browser(), {0, 2, 30}, {"M3"}, 5), (std::vector<int>{0, 2, 30}));
    EXPECT_EQ(clicks("manual_time_decrement_minutes"), 1);
    EXPECT_EQ(clicks("manual_time_increment_seconds"), 30);
    EXPECT_EQ(clicks("manual_time_increment_hours") + clicks("manual_time_decrement_hours"), 0);
    EXPECT_EQ(current_trade_time_text(browser(), 1), "00:02:30");

    // Already there after the standard option: no step, closed, verified.
    reset(Json::object());
    // M1 already gives 0, 1, 0. The row values are still read and returned, although no button is
    // pressed.
    EXPECT_EQ(set_manual_time_parts(browser(), {0, 1, 0}, {"M1"}, 5), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(clicks("manual_time_increment_seconds") + clicks("manual_time_decrement_minutes"), 0);
    EXPECT_FALSE(timeframes_open());
}

TEST_F(TradeFormTest, ManualExpiryFailures) {
    reset(Json::object());
    EXPECT_EQ(raised<BrowserAutomationError>([&] { set_manual_time_parts(browser(), {0, 1}, {"M1"}, 1); }).first,
              "Varnix manual time requires exactly three integer parts.");
    EXPECT_EQ(raised<BrowserAutomationError>([&] { set_manual_time_parts(browser(), {0, 1, 0, 0}, {"M1"}, 1); }).first,
              "Varnix manual time requires exactly three integer parts.");
    // The number of parts is checked before the page is touched, so the picker was never opened.
    EXPECT_EQ(clicks("trade_time_value"), 0);

    EXPECT_EQ(raised<ElementNotFoundError>([&] { set_manual_time_parts(browser(), {0, 2, 0}, {"M2"}, 1); }).first,
              "The requested Varnix standard timeframe is unavailable.");
    EXPECT_FALSE(timeframes_open());

    // The seconds row has no plus button: hours and minutes keep their steps, the picker closes.
    reset({{"missing", {"manual_time_increment_seconds"}}});
    EXPECT_EQ(raised<ElementNotFoundError>([&] { set_manual_time_parts(browser(), {1, 2, 3}, {"M1"}, 1); }).first,
              "The Varnix manual time controls are unavailable.");
    // The rows are stepped in the order hours, minutes, seconds, and steps already made are not
    // taken back on failure: 0, 1, 0 has become 1, 2, 0.
    EXPECT_EQ(state()["timeframe"]["manual"], Json::array({1, 2, 0}));
    EXPECT_FALSE(timeframes_open());

    // The buttons are there but do nothing. One click is made, its effect is waited for, and the
    // click is not tried again.
    reset({{"inert", {"manual_time_increment"}}});
    EXPECT_EQ(raised<BrowserTimeoutError>([&] { set_manual_time_parts(browser(), {0, 1, 5}, {"M1"}, 0.3); }).first,
              "Timed out waiting for a Varnix manual time value to change.");
    EXPECT_EQ(clicks("manual_time_increment_seconds"), 1);
    EXPECT_FALSE(timeframes_open());

    // Missing rows are waited for and end in a timeout, whereas the missing button above is
    // reported as an absent element.
    reset({{"missing", {"manual_time_rows"}}});
    EXPECT_EQ(raised<BrowserTimeoutError>([&] { set_manual_time_parts(browser(), {0, 1, 5}, {"M1"}, 0.3); }).first,
              "Timed out waiting for the Varnix manual time controls.");
    EXPECT_FALSE(timeframes_open());

    // The panel never shows the expected text: verification runs out.
    reset(Json::object());
    // Rewrites the panel's time without the leading zero whenever it changes, so it never equals
    // the expected 00:01:05. The comparison before the write matters: the write is itself a change
    // that calls the observer again, and without the test it would loop for ever.
    eval(R"(() => {
      const panel = document.getElementById('fp-panel');
      const unpadded = () => {
        const value = panel.querySelector('.block--expiration-inputs .value__val');
        if (value && value.textContent !== '0:01:05') value.textContent = '0:01:05';
      };
      new MutationObserver(unpadded).observe(panel, { subtree: true, childList: true, characterData: true });
      unpadded();
    })");
    EXPECT_EQ(raised<BrowserTimeoutError>([&] { set_manual_time_parts(browser(), {0, 1, 5}, {"M1"}, 0.3); }).first,
              "Timed out verifying the Varnix manual trade time.");
    // The picker is closed before the panel is verified, so a failed verification does not leave
    // it open.
    EXPECT_FALSE(timeframes_open());
}

TEST_F(TradeFormTest, ManualInputValues) {
    reset(Json::object());
    // An empty parsed means that an error is expected. A blank value attribute falls back to the
    // text, and blank text gives 0. "7.5" is refused, not cut down to 7.
    const struct {
        const char* value;  // nullptr: no value attribute
        const char* text;
        std::optional<int> parsed;
    } cases[] = {{nullptr, "", 0}, {"", "", 0}, {" 07 ", "", 7}, {"-3", "", -3}, {nullptr, "12", 12},
                 {"  ", "", 0},    {"7.5", "", std::nullopt}, {"x", "", std::nullopt}};
    for (const auto& c : cases) {
        // Removes the field of the previous case first, as the fixed id must lead the locator to
        // the new one. A null value leaves the attribute off, which differs from setting it to an
        // empty string.
        eval(R"((value, text) => {
               document.getElementById('fp-test-input')?.remove();
               const wrapper = document.createElement('div');
               wrapper.id = 'fp-test-input';
               wrapper.className = 'input-field-wrapper';
               const field = document.createElement('span');
               field.className = 'probe';
               if (value !== null) field.setAttribute('value', value);
               field.textContent = text;
               wrapper.append(field);
               document.body.prepend(wrapper);
             })",
             {c.value ? Json(c.value) : Json(), Json(c.text)});
        const auto field = tab_->find_first(cdp::Locator::css("#fp-test-input .probe"));
        // Stops the test here, because the lines below dereference field.
        ASSERT_TRUE(field);
        if (c.parsed) {
            EXPECT_EQ(tradeform_detail::_read_manual_input(*field), *c.parsed) << (c.value ? c.value : "(none)");
        } else {
            const auto [message, cause] =
                raised<BrowserAutomationError>([&] { tradeform_detail::_read_manual_input(*field); });
            EXPECT_EQ(message, "The Varnix manual time input contains an invalid value.");
            // The conversion failure has to survive as the cause, since the message itself does
            // not say what was wrong with the value.
            EXPECT_FALSE(cause.empty());
        }
    }
}

}  // namespace
}  // namespace varnix::test
