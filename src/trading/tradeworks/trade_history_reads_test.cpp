// Placement-time reads, closed-result resolution and the divider-tab actions over test backends
// registered in the page facade's component table (the history and configuration backends stand
// in for the page: each answers from a script of rows, states and failures).
#include "trading/tradeworks/trade_history_reads.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser/cdp/browser.hpp"
#include "foundation/app_errors.hpp"
#include "page/page_components.hpp"
#include "tests/support/chromium_environment.hpp"
#include "trading/tradeworks/panel_actions.hpp"
#include "trading/tradeworks/runtime_notice.hpp"
#include "trading/tradeworks/trade_results.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// One scripted answer: a value, or a failure to raise.
struct Answer {
    json value;
    // Left empty for a plain answer. When set, it is expected to throw, and `value` is then never
    // handed out.
    std::function<void()> raise;
};

// The null value only fills the field; take() raises before it could be returned.
Answer fails_with(std::function<void()> raise) {
    return Answer{nullptr, std::move(raise)};
}

// Hands out the next scripted answer, or `fallback` once the script is used up, so a test needs to
// script only the calls that matter to it.
json take(std::deque<Answer>& script, const json& fallback) {
    if (script.empty())
        return fallback;
    Answer answer = std::move(script.front());
    // Removed before the failure is raised, so a scripted failure happens once and the next call
    // moves on to the next answer.
    script.pop_front();
    if (answer.raise)
        answer.raise();
    return answer.value;
}

// A finance row as display texts, in the key order that the metadata and row comparisons expect.
json row(const std::string& stake, const std::string& payout, const std::string& profit) {
    return {{"stake", stake}, {"payout", payout}, {"profit", profit}};
}

// The history and configuration backends the facade forwards to, recording every call.
struct TestBackends {
    std::deque<Answer> states;
    std::deque<Answer> rows;
    std::deque<Answer> tab_answers;
    // The row given again when `rows` has run out, as a page keeps showing its row. One scripted
    // row therefore serves any number of reads.
    json last_row = nullptr;
    // The limits as they reach the backend, after read_broker_payout_percentage has applied its
    // lower bound.
    std::vector<double> state_timeouts;
    // Requested tabs in order, including requests that were then refused.
    std::vector<std::string> tabs;
    std::vector<std::string> page_calls;  // page-client work: "probe", "type <name> <text>", "click <name>"
    // When set, runs in place of a successful typing and throws the error a test wants to see.
    std::function<void()> typing_fails;
    // Counts failed reads too, so a test can tell how many attempts were made.
    int finance_reads = 0;
    int update_waits = 0;

    // Registers the scripted backends with the page facade. The lambdas hold `this`, so the object
    // must stay in place and alive until another table is registered; the fixture's TearDown does
    // that.
    void install() {
        auto configuration = std::make_shared<TradeConfigurationComponent>();
        configuration->read_trade_configuration_state = [this](BrowserSession&, double timeout) {
            state_timeouts.push_back(timeout);
            return take(states, nullptr);
        };
        auto history = std::make_shared<TradeHistoryComponent>();
        history->select_trade_divider_tab = [this](BrowserSession&, const std::string& tab, double) {
            tabs.push_back(tab);
            // An unscripted selection succeeds and names the tab that was asked for.
            return take(tab_answers, json{{"requested_tab", tab}, {"activation_verified", true}});
        };
        history->read_current_trade_finance = [this](BrowserSession&, double) {
            ++finance_reads;
            // A scripted failure leaves take() before the assignment, so `last_row` keeps the row
            // from before the failure.
            if (!rows.empty())
                last_row = take(rows, nullptr);
            return last_row;
        };
        // Returns at once, which keeps the tests free of the real 2 s waits. The code under test
        // ignores the returned value, so null is enough.
        history->wait_for_trade_finance_update = [this](BrowserSession&, const json&, double) {
            ++update_waits;
            return json(nullptr);
        };
        // The page client answers the Trades-section probe as "found, closed" and records the rest.
        auto client = std::make_shared<PageClientComponent>();
        // Reporting the section as closed makes restore_trades_section click its navigation, which
        // the resolve tests then look for.
        client->execute = [this](BrowserSession&, std::string_view, const json&) {
            page_calls.push_back("probe");
            return json{{"tradesFound", true}, {"tradesActive", false}};
        };
        client->click_when_ready = [this](BrowserSession&, std::string_view name, double) {
            page_calls.push_back("click " + std::string(name));
        };
        client->replace_text = [this](BrowserSession&, std::string_view name, std::string_view text,
                                      std::optional<double>) {
            // Raised before the call is recorded, so failed typing leaves no "type" entry.
            if (typing_fails)
                typing_fails();
            page_calls.push_back("type " + std::string(name) + " " + std::string(text));
        };
        PageComponents components;
        components.client = client;
        components.trade_configuration = configuration;
        components.trade_history = history;
        register_page_components(components);
    }
};

