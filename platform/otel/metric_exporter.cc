/*
 * Default behaviour for exporters that implement only Send: a collection goes out request by
 * request, and a single try is one Send whose error is translated into an outcome.
 */
#include "platform/otel/metric_exporter.h"

namespace vorlap::otel {

// Never deleted, so it stays usable during static destruction.
const Error& ErrExportRetryable = *new Error("export may succeed later");

Error MetricExporter::Export(const CollectionSource& collection, Clocks::MonoTime deadline, std::stop_token cancel) {
  // Kept as a duration: with 10 s left and three requests, each Send gets 10 s, so the call may
  // take 30 s.
  const std::chrono::nanoseconds budget = deadline - SystemClocks().Monotonic();
  Error first;
  collection.EncodeRequests(kMaxRequestBytes, [&](const EncodedRequest& request) {
    // Later requests are still encoded after a stop, but not sent.
    if (cancel.stop_requested()) return;
    Error err = Send(request.bytes, SystemClocks().Monotonic() + budget, cancel);
    if (err && !first) first = err;
  });
  return first;
}

AttemptOutcome MetricExporter::Attempt(std::string_view request, Clocks::MonoTime deadline,
                                       std::stop_token cancel) {
  AttemptOutcome out;
  out.error = Send(request, deadline, cancel);
  if (!out.error) return out;
  out.result = IsRetryable(out.error) ? AttemptResult::kRetryable : AttemptResult::kRefused;
  // Read after Send, since it describes the last failed answer.
  if (const std::chrono::nanoseconds delay = RetryDelay(); delay > std::chrono::nanoseconds::zero()) {
    out.retry_after = delay;
  }
  out.timed_out = cancel.stop_requested();
  return out;
}

AttemptOutcome MetricExporter::AttemptGzip(std::string_view /*member*/, Clocks::MonoTime /*deadline*/,
                                           std::stop_token /*cancel*/) {
  AttemptOutcome out;
  out.result = AttemptResult::kRefused;
  out.error = Error("export: this exporter sends no compressed requests");
  return out;
}

}  // namespace vorlap::otel
