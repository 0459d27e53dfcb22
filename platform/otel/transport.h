// AttemptOutcome: what came of one attempt at delivering one encoded request
// (MetricExporter::Attempt), typed so that the sender decides on retries,
// fresh connections and request sizes without reading error texts.
//
// Header only, plain data.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/error.h"

namespace vorlap::otel {

enum class AttemptResult {
  kDelivered,  // the collector took the request
  kPartial,    // took it and refused some of its points (counted in the outcome)
  kRetryable,  // not taken; a later attempt may succeed
  kRefused,    // refused for good: sending it again would fail again
};

struct AttemptOutcome {
  AttemptResult result = AttemptResult::kDelivered;
  // Why it was not delivered; nil when delivered (in full or in part). A
  // retryable outcome's error `Is` ErrExportRetryable.
  Error error;
  // The wait the collector asked for (RetryInfo), when it gave one.
  std::optional<std::chrono::nanoseconds> retry_after;
  // No answer came before the deadline, or the caller cut the attempt short:
  // the collector may have the request, so sending it again may duplicate it.
  bool timed_out = false;
  // The attempt found no working connection (unreachable, refused, reset):
  // the next one is better made on a fresh connection.
  bool connection_failed = false;
  // A partial success: the points refused and the collector's message.
  int64_t rejected_points = 0;
  std::string partial_message;

  bool delivered() const { return result == AttemptResult::kDelivered || result == AttemptResult::kPartial; }
};

}  // namespace vorlap::otel
