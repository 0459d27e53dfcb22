// MeterProvider: hands out meters by name and collects their instruments
// for its reader; and the process-wide provider.
//
// The provider's reader (if any) collects every instrument of every meter on
// its own thread and exports it, encoded straight from the instruments.
//
// The process-wide provider: `GetMeter` works at any time, also during static
// initialisation, before any SDK provider exists. Meters obtained that way
// are handed to the provider installed later by `SetMeterProvider`, so their
// instruments are collected and exported by it from then on. Code that is
// handed a provider or a meter uses that one; the process-wide functions are
// for meters taken before anything could be handed in.
//
// Ownership: the provider owns its reader and shares its meters with their
// handles. Thread-safe: everything here may be called from any thread.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/otel/held_point.h"
#include "platform/otel/instrument_name.h"
#include "platform/otel/meter.h"
#include "platform/otel/metric_data.h"
#include "platform/otel/metric_exporter.h"
#include "platform/otel/otlp_encoding.h"
#include "platform/otel/periodic_reader.h"

namespace vorlap::otel {

class MeterProvider final : public CollectionSource {
 public:
  // `reader` may be null (collection only by Collect()). The provider owns the
  // reader and starts feeding it at once.
  MeterProvider(Resource resource, std::unique_ptr<PeriodicReader> reader);
  // Shuts the provider down if Shutdown was not called.
  ~MeterProvider();
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;

  // The meter with this scope (the same meter for the same name, version and
  // schema URL).
  Meter GetMeter(std::string_view name, std::string_view version = {}, std::string_view schema_url = {});

  // A snapshot of every instrument that has at least one data point, taken at
  // the current time. Meters without such instruments are left out.
  // `now` (nanoseconds since the Unix epoch) stamps the points; 0 = the
  // current time.
  ResourceMetrics Collect(uint64_t now = 0) const;

  // The same collection, encoded straight from the instruments (each read
  // under its lock) into requests of at most `max_bytes`, handed to `each`
  // one by one: the bytes EncodeExportRequests makes of Collect(now),
  // without its copy of every point. `now` as for Collect.
  void EncodeRequestsAt(uint64_t now, size_t max_bytes, const RequestSink& each) const;
  // The reader's source: EncodeRequestsAt the current time.
  void EncodeRequests(size_t max_bytes, const RequestSink& each) const override {
    EncodeRequestsAt(0, max_bytes, each);
  }
  ResourceMetrics Snapshot() const override { return Collect(); }

  // Collects and exports now (waits for an export in progress first).
  Error ForceFlush(std::stop_token cancel = {});

  // Stops the reader's schedule, collects and exports one last time and shuts
  // the exporter down; returns the first error. Bounded by the reader's export
  // timeout; `cancel` cuts the final export short. A second call returns an
  // error and does nothing.
  Error Shutdown(std::stop_token cancel = {});

  const Resource& resource() const { return resource_; }

 private:
  friend void SetMeterProvider(std::shared_ptr<MeterProvider>);
  friend Meter GetMeter(std::string_view, std::string_view, std::string_view);
  void Adopt(const std::shared_ptr<internal::MeterState>& meter);
  std::vector<std::shared_ptr<internal::MeterState>> Meters() const;

  const Resource resource_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<internal::MeterState>> meters_ VORLAP_GUARDED_BY(mu_);
  std::unique_ptr<PeriodicReader> reader_;
};

// The meter `name` from the process-wide provider. Safe at static
// initialisation time; the meter is served by whatever provider is installed
// now or later.
Meter GetMeter(std::string_view name, std::string_view version = {}, std::string_view schema_url = {});

// Installs `provider` as the process-wide provider: every meter obtained from
// GetMeter, before or after, is collected by it. The provider is kept alive
// until another one is installed (or for the life of the process).
void SetMeterProvider(std::shared_ptr<MeterProvider> provider);

// The installed process-wide provider, or null.
std::shared_ptr<MeterProvider> GetMeterProvider();

}  // namespace vorlap::otel
