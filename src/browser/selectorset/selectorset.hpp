// Selector validation: do all of these named document-level elements exist right now? Never
// waits, and reports every missing name at once with the selector text behind it, so one failure
// shows which parts of the broker's layout are absent. No state, no locks; the caller serialises
// access to the browser.
#pragma once

#include <string>
#include <vector>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/tab.hpp"

namespace varnix {

// True, or raises ElementNotFoundError "Missing required Varnix elements: ..." naming every missing
// name in order (repeats included). Parameterized and context-relative names are skipped; the tab
// is taken once, for the first name checked, so a call that checks nothing touches no browser.
// A layer failure of a lookup ends the check translated for "validate Varnix control: <name>"; a
// name that is not in the table throws std::out_of_range.
bool require_elements(cdp::Browser& browser, const std::vector<std::string>& names);
bool require_elements(cdp::Tab tab, const std::vector<std::string>& names);

}  // namespace varnix
