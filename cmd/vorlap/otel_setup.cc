/*
 * Turns an endpoint URL, a read interval and buffer settings into a running metric pipeline. The
 * steps that can be refused (interval, options, exporter) come first in setupOTelMeter; the queue,
 * reader and provider are built after them, each taking the previous part by move. Values needed
 * later are therefore copied out before the part holding them is given away. The process-wide
 * provider is set last, when no error return is left.
 */
#include "cmd/vorlap/otel_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/config.h"
#include "platform/base/duration.h"
#include "platform/log/logger.h"
#include "platform/otel/error_report.h"
#include "platform/otel/export_queue.h"
#include "platform/otel/meter_provider.h"
#include "platform/otel/otlp_grpc_exporter.h"
#include "platform/otel/periodic_reader.h"
#include "platform/otel/resource.h"

namespace vorlap {

// Both sources are applied even when the first one fails, so a bad variable and a bad URL are
// reported together in one joined error.
Result<otel::OtlpExporterOptions> otelExporterOptions(std::string_view url, const otel::EnvLookup& env) {
  otel::OtlpExporterOptions options;
  std::vector<Error> errors;
  if (Error err = otel::ApplyOtlpEnvironment(options, env)) errors.push_back(std::move(err));
  otel::WithInsecure(options);
  if (Error err = otel::WithEndpointUrl(options, url)) errors.push_back(std::move(err));
  if (!errors.empty()) return Error::Join(errors);
  return options;
}

Error checkExportInterval(std::chrono::nanoseconds readInterval) {
  // read_interval itself is checked with the configuration; the variable
  // (milliseconds) obeys the same minimum.
  if (readInterval > std::chrono::nanoseconds::zero()) return Error();
  // The interval is left unset on purpose, so that EffectiveInterval falls back to the variable or
  // the default.
  otel::PeriodicReaderOptions reader_options;
  if (const auto interval = otel::EffectiveInterval(reader_options); interval < internal::kMinInterval) {
    return Error(fmt::format("OTEL_METRIC_EXPORT_INTERVAL {}ms is below the minimum of {}",
                             std::chrono::duration_cast<std::chrono::milliseconds>(interval).count(),
                             FormatDuration(internal::kMinInterval)));
  }
  return Error();
}

std::chrono::nanoseconds effectiveReadInterval(std::chrono::nanoseconds readInterval) {
  otel::PeriodicReaderOptions reader_options;
  reader_options.interval = readInterval;
  return otel::EffectiveInterval(reader_options);
}

std::string displayEndpoint(const otel::OtlpExporterOptions& options) {
  return (options.insecure ? "http://" : "https://") + options.target;
}

Result<OTelShutdown> setupOTelMeter(std::stop_token /*ctx*/, std::chrono::nanoseconds readInterval,
                                    std::string_view url, const BufferSettings& buffer,
                                    otel::ExportObserver* observer,
                                    std::shared_ptr<otel::MeterProvider>* installed) {
  otel::PeriodicReaderOptions reader_options;
  reader_options.interval = readInterval;
  if (Error err = checkExportInterval(readInterval)) return err;

  Result<otel::OtlpExporterOptions> options = otelExporterOptions(url);
  if (!options) return options.error();
  // Copied now because the options are moved into the exporter below, while the queue still needs
  // both values.
  const std::chrono::nanoseconds request_timeout = options->timeout;
  const otel::RetrySettings request_retry = options->retry;
  // Without an observer the callbacks stay unset. With one they hold the bare pointer.
  if (observer != nullptr) {
    options->on_partial_success = [observer](int64_t rejected_points, std::string_view message) {
      observer->OnPartialSuccess(rejected_points, message);
    };
    options->on_wire_bytes = [observer](uint64_t bytes) { observer->OnWireBytes(bytes); };
    reader_options.on_collection = [observer] { observer->OnCollectionMade(); };
  }
  // The exporter connects lazily, at the first export: building it does not
  // wait on anything the token could cut short.
  Result<std::unique_ptr<otel::OtlpGrpcExporter>> exporter = otel::OtlpGrpcExporter::Create(std::move(*options));
  if (!exporter) return exporter.error();

  otel::ExportQueueOptions queue_options;
  queue_options.directory = buffer.directory;
  queue_options.opened_directory = buffer.opened;
  // The shift turns mebibytes into bytes: 5 becomes 5242880. Testing for a positive value first
  // keeps a negative one from turning into a huge unsigned cap.
  if (buffer.max_size_in_mb > 0) queue_options.max_disk_bytes = static_cast<uint64_t>(buffer.max_size_in_mb) << 20;
  if (buffer.max_age > std::chrono::nanoseconds::zero()) queue_options.max_age = buffer.max_age;
  // Read before reader_options is moved into the reader; the same calculation as
  // effectiveReadInterval, so the two agree.
  queue_options.interval = otel::EffectiveInterval(reader_options);
  // Each request: the shorter of the exporter's timeout and the reader's
  // export timeout (OTEL_METRIC_EXPORT_TIMEOUT).
  queue_options.request_timeout = std::min(request_timeout, otel::EffectiveTimeout(reader_options));
  queue_options.request_retry = request_retry;
  queue_options.order = buffer.live_first ? otel::DeliveryOrder::kLiveFirst : otel::DeliveryOrder::kOldestFirst;
  if (buffer.max_drain_rate > 0) queue_options.max_drain_rate = static_cast<uint64_t>(buffer.max_drain_rate);
  queue_options.report_failure = [](std::string_view message) { otel::ReportError(message); };
  queue_options.warn = [](std::string_view message) { VLOG_WARN().Msg(message); };
  queue_options.info = [](std::string_view message) { VLOG_INFO().Msg(message); };
  queue_options.observer = observer;
  auto queue = std::make_unique<otel::ExportQueue>(std::move(*exporter), std::move(queue_options));

  auto reader = std::make_unique<otel::PeriodicReader>(std::move(queue), std::move(reader_options));
  auto provider = std::make_shared<otel::MeterProvider>(otel::DefaultResource(), std::move(reader));
  otel::SetMeterProvider(provider);
  if (installed != nullptr) *installed = provider;
  // The captured shared_ptr keeps the provider alive for as long as the returned operation exists.
  return OTelShutdown([provider](std::stop_token token) { return provider->Shutdown(std::move(token)); });
}

}  // namespace vorlap
