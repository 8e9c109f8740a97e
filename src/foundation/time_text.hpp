// Wall-clock texts: ISO 8601 in UTC with microseconds and the offset "+00:00"
// (2025-01-31T09:15:02.123456+00:00; the fraction is left out when it is exactly zero), and the
// reading of such texts back into instants. Stateless; any thread may call these.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace varnix {

// An instant on the UTC wall clock, to the microsecond (the precision of every text we write).
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// Seconds on the process monotonic clock (steady, never set back): the time base of every wait.
double monotonic_seconds();

// The program's wall clock: the system's, moved by the test-only offset that the file named in
// VARNIX_TEST_WALL_CLOCK_OFFSET_FILE holds (seconds, read again at most every 100 ms), so a test
// can set the program's clock ahead or back while the browser's stays true. Every wall-clock
// reading of the program goes through it.
std::chrono::system_clock::time_point wall_clock_now();

// The current wall-clock time, truncated to the microsecond.
UtcTime utc_now();

// `instant` as ISO 8601 text in UTC. `separator` goes between date and time: 'T' for records,
// ' ' for the plain text form of a date-time inside payloads.
std::string utc_iso_text(UtcTime instant, char separator = 'T');

// utc_iso_text(utc_now()).
std::string utc_now_iso();

// Now on the local wall clock, ISO 8601 with microseconds and the offset: 2026-12-15T23:01:02.123456+01:00.
std::string local_iso_now();

// Now on the local wall clock for people to read: "2026-12-15 23:01:02 CET" (date, 24-hour time
// and the local zone's name as the system gives it).
std::string local_datetime_zone_text();

// Reads an ISO 8601 date-time as the program and its older versions wrote them:
// YYYY-MM-DD, then optionally 'T' or ' ' and HH:MM[:SS[.fraction]], then optionally "Z" or an
// offset +HH:MM / -HH:MM / +HHMM / +HH:MM:SS. A text without an offset is taken as UTC. Fractions
// beyond microseconds are cut off. Nothing for anything else (blank, out-of-range fields, trailing
// characters).
std::optional<UtcTime> parse_iso_datetime(std::string_view text);

}  // namespace varnix
