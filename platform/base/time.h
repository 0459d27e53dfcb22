// Wall-clock instants as seconds + nanoseconds since the Unix epoch, and their
// RFC 3339 text in the process's local time zone.
//
// std::chrono's nanosecond time points cannot hold every instant we need (the
// year-1 zero time), so instants are a plain pair. Thread-safe (pure functions;
// the local zone is read with localtime_r).
#pragma once

#include <cstdint>
#include <string>

namespace vorlap {

struct Time {
  int64_t sec = 0;   // seconds since 1970-01-01T00:00:00Z (may be negative)
  int32_t nsec = 0;  // 0 .. 999,999,999
};

// The current wall-clock time.
Time Now();

// The local zone's offset from UTC at `t`, in seconds east of UTC.
int64_t LocalOffsetSeconds(const Time& t);

// RFC 3339 in the local zone: "2024-12-06T09:02:06.040+01:00" with
// `millis` (three digits, truncated, never rounded), else
// "2024-12-06T09:02:06+01:00". A zero offset is written "Z".
std::string FormatRFC3339Local(const Time& t, bool millis);

// Appends the same text to `out`.
void AppendRFC3339Local(std::string& out, const Time& t, bool millis);

}  // namespace vorlap
