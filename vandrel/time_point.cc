#include "vandrel/time_point.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace vorlap::vandrel {

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

TimePoint TimePoint::FromUnix(int64_t sec, int64_t nsec, Zone zone) {
  int64_t carry = nsec / kNanosPerSecond;
  int64_t rest = nsec % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --carry;
  }
  TimePoint t;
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
  const auto secs = static_cast<time_t>(sec_);
  tm parts{};
  bool ok = false;
  if (zone_ == Zone::kLocal) {
    ok = localtime_r(&secs, &parts) != nullptr;
  }
  if (!ok) {
    if (gmtime_r(&secs, &parts) == nullptr) return fmt::format("{}.{:09d}", sec_, nsec_);
    parts.tm_gmtoff = 0;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}", int64_t{parts.tm_year} + 1900,
                                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, nsec_);
  const long off = parts.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    const long a = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

}  // namespace vorlap::vandrel