// Gives each test fresh scripts and counters, because gtest builds a new fixture object for every
// test.
class TradeHistoryReads : public ::testing::Test {
  protected:
    void SetUp() override { backends.install(); }
    // Replaces the table while `backends` still exists; otherwise the facade would keep lambdas
    // pointing into a destroyed fixture.
    void TearDown() override { register_page_components(PageComponents{}); }
    // The test backends never touch the browser; the session object is only passed along.
    BrowserSession& driver() { return test::ChromiumEnvironment::browser(); }
    TestBackends backends;
};

// This and raise_session throw the two page errors the reads absorb as a lost attempt. The text
// doubles as the detail expected on the console line in the refused-tab test.
void raise_automation() {
    throw BrowserAutomationError("Closed validation owns the trade view.");
}
void raise_session() {
    throw BrowserSessionError("browser gone");
}

struct PayoutCase {
    const char* name;
    json state;
    // Besides the value, this decides the expected number of reads: one when a payout is given,
    // two when it is nullopt.
    std::optional<double> payout;
};

class PayoutRead : public TradeHistoryReads, public ::testing::WithParamInterface<PayoutCase> {};

TEST_P(PayoutRead, TakesTheShownFractionOrNothing) {
    const PayoutCase& c = GetParam();
    // Scripted twice because the default is two attempts; with a single answer the second read
    // would see the null fallback instead of the state under test.
    backends.states = {Answer{c.state, {}}, Answer{c.state, {}}};
    const auto payout = read_broker_payout_percentage(driver());
    ASSERT_EQ(payout.has_value(), c.payout.has_value());
    if (c.payout) {
        EXPECT_DOUBLE_EQ(*payout, *c.payout);
    }
    // An unusable payout costs the attempt: both are made.
    EXPECT_EQ(backends.state_timeouts.size(), c.payout ? 1u : 2u);
}

// The cases walk the edges of (0, 1]: 0 and 1.2 are refused while 1.0 passes. They also cover the
// fallback key, which serves when "payout_percentage" is missing but not when it is null, and
// text, where " 0.8 " converts and "92%" does not.
INSTANTIATE_TEST_SUITE_P(
    States, PayoutRead,
    ::testing::Values(PayoutCase{"RoundedToFourPlaces", {{"payout_percentage", 0.923456}}, 0.9235},
                      PayoutCase{"WholePayout", {{"payout_percentage", 1.0}}, 1.0},
                      PayoutCase{"Zero", {{"payout_percentage", 0}}, std::nullopt},
                      PayoutCase{"AboveOne", {{"payout_percentage", 1.2}}, std::nullopt},
                      PayoutCase{"TradePercentWhenKeyMissing", {{"trade_percent", 0.85}}, 0.85},
                      PayoutCase{"NullKeyIsNotReplaced",
                                 {{"payout_percentage", nullptr}, {"trade_percent", 0.85}},
                                 std::nullopt},
                      PayoutCase{"NumericText", {{"payout_percentage", " 0.8 "}}, 0.8},
                      PayoutCase{"OtherText", {{"payout_percentage", "92%"}}, std::nullopt},
                      PayoutCase{"NoRecord", json("0.9"), std::nullopt}),
    [](const ::testing::TestParamInfo<PayoutCase>& info) { return std::string(info.param.name); });

