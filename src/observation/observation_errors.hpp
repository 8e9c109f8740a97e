// Type names of failures as the observation records report them.
#pragma once

#include <exception>
#include <string>

namespace varnix {

// The failure's class name without our own namespace ("BrowserSessionError", "std::runtime_error");
// "unknown" for something that is no std::exception.
std::string observation_error_type(const std::exception& error);
std::string observation_error_type(std::exception_ptr error);

}  // namespace varnix
