// In-page JavaScript programs, embedded at build time from resources/page_scripts/*.js.
// Values reach a program only as JSON arguments of Runtime.callFunctionOn, never spliced into it.
#pragma once

#include <string_view>

namespace varnix {

// The source of the program in page_scripts/<name> (e.g. "read_chart_quote_data.js");
// throws std::out_of_range for a name that was not embedded.
std::string_view page_script(std::string_view name);

}  // namespace varnix
