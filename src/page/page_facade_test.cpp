// The facade's forwards and its own trade-history logic against small recording test components:
// arguments and results pass unchanged, navigating operations respect a Closed validation, and a
// card read on another tab brings Closed back.
#include "page/page_facade.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "foundation/app_errors.hpp"
#include "page/page_test_components.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;

// The view registry keys on the session's address only; the test components never touch it.
BrowserSession& session_stand_in() {
    // A function-local static gives the same address on every call, so the view registry sees one
    // and the same session throughout the tests.
    alignas(64) static char storage[64]{};
    return *reinterpret_cast<BrowserSession*>(storage);
}

// Records every backend call of the trade-history component as {op, args...}.
struct HistoryRecorder {
    // Kept in call order, with the operation's name at index 0 and its arguments after it; the
    // session is left out. Tests compare the whole list, so an extra, lost or reordered backend
    // call fails them too.
    std::vector<Json> calls;
    // The backend's answer holds this one field, so any other field a test finds in the result was
    // added by the facade.
    Json card = {{"card_present", true}};
    Json diagnostics = {{"card", {{"card_present", true}}}, {"acquisition", {{"status", "acquired"}}}};
    // The component calls this member at the time of each selection, so a test can replace it
    // after registration to make the tab selection fail or answer in another shape.
    std::function<Json(const std::string& tab, double timeout)> select = [](const std::string& tab, double) {
        return Json{{"requested_tab", tab}, {"activation_verified", true}};
    };

    // The operations capture this recorder by pointer, so it has to outlive their use. The fixture
    // holds it as a member and registers the real components again in TearDown, before the
    // recorder is destroyed.
    std::shared_ptr<TradeHistoryComponent> component() {
        // An operation not assigned below, such as read_expanded_trade_cards, stays an empty
        // std::function, and calling it would throw std::bad_function_call.
        auto c = std::make_shared<TradeHistoryComponent>();
        c->select_trade_divider_tab = [this](BrowserSession&, const std::string& tab, double timeout) {
            // Recorded before select runs, so a selection that throws still shows up in the list.
            calls.push_back({"select_trade_divider_tab", tab, timeout});
            return select(tab, timeout);
        };
        c->latest_trade_history_row = [this](BrowserSession&, double timeout, bool restore) {
            calls.push_back({"latest_trade_history_row", timeout, restore});
            return Json{{"row_text", "row"}};
        };
        c->read_current_trade_finance = [this](BrowserSession&, double timeout) {
            calls.push_back({"read_current_trade_finance", timeout});
            return Json{{"stake", "$1"}, {"payout", "$1.92"}, {"profit", "$0.92"}};
        };
        c->read_expanded_trade_card = [this](BrowserSession&, const std::string& tab, double timeout) {
            calls.push_back({"read_expanded_trade_card", tab, timeout});
            return card;
        };
        c->read_expanded_trade_card_with_diagnostics = [this](BrowserSession&, const std::string& tab,
                                                              double timeout) {
            calls.push_back({"read_expanded_trade_card_with_diagnostics", tab, timeout});
            return diagnostics;
        };
        c->wait_for_trade_finance_update = [this](BrowserSession&, const Json& previous, double timeout) {
            calls.push_back({"wait_for_trade_finance_update", previous, timeout});
            // Null is the answer for a wait that reached its time limit without a change.
            return Json(nullptr);
        };
        c->arm_closed_trade_popup_capture = [this](BrowserSession&) {
            calls.push_back({"arm_closed_trade_popup_capture"});
            return true;
        };
        c->read_captured_closed_trade_finance = [this](BrowserSession&, bool clear) {
            calls.push_back({"read_captured_closed_trade_finance", clear});
            return Json{{"payout", nullptr}, {"profit", nullptr}};
        };
        c->read_closed_trade_popup_finance = [this](BrowserSession&, double timeout, double poll_interval) {
            calls.push_back({"read_closed_trade_popup_finance", timeout, poll_interval});
            return Json{{"payout", 1.92}, {"profit", 0.92}};
        };
        c->has_closed_trade_popup = [this](BrowserSession&) {
            calls.push_back({"has_closed_trade_popup"});
            return false;
        };
        return c;
    }
    // Picks the calls of one operation and keeps their order, so index 2 is the third call of that
    // operation whatever came between.
    std::vector<Json> of(const std::string& op) const {
        std::vector<Json> found;
        for (const auto& call : calls)
            if (call[0] == op)
                found.push_back(call);
        return found;
    }
};

class PageFacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto components = real_components();
        // Only the trade-history row is replaced. The other rows stay filled, and a test that
        // needs another one replaced registers its own table.
        components.trade_history = history.component();
        register_page_components(components);
    }
    void TearDown() override { register_page_components(real_components()); }
    BrowserSession& browser() { return session_stand_in(); }
    HistoryRecorder history;
};

TEST_F(PageFacadeTest, PlainTradeHistoryForwardsPassArgumentsAndResults) {
    EXPECT_EQ(read_current_trade_finance(browser())["payout"], "$1.92");
    EXPECT_TRUE(wait_for_trade_finance_update(browser()).is_null());
    wait_for_trade_finance_update(browser(), Json{{"stake", "$1"}}, 0.4);
    EXPECT_TRUE(arm_closed_trade_popup_capture(browser()));
    read_captured_closed_trade_finance(browser(), true);
    EXPECT_EQ(read_closed_trade_popup_finance(browser(), 3.0, 0.25)["payout"], 1.92);
    // Calls made without optional arguments pin the facade's defaults: 10.0 s with a 0.1 s poll
    // interval here, and a null previous record with 2.0 s for the finance update above.
    read_closed_trade_popup_finance(browser());
    EXPECT_FALSE(has_closed_trade_popup(browser()));
    // A braced list whose items are all pairs headed by a string becomes a JSON object, so the
    // stake entry is an object. The row around it starts with a plain string and therefore stays
    // an array.
    const std::vector<Json> expected = {
        {"read_current_trade_finance", 10.0},
        {"wait_for_trade_finance_update", nullptr, 2.0},
        {"wait_for_trade_finance_update", {{"stake", "$1"}}, 0.4},
        {"arm_closed_trade_popup_capture"},
        {"read_captured_closed_trade_finance", true},
        {"read_closed_trade_popup_finance", 3.0, 0.25},
        {"read_closed_trade_popup_finance", 10.0, 0.1},
        {"has_closed_trade_popup"},
    };
    EXPECT_EQ(history.calls, expected);
}

TEST_F(PageFacadeTest, ClosedValidationRefusesOtherTabsOnItsThread) {
    Json diagnostics = Json::object();
    // The callback runs on this thread while the Closed validation owns the view, so what is
    // refused below is refused even to the owning thread.
    closed_validation_view(browser(), diagnostics, [&] {
        for (const std::string tab : {"opened", "Opened"}) {
            SCOPED_TRACE(tab);
            // The exact message matters: BrowserAutomationError is a general type, and only the
            // text shows that the refusal came from the ownership rule and not from some other
            // failure.
            auto refused = [&](auto&& call) {
                try {
                    call();
                    ADD_FAILURE() << "not refused";
                } catch (const BrowserAutomationError& error) {
                    EXPECT_STREQ(error.what(), "Closed validation owns the trade view.");
                }
            };
            refused([&] { select_trade_divider_tab(browser(), tab); });
            refused([&] { read_expanded_trade_card(browser(), tab); });
            refused([&] { read_expanded_trade_card_with_diagnostics(browser(), tab); });
        }
        // The refusal has to come before the backend is reached, since a tab already switched
        // would have disturbed the validation's view.
        EXPECT_TRUE(history.calls.empty());
        // Closed in any case, and with surrounding blanks, is the validation's own view.
        for (const std::string tab : {"closed", "CLOSED", " Closed "}) {
            EXPECT_NO_THROW(select_trade_divider_tab(browser(), tab));
            EXPECT_FALSE(read_expanded_trade_card(browser(), tab).contains("closed_trades_restored"));
        }
    });
    // Three selections match the three spellings of Closed in the loop. The three card reads added
    // none, so reading the Closed card does not select the tab again afterwards.
    EXPECT_EQ(history.of("select_trade_divider_tab").size(), 3u);
    EXPECT_EQ(history.of("read_expanded_trade_card").size(), 3u);
    // The blanks reach the backend untouched: case and blanks are ignored only in deciding whether
    // the tab is Closed, and the argument itself is forwarded as given.
    EXPECT_EQ(history.of("select_trade_divider_tab")[2], (Json{"select_trade_divider_tab", " Closed ", 10.0}));
}

