// ScopedTimeZone: for tests, the process's local time zone set to a POSIX TZ
// text ("UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "<-0330>3:30") while the object
// lives, so that local-time text can be checked against literal expected
// text whatever zone the machine is in. The POSIX form needs no zone
// database. The previous TZ (or its absence) is put back on destruction.
//
// Not thread-safe: it changes the process environment; a test uses it while
// no other thread reads the local zone.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vorlap::testing {

// Central European time with its summer time rule (the last Sundays of March
// and October), written out so that no zone database is needed.
inline constexpr char kCentralEuropeanTime[] = "CET-1CEST,M3.5.0,M10.5.0/3";

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    Set(tz.c_str());
  }
  ~ScopedTimeZone() {
    if (saved_) {
      Set(saved_->c_str());
    } else {
      ::unsetenv("TZ");
      ::tzset();
    }
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // localtime_r need not read TZ again by itself: tzset makes it.
  static void Set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  std::optional<std::string> saved_;
};

}  // namespace vorlap::testing
