// Monotonic clock with a cancellable wait, behind an interface so tests can
// drive time by hand.
//
// Thread-safe: SteadyClock() is a stateless process-wide instance.
#pragma once

#include <chrono>
#include <stop_token>

namespace vorlap::async {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until `deadline` or until `stop` is requested, whichever comes
  // first. Returns true when the deadline was reached, false when stopped.
  virtual bool WaitUntil(std::stop_token stop, TimePoint deadline) = 0;
};

// The real monotonic clock.
Clock& SteadyClock();

}  // namespace vorlap::async