TEST_F(TradeHistoryReads, PayoutReadBoundsItsTimeLimitAndAttempts) {
    backends.states = {Answer{json::object(), {}}};
    // Zero retries still make one attempt, and the 0.01 s limit is raised to 0.05 s before it
    // reaches the backend.
    EXPECT_FALSE(read_broker_payout_percentage(driver(), 0.01, 0).has_value());
    EXPECT_EQ(backends.state_timeouts, std::vector<double>({0.05}));

    backends.state_timeouts.clear();
    // Both page errors cost an attempt, so the third and last one supplies the payout. The
    // unchanged 0.75 in all three entries shows that the limit applies to each attempt and is not
    // shared out.
    backends.states = {fails_with(raise_automation), fails_with(raise_session),
                       Answer{{{"payout_percentage", 0.9}}, {}}};
    EXPECT_EQ(read_broker_payout_percentage(driver(), 0.75, 3), 0.9);
    EXPECT_EQ(backends.state_timeouts, std::vector<double>({0.75, 0.75, 0.75}));
}

// An error that is not a page error must not be hidden by the retries: one read is made although
// the default allows two.
TEST_F(TradeHistoryReads, PayoutReadPassesOtherErrorsAtOnce) {
    backends.states = {fails_with([] { throw std::runtime_error("bug"); })};
    EXPECT_THROW(read_broker_payout_percentage(driver()), std::runtime_error);
    EXPECT_EQ(backends.state_timeouts.size(), 1u);
}

TEST_F(TradeHistoryReads, MetadataIsTheFirstCompleteRowWithItsCaptureTime) {
    // One failed read, one row with an empty profit, then a complete row: the three default
    // attempts are all needed. The stray spaces check that the texts are trimmed.
    backends.rows = {fails_with(raise_automation), Answer{row(" $1 ", "$1.92", ""), {}},
                     Answer{row(" $1 ", " $1.92", "+$0.92 "), {}}};
    const json metadata = capture_trade_metadata(driver());
    ASSERT_TRUE(metadata.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : metadata.items()) keys.push_back(key);
    EXPECT_EQ(keys, std::vector<std::string>({"stake", "payout", "profit", "captured_at"}));
    EXPECT_EQ(metadata["stake"], "$1");
    EXPECT_EQ(metadata["payout"], "$1.92");
    EXPECT_EQ(metadata["profit"], "+$0.92");
    // Seconds since 1970 are above this bound; a steady clock counting from system start would
    // fall far below it.
    EXPECT_GT(metadata["captured_at"].get<double>(), 1.7e9);
    EXPECT_EQ(backends.finance_reads, 3);
}

TEST_F(TradeHistoryReads, MetadataIsNullWhileTheProfitCellStaysEmpty) {
    backends.rows = {Answer{row("$1", "$1.92", " "), {}}};
    EXPECT_TRUE(capture_trade_metadata(driver()).is_null());
    // The blank cell is read on all three default attempts before the function gives up; the
    // single scripted row is repeated through `last_row`.
    EXPECT_EQ(backends.finance_reads, 3);
}

// One closed row together with the placed amount, and what resolving them must give.
struct ResolveCase {
    const char* name;
    json row;
    std::optional<double> trade_amount;
    // Held as JSON so that a case can expect null as well as a text.
    json outcome;
    const char* verification;
};

