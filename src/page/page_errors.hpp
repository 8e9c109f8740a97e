// Small helpers the facade's reports share: the type name a record keeps for a caught failure,
// and the local wall-clock text (with its UTC offset) of the probe and liveness records.
#pragma once

#include <exception>
#include <string>

#include "foundation/time_text.hpp"

namespace varnix::page_detail {

// Family errors name their own class ("BrowserTimeoutError"); a missing-key failure is "KeyError".
std::string failure_type_name(const std::exception& error);

using varnix::local_iso_now;

}  // namespace varnix::page_detail
