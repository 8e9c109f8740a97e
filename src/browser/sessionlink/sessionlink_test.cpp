// The session backend against the fake trading platform, in one headless Chromium.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "browser/sessionlink/control_readiness.hpp"
#include "browser/sessionlink/element_routines.hpp"
#include "browser/sessionlink/panel_chores.hpp"
#include "browser/sessionlink/popups.hpp"
#include "browser/sessionlink/sessionlink.hpp"
#include "foundation/app_errors.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "tests/support/chromium_environment.hpp"

// Checks the session backend against a scripted page whose faults can be chosen. Tests bring the
// page into a known condition with reset options or a hand-written body, run a routine, and
// compare its result with the page's own state and its record of clicks. The options "missing" and
// "inert" separate a control that is absent from one that ignores clicks, since the routines
// report the two differently. The tests run in one process and share one log directory, so a test
// that reads the log has to allow for entries of earlier ones.
VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;

// The operational log of these tests goes to a storage root of their own.
class StorageRootEnvironment : public ::testing::Environment {
public:
    // Global environments are set up before the first test, so the variable is in place by the
    // time a test logs. The last argument, 1, makes setenv replace a value inherited from the
    // shell.
    void SetUp() override {
        root_ = make_temp_dir("sessionlink-root");
        ::setenv("VARNIX_APP_DATA_DIR", root_.c_str(), 1);
    }
    // The error_code overload reports a failed deletion instead of throwing, so a leftover
    // directory does not spoil the test result.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    static const std::filesystem::path& root() { return root_; }

private:
    // Static, so that the log test can reach the directory through root() without an instance; the
    // path is empty until SetUp has run.
    static inline std::filesystem::path root_;
};
// The variable exists for its initialiser, which registers the environment before main starts the
// tests. GoogleTest takes ownership of the object and deletes it, so it must not be deleted here.
[[maybe_unused]] const auto* const storage_root_environment =
    ::testing::AddGlobalTestEnvironment(new StorageRootEnvironment);

class SessionLinkTest : public FakePlatformSuite {};

// ---- element routines ----

TEST_F(SessionLinkTest, LookupsGiveAbsenceAsNullOrEmptyAndRefuseUnknownNames) {
    reset(Json::object());
    EXPECT_TRUE(_find_one(browser(), "call_button").has_value());
    EXPECT_FALSE(_find_one(browser(), "closed_trade_popup").has_value());
    EXPECT_TRUE(_find_many(browser(), "closed_trade_popup").empty());
    EXPECT_FALSE(_wait_for_one(browser(), "closed_trade_popup", 0).has_value());
    // A limit that has already passed behaves like zero: one look is made and absence is returned,
    // with no error.
    EXPECT_FALSE(_wait_for_one(browser(), "closed_trade_popup", -1).has_value());
    EXPECT_TRUE(_wait_for_many(browser(), "closed_trade_popup", 0.1).empty());
    EXPECT_THROW(_find_one(browser(), "no_such_selector"), std::out_of_range);

    // Inside a context element: the Amount block holds an input, the Time block does not.
    const auto amount = _find_one(browser(), "amount_control_block");
    ASSERT_TRUE(amount);
    EXPECT_TRUE(_find_one(browser(), "amount_input", amount).has_value());
    const auto blocks = _find_trade_control_blocks(browser());
    ASSERT_TRUE(blocks);
    const auto time_block = _find_block_by_title(browser(), *blocks, "time");
    ASSERT_TRUE(time_block);
    EXPECT_FALSE(_find_one(browser(), "amount_input", time_block).has_value());
    // The titles are lower-cased for the comparison but the fragment is not: "time" finds the
    // block above, while "Time" can match no lower-cased title.
    EXPECT_FALSE(_find_block_by_title(browser(), *blocks, "Time").has_value());
}

TEST_F(SessionLinkTest, WaitsNoticeAnElementThatAppearsLater) {
    reset(Json::object());
    call("delayControl", Json::array({"call_button", 300}));
    // The button has to be absent at this point. If it were there already, the wait below would
    // succeed on its first look and prove nothing about polling.
    EXPECT_FALSE(_find_one(browser(), "call_button").has_value());
    EXPECT_TRUE(_wait_for_one(browser(), "call_button", 5).has_value());
    call("delayControl", Json::array({"put_button", 300}));
    // The list wait ends once the list is no longer empty; the size also shows that the one button
    // is not reported twice.
    EXPECT_EQ(_wait_for_many(browser(), "put_button", 5).size(), 1u);
}

