// Fault tests only: the file layer under the journal's writers and readers can be told to fail.
// Each step fails once it has succeeded `after` more times: "open", "write", "flush" and "sync" of
// the durable append, "rename" of a document rewrite (the summary document, the manifest, a
// backup), and "read" of one piece of a journal read.
#pragma once

#include <string_view>

namespace varnix {

// Arms `step` to fail after `after` more successful calls.
void fail_journal_file_step_after(std::string_view step, int after);
// Disarms every step.
void clear_journal_file_faults();
// True when this call of `step` must fail (an armed step whose count ran out); used by the layer.
bool journal_file_step_fails(std::string_view step);

}  // namespace varnix
