/*
 * Checks the error table, the classification rules and the text layout. Small helpers build
 * exception_ptr values with a chosen type, text, key and links, and a table of named cases runs
 * each through classify_user_error and compares the key of the resulting row. Loops between causes
 * are built by hand in a test of their own, because they must be taken apart again afterwards. The
 * last tests compare the formatted text with its expected wording and try the marker search alone.
 */
#include "foundation/user_errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "foundation/app_errors.hpp"

namespace varnix {
namespace {

// Builds the pointer without a throw at the call site; `code` is the explicit row key that
// classification looks at first.
std::exception_ptr runtime(const std::string& text, std::optional<std::string> code = std::nullopt) {
    return std::make_exception_ptr(VarnixRuntimeError(text, false, std::move(code)));
}

// E is named at the call, since it cannot be deduced, and must accept the same four constructor
// arguments as the other start-up errors.
template <class E>
std::exception_ptr startup(const std::string& text, std::optional<std::string> code = std::nullopt) {
    return std::make_exception_ptr(E(text, std::nullopt, false, std::move(code)));
}

// The order is part of the check, and it is not the order of the codes: VNX-011 stands before
// VNX-010.
TEST(UserErrorTable, RowsInOrderWithUniqueKeysAndCodes) {
    const std::vector<std::pair<std::string_view, std::string_view>> expected{
        {"internet_connection", "VNX-001"}, {"browser_update", "VNX-002"},    {"browser_launch", "VNX-003"},
        {"browser_session", "VNX-004"},     {"varnix_navigation", "VNX-005"}, {"login_timeout", "VNX-006"},
        {"demo_mode_lock", "VNX-008"},      {"varnix_layout", "VNX-009"},     {"trade_configuration", "VNX-011"},
        {"user_interaction", "VNX-010"},    {"technical", "VNX-021"},
    };
    // An ASSERT, because the loop indexes both lists by the same position and must not run when
    // their lengths differ.
    ASSERT_EQ(ERROR_MESSAGES.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ERROR_MESSAGES[i].key, expected[i].first);
        EXPECT_EQ(ERROR_MESSAGES[i].code, expected[i].second);
        EXPECT_FALSE(ERROR_MESSAGES[i].help_url.has_value());
        EXPECT_EQ(ERROR_MESSAGES[i].support_recommended,
                  expected[i].first == "varnix_layout" || expected[i].first == "technical");
        // Comparing addresses shows that the lookup returns the table's own row. It also proves
        // the keys unique, as a repeated key would return the earlier row.
        EXPECT_EQ(find_error_message(expected[i].first), &ERROR_MESSAGES[i]);
    }
    // Codes are not keys, so looking one up finds nothing.
    EXPECT_EQ(find_error_message("VNX-004"), nullptr);
}

// One classification case. `error` is a function, so the exception is created when the test runs
// and not while the static table is being initialised. `name` becomes part of the test's name and
// must be unique, made of letters, digits and underscores.
struct ErrorCase {
    const char* name;
    std::function<std::exception_ptr()> error;
    std::optional<std::string_view> phase;
    std::string_view expected;
};

// The outer error has an empty text and a type without a rule of its own, so the row can only come
// from `cause`.
std::exception_ptr caused_by(std::exception_ptr cause) {
    return std::make_exception_ptr(with_cause(UnexpectedStartupError(""), std::move(cause)));
}

// An error raised while `context` was being handled: the implicit context.
std::exception_ptr raised_while_handling(std::exception_ptr context, std::exception_ptr cause = nullptr) {
    try {
        // Rethrowing makes `context` the exception being handled, which std::throw_with_nested
        // then captures. `context` must not be null.
        std::rethrow_exception(context);
    } catch (...) {
        try {
            std::throw_with_nested(with_cause(UnexpectedStartupError(""), cause));
        } catch (...) {
            // Inside the inner handler the current exception is the new error with its nested
            // context, no longer `context` itself.
            return std::current_exception();
        }
    }
    return nullptr;
}

class Classification : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Classification, YieldsRow) {
    const ErrorCase& c = GetParam();
    EXPECT_EQ(classify_user_error(c.error(), c.phase).key, c.expected);
}

