// The metrics SDK: meter providers, meters, synchronous gauges and counters,
// and the process-wide provider.
//
// A MeterProvider hands out meters by name; a meter creates gauges and
// counters; a gauge keeps the last value recorded per attribute set
// (cumulative: a set stays until it is removed); a counter keeps the sum of
// what was added per attribute set since the process started (exported as
// a monotonic cumulative OTLP Sum whose start time is the process start). The provider's reader (if any) collects every
// instrument of every meter on its own thread and exports the snapshot.
//
// The process-wide provider: `GetMeter` works at any time, also during static
// initialisation, before any SDK provider exists. Meters obtained that way
// are handed to the provider installed later by `SetMeterProvider`, so their
// instruments are collected and exported by it from then on.
//
// Ownership: handles (Meter, Float64Gauge, Int64Gauge, Int64Counter, HeldPoint) share
// ownership of their state; an instrument lives as long as its meter or any
// handle to it. A default-constructed handle is a no-op.
//
// Thread-safe: everything here may be called from any thread; recording and
// collection overlap freely (each instrument has its own lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/otel/attribute_set.h"
#include "platform/otel/metric_data.h"
#include "platform/otel/periodic_reader.h"

namespace vorlap::otel {

namespace internal {
struct GaugeStorage;
struct PointNode;  // one data point of an instrument
struct MeterState;
}  // namespace internal

class HeldPoint;

// The error an instrument name that breaks the OpenTelemetry name syntax is
// wrapped in: non-empty, at most 255 characters, an ASCII letter first, then
// ASCII letters, digits, "_", ".", "-" and "/".
extern const Error& ErrInvalidInstrumentName;

// Checks `name` against the instrument name syntax; the error names the rule
// broken and `Is` ErrInvalidInstrumentName.
Error ValidateInstrumentName(std::string_view name);

// A synchronous gauge of T (double or int64_t).
template <typename T>
class Gauge {
 public:
  Gauge() = default;

  // Records `value` as the current value for `attributes` (replacing the value
  // recorded before for an equal set). Never fails. Passing a set built once
  // and kept by the caller avoids any allocation once the set is known.
  void Record(T value, const AttributeSet& attributes) const;
  void Record(T value, std::initializer_list<Attribute> attributes) const { Record(value, AttributeSet(attributes)); }

  // Removes the data point of `attributes`: later collections no longer carry
  // it (until it is recorded again). Returns whether it was removed; a point
  // held by a HeldPoint is not removed (its holders decide).
  bool Remove(const AttributeSet& attributes) const;

  // The instrument's name as first created; empty for a no-op handle.
  std::string_view name() const;
  explicit operator bool() const { return storage_ != nullptr; }
  // Two handles are equal when they feed the same instrument.
  friend bool operator==(const Gauge& a, const Gauge& b) { return a.storage_ == b.storage_; }

 private:
  friend struct internal::MeterState;
  friend class HeldPoint;
  explicit Gauge(std::shared_ptr<internal::GaugeStorage> s) : storage_(std::move(s)) {}
  std::shared_ptr<internal::GaugeStorage> storage_;
};

using Float64Gauge = Gauge<double>;
using Int64Gauge = Gauge<int64_t>;

// One holder's data point on a gauge, for a recorder that keeps exactly one
// point per measured thing for the thing's life and moves it when the thing's
// attributes change.
//
// Holders whose attributes are equal share one point, so one data point is
// exported for them; a point disappears when its last holder moves away or is
// released, and stays while any holder is on it. Moving to a new value of the
// open attribute (AttributeSet::WithOpenValue) rewrites the point's key in
// place when no other holder shares the point: in steady state recording
// allocates nothing.
//
// Move-only. A HeldPoint is used by one thread at a time; the gauge behind it
// is safe to collect from other threads meanwhile.
class HeldPoint {
 public:
  HeldPoint() = default;
  ~HeldPoint() { Release(); }
  HeldPoint(HeldPoint&& other) noexcept;
  HeldPoint& operator=(HeldPoint&& other) noexcept;
  HeldPoint(const HeldPoint&) = delete;
  HeldPoint& operator=(const HeldPoint&) = delete;

