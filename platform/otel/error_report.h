// Reports of the metrics SDK: one line each on standard error, prefixed with
// the local date and time ("2024/12/06 09:02:06 failed to upload metrics:
// ..."). They never go to the service's own log.
//
// Thread-safe: each line is written with one write call.
#pragma once

#include <functional>
#include <string_view>

namespace vorlap::otel {

// Writes `message` as one line on standard error (or to the test sink).
void ReportError(std::string_view message);

// Tests: send reports to `sink` instead of standard error (an empty function
// restores standard error). Returns the previous sink. The service never
// calls it; go through testing::ErrorCapture (testing/fake_env.h).
// A hook, not a seam: a reporter passed in would widen the interfaces of
// every unit that reports (options, resource, reader, exporter) for output
// the service never redirects.
using ErrorSink = std::function<void(std::string_view message)>;
ErrorSink SetErrorSinkForTesting(ErrorSink sink);

}  // namespace vorlap::otel
