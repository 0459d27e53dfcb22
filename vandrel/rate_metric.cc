#include "vandrel/rate_metric.h"

#include <atomic>

namespace vorlap::vandrel {

Result<std::shared_ptr<RateMetric>> NewRate(std::string_view title, std::string_view subtitle) {
  if (Error err = CheckMetricNames(title, subtitle)) return err;
  return std::make_shared<RateMetric>(RateMetric::PassKey{}, title, subtitle);
}

void RateMetric::IncrementBy(int64_t n) VORLAP_NO_THREAD_SAFETY_ANALYSIS {
  if (n < 0) return;
  static_assert(kAtomicValue);
  // One atomic read-modify-write: a concurrent SetValue or IncrementBy comes
  // wholly before or after it.
  std::atomic_ref<uint64_t> value(value_);
  uint64_t old = value.load(std::memory_order_relaxed);
  while (!value.compare_exchange_weak(old, addWithOverflow(old, static_cast<uint64_t>(n)),
                                      std::memory_order_relaxed)) {
  }
  StoreSet();
}

}  // namespace vorlap::vandrel
