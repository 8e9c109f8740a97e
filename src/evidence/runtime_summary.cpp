#include "evidence/runtime_summary.hpp"

#include <string>

namespace varnix::evidence {

namespace {
[[noreturn]] void summary_unavailable() {
    throw RuntimeEvidenceError("The summary level is not available in this build; use --level full.");
}
}  // namespace

Json build_runtime_summary(const Json&) { summary_unavailable(); }

Json _build_whole_runtime_summary(const Json&) { summary_unavailable(); }

}  // namespace varnix::evidence
