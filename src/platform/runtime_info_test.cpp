#include "platform/runtime_info.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace varnix {

struct RuntimeInfoProbeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace {

std::exception_ptr nested_error() {
    try {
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

}  // namespace
}  // namespace varnix
