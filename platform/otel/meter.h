// Meter: the instruments of one instrumentation scope. A meter creates
// synchronous gauges and counters by name; a gauge keeps the last value
// recorded per attribute set (cumulative: a set stays until it is removed); a
// counter keeps the sum of what was added per attribute set since the
// process started (exported as a monotonic cumulative OTLP Sum whose start
// time is the process start). Meters come from a MeterProvider
// (meter_provider.h), which collects their instruments.
//
// Ownership: handles (Meter, Float64Gauge, Int64Gauge, Int64Counter) share
// ownership of their state; an instrument lives as long as its meter or any
// handle to it. A default-constructed handle is a no-op.
//
// Thread-safe: everything here may be called from any thread; recording and
// collection overlap freely (each instrument has its own lock).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/base/result.h"
#include "platform/otel/attribute_set.h"
#include "platform/otel/instrument_name.h"

namespace vorlap::otel {

namespace internal {
struct InstrumentStorage;
struct MeterState;
}  // namespace internal

class HeldPoint;
template <typename T>
class GaugeRef;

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
  friend class GaugeRef<T>;
  explicit Gauge(std::shared_ptr<internal::InstrumentStorage> s) : storage_(std::move(s)) {}
  std::shared_ptr<internal::InstrumentStorage> storage_;
};

using Float64Gauge = Gauge<double>;
using Int64Gauge = Gauge<int64_t>;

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
  explicit Int64Counter(std::shared_ptr<internal::InstrumentStorage> s) : storage_(std::move(s)) {}
  std::shared_ptr<internal::InstrumentStorage> storage_;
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

}  // namespace vorlap::otel
