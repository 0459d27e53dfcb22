// Clock: where the windowed metrics take the time of an observation. A
// reading has a monotonic part, which decides expiry (so wall-clock
// adjustments neither expire nor keep entries), and a wall-clock part, which
// only appears in log text. Tests inject a fake clock; SystemClock() reads
// std::chrono::steady_clock and the wall clock.
//
// Implementations must be thread-safe; SystemClock() is.
#pragma once

#include <chrono>
#include <memory>

#include "vandrel/time_point.h"

namespace vorlap::vandrel {

struct ClockReading {
  std::chrono::steady_clock::time_point monotonic;
  TimePoint wall;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual ClockReading Now() const = 0;
};

// The process-wide real clock; never null.
const std::shared_ptr<const Clock>& SystemClock();

// An observation and the time it was recorded.
template <typename T>
struct TimeValue {
  ClockReading Time;
  T Value;
};

// The value of an observation that carries none (statistics entries).
struct NoValue {};

}  // namespace vorlap::vandrel
