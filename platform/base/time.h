// Wall-clock instants as seconds + nanoseconds since the Unix epoch, and their
// RFC 3339 text in the process's local time zone or in UTC: the one RFC 3339
// formatter (log lines, status pages, metric log text, the queue's
// messages).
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

// The current wall-clock time (SystemClocks().WallNanos()).
Time Now();

// The local zone's offset from UTC at `t`, in seconds east of UTC.
int64_t LocalOffsetSeconds(const Time& t);

// The zone an instant is written in.
enum class TextZone { kLocal, kUtc };
// The digits after the seconds, truncated, never rounded.
enum class SubSecond { kNone, kMillis, kNanos };

// RFC 3339: "2024-12-06T09:02:06+01:00" in the local zone,
// "2024-12-06T08:02:06Z" in UTC (a zero offset is always "Z"), with
// ".040" for kMillis or ".040000000" for kNanos after the seconds. The year
// has at least four digits ("0001"). An instant the C library cannot break
// down is written as seconds since the epoch ("-99999999999999.000").
void AppendRFC3339(std::string& out, const Time& t, TextZone zone, SubSecond digits);
std::string FormatRFC3339(const Time& t, TextZone zone, SubSecond digits);

// `unix_nanos` nanoseconds since the epoch as a Time.
constexpr Time TimeFromUnixNanos(int64_t unix_nanos) {
  int64_t sec = unix_nanos / 1'000'000'000;
  int64_t nsec = unix_nanos % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return Time{sec, static_cast<int32_t>(nsec)};
}

}  // namespace vorlap
