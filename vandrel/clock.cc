/*
 * Samples the wall clock first, then the monotonic clock, into one local-zone reading.
 */
#include "vandrel/clock.h"

namespace vorlap::vandrel {

ClockReading ReadClocks(const Clocks& clocks) {
  const Time wall = TimeFromUnixNanos(clocks.WallNanos());
  return {clocks.Monotonic(), TimePoint::FromUnix(wall.sec, wall.nsec, TimePoint::Zone::kLocal)};
}

}  // namespace vorlap::vandrel