  // Holds the point of `attributes` on `gauge` (releasing any earlier hold)
  // and records `value` on it. A no-op gauge holds nothing.
  void Bind(const Float64Gauge& gauge, const AttributeSet& attributes, double value);
  void Bind(const Int64Gauge& gauge, const AttributeSet& attributes, int64_t value);

  // Records `value` on the held point (same attributes).
  void Record(double value);
  void Record(int64_t value);

  // Moves the hold to the point whose attributes are the held ones with the
  // open attribute's value set to `open_value`, and records `value` there.
  // The held attributes must have been made by AttributeSet::WithOpenValue.
  void Move(std::string_view open_value, double value);
  void Move(std::string_view open_value, int64_t value);

  // Gives the point up (it disappears if this was its last holder).
  void Release();

  bool held() const { return point_ != nullptr; }
  // The held point's attributes; empty when nothing is held. Valid until the
  // next call on this object.
  const AttributeSet& attributes() const;

 private:
  void BindStorage(const std::shared_ptr<internal::GaugeStorage>& storage, const AttributeSet& attributes,
                   double d, int64_t i);
  void Update(const std::string_view* open_value, double d, int64_t i);

  std::shared_ptr<internal::GaugeStorage> storage_;
  internal::PointNode* point_ = nullptr;  // a point of storage_
};

// A synchronous monotonic counter of int64_t.
class Int64Counter {
 public:
  Int64Counter() = default;

  // Adds `value` to the sum kept for `attributes` (a set first seen starts at
  // zero). A negative value is ignored: the sum never goes down. Never fails.
  void Add(int64_t value, const AttributeSet& attributes) const;
  void Add(int64_t value, std::initializer_list<Attribute> attributes) const { Add(value, AttributeSet(attributes)); }

  // The instrument's name as first created; empty for a no-op handle.
  std::string_view name() const;
  explicit operator bool() const { return storage_ != nullptr; }
  friend bool operator==(const Int64Counter& a, const Int64Counter& b) { return a.storage_ == b.storage_; }

 private:
  friend struct internal::MeterState;
  explicit Int64Counter(std::shared_ptr<internal::GaugeStorage> s) : storage_(std::move(s)) {}
  std::shared_ptr<internal::GaugeStorage> storage_;
};

// When the process started (as near as the library can tell: when its
// static objects were made), in nanoseconds since the Unix epoch. The start
// time of every counter's points.
uint64_t ProcessStartUnixNano();

class Meter {
 public:
  // A no-op meter: its instruments are no-op handles.
  Meter() = default;

  // Creates (or returns) the gauge named `name`. Asking again for the same
  // name (in any letter case) and value type returns the same instrument, so
  // one name is one stream; the same name with another value type is a
  // separate instrument. Error: the name breaks the instrument name syntax
  // (see ErrInvalidInstrumentName).
  Result<Float64Gauge> CreateFloat64Gauge(std::string_view name, std::string_view description,
                                          std::string_view unit = {}) const;
  Result<Int64Gauge> CreateInt64Gauge(std::string_view name, std::string_view description,
                                      std::string_view unit = {}) const;
  // Creates (or returns) the counter named `name`, by the same rules; a
  // counter and a gauge of one name are separate instruments.
  Result<Int64Counter> CreateInt64Counter(std::string_view name, std::string_view description,
                                          std::string_view unit = {}) const;

  // The instrumentation scope name; empty for a no-op meter.
  std::string_view name() const;

 private:
  friend class MeterProvider;
  friend Meter GetMeter(std::string_view, std::string_view, std::string_view);
  explicit Meter(std::shared_ptr<internal::MeterState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::MeterState> state_;
};

class MeterProvider {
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
  ResourceMetrics Collect() const;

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

  const Resource resource_;
  mutable std::mutex mu_;  // guards meters_
  std::vector<std::shared_ptr<internal::MeterState>> meters_;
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