class ResolveLatest : public TradeHistoryReads, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveLatest, ReadsTheLatestClosedRowMatchedToNoOrder) {
    const ResolveCase& c = GetParam();
    backends.rows = {Answer{c.row, {}}};
    const json result = resolve_latest_closed_trade_result(driver(), c.trade_amount);
    ASSERT_TRUE(result.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    // Ordered JSON keeps insertion order: the first four keys come from the built result, and
    // "outcome" and "source" are appended. Overwriting "verification" later does not move it.
    EXPECT_EQ(keys, std::vector<std::string>(
                        {"payout", "profit", "verified", "verification", "outcome", "source"}));
    EXPECT_EQ(result["outcome"], c.outcome);
    EXPECT_EQ(result["verification"], c.verification);
    EXPECT_EQ(result["verified"], false);
    EXPECT_EQ(result["source"], "history");
    // The Trades section is reopened first; Closed is left on show, after one change wait.
    EXPECT_EQ(backends.page_calls, std::vector<std::string>({"probe", "click trades_navigation"}));
    // A single entry proves that Opened was not selected again.
    EXPECT_EQ(backends.tabs, std::vector<std::string>({"closed"}));
    EXPECT_EQ(backends.update_waits, 1);
}

// The implied stake is payout less profit, 1.92 - 0.92 = 1.00, which fits 1.00 and not 2.00. A
// zero payout with zero profit implies nothing about the stake, so 5.0 passes although the
// difference is 0. In the draw case 1.00 and 1.01 differ by a cent and still match.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResolveLatest,
    ::testing::Values(ResolveCase{"WinForThePlacedAmount", row("$1", "$1.92", "$0.92"), 1.00, "win",
                                  "history_latest_without_attribution"},
                      ResolveCase{"StakeMismatch", row("$1", "$1.92", "$0.92"), 2.00, nullptr,
                                  "result_stake_mismatch"},
                      ResolveCase{"NoAmountToCheck", row("$1", "$1.92", "$0.92"), std::nullopt, "win",
                                  "history_latest_without_attribution"},
                      ResolveCase{"ZeroPayoutPassesAnyAmount", row("$5", "$0", "$0"), 5.0, "loss",
                                  "history_latest_without_attribution"},
                      ResolveCase{"DrawWithinTolerance", row("$1", "$1.00", "$0"), 1.01, "draw",
                                  "history_latest_without_attribution"},
                      // The loss sign before the currency sign reads as a loss, not a win.
                      ResolveCase{"LossSignBeforeCurrency", row("$1", "$0", "-$1.00"), 1.00, "loss",
                                  "history_latest_without_attribution"}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.name); });

TEST_F(TradeHistoryReads, ResolveGivesNullWhenClosedCannotBeSelectedOrHasNoCompleteRow) {
    // The refusal comes before any row is read, hence the count of 0 below.
    backends.tab_answers = {fails_with(raise_automation)};
    EXPECT_TRUE(resolve_latest_closed_trade_result(driver(), 1.0).is_null());
    EXPECT_EQ(backends.finance_reads, 0);

    // The refusal was used up by the first call, so Closed is selected this time and the row's
    // empty cells are what lead to null.
    backends.rows = {Answer{row("$1", "", ""), {}}};
    EXPECT_TRUE(resolve_latest_closed_trade_result(driver(), 1.0).is_null());
}

// VarnixRuntimeError is not one of the absorbed page errors, so it must reach the caller and not
// turn into a null result.
TEST_F(TradeHistoryReads, ResolvePassesErrorsOutsideTheRetriedPair) {
    backends.tab_answers = {fails_with([] { throw VarnixRuntimeError("not a page error"); })};
    EXPECT_THROW(resolve_latest_closed_trade_result(driver(), 1.0), VarnixRuntimeError);
}

TEST_F(TradeHistoryReads, HistoryWithoutMetadataGivesTheLatestRowAndRestoresOpened) {
    backends.rows = {Answer{row("$1", "$1.92", "$0.92"), {}}};
    // Metadata with a stake alone lacks two of the three keys, so no match is attempted and one
    // read supplies the latest row as unverified.
    const json result = get_history_closed_trade_result(driver(), json{{"stake", "$1"}});
    EXPECT_EQ(result, json({{"payout", 1.92},
                            {"profit", 0.92},
                            {"verified", false},
                            {"verification", "history_latest_without_metadata"}}));
    EXPECT_EQ(backends.tabs, std::vector<std::string>({"closed", "opened"}));
    EXPECT_EQ(backends.update_waits, 1);
    EXPECT_EQ(backends.finance_reads, 1);
}

