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
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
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

// Receives each request of a collection as it is encoded (it may move the
// bytes away).
using RequestSink = std::function<void(EncodedRequest&)>;

// What a metric's message carries besides its points (views: valid during
// the AddMetric call).
struct MetricHeader {
  std::string_view name;
  std::string_view description;
  std::string_view unit;
  InstrumentKind kind = InstrumentKind::kGauge;
  ValueType value_type = ValueType::kDouble;
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
};

// One data point to encode: its attributes (not owned) and its value's bits
// (a double's bits or an int64_t, by the metric's value type).
struct PointView {
  const AttributeSet* attributes = nullptr;
  uint64_t bits = 0;
};

// One attribute of a point being encoded, with the valid UTF-8 sizes of its
// key and value (an encoder's working record).
struct AttributeText {
  Attribute attribute;
  uint32_t key_size = 0;
  uint32_t value_size = 0;
};

// RequestEncoder: encodes one collection, metric by metric, into requests of
// at most `max_bytes` each (a single point larger than that gets a request
// of its own). The one home of the split rule: a request's size is bounded
// from above as points are added (its exact lengths are known only once it
// is complete), and a request is closed before a point would take it over
// the limit. Every request carries the resource; a scope and a metric are
// repeated in each request that holds some of their points, in the order
// they were added. Each request is written in one buffer sized by that
// bound, with room left for the heads whose lengths are known only later:
// no copy of the collection is made, and only the request being built (and
// those completed but not yet delivered) is held.
//
// Usage: BeginScope, then AddMetric for each of its metrics (or AddScopeOnly
// for a scope without any); Deliver whenever it suits the caller (e.g. after
// releasing the lock the points were read under) hands the completed
// requests to the sink; Finish ends the collection (an empty collection
// gives one request, the resource only, so an export still reaches the
// collector when nothing was recorded).
//
// Ownership: `resource` and every scope must outlive the encoder; points and
// headers are read during the call only. Not thread-safe (one collection, one
// thread).
class RequestEncoder {
 public:
  RequestEncoder(const Resource& resource, size_t max_bytes, RequestSink each);
  ~RequestEncoder();
  RequestEncoder(const RequestEncoder&) = delete;
  RequestEncoder& operator=(const RequestEncoder&) = delete;

  // Room to set aside for the first request (at least min(max_bytes,
  // kMaxRequestBytes) is set aside for each request anyway): a caller that
  // knows a bound of a large request spares it the copies of growing.
  // Before the first scope.
  void ReserveFirst(size_t bytes);

  // The scope of the metrics added next.
  void BeginScope(const InstrumentationScope& scope);
  // Puts the current scope into the request even though it has no metrics.
  void AddScopeOnly();
  // Encodes one metric with `points` (none: the metric with an empty gauge
  // or sum). Requests completed meanwhile wait for Deliver.
  void AddMetric(const MetricHeader& metric, std::span<const PointView> points);
  // Hands every completed request to the sink, in order.
  void Deliver();
  // Completes the last request and delivers everything.
  void Finish();

 private:
  // One scope within the request being built, in out_: its head goes in the
  // room before `metrics` (so it starts at `start` once written), then its
  // metric messages, then its schema URL, up to `end`.
  struct ScopePart {
    const InstrumentationScope* scope;
    size_t start, metrics;
    bool closed;
    size_t end = 0;
  };
  // A point's encoded size and where its attributes start in texts_.
  struct PointSizes {
    size_t size;
    uint32_t first_text;
  };
  void CountScope();
  void CountMetric(const MetricHeader& m);
  // Opens a part for the current scope in the request unless it is the last.
  void Part();
  // Writes the last part's head and schema URL.
  void ClosePart();
  void WriteMetric(const MetricHeader& m, std::span<const PointView> points, size_t begin, size_t end);
  void Flush();

  const Resource& resource_;
  const size_t max_bytes_;
  const RequestSink each_;
  const size_t resource_size_;
  const size_t head_room_;  // room kept for the request's head
  const size_t base_;       // the bound of a request without scopes
  const InstrumentationScope* scope_ = nullptr;
  const InstrumentationScope* scope_counted_ = nullptr;  // the scope counted in bytes_ last
  std::string out_;                                      // the request being built, with room for heads
  std::vector<ScopePart> parts_;                         // its scopes
  size_t bytes_;                                         // upper bound of its size
  uint32_t points_ = 0;
  uint64_t time_unix_nano_ = 0;
  size_t requests_ = 0;
  size_t first_reserve_ = 0;  // see ReserveFirst
  size_t full_reserve_ = 0;   // what the request being built is to reserve
  // The current metric: its texts' valid UTF-8 sizes, its header's size, its
  // points' sizes and their attributes.
  size_t name_size_ = 0, description_size_ = 0, unit_size_ = 0, header_size_ = 0;
  std::vector<PointSizes> sizes_;
  std::vector<AttributeText> texts_;
  std::deque<EncodedRequest> ready_;  // completed, not yet delivered
};

// `metrics` as requests (see RequestEncoder), without copying any point.
// Metrics without points stay with their scope; a scope without metrics is
// sent too. Within the limit, the one request equals EncodeExportRequest's.
std::vector<EncodedRequest> EncodeExportRequests(const ResourceMetrics& metrics, size_t max_bytes = kMaxRequestBytes);

// The same requests handed to `each` one by one as they are encoded, so only
// one is held at a time.
void EncodeExportRequests(const ResourceMetrics& metrics, size_t max_bytes, const RequestSink& each);

// Shifts the time of every data point of the encoded request `request`
// (gauge and sum number points) by `delta_ns`, in place: the times are
// fixed-width fields, so nothing else moves. A start time is shifted too, and
// kept no later than its point's time. Requests merged by concatenation are
// one request here too. Returns false where the bytes do not parse (what was
// shifted before that stays shifted).
bool ShiftPointTimes(std::string& request, int64_t delta_ns);

// Splits the encoded request `request` (concatenated requests too) into
// requests of at most about `max_bytes` each, in order, handing each to
// `each`: every data point (gauge and sum number points, the ones this
// encoder writes) goes to exactly one of them, under copies of its
// resource's, scope's and metric's other fields. A single point larger than
// the limit gets a request of its own. Metrics without points are left out.
// Returns false where the bytes do not parse (pieces already handed over
// stay handed over).
bool SplitExportRequest(std::string_view request, size_t max_bytes, const RequestSink& each);

}  // namespace vorlap::otel
