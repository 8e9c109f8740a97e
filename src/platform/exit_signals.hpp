// The terminal's interrupt, a TERM and a hang-up as requests to end the run: instead of killing
// the process (which would leave its browser running), each one is turned into a byte on a pipe
// that the UI loop watches. Process-wide; install once, from the main thread.
#pragma once

namespace varnix {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP and gives the read end of the pipe
// (non-blocking, close-on-exec): each signal writes its number there as one byte. Repeated calls
// give the same descriptor. Throws std::system_error when the pipe cannot be made.
int install_exit_signal_pipe();

// The number of the next signal waiting on the pipe, or 0 when none is.
int take_exit_signal();

}  // namespace varnix