TEST_F(PageFacadeTest, CardReadOnAnotherTabRestoresClosedWithABoundedLimit) {
    struct Case {
        double card_timeout;
        double restore_timeout;
    };
    // The restoring selection gets the card's own limit held between 0.1 and 1.5 s: 0.05 is raised
    // to 0.1, 0.7 stays as it is and 4.0 is cut to 1.5.
    for (const Case c : {Case{1.5, 1.5}, Case{0.05, 0.1}, Case{0.7, 0.7}, Case{4.0, 1.5}}) {
        // Each case compares the complete list of calls, so those of the case before have to go
        // first.
        history.calls.clear();
        const auto card = read_expanded_trade_card(browser(), "opened", c.card_timeout);
        // The record is const, and operator[] on a const JSON object needs the key to exist. With
        // value() a missing key gives null, which fails the comparison in the ordinary way.
        EXPECT_EQ(card.value("closed_trades_restored", Json()), true);
        // The order is part of the check: the card is read first and Closed is selected after it,
        // as the reverse would take the wanted tab away before the read.
        const std::vector<Json> expected = {{"read_expanded_trade_card", "opened", c.card_timeout},
                                            {"select_trade_divider_tab", "closed", c.restore_timeout}};
        EXPECT_EQ(history.calls, expected);
    }
    // A selection that returns but could not verify the tab is reported as false in the card's
    // record; the card itself is still returned.
    history.select = [](const std::string&, double) { return Json{{"activation_verified", false}}; };
    EXPECT_EQ(read_expanded_trade_card(browser(), "opened")["closed_trades_restored"], false);
}

TEST_F(PageFacadeTest, NoRestorationForClosedWhenDisabledOrInsideAValidation) {
    EXPECT_FALSE(read_expanded_trade_card(browser(), "closed").contains("closed_trades_restored"));
    // The same name that counts as Closed for access counts as Closed for restoration.
    EXPECT_FALSE(read_expanded_trade_card(browser(), "  closed\t").contains("closed_trades_restored"));
    // The second option set to false turns the restoration off. The first is left open here and is
    // true in the next call, and in neither case is Closed selected.
    EXPECT_FALSE(read_expanded_trade_card(browser(), "opened", 1.5, {std::nullopt, false})
                     .contains("closed_trades_restored"));
    EXPECT_FALSE(read_expanded_trade_card_with_diagnostics(browser(), "opened", 1.5, {true, false})["acquisition"]
                     .contains("closed_trades_restored"));
    EXPECT_TRUE(history.of("select_trade_divider_tab").empty());

    // A failed read produces no record and restores nothing.
    auto component = history.component();
    component->read_expanded_trade_card = [](BrowserSession&, const std::string&, double) -> Json {
        throw BrowserTimeoutError("Timed out waiting for an opened trade card.");
    };
    auto components = real_components();
    components.trade_history = component;
    register_page_components(components);
    EXPECT_THROW(read_expanded_trade_card(browser(), "opened"), BrowserTimeoutError);
    // Restoration follows only a card read that returned; when the read throws, its error reaches
    // the caller and no tab is selected.
    EXPECT_TRUE(history.of("select_trade_divider_tab").empty());
}

