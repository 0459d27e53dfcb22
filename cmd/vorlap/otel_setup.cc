#include "cmd/vorlap/otel_setup.h"

#include <memory>

#include "platform/otel/meter_provider.h"
#include "platform/otel/otlp_grpc_exporter.h"
#include "platform/otel/periodic_reader.h"
#include "platform/otel/resource.h"

namespace vorlap {

otel::OtlpExporterOptions otelExporterOptions(std::string_view url, const otel::EnvLookup& env) {
  otel::OtlpExporterOptions options;
  otel::ApplyOtlpEnvironment(options, env);
  otel::WithInsecure(options);
  otel::WithEndpointUrl(options, url);
  return options;
}

Result<OTelShutdown> setupOTelMeter(std::stop_token /*ctx*/, std::chrono::nanoseconds readInterval,
                                    std::string_view url) {
  // The exporter connects lazily, at the first export: building it does not
  // wait on anything the token could cut short.
  Result<std::unique_ptr<otel::OtlpGrpcExporter>> exporter = otel::OtlpGrpcExporter::Create(otelExporterOptions(url));
  if (!exporter) return exporter.error();

  otel::PeriodicReaderOptions reader_options;
  reader_options.interval = readInterval;
  auto reader = std::make_unique<otel::PeriodicReader>(std::move(*exporter), std::move(reader_options));
  auto provider = std::make_shared<otel::MeterProvider>(otel::DefaultResource(), std::move(reader));
  otel::SetMeterProvider(provider);
  return OTelShutdown([provider](std::stop_token token) { return provider->Shutdown(std::move(token)); });
}

}  // namespace vorlap