// The cases follow the order of the rules, and many hold text that a later rule would also match,
// so they fail if rules are swapped. "Action timed out" with no key would be trade_configuration
// through "time"; its key makes it user_interaction. "VNX-010" is a code and not a key, so that
// case falls through to its text. The "Demo trading" sentence matches no runtime marker: without a
// phase it is technical, and with "startup" the word "browser" makes it browser_launch.
const ErrorCase kCases[] = {
    // Explicit key.
    {"ExplicitKeyBeatsText", [] { return runtime("Action timed out", "user_interaction"); }, {}, "user_interaction"},
    {"ExplicitKeyBeatsType",
     [] { return startup<BrowserSessionError>("gone", "demo_mode_lock"); }, {}, "demo_mode_lock"},
    {"UnknownKeyIgnored", [] { return startup<BrowserTimeoutError>("timed out", "VNX-010"); }, {},
     "varnix_navigation"},
    // Type rules beat text.
    {"SessionTypeBeatsInternetText",
     [] { return startup<BrowserSessionError>("internet connection lost"); }, {}, "browser_session"},
    {"CompatibilityType", [] { return startup<BrowserCompatibilityError>("old"); }, {}, "browser_update"},
    {"NavigationType", [] { return startup<NavigationError>("x"); }, {}, "varnix_navigation"},
    {"AuthenticationTimeoutType", [] { return startup<AuthenticationTimeoutError>("x"); }, {}, "login_timeout"},
    // Runtime text rules.
    {"RuntimeInternet", [] { return runtime("Internet connection unavailable."); }, {}, "internet_connection"},
    {"RuntimeSessionEnded", [] { return runtime("The session ended unexpectedly"); }, {}, "browser_session"},
    {"RuntimePercentageBeforeLocate", [] { return runtime("Unable to locate percentage elements"); }, {},
     "trade_configuration"},
    {"RuntimeTimeBeatsTimeout", [] { return runtime("Unable to read available trade times before timeout."); }, {},
     "trade_configuration"},
    {"RuntimeClick", [] { return runtime("Click was intercepted"); }, {}, "user_interaction"},
    {"RuntimeVarnixMarker",
     [] { return runtime("Varnix did not reach the Varnix demo account. No order was submitted."); }, {},
     "varnix_layout"},
    {"RuntimeTradingIsNotTradeWithoutPhase",
     [] { return runtime("Demo trading requires an active browser session."); }, {}, "technical"},
    {"RuntimeTradingIsNotTradeAtStartup",
     [] { return runtime("Demo trading requires an active browser session."); }, "startup", "browser_launch"},
    // Start-up rule, any letter case of the phase.
    {"StartupPhaseBrowserLaunch",
     [] { return startup<UnexpectedStartupError>("Browser driver is unavailable during startup."); },
     "browser_launch", "browser_launch"},
    {"StartupPhaseMixedCase",
     [] { return startup<UnexpectedStartupError>("Browser driver is unavailable during startup."); },
     "Initial_STARTUP_check", "browser_launch"},
    {"StartupTextWithoutPhase",
     [] { return startup<UnexpectedStartupError>("Browser driver is unavailable during startup."); }, {},
     "technical"},
    // Text rules for every error.
    {"ConnectionRefused", [] { return startup<BrowserAutomationError>("Connection refused by peer"); }, {},
     "browser_session"},
    {"TimedOutIsNavigation",
     [] { return startup<BrowserTimeoutError>("Timed out trying to open the initial configured Varnix page."); },
     {}, "varnix_navigation"},
    {"UnableToLocateAnyPhase",
     [] { return startup<ElementNotFoundError>("Unable to locate amount input field."); }, "browser_launch",
     "varnix_layout"},
    {"ElementClick", [] { return startup<BrowserAutomationError>("element click failed"); }, {},
     "user_interaction"},
    {"TimeSetting", [] { return startup<BrowserAutomationError>("could not apply the time setting"); }, {},
     "trade_configuration"},
    {"PlainStdError", [] { return std::make_exception_ptr(std::runtime_error("no such element: #x")); }, {},
     "varnix_layout"},
    // Linked failures.
    {"NoTextNoLinks", [] { return startup<UnexpectedStartupError>(""); }, {}, "technical"},
    {"ExplicitCause", [] { return caused_by(startup<BrowserSessionError>("")); }, {}, "browser_session"},
    {"CauseTechnicalThenContext",
     [] {
         // The first argument becomes the context, the second the explicit cause. The cause is
         // tried first and comes back technical, so the login timeout in the context decides.
         return raised_while_handling(startup<AuthenticationTimeoutError>(""), startup<UnexpectedStartupError>(""));
     },
     {}, "login_timeout"},
    {"CauseBeforeContext",
     [] { return raised_while_handling(startup<AuthenticationTimeoutError>(""), startup<NavigationError>("")); },
     {}, "varnix_navigation"},
    {"ChainIsWalkedWithPhase",
     [] { return caused_by(caused_by(startup<UnexpectedStartupError>("chrome exited"))); }, "browser_launch",
     "browser_launch"},
    {"NonStdExceptionIsTechnical", [] { return std::make_exception_ptr(42); }, {}, "technical"},
    {"AbsentError", [] { return std::exception_ptr{}; }, {}, "technical"},
};

