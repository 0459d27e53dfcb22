/*
 * Keeps timestamped numbers for a sliding window and turns them into summary lines. Append stores
 * each value with its clock reading and raises a running count; expired values are dropped later,
 * when GetValues reads the window. MarshalLines builds short-lived gauges and one rate metric from
 * those results, so their own line writing produces the text. It takes no lock itself, because
 * GetValues and GetCount each lock mu_.
 */
#include "vandrel/histogram_metric.h"

#include "vandrel/generic_metric.h"
#include "vandrel/names.h"
#include "vandrel/rate_metric.h"
#include "vandrel/simple_metric.h"
#include "vandrel/window.h"

namespace vorlap::vandrel {

HistogramMetric::HistogramMetric(PassKey, std::string_view title, std::chrono::nanoseconds interval,
                                 const Clocks& clocks)
    : title_(title), interval_(interval), clocks_(clocks) {}

Result<std::shared_ptr<HistogramMetric>> NewHistogram(std::string_view title, std::chrono::nanoseconds interval,
                                                      const Clocks& clocks) {
  if (!IsValidName(title)) return ErrInvalidTitle;
  return std::make_shared<HistogramMetric>(HistogramMetric::PassKey{}, title, interval, clocks);
}

void HistogramMetric::Append(double value) {
  const ClockReading now = ReadClocks(clocks_);
  MutexLock lock(mu_);
  values_.push_back({now, value});
  ++count_;
}

std::vector<double> HistogramMetric::GetValues() const {
  const ClockReading now = ReadClocks(clocks_);
  MutexLock lock(mu_);
  // Trims values_ in place, which is why the member is mutable; count_ is left alone, so GetCount
  // still includes what is removed here.
  removeExpiredValues(values_, interval_, now);
  std::vector<double> out;
  out.reserve(values_.size());
  for (const auto& v : values_) out.push_back(v.Value);
  return out;
}

uint64_t HistogramMetric::GetCount() const {
  MutexLock lock(mu_);
  return count_;
}

std::vector<std::string> HistogramMetric::MarshalLines() const {
  std::vector<std::string> lines;
  // Four gauge lines plus the count line.
  lines.reserve(5);
  // The title passed IsValidName and the aggregate names are valid, so the
  // summary metrics are always created.
  for (Aggregate a : {AggregateAvg, AggregateMedian, AggregateP95, AggregateMax}) {
    auto gauge = NewGauge(title_, String(a));
    if (!gauge.ok()) continue;
    (*gauge)->WithUnit(unit_).SetValue(aggregate(a, GetValues()));
    for (auto& line : (*gauge)->MarshalLines()) lines.push_back(std::move(line));
  }
  if (auto counter = NewRate(title_, String(AggregateCount)); counter.ok()) {
    (*counter)->WithRate(defaultRate).SetValue(GetCount());
    for (auto& line : (*counter)->MarshalLines()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vorlap::vandrel
