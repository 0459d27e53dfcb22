#include "vandrel/window.h"

#include <algorithm>
#include <cmath>

#include "platform/log/logger.h"

namespace vorlap::vandrel {

namespace detail {
void LogExpired(const TimePoint& wall) {
  VLOG_TRACE().Msgf("Removing expired value measured at {}", wall.String());
}
}  // namespace detail

namespace {

// Ascending, with NaN before every number: a strict weak order even when NaN
// is present (plain < is not, and sorting with it is undefined).
void SortAscending(std::vector<double>& v) {
  std::sort(v.begin(), v.end(), [](double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); });
}

// Position `p` counted from 1.
double At(const std::vector<double>& v, std::size_t p) { return v[p - 1]; }

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

double Median(std::vector<double> v) {
  SortAscending(v);
  const std::size_t n = v.size();
  if (n % 2 == 1) return At(v, (n + 1) / 2);
  return (At(v, n / 2) + At(v, n / 2 + 1)) / 2;
}

double Percentile95(std::vector<double> v) {
  if (v.size() == 1) return v[0];
  SortAscending(v);
  const double k = (95.0 / 100.0) * static_cast<double>(v.size());
  const double whole = std::floor(k);
  const auto p = static_cast<std::size_t>(whole);
  if (k == whole) return At(v, p);
  if (p >= v.size()) return v.back();  // only when 0.95 * n rounds up to n
  return (At(v, p) + At(v, p + 1)) / 2;
}

double Max(const std::vector<double>& v) {
  double m = v[0];
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] > m) m = v[i];
  }
  return m;
}

}  // namespace

double aggregate(Aggregate a, std::vector<double> values) {
  if (values.empty()) return 0;
  switch (a) {
    case AggregateAvg:
      return Mean(values);
    case AggregateMedian:
      return Median(std::move(values));
    case AggregateP95:
      return Percentile95(std::move(values));
    case AggregateMax:
      return Max(values);
    case AggregateCount:
      return static_cast<double>(values.size());
  }
  return 0;
}

}  // namespace vorlap::vandrel
