// The trading window's text log: diagnostic lines on the standard error stream. Any thread.
#pragma once

#include <exception>
#include <string>

namespace varnix {

void window_log(const char* level, const std::string& text);
// `text`, then the error's type and text.
void window_log_error(const std::string& text, const std::exception_ptr& error);

}  // namespace varnix
