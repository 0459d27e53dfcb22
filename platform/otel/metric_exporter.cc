#include "platform/otel/metric_exporter.h"

namespace vorlap::otel {

const Error& ErrExportRetryable = *new Error("export may succeed later");

Error MetricExporter::ExportEncoded(std::string_view /*request*/, Clock::time_point /*deadline*/,
                                    std::stop_token /*cancel*/) {
  return Error("otlpmetric: this exporter does not send encoded requests");
}

}  // namespace vorlap::otel
