/*
 * Spaces reports apart: Allow hands a due event to Force, which saves the count before zeroing it.
 */
#include "platform/base/rate_limiter.h"

namespace vorlap {

bool RateLimiter::Allow(TimePoint now) {
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return false;
  }
  Force(now);
  return true;
}

void RateLimiter::Force(TimePoint now) {
  last_ = now;
  reported_held_back_ = held_back_;
  held_back_ = 0;
}

}  // namespace vorlap