TEST_F(SessionLinkTest, TextIsTrimmedAndAttributesAreNot) {
    set_body("<div id='t' class='block__title' data-x='  spaced  '>  Amount \n</div>");
    const auto element = _find_one(browser(), "trade_control_title");
    ASSERT_TRUE(element);
    // The text loses its surrounding spaces and the line break, while data-x below keeps two
    // spaces on each side. The missing aria-label gives an empty string, so a caller cannot tell
    // it from an empty attribute.
    EXPECT_EQ(_element_text(*element), "Amount");
    EXPECT_EQ(_element_attribute(*element, "data-x"), "  spaced  ");
    EXPECT_EQ(_element_attribute(*element, "aria-label"), "");
}

TEST_F(SessionLinkTest, TradeControlBlocksNeedATimeAndAnAmountTitle) {
    struct Case {
        const char* titles_html;
        bool found;
    };
    // "Expiration time" and "Trade" are the titles of the other panel modes and count as the Time
    // and Amount controls, so the first row is found. The second row has a valid Time title and
    // fails on "Amount $": a plain "Amount" is accepted further down, so the extra sign is enough
    // to lose the match. The last two rows lack one title or both.
    const Case cases[] = {
        {"<div class='block'><div class='block__title'>Expiration time</div></div>"
         "<div class='block'><div class='block__title'>Trade</div></div>", true},
        {"<div class='block'><div class='block__title'>Time</div></div>"
         "<div class='block'><div class='block__title'>Amount $</div></div>", false},
        {"<div class='block'><div class='block__title'>Amount</div></div>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.titles_html);
        set_body(c.titles_html);
        EXPECT_EQ(_find_trade_control_blocks(browser()).has_value(), c.found);
    }
    // The page still holds the last row's empty body, so the wait runs out and gives nullopt, as
    // the single lookup does.
    EXPECT_FALSE(_wait_for_trade_control_blocks(browser(), 0.1).has_value());

    // Legacy blocks win: the plain .block outside the call-put block is not consulted.
    set_body("<div class='call-put-block'><div class='block'><div class='block__title'>Time</div></div>"
             "<div class='block'><div class='block__title'>Amount</div></div></div><div class='block'></div>");
    const auto blocks = _find_trade_control_blocks(browser());
    ASSERT_TRUE(blocks);
    EXPECT_EQ(blocks->size(), 2u);
}

TEST_F(SessionLinkTest, PanelControlClickFallsBackToTheWholeBlock) {
    set_body("<div class='block' onclick='window.clicked = (window.clicked || 0) + 1'"
             " style='width:100px;height:40px'>bare block</div>");
    const auto block = _find_one(browser(), "trade_control_block");
    ASSERT_TRUE(block);
    _click_panel_control(browser(), *block);
    // The handler counts clicks, so 1 shows both that the fallback reached the block and that it
    // clicked it once. The `|| 0` turns an unset counter into a number that can be compared.
    EXPECT_EQ(eval("() => window.clicked || 0"), 1);
}

// ---- login page and popup removal ----

TEST_F(SessionLinkTest, LoginPageIsTheUrlHoldingLoginInLowerCase) {
    struct Case {
        std::string url;
        bool login;
    };
    // The search covers the whole URL, so "login" inside the return parameter is enough for the
    // second row. The third row differs in case and is not recognised.
    const Case cases[] = {
        {server_->login_url(), true},
        {server_->trade_url("return=/en/login"), true},
        {server_->trade_url("return=LOGIN"), false},
        {server_->trade_url(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_TRUE(tab_->get(c.url));
        EXPECT_EQ(sessionlink::is_login_page(browser()), c.login);
    }
    load_fake_platform(*tab_, server_->trade_url());
    call("showLogin");
    // The check reads nothing but the URL, so this holds because showLogin changes the address and
    // not just the page's content.
    EXPECT_TRUE(sessionlink::is_login_page(browser()));
}

TEST_F(SessionLinkTest, PopupRemovalCountsTheLayersAndLiftsTheModalState) {
    // A null browser is answered with 0 before the page is touched.
    EXPECT_EQ(sessionlink::remove_varnix_popups(nullptr), 0);

    reset(Json::object());
    eval("() => { document.body.style.overflow = 'hidden'; document.body.style.paddingRight = '15px';"
         " document.documentElement.classList.add('mfp-removing'); return true; }");
    // Nothing is removed here, so the count is 0, yet the modal classes and the body styles set
    // above are still undone. Repairs of this kind are not part of the count.
    EXPECT_EQ(sessionlink::remove_varnix_popups(&browser()), 0);
    const Json lifted = eval(
        "() => [document.documentElement.className.includes('mfp'), document.body.className.includes('mfp'),"
        " document.body.style.overflow, document.body.style.paddingRight]");
    EXPECT_EQ(lifted, Json::array({false, false, "", ""}));

    reset({{"overlays", {"lightbox"}}});
    // One lightbox gives 4 because the result counts the elements removed, not the popups a user
    // would see.
    EXPECT_EQ(sessionlink::remove_varnix_popups(&browser()), 4);
    EXPECT_EQ(call("overlayCount"), 0);
}

TEST_F(SessionLinkTest, PopupRemovalOnAPageWithoutABodyReturnsTheRealCount) {
    reset({{"overlays", {"lightbox"}}});
    // The overlays move under the root element and the body goes.
    eval("() => { const root = document.documentElement;"
         " document.querySelectorAll('.mfp-bg, .mfp-wrap').forEach((e) => root.appendChild(e));"
         " document.body.remove(); return document.body === null; }");
    // The count must equal the one for a page with a body. A script that failed on the null body
    // would have its error absorbed and the result would be 0, so the 4 shows that it ran to the
    // end.
    EXPECT_EQ(sessionlink::remove_varnix_popups(&browser()), 4);
    EXPECT_EQ(eval("() => document.querySelectorAll('.mfp-bg, .mfp-wrap, .mfp-content').length"), 0);
}

TEST_F(SessionLinkTest, GoodJobGuardIsInstalledOnceAndHidesLaterNotifications) {
    reset({{"goodJob", true}});
    // The notification goes away through one press of its close control, which the next line
    // checks. That is the guard's work and adds nothing to the number of overlays removed.
    EXPECT_EQ(sessionlink::remove_varnix_popups(&browser()), 0);
    EXPECT_EQ(clicks("notification_close"), 1);
    EXPECT_EQ(call("visibleGoodJobCount"), 0);
    // Marks the live observer object. If the next call replaced the guard, the mark would be gone,
    // so finding it afterwards proves that the same observer is still in use.
    eval("() => { window.__varnixGoodJobNotificationGuard.observer.firstOne = true; return true; }");
    EXPECT_EQ(sessionlink::remove_varnix_popups(&browser()), 0);
    const Json guard = eval(
        "() => [document.querySelectorAll('#varnix-good-job-notification-guard').length,"
        " window.__varnixGoodJobNotificationGuard.observer.firstOne === true,"
        " document.getElementById('varnix-good-job-notification-guard').textContent]");
    EXPECT_EQ(guard, Json::array({1, true, ".notification.notification--good-job { display: none !important; }"}));

    // A notification without a close control, added later: hidden by the rule, removed by the observer.
    call("showGoodJob", Json::array({{{"close", false}}}));
    EXPECT_EQ(call("visibleGoodJobCount"), 0);
    // The observer works asynchronously, so the page is given 50 ms before the remaining nodes are
    // counted. The check above looks at visibility, this one at presence in the document.
    EXPECT_EQ(eval("() => new Promise((done) => setTimeout(() =>"
                   " done(document.querySelectorAll('.notification--good-job').length), 50))"),
              0);

    // The page drops the style element: the next call puts a new one back.
    eval("() => { document.getElementById('varnix-good-job-notification-guard').remove(); return true; }");
    EXPECT_TRUE(_install_good_job_notification_guard(browser()));
    // Exactly one style element: the dropped one is replaced, not doubled.
    EXPECT_EQ(eval("() => document.querySelectorAll('#varnix-good-job-notification-guard').length"), 1);
}

// ---- control readiness ----

TEST_F(SessionLinkTest, TimeAndAmountSnapshotsFollowThePanelModes) {
    reset(Json::object());
    const TimeControlSnapshot time = _time_control_snapshot(browser());
    EXPECT_TRUE(time.block);
    EXPECT_EQ(time.title, "Time");
    EXPECT_TRUE(_time_control_is_ready(time));
    const AmountControlSnapshot amount = _amount_control_snapshot(browser());
    EXPECT_EQ(amount.title, "Amount");
    EXPECT_TRUE(amount.has_amount_input);
    EXPECT_TRUE(amount.has_dollar_indicator);
    // The count is optional. Comparing it directly with a number makes an absent value fail the
    // test, where dereferencing it would be undefined behaviour.
    EXPECT_EQ(amount.dollar_indicator_count, 1);
    EXPECT_EQ(amount.amount_type_aria_label, "USD");
    EXPECT_EQ(amount.amount_type_data_currency, "usd");
    EXPECT_EQ(amount.amount_type_inner_html_has_dollar_marker, true);
    EXPECT_TRUE(_amount_control_is_ready(amount));

    reset({{"timeMode", "clock"}, {"amountMode", "percent"}});
    // With a zero limit the wait returns the snapshot it took even though the control is not
    // ready. Callers therefore have to test readiness themselves and cannot take a returned
    // snapshot as success.
    const TimeControlSnapshot clock = _wait_for_time_control_ready(browser(), 0);
    EXPECT_EQ(clock.title, "Expiration time");
    // The block lookup accepts "Expiration time" as a Time control, but readiness does not: found
    // and ready are separate questions. The Amount control titled "Trade" below behaves the same
    // way.
    EXPECT_FALSE(_time_control_is_ready(clock));
    const AmountControlSnapshot percent = _wait_for_amount_control_ready(browser(), 0);
    EXPECT_EQ(percent.title, "Trade");
    EXPECT_FALSE(percent.has_dollar_indicator);
    // Zero means that the control was examined and showed no dollar sign; a panel without the
    // block leaves this field empty instead.
    EXPECT_EQ(percent.dollar_indicator_count, 0);
    EXPECT_FALSE(_amount_control_is_ready(percent));

    // A Time block without its time value is found but not ready.
    reset({{"missing", {"trade_time_value"}}});
    const TimeControlSnapshot no_value = _time_control_snapshot(browser());
    EXPECT_TRUE(no_value.block);
    EXPECT_FALSE(no_value.has_time_value);
    EXPECT_FALSE(_time_control_is_ready(no_value));
}

// Between orders the session reads the Amount control and, when the page's own button switched it
// to a share of the balance, sets it back to dollars as the default state does.
TEST_F(SessionLinkTest, TheAmountControlIsReadAndSetBackToDollarsOnItsOwn) {
    reset(Json::object());
    Json read = sessionlink::read_amount_control_state(browser());
    EXPECT_EQ(read["found"], true);
    EXPECT_EQ(read["dollar_mode"], true);
    EXPECT_EQ(read["amount_control"]["title"], "Amount");

    // Clicks through the page's DOM and not through the routines under test, so the change of mode
    // does not depend on them.
    eval("() => { document.querySelector('.buttons__amount-type').click(); return true; }");
    // Guards the rest of the test: were the panel still in dollars, the reset below would have
    // nothing to do and would pass without proving anything.
    ASSERT_EQ(state()["panel"]["amountMode"], "percent");
    read = sessionlink::read_amount_control_state(browser());
    EXPECT_EQ(read["dollar_mode"], false);
    EXPECT_EQ(read["amount_control"]["title"], "Trade");
    sessionlink::reset_amount_control(browser());
    EXPECT_EQ(state()["panel"]["amountMode"], "usd");
    EXPECT_EQ(sessionlink::read_amount_control_state(browser())["dollar_mode"], true);
    EXPECT_NO_THROW(sessionlink::reset_amount_control(browser())) << "in dollars already: nothing to do";
    EXPECT_EQ(state()["panel"]["amountMode"], "usd");

    // The button exists but ignores the press, so the step gets as far as waiting for dollars and
    // fails there, not at finding the control.
    reset({{"amountMode", "percent"}, {"inert", {"amount_type_button"}}});
    // The failing step writes a warning to stderr. It is captured to keep the test output quiet
    // and then fetched at once, since GoogleTest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    const std::string message =
        raised<BrowserAutomationError>([&] { sessionlink::reset_amount_control(browser()); }).first;
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "Unable to initialize Amount state: dollar mode did not become active.");

    reset({{"missing", {"trade_controls"}}});
    read = sessionlink::read_amount_control_state(browser());
    // Without the panel both flags are false, so dollar_mode alone cannot tell a missing control
    // from one in percent mode; found makes the difference.
    EXPECT_EQ(read["found"], false);
    EXPECT_EQ(read["dollar_mode"], false);
}

TEST_F(SessionLinkTest, NoPanelGivesTheEmptySnapshots) {
    reset({{"missing", {"trade_controls"}}});
    // Running out of time gives an empty snapshot, not an exception, even when the whole panel is
    // absent.
    const TimeControlSnapshot time = _wait_for_time_control_ready(browser(), 0.1);
    EXPECT_FALSE(time.block);
    EXPECT_EQ(time.title, "");
    const AmountControlSnapshot amount = _wait_for_amount_control_ready(browser(), 0.1);
    EXPECT_FALSE(amount.block);
    // Empty and not 0: there was no control in which signs could be counted.
    EXPECT_FALSE(amount.dollar_indicator_count.has_value());
    EXPECT_FALSE(amount.amount_type_class.has_value());
}

TEST_F(SessionLinkTest, AmountDiagnosticsCarryNullForAbsentFields) {
    // A null pointer means that no snapshot was taken, and all ten fields become null. The default
    // snapshot below was taken but found nothing: its plain fields show "" and false, and its
    // optional ones stay null.
    const Json none = _amount_control_diagnostics(nullptr)["amount_control"];
    ASSERT_EQ(none.size(), 10u);
    for (const auto& [key, value] : none.items()) EXPECT_TRUE(value.is_null()) << key;

    const AmountControlSnapshot empty;
    const Json fields = _amount_control_diagnostics(&empty)["amount_control"];
    EXPECT_EQ(fields["title"], "");
    EXPECT_EQ(fields["has_amount_input"], false);
    EXPECT_EQ(fields["has_dollar_indicator"], false);
    EXPECT_TRUE(fields["dollar_indicator_count"].is_null());
    EXPECT_TRUE(fields["amount_type_inner_html_has_dollar_marker"].is_null());
}

// ---- percentage mode, Opened tab, asset panel ----

TEST_F(SessionLinkTest, PercentageModeIsReadFromTheButtonsInnerHtml) {
    reset({{"percentageMode", true}});
    PercentageModeReading reading = _percentage_mode_is_active(browser());
    EXPECT_TRUE(reading.button);
    EXPECT_TRUE(reading.active);
    // The mode is still on when the 0.1 s run out, so the wait answers false instead of raising.
    EXPECT_FALSE(_wait_for_percentage_mode_disabled(browser(), 0.1));
    // The click rebuilds the panel: the new button is read.
    _click(browser(), *reading.button, "disable Varnix percentage mode");
    EXPECT_TRUE(_wait_for_percentage_mode_disabled(browser(), 2));

    reset({{"missing", {"fast_trading_button"}}});
    reading = _percentage_mode_is_active(browser());
    // A missing button also reads as inactive, so a caller that needs to know whether the control
    // exists must look at button and not at active.
    EXPECT_FALSE(reading.button);
    EXPECT_FALSE(reading.active);
}

TEST_F(SessionLinkTest, OpenedTabActiveStateCountsAncestorsBelowTheDividerOnly) {
    struct Case {
        const char* html;
        bool active;
    };
    // The first row has the active class on the list item between link and divider, which counts;
    // the second has it on the divider itself, which does not. The third shows that aria-selected
    // is enough and that the label's case is ignored. In the fourth the selected button does not
    // make up for the inactive link before it, and the fifth has no Opened label.
    const Case cases[] = {
        {"<div class='divider'><ul><li class='active'><a class='flex-centered'> Opened </a></li></ul></div>", true},
        {"<div class='divider active'><ul><li><a class='flex-centered'>Opened</a></li></ul></div>", false},
        {"<div class='divider'><a class='flex-centered' aria-selected='true'>OPENED</a></div>", true},
        {"<div class='divider'><a class='flex-centered'>Opened</a><button class='flex-centered selected'>"
         "Opened</button></div>", false},
        {"<div class='divider'><a class='flex-centered'>Closed</a></div>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        set_body(c.html);
        EXPECT_EQ(_wait_for_opened_tab_active(browser(), 0), c.active);
    }
}

TEST_F(SessionLinkTest, OpenedTabIsActivatedOrReportedMissing) {
    reset({{"tradesTab", "opened"}});
    // Clears the record first, so that the count of 0 below speaks for the chore alone.
    call("clearEvents");
    _activate_opened_tab(browser());
    EXPECT_EQ(clicks("opened_tab"), 0);

    reset({{"tradesTab", "closed"}});
    _activate_opened_tab(browser());
    EXPECT_EQ(clicks("opened_tab"), 1);
    EXPECT_EQ(state()["trades"]["tab"], "opened");

    // The tab is found and clicked but stays inactive, so the message is the one about activation.
    // It comes after the 5 s wait has run out, which makes this part slow.
    reset({{"tradesTab", "closed"}, {"inert", {"opened_tab"}}});
    EXPECT_EQ(raised<BrowserAutomationError>([&] { _activate_opened_tab(browser()); }).first,
              "Unable to activate the Opened tab.");
}

TEST_F(SessionLinkTest, AssetPanelChoreStopsWhereTheControlsEnd) {
    reset(Json::object());
    _normalize_asset_panel(browser());
    Json assets = state()["assets"];
    EXPECT_EQ(assets["category"], "currency");
    // The closed panel shows that the chain ran to its end, as the Escape follows the click on the
    // asset item.
    EXPECT_EQ(assets["panelOpen"], false);
    EXPECT_EQ(clicks("asset_list_item"), 1);

    // The pair has already been clicked when the category tab proves absent. The chore returns
    // there, so the panel stays open and no asset item is clicked.
    reset({{"missing", {"currency_asset_tab"}}});
    _normalize_asset_panel(browser());
    EXPECT_EQ(state()["assets"]["panelOpen"], true);
    EXPECT_EQ(clicks("asset_list_item"), 0);

    reset({{"missing", {"active_pair"}}});
    _normalize_asset_panel(browser());
    // Without the active pair the chore returns before its first click, so the page records no
    // event at all.
    EXPECT_EQ(call("events").size(), 0u);
}

// ---- default trading state ----

TEST_F(SessionLinkTest, DefaultStateIsReachedFromAPageInTheWrongModes) {
    // Starts with the modes, the amount, the trades list and the overlays all away from the
    // default, so that a step which did nothing would show in the checks below.
    reset({{"timeMode", "clock"},
           {"amountMode", "percent"},
           {"percentageMode", true},
           {"amountText", "25"},
           {"tradesOpen", false},
           {"tradesTab", "closed"},
           {"overlays", {"lightbox", "ajax"}},
           {"goodJob", true}});
    sessionlink::initialize_default_state(browser());

    const Json s = state();
    EXPECT_EQ(s["panel"]["timeMode"], "duration");
    EXPECT_EQ(s["panel"]["amountMode"], "usd");
    EXPECT_EQ(s["panel"]["percentageMode"], false);
    EXPECT_EQ(s["panel"]["amountText"], "1.00");
    // Text and committed value are checked separately because typing does not commit: the field
    // can show 1.00 while the step still fails for want of its commit control.
    EXPECT_EQ(s["panel"]["committedAmount"], 1);
    EXPECT_EQ(s["trades"]["open"], true);
    EXPECT_EQ(s["trades"]["tab"], "opened");
    EXPECT_EQ(s["assets"]["category"], "currency");
    EXPECT_EQ(s["assets"]["panelOpen"], false);
    EXPECT_EQ(call("overlayCount"), 0);
    EXPECT_EQ(call("visibleGoodJobCount"), 0);
    EXPECT_EQ(clicks("chart_square"), 1);
    EXPECT_EQ(clicks("chart_square_item"), 1);

    // Again from the default state: the steps whose condition holds click nothing.
    call("clearEvents");
    // The record was cleared just before, so the zeros below belong to the second run and are not
    // mixed with the clicks of the first.
    sessionlink::initialize_default_state(browser());
    EXPECT_EQ(clicks("time_control"), 0);
    EXPECT_EQ(clicks("amount_type_button"), 0);
    EXPECT_EQ(clicks("fast_trading_button"), 0);
    EXPECT_EQ(clicks("opened_tab"), 0);
    EXPECT_EQ(clicks("trades_item"), 0);
}

TEST_F(SessionLinkTest, MissingRequiredControlsGiveTheStepsMessage) {
    struct Case {
        const char* name;
        Json options;
        const char* message;
        // The message of the nested failure; an empty text stands for a failure raised without a
        // cause.
        const char* cause;
    };
    // Two rows hold both texts. A missing commit control gives the same sentence twice, since the
    // step wraps its own failure. For the Opened tab the step reports that it could not be
    // located, and the cause keeps the more exact news that it was found but did not become
    // active.
    const Case cases[] = {
        // Every failure of the amount step reports the same text, its own failure as the cause.
        {"no commit control", {{"missing", {"estimated_profit_percent"}}}, "Unable to locate amount input field.",
         "Unable to locate amount input field."},
        {"no amount mode control",
         {{"amountMode", "percent"}, {"missing", {"amount_type_button"}}},
         "Unable to initialize Amount state: amount mode control is unavailable.", ""},
        {"square item missing", {{"missing", {"chart_square_item"}}}, "Error handling square and sq__item elements.", ""},
        {"time control ignores clicks",
         {{"timeMode", "clock"}, {"inert", {"time_control"}}}, "Unable to reset Time block!", ""},
        {"percentage mode stays on",
         {{"percentageMode", true}, {"inert", {"fast_trading_button"}}}, "Unable to disable Varnix percentage mode.", ""},
        {"opened tab never becomes active",
         {{"tradesTab", "closed"}, {"inert", {"opened_tab"}}}, "Unable to locate Opened tab.",
         "Unable to activate the Opened tab."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.options);
        const auto [message, cause] = raised<BrowserAutomationError>([&] { sessionlink::initialize_default_state(browser()); });
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(cause, c.cause);
    }
    // The typed amount stays when the commit control is missing.
    reset({{"missing", {"estimated_profit_percent"}}});
    EXPECT_THROW(sessionlink::initialize_default_state(browser()), BrowserAutomationError);
    EXPECT_EQ(state()["panel"]["amountText"], "1.00");
}

TEST_F(SessionLinkTest, AmountModeThatStaysOffIsLoggedAndFails) {
    reset({{"amountMode", "percent"}, {"inert", {"amount_type_button"}}});
    testing::internal::CaptureStderr();
    const auto [message, cause] = raised<BrowserAutomationError>([&] { sessionlink::initialize_default_state(browser()); });
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "Unable to initialize Amount state: dollar mode did not become active.");
    // Matches just the start of the warning, up to the dollar indicator, so the fields that follow
    // are left open. Flags appear here as True and False, unlike the JSON values in the log.
    EXPECT_NE(warnings.find("Unable to reset Varnix Amount control: title='Trade' has_amount_input=True"
                            " has_dollar_indicator=False"),
              std::string::npos)
        << warnings;

    std::ifstream log(StorageRootEnvironment::root() / "Logs" / "operational_log.jsonl");
    std::string line;
    std::string last;
    // Keeps the last matching line because the file is shared by the whole run, and an earlier
    // test that drives the same step to failure may have written such an event too.
    while (std::getline(log, line)) {
        if (line.find("startup_amount_control_diagnostics") != std::string::npos) last = line;
    }
    // Stops here when no event was logged; parsing an empty string would throw and hide the real
    // reason.
    ASSERT_FALSE(last.empty());
    const Json event = Json::parse(last);
    EXPECT_EQ(event["level"], "ERROR");
    EXPECT_EQ(event["phase"], "default_state");
    EXPECT_EQ(event["data"]["amount_control"]["title"], "Trade");
    // A 0 and not null, since the control was on the page and was examined.
    EXPECT_EQ(event["data"]["amount_control"]["dollar_indicator_count"], 0);
}

TEST_F(SessionLinkTest, MissingOptionalStepsArePassedSilently) {
    for (const char* missing : {"right_sidebar", "active_pair"}) {
        SCOPED_TRACE(missing);
        reset({{"tradesTab", "opened"}, {"missing", {missing}}});
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(sessionlink::initialize_default_state(browser()));
        // An empty stderr shows that leaving out the optional part is not even worth a warning,
        // and the amount below shows that the amount step was still carried out.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(state()["panel"]["amountText"], "1.00");
    }
}

}  // namespace
}  // namespace varnix::test
