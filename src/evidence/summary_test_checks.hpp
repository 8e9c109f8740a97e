// Test-only checks of the summary tests: a record text read as the summaries read it, and the
// expectation that two values have the same canonical text (key order does not count, 2 and 2.0
// differ).
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "evidence/summary_values.hpp"
#include "foundation/json_line.hpp"

namespace varnix::evidence_test {

inline evidence::Json parse(std::string_view text) { return parse_json_lenient(text); }

}  // namespace varnix::evidence_test

#define EXPECT_SAME(actual, expected) EXPECT_EQ(_signature(Json(actual)), _signature(Json(expected)))
