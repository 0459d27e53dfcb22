// Conversion of collected metric data into the OTLP export request, in its
// protobuf wire form (opentelemetry.proto.collector.metrics.v1.
// ExportMetricsServiceRequest, field numbers as in proto/).
//
// Written directly rather than through generated message objects: an export
// of 100,000 points would otherwise build over a million small objects and
// strings. The bytes equal what the generated code serializes for the same
// content (tests check this against the generated classes).
//
// A pure function: no clock, no network. Every text that goes on the wire
// (attribute keys and values of points and resource, metric names,
// descriptions and units, the scope's name and version, schema URLs) is made
// valid UTF-8 on the way, each invalid byte replaced by U+FFFD: a collector
// rejects a whole export for one invalid string, and with cumulative gauges
// every later export would carry it again.
//
// Thread-safe (pure function).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/otel/metric_data.h"

namespace vorlap::otel {

// The request with one ResourceMetrics built from `metrics`: gauges become
// OTLP gauges, counters OTLP sums (cumulative, monotonic), both with number
// data points (as_double or as_int by value type), each point carrying the
// metric's start and collection time. `out` is replaced.
void EncodeExportRequest(const ResourceMetrics& metrics, std::string* out);

// Requests are kept well below the 4 MiB a collector accepts by default.
inline constexpr size_t kMaxRequestBytes = 2 * 1024 * 1024;

// One request of a collection.
struct EncodedRequest {
  std::string bytes;            // the encoded ExportMetricsServiceRequest
  uint32_t points = 0;          // data points in it
  uint64_t time_unix_nano = 0;  // the latest collection time of its metrics; 0 when it has none
};

// `metrics` as requests of at most `max_bytes` each (a single point larger
// than that gets a request of its own), encoded as EncodeExportRequest does,
// without copying any point. Every request carries the resource; scopes and
// metrics are repeated in each request that holds some of their points, in
// the original order. Metrics without points stay with their scope. Empty
// input gives one request (the resource only), so an export still reaches
// the collector when nothing was recorded. Within the limit, the one request
// equals EncodeExportRequest's.
std::vector<EncodedRequest> EncodeExportRequests(const ResourceMetrics& metrics, size_t max_bytes = kMaxRequestBytes);

// The same requests handed to `each` one by one as they are encoded, so only
// one is held at a time (`each` may move the bytes away).
void EncodeExportRequests(const ResourceMetrics& metrics, size_t max_bytes,
                          const std::function<void(EncodedRequest&)>& each);

// Shifts the time of every data point of the encoded request `request`
// (gauge and sum number points) by `delta_ns`, in place: the times are
// fixed-width fields, so nothing else moves. A start time is shifted too, and
// kept no later than its point's time. Requests merged by concatenation are
// one request here too. Returns false where the bytes do not parse (what was
// shifted before that stays shifted).
bool ShiftPointTimes(std::string& request, int64_t delta_ns);

}  // namespace vorlap::otel
