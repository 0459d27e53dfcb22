/*
 * Records the time of each success and failure in two lists, each under its own mutex, and turns
 * them into one text line on request. Increments only append; expired entries leave the lists only
 * when a line is written, so the counts can include entries older than the window.
 */
#include "vandrel/stats_metric.h"

#include <fmt/format.h>

#include "vandrel/window.h"

namespace vorlap::vandrel {

StatsMetric::StatsMetric(PassKey, std::string_view item0, std::string_view item1,
                         std::chrono::nanoseconds interval, const Clocks& clocks)
    : items_{std::string(item0), std::string(item1)}, interval_(interval), clocks_(clocks) {}

std::shared_ptr<StatsMetric> StatsMetric::newStats(std::string_view item0, std::string_view item1,
                                                   std::chrono::nanoseconds interval,
                                                   const Clocks& clocks) {
  return std::make_shared<StatsMetric>(PassKey{}, item0, item1, interval, clocks);
}

std::string StatsMetric::GetTitle() const { return items_[0] + " " + items_[1]; }

void StatsMetric::IncrementOK() {
  // The clock is read before locking, so the lock covers only the append.
  const ClockReading now = ReadClocks(clocks_);
  MutexLock lock(ok_mu_);
  ok_.push_back({now, {}});
}

void StatsMetric::IncrementNOK() {
  const ClockReading now = ReadClocks(clocks_);
  MutexLock lock(nok_mu_);
  nok_.push_back({now, {}});
}

std::size_t StatsMetric::GetValueOK() const {
  MutexLock lock(ok_mu_);
  return ok_.size();
}

std::size_t StatsMetric::GetValueNOK() const {
  MutexLock lock(nok_mu_);
  return nok_.size();
}

std::size_t StatsMetric::GetValueTotal() const {
  // Both locks are held for the sum, so no increment falls between reading the two sizes.
  MutexLock ok_lock(ok_mu_);
  MutexLock nok_lock(nok_mu_);
  return ok_.size() + nok_.size();
}

std::vector<std::string> StatsMetric::MarshalLines() const {
  const ClockReading now = ReadClocks(clocks_);
  MutexLock ok_lock(ok_mu_);
  MutexLock nok_lock(nok_mu_);
  // Tested before the expiry, so entries that have just run out still give a line: two old
  // successes are written as 0 0 0, and the next call, with nothing added since, returns no line.
  if (ok_.empty() && nok_.empty()) return {};
  removeExpiredValues(ok_, interval_, now);
  removeExpiredValues(nok_, interval_, now);
  return {fmt::format("{} {} {} {} {}", items_[0], items_[1], ok_.size() + nok_.size(), ok_.size(), nok_.size())};
}

}  // namespace vorlap::vandrel
