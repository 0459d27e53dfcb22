/*
 * Forwards calls on instrument and meter handles to the shared state behind them. Recording,
 * adding and removing take the instrument's lock and then look up the point by its attributes;
 * creation is passed on to the meter state. A handle without state does nothing: writes return at
 * once, Remove gives false, names are empty.
 */
#include "platform/otel/meter.h"

#include <type_traits>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/otel/instrument_storage.h"
#include "platform/otel/meter_state.h"

namespace vorlap::otel {

namespace {

// Made while the library's static objects are made, before main.
const uint64_t process_start_unix_nano = static_cast<uint64_t>(SystemClocks().WallNanos());

}  // namespace

uint64_t ProcessStartUnixNano() {
  // Zero only when asked during static initialisation, before it was set.
  return process_start_unix_nano != 0 ? process_start_unix_nano : static_cast<uint64_t>(SystemClocks().WallNanos());
}

template <typename T>
void Gauge<T>::Record(T value, const AttributeSet& attributes) const {
  if (!storage_) return;
  SpinLock lock(storage_->mu());
  internal::PointNode& v = storage_->points.FindOrAdd(attributes);
  if constexpr (std::is_same_v<T, double>) {
    v.Set(ValueType::kDouble, value, 0);
  } else {
    // T decides at compile time which of the two value arguments carries the reading; the other is
    // passed as zero.
    v.Set(ValueType::kInt64, 0, value);
  }
}

template <typename T>
bool Gauge<T>::Remove(const AttributeSet& attributes) const {
  if (!storage_) return false;
  SpinLock lock(storage_->mu());
  internal::PointNode* p = storage_->points.Find(attributes);
  // False covers both an absent point and one that still has holders, so the caller cannot tell
  // the two apart.
  if (p == nullptr || p->holders > 0) return false;
  storage_->points.Erase(p);
  return true;
}

template <typename T>
std::string_view Gauge<T>::name() const {
  return storage_ ? storage_->name() : std::string_view();
}

// The member templates are defined in this source file, so a Gauge of another T would not link
// without a line here.
template class Gauge<double>;
template class Gauge<int64_t>;

void Int64Counter::Add(int64_t value, const AttributeSet& attributes) const {
  if (!storage_ || value < 0) return;
  SpinLock lock(storage_->mu());
  internal::PointNode& p = storage_->points.FindOrAdd(attributes);
  // Reading the old sum and writing the new one happen under one lock, so no concurrent Add is
  // lost: 3 and then 4 give 7.
  p.Set(ValueType::kInt64, 0, p.i() + value);
}

std::string_view Int64Counter::name() const { return storage_ ? storage_->name() : std::string_view(); }

Result<Float64Gauge> Meter::CreateFloat64Gauge(std::string_view name, std::string_view description,
                                               std::string_view unit) const {
  // Without state the name is not checked, so even a malformed one gives an empty handle and no
  // error.
  if (!state_) return Float64Gauge();
  return state_->MakeGauge<double>(name, description, unit);
}

Result<Int64Gauge> Meter::CreateInt64Gauge(std::string_view name, std::string_view description,
                                           std::string_view unit) const {
  if (!state_) return Int64Gauge();
  return state_->MakeGauge<int64_t>(name, description, unit);
}

Result<Int64Counter> Meter::CreateInt64Counter(std::string_view name, std::string_view description,
                                               std::string_view unit) const {
  if (!state_) return Int64Counter();
  return state_->MakeCounter(name, description, unit);
}

std::string_view Meter::name() const { return state_ ? std::string_view(state_->scope.name) : std::string_view(); }

}  // namespace vorlap::otel
