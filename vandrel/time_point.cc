/*
 * Builds time points from Unix seconds and nanoseconds or the clock, and converts them to
 * milliseconds and text.
 */
#include "vandrel/time_point.h"

#include <limits>

namespace vorlap::vandrel {

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

TimePoint TimePoint::FromUnix(int64_t sec, int64_t nsec, Zone zone) {
  int64_t carry = nsec / kNanosPerSecond;
  int64_t rest = nsec % kNanosPerSecond;
  // Division truncates toward zero: nsec = -1 gives carry 0 and rest -1, which become -1 and
  // 999,999,999.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --carry;
  }
  TimePoint t;
  // The sum overflows only when both parts share a sign, so the carry's sign picks the limit.
  if (__builtin_add_overflow(sec, carry, &t.sec_)) {
    t.sec_ = carry < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  t.nsec_ = static_cast<int32_t>(rest);
  t.zone_ = zone;
  return t;
}

TimePoint TimePoint::Now() {
  const Time now = vorlap::Now();
  return FromUnix(now.sec, now.nsec, Zone::kLocal);
}

int64_t TimePoint::UnixMilli() const {
  int64_t ms = 0;
  if (__builtin_mul_overflow(sec_, int64_t{1000}, &ms) || __builtin_add_overflow(ms, nsec_ / 1'000'000, &ms)) {
    return sec_ < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

std::string TimePoint::String() const {
  return FormatRFC3339(Time{sec_, nsec_}, zone_ == Zone::kLocal ? TextZone::kLocal : TextZone::kUtc,
                       SubSecond::kNanos);
}

}  // namespace vorlap::vandrel
