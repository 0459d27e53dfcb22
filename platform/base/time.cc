#include "platform/base/time.h"

#include <fmt/format.h>

#include <ctime>

namespace vorlap {

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

int64_t LocalOffsetSeconds(const Time& t) {
  const time_t secs = static_cast<time_t>(t.sec);
  tm local{};
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

void AppendRFC3339Local(std::string& out, const Time& t, bool millis) {
  const time_t secs = static_cast<time_t>(t.sec);
  tm local{};
  if (localtime_r(&secs, &local) == nullptr) {
    gmtime_r(&secs, &local);
    local.tm_gmtoff = 0;
  }
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (millis) fmt::format_to(it, ".{:03d}", t.nsec / 1000000);
  const long off = local.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    const long a = off < 0 ? -off : off;
    fmt::format_to(it, "{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
}

std::string FormatRFC3339Local(const Time& t, bool millis) {
  std::string out;
  AppendRFC3339Local(out, t, millis);
  return out;
}

}  // namespace vorlap
