// The browser session object as the facade sees it: a handle passed by reference, never used
// here directly, so the facade needs only its name and not the browser layer.
#pragma once

namespace varnix {
namespace cdp {
class Browser;
}
using BrowserSession = cdp::Browser;
}  // namespace varnix
