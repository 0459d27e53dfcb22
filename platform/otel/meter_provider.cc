/*
 * Keeps a list of meter states, one for each scope asked for, and walks a copy of it to collect or
 * encode. A second, process-wide list remembers the meters taken through the free GetMeter, and
 * the installed provider adopts them whether they were taken before or after it was set. Adopt
 * runs with the global mutex held, so the lock order is the global mutex first, then the
 * provider's.
 */
#include "platform/otel/meter_provider.h"

#include <algorithm>
#include <utility>

#include "platform/base/clock.h"
#include "platform/otel/meter_state.h"
#include "platform/otel/periodic_reader.h"

namespace vorlap::otel {

namespace {

bool SameScope(const InstrumentationScope& s, std::string_view name, std::string_view version,
               std::string_view schema_url) {
  return s.name == name && s.version == version && s.schema_url == schema_url;
}

std::shared_ptr<internal::MeterState> NewMeterState(std::string_view name, std::string_view version,
                                                    std::string_view schema_url) {
  auto m = std::make_shared<internal::MeterState>();
  m->scope = InstrumentationScope{std::string(name), std::string(version), std::string(schema_url)};
  return m;
}

}  // namespace

MeterProvider::MeterProvider(Resource resource, std::unique_ptr<PeriodicReader> reader)
    : resource_(std::move(resource)), reader_(std::move(reader)) {
  // Done in the body, when all members exist, because the reader may ask for a collection as soon
  // as it has its source.
  if (reader_) reader_->SetSource(this);
}

MeterProvider::~MeterProvider() {
  // The last collection reads this provider's meters, so it has to run before the members are
  // destroyed. The error is dropped, as a destructor cannot return it.
  if (reader_) (void)reader_->Shutdown();
}

Meter MeterProvider::GetMeter(std::string_view name, std::string_view version, std::string_view schema_url) {
  MutexLock lock(mu_);
  // Search and insertion share one lock, so two threads asking for the same scope cannot both
  // create it.
  for (const auto& m : meters_) {
    if (SameScope(m->scope, name, version, schema_url)) return Meter(m);
  }
  meters_.push_back(NewMeterState(name, version, schema_url));
  return Meter(meters_.back());
}

void MeterProvider::Adopt(const std::shared_ptr<internal::MeterState>& meter) {
  MutexLock lock(mu_);
  // Compares pointers, not scopes: adopting a state twice changes nothing, but a meter of equal
  // scope made by this provider's own GetMeter stays a separate entry.
  if (std::find(meters_.begin(), meters_.end(), meter) == meters_.end()) meters_.push_back(meter);
}

std::vector<std::shared_ptr<internal::MeterState>> MeterProvider::Meters() const {
  MutexLock lock(mu_);
  // Returns a copy, so collecting does not block GetMeter, and the states stay alive during the
  // walk.
  return meters_;
}

void MeterProvider::EncodeRequestsAt(uint64_t now, size_t max_bytes, const RequestSink& each) const {
  if (now == 0) now = static_cast<uint64_t>(SystemClocks().WallNanos());
  RequestEncoder encoder(resource_, max_bytes, each);
  std::vector<PointView> scratch;
  for (const auto& m : Meters()) m->Encode(now, encoder, scratch);
  encoder.Finish();
}

ResourceMetrics MeterProvider::Collect(uint64_t now) const {
  ResourceMetrics rm;
  rm.resource = resource_;
  // Read once before the loop, so that all points of one collection carry the same time.
  if (now == 0) now = static_cast<uint64_t>(SystemClocks().WallNanos());
  for (const auto& m : Meters()) m->Collect(now, rm.scope_metrics);
  return rm;
}

Error MeterProvider::ForceFlush(std::stop_token cancel) {
  if (!reader_) return {};
  return reader_->ForceFlush(std::move(cancel));
}

Error MeterProvider::Shutdown(std::stop_token cancel) {
  if (!reader_) return {};
  return reader_->Shutdown(std::move(cancel));
}

namespace {

// The process-wide provider and the meters handed out through it.
struct Global {
  Mutex mu;
  std::vector<std::shared_ptr<internal::MeterState>> meters VORLAP_GUARDED_BY(mu);
  std::shared_ptr<MeterProvider> provider VORLAP_GUARDED_BY(mu);
};

Global& TheGlobal() {
  // Built on first use, so static initialisers of other files may call GetMeter before this file's
  // own have run.
  static Global* g = new Global;  // never destroyed: meters may be used during exit
  return *g;
}

}  // namespace

Meter GetMeter(std::string_view name, std::string_view version, std::string_view schema_url) {
  Global& g = TheGlobal();
  MutexLock lock(g.mu);
  std::shared_ptr<internal::MeterState> state;
  for (const auto& m : g.meters) {
    if (SameScope(m->scope, name, version, schema_url)) state = m;
  }
  if (!state) {
    state = NewMeterState(name, version, schema_url);
    g.meters.push_back(state);
  }
  if (g.provider) g.provider->Adopt(state);
  return Meter(state);
}

void SetMeterProvider(std::shared_ptr<MeterProvider> provider) {
  Global& g = TheGlobal();
  MutexLock lock(g.mu);
  g.provider = std::move(provider);
  // Null uninstalls the provider; the meters stay listed and go to the next one installed.
  if (!g.provider) return;
  for (const auto& m : g.meters) g.provider->Adopt(m);
}

std::shared_ptr<MeterProvider> GetMeterProvider() {
  Global& g = TheGlobal();
  MutexLock lock(g.mu);
  return g.provider;
}

}  // namespace vorlap::otel
