// Helpers of the windowed metrics: expiry of timestamped observations and the
// summary statistics of a histogram.
//
// Thread-compatible: callers hold the lock of the list they pass.
#pragma once

#include <chrono>
#include <vector>

#include "vandrel/clock.h"
#include "vandrel/enums.h"

namespace vorlap::vandrel {

namespace detail {
// Logs (trace level) that an entry recorded at `wall` expired.
void LogExpired(const TimePoint& wall);
}  // namespace detail

// Drops, in place and keeping the order of the rest, every entry that is not
// strictly younger than `interval` at `now` on the monotonic clock.
template <typename T>
void removeExpiredValues(std::vector<TimeValue<T>>& values, std::chrono::nanoseconds interval,
                         const ClockReading& now) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // age < interval  <=>  time > now - interval, without overflowing.
    if (now.monotonic - values[i].Time.monotonic < interval) {
      if (kept != i) values[kept] = std::move(values[i]);
      ++kept;
    } else {
      detail::LogExpired(values[i].Time.wall);
    }
  }
  values.resize(kept);
}

// The statistic `a` of `values`; 0 for no values and for an unknown
// aggregate. Median and P95 sort a copy (NaN sorts first).
double aggregate(Aggregate a, std::vector<double> values);

}  // namespace vorlap::vandrel
