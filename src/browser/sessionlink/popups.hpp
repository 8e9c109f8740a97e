// The good-job notification guard of the popup removal, exposed for the default state and tests.
#pragma once

#include "browser/cdp/browser.hpp"

namespace varnix {

// Runs the guard script; true only when the script answered exactly true.
bool _install_good_job_notification_guard(cdp::Browser& browser);

}  // namespace varnix
