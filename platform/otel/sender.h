// The export retry rule: a request whose attempt failed in a way a later one
// may overcome is tried again after a back-off (from the settings' initial
// interval, growing by their multiplier up to their maximum, each spread at
// random by their randomization; at least what the collector asked for in
// RetryInfo), as long as the next try starts within the request's deadline
// and the settings' longest elapsed time. The sender of the export queue
// (export_queue.h) applies it to each request it sends; an exporter's own
// Send applies it where no queue is in front.
//
// RequestRetry owns its random source; one thread at a time uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <stop_token>
#include <string_view>

#include "platform/otel/metric_exporter.h"
#include "platform/otel/otlp_exporter_options.h"
#include "platform/otel/transport.h"

namespace vorlap::otel {

class RequestRetry {
 public:
  // `seed` 0: a random one.
  explicit RequestRetry(RetrySettings settings, uint64_t seed = 0);

  // Attempts `request` on `transport` until an attempt is delivered or
  // refused for good, `cancel` is stopped, or no further try fits (the last
  // outcome's error then says why: "context deadline exceeded: ...", "max
  // retry time elapsed: ...", "export cancelled: ..."). Waits in real time.
  AttemptOutcome Send(MetricExporter& transport, std::string_view request, Clock::time_point deadline,
                      std::stop_token cancel);

  // The wait before retry number `attempt` (0-based), spread at random.
  std::chrono::nanoseconds Backoff(int attempt);

  const RetrySettings& settings() const { return settings_; }

 private:
  RetrySettings settings_;
  std::minstd_rand rng_;
};

}  // namespace vorlap::otel
