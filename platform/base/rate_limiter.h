// RateLimiter: at most one report per interval, for warnings about a fault
// that may repeat on every attempt (a full disk, a refused connection, a log
// file that cannot be written). The first event is reported; the next one is
// reported once `interval` has passed on the monotonic clock since the last
// reported one; the events in between are held back and counted, so the next
// report can say how many there were.
//
// The caller passes the time of each event (its own clock: the monotonic
// clock of the system, or a test's fake) and writes the warning itself, so
// that each call site keeps its own text. A plain value owned by its user:
// not thread-safe; a limiter shared by threads is guarded by its owner's
// mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vorlap {

class RateLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `interval`: the least time between two reports (zero or less: every
  // event is reported).
  explicit RateLimiter(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Whether the event at `now` is to be reported: true for the first event
  // and when `interval` has passed since the last reported one (an event at
  // exactly that time included); the event is then the last reported one.
  // False holds the event back and counts it.
  [[nodiscard]] bool Allow(TimePoint now);

  // Reports the event at `now` whatever the interval (a final summary at
  // shutdown); it counts as the last reported event.
  void Force(TimePoint now);

  // The events held back between the previous report and the one Allow or
  // Force just let through (zero before any report).
  uint64_t held_back() const { return reported_held_back_; }

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<TimePoint> last_;
  uint64_t held_back_ = 0;           // since the last report
  uint64_t reported_held_back_ = 0;  // before the last report
};

}  // namespace vorlap
