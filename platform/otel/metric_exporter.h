// MetricExporter: where a reader sends each collection.
//
// Implementations: the OTLP/gRPC exporter (otlp_grpc_exporter.h) and fakes in
// tests. A reader never calls Export concurrently with itself.
#pragma once

#include <chrono>
#include <stop_token>

#include "platform/base/error.h"
#include "platform/otel/metric_data.h"

namespace vorlap::otel {

using Clock = std::chrono::steady_clock;

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;

  // Sends one collection. Returns when it was accepted, failed for good, when
  // `deadline` passed, or when `cancel` was stopped (retries included). The
  // error says why the data was not delivered.
  virtual Error Export(const ResourceMetrics& metrics, Clock::time_point deadline, std::stop_token cancel) = 0;

  // Releases the connection; later exports fail. Returns within `deadline`.
  virtual Error Shutdown(Clock::time_point deadline) = 0;
};

}  // namespace vorlap::otel
