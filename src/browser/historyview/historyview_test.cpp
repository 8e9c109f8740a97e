// The trade-history backend against the fake trading platform, in one headless Chromium.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "browser/cdp/connection.hpp"
#include "browser/historyview/historyview.hpp"
#include "browser/historyview/historyview_internal.hpp"
#include "foundation/app_errors.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "tests/support/chromium_environment.hpp"

// Drives the history backend against a scripted trading page in a real browser and checks the
// returned JSON, the errors raised and what the page itself recorded. A typical test resets the
// page, sets up trades or popups through calls into it, runs one read and then compares the result
// with the page's state and click counts. The page is shared, so a reset between cases is what
// makes those counts start again from zero. Time checks use bounds with room around the scripted
// delays, since page timers and reads do not run in step.
VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
using namespace varnix::historyview;
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ordered_json keeps keys in insertion order, so comparing this list pins the order of a record's
// keys as well as their names.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    return keys;
}

class HistoryViewTest : public FakePlatformSuite {
protected:
    // The page functions take their arguments as one JSON array, so the options object is wrapped
    // as its only element. The same holds for the open trade below, whose returned value
    // closeTrade later takes to name the trade.
    Json add_closed_trade(Json options = Json::object()) { return call("addClosedTrade", Json::array({options})); }
    Json add_open_trade(Json options = Json::object()) { return call("addOpenTrade", Json::array({options})); }

    // The navigation timeout `f` raises: its message and the diagnostics it carries.
    template <class F>
    static std::pair<std::string, Json> navigation_failure(F&& f) {
        // Only the navigation timeout is caught; any other exception escapes and fails the calling
        // test. When nothing is thrown, the failure is recorded without stopping, and the empty
        // pair lets the caller go on to its own checks.
        try {
            f();
        } catch (const TradeTabNavigationTimeoutError& error) {
            return {error.what(), error.trade_tab_navigation_diagnostics};
        }
        ADD_FAILURE() << "no navigation timeout raised";
        return {};
    }
};

// ---- divider tabs ----

TEST_F(HistoryViewTest, ActiveClosedTabIsProvenWithoutAClick) {
    reset();
    // A freshly reset page already shows the Closed tab, so the first look is proof enough and no
    // click is needed.
    const Json d = select_trade_divider_tab(browser(), "closed", 2);
    // The exact list also proves what is absent: the two kinds of "after navigation" key appear
    // only when a parent click or a wait for the tab took place.
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{
                              "requested_tab", "locator_strategy", "parent_navigation_click_attempted",
                              "tab_click_attempted", "activation_verified", "broker_page_clock",
                              "broker_page_clock_zone", "broker_page_clock_diagnostics", "active_trade_tab_id_before",
                              "expected_parent_trade_container_exists", "parent_trade_section_active",
                              "parent_navigation_trigger_exists", "requested_tab_candidate_exists",
                              "closed_tab_candidate_exists", "candidate_label", "candidate_id", "candidate_data_tab",
                              "active_trade_tab_id_after"}));
    EXPECT_EQ(d["locator_strategy"], "exact_trades_parent_then_exact_divider_label");
    EXPECT_EQ(d["activation_verified"], true);
    EXPECT_EQ(d["parent_navigation_click_attempted"], false);
    EXPECT_EQ(d["tab_click_attempted"], false);
    EXPECT_EQ(d["active_trade_tab_id_after"], d["active_trade_tab_id_before"]);
    EXPECT_EQ(d["candidate_id"], "closed-trades-tab");
    EXPECT_EQ(d["candidate_label"], "closed");
    EXPECT_EQ(d["closed_tab_candidate_exists"], true);
    EXPECT_TRUE(d["candidate_data_tab"].is_null());
    // The page's own event log is the independent witness here; the diagnostics could claim no
    // click while one was made.
    EXPECT_EQ(call("events").size(), 0u);
}

TEST_F(HistoryViewTest, TabsAreReachedByTheClicksTheyNeed) {
    struct Case {
        const char* name;
        Json options;
        const char* tab;
        bool parent_clicked;
        bool tab_clicked;
        bool candidate_waited;
    };
    // The spellings " Opened " and "OPENED" show that the name is trimmed and lower-cased before
    // use. The rows differ in what the page shows at the start, which decides whether the parent,
    // the tab or both get clicked.
    const Case cases[] = {
        {"tab click only", Json::object(), " Opened ", false, true, false},
        // The tab shows with the section, so no candidate wait; the tab is clicked even when it
        // already is the active one, since only the state before the parent click was judged.
        {"Trades section closed", {{"tradesOpen", false}}, "opened", true, true, false},
        {"Trades section closed, tab already active", {{"tradesOpen", false}, {"tradesTab", "opened"}}, "OPENED",
         true, true, false},
        {"back to Closed", {{"tradesTab", "opened"}}, "closed", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.options);
        const Json d = select_trade_divider_tab(browser(), c.tab, 5);
        // The diagnostics carry the fixed name, not the caller's spelling: " Opened " comes back
        // as "opened". The checks on the page's state and the "opened_tab" click counter below
        // depend on that.
        const std::string requested = d["requested_tab"];
        EXPECT_EQ(d["activation_verified"], true);
        EXPECT_EQ(d["parent_navigation_click_attempted"], c.parent_clicked);
        EXPECT_EQ(d["tab_click_attempted"], c.tab_clicked);
        // Here the presence of the key is the fact being tested, not its value: without a parent
        // click it must be missing altogether, not null.
        EXPECT_EQ(d.contains("parent_trade_section_active_after_navigation"), c.parent_clicked);
        EXPECT_EQ(d.contains("requested_tab_candidate_exists_after_parent_navigation"), c.candidate_waited);
        if (c.candidate_waited) {
            EXPECT_EQ(d["requested_tab_candidate_exists_after_parent_navigation"], true);
            // Only the Closed tab has a closed-candidate fact.
            EXPECT_TRUE(d["closed_tab_candidate_exists_after_parent_navigation"].is_null());
        }
        EXPECT_EQ(state()["trades"]["tab"], requested);
        // Only a pending-trades tab reports its id.
        EXPECT_TRUE(d["active_trade_tab_id_after"].is_null());
        // Exact counts from the page catch a second, needless click, which the true or false flags
        // in the diagnostics cannot show.
        EXPECT_EQ(clicks("trades_item"), c.parent_clicked ? 1 : 0);
        EXPECT_EQ(clicks(requested + "_tab"), c.tab_clicked ? 1 : 0);
    }
}

