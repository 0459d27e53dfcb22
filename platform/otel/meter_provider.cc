#include "platform/otel/meter_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "platform/base/ascii.h"
#include "platform/base/time.h"
#include "platform/otel/periodic_reader.h"

namespace vorlap::otel {

const Error& ErrInvalidInstrumentName = *new Error("invalid instrument name");

namespace {

uint64_t NowUnixNano() {
  Time t = Now();
  return static_cast<uint64_t>(t.sec) * 1'000'000'000ULL + static_cast<uint64_t>(t.nsec);
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

Error InvalidName(std::string_view name, std::string_view why) {
  return Error::Wrap(ErrInvalidInstrumentName, fmt::format("%w {:?}: {}", name, why));
}

}  // namespace

Error ValidateInstrumentName(std::string_view name) {
  constexpr size_t kMaxLength = 255;
  if (name.empty()) return InvalidName(name, "must not be empty");
  if (name.size() > kMaxLength) return InvalidName(name, "must be at most 255 characters");
  if (!IsAsciiLetter(name[0])) return InvalidName(name, "must start with an ASCII letter");
  for (char c : name) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_' && c != '.' && c != '-' && c != '/') {
      return InvalidName(name, "only ASCII letters, digits, \"_\", \".\", \"-\" and \"/\" are allowed");
    }
  }
  return {};
}

namespace internal {

// One instrument's state: descriptor and the last value per attribute set.
struct GaugeStorage {
  std::string name;
  std::string description;
  std::string unit;
  ValueType value_type = ValueType::kDouble;
  uint64_t start_time_unix_nano = 0;

  struct Value {
    double d = 0;
    int64_t i = 0;
  };
  std::mutex mu;  // guards points
  std::unordered_map<AttributeSet, Value, AttributeSetHash> points;

  void Collect(uint64_t now, std::vector<MetricData>& out) {
    std::scoped_lock lock(mu);
    if (points.empty()) return;
    MetricData& m = out.emplace_back();
    m.name = name;
    m.description = description;
    m.unit = unit;
    m.kind = InstrumentKind::kGauge;
    m.value_type = value_type;
    m.start_time_unix_nano = start_time_unix_nano;
    m.time_unix_nano = now;
    m.points.reserve(points.size());
    for (const auto& [attributes, value] : points) m.points.push_back(NumberPoint{attributes, value.d, value.i});
  }
};

// One meter: its scope and its instruments, in creation order.
struct MeterState {
  InstrumentationScope scope;
  std::mutex mu;  // guards gauges and by_key
  std::vector<std::shared_ptr<GaugeStorage>> gauges;
  // Identity of an instrument: its value type and its name in lower case.
  // Services create one instrument per metric name, so this is no scan.
  std::unordered_map<std::string, std::shared_ptr<GaugeStorage>> by_key;

  Result<std::shared_ptr<GaugeStorage>> GetGauge(std::string_view name, std::string_view description,
                                                 std::string_view unit, ValueType type) {
    if (Error err = ValidateInstrumentName(name)) return err;
    std::string key(1, type == ValueType::kDouble ? 'd' : 'i');
    for (char c : name) key.push_back(AsciiToLower(c));
    std::scoped_lock lock(mu);
    if (auto it = by_key.find(key); it != by_key.end()) return it->second;
    auto g = std::make_shared<GaugeStorage>();
    g->name = std::string(name);
    g->description = std::string(description);
    g->unit = std::string(unit);
    g->value_type = type;
    g->start_time_unix_nano = NowUnixNano();
    gauges.push_back(g);
    by_key.emplace(std::move(key), g);
    return g;
  }

  template <typename T>
  Result<Gauge<T>> MakeGauge(std::string_view name, std::string_view description, std::string_view unit) {
    constexpr ValueType type = std::is_same_v<T, double> ? ValueType::kDouble : ValueType::kInt64;
    auto g = GetGauge(name, description, unit, type);
    if (!g) return g.error();
    return Gauge<T>(std::move(*g));
  }

