// StatsMetric: a windowed metric that counts successes and failures and
// writes one line "item0 item1 total ok nok" over the entries still inside
// the window (a line of its own, outside the reading grammar).
//
// Ownership: created only by the store's Stats, shared.
// Thread-safety: every operation may run on any thread. One mutex per list;
// operations that need both take the success list's first.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"
#include "vandrel/clock.h"
#include "vandrel/interfaces.h"

namespace vorlap::vandrel {

class StatsMetric final : public Identifiable, public Marshaler {
  struct PassKey {};

 public:
  // Use newStats.
  StatsMetric(PassKey, std::string_view item0, std::string_view item1, std::chrono::nanoseconds interval,
              const Clocks& clocks);

  // A statistics metric for the items [item0, item1] (no name check; item1
  // may be empty). `clocks` must outlive the metric.
  static std::shared_ptr<StatsMetric> newStats(std::string_view item0, std::string_view item1,
                                               std::chrono::nanoseconds interval,
                                               const Clocks& clocks = SystemClocks());

  MetricType GetMetricType() const override { return MetricStats; }
  // Always both items, even an empty second one.
  std::vector<std::string> GetIdentifier() const override { return {items_[0], items_[1]}; }
  // The items joined by one space.
  std::string GetTitle() const override;
  std::string_view GetName() const override { return items_[0]; }
  std::string_view GetSubtitle() const override { return items_[1]; }
  std::chrono::nanoseconds GetInterval() const { return interval_; }

  void IncrementOK();
  void IncrementNOK();
  // Entry counts; these do not drop expired entries (MarshalLines does).
  std::size_t GetValueOK() const;
  std::size_t GetValueNOK() const;
  std::size_t GetValueTotal() const;

  // No line while both lists are empty. Otherwise drops the expired entries
  // and writes "item0 item1 total ok nok" counted after the drop, so the
  // window's passing is reported once as "... 0 0 0".
  std::vector<std::string> MarshalLines() const override;

 private:
  const std::array<std::string, 2> items_;
  const std::chrono::nanoseconds interval_;
  const Clocks& clocks_;

  mutable Mutex ok_mu_ VORLAP_ACQUIRED_BEFORE(nok_mu_);
  mutable std::vector<TimeValue<NoValue>> ok_ VORLAP_GUARDED_BY(ok_mu_);
  mutable Mutex nok_mu_;
  mutable std::vector<TimeValue<NoValue>> nok_ VORLAP_GUARDED_BY(nok_mu_);
};

}  // namespace vorlap::vandrel