TEST_F(HistoryViewTest, ATabStillRenderingIsWaitedForWithoutAParentClick) {
    reset();
    // The tab shows up 300 ms late, so the first look misses it while the Trades section is
    // already open. The limit of 5 seconds leaves ample room for it to appear.
    call("delayControl", Json::array({"opened_tab", 300}));
    const Json d = select_trade_divider_tab(browser(), "opened", 5);
    EXPECT_EQ(d["activation_verified"], true);
    EXPECT_EQ(d["parent_navigation_click_attempted"], false);
    EXPECT_EQ(d["requested_tab_candidate_exists"], false);
    // This key is filled by the wait for the tab. It is present although no parent click came
    // first, whatever its name suggests.
    EXPECT_EQ(d["requested_tab_candidate_exists_after_parent_navigation"], true);
}

TEST_F(HistoryViewTest, NavigationTimeoutsCarryTheirDiagnostics) {
    struct Case {
        const char* name;
        Json options;
        const char* tab;
        double timeout;
        const char* message;
        bool parent_clicked;
        bool tab_clicked;
        bool has_after;
    };
    // The rows fail further and further along the road of a selection: no parent, no time to click
    // it, a parent click without effect, no tab, a tab click without effect. The flags must tell
    // how far each one got. The first two end before there is a later look at the tabs, so they
    // carry no "after" id.
    const Case cases[] = {
        {"no Trades parent", {{"missing", {"trades_item"}}}, "opened", 1,
         "Unable to locate the Trades parent required for the opened trades tab.", false, false, false},
        {"no time to open Trades", {{"tradesOpen", false}, {"tradesTab", "opened"}}, "closed", 0,
         "Timed out trying to activate the Trades parent for the closed trades tab.", false, false, false},
        {"Trades ignores the click", {{"tradesOpen", false}, {"inert", {"trades_item"}}}, "opened", 0.5,
         "Timed out trying to activate the Trades parent for the opened trades tab.", true, false, true},
        {"tab never appears", {{"missing", {"opened_tab"}}}, "opened", 0.3,
         "Timed out trying to locate the opened trades tab after activating Trades.", false, false, true},
        {"tab ignores the click", {{"inert", {"opened_tab"}}}, "opened", 0.5,
         "Timed out waiting for the opened trades tab to become active.", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.options);
        const auto [message, d] = navigation_failure([&] { (void)select_trade_divider_tab(browser(), c.tab, c.timeout); });
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(d["requested_tab"], c.tab);
        EXPECT_EQ(d["activation_verified"], false);
        EXPECT_EQ(d["parent_navigation_click_attempted"], c.parent_clicked);
        EXPECT_EQ(d["tab_click_attempted"], c.tab_clicked);
        EXPECT_EQ(d.contains("active_trade_tab_id_after"), c.has_after);
        // The name is made a std::string because comparing two char pointers would compare
        // addresses, not text.
        EXPECT_EQ(d["expected_parent_trade_container_exists"], std::string(c.name) != "no Trades parent");
    }
    // Still an ordinary timeout for every other handler.
    reset({{"missing", {"trades_item"}}});
    // Catching it as BrowserTimeoutError proves the navigation timeout derives from that class.
    // The negative limit has to end in the same error, not in an endless wait or an error of
    // another kind.
    EXPECT_THROW((void)select_trade_divider_tab(browser(), "opened", -1), BrowserTimeoutError);
}

