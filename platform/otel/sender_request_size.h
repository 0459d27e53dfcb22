// RequestSize: the size of the requests the sender makes, learnt from how
// long the link took to carry them (Sender, sender.h).
//
// A request's time is taken as a fixed part (the collector's and the
// round trip's) plus its size over the link's rate; two full-sized requests
// delivered at sizes at least 1.5 times apart tell both. The size starts at
// the floor (a request of that size crosses a 64 kbit/s link well within
// the timeout). After each full-sized request delivered it moves to what
// would take the fixed part plus half the time left after it, at most
// eight times larger per request (up to kMaxRequestBytes), never below the
// floor; where the time does not grow with the size (a collector slow by
// itself) it doubles. Without two such sizes, a request answered within a
// quarter of the timeout grows it as far as a request would take at most
// half the timeout were its time all the link's; the first one delivered
// doubles it in any case (to tell the link's rate from the collector's own
// time), and one that took over half the timeout shrinks it in proportion. A request that got no answer within the
// timeout halves it, and for ten minutes nothing as large is tried again;
// what was learnt before it is forgotten.
//
// Plain state; the sender uses it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/base/clock.h"

namespace vorlap::otel {

class RequestSize {
 public:
  // `floor`: the smallest size (capped at kMaxRequestBytes); `timeout`: the
  // time each request is given.
  RequestSize(size_t floor, std::chrono::nanoseconds timeout);

  size_t bytes() const { return bytes_; }

  // A request of `sent` bytes was answered after `took`, `delivered` or not,
  // or `timed_out` without an answer, at `now`.
  void Learn(size_t sent, bool delivered, bool timed_out, std::chrono::nanoseconds took, Clocks::MonoTime now);

 private:
  const size_t floor_;
  const std::chrono::nanoseconds timeout_;
  size_t bytes_;
  // A full-sized request delivered at the size before the current one: its
  // size and time (0: none yet).
  size_t ref_bytes_ = 0;
  std::chrono::nanoseconds ref_took_{0};
  size_t too_big_;                  // growth stops here until too_big_until_
  Clocks::MonoTime too_big_until_;  // after a timeout
};

}  // namespace vorlap::otel
