// The five small enumerations that classify a metric: its kind (MetricType),
// the unit of its value (Unit), the time base of a counter (UnitRate), the
// value of a state metric (StateValue) and the statistic a histogram reports
// (Aggregate), with their constant name tables and parse functions.
//
// The names are part of the metric line format and, for the kinds, of the
// exported attributes, so they are fixed here letter for letter. The
// constants are reachable as `vandrel::MetricGauge` as well as
// `vandrel::MetricType::MetricGauge` (`using enum`).
//
// Thread-safe: everything here is constant.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace vorlap::vandrel {

enum class MetricType : int64_t {
  MetricUnknown = 0,
  MetricGauge = 1,
  MetricRate = 2,
  MetricString = 3,
  MetricState = 4,
  MetricTimestamp = 5,
  MetricHistogram = 6,
  MetricStats = 7,
};
using enum MetricType;

enum class Unit : int64_t {
  NoUnit = 0,
  UnitBit = 1,
  UnitByte = 2,
  UnitKilobit = 3,
  UnitKilobyte = 4,
  UnitMegabit = 5,
  UnitMegabyte = 6,
  UnitGigabit = 7,
  UnitGigabyte = 8,
  UnitSeconds = 9,
  UnitMilliseconds = 10,
  UnitMinutes = 11,
};
using enum Unit;

enum class UnitRate : int64_t {
  NoRate = 0,
  RatePerSecond = 1,
  RatePerMinute = 2,
  RatePerHour = 3,
};
using enum UnitRate;

// The rate a histogram's count line carries.
inline constexpr UnitRate defaultRate = RatePerMinute;

// There is no "unknown" state: text naming no state reads as StateCritical.
enum class StateValue : int64_t {
  StateTrue = 0,
  StateOK = 1,
  StateGood = 2,
  StateOnline = 3,
  StateHealthy = 4,
  StateWarning = 5,
  StateCritical = 6,
  StateApplicationStarted = 7,
  StateApplicationRunning = 8,
  StateApplicationStopped = 9,
};
using enum StateValue;

enum class Aggregate : int64_t {
  AggregateAvg = 0,
  AggregateMedian = 1,
  AggregateP95 = 2,
  AggregateMax = 3,
  AggregateCount = 4,
};
using enum Aggregate;

// Name tables, indexed by value.
inline constexpr std::array<std::string_view, 8> metricTypeStrings = {
    "unknown", "gauge", "rate", "string", "state", "timestamp", "histogram", "stats"};
inline constexpr std::array<std::string_view, 12> unitStrings = {"",  "b",  "B",  "Kb", "kB", "Mb",
                                                                 "MB", "Gb", "GB", "S",  "ms", "Min"};
inline constexpr std::array<std::string_view, 4> unitRateStrings = {"", "/s", "/m", "/h"};
inline constexpr std::array<std::chrono::nanoseconds, 4> unitRateDurations = {
    std::chrono::minutes(1), std::chrono::seconds(1), std::chrono::minutes(1), std::chrono::hours(1)};
inline constexpr std::array<std::string_view, 10> stateValueStrings = {
    "true", "ok", "good", "online", "healthy", "warn", "crit", "started", "running", "stopped"};
inline constexpr std::array<std::string_view, 5> aggregateStrings = {"Avg", "Median", "P95", "Max", "Count"};

// The value's name from its table. A value outside the table (which nothing
// in the service produces) gives a text like "MetricType(?)"; the table is
// never read out of bounds.
std::string_view String(MetricType v);
std::string_view String(Unit v);
std::string_view String(UnitRate v);
std::string_view String(StateValue v);
std::string_view String(Aggregate v);

// The rate's time base; NoRate counts as one minute, like RatePerMinute.
// A value outside the table gives one minute.
std::chrono::nanoseconds Duration(UnitRate v);

// Byte-exact lookups (letter case matters, nothing trimmed). When no name
// matches they return the fallback: MetricUnknown, NoUnit, NoRate,
// StateCritical. The empty text names NoUnit and NoRate.
MetricType ParseMetricType(std::string_view s);
Unit ParseUnit(std::string_view s);
UnitRate ParseRate(std::string_view s);
StateValue ParseState(std::string_view s);

}  // namespace vorlap::vandrel

// "{}" prints the name (as "%s"/"%v" do); use static_cast for the number.
template <typename E>
  requires(std::is_same_v<E, vorlap::vandrel::MetricType> || std::is_same_v<E, vorlap::vandrel::Unit> ||
           std::is_same_v<E, vorlap::vandrel::UnitRate> || std::is_same_v<E, vorlap::vandrel::StateValue> ||
           std::is_same_v<E, vorlap::vandrel::Aggregate>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vorlap::vandrel::String(v), ctx);
  }
};
