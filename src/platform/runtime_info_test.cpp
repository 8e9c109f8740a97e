/*
 * Checks how exceptions are named and quoted and how a thread's name is reported, both through
 * tables of cases. The exception table feeds the pointer overloads, and a last check compares one
 * of them with the overload that takes a reference. The thread cases run on fresh threads, because
 * a stored name belongs to the thread that set it and would stay with the test's own thread.
 */
#include "platform/runtime_info.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "platform/thread_name.hpp"

namespace varnix {

// Stands outside the unnamed namespace so that its readable name is exactly
// varnix::RuntimeInfoProbeError; inside, "(anonymous namespace)::" would remain after the prefix
// is removed.
struct RuntimeInfoProbeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace {

std::exception_ptr nested_error() {
    try {
        // No exception is in flight here, yet the thrown object still has the wrapper type that
        // derives from RuntimeInfoProbeError and std::nested_exception.
        std::throw_with_nested(RuntimeInfoProbeError("outer"));
    } catch (...) {
        return std::current_exception();
    }
}

TEST(RuntimeInfo, ExceptionTypeAndTextOfACaughtFailure) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        const char* type;
        const char* text;
    };
    const Case cases[] = {
        {"standard", std::make_exception_ptr(std::invalid_argument("bad value")), "std::invalid_argument",
         "bad value"},
        {"own namespace dropped", std::make_exception_ptr(RuntimeInfoProbeError("probe")), "RuntimeInfoProbeError",
         "probe"},
        {"nested wrapper names the raised type", nested_error(), "RuntimeInfoProbeError", "outer"},
        {"not a std::exception", std::make_exception_ptr(42), "unknown", "unknown error"},
        {"none", nullptr, "unknown", "unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exception_type_name(c.error), c.type);
        EXPECT_EQ(exception_text(c.error), c.text);
    }
    const std::system_error system(std::make_error_code(std::errc::io_error), "write");
    EXPECT_EQ(exception_type_name(std::make_exception_ptr(system)), exception_type_name(system));
}

// A worker named beyond the OS limit (the trading loop's 19 characters) logs its whole name; the
// OS holds the name cut to its 15 characters.
TEST(RuntimeInfo, AThreadReportsTheWholeNameItWasGiven) {
    struct Case {
        const char* given;
        const char* os_name;
    };
    const Case cases[] = {
        {"varnix-trading-loop", "varnix-trading-"},
        {"short-name", "short-name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        std::optional<std::string> reported, os_name;
        std::thread worker([&] {
            set_current_thread_name(c.given);
            reported = current_thread_name();
#ifndef _WIN32
            char buffer[64] = {};
            if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) == 0) os_name = buffer;
#endif
        });
        // The worker writes `reported` and `os_name`; joining first makes it sound to read them
        // here.
        worker.join();
        EXPECT_EQ(reported, std::optional<std::string>(c.given));
#ifndef _WIN32
        EXPECT_EQ(os_name, std::optional<std::string>(c.os_name));
#endif
    }
    bool unnamed_given = true;
    // A thread that never called the setter has no stored name, whatever name the OS lets it
    // inherit.
    std::thread unnamed([&] { unnamed_given = given_current_thread_name() != nullptr; });
    unnamed.join();
    EXPECT_FALSE(unnamed_given);
}

}  // namespace
}  // namespace varnix