// Uses the case name in place of an index, so a failure reads
// Rules/Classification.YieldsRow/RuntimeClick.
INSTANTIATE_TEST_SUITE_P(Rules, Classification, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Follows loops of one and of two objects. Without the visited set, classify and classify_ptr
// would call each other until the stack ran out.
TEST(Classification, CycleInCauseChainEnds) {
    // A layer that stored the error being handled as its own cause makes a loop.
    try {
        throw UnexpectedStartupError("");
    } catch (UnexpectedStartupError& e) {
        // The exception now holds a reference to itself, so its count cannot reach zero until the
        // link is cleared.
        e.cause = std::current_exception();
        EXPECT_EQ(classify_user_error(e).key, "technical");
        // The pointer form starts with an empty visited set: the object is classified once, then
        // met again through its cause and answered as technical.
        EXPECT_EQ(classify_user_error(std::current_exception()).key, "technical");
        e.cause = nullptr;  // break the loop so the exception can be freed
    }
    try {
        throw UnexpectedStartupError("");
    } catch (UnexpectedStartupError& outer) {
        try {
            // The current exception here is still the outer one, so the inner error's cause points
            // outward.
            throw with_cause(VarnixRuntimeError(""), std::current_exception());
        } catch (VarnixRuntimeError& inner) {
            outer.cause = std::current_exception();  // outer -> inner -> outer
            EXPECT_EQ(classify_user_error(outer).key, "technical");
            // Clearing one of the two links is enough: the inner error can then be freed, and it
            // releases its hold on the outer one.
            outer.cause = nullptr;
        }
    }
}

// Covers the reference overload; the NavigationType case above gets the same row through the
// pointer overload.
TEST(Classification, ReferenceAndPointerFormsAgree) {
    const NavigationError e("x");
    EXPECT_EQ(classify_user_error(e).key, "varnix_navigation");
}

// Three headings, three bodies and two empty lines make the eight. This row has neither a help
// address nor the support flag, so the text stops after the action.
TEST(FormatUserErrorMessage, BrowserSessionIsEightLines) {
    EXPECT_EQ(format_user_error_message(*find_error_message("browser_session")),
              "Error code:\nVNX-004\n\nLikely cause:\nThe browser window used by Varnix was closed, became "
              "unresponsive, or was blocked by another process.\n\nWhat to do:\nClose the browser window "
              "opened by Varnix, launch Varnix again, and avoid closing or heavily interacting with that "
              "browser while Varnix is running.");
}

// The support flag of this row adds an empty line and the customer care sentence after the action.
TEST(FormatUserErrorMessage, TechnicalEndsWithCustomerCare) {
    EXPECT_EQ(format_user_error_message(ERROR_MESSAGES.back()),
              "Error code:\nVNX-021\n\nLikely cause:\nSomething unexpected happened inside Varnix.\n\n"
              "What to do:\nRestart Varnix. If the problem happens again, contact Varnix customer care so the "
              "technical team can review the report.\n\nIf this does not look like something you can fix, "
              "please contact Varnix customer care.");
}

// Goes through all the rows, so both endings are covered: the action text, and the customer care
// sentence where support is recommended.
TEST(FormatUserErrorMessage, HelpSentenceOnlyWithAddressAndNoTrailingBreak) {
    for (const UserErrorMessage& record : ERROR_MESSAGES) {
        const std::string text = format_user_error_message(record);
        EXPECT_NE(text.back(), '\n') << record.key;
        EXPECT_EQ(text.find("help page"), std::string::npos) << record.key;
    }
    // A copy, because the table is constant. Row 0 does not recommend support, so once an address
    // is set the help sentence is the last thing in the text.
    UserErrorMessage with_help = ERROR_MESSAGES[0];
    with_help.help_url = "https://help.example.test/vnx-001";
    EXPECT_TRUE(format_user_error_message(with_help)
                    .ends_with("\n\nYou can also open the Varnix error help page for more solutions."));
}

TEST(MessageContains, IgnoresCaseOfMessage) {
    // One matching marker is enough, wherever it stands in the list: "zzz" fails and "not found"
    // decides.
    EXPECT_TRUE(_message_contains("Element NOT Found", {"zzz", "not found"}));
    EXPECT_FALSE(_message_contains("", {"x"}));
    // With no markers there is nothing to match, so the answer is false and not true.
    EXPECT_FALSE(_message_contains("abc", {}));
}

}  // namespace
}  // namespace varnix
