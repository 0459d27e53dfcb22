/*
 * Pins down the text forms of the enumerations and the rules for metric names. The tables of cases
 * concentrate on near misses, such as wrong letter case or a stray space, because those must end
 * in the fallback and not in a similar value. Further tests send table entries through parsing and
 * back, and push values outside the tables through the printing functions.
 */
#include "vandrel/enums.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vandrel/names.h"

namespace vorlap::vandrel {
namespace {

TEST(EnumsTest, ParseIsByteExactWithFallbacks) {
  // "KB" and "kB" differ only in case, yet just the second is a unit; "ms " shows that a trailing
  // space is not trimmed.
  struct UnitCase {
    std::string_view in;
    Unit want;
  } units[] = {{"kB", UnitKilobyte}, {"KB", NoUnit}, {"Kb", UnitKilobit}, {"", NoUnit},
               {"S", UnitSeconds},   {"s", NoUnit},  {"Min", UnitMinutes}, {"ms ", NoUnit}};
  for (const auto& c : units) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseUnit(c.in), c.want);
  }
  // The slash belongs to the name, so a bare "s" gives NoRate.
  struct RateCase {
    std::string_view in;
    UnitRate want;
  } rates[] = {{"", NoRate}, {"s", NoRate}, {"/s", RatePerSecond}, {"/h", RatePerHour}, {"/H", NoRate}};
  for (const auto& c : rates) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseRate(c.in), c.want);
  }
  struct TypeCase {
    std::string_view in;
    MetricType want;
  } types[] = {{"Gauge", MetricUnknown}, {"gauge", MetricGauge}, {"stats", MetricStats},
               {"unknown", MetricUnknown}, {"", MetricUnknown}};
  for (const auto& c : types) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseMetricType(c.in), c.want);
  }
  // Unknown and empty texts both read as critical, so a misspelt state is reported as a problem
  // and not as healthy.
  struct StateCase {
    std::string_view in;
    StateValue want;
  } states[] = {{"ok", StateOK}, {"OK", StateCritical}, {"", StateCritical}, {"true", StateTrue},
                {"warn", StateWarning}, {"stopped", StateApplicationStopped}};
  for (const auto& c : states) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseState(c.in), c.want);
  }
}

TEST(EnumsTest, NamesRoundTripThroughParse) {
  for (std::size_t i = 0; i < metricTypeStrings.size(); ++i) {
    EXPECT_EQ(String(ParseMetricType(metricTypeStrings[i])), metricTypeStrings[i]);
  }
  // Comparing indexes also catches a duplicate name: the scan would stop at the first one and
  // return the smaller index.
  for (std::size_t i = 0; i < unitStrings.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(ParseUnit(unitStrings[i])), i);
  for (std::size_t i = 0; i < stateValueStrings.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(ParseState(stateValueStrings[i])), i);
    EXPECT_TRUE(IsValidName(stateValueStrings[i]));
  }
}

TEST(EnumsTest, StringDurationAndFormatting) {
  EXPECT_EQ(String(MetricTimestamp), "timestamp");
  EXPECT_EQ(String(UnitSeconds), "S");
  EXPECT_EQ(String(AggregateP95), "P95");
  EXPECT_EQ(Duration(NoRate), std::chrono::minutes(1));
  EXPECT_EQ(Duration(RatePerSecond), std::chrono::seconds(1));
  EXPECT_EQ(Duration(RatePerHour), std::chrono::hours(1));
  EXPECT_EQ(defaultRate, RatePerMinute);
  EXPECT_EQ(fmt::format("{} {}", MetricGauge, static_cast<int64_t>(MetricGauge)), "gauge 1");
  // Values outside the tables never read past them.
  EXPECT_EQ(String(static_cast<MetricType>(8)), "MetricType(?)");
  // A negative value checks the lower bound; the 8 above is the first index past the eight kind
  // names.
  EXPECT_EQ(String(static_cast<StateValue>(-1)), "StateValue(?)");
  EXPECT_EQ(Duration(static_cast<UnitRate>(99)), std::chrono::minutes(1));
}

TEST(NamesTest, ValidNames) {
  // The explicit length 3 keeps the NUL byte inside the view; built from the plain literal, the
  // view would end after "a" and be valid.
  struct Case {
    std::string_view name;
    bool valid;
  } cases[] = {{"", true},          {"cpu.load", true}, {"a-b_C9", true},  {"cpu load", false},
               {"sda/1", false},    {"a\tb", false},    {"é", false},      {"a,b", false},
               {"x$", false},       {std::string_view("a\0b", 3), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidName(c.name), c.valid);
  }
}

TEST(NamesTest, ReplaceInvalidCharactersCollapsesRuns) {
  // A whole run gives one replacement: in "a é\tb" the space, both bytes of the letter and the tab
  // become a single "-". Separate runs are replaced separately, and an empty replacement deletes
  // them.
  struct Case {
    std::string_view in, replacement, want;
  } cases[] = {
      {"a  b", "_", "a_b"},          {"hello world!", "_", "hello_world_"}, {"", "_", ""},
      {"!!!", "_", "_"},             {"ok", "_", "ok"},                     {"a é\tb", "-", "a-b"},
      {" x ", "", "x"},              {"a/b*c", "__", "a__b__c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ReplaceInvalidCharacters(c.in, c.replacement), c.want);
  }
}

}  // namespace
}  // namespace vorlap::vandrel
