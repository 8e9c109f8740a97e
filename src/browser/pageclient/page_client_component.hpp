// The page client as the page facade's `client` component: the composition root registers it, and
// the page tests run the facade on the real client through it.
#pragma once

#include <memory>

#include "page/page_components.hpp"

namespace varnix {

// Every operation bound to a fresh VarnixPage per call; the caller may replace single fields.
std::shared_ptr<PageClientComponent> make_page_client_component();

}  // namespace varnix
