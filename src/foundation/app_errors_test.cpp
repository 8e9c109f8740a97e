/*
 * Pins down how the two error roots behave: what a bare message leaves unset, which argument goes
 * where, which handlers catch which type, and how a lower exception is kept inside a translated
 * one. The checks use both roots and several start-up subclasses, which take over their base's
 * constructors. The tests share no state.
 */
#include "foundation/app_errors.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

TEST(AppErrors, MessageAloneHasDefaults) {
    VarnixtartupError e("browser went away");
    EXPECT_STREQ(e.what(), "browser went away");
    EXPECT_EQ(e.message(), "browser went away");
    EXPECT_FALSE(e.state.has_value());
    EXPECT_FALSE(e.user_notified);
    EXPECT_FALSE(e.user_error_code.has_value());
    EXPECT_EQ(e.cause, nullptr);

    VarnixRuntimeError r("no internet");
    EXPECT_EQ(r.message(), "no internet");
    EXPECT_FALSE(r.user_notified);
    EXPECT_FALSE(r.user_error_code.has_value());
}

TEST(AppErrors, ConstructorOrderIsMessageStateNotifiedCode) {
    // State and code are both optional strings, so swapping them would still compile; two
    // different values expose a mix-up.
    BrowserTimeoutError e("slow", "initial_navigation", true, "not_a_row");
    EXPECT_EQ(e.state, "initial_navigation");
    EXPECT_TRUE(e.user_notified);
    EXPECT_EQ(e.user_error_code, "not_a_row");  // carried without complaint
}

TEST(AppErrors, CatchingGoesByType) {
    auto caught_as_startup = [](auto thrower) {
        try {
            thrower();
        } catch (const VarnixtartupError&) {
            return true;
        } catch (...) {
            return false;
        }
        return false;
    };
    EXPECT_FALSE(caught_as_startup([] { throw VarnixRuntimeError("x"); }));
    EXPECT_TRUE(caught_as_startup([] { throw ElementNotFoundError("x"); }));
    try {
        throw ElementNotFoundError("missing");
    } catch (const BrowserAutomationError& e) {
        EXPECT_STREQ(e.what(), "missing");
    }
    try {
        // The runtime handler stands first, so a start-up root derived from the runtime one would
        // land there and fail the test.
        throw VarnixtartupError("x");
    } catch (const VarnixRuntimeError&) {
        FAIL() << "a start-up error must not reach a runtime handler";
    } catch (const VarnixtartupError&) {
    }
}

TEST(AppErrors, CauseIsKept) {
    std::exception_ptr lower;
    try {
        throw std::runtime_error("socket closed");
    } catch (...) {
        // The pointer must be taken inside the handler, since current_exception() gives null
        // outside it. It keeps the exception alive after the handler ends.
        lower = std::current_exception();
    }
    auto e = with_cause(BrowserSessionError("Unable to read; the browser session is unavailable."), lower);
    ASSERT_NE(e.cause, nullptr);
    try {
        std::rethrow_exception(e.cause);
    } catch (const std::runtime_error& inner) {
        EXPECT_STREQ(inner.what(), "socket closed");
    }
}

}  // namespace
}  // namespace varnix
