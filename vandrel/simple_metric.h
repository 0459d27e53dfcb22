// SimpleMetric<T>: a single-value metric of value type T with nothing beyond
// the record's operations; GaugeMetric, StringMetric, StateMetric and
// TimestampMetric are SimpleMetric of their value types. Their constructors
// NewGauge, NewString, NewState and NewTimestamp validate the names.
//
// Ownership and thread-safety as for GenericMetric (generic_metric.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "vandrel/generic_metric.h"

namespace vorlap::vandrel {

template <typename Kind>
class MetricBlocks;

template <typename T>
class SimpleMetric final : public BuildableMetric<T, SimpleMetric<T>> {
  struct PassKey {};
  friend class MetricBlocks<SimpleMetric>;  // a Store makes its records in blocks

 public:
  // Use newSimpleMetric (or the kind constructors below).
  SimpleMetric(PassKey, std::string_view title, std::string_view subtitle, MetricType metric_type)
      : BuildableMetric<T, SimpleMetric<T>>(title, subtitle, metric_type) {}

  // A new metric, or ErrInvalidTitle when `title` (or a non-empty
  // `subtitle`) has a character outside IsValidName; nothing is created then.
  static Result<std::shared_ptr<SimpleMetric>> newSimpleMetric(std::string_view title, std::string_view subtitle,
                                                               MetricType metric_type) {
    if (Error err = CheckMetricNames(title, subtitle)) return err;
    return std::make_shared<SimpleMetric>(PassKey{}, title, subtitle, metric_type);
  }

  // Text metrics only: stores `value` reusing the held text's capacity.
  void SetValueFrom(std::string_view value)
    requires std::is_same_v<T, std::string>
  {
    SpinLock lock(this->mu());
    this->value_.assign(value);
    this->value_set_ = true;
  }

  // Text metrics only: copies the value into `out` (reusing its capacity)
  // and returns whether a value was ever set.
  bool CopyValueTo(std::string& out) const
    requires std::is_same_v<T, std::string>
  {
    SpinLock lock(this->mu());
    out.assign(this->value_);
    return this->value_set_;
  }
};

using GaugeMetric = SimpleMetric<double>;
using StringMetric = SimpleMetric<std::string>;
using StateMetric = SimpleMetric<StateValue>;
using TimestampMetric = SimpleMetric<TimePoint>;

// Two interface pointers, the names with the small fields in their tail, the
// threshold and the value (a store may hold 100,000 of them).
static_assert(sizeof(GaugeMetric) == 56);

// An empty `subtitle` makes a single metric; errors: ErrInvalidTitle.
inline Result<std::shared_ptr<GaugeMetric>> NewGauge(std::string_view title, std::string_view subtitle = {}) {
  return GaugeMetric::newSimpleMetric(title, subtitle, MetricGauge);
}
inline Result<std::shared_ptr<StringMetric>> NewString(std::string_view title, std::string_view subtitle = {}) {
  return StringMetric::newSimpleMetric(title, subtitle, MetricString);
}
inline Result<std::shared_ptr<StateMetric>> NewState(std::string_view title, std::string_view subtitle = {}) {
  return StateMetric::newSimpleMetric(title, subtitle, MetricState);
}
inline Result<std::shared_ptr<TimestampMetric>> NewTimestamp(std::string_view title,
                                                             std::string_view subtitle = {}) {
  return TimestampMetric::newSimpleMetric(title, subtitle, MetricTimestamp);
}

}  // namespace vorlap::vandrel