TEST_F(TradeHistoryReads, HistoryWithMetadataLooksForTheMatchingRow) {
    const json metadata = row("$1", "$1.92", "$0.92");
    // The first attempt sees another trade's row and the second loses the session, yet the third
    // still matches. Its cells differ from the metadata in spaces only.
    backends.rows = {Answer{row("$2", "$0", "-$2"), {}}, fails_with(raise_session),
                     Answer{row(" $1", "$1.92 ", "$0.92"), {}}};
    const json matched = get_history_closed_trade_result(driver(), metadata);
    EXPECT_EQ(matched["verified"], true);
    EXPECT_EQ(matched["verification"], "history_matched_open_trade");
    EXPECT_EQ(backends.finance_reads, 3);
    EXPECT_EQ(backends.update_waits, 3);  // the first wait, then one between each pair of attempts
    EXPECT_EQ(backends.tabs, std::vector<std::string>({"closed", "opened"}));
}

// A refused move back to Opened ends that read like a failed one: a match comes only from a later
// read whose move back succeeds, and the latest-row fallback gives nothing.
TEST_F(TradeHistoryReads, ARefusedReturnToOpenedEndsThatRead) {
    const json metadata = row("$1", "$1.92", "$0.92");
    const json closed = json{{"requested_tab", "closed"}, {"activation_verified", true}};
    backends.rows = {Answer{metadata, {}}};
    // Closed is accepted and the first return to Opened is refused. The script is then empty, so
    // the second return gets the default success.
    backends.tab_answers = {Answer{closed, {}}, fails_with(raise_automation)};
    const json result = get_history_closed_trade_result(driver(), metadata);
    ASSERT_TRUE(result.is_object()) << result;
    EXPECT_EQ(result["verification"], "history_matched_open_trade");
    // The same row is read again through `last_row`, so the second match differs from the first
    // only in its accepted return.
    EXPECT_EQ(backends.finance_reads, 2);  // the refused read, then the next one
    EXPECT_EQ(backends.tabs, std::vector<std::string>({"closed", "opened", "opened"}));

    backends.rows = {Answer{metadata, {}}};
    backends.tabs.clear();
    backends.tab_answers = {Answer{closed, {}}, fails_with(raise_automation)};
    // Metadata without payout and profit goes directly to the fallback, where the refused return
    // is caught and gives null. There is no second try, so the tabs end after one "opened".
    EXPECT_TRUE(get_history_closed_trade_result(driver(), json{{"stake", "$1"}}).is_null());
    EXPECT_EQ(backends.tabs, std::vector<std::string>({"closed", "opened"}));
}

// A row that never equals the metadata must not be reported as verified, however many attempts are
// made.
TEST_F(TradeHistoryReads, HistoryWithMetadataThatNeverMatchesFallsBackToTheLatestRow) {
    backends.rows = {Answer{row("$2", "$0", "-$2"), {}}};
    const json result = get_history_closed_trade_result(driver(), row("$1", "$1.92", "$0.92"), 5, false);
    EXPECT_EQ(result["verification"], "history_latest_without_metadata");
    EXPECT_EQ(result["profit"], -2.0);
    // Five matching attempts plus the fallback's own read.
    EXPECT_EQ(backends.finance_reads, 6);
    // One wait after selecting Closed and four between the five attempts.
    EXPECT_EQ(backends.update_waits, 5);
    EXPECT_EQ(backends.tabs, std::vector<std::string>({"closed"}));
}