TEST_F(PageFacadeTest, DiagnosticsRecordTheRestorationOutcome) {
    struct Case {
        const char* name;
        std::function<Json(const std::string&, double)> select;
        Json expected;
    };
    // Each case changes only how the selection of Closed ends: verified, unverified, or thrown. An
    // unverified answer brings no error of its own, so the facade supplies a type and a message,
    // while a thrown error keeps those it came with.
    const Case cases[] = {
        {"restored", [](const std::string&, double) { return Json{{"activation_verified", true}}; },
         {{"status", "acquired"}, {"closed_trades_restored", true}}},
        {"unverified without details", [](const std::string&, double) { return Json{{"activation_verified", false}}; },
         {{"status", "acquired"},
          {"closed_trades_restored", false},
          {"closed_trades_restore_error_type", "BrowserAutomationError"},
          {"closed_trades_restore_error_message", "Closed Trades did not become active after card inspection."}}},
        {"backend failure",
         [](const std::string&, double) -> Json {
             throw BrowserTimeoutError("Unable to locate the Trades parent required for the closed trades tab.");
         },
         {{"status", "acquired"},
          {"closed_trades_restored", false},
          {"closed_trades_restore_error_type", "BrowserTimeoutError"},
          {"closed_trades_restore_error_message",
           "Unable to locate the Trades parent required for the closed trades tab."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        history.select = c.select;
        const auto result = read_expanded_trade_card_with_diagnostics(browser(), "opened");
        // The whole acquisition is compared, so the backend's own status must survive in each case
        // and the successful one must carry no error fields.
        EXPECT_EQ(result["acquisition"], c.expected);
    }
    // A result without an acquisition gets one.
    history.select = [](const std::string&, double) { return Json{{"activation_verified", true}}; };
    // With a null card and no acquisition at all, Closed is still selected: the restoration
    // depends on the read having returned, not on a card having been found.
    history.diagnostics = {{"card", nullptr}};
    EXPECT_EQ(read_expanded_trade_card_with_diagnostics(browser(), "opened")["acquisition"],
              (Json{{"closed_trades_restored", true}}));
}

TEST_F(PageFacadeTest, EnsureClosedTradesViewNeverRaisesAFamilyFailure) {
    struct Case {
        const char* name;
        std::function<Json(const std::string&, double)> select;
        Json expected;
    };
    // The additional tab_click_attempted field shows that a record from the backend is passed on
    // whole and not rebuilt from the fields the facade knows.
    const Json record = {{"requested_tab", "closed"}, {"activation_verified", true}, {"tab_click_attempted", false}};
    // The facade answers with a record in every case here. A thrown family error becomes an
    // unverified record with its type and message, and an answer that is not a record is read as a
    // plain yes or no: true gives verified, null gives unverified.
    const Case cases[] = {
        {"record as it is", [&](const std::string&, double) { return record; }, record},
        {"timeout",
         [](const std::string&, double) -> Json {
             throw BrowserTimeoutError("Unable to locate the Trades parent required for the closed trades tab.");
         },
         {{"requested_tab", "closed"},
          {"activation_verified", false},
          {"error_type", "BrowserTimeoutError"},
          {"error_message", "Unable to locate the Trades parent required for the closed trades tab."}}},
        {"session lost",
         [](const std::string&, double) -> Json { throw BrowserSessionError("Unable to access the Varnix tab."); },
         {{"requested_tab", "closed"},
          {"activation_verified", false},
          {"error_type", "BrowserSessionError"},
          {"error_message", "Unable to access the Varnix tab."}}},
        {"true", [](const std::string&, double) { return Json(true); },
         {{"requested_tab", "closed"}, {"activation_verified", true}}},
        {"null", [](const std::string&, double) { return Json(nullptr); },
         {{"requested_tab", "closed"}, {"activation_verified", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        history.select = c.select;
        EXPECT_EQ(ensure_closed_trades_view(browser(), 0.8), c.expected);
    }
    // std::logic_error is outside the browser error family, so it must reach the caller instead of
    // being turned into an unverified record.
    history.select = [](const std::string&, double) -> Json { throw std::logic_error("not of the family"); };
    EXPECT_THROW(ensure_closed_trades_view(browser()), std::logic_error);
    // Allowed inside the caller's own validation.
    history.select = [](const std::string&, double) { return Json(true); };
    Json diagnostics = Json::object();
    // The validation owns the Closed view, and this call asks for that same view, so it goes
    // through where a selection of Opened would be refused.
    closed_validation_view(browser(), diagnostics,
                           [&] { EXPECT_EQ(ensure_closed_trades_view(browser())["activation_verified"], true); });
}

TEST_F(PageFacadeTest, LatestRowRestoresOpenedOnlyWhenAskedAndNoValidationOwnsTheView) {
    // The bare call pins the defaults of 1.5 s and no restoring of the Opened tab.
    latest_trade_history_row(browser());
    latest_trade_history_row(browser(), 0.3, true);
    Json diagnostics = Json::object();
    // The caller asks for Opened to be restored, but the backend must receive false: switching to
    // Opened at the end would take the view away from the validation that owns it.
    closed_validation_view(browser(), diagnostics, [&] { latest_trade_history_row(browser(), 1.5, true); });
    const std::vector<Json> expected = {{"latest_trade_history_row", 1.5, false},
                                        {"latest_trade_history_row", 0.3, true},
                                        {"latest_trade_history_row", 1.5, false}};
    EXPECT_EQ(history.calls, expected);
}

TEST_F(PageFacadeTest, NavigatingOperationWaitsForAnotherThreadsValidation) {
    ViewHeldElsewhere held(browser(), true);
    // std::launch::async forces a separate thread. With a deferred launch nothing would run until
    // get(), and wait_for would report deferred instead of timeout.
    auto waiting = std::async(std::launch::async, [&] { return select_trade_divider_tab(browser(), "opened"); });
    // A refusal would have made the future ready with an exception, so a timeout after 200 ms
    // shows that the selection waits for the other holder.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The release has to come before get(), which blocks until the selection has finished and
    // would otherwise wait for a view that is still held.
    held.release();
    EXPECT_EQ(waiting.get()["requested_tab"], "opened");
}

TEST_F(PageFacadeTest, TradeConfigurationForwardsArgumentsAndResultsUnchanged) {
    std::vector<Json> calls;
    auto c = std::make_shared<TradeConfigurationComponent>();
    c->current_percent_decimal = [&](BrowserSession&, double t) {
        calls.push_back({"current_percent_decimal", t});
        return 0.92;
    };
    c->read_trade_configuration_state = [&](BrowserSession&, double t) {
        calls.push_back({"read_trade_configuration_state", t});
        return Json{{"source", "active_trading_panel"}};
    };
    c->select_top_pair = [&](BrowserSession&, std::optional<double> target, double t, bool) {
        // The warn flag is left unnamed and out of the record, so this test pins the target and
        // the timeout but not the flag. A target that was not given is recorded as null.
        calls.push_back({"select_top_pair", target ? Json(*target) : Json(), t});
    };
    c->select_first_matching_asset_by_percent = [&](BrowserSession&, double target, const AssetMatchOptions& o,
                                                    double t) -> std::optional<std::string> {
        // The options are recorded one by one, so the expected rows show each default: false,
        // false, no excluded labels and 30 scrolls.
        calls.push_back({"select_first_matching_asset_by_percent", target, o.look_for_lower, o.minimum_percent,
                         o.excluded_labels ? Json(*o.excluded_labels) : Json(), o.max_scrolls, t});
        return std::nullopt;
    };
    c->available_timeframe_labels = [&](BrowserSession&, double t) {
        calls.push_back({"available_timeframe_labels", t});
        return std::set<std::string>{"M1", "M5"};
    };
    c->select_timeframe_label = [&](BrowserSession&, const std::set<std::string>& accepted, double t) {
        calls.push_back({"select_timeframe_label", accepted, t});
        return std::optional<std::string>("M1");
    };
    c->current_trade_time_text = [&](BrowserSession&, double t) {
        calls.push_back({"current_trade_time_text", t});
        return std::string("00:01:00");
    };
    c->set_manual_time_parts = [&](BrowserSession&, const std::vector<int>& parts,
                                   const std::set<std::string>& accepted, double t) {
        calls.push_back({"set_manual_time_parts", parts, accepted, t});
        // The call is recorded before the length check, so the expected list can show that the
        // two-part time {1, 2} reached the backend unchanged and that the backend raised the
        // error.
        if (parts.size() != 3)
            throw BrowserAutomationError("Varnix manual time requires exactly three integer parts.");
        return parts;
    };
    auto components = real_components();
    components.trade_configuration = c;
    register_page_components(components);

    EXPECT_EQ(current_percent_decimal(browser()), 0.92);
    EXPECT_EQ(read_trade_configuration_state(browser(), 3.0)["source"], "active_trading_panel");
    select_top_pair(browser());
    select_top_pair(browser(), 0.9, 2.0);
    EXPECT_FALSE(select_first_matching_asset_by_percent(browser(), 0.92));
    // The options are given in the order of their struct: look_for_lower, minimum_percent,
    // excluded_labels, max_scrolls.
    select_first_matching_asset_by_percent(browser(), 0.8, {true, true, std::set<std::string>{"EUR/USD"}, 4}, 1.0);
    EXPECT_EQ(available_timeframe_labels(browser()), (std::set<std::string>{"M1", "M5"}));
    EXPECT_EQ(select_timeframe_label(browser(), {"M1", "00:01:00"}), "M1");
    EXPECT_EQ(current_trade_time_text(browser()), "00:01:00");
    EXPECT_EQ(set_manual_time_parts(browser(), {0, 2, 30}, {"M3"}), (std::vector<int>{0, 2, 30}));
    EXPECT_THROW(set_manual_time_parts(browser(), {1, 2}, {}), BrowserAutomationError);
    // Accepted labels travel in a std::set, which sorts them: 00:01:00 comes before M1 although
    // the call names M1 first. The empty set is written as Json::array(), since empty braces would
    // mean null. Calls without a timeout show the default of 20.0 s.
    const std::vector<Json> expected = {
        {"current_percent_decimal", 20.0},
        {"read_trade_configuration_state", 3.0},
        {"select_top_pair", nullptr, 20.0},
        {"select_top_pair", 0.9, 2.0},
        {"select_first_matching_asset_by_percent", 0.92, false, false, nullptr, 30, 20.0},
        {"select_first_matching_asset_by_percent", 0.8, true, true, {"EUR/USD"}, 4, 1.0},
        {"available_timeframe_labels", 20.0},
        {"select_timeframe_label", {"00:01:00", "M1"}, 20.0},
        {"current_trade_time_text", 20.0},
        {"set_manual_time_parts", {0, 2, 30}, {"M3"}, 20.0},
        {"set_manual_time_parts", {1, 2}, Json::array(), 20.0},
    };
    EXPECT_EQ(calls, expected);
}

TEST_F(PageFacadeTest, SessionForwardsAndAMissingComponentIsNamedAtTheCall) {
    std::vector<std::string> calls;
    auto s = std::make_shared<SessionComponent>();
    s->is_login_page = [&](BrowserSession&) {
        calls.push_back("is_login_page");
        return true;
    };
    s->remove_varnix_popups = [&](BrowserSession&) {
        calls.push_back("remove_varnix_popups");
        return 4;
    };
    s->initialize_default_state = [&](BrowserSession&) {
        calls.push_back("initialize_default_state");
        throw BrowserTimeoutError("Timed out waiting for the Varnix amount control.");
    };
    auto components = real_components();
    // Only three session operations are filled in, which is enough because the test calls no
    // others.
    components.session = s;
    register_page_components(components);
    EXPECT_TRUE(is_login_page(browser()));
    EXPECT_EQ(remove_varnix_popups(browser()), 4);
    // The backend's own error type passes through the forward, and the list below still holds the
    // call because it was recorded before the throw.
    EXPECT_THROW(initialize_default_state(browser()), BrowserTimeoutError);
    EXPECT_EQ(calls, (std::vector<std::string>{"is_login_page", "remove_varnix_popups", "initialize_default_state"}));

    // Clearing the local copy changes nothing until the table is registered again. Registration
    // accepts the empty row, and the error appears only when an operation needs it.
    components.trade_configuration.reset();
    register_page_components(components);
    try {
        current_percent_decimal(browser());
        ADD_FAILURE();
    } catch (const BrowserAutomationError& error) {
        EXPECT_STREQ(error.what(),
                     "The Varnix browser integration does not provide the 'trade_configuration' component.");
    }
}

}  // namespace
}  // namespace varnix::test