  void Collect(uint64_t now, std::vector<ScopeMetrics>& out) {
    std::vector<std::shared_ptr<GaugeStorage>> snapshot;
    {
      std::scoped_lock lock(mu);
      snapshot = gauges;
    }
    ScopeMetrics sm;
    for (const auto& g : snapshot) g->Collect(now, sm.metrics);
    if (sm.metrics.empty()) return;
    sm.scope = scope;
    out.push_back(std::move(sm));
  }
};

}  // namespace internal

template <typename T>
void Gauge<T>::Record(T value, const AttributeSet& attributes) const {
  if (!storage_) return;
  std::scoped_lock lock(storage_->mu);
  auto& v = storage_->points[attributes];
  if constexpr (std::is_same_v<T, double>) {
    v.d = value;
  } else {
    v.i = value;
  }
}

template <typename T>
bool Gauge<T>::Remove(const AttributeSet& attributes) const {
  if (!storage_) return false;
  std::scoped_lock lock(storage_->mu);
  return storage_->points.erase(attributes) > 0;
}

template <typename T>
std::string_view Gauge<T>::name() const {
  return storage_ ? std::string_view(storage_->name) : std::string_view();
}

template class Gauge<double>;
template class Gauge<int64_t>;

Result<Float64Gauge> Meter::CreateFloat64Gauge(std::string_view name, std::string_view description,
                                               std::string_view unit) const {
  if (!state_) return Float64Gauge();
  return state_->MakeGauge<double>(name, description, unit);
}

Result<Int64Gauge> Meter::CreateInt64Gauge(std::string_view name, std::string_view description,
                                           std::string_view unit) const {
  if (!state_) return Int64Gauge();
  return state_->MakeGauge<int64_t>(name, description, unit);
}

std::string_view Meter::name() const { return state_ ? std::string_view(state_->scope.name) : std::string_view(); }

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
  if (reader_) reader_->SetProducer([this] { return Collect(); });
}

MeterProvider::~MeterProvider() {
  if (reader_) (void)reader_->Shutdown();
}

Meter MeterProvider::GetMeter(std::string_view name, std::string_view version, std::string_view schema_url) {
  std::scoped_lock lock(mu_);
  for (const auto& m : meters_) {
    if (SameScope(m->scope, name, version, schema_url)) return Meter(m);
  }
  meters_.push_back(NewMeterState(name, version, schema_url));
  return Meter(meters_.back());
}

void MeterProvider::Adopt(const std::shared_ptr<internal::MeterState>& meter) {
  std::scoped_lock lock(mu_);
  if (std::find(meters_.begin(), meters_.end(), meter) == meters_.end()) meters_.push_back(meter);
}

ResourceMetrics MeterProvider::Collect() const {
  std::vector<std::shared_ptr<internal::MeterState>> meters;
  {
    std::scoped_lock lock(mu_);
    meters = meters_;
  }
  ResourceMetrics rm;
  rm.resource = resource_;
  const uint64_t now = NowUnixNano();
  for (const auto& m : meters) m->Collect(now, rm.scope_metrics);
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
  std::mutex mu;  // guards everything below
  std::vector<std::shared_ptr<internal::MeterState>> meters;
  std::shared_ptr<MeterProvider> provider;
};

Global& TheGlobal() {
  static Global* g = new Global;  // never destroyed: meters may be used during exit
  return *g;
}

}  // namespace

Meter GetMeter(std::string_view name, std::string_view version, std::string_view schema_url) {
  Global& g = TheGlobal();
  std::scoped_lock lock(g.mu);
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
  std::scoped_lock lock(g.mu);
  g.provider = std::move(provider);
  if (!g.provider) return;
  for (const auto& m : g.meters) g.provider->Adopt(m);
}

std::shared_ptr<MeterProvider> GetMeterProvider() {
  Global& g = TheGlobal();
  std::scoped_lock lock(g.mu);
  return g.provider;
}

}  // namespace vorlap::otel
