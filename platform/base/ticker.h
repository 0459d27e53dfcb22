// Ticker: the schedule of a periodic loop, the one home of "wait for the
// next tick" for every loop that runs on an interval (the task runner, the
// metric reader).
//
// Ticks fall at start + k * interval on the monotonic clock of a Clocks, so
// a fake clock drives the loop in tests. A loop is
//
//   Ticker ticker(clocks, start, interval, Ticker::Late::kHoldOne);
//   while (ticker.Wait(stop)) RunOnce();
//
// What happens to ticks that fall due while a run is still going is the
// loop's choice (Late).
//
// Not thread-safe: one loop thread owns it. The Clocks must outlive it.
#pragma once

#include <chrono>
#include <stop_token>

#include "platform/base/clock.h"

namespace vorlap {

class Ticker {
 public:
  enum class Late {
    // The first tick that fell due during a run is held: the next Wait
    // returns at once (unless stopped). The ones after it, up to the end of
    // the run, are dropped; the schedule stays on start + k * interval.
    kHoldOne,
    // Ticks are taken as they come; when a wait ends an interval or more
    // after its tick, the ticks missed are skipped and the schedule starts
    // again one interval after the wake-up.
    kRestart,
  };

  // `interval` must be positive. The first tick is at start + interval.
  Ticker(const Clocks& clocks, Clocks::MonoTime start, std::chrono::nanoseconds interval, Late late);

  // Blocks until the next tick is due. True: run now. False: `stop` was
  // requested first (also when both happened).
  bool Wait(const std::stop_token& stop);

  // When the last successful Wait returned (monotonic).
  Clocks::MonoTime woke_at() const { return woke_at_; }
  // The tick the next Wait waits for (a held tick is already due).
  Clocks::MonoTime next() const { return next_; }

 private:
  const Clocks& clocks_;
  const std::chrono::nanoseconds interval_;
  const Late late_;
  Clocks::MonoTime next_;
  Clocks::MonoTime woke_at_{};
  bool ran_ = false;  // a Wait has returned true before: a run came between
};

}  // namespace vorlap
