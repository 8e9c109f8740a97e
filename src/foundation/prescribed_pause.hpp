// The pauses the trading rules prescribe below the cycle (a liveness confirmation delay, the poll
// of a page read that waits for the page), taken on the calling thread. Each one sleeps and adds
// the time it really took to the calling thread's tally, so that the trading worker can tell its
// own work from the waits its rules impose (a cycle's `prescribed_wait_time`).
//
// Thread safety: the tally is one value per thread; nothing is shared.
#pragma once

namespace varnix {

// Sleeps `seconds` (nothing for zero or less) and adds the time slept to this thread's tally.
void prescribed_pause(double seconds);

// The seconds of prescribed pauses this thread has taken so far; a caller that measures an
// interval reads it at both ends, and may set it back to leave an interval's pauses uncounted.
double& prescribed_pause_tally();

}  // namespace varnix
