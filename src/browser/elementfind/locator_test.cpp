/*
 * Checks the name-to-locator translation against the real selector table. Some tests pin chosen
 * rows to literal text, while others walk all of SELECTORS and compare the answers with the table
 * or with fixed name sets. Editing a pinned row, or adding a parameterized or context-relative
 * one, therefore means updating the expectations here too.
 */
#include "browser/elementfind/locator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "foundation/app_errors.hpp"
#include "page/selectors.hpp"

namespace varnix {
namespace {

TEST(Locator, CarriesTheRowLanguageWithTheUnchangedText) {
    struct Case {
        const char* name;
        cdp::Locator::Kind kind;
        const char* text;
    };
    // The expected texts are written out and not taken from the table, so a changed row shows up
    // as a failure. The long overlay list also proves that commas and quotes come through
    // unaltered.
    const Case cases[] = {
        {"page_body", cdp::Locator::Kind::css, "body"},
        {"dismissible_overlays", cdp::Locator::Kind::css,
         ".mfp-bg, .mfp-wrap, .mfp-container, .mfp-content, .ajax-content, .platform-modal, "
         "[id^='unlock_new_trading_location_'], .unlock-a-new-trading-location"},
        {"trade_finance_row_xpath", cdp::Locator::Kind::xpath, "(//*[contains(@class, 'item-row')])[2]"},
        {"trade_finance_columns_xpath", cdp::Locator::Kind::xpath, "./div"},
        {"chart_square", cdp::Locator::Kind::css, ".square"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(locator(c.name), (cdp::Locator{c.kind, c.text})) << c.name;
    }
}

TEST(Locator, EveryRowTranslatesByItsKind) {
    for (const auto& row : SELECTORS) {
        const cdp::Locator found = locator(row.name);
        EXPECT_EQ(found.text, row.text);
        // Maps the kind back to its table word, so a row translated into the wrong language fails
        // under its own name.
        EXPECT_EQ(found.kind == cdp::Locator::Kind::xpath ? "xpath" : "css", selector_kind(row.name)) << row.name;
    }
}

TEST(Locator, ParameterizedRowKeepsItsPlaceholder) {
    const cdp::Locator raw = locator("trade_divider_tab_xpath");
    EXPECT_TRUE(raw.kind == cdp::Locator::Kind::xpath);
    // The raw lookup returns the row as stored; filling is left to label_locator, checked next.
    EXPECT_NE(raw.text.find("{label}"), std::string::npos);

    const cdp::Locator filled = label_locator("trade_divider_tab_xpath", "opened");
    EXPECT_TRUE(filled.kind == cdp::Locator::Kind::xpath);
    EXPECT_EQ(filled.text.find("{label}"), std::string::npos);
    // The label has to end up as a quoted XPath literal closing a comparison, not merely somewhere
    // in the text.
    EXPECT_NE(filled.text.find("='opened']"), std::string::npos);
}

TEST(Locator, FormattingAndContextQuestionsMatchExactlyTheirRows) {
    // The popup label row belongs to both sets: it needs a label and also an element to start
    // from.
    const std::set<std::string> formatting = {"closed_trade_popup_label_xpath", "trade_divider_tab_xpath"};
    const std::set<std::string> context = {"closed_trade_popup_label_xpath", "closed_trade_popup_value_xpath",
                                           "trade_finance_columns_xpath"};
    for (const auto& row : SELECTORS) {
        const std::string name(row.name);
        // Compared in both directions, so a row missing from the set fails as surely as a listed
        // row that answers false.
        EXPECT_EQ(requires_formatting(name), formatting.contains(name)) << name;
        EXPECT_EQ(requires_element_context(name), context.contains(name)) << name;
    }
}

TEST(Locator, UnknownNameFailsWithTheMissingKeyFailureOnly) {
    // The calls are wrapped so one loop can put the same unknown name through all three lookups.
    const std::function<void()> calls[] = {
        [] { (void)locator("no_such_selector"); },
        [] { (void)requires_element_context("no_such_selector"); },
        [] { (void)requires_formatting("no_such_selector"); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const VarnixtartupError&) {
            // This handler stands first, so an error belonging to both types would be caught here
            // and fail the test.
            ADD_FAILURE() << "failure of the error family";
        } catch (const std::out_of_range& missing) {
            // The message has to carry the unknown name, so a mistyped selector can be found from
            // the error text.
            EXPECT_NE(std::string(missing.what()).find("no_such_selector"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace varnix