// Checks the row helpers on plain JSON, without the fixture, because they touch neither the page
// nor the registered backends.
TEST(FinanceRows, BuildAndMatch) {
    // An empty cell or a value that is no record gives null, while a complete row gives a result
    // even when a text holds no amount, as "n/a" shows further down.
    EXPECT_TRUE(_build_trade_result(row("$1", "$1.92", "")).is_null());
    EXPECT_TRUE(_build_trade_result(json::array({"$1"})).is_null());
    EXPECT_EQ(_build_trade_result(row("$1", "$1.92", "+$0.92")),
              json({{"payout", 1.92}, {"profit", 0.92}, {"verified", false}, {"verification", "unverified"}}));
    // Complete text that holds no money reads as no amount.
    EXPECT_EQ(_build_trade_result(row("$1", "n/a", "-$1"), true, trade_verification::HISTORY_MATCHED_OPEN_TRADE),
              json({{"payout", nullptr}, {"profit", -1.0}, {"verified", true},
                    {"verification", "history_matched_open_trade"}}));

    // Matching compares trimmed texts and not amounts, so "$1.00" and "$1" differ. Two equal sides
    // still fail to match when a cell is missing or counts as empty.
    const struct {
        const char* name;
        json left, right;
        bool match;
    } cases[] = {
        {"surrounding spaces", row(" $1", "$1.92 ", "$0.92"), row("$1", "$1.92", " $0.92"), true},
        {"texts are not parsed", row("$1.00", "$1.92", "$0.92"), row("$1", "$1.92", "$0.92"), false},
        {"a missing key", json{{"stake", "$1"}, {"payout", "$1.92"}}, json{{"stake", "$1"}, {"payout", "$1.92"}},
         false},
        {"a zero cell is no cell", json{{"stake", 0}, {"payout", "$0"}, {"profit", "-$1"}},
         json{{"stake", 0}, {"payout", "$0"}, {"profit", "-$1"}}, false},
        {"no record", nullptr, nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(_trade_details_match(c.left, c.right), c.match) << c.name;
    // Zero and null both normalise to an empty text, which is why a zero stake cell cannot match
    // above; 1.5 becomes "1.5".
    EXPECT_EQ(_normalize_trade_details(json{{"stake", 0}, {"payout", nullptr}, {"profit", 1.5}}),
              row("", "", "1.5"));
}

// The helper is called directly, so "closed" never appears. The first call adds "opened" despite
// its null result, and the second, told not to restore, leaves the list unchanged.
TEST_F(TradeHistoryReads, AnIncompleteLatestRowGivesNullAndStillRestoresOpened) {
    backends.rows = {Answer{row("$1", "$1.92", ""), {}}};
    EXPECT_TRUE(_get_latest_closed_trade_result(driver()).is_null());
    EXPECT_EQ(backends.tabs, std::vector<std::string>({"opened"}));
    EXPECT_TRUE(_get_latest_closed_trade_result(driver(), false).is_null());
    EXPECT_EQ(backends.tabs, std::vector<std::string>({"opened"}));
}

TEST_F(TradeHistoryReads, PayoutOnlyAndTheFinanceView) {
    backends.rows = {Answer{row("$1", "$1.92", "$0.92"), {}}};
    // Null metadata takes the latest-row path, and the payout comes back as a number parsed from
    // "$1.92".
    EXPECT_EQ(get_history_closed_trade_payout(driver(), nullptr), 1.92);
    EXPECT_EQ(wait_for_trade_finance_view(driver()), row("$1", "$1.92", "$0.92"));
    // A plain runtime_error would pass through the retrying reads, but wait_for_trade_finance_view
    // turns any standard exception into null.
    backends.rows = {fails_with([] { throw std::runtime_error("any failure"); })};
    EXPECT_TRUE(wait_for_trade_finance_view(driver()).is_null());
    // Selecting Closed fails, so there is no result to take a payout from.
    backends.tab_answers = {fails_with(raise_session)};
    EXPECT_EQ(get_history_closed_trade_payout(driver(), nullptr), std::nullopt);
}

// What the notifier received for one error: its code, its message and the console line that came
// with it.
struct LoggedNotice {
    std::string code;
    std::string message;
    std::string console;
};

// Adds a recording notifier to the scripted page, so the tests can check both the error raised to
// the caller and the notice shown to the user.
class DividerTabActions : public TradeHistoryReads {
  protected:
    void SetUp() override {
        TradeHistoryReads::SetUp();
        configure_runtime_error_notifier(
            [this](std::exception_ptr error, void*, const std::string&, const std::string& console) {
                // The notifier is given an exception_ptr, so rethrowing is the way to reach the
                // code and the message. A missing code is stored as an empty text.
                try {
                    std::rethrow_exception(error);
                } catch (const VarnixRuntimeError& e) {
                    notices.push_back({e.user_error_code.value_or(""), e.what(), console});
                }
            });
    }
    void TearDown() override {
        // Cleared first because the notifier captures this fixture and would otherwise outlive it.
        configure_runtime_error_notifier({});
        TradeHistoryReads::TearDown();
    }
    std::vector<LoggedNotice> notices;
};

TEST_F(DividerTabActions, SelectsTheNormalisedTabQuietly) {
    set_opened_tab(driver());
    // The tab name is trimmed and lower-cased before it reaches the page, so "  CLOSED " is
    // requested as "closed".
    _set_trade_divider_tab_with_error(driver(), "  CLOSED ");
    EXPECT_EQ(backends.tabs, std::vector<std::string>({"opened", "closed"}));
    EXPECT_TRUE(notices.empty());
}

TEST_F(DividerTabActions, ARefusedTabIsShownOnceAsALayoutErrorAndRaised) {
    backends.tab_answers = {fails_with(raise_automation)};
    try {
        // Without the FAIL below, a call that raised nothing would skip the checks in the catch
        // block and let them go untested.
        set_closed_tab(driver());
        FAIL() << "no error raised";
    } catch (const VarnixRuntimeError& error) {
        EXPECT_STREQ(error.what(), "Unable to switch to the Closed tab.");
        // The raised error is marked as already shown, and the single notice counted below
        // confirms that it was shown once.
        EXPECT_TRUE(error.user_notified);
        EXPECT_EQ(error.user_error_code, "varnix_layout");
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, "varnix_layout");
    EXPECT_EQ(notices[0].message, "Unable to switch to the Closed tab.");
    // The underlying page error goes to the console line, while the user's message names just the
    // tab.
    EXPECT_EQ(notices[0].console, "tradeworks set_closed_tab(): Closed validation owns the trade view.");
}

TEST_F(DividerTabActions, DefaultAmountTypesTheStandardStakeAndCommitsIt) {
    tradeworks::set_default_amount(driver());
    // The order matters: the stake has to be typed before the click that commits it.
    EXPECT_EQ(backends.page_calls,
              std::vector<std::string>({"type amount_input 1.00", "click estimated_profit_percent"}));
    EXPECT_TRUE(notices.empty());
}

TEST_F(DividerTabActions, AMissingAmountInputIsShownAsATradeSetupError) {
    // ElementNotFoundError is converted into a trade-setup error and shown, unlike the timeout in
    // the next test.
    backends.typing_fails = [] {
        throw ElementNotFoundError("Unable to find Varnix control: amount_input.");
    };
    try {
        tradeworks::set_default_amount(driver());
        FAIL() << "no error raised";
    } catch (const VarnixRuntimeError& error) {
        EXPECT_TRUE(error.user_notified);
        EXPECT_EQ(error.user_error_code, "trade_configuration");
        // rfind with position 0 is a prefix test. The text after the opening parenthesis is left
        // out of the comparison.
        EXPECT_EQ(std::string(error.what())
                      .rfind("Varnix layout changed or did not load expected element: amount_input (", 0),
                  0u);
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, "trade_configuration");
}

// A timeout is raised with its own type, not converted to VarnixRuntimeError, and the notifier is
// never called.
TEST_F(DividerTabActions, AnAmountInputNeverFoundPassesWithoutADialog) {
    backends.typing_fails = [] {
        throw BrowserTimeoutError("Timed out trying to wait for Varnix control: amount_input.");
    };
    EXPECT_THROW(tradeworks::set_default_amount(driver()), BrowserTimeoutError);
    EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace varnix
