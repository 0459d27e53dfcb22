// MetricExporter: where a reader sends each collection; CollectionSource:
// a collection as the reader hands it over.
//
// An exporter sends requests already encoded (otlp_encoding.h). Attempt is
// one try at one request with a typed outcome (transport.h); Send delivers a
// request with whatever retries the exporter makes. A transport implements
// Attempt (and Send on it, with the retry rule of sender.h); the default
// Attempt is one Send. A collection reaches it through
// Export, which by default encodes the collection request by request (the
// encoder is the one home of the size limit) and sends each with its own
// time; the export queue (export_queue.h) overrides Export to queue the
// requests instead. Implementations: the OTLP/gRPC exporter
// (otlp_grpc_exporter.h), the export queue and fakes in tests. A reader never
// calls Export concurrently with itself.
//
// A failed export says whether it is worth trying again: an error that `Is`
// ErrExportRetryable (the collector unreachable, overloaded or too slow, the
// export cancelled) may succeed later, so its data is kept; any other error
// is a refusal that would repeat (the collector rejected the data), so its
// data is dropped.
#pragma once

#include <chrono>
#include <stop_token>
#include <type_traits>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/otel/metric_data.h"
#include "platform/otel/otlp_encoding.h"
#include "platform/otel/transport.h"

namespace vorlap::otel {

// Deadlines are on the monotonic clock (Clocks::MonoTime).

// Wrapped (or joined) by export errors that a later attempt may overcome.
extern const Error& ErrExportRetryable;

inline bool IsRetryable(const Error& err) { return err.Is(ErrExportRetryable); }

// One collection, read where it lives when an exporter asks (the meter
// provider reads its instruments under their locks), so that no copy of the
// whole collection is made. Each call reads the current state. Thread-safe
// as its implementation says; the reader calls it from one thread at a time.
class CollectionSource {
 public:
  virtual ~CollectionSource() = default;
  // Encodes the collection into requests of at most `max_bytes` each
  // (RequestEncoder) and hands them to `each` in order.
  virtual void EncodeRequests(size_t max_bytes, const RequestSink& each) const = 0;
  // The collection as data (copies every point: for tests and tools).
  virtual ResourceMetrics Snapshot() const = 0;
};

// A collection already held as data.
class ResourceMetricsSource final : public CollectionSource {
 public:
  explicit ResourceMetricsSource(const ResourceMetrics& metrics) : metrics_(metrics) {}
  void EncodeRequests(size_t max_bytes, const RequestSink& each) const override {
    EncodeExportRequests(metrics_, max_bytes, each);
  }
  ResourceMetrics Snapshot() const override { return metrics_; }

 private:
  const ResourceMetrics& metrics_;  // not owned
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;

  // Sends one encoded request, retrying transient failures until `deadline`
  // (an implementation may also bound it by a timeout of its own) or
  // `cancel`. The error says why it was not delivered.
  virtual Error Send(std::string_view request, Clocks::MonoTime deadline, std::stop_token cancel) = 0;

  // One attempt at `request`, until `deadline` (or a timeout of the
  // implementation's own) or `cancel`, with no retry. By default one Send,
  // its error read as an outcome: retryable or refused by ErrExportRetryable,
  // the delay by RetryDelay, timed out when `cancel` was stopped.
  virtual AttemptOutcome Attempt(std::string_view request, Clocks::MonoTime deadline, std::stop_token cancel);

  // Whether requests go on the wire gzip-compressed, and AttemptGzip puts a
  // request compressed beforehand on the wire as it is. Fixed for the
  // exporter's life.
  virtual bool SendsGzip() const { return false; }
  // One attempt, as Attempt, at a request given as a joinable gzip member
  // that holds its encoded bytes (GzipMember, zlib_codec.h): sent without
  // compressing it again. Only when SendsGzip(); by default refused.
  virtual AttemptOutcome AttemptGzip(std::string_view member, Clocks::MonoTime deadline, std::stop_token cancel);

  // Sends one collection. By default: encoded in requests below
  // kMaxRequestBytes, each sent with its own time, `deadline` minus the time
  // of the call (so one part's bulk cannot use up the others' time); a failed
  // part does not keep the others from being sent. Returns when every part
  // was accepted or failed, or when `cancel` was stopped, with the first
  // error.
  virtual Error Export(const CollectionSource& collection, Clocks::MonoTime deadline, std::stop_token cancel);
  // The same for a collection held as data.
  Error Export(const ResourceMetrics& metrics, Clocks::MonoTime deadline, std::stop_token cancel) {
    return Export(ResourceMetricsSource(metrics), deadline, std::move(cancel));
  }

  // How long the collector asked the sender to wait (RetryInfo) in its last
  // failed answer; zero when it asked nothing.
  virtual std::chrono::nanoseconds RetryDelay() const { return std::chrono::nanoseconds::zero(); }

  // The bytes `request` takes on the uplink as this exporter sends it (after
  // its compression, if any); by default its size. May cost a compression
  // of the request: call it outside locks. Thread-safe.
  virtual uint64_t WireBytes(std::string_view request) const { return request.size(); }
  // The same for a member AttemptGzip sends: no compression; thread-safe.
  virtual uint64_t MemberWireBytes(std::string_view member) const { return member.size(); }

  // Drops the connection and makes a new one at the next export (after the
  // wall clock stepped, a transport's own timers may wait on the old time).
  // Not concurrently with an export.
  virtual void ResetConnection() {}

  // Releases the connection; later exports fail. Returns within `deadline`.
  virtual Error Shutdown(Clocks::MonoTime deadline) = 0;
};

}  // namespace vorlap::otel
