// HistogramMetric: a windowed metric that collects numbers and writes five
// summary lines: the mean, median, 95th percentile and maximum of the values
// still inside the window, and the count of every value ever appended.
//
// Ownership: created by NewHistogram or the store's Histogram, shared.
// Thread-safety: Append, GetValues, GetCount and MarshalLines may run on any
// threads (one mutex guards the values and the count); WithUnit is unlocked
// and meant for the creating thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "vandrel/clock.h"
#include "vandrel/interfaces.h"

namespace vorlap::vandrel {

class HistogramMetric final : public CompositeMetric<double> {
  struct PassKey {};

 public:
  // Use NewHistogram.
  HistogramMetric(PassKey, std::string_view title, std::chrono::nanoseconds interval,
                  const Clocks& clocks);

  // A new, empty histogram with window `interval`, or ErrInvalidTitle when
  // `title` fails IsValidName. `clocks` must outlive the histogram.
  friend Result<std::shared_ptr<HistogramMetric>> NewHistogram(std::string_view title,
                                                               std::chrono::nanoseconds interval,
                                                               const Clocks& clocks);

  MetricType GetMetricType() const override { return MetricHistogram; }
  std::string GetTitle() const override { return title_; }
  std::vector<std::string> GetIdentifier() const override { return {title_}; }
  std::string_view GetName() const override { return title_; }
  std::string_view GetSubtitle() const override { return {}; }

  // Sets the unit only while it is NoUnit.
  HistogramMetric& WithUnit(Unit u) {
    if (unit_ == NoUnit) unit_ = u;
    return *this;
  }
  Unit GetUnit() const { return unit_; }
  std::chrono::nanoseconds GetInterval() const { return interval_; }

  // Records `value` now. Nothing expires here.
  void Append(double value) override;
  // The values inside the window, in the order appended; drops the expired.
  std::vector<double> GetValues() const override;
  // Values appended since creation (expired ones included).
  uint64_t GetCount() const;

  // 'multi,gauge[:unit] title,Avg|Median|P95|Max value' (one digit after the
  // point, 0.0 for an empty window), then 'multi,rate:/m title,Count count'.
  std::vector<std::string> MarshalLines() const override;

 private:
  const std::string title_;
  Unit unit_ = NoUnit;
  const std::chrono::nanoseconds interval_;
  const Clocks& clocks_;

  mutable Mutex mu_;
  mutable std::vector<TimeValue<double>> values_ VORLAP_GUARDED_BY(mu_);
  uint64_t count_ VORLAP_GUARDED_BY(mu_) = 0;
};

Result<std::shared_ptr<HistogramMetric>> NewHistogram(std::string_view title, std::chrono::nanoseconds interval,
                                                      const Clocks& clocks = SystemClocks());

}  // namespace vorlap::vandrel
