#include "platform/otel/sender.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vorlap::otel {

RequestRetry::RequestRetry(RetrySettings settings, uint64_t seed)
    : settings_(settings), rng_(static_cast<std::minstd_rand::result_type>(seed != 0 ? seed : std::random_device{}())) {}

std::chrono::nanoseconds RequestRetry::Backoff(int attempt) {
  const double max = static_cast<double>(settings_.max_interval.count());
  double base = static_cast<double>(settings_.initial_interval.count());
  for (int i = 0; i < attempt; ++i) base = std::min(base * settings_.multiplier, max);
  base = std::min(base, max);
  if (settings_.randomization > 0) {
    std::uniform_real_distribution<double> spread(1 - settings_.randomization, 1 + settings_.randomization);
    base *= spread(rng_);
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(base));
}

AttemptOutcome RequestRetry::Send(MetricExporter& transport, std::string_view request, Clock::time_point deadline,
                                  std::stop_token cancel) {
  const Clock::time_point start = Clock::now();
  for (int attempt = 0;; ++attempt) {
    AttemptOutcome out = transport.Attempt(request, deadline, cancel);
    if (out.result != AttemptResult::kRetryable || cancel.stop_requested() || !settings_.enabled) return out;
    const std::chrono::nanoseconds delay =
        std::max(Backoff(attempt), out.retry_after.value_or(std::chrono::nanoseconds::zero()));
    const Clock::time_point now = Clock::now();
    if (now - start + delay > settings_.max_elapsed) {
      out.error = Error::Wrap(out.error, "max retry time elapsed: %w");
      return out;
    }
    if (now + delay >= deadline) {
      out.error = Error::Wrap(out.error, "context deadline exceeded: %w");
      return out;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, cancel, delay, [] { return false; });
    if (cancel.stop_requested()) {
      out.error = Error::Wrap(out.error, "export cancelled: %w");
      return out;
    }
  }
}

}  // namespace vorlap::otel
