// ClockReading: the time of an observation in the windowed metrics, read
// from the service's clocks (platform/base/clock.h). A reading has a
// monotonic part, which decides expiry (so wall-clock adjustments neither
// expire nor keep entries), and a wall-clock part, which only appears in log
// text. Tests pass FakeClocks where a metric takes its clocks.
//
// Plain value types; ReadClocks is thread-safe as the clocks it reads.
#pragma once

#include <chrono>

#include "platform/base/clock.h"
#include "vandrel/time_point.h"

namespace vorlap::vandrel {

struct ClockReading {
  Clocks::MonoTime monotonic;
  TimePoint wall;
};

// The monotonic clock and the wall clock (in the local zone) of `clocks`.
ClockReading ReadClocks(const Clocks& clocks);

// An observation and the time it was recorded.
template <typename T>
struct TimeValue {
  ClockReading Time;
  T Value;
};

// The value of an observation that carries none (statistics entries).
struct NoValue {};

}  // namespace vorlap::vandrel
