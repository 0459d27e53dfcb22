/*
 * Breaks epoch seconds into calendar fields with the C library and appends them as text.
 * FormatRFC3339 wraps AppendRFC3339, which tries the requested zone, then UTC, then a bare count
 * of seconds. The sub-second digits never pass through the C library: each path prints them from
 * nsec.
 */
#include "platform/base/time.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/base/clock.h"

namespace vorlap {

Time Now() { return TimeFromUnixNanos(SystemClocks().WallNanos()); }

int64_t LocalOffsetSeconds(const Time& t) {
  const time_t secs = static_cast<time_t>(t.sec);
  tm local{};
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

void AppendRFC3339(std::string& out, const Time& t, TextZone zone, SubSecond digits) {
  const time_t secs = static_cast<time_t>(t.sec);
  tm parts{};
  // If the local conversion fails, gmtime_r is tried next, and text it yields ends in Z.
  if (zone != TextZone::kLocal || localtime_r(&secs, &parts) == nullptr) {
    if (gmtime_r(&secs, &parts) == nullptr) {
      // Beyond what a tm holds: the plain count.
      auto it = std::back_inserter(out);
      fmt::format_to(it, "{}", t.sec);
      if (digits == SubSecond::kMillis) fmt::format_to(it, ".{:03d}", t.nsec / 1000000);
      if (digits == SubSecond::kNanos) fmt::format_to(it, ".{:09d}", t.nsec);
      return;
    }
    parts.tm_gmtoff = 0;
  }
  auto it = std::back_inserter(out);
  // tm_year counts from 1900 and is widened first, since adding to an int near its limit would
  // overflow.
  fmt::format_to(it, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int64_t{parts.tm_year} + 1900, parts.tm_mon + 1,
                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (digits == SubSecond::kMillis) fmt::format_to(it, ".{:03d}", t.nsec / 1000000);
  if (digits == SubSecond::kNanos) fmt::format_to(it, ".{:09d}", t.nsec);
  const long off = parts.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is split off so both parts print positive: -12600 gives 3 and 30, written -03:30.
    const long a = off < 0 ? -off : off;
    fmt::format_to(it, "{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
}

std::string FormatRFC3339(const Time& t, TextZone zone, SubSecond digits) {
  std::string out;
  AppendRFC3339(out, t, zone, digits);
  return out;
}

}  // namespace vorlap
