#include "platform/base/ticker.h"

namespace vorlap {

Ticker::Ticker(const Clocks& clocks, Clocks::MonoTime start, std::chrono::nanoseconds interval, Late late)
    : clocks_(clocks), interval_(interval), late_(late), next_(start + interval) {}

bool Ticker::Wait(const std::stop_token& stop) {
  if (late_ == Late::kHoldOne && ran_) {
    const Clocks::MonoTime now = clocks_.Monotonic();
    if (now >= next_) {
      // The tick at next_ fell due during the run: it is held (taken now);
      // those after it up to now are dropped.
      next_ += interval_ * ((now - next_) / interval_ + 1);
      if (stop.stop_requested()) return false;
      woke_at_ = now;
      return true;
    }
  }
  if (!clocks_.SleepUntil(stop, next_)) return false;
  ran_ = true;
  next_ += interval_;
  woke_at_ = clocks_.Monotonic();
  if (late_ == Late::kRestart && next_ <= woke_at_) next_ = woke_at_ + interval_;
  return true;
}

}  // namespace vorlap
