// A point in time with nanosecond resolution and a zone, as the timestamp
// metric stores it.
//
// Seconds + nanoseconds since the Unix epoch rather than a std::chrono time
// point, because the zero value is 00:00:00 UTC on 1 January of year 1 (Unix
// time -62135596800), which a nanosecond chrono clock cannot hold. The zone
// only tells whether the instant carries the process's local zone (the line
// parser attaches it) or none (the zero value); it never changes the instant,
// and two points with the same instant but different zones are not equal.
//
// Plain value type; thread-compatible.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/time.h"

namespace vorlap::vandrel {

class TimePoint {
 public:
  enum class Zone : uint8_t { kNone, kLocal };

  // Unix time of the zero point (year 1).
  static constexpr int64_t kZeroUnix = -62135596800;

  // The zero point: year 1, no zone.
  constexpr TimePoint() = default;

  // `sec` seconds plus `nsec` nanoseconds after the epoch, normalised so the
  // nanoseconds lie in [0, 1e9) (a negative part borrows from the seconds).
  // Seconds that would overflow saturate.
  static TimePoint FromUnix(int64_t sec, int64_t nsec, Zone zone = Zone::kLocal);
  // The current wall-clock time in the local zone.
  static TimePoint Now();

  // Whole seconds since the epoch, rounded down (1.5 s before it is -2).
  constexpr int64_t Unix() const { return sec_; }
  // Nanoseconds within the second, 0..999,999,999.
  constexpr int32_t Nanos() const { return nsec_; }
  // Milliseconds since the epoch, rounded down; saturates at the int64 range.
  int64_t UnixMilli() const;
  constexpr Zone zone() const { return zone_; }
  // True for the zero point without a zone (and only for it).
  constexpr bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0 && zone_ == Zone::kNone; }

  // RFC 3339 text with nanoseconds in the local zone (UTC for no zone),
  // e.g. "2024-12-06T09:02:06.040000000+01:00"; for log lines.
  std::string String() const;

  friend constexpr bool operator==(const TimePoint&, const TimePoint&) = default;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  Zone zone_ = Zone::kNone;
};

}  // namespace vorlap::vandrel
