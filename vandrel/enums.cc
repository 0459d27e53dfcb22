/*
 * Converts the enumerations to text and back using the header's tables, where a value is the index
 * of its name. Printing indexes the table directly and parsing scans it from the front. Both end
 * in a fallback rather than an error, so a caller cannot tell an unknown text from one that names
 * the fallback.
 */
#include "vandrel/enums.h"

#include <cstddef>

namespace vorlap::vandrel {

namespace {

// The entry of `table` for `v`, or `fallback` outside the table.
template <typename E, std::size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& table, E v, std::string_view fallback) {
  const auto i = static_cast<int64_t>(v);
  // The underlying type is signed, so both ends are checked: for UnitRate, -1 and 4 both give the
  // fallback.
  if (i < 0 || static_cast<std::size_t>(i) >= N) return fallback;
  return table[static_cast<std::size_t>(i)];
}

template <typename E, std::size_t N>
E Parse(const std::array<std::string_view, N>& table, std::string_view s, E fallback) {
  // Table order must match enumerator order: "kB" is found at index 4, which is UnitKilobyte.
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == s) return static_cast<E>(i);
  }
  return fallback;
}

}  // namespace

std::string_view String(MetricType v) { return Lookup(metricTypeStrings, v, "MetricType(?)"); }
std::string_view String(Unit v) { return Lookup(unitStrings, v, "Unit(?)"); }
std::string_view String(UnitRate v) { return Lookup(unitRateStrings, v, "UnitRate(?)"); }
std::string_view String(StateValue v) { return Lookup(stateValueStrings, v, "StateValue(?)"); }
std::string_view String(Aggregate v) { return Lookup(aggregateStrings, v, "Aggregate(?)"); }

std::chrono::nanoseconds Duration(UnitRate v) {
  const auto i = static_cast<int64_t>(v);
  if (i < 0 || static_cast<std::size_t>(i) >= unitRateDurations.size()) return std::chrono::minutes(1);
  return unitRateDurations[static_cast<std::size_t>(i)];
}

MetricType ParseMetricType(std::string_view s) { return Parse(metricTypeStrings, s, MetricUnknown); }
Unit ParseUnit(std::string_view s) { return Parse(unitStrings, s, NoUnit); }
UnitRate ParseRate(std::string_view s) { return Parse(unitRateStrings, s, NoRate); }
StateValue ParseState(std::string_view s) { return Parse(stateValueStrings, s, StateCritical); }

}  // namespace vorlap::vandrel
