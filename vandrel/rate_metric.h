// RateMetric: a counter (unsigned 64-bit) with an optional unit and rate. It
// is a Metric<uint64_t> and a Counter; increments that would pass 2^64 - 1
// restart the counter at zero rather than wrap.
//
// Ownership and thread-safety as for GenericMetric (generic_metric.h):
// Increment/IncrementBy take the record's lock like SetValue.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/base/result.h"
#include "vandrel/generic_metric.h"

namespace vorlap::vandrel {

template <typename Kind>
class MetricBlocks;

// left + right; 0 when `right` is positive and the sum would exceed 2^64 - 1.
constexpr uint64_t addWithOverflow(uint64_t left, uint64_t right) {
  if (right > 0 && left > UINT64_MAX - right) return 0;
  return left + right;
}

class RateMetric final : public BuildableMetric<uint64_t, RateMetric>, public Counter {
  struct PassKey {};
  friend class MetricBlocks<RateMetric>;  // a Store makes its records in blocks

 public:
  // Use NewRate.
  RateMetric(PassKey, std::string_view title, std::string_view subtitle)
      : BuildableMetric<uint64_t, RateMetric>(title, subtitle, MetricRate) {}

  // Errors: ErrInvalidTitle (nothing is created).
  friend Result<std::shared_ptr<RateMetric>> NewRate(std::string_view title, std::string_view subtitle);

  // Sets the rate only while it is NoRate.
  RateMetric& WithRate(UnitRate r) {
    FillRate(r);
    return *this;
  }

  // IncrementBy(1).
  void Increment() override { IncrementBy(1); }
  // Adds `n` (addWithOverflow) and marks the value set; a negative `n`
  // changes nothing, not even the flag.
  void IncrementBy(int64_t n) override;
};

Result<std::shared_ptr<RateMetric>> NewRate(std::string_view title, std::string_view subtitle = {});

}  // namespace vorlap::vandrel
