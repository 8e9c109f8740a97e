// The summary level of the evidence reports: a full report becomes a compact audit with one entry
// per trade. Pure functions of the full report; they read no file.
#pragma once

#include "evidence/evidence_sources.hpp"

namespace varnix::evidence {

// The summary of a trade-session report (or of the empty-runtime report).
Json build_runtime_summary(const Json& report);

// The summary of a whole-runtime report: one session summary per trade session, oldest first.
Json _build_whole_runtime_summary(const Json& report);

}  // namespace varnix::evidence
