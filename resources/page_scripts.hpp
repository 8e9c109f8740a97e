// In-page JavaScript programs, embedded at build time from resources/page_scripts/*.js.
// Values reach a program only as JSON arguments of Runtime.callFunctionOn, never spliced into it.
#pragma once

#include <string>
#include <string_view>

namespace varnix {

// The source of the program in page_scripts/<name> (e.g. "read_chart_quote_data.js");
// throws std::out_of_range for a name that was not embedded.
std::string_view page_script(std::string_view name);

// The program in page_scripts/<name>, a function's body, after the shared element lookups of
// page_scripts/element_selection.js (selectAll, selectFirst) that it calls.
std::string page_script_with_selection(std::string_view name);

}  // namespace varnix
