// The process monotonic clock in seconds: the one time base of observation times (`local_time`,
// `captured_monotonic`), the recovery policies and the samplers. Thread-safe.
#pragma once

namespace varnix {

double monotonic_seconds();

}  // namespace varnix
