#include "platform/otel/metric_exporter.h"

namespace vorlap::otel {

const Error& ErrExportRetryable = *new Error("export may succeed later");

Error MetricExporter::Export(const CollectionSource& collection, Clock::time_point deadline, std::stop_token cancel) {
  const Clock::duration budget = deadline - Clock::now();
  Error first;
  collection.EncodeRequests(kMaxRequestBytes, [&](const EncodedRequest& request) {
    if (cancel.stop_requested()) return;
    Error err = Send(request.bytes, Clock::now() + budget, cancel);
    if (err && !first) first = err;
  });
  return first;
}

}  // namespace vorlap::otel
