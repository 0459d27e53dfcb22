// The service's metric export pipeline: an OTLP/gRPC exporter aimed at the
// configured collector, the delivery queue in front of it (collections wait
// in memory while they are sent, in the buffer directory while delivery is
// behind or failing; a sender thread of its own delivers them), a periodic
// reader on the read interval that only collects and queues, and a meter
// provider.
//
// Ownership: the provider owns the reader, which owns the queue, which owns
// the exporter. The provider itself is shared by three holders, none of
// which ever destroys it before the process ends: the caller (`provider`,
// from which main hands meters to the scraper and the self metrics), the
// returned shutdown operation, and the process-wide slot of
// otel::SetMeterProvider, where the metrics API expects a provider (only
// code that takes its meter from otel::GetMeter, tests among it, reaches it
// there). The reader points back at the provider as its collection source
// until the provider's Shutdown.
//
// Called once at start-up; the returned operation is called once, last, at
// shutdown. Not thread-safe (start-up and shutdown run on the main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/otel/environment.h"
#include "platform/otel/export_queue.h"
#include "platform/otel/meter_provider.h"
#include "platform/otel/otlp_exporter_options.h"

namespace vorlap {

// Shuts the meter provider down: stops the reader, exports once more, shuts
// the exporter down; returns the first error. Bounded by the reader's export
// timeout (30 s by default); a stopped `token` cuts the final export short.
using OTelShutdown = std::function<Error(std::stop_token token)>;

// The store-and-forward buffer's settings (the service's "buffer" keys), as
// configured. A value that is not positive keeps the queue's default: the
// defaults are decided in one place, otel::ExportQueueOptions.
struct BufferSettings {
  std::string directory;                // empty: memory only
  int64_t max_size_in_mb = 0;           // cap on the directory
  std::chrono::nanoseconds max_age{0};  // collections that waited longer are dropped
  bool live_first = false;              // the newest collection first, then the backlog oldest first
  int64_t max_drain_rate = 0;           // bytes per second for the catch-up; <= 0: no limit
  // `directory` as opened and locked at start-up; not owned, outlives the
  // pipeline. Null: the queue opens the directory itself.
  otel::BufferDirectory* opened = nullptr;
};

// The period the reader runs on: `readInterval` when positive, else the
// reader's own default (OTEL_METRIC_EXPORT_INTERVAL or 60 s).
std::chrono::nanoseconds effectiveReadInterval(std::chrono::nanoseconds readInterval);

// Builds and installs the pipeline. `ctx` would bound the exporter's
// creation, which never blocks (the connection is made at the first export).
// `readInterval` <= 0 keeps the reader's default (OTEL_METRIC_EXPORT_INTERVAL
// or 60 s). `url` is the collector endpoint: see otelExporterOptions. The
// queue's warnings and notices go to the service's log. Error: the options are
// refused (see there), the interval taken from OTEL_METRIC_EXPORT_INTERVAL is
// below the service's minimum, or the exporter cannot be built; nothing is
// installed then.
//
// `observer` (optional, not owned, must outlive the pipeline) is told of each
// export (otel::ExportObserver). `provider` (optional) receives the provider
// installed, so that the caller hands its meters to what it builds instead
// of reaching them through the process-wide provider.
Result<OTelShutdown> setupOTelMeter(std::stop_token ctx, std::chrono::nanoseconds readInterval, std::string_view url,
                                    const BufferSettings& buffer = {}, otel::ExportObserver* observer = nullptr,
                                    std::shared_ptr<otel::MeterProvider>* provider = nullptr);

// The check setupOTelMeter makes of the export interval: when
// `readInterval` <= 0 the interval comes from OTEL_METRIC_EXPORT_INTERVAL (or
// the reader's default), which must not be below internal::kMinInterval.
// Error: names the variable, its value and the minimum.
[[nodiscard]] Error checkExportInterval(std::chrono::nanoseconds readInterval);

// The collector's address for people: "<scheme>://<host:port>" ("http" when
// plaintext, else "https"). Never userinfo, path, query or header values, so
// it may be shown and logged.
std::string displayEndpoint(const otel::OtlpExporterOptions& options);

// The exporter settings setupOTelMeter uses: the defaults, then the
// OTEL_EXPORTER_OTLP_* variables from `env`, then plaintext, then the
// endpoint `url`. Error (joined): `url` or the endpoint variable does not
// parse, or a header would be refused (see ApplyOtlpEnvironment); no text
// holds a header value or an endpoint's userinfo, query or fragment.
Result<otel::OtlpExporterOptions> otelExporterOptions(std::string_view url,
                                                      const otel::EnvLookup& env = otel::ProcessEnv);

}  // namespace vorlap
