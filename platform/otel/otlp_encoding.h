// Conversion of collected metric data into the OTLP export request.
//
// A pure function: no clock, no network. Every text that goes on the wire
// (attribute keys and values of points and resource, metric names,
// descriptions and units, the scope's name and version, schema URLs) is made
// valid UTF-8 on the way, each invalid byte replaced by U+FFFD: a collector
// rejects a whole export for one invalid string, and with cumulative gauges
// every later export would carry it again.
//
// Thread-safe (pure function; the request is the caller's).
#pragma once

#include "platform/otel/metric_data.h"

namespace opentelemetry::proto::collector::metrics::v1 {
class ExportMetricsServiceRequest;
}  // namespace opentelemetry::proto::collector::metrics::v1

namespace vorlap::otel {

// Appends one ResourceMetrics built from `metrics` to `request`. Gauges become
// OTLP gauges with number data points (as_double or as_int by value type),
// each point carrying the metric's start and collection time.
void EncodeExportRequest(const ResourceMetrics& metrics,
                         opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest* request);

}  // namespace vorlap::otel