TEST_F(HistoryViewTest, OnlyTheOpenedAndClosedTabsCanBeRequested) {
    reset();
    // The third name holds a quote and a piece of XPath, which would change the expression if it
    // were put into the template. "closed tab" shows that the whole name must match, not just its
    // beginning.
    for (const char* name : {"pending", "", "opened'] | //*[1", "closed tab"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW((void)select_trade_divider_tab(browser(), name, 1), BrowserAutomationError);
    }
    // An empty event log shows that the names were refused before anything on the page was
    // clicked.
    EXPECT_EQ(call("events").size(), 0u);
    // The locator builders refuse any other label outright.
    EXPECT_THROW((void)historyview_detail::trade_divider_tab_locator("pending"), std::invalid_argument);
    EXPECT_THROW((void)historyview_detail::closed_trade_popup_label_locator("payout' or '1'='1"),
                 std::invalid_argument);
    // Trimming goes by std::isspace, so the tab and the newline go as well as the blanks, and
    // "Closed" is then lower-cased.
    EXPECT_EQ(historyview_detail::fixed_tab_name("\t Closed \n"), "closed");
}

TEST_F(HistoryViewTest, NavigationStateUsesTheWideRuleAndTheTabProgramTheNarrowOne) {
    // The same markup is judged twice: state_active is the navigation state's verdict,
    // program_active that of the narrower tab program. Rows where the two differ pin the gap
    // between the rules.
    struct Case {
        const char* html;
        bool state_active;
        bool program_active;
    };
    // The Trades parent is the same in each case. Its label has blanks and capitals and its list
    // item is marked only by "open-menu", so the parent checks below also cover label matching and
    // that way of being active.
    const char* nav = "<ul><li class='open-menu'><a href='#'><span class='nlabel'> TRADES </span></a></li></ul>";
    // An "active" class on the tab's list item or data-active on its link satisfies both rules.
    // "open-menu" and aria-expanded satisfy only the wide one. An "active" class on the divider
    // around the tabs satisfies neither, since it says nothing about which tab is meant.
    const Case cases[] = {
        {"<div class='divider'><ul><li class='active'><a class='flex-centered'> Closed </a></li></ul></div>", true, true},
        {"<div class='divider'><ul><li class='open-menu'><a class='flex-centered'>Closed</a></li></ul></div>", true,
         false},
        {"<div class='divider'><a class='flex-centered' aria-expanded='true'>Closed</a></div>", true, false},
        {"<div class='divider active'><ul><li><a class='flex-centered'>Closed</a></li></ul></div>", false, false},
        {"<div class='divider'><a class='flex-centered' data-active='true' data-target='#c'>Closed</a></div>", true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        set_body(std::string(nav) + c.html);
        const Json s = historyview_detail::_trade_history_navigation_state(browser(), "closed");
        EXPECT_EQ(s["tab_active"], c.state_active);
        EXPECT_EQ(s["parent_trade_section_active"], true);
        EXPECT_EQ(s["expected_parent_trade_container_exists"], true);
        EXPECT_EQ(historyview_detail::_trade_divider_tab_active(browser(), "closed"), c.program_active);
    }
    // The page still holds the last case, whose link has a data-target but no id. So "#c" is
    // reported as the tab's data value, while both ids are null.
    const Json s = historyview_detail::_trade_history_navigation_state(browser(), "closed");
    EXPECT_EQ(s["candidate_data_tab"], "#c");
    EXPECT_TRUE(s["candidate_id"].is_null());
    EXPECT_TRUE(s["active_trade_tab_id"].is_null());
}

// ---- finance row ----

TEST_F(HistoryViewTest, FinanceRowIsReadAsTheThreeDisplayTexts) {
    reset();
    // A stake of 1 at 92 percent pays 1 + 0.92 = 1.92, which gives the payout and profit expected
    // below.
    add_closed_trade({{"stake", 1}, {"payoutPercent", 92}});
    const Json details = read_current_trade_finance(browser(), 2);
    // The amounts stay the texts the page shows, not numbers: a whole stake reads "$1", not
    // "$1.00".
    EXPECT_EQ(details, (Json{{"stake", "$1"}, {"payout", "$1.92"}, {"profit", "$0.92"}}));
    EXPECT_EQ(keys_of(details), (std::vector<std::string>{"stake", "payout", "profit"}));

    // The newest trade is the row; a loss shows no payout.
    add_closed_trade({{"stake", 2.5}, {"result", "loss"}});
    // With a limit of 0 the row is still read, so the look has to come before the deadline check.
    // A loss of 2.50 shows as "$0" paid out and "-$2.50" profit, with the minus in front of the
    // currency sign.
    EXPECT_EQ(read_current_trade_finance(browser(), 0), (Json{{"stake", "$2.50"}, {"payout", "$0"}, {"profit", "-$2.50"}}));
}

TEST_F(HistoryViewTest, FinanceRowFailuresNameTheirCause) {
    reset();
    try {
        (void)read_current_trade_finance(browser(), 0);
        ADD_FAILURE() << "no timeout";
    } catch (const BrowserTimeoutError& error) {
        EXPECT_STREQ(error.what(), "Timed out waiting for the Varnix trade finance row.");
    }
    // The empty first row is passed over and the second is the one read. It has two columns, so
    // the row is there but unusable, and that must raise an error of its own kind, not the timeout
    // for a missing row.
    set_body("<div class='item-row'></div><div class='item-row'><div>$1</div><div>$1.92</div></div>");
    try {
        (void)read_current_trade_finance(browser(), 0);
        ADD_FAILURE() << "no error";
    } catch (const ElementNotFoundError& error) {
        EXPECT_STREQ(error.what(), "Trade finance row has fewer than 3 columns.");
    }
    set_body("<div class='item-row'></div><div class='item-row'><div> $1 </div><div>$1.92</div><div>$0.92</div>"
             "<div>extra</div></div>");
    // The first text, " $1 ", comes back trimmed, and a fourth column is ignored: three is the
    // least number of columns, not the exact one.
    EXPECT_EQ(read_current_trade_finance(browser(), 0), (Json{{"stake", "$1"}, {"payout", "$1.92"}, {"profit", "$0.92"}}));
}

TEST_F(HistoryViewTest, FinanceUpdateWaitsForARowThatDiffers) {
    reset();
    add_closed_trade();
    // What a trade added with default options shows: a stake of $1 at 92 percent. Both the
    // expected result and the unchanged previous details use it.
    const Json row{{"stake", "$1"}, {"payout", "$1.92"}, {"profit", "$0.92"}};
    struct Case {
        const char* name;
        Json previous;
        bool changed;
    };
    // Previous details that are missing, empty or incomplete count as different, so the current
    // row is returned at once. One differing text is enough too. Only the last row, equal in all
    // three texts, has nothing new to report.
    const Case cases[] = {
        {"no previous details", nullptr, true},
        {"empty previous details", Json::object(), true},
        {"previous without profit", {{"stake", "$1"}, {"payout", "$1.92"}}, true},
        {"other payout", {{"stake", "$1"}, {"payout", "$1.80"}, {"profit", "$0.92"}}, true},
        {"the same row", row, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        // A changed row ends the wait at once: a long limit keeps that apart from waiting it out,
        // however slow the machine.
        const Json result = wait_for_trade_finance_update(browser(), c.previous, c.changed ? 5.0 : 0.4);
        if (c.changed) {
            EXPECT_EQ(result, row);
            EXPECT_LT(seconds_since(start), 2.5);
        } else {
            // Running out of time is an ordinary outcome here, reported as null and not as an
            // exception. The lower bound proves the wait used its whole limit and did not give up
            // at the first look.
            EXPECT_TRUE(result.is_null());
            EXPECT_GE(seconds_since(start), 0.4);
        }
    }
    // No row at all is no error, only no update.
    reset();
    EXPECT_TRUE(wait_for_trade_finance_update(browser(), row, 0.3).is_null());
}

TEST_F(HistoryViewTest, TwoConsecutiveIdenticalTradesAreBothDetected) {
    reset();
    add_closed_trade({{"stake", 1}});
    // These details become the "previous" ones of the wait below, so they must be read before the
    // second trade closes.
    const Json first = read_current_trade_finance(browser(), 2);
    // The next trade has the very same amounts and closes while the wait runs.
    const Json order = add_open_trade({{"stake", 1}});
    // The trade closes 400 ms after this call, so the wait starts while the old row is still the
    // newest. An immediate answer would therefore be the old row taken for a new one.
    call("closeTrade", Json::array({order, {{"result", "win"}, {"afterMs", 400}}}));
    const auto start = Clock::now();
    const Json second = wait_for_trade_finance_update(browser(), first, 3);
    // Both trades show the same three texts, so equality is the correct result here. In the test
    // before, the same texts on the same row gave null, which means the wait must recognise a new
    // row by something other than its amounts.
    EXPECT_EQ(second, first) << "the second trade was taken for no new row";
    // The bound is below 400 ms because the page's timer was already running when the start time
    // was taken.
    EXPECT_GE(seconds_since(start), 0.3);
    EXPECT_EQ(state()["trades"]["closed"].size(), 2u);
}

TEST_F(HistoryViewTest, LatestRowSnapshotSelectsClosedAndRestoresOpenedOnRequest) {
    reset({{"tradesTab", "opened"}});
    add_closed_trade({{"stake", 3}});
    // The page starts on Opened, so the snapshot has to switch to Closed first. The last argument
    // decides what happens afterwards: false leaves the page on Closed, true goes back to Opened.
    Json snapshot = latest_trade_history_row(browser(), 2, false);
    EXPECT_EQ(keys_of(snapshot), (std::vector<std::string>{"trade_details", "attributes", "row_text"}));
    // A stake of 3 at the default 92 percent gives 3 * 1.92 = 5.76 paid out, of which 2.76 is
    // profit.
    EXPECT_EQ(snapshot["trade_details"], (Json{{"stake", "$3"}, {"payout", "$5.76"}, {"profit", "$2.76"}}));
    EXPECT_EQ(snapshot["attributes"], Json::object());
    EXPECT_NE(snapshot["row_text"].get<std::string>().find("$5.76"), std::string::npos);
    EXPECT_EQ(state()["trades"]["tab"], "closed");

    // Identifying attributes that are blank are left out.
    eval("() => { const row = document.querySelectorAll('.item-row')[1];"
         " row.setAttribute('id', ' row-7 '); row.setAttribute('data-id', '   '); row.setAttribute('data-time', '12');"
         " return true; }");
    // Of the three attributes just set, ' row-7 ' is trimmed to "row-7", the blank data-id is
    // dropped and data-time is kept as text.
    snapshot = latest_trade_history_row(browser(), 2, true);
    EXPECT_EQ(snapshot["attributes"], (Json{{"id", "row-7"}, {"data-time", "12"}}));
    EXPECT_EQ(state()["trades"]["tab"], "opened");

    // A Closed tab that cannot be selected fails with the selection's error, Opened restored.
    reset({{"tradesTab", "opened"}, {"missing", {"closed_tab"}}});
    const auto [message, d] = navigation_failure([&] { (void)latest_trade_history_row(browser(), 0.3, true); });
    EXPECT_EQ(message, "Timed out trying to locate the closed trades tab after activating Trades.");
    EXPECT_EQ(state()["trades"]["tab"], "opened");
}

// ---- trade card ----

TEST_F(HistoryViewTest, SlowlyExpandingCardIsClickedOnceAndRead) {
    reset();
    // The 400 ms opening time is well inside CARD_CLICK_GRACE_SECONDS of 1.0, so polls that still
    // see a closed card must not click it again. On a card that toggles, a second click could
    // close it.
    call("setCardExpandMs", Json::array({400}));
    add_closed_trade({{"stake", 1}, {"orderId", 5521}, {"openPrice", "1.08512"}, {"closingPrice", "1.08600"}});
    const Json card = read_expanded_trade_card(browser(), " Closed ", 1.5);
    EXPECT_EQ(clicks("trade_card_header"), 1) << "a card still opening was clicked again";
    // The tab's name has to be the first key of the card. It is the normalised one, so " Closed "
    // gives "closed".
    EXPECT_EQ(keys_of(card).front(), "tab");
    EXPECT_EQ(card["tab"], "closed");
    EXPECT_EQ(card["expanded"], true);
    EXPECT_EQ(card["asset"], "EUR/USD");
    EXPECT_EQ(card["payout_percent"], "+92%");
    EXPECT_EQ(card["stake"], "$1");
    EXPECT_EQ(card["displayed_payout"], "$1.92");
    EXPECT_EQ(card["displayed_profit"], "$0.92");
    EXPECT_EQ(card["direction"], "Call");
    EXPECT_EQ(card["direction_class"], "act act--call");
    EXPECT_EQ(card["open_time"], "14:30:00");
    EXPECT_EQ(card["closing_time"], "14:31:00");
    EXPECT_EQ(card["timeframe"], "00:01:00");
    // A finished trade has no time left and, further down, no current price. Both fields are
    // present as null; the test of an opened card checks them filled.
    EXPECT_TRUE(card["time_left"].is_null());
    EXPECT_EQ(card["progress_width"], "100%");
    EXPECT_EQ(card["order_id"], "5521");
    EXPECT_EQ(card["open_price"], "1.08512");
    EXPECT_EQ(card["closing_price"], "1.08600");
    EXPECT_TRUE(card["current_price"].is_null());
    EXPECT_EQ(card["broker_page_clock_diagnostics"]["status"], "readable");
    EXPECT_EQ(card["card_clock_context"]["document_language"], "en");
    // The displayed times, such as "14:30:00", name no offset, so a reader of the card has to take
    // the zone from the clock context.
    EXPECT_EQ(card["card_clock_context"]["displayed_clock_has_explicit_offset"], false);
}

// The list's cards from a place on, each clicked open once and read in one evaluation, with the
// number of cards the list shows; past the end of the list, none.
TEST_F(HistoryViewTest, TheCardsFromAPlaceOnAreEachOpenedAndReadInOneEvaluation) {
    reset();
    call("setCardExpandMs", Json::array({100}));
    // Trades are added oldest first while the list shows the newest first, so place 0 is 604 and
    // place 3 is 601. Each stake is the id less 600, which lets a card be told by its stake as
    // well.
    for (const int id : {601, 602, 603, 604}) add_closed_trade({{"orderId", id}, {"stake", id - 600}});
    const struct {
        std::size_t first, count;
        std::vector<std::string> order_ids;
    } cases[] = {
        {0, 2, {"604", "603"}},
        {1, 5, {"603", "602", "601"}},
        {4, 5, {}},
    };
    // The ranges overlap on purpose. The first opens 604 and 603, the second finds 603 already
    // open and opens 602 and 601, and the third starts past the end and opens nothing. That makes
    // four clicks in all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const Json read = read_expanded_trade_cards(browser(), "closed", c.first, c.count, 1.5);
        // The count is that of the whole list, whatever range was asked for, so it stays 4 even
        // when no card is returned.
        EXPECT_EQ(read["card_count"], 4);
        std::vector<std::string> ids;
        for (const Json& card : read["cards"]) {
            EXPECT_EQ(keys_of(card).front(), "tab");
            EXPECT_EQ(card["expanded"], true) << card.dump();
            // These two fields serve the read itself and must be removed before the cards are
            // handed out.
            EXPECT_FALSE(card.contains("browser_zone_memo"));
            EXPECT_FALSE(card.contains("settle_waited_ms"));
            ids.push_back(card.value("order_id", ""));
        }
        EXPECT_EQ(ids, c.order_ids);
    }
    // An open card is read as it shows: each card was clicked once.
    EXPECT_EQ(clicks("trade_card_header"), 4);
    // Place 3 is the oldest trade, 601, whose stake is 601 - 600 = 1.
    EXPECT_EQ(read_expanded_trade_cards(browser(), "closed", 3, 1, 1.5)["cards"][0]["stake"], "$1");
    EXPECT_THROW(read_expanded_trade_cards(browser(), "pending", 0, 1, 1.5), BrowserAutomationError);
}

// The card's time-zone name is the browser's resolved one at every read, also right after the zone
// changed to one with the same offset and the same local zone text (Paris, then Berlin) or to a
// name of the same instant (UTC, then GMT); a repeated read in one zone gives the same name again.
TEST_F(HistoryViewTest, EveryCardReadSeesTheBrowsersCurrentTimeZone) {
    reset({{"tradesTab", "closed"}});
    add_closed_trade({{"orderId", 6610}});
    // The override is set over the browser's debugging protocol, so the page's own Intl and Date
    // objects see the new zone without a reload.
    const auto set_zone = [&](const std::string& zone) {
        tab_->session().send("Emulation.setTimezoneOverride", {{"timezoneId", zone}});
    };
    // The browser's own zone again after the case, however it ends.
    struct ZoneRestore {
        std::function<void(const std::string&)> set;
        // A destructor does this because a failing ASSERT returns from the test at once; the
        // shared browser would otherwise keep the zone for later tests. An empty zone id ends the
        // override.
        ~ZoneRestore() { set(""); }
    } restore{set_zone};
    const auto resolved = [&] { return eval("() => Intl.DateTimeFormat().resolvedOptions().timeZone"); };
    // Neighbouring zones are chosen to look alike: a remembered name checked only by offset would
    // survive the step from Paris to Berlin or from UTC to GMT. Paris comes again at the end,
    // after other zones have been in force.
    for (const char* zone : {"Europe/Paris", "Europe/Berlin", "Asia/Tokyo", "UTC", "GMT", "Europe/Paris"}) {
        SCOPED_TRACE(zone);
        set_zone(zone);
        const Json truth = resolved();
        // The second round repeats the read with the zone unchanged, where a remembered name may
        // be used but must still be the right one.
        for (int read = 0; read < 2; ++read) {
            const Json card = read_expanded_trade_card_with_diagnostics(browser(), "closed", 2.0)["card"];
            ASSERT_TRUE(card.is_object());
            EXPECT_EQ(card["card_clock_context"]["browser_timezone"], truth);
            // Minutes east of UTC, an integer also where the offset is zero.
            const Json offset = card["card_clock_context"]["browser_utc_offset_minutes"];
            EXPECT_TRUE(offset.is_number_integer()) << offset.dump();
            // Subtracting from 0 turns JavaScript's minutes west into minutes east, for example
            // -540 into 540 for Tokyo. In UTC it gives a plain 0, where a unary minus would give
            // negative zero.
            EXPECT_EQ(offset, eval("() => 0 - new Date().getTimezoneOffset()"));
            EXPECT_FALSE(card.contains("browser_zone_memo"));
            EXPECT_EQ(read_expanded_trade_card(browser(), "closed", 2.0)["card_clock_context"]["browser_timezone"], truth);
        }
    }
}

// The evaluation's own wait for the details after its click is the read's poll moved into the page:
// it is counted as a prescribed pause (never more than the read took), and its figure stays out of
// the card.
TEST_F(HistoryViewTest, TheInPageWaitForTheDetailsCountsAsAPrescribedPause) {
    struct Case {
        int expand_ms;
        double at_least_paused;  // seconds
    };
    // The floors lie below the opening times, 0.02 s for 30 ms and 0.25 s for 400 ms, because part
    // of the opening may pass before the in-page wait begins or between its looks.
    for (const Case& c : {Case{30, 0.02}, Case{400, 0.25}}) {
        SCOPED_TRACE(c.expand_ms);
        reset({{"tradesTab", "closed"}});
        call("setCardExpandMs", Json::array({c.expand_ms}));
        add_closed_trade({{"orderId", 8801}});
        // The tally is a running total that other waits add to as well, so only its growth across
        // the read is meaningful.
        const double paused_before = prescribed_pause_tally();
        const auto started = std::chrono::steady_clock::now();
        const Json result = read_expanded_trade_card_with_diagnostics(browser(), "closed", 2.0);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double paused = prescribed_pause_tally() - paused_before;
        EXPECT_EQ(result["acquisition"]["status"], "acquired");
        EXPECT_EQ(result["card"]["order_id"], "8801");
        EXPECT_FALSE(result["card"].contains("settle_waited_ms"));
        EXPECT_FALSE(result["acquisition"].contains("settle_waited_ms"));
        EXPECT_GE(paused, c.at_least_paused);
        // A pause is part of the read, so a figure above the elapsed time would mean that some
        // waiting was counted twice.
        EXPECT_LE(paused, took);
    }
}

// No poll between a click and the end of its grace period may click again, so the clicking
// evaluation waits in the page through that period: a card opening within it is read in one
// evaluation, and a card that does not open still ends the read at its own time limit.
TEST_F(HistoryViewTest, ACardOpeningWithinTheClickGraceIsReadInOneEvaluation) {
    struct Case {
        int expand_ms;
        double timeout;
        const char* status;
        long most_calls;       // Runtime.callFunctionOn commands of the read
        double at_least_took;  // seconds
        double at_most_took;
    };
    // The first card opens after 400 ms, within the grace of 1.0 s, so a single call has to cover
    // both the click and the reading. The second needs 5 s but the limit is 0.6 s, shorter than
    // the grace: the wait in the page must stop at the limit, and one further call is allowed.
    for (const Case& c : {Case{400, 2.0, "acquired", 1, 0.35, 1.0}, Case{5000, 0.6, "expansion_timeout", 2, 0.6, 1.2}}) {
        SCOPED_TRACE(c.expand_ms);
        reset({{"tradesTab", "closed"}});
        call("setCardExpandMs", Json::array({c.expand_ms}));
        add_closed_trade({{"orderId", 8802}});
        // The program is compiled once per page: a first read leaves only the reads' own calls.
        (void)read_expanded_trade_card_with_diagnostics(browser(), "closed", 0.0);
        // The first read may already have clicked the card, so the page is set up again. The card
        // is then closed, the click count starts at zero, and the compiled program is still there.
        reset({{"tradesTab", "closed"}});
        call("setCardExpandMs", Json::array({c.expand_ms}));
        add_closed_trade({{"orderId", 8802}});
        const auto calls = [] {
            const auto& methods = cdp::command_tally().methods;
            const auto found = methods.find("Runtime.callFunctionOn");
            // Before the first such command the method has no entry in the tally, which counts as
            // zero calls.
            return found == methods.end() ? 0L : found->second.awaited;
        };
        const long calls_before = calls();
        const auto started = Clock::now();
        const Json result = read_expanded_trade_card_with_diagnostics(browser(), "closed", c.timeout);
        const double took = seconds_since(started);
        EXPECT_EQ(result["acquisition"]["status"], c.status);
        EXPECT_LE(calls() - calls_before, c.most_calls);
        EXPECT_GE(took, c.at_least_took);
        EXPECT_LE(took, c.at_most_took);
        EXPECT_EQ(clicks("trade_card_header"), 1) << "clicked again within the grace period";
    }
}

TEST_F(HistoryViewTest, OpenedCardIsAcquiredWithItsNavigationFacts) {
    reset();
    // The put, the 40 percent progress and the 36 seconds left differ from what the other card
    // test expects, so the values read below must come from this trade.
    add_open_trade({{"direction", "put"}, {"progress", 40}, {"timeLeft", "00:00:36"}});
    const Json result = read_expanded_trade_card_with_diagnostics(browser(), "opened", 1.5);
    const Json& a = result["acquisition"];
    EXPECT_EQ(a["status"], "acquired");
    EXPECT_EQ(a["tab"], "opened");
    EXPECT_EQ(a["navigation_checked"], true);
    // The reset page shows Closed, so reading an Opened card needs a tab click, and the
    // acquisition record has to say so.
    EXPECT_EQ(a["navigation_attempted"], true);
    EXPECT_EQ(a["tab_reached"], true);
    EXPECT_EQ(a["activation_verified"], true);
    EXPECT_EQ(a["card_present"], true);
    EXPECT_EQ(a["expansion_succeeded"], true);
    EXPECT_EQ(a["details_readable"], true);
    EXPECT_EQ(a["locator_strategy"], "exact_trades_parent_then_exact_divider_label");
    EXPECT_TRUE(a.contains("active_trade_tab_id_after"));
    EXPECT_EQ(a["broker_page_clock_diagnostics"]["status"], "readable");
    // On success the error fields are left out entirely, not set to null, so their presence alone
    // marks a failure.
    EXPECT_FALSE(a.contains("error_type"));
    const Json& card = result["card"];
    EXPECT_EQ(card["direction"], "Put");
    EXPECT_EQ(card["time_left"], "00:00:36");
    EXPECT_EQ(card["progress_width"], "40%");
    EXPECT_EQ(card["current_price"], "1.08530");
}

TEST_F(HistoryViewTest, ACardReadInTheLookAtItsTabCarriesTheFactsOfASelection) {
    // The Closed tab showing: the look at the tab also reads the card. The Opened tab showing:
    // the tab is selected on its own road first.
    for (const char* showing : {"closed", "opened"}) {
        SCOPED_TRACE(showing);
        reset({{"tradesTab", showing}});
        add_closed_trade({{"orderId", 7301}});
        const Json result = read_expanded_trade_card_with_diagnostics(browser(), "closed", 1.5);
        const Json& a = result["acquisition"];
        EXPECT_EQ(a["status"], "acquired");
        EXPECT_EQ(result["card"]["order_id"], "7301");
        EXPECT_EQ(clicks("trade_card_header"), 1);
        // These two flags are the only facts here that depend on the starting tab: with Closed
        // showing nothing is clicked, with Opened showing the tab is.
        EXPECT_EQ(a["tab_click_attempted"], std::string(showing) == "opened");
        EXPECT_EQ(a["navigation_attempted"], std::string(showing) == "opened");
        // Now on the Closed tab, a selection sees what the read saw.
        const Json selection = select_trade_divider_tab(browser(), "closed", 2);
        // A read that skips the separate selection must still report the same facts as one. The
        // click flags are not compared, because this later selection finds the tab already active
        // and clicks nothing.
        for (const char* key : {"activation_verified", "locator_strategy", "requested_tab", "active_trade_tab_id_after",
                                "candidate_id", "candidate_label", "closed_tab_candidate_exists",
                                "expected_parent_trade_container_exists", "parent_trade_section_active"})
            EXPECT_EQ(a[key], selection[key]) << key;
        EXPECT_EQ(a["broker_page_clock_diagnostics"]["status"], "readable");
    }
}

TEST_F(HistoryViewTest, CardFailuresAreToldApartInTheAcquisition) {
    struct Case {
        const char* name;
        Json options;
        const char* tab;
        int expand_ms;
        double timeout;
        const char* status;
        const char* error_type;
        const char* message;
    };
    // Each row stops the read at a different point. The first has no card to click, the next two
    // have a card that cannot open in time (5000 ms against 0.3 s, 300 ms against 0), the fourth
    // cannot reach the tab, and the last is refused by name.
    const Case cases[] = {
        {"no card", Json::object(), "opened", 0, 0.2, "card_unavailable", "BrowserTimeoutError",
         "Timed out waiting for an opened trade card."},
        {"card never opens", Json::object(), "closed", 5000, 0.3, "expansion_timeout", "BrowserTimeoutError",
         "Timed out waiting for the closed trade card to expand."},
        {"no time at all", Json::object(), "closed", 300, 0, "expansion_timeout", "BrowserTimeoutError",
         "Timed out waiting for the closed trade card to expand."},
        {"no Trades parent", {{"missing", {"trades_item"}}, {"tradesTab", "opened"}}, "closed", 0, 0.5,
         "tab_unavailable", "BrowserTimeoutError", "Unable to locate the Trades parent required for the closed trades tab."},
        {"invalid tab", Json::object(), " Pending ", 0, 0.5, "invalid_tab", "BrowserAutomationError",
         "Trade-card evidence requires the Opened or Closed tab."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.options);
        call("setCardExpandMs", Json::array({c.expand_ms}));
        // Only the "no card" row goes without a trade; the others need one so that a missing card
        // cannot be the cause of their failure.
        if (std::string(c.name) != "no card") add_closed_trade();
        const Json result = read_expanded_trade_card_with_diagnostics(browser(), c.tab, c.timeout);
        const Json& a = result["acquisition"];
        EXPECT_TRUE(result["card"].is_null());
        EXPECT_EQ(a["status"], c.status);
        EXPECT_EQ(a["error_type"], c.error_type);
        EXPECT_EQ(a["error_message"], c.message);
        // The two statuses about the card itself imply that the tab was reached first. For the
        // other two, both navigation facts must be false.
        const bool reached = std::string(c.status) == "card_unavailable" || std::string(c.status) == "expansion_timeout";
        EXPECT_EQ(a["tab_reached"], reached);
        EXPECT_EQ(a["navigation_checked"], reached);
        if (std::string(c.status) == "tab_unavailable") {
            EXPECT_EQ(a["expected_parent_trade_container_exists"], false);
        }
        if (std::string(c.status) == "invalid_tab") {
            // A refused name is still recorded, in its normalised form: " Pending " becomes
            // "pending".
            EXPECT_EQ(a["tab"], "pending");
        }
        // The raising form raises the same message.
        try {
            (void)read_expanded_trade_card(browser(), c.tab, c.timeout);
            ADD_FAILURE() << "nothing raised";
        } catch (const BrowserAutomationError& error) {
            // Timeouts land in this handler as well because they derive from
            // BrowserAutomationError, so one handler serves all the rows. The expected text
            // becomes a std::string so that contents are compared, not pointers.
            EXPECT_EQ(error.what(), std::string(c.message));
        }
    }
    // An empty name leaves nothing to record, so the tab is null here, unlike the refused
    // "pending" above.
    EXPECT_TRUE(read_expanded_trade_card_with_diagnostics(browser(), "", 0)["acquisition"]["tab"].is_null());
}

TEST_F(HistoryViewTest, ACardThatIgnoredTheClickIsClickedAgainAfterTheGracePeriod) {
    reset();
    add_closed_trade();
    call("setCardExpandMs", Json::array({100}));
    // The header ignores clicks for the first 300 ms, so the read's first click is lost. The next
    // may come only after the 1.0 s grace, when the header works again, and the card then opens in
    // 100 ms. The limit of 3 s covers all of that.
    call("setInert", Json::array({"trade_card_header", true}));
    eval("() => { setTimeout(() => window.__platform.setInert('trade_card_header', false), 300); return true; }");
    const Json card = read_expanded_trade_card(browser(), "closed", 3);
    EXPECT_EQ(card["expanded"], true);
    // The page counts the ignored click too: one without effect and one that opened the card.
    EXPECT_EQ(clicks("trade_card_header"), 2);
}

// ---- Trade Closed popup ----

TEST_F(HistoryViewTest, PopupIsReadDirectlyEvenWithoutTime) {
    reset();
    // A lifetime of 0 keeps the popup on the page, so the repeated reads below all find it.
    call("showTradeClosedPopup", Json::array({{{"payout", 1.92}, {"profit", 0.92}, {"lifetimeMs", 0}}}));
    // Zero and negative limits must both allow one look, since a popup already showing needs no
    // waiting.
    for (const double timeout : {0.0, -1.0}) {
        SCOPED_TRACE(timeout);
        // Popup amounts come back as numbers, unlike the finance row, whose amounts stay display
        // texts.
        EXPECT_EQ(read_closed_trade_popup_finance(browser(), timeout), (Json{{"payout", 1.92}, {"profit", 0.92}}));
    }
    EXPECT_TRUE(has_closed_trade_popup(browser()));
    // The later of two popups is the one read.
    call("showTradeClosedPopup", Json::array({{{"payoutText", "$0"}, {"profitText", "-$1"}, {"lifetimeMs", 0}}}));
    EXPECT_EQ(read_closed_trade_popup_finance(browser(), 0), (Json{{"payout", 0.0}, {"profit", -1.0}}));
}

TEST_F(HistoryViewTest, PopupWithoutPayoutKeepsTheReadPolling) {
    reset();
    // A popup with another title is not a Trade Closed popup even though it shows a payout, so the
    // read must return null for both amounts.
    call("showTradeClosedPopup", Json::array({{{"title", "Trade opened"}, {"payout", 1}, {"lifetimeMs", 0}}}));
    EXPECT_FALSE(has_closed_trade_popup(browser()));
    EXPECT_EQ(read_closed_trade_popup_finance(browser(), 0), (Json{{"payout", nullptr}, {"profit", nullptr}}));

    call("showTradeClosedPopup", Json::array({{{"profit", 0.5}, {"lifetimeMs", 0}}}));
    const auto start = Clock::now();
    // The popup shows a profit but no payout, and the payout is what the read polls for, every
    // 0.05 s here. At the limit it returns what it has, so the profit is not lost.
    EXPECT_EQ(read_closed_trade_popup_finance(browser(), 0.3, 0.05), (Json{{"payout", nullptr}, {"profit", 0.5}}));
    EXPECT_GE(seconds_since(start), 0.3);
}

TEST_F(HistoryViewTest, CaptureKeepsThePopupAfterItIsGone) {
    reset();
    call("showTradeClosedPopup", Json::array({{{"payout", 9}, {"profit", 8}, {"lifetimeMs", 0}}}));
    // Arming starts the capture from this moment. The popup above is already on the page, and it
    // stays there for the rest of this part of the test.
    ASSERT_TRUE(arm_closed_trade_popup_capture(browser()));
    // A popup shown before arming is not captured.
    EXPECT_EQ(read_captured_closed_trade_finance(browser()), (Json{{"payout", nullptr}, {"profit", nullptr}}));

    call("showTradeClosedPopup", Json::array({{{"payoutText", "$1,000.50"}, {"profitText", "-$5.00"}, {"lifetimeMs", 50}}}));
    // The popup lives for 50 ms, so after 200 ms it can be known only through the capture.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The earlier popup with a payout of 9 has no end to its lifetime, so a live read may still
    // find that one. The check is therefore only that 1000.5 is no longer seen.
    EXPECT_FALSE(read_closed_trade_popup_finance(browser(), 0)["payout"] == 1000.5) << "the popup should be gone";
    // Read by the program's one money reader: the minus before the currency sign is a loss.
    const Json captured{{"payout", 1000.5}, {"profit", -5}};
    // The first read leaves the capture in place, the second returns it once more and clears it
    // because of its true argument, and the third finds nothing.
    EXPECT_EQ(read_captured_closed_trade_finance(browser()), captured);
    EXPECT_EQ(read_captured_closed_trade_finance(browser(), true), captured);
    EXPECT_EQ(read_captured_closed_trade_finance(browser()), (Json{{"payout", nullptr}, {"profit", nullptr}}));
    // Cleared capture is stopped until armed again.
    call("showTradeClosedPopup", Json::array({{{"payout", 2}, {"profit", 1}, {"lifetimeMs", 0}}}));
    EXPECT_EQ(read_captured_closed_trade_finance(browser()), (Json{{"payout", nullptr}, {"profit", nullptr}}));

    // Other notifications, and a Trade Closed popup without amounts, capture nothing.
    ASSERT_TRUE(arm_closed_trade_popup_capture(browser()));
    call("showTradeClosedPopup", Json::array({{{"title", "Trade opened"}, {"payout", 3}, {"lifetimeMs", 0}}}));
    call("showTradeClosedPopup", Json::array({{{"lifetimeMs", 0}}}));
    // Neither popup may use up the capture: it stays armed, and the proper popup that follows is
    // still caught with its 4 and 3.
    EXPECT_EQ(read_captured_closed_trade_finance(browser()), (Json{{"payout", nullptr}, {"profit", nullptr}}));
    call("showTradeClosedPopup", Json::array({{{"payout", 4}, {"profit", 3}, {"lifetimeMs", 0}}}));
    EXPECT_EQ(read_captured_closed_trade_finance(browser()), (Json{{"payout", 4}, {"profit", 3}}));

    // A reload discards the capture with the page.
    load_fake_platform(*tab_, server_->trade_url());
    EXPECT_EQ(read_captured_closed_trade_finance(browser()), (Json{{"payout", nullptr}, {"profit", nullptr}}));
}

TEST(HistoryViewMoney, BackendRuleReadsTheSignAroundTheCurrency) {
    const std::pair<std::optional<std::string>, std::optional<double>> cases[] = {
        {"-$5.00", -5.0},          {"- $ 5.00", -5.0}, {"$-5.00", -5.0},   {"-5.00", -5.0},
        {"+$1,234.56", 1234.56},   {"$1,000.50", 1000.5}, {"12.", 12.0},   {"1,2,3", 123.0},
        {"Profit: \u20ac 3", 3.0}, {"-\u00a32.5", -2.5}, {"no digits", std::nullopt}, {std::nullopt, std::nullopt},
        {"", std::nullopt},
        // The same reader as the trade runtime's: other minus signs, parentheses and locale forms.
        {"\u2212$5.00", -5.0},    {"\u2013$5.00", -5.0}, {"-\u00a0$5.00", -5.0}, {"-$\u00a05.00", -5.0},
        {"($5.00)", -5.0},         {"$5,00", 5.0},       {"0,50 \u20ac", 0.5},  {"$1 234.56", 1234.56},
        {"$.50", 0.5},             {"\u2010$5.00", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // An absent text is printed as a word so that a failure in that row is not mistaken for
        // the empty-string row.
        SCOPED_TRACE(text.value_or("<absent>"));
        EXPECT_EQ(_parse_money(text), expected);
    }
}

// ---- component ----

TEST_F(HistoryViewTest, ComponentForwardsEveryOperation) {
    const auto component = make_trade_history_component();
    ASSERT_TRUE(component);
    // The operations are callable members, so one left unassigned when the component is put
    // together shows up here and not at its first use.
    EXPECT_TRUE(component->select_trade_divider_tab && component->latest_trade_history_row &&
                component->read_current_trade_finance && component->read_expanded_trade_card &&
                component->read_expanded_trade_card_with_diagnostics && component->read_expanded_trade_cards &&
                component->wait_for_trade_finance_update &&
                component->arm_closed_trade_popup_capture && component->read_captured_closed_trade_finance &&
                component->read_closed_trade_popup_finance && component->has_closed_trade_popup);
    reset();
    // These two calls go through to the live page, one returning a record and one a plain bool,
    // which shows that the members are not merely set but reach the backend.
    EXPECT_EQ(component->select_trade_divider_tab(browser(), "closed", 1)["activation_verified"], true);
    EXPECT_FALSE(component->has_closed_trade_popup(browser()));
}

}  // namespace
}  // namespace varnix::test
