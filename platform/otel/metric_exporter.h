// MetricExporter: where a reader sends each collection.
//
// Implementations: the OTLP/gRPC exporter (otlp_grpc_exporter.h), the export
// queue in front of it (export_queue.h) and fakes in tests. A reader never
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
#include <string_view>

#include "platform/base/error.h"
#include "platform/otel/metric_data.h"

namespace vorlap::otel {

using Clock = std::chrono::steady_clock;

// Wrapped (or joined) by export errors that a later attempt may overcome.
extern const Error& ErrExportRetryable;

inline bool IsRetryable(const Error& err) { return err.Is(ErrExportRetryable); }

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;

  // Sends one collection. A collection too large for one request goes out in
  // several, each with its own retries and its own time, `deadline` minus
  // the time of the call (so one part's bulk cannot use up the others'
  // time). Returns when every part was accepted or failed, or when `cancel`
  // was stopped. The error says why (some of) the data was not delivered.
  virtual Error Export(const ResourceMetrics& metrics, Clock::time_point deadline, std::stop_token cancel) = 0;

  // Sends one request already encoded (otlp_encoding.h), retrying transient
  // failures until `deadline` or `cancel`. The default refuses (permanent
  // error): an exporter that can be fed from a buffer overrides it.
  virtual Error ExportEncoded(std::string_view request, Clock::time_point deadline, std::stop_token cancel);

  // How long the collector asked the sender to wait (RetryInfo) in its last
  // failed answer; zero when it asked nothing.
  virtual std::chrono::nanoseconds RetryDelay() const { return std::chrono::nanoseconds::zero(); }

  // Drops the connection and makes a new one at the next export (after the
  // wall clock stepped, a transport's own timers may wait on the old time).
  // Not concurrently with an export.
  virtual void ResetConnection() {}

  // Releases the connection; later exports fail. Returns within `deadline`.
  virtual Error Shutdown(Clock::time_point deadline) = 0;
};

}  // namespace vorlap::otel
