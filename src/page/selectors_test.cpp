/*
 * These tests pin the selector table and check the helpers that classify its rows, collect them,
 * describe them and fill their placeholders. Three name sets state which rows are XPath,
 * parameterized or context-relative, and the per-row test compares those sets with what the
 * helpers derive from each text. The remaining tests feed fixed inputs and compare exact outputs,
 * covering repeated and unknown names and labels that contain quotes. They share only constant
 * data, so they can run in any order.
 */
#include "page/selectors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/app_errors.hpp"

namespace varnix {
namespace {

// A row not named here is expected to be CSS, so a new XPath row must be added to this set and to
// the count of 7 below.
const std::set<std::string> XPATH_ROWS = {
    "closed_trade_popup_label_xpath", "closed_trade_popup_value_xpath", "pending_trades_navigation",
    "trades_navigation",              "trade_divider_tab_xpath",        "trade_finance_columns_xpath",
    "trade_finance_row_xpath"};
const std::set<std::string> PARAMETERIZED_ROWS = {"closed_trade_popup_label_xpath", "trade_divider_tab_xpath"};
// The popup label row belongs here because its text begins with ".//", which also starts with
// "./". The divider tab row begins with "//", so it searches the whole document.
const std::set<std::string> CONTEXT_RELATIVE_ROWS = {
    "closed_trade_popup_label_xpath", "closed_trade_popup_value_xpath", "trade_finance_columns_xpath"};

// A duplicated name would collapse in the set and leave fewer than 72 entries. The positions 0,
// 44, 64 and 71 are spot checks of the order, so inserting or moving rows means updating them as
// well as the count.
TEST(SelectorTable, HoldsSeventyTwoUniqueRowsInTableOrder) {
    ASSERT_EQ(SELECTORS.size(), 72u);
    std::set<std::string_view> names;
    for (const auto& row : SELECTORS) names.insert(row.name);
    EXPECT_EQ(names.size(), 72u);
    EXPECT_EQ(SELECTORS.front().name, "chart_square");
    EXPECT_EQ(SELECTORS[44].name, "closed_trade_popup_label_xpath");
    EXPECT_EQ(SELECTORS[64].name, "trade_finance_row_xpath");
    EXPECT_EQ(SELECTORS.back().name, "dismissible_overlays");
}

// Membership is compared in both directions, so a row missing from a set fails just as a row
// wrongly listed in it does. The trace adds the row name to a failure message, since the loop runs
// the same checks for each row.
TEST(SelectorTable, KindParameterizedAndContextRulesHoldForEveryRow) {
    std::size_t css = 0;
    std::size_t xpath = 0;
    for (const auto& row : SELECTORS) {
        const std::string name(row.name);
        SCOPED_TRACE(name);
        const bool is_xpath = XPATH_ROWS.contains(name);
        EXPECT_EQ(selector_kind(name), is_xpath ? "xpath" : "css");
        EXPECT_EQ(is_parameterized_selector(name), PARAMETERIZED_ROWS.contains(name));
        EXPECT_EQ(is_context_relative_selector(name), CONTEXT_RELATIVE_ROWS.contains(name));
        EXPECT_EQ(selector(name), row.text);
        (is_xpath ? xpath : css) += 1;
    }
    // The totals, 65 + 7 = 72, also catch a stale name in XPATH_ROWS: with no matching row in the
    // table it would never be counted, and the XPath total would fall short of 7.
    EXPECT_EQ(css, 65u);
    EXPECT_EQ(xpath, 7u);
}

TEST(SelectorTable, KeepsTheTrickyTextsExactly) {
    struct Case {
        const char* name;
        const char* text;
    };
    // The translate() calls lower-case the page text inside XPath, so the value compared with it
    // must be lower-case too, as 'trades' is here and as fill_label_placeholder makes its labels.
    const Case cases[] = {
        {"page_body", "body"},
        {"trade_finance_row_xpath", "(//*[contains(@class, 'item-row')])[2]"},
        {"trade_finance_columns_xpath", "./div"},
        {"closed_trade_popup_value_xpath", "./following-sibling::*[contains(@class, 'deals-noty__value')][1]"},
        {"trade_divider_tab_xpath",
         "//*[contains(@class, 'divider')]//*[self::a or self::button][contains(@class, 'flex-centered') and "
         "translate(normalize-space(.), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')={label}]"},
        {"closed_trade_popup_label_xpath",
         ".//*[contains(@class, 'deals-noty__label') and translate(normalize-space(.), "
         "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')={label}]"},
        {"trades_navigation",
         "//li[.//*[contains(@class, 'nlabel') and translate(normalize-space(.), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', "
         "'abcdefghijklmnopqrstuvwxyz')='trades']]//*[self::a or self::button][1]"},
        {"time_mode_icon", "svg[data-src*='exp-mode-1.svg']"},
        {"pending_active_tab", ".tab-nav li.active a[id^='pending-trades_']"},
        {"dismissible_overlays",
         ".mfp-bg, .mfp-wrap, .mfp-container, .mfp-content, .ajax-content, .platform-modal, "
         "[id^='unlock_new_trading_location_'], .unlock-a-new-trading-location"},
    };
    for (const auto& c : cases) EXPECT_EQ(selector(c.name), c.text) << c.name;
    // A leading "." followed by a letter is CSS; only "./" makes it relative XPath.
    EXPECT_EQ(selector_kind("chart_square"), "css");
}

TEST(SelectorTable, SelectorsRecordKeepsGivenOrderAndOneEntryPerName) {
    // A default JSON value is null and also counts as empty, so the is_object check is what proves
    // that no names give {} and not null.
    EXPECT_TRUE(selectors({}).empty());
    EXPECT_TRUE(selectors({}).is_object());

    const auto twice = selectors({"market_price", "market_price"});
    EXPECT_EQ(twice.dump(), R"({"market_price":".open-time-number"})");

    // The repeated page_body keeps its first place: four names go in and three entries come out.
    const auto ordered = selectors(std::vector<std::string>{"page_body", "call_button", "page_body", "put_button"});
    EXPECT_EQ(ordered.dump(), R"({"page_body":"body","call_button":".btn-call","put_button":".btn-put"})");
}

// An empty detail must give the same text as no detail, without a dangling ". " at the end.
TEST(SelectorTable, DescribesAMissingSelector) {
    const std::string base = "Varnix layout changed or did not load expected element: page_body (body)";
    EXPECT_EQ(describe_missing_selector("page_body"), base);
    EXPECT_EQ(describe_missing_selector("page_body", ""), base);
    EXPECT_EQ(describe_missing_selector("page_body", "after reload"), base + ". after reload");
    EXPECT_EQ(describe_missing_selector("balance_value"),
              "Varnix layout changed or did not load expected element: balance_value (.balance-info-block__balance span)");
}

TEST(SelectorTable, UnknownNameFailsWithMissingKeyOutsideTheErrorFamily) {
    // The selectors case puts a valid name first, so one unknown name must fail the whole call and
    // not return a partial record.
    const std::function<void()> calls[] = {
        [] { (void)selector("no_such_selector"); },
        [] { (void)selector_kind("no_such_selector"); },
        [] { (void)is_parameterized_selector("no_such_selector"); },
        [] { (void)is_context_relative_selector("no_such_selector"); },
        [] { (void)selectors({"page_body", "no_such_selector"}); },
        [] { (void)describe_missing_selector("no_such_selector"); },
        [] { (void)fill_label_placeholder("no_such_selector", "opened"); },
    };
    for (const auto& call : calls) {
        // Handlers are tried from top to bottom, so the two error-family types come before
        // std::out_of_range. ADD_FAILURE is not fatal, which lets the remaining calls be checked
        // after one fails.
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const VarnixtartupError&) {
            ADD_FAILURE() << "failure of the error family";
        } catch (const VarnixRuntimeError&) {
            ADD_FAILURE() << "failure of the error family";
        } catch (const std::out_of_range& missing) {
            EXPECT_NE(std::string(missing.what()).find("no_such_selector"), std::string::npos);
        }
    }
}

// XPath 1.0 literals have no escape character, so a text holding both kinds of quote cannot be
// written as one literal and has to be joined from pieces.
TEST(XPathStringLiteral, QuotesEveryTextSoItStaysOneLiteral) {
    struct Case {
        const char* text;
        const char* literal;
    };
    // In the concat cases the text is split at each apostrophe: a'b"c becomes 'a', then "'" for
    // the apostrophe, then 'b"c'. Empty pieces are left out, so '" gives two arguments and not
    // three, and two apostrophes in a row give two separate "'" arguments.
    const Case cases[] = {
        {"opened", "'opened'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a'b\"c", "concat('a', \"'\", 'b\"c')"},
        {"'\"", "concat(\"'\", '\"')"},
        {"\"x'", "concat('\"x', \"'\")"},
        {"''\"", "concat(\"'\", \"'\", '\"')"},
        {"') or ('1'='1", "\"') or ('1'='1\""},
    };
    for (const auto& c : cases) EXPECT_EQ(xpath_string_literal(c.text), c.literal) << c.text;
}

TEST(LabelPlaceholder, FillsTheLowerCasedLabelAsALiteral) {
    const std::string divider = fill_label_placeholder("trade_divider_tab_xpath", "Opened");
    EXPECT_EQ(divider.find("{label}"), std::string::npos);
    EXPECT_TRUE(divider.ends_with("'abcdefghijklmnopqrstuvwxyz')='opened']")) << divider;
    // Everything but the placeholder stays as the table has it.
    std::string expected = selector("trade_divider_tab_xpath");
    // The 7 is the length of "{label}". The quotes around opened belong to the replacement,
    // because the table text has none around its placeholder.
    expected.replace(expected.find("{label}"), 7, "'opened'");
    EXPECT_EQ(divider, expected);

    const std::string popup = fill_label_placeholder("closed_trade_popup_label_xpath", "PROFIT");
    EXPECT_TRUE(popup.ends_with("='profit']")) << popup;

    // A quote inside a label cannot end the literal early.
    const std::string hostile = fill_label_placeholder("trade_divider_tab_xpath", "x' or '1'='1");
    // The label holds apostrophes but no double quote, so it is wrapped in double quotes and its
    // "or" stays part of the compared text.
    EXPECT_TRUE(hostile.ends_with("=\"x' or '1'='1\"]")) << hostile;

    // page_body exists but has no placeholder, so this is std::invalid_argument; an unknown name
    // gives std::out_of_range instead.
    EXPECT_THROW((void)fill_label_placeholder("page_body", "opened"), std::invalid_argument);
}

}  // namespace
}  // namespace varnix
