/*
 * Creates counters only once their names pass the check, and adds to them under the record's lock.
 */
#include "vandrel/rate_metric.h"

namespace vorlap::vandrel {

Result<std::shared_ptr<RateMetric>> NewRate(std::string_view title, std::string_view subtitle) {
  if (Error err = CheckMetricNames(title, subtitle)) return err;
  return std::make_shared<RateMetric>(RateMetric::PassKey{}, title, subtitle);
}

void RateMetric::IncrementBy(int64_t n) {
  // Must come before the cast, which would turn -1 into 2^64 - 1.
  if (n < 0) return;
  SpinLock lock(mu());
  value_ = addWithOverflow(value_, static_cast<uint64_t>(n));
  value_set_ = true;
}

}  // namespace vorlap::vandrel
