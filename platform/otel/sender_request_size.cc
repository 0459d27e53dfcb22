#include "platform/otel/sender_request_size.h"

#include <algorithm>

#include "platform/otel/otlp_encoding.h"

namespace vorlap::otel {
namespace {

// How long a request size that timed out is not tried again.
constexpr auto kRequestSizeMemory = std::chrono::minutes(10);
// The most a request size grows from one request to the next.
constexpr double kMostGrowth = 8;

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

RequestSize::RequestSize(size_t floor, std::chrono::nanoseconds timeout)
    : floor_(std::min(floor, kMaxRequestBytes)),
      timeout_(timeout),
      bytes_(floor_),
      too_big_(kMaxRequestBytes),
      too_big_until_() {}

void RequestSize::Learn(size_t sent, bool delivered, bool timed_out, std::chrono::nanoseconds took,
                        Clocks::MonoTime now) {
  if (timed_out) {
    // No answer within the request's time (the link slowed down): next time
    // it goes in halves, down to the floor (a link that carries nothing is
    // not the request's fault), and for a while nothing as large is tried.
    if (sent > floor_) {
      bytes_ = std::max(floor_, std::min(bytes_, sent) / 2);
      too_big_ = std::max(floor_, sent / 2);
      too_big_until_ = now + kRequestSizeMemory;
    }
    ref_bytes_ = 0;  // what the link did before no longer holds
    return;
  }
  // Only a full-sized request tells what the link carries.
  if (!delivered || sent * 2 < bytes_ || took >= timeout_) return;
  const double size = static_cast<double>(bytes_);
  const double doubled = 2 * size;
  // At most this much larger per request.
  const double most = kMostGrowth * size;
  double next = size;
  const bool apart = ref_bytes_ != 0 && (sent * 2 >= ref_bytes_ * 3 || ref_bytes_ * 2 >= sent * 3);
  if (apart) {
    const double more_bytes = static_cast<double>(sent) - static_cast<double>(ref_bytes_);
    const double more_time = Seconds(took) - Seconds(ref_took_);
    next = doubled;  // the time does not grow with the size
    if (more_time * more_bytes > 0) {
      // The link's rate and the fixed part; the size that takes half the
      // time the fixed part leaves.
      const double rate = more_bytes / more_time;
      const double fixed = std::max(0.0, Seconds(took) - static_cast<double>(sent) / rate);
      next = std::min(most, (Seconds(timeout_) - fixed) / 2 * rate);
    }
  } else if (took * 4 < timeout_) {
    // Even were the time all the link's, a request this many times larger
    // would take at most half the timeout.
    next = std::min(most, size * Seconds(timeout_) / 2 / std::max(Seconds(took), 1e-6));
  } else if (ref_bytes_ == 0) {
    next = doubled;
  } else if (took * 2 > timeout_) {
    // Longer than half the timeout: smaller, as if the time were all the
    // link's.
    next = size * Seconds(timeout_) / 2 / Seconds(took);
  }
  const size_t before = bytes_;
  const size_t limit = now < too_big_until_ ? too_big_ : kMaxRequestBytes;
  bytes_ = std::clamp(static_cast<size_t>(std::max(0.0, next)), floor_, std::max(floor_, limit));
  if (bytes_ != before || ref_bytes_ == 0) {
    // This request stands for the size left behind.
    ref_bytes_ = sent;
    ref_took_ = took;
  }
}

}  // namespace vorlap::otel
