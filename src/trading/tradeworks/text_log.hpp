// The trade runtime's text log: diagnostic lines on the standard error stream, one a line, headed
// by the deliverable's name and the level. A line written with an error carries the error's text
// and the texts of the causes it keeps. Any thread; a line is one write.
#pragma once

#include <exception>
#include <string>

namespace varnix::tradeworks {

void log_warning(const std::string& text);
void log_error(const std::string& text);
// `text`, then the error's text and each kept cause, innermost last.
void log_error(const std::string& text, const std::exception& error);

}  // namespace varnix::tradeworks
