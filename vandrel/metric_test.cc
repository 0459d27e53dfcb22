/*
 * Tests the single-value metrics from construction to the written line, together with the
 * formatter, overflow and time helpers they rely on. Most tests create a metric through its kind
 * constructor, chain builders on it, set a value last and then compare either the getters or the
 * one line that Line() extracts. Dereferencing the constructor's result directly relies on the
 * name being valid, so rejected names are tested through error() instead. The later tests cover
 * value access from two threads and names on both sides of the inline storage limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "vandrel/float_formatter.h"
#include "vandrel/names.h"
#include "vandrel/rate_metric.h"
#include "vandrel/simple_metric.h"
#include "vandrel/value_string.h"

namespace vorlap::vandrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The one line a metric writes, or "<none>".
template <typename M>
std::string Line(const M& m) {
  auto lines = m.MarshalLines();
  if (lines.empty()) return "<none>";
  // An EXPECT is used because gtest's ASSERT macros cannot appear in a function that returns a
  // value; the empty case has already returned, so lines[0] exists.
  EXPECT_EQ(lines.size(), 1u);
  return lines[0];
}

// An empty title passes, and an empty subtitle means a single metric, so only a non-empty subtitle
// can be rejected.
TEST(MetricTest, ConstructorsCheckTitleAndNonEmptySubtitle) {
  struct Case {
    std::string_view title, subtitle;
    bool ok;
  } cases[] = {{"cpu load", "", false}, {"cpu.load", "", true}, {"", "", true},
               {"disk", "sda/1", false}, {"disk", "", true},     {"disk", "sda", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + "|" + std::string(c.subtitle));
    // error() on a successful result gives an error whose ok() is true, so one loop checks both
    // outcomes for all five kinds.
    for (auto err : {NewGauge(c.title, c.subtitle).error(), NewRate(c.title, c.subtitle).error(),
                     NewString(c.title, c.subtitle).error(), NewState(c.title, c.subtitle).error(),
                     NewTimestamp(c.title, c.subtitle).error()}) {
      EXPECT_EQ(err.ok(), c.ok);
      if (!c.ok) {
        EXPECT_TRUE(err.Is(ErrInvalidTitle));
        EXPECT_EQ(err.message(), "invalid title, contains spaces or special characters");
      }
    }
  }
}

TEST(MetricTest, IdentityAndTitles) {
  auto multi = *NewGauge("disk", "sda");
  EXPECT_EQ(multi->GetTitle(), "disk,sda");
  EXPECT_THAT(multi->GetIdentifier(), ElementsAre("disk", "sda"));
  EXPECT_TRUE(multi->IsMulti());
  EXPECT_EQ(multi->GetName(), "disk");
  EXPECT_EQ(multi->GetSubtitle(), "sda");

  auto single = *NewGauge("disk");
  EXPECT_EQ(single->GetTitle(), "disk");
  EXPECT_THAT(single->GetIdentifier(), ElementsAre("disk"));
  EXPECT_FALSE(single->IsMulti());

  EXPECT_EQ((*NewGauge("t"))->GetMetricType(), MetricGauge);
  EXPECT_EQ((*NewRate("t"))->GetMetricType(), MetricRate);
  EXPECT_EQ((*NewString("t"))->GetMetricType(), MetricString);
  EXPECT_EQ((*NewState("t"))->GetMetricType(), MetricState);
  EXPECT_EQ((*NewTimestamp("t"))->GetMetricType(), MetricTimestamp);
}

TEST(MetricTest, BuildersFillOnlyWhileUnset) {
  auto g = *NewGauge("t");
  // Negative zero compares equal to 0.0, so neither call uses up the threshold and the 5 below can
  // still fill it; the 7 after it comes too late.
  g->WithThreshold(0).WithThreshold(-0.0);
  EXPECT_EQ(g->GetThreshold(), 0.0);
  g->WithThreshold(5).WithThreshold(7);
  EXPECT_EQ(g->GetThreshold(), 5);
  // NoUnit leaves the field open, UnitBit fills it and UnitByte is ignored.
  g->WithUnit(NoUnit).WithUnit(UnitBit).WithUnit(UnitByte);
  EXPECT_EQ(g->GetUnit(), UnitBit);
  auto f1 = std::make_shared<FloatFormatter>(3);
  auto f2 = std::make_shared<FloatFormatter>(0);
  // Unlike unit and threshold, the formatter is replaced on each call, so the last one wins.
  g->WithFormatter(f1).WithFormatter(f2);
  EXPECT_EQ(g->GetFormatter(), f2);

  auto nan = *NewGauge("t");
  // NaN is not equal to 0.0 and therefore counts as set, which keeps the 5 out. The check needs
  // isnan because NaN does not equal itself either.
  nan->WithThreshold(NAN).WithThreshold(5);
  EXPECT_TRUE(std::isnan(nan->GetThreshold()));

  auto r = *NewRate("t");
  r->WithRate(NoRate).WithRate(RatePerHour).WithRate(RatePerSecond).WithThreshold(3).WithThreshold(4);
  EXPECT_EQ(r->GetRate(), RatePerHour);
  EXPECT_EQ(r->GetThreshold(), 3u);

  auto s = *NewState("t");
  // StateTrue is the zero value of its type, so it cannot be set as a threshold; StateOK is the
  // first one that sticks.
  s->WithThreshold(StateTrue).WithThreshold(StateOK).WithThreshold(StateCritical);
  EXPECT_EQ(s->GetThreshold(), StateOK);

  // The zero point in time without a zone is "unset"; with a zone it is set.
  auto ts = *NewTimestamp("t");
  ts->WithThreshold(TimePoint());
  EXPECT_TRUE(ts->GetThreshold().IsZero());
  const auto local_zero = TimePoint::FromUnix(TimePoint::kZeroUnix, 0, TimePoint::Zone::kLocal);
  ts->WithThreshold(local_zero).WithThreshold(TimePoint::FromUnix(5, 0));
  EXPECT_EQ(ts->GetThreshold(), local_zero);
}

TEST(MetricTest, FreshMetricsReadZeroValuesAndAreNotSet) {
  auto g = *NewGauge("t");
  auto s = *NewState("t");
  auto ts = *NewTimestamp("t");
  auto str = *NewString("t");
  EXPECT_EQ(g->GetValue(), 0.0);
  EXPECT_EQ(s->GetValue(), StateTrue);
  // The zero TimePoint lies in year 1, far before the Unix epoch, hence the large negative number
  // of seconds.
  EXPECT_EQ(ts->GetValue().Unix(), -62135596800);
  EXPECT_TRUE(ts->GetValue().IsZero());
  EXPECT_EQ(str->GetValue(), "");
  EXPECT_FALSE(g->IsValueSet() || s->IsValueSet() || ts->IsValueSet() || str->IsValueSet());
  // Storing the zero value still counts as setting: the flag is kept apart from the value, so a
  // real 0 differs from no value.
  g->SetValue(0);
  EXPECT_TRUE(g->IsValueSet());
  str->SetValueFrom("up");
  EXPECT_EQ(str->GetValueAndSet(), std::make_pair(std::string("up"), true));
}

TEST(MetricTest, CounterRestartsAtZeroInsteadOfWrapping) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Plain unsigned addition would wrap to 3 here; the helper returns 0 instead. Reaching kMax
  // exactly, as in the next line, is not an overflow.
  EXPECT_EQ(addWithOverflow(kMax - 1, 5), 0u);
  EXPECT_EQ(addWithOverflow(kMax - 1, 1), kMax);
  EXPECT_EQ(addWithOverflow(kMax, 0), kMax);

  auto r = *NewRate("t");
  // A negative step is dropped before the set flag is touched, while a step of 0 changes no value
  // but does mark the metric as set.
  r->IncrementBy(-3);
  EXPECT_FALSE(r->IsValueSet());
  r->IncrementBy(0);
  EXPECT_TRUE(r->IsValueSet());
  EXPECT_EQ(r->GetValue(), 0u);
  r->SetValue(kMax - 1);
  r->Increment();
  EXPECT_EQ(r->GetValue(), kMax);
  r->SetValue(kMax - 1);
  // Starts one below the maximum, so adding 5 overflows and the counter restarts at 0, discarding
  // the remainder.
  r->IncrementBy(5);
  EXPECT_EQ(r->GetValue(), 0u);
  r->IncrementBy(-3);
  EXPECT_EQ(r->GetValue(), 0u);
  // Goes through the Counter interface with the largest step it accepts; from 0 this gives 2^63 -
  // 1, which fits easily in the unsigned value.
  Counter& c = *r;
  c.IncrementBy(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r->GetValue(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

TEST(MetricTest, FloatFormatterFormats) {
  // Precision 0 selects plain "%f", which prints six digits after the point, not none.
  EXPECT_EQ(FloatFormatter(0).GetFormatString(), "%f");
  EXPECT_EQ(FloatFormatter(1).GetFormatString(), "%.1f");
  EXPECT_EQ(FloatFormatter(12).GetFormatString(), "%.12f");
  EXPECT_EQ(DefaultFloatFormatter()->precision, 1u);
}

TEST(LineWritingTest, Examples) {
  auto disk = *NewGauge("disk");
  // SetValue returns nothing, so it has to end the builder chain.
  disk->WithUnit(UnitByte).SetValue(12.5);
  EXPECT_EQ(Line(*disk), "gauge:B disk 12.5");
  disk->WithThreshold(100);
  EXPECT_EQ(Line(*disk), "gauge:B disk 12.5 100.0");

  auto lat = *NewGauge("latency", "Avg");
  lat->WithUnit(UnitMilliseconds).SetValue(3);
  EXPECT_EQ(Line(*lat), "multi,gauge:ms latency,Avg 3.0");

  // The colon appears when a unit or a rate is present, and the rate brings its own slash; with
  // neither, the kind stands alone.
  struct RateCase {
    Unit unit;
    UnitRate rate;
    const char* want;
  } rates[] = {{NoUnit, RatePerMinute, "rate:/m t 17"},
               {UnitByte, RatePerSecond, "rate:B/s t 17"},
               {UnitByte, NoRate, "rate:B t 17"},
               {NoUnit, NoRate, "rate t 17"}};
  for (const auto& c : rates) {
    SCOPED_TRACE(c.want);
    auto r = *NewRate("t");
    r->WithUnit(c.unit).WithRate(c.rate).SetValue(17);
    EXPECT_EQ(Line(*r), c.want);
  }
  auto multi_rate = *NewRate("t", "x");
  multi_rate->WithUnit(UnitKilobit).WithRate(RatePerHour).WithThreshold(9).SetValue(1);
  EXPECT_EQ(Line(*multi_rate), "multi,rate:Kb/h t,x 1 9");

  // Texts, states and times never write a unit.
  auto str = *NewString("t");
  // The space and the exclamation mark each become an underscore, keeping the text a single field
  // of the line.
  str->WithUnit(UnitByte).SetValue("hello world!");
  EXPECT_EQ(Line(*str), "string t hello_world_");
  auto state = *NewState("t");
  state->WithUnit(UnitByte).SetValue(StateWarning);
  EXPECT_EQ(Line(*state), "state t warn");
  auto ts = *NewTimestamp("t");
  ts->WithUnit(UnitSeconds).SetValue(TimePoint::FromUnix(1700000000, 900'000'000));
  EXPECT_EQ(Line(*ts), "timestamp t 1700000000");
  // -1 s and -0.5 s make -1.5 s, which rounds down to -2 and not towards zero.
  ts->SetValue(TimePoint::FromUnix(-1, -500'000'000));
  EXPECT_EQ(Line(*ts), "timestamp t -2");

  // An empty title writes a line that the grammar cannot read back.
  auto empty = *NewGauge("");
  empty->SetValue(1);
  EXPECT_EQ(Line(*empty), "gauge  1.0");
}

TEST(LineWritingTest, NeverSetWritesNothing) {
  auto g = *NewGauge("t");
  // A unit and a threshold do not count as a value, so there is still no line.
  g->WithUnit(UnitByte).WithThreshold(5);
  EXPECT_THAT(g->MarshalLines(), IsEmpty());
  auto r = *NewRate("t");
  r->IncrementBy(-1);
  EXPECT_THAT(r->MarshalLines(), IsEmpty());
}

TEST(LineWritingTest, FloatTextAndFormatterPrecision) {
  struct Case {
    double v;
    const Formatter* f;
    const char* want;
  };
  const FloatFormatter p0(0), p3(3);
  // With one digit, 0.25 is an exact tie and goes to the even digit, 0.2, while the double nearest
  // 0.45 lies slightly above it and gives 0.5. NaN and the infinities print as words whatever the
  // precision.
  const Case cases[] = {{2.5, &p0, "2.500000"}, {2.5, nullptr, "2.5"},  {0.25, nullptr, "0.2"},
                        {0.45, nullptr, "0.5"}, {-0.0, nullptr, "-0.0"}, {NAN, &p3, "NaN"},
                        {kInf, nullptr, "+Inf"}, {-kInf, &p0, "-Inf"},   {1.0 / 3, &p3, "0.333"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(getValueString(c.v, c.f), c.want);
  }
  // A formatter of another kind is ignored.
  struct Other : Formatter {
    std::string GetFormatString() const override { return "%.3f"; }
  } other;
  // Honouring the "%.3f" would give 0.250; the result shows the default single digit was used.
  EXPECT_EQ(getValueString(0.25, &other), "0.2");

  // The threshold is written without the metric's formatter.
  auto g = *NewGauge("t");
  // The value uses three digits and prints 2.000; the threshold 1.25 keeps the default single
  // digit and, as an exact tie, prints 1.2.
  g->WithFormatter(std::make_shared<FloatFormatter>(3)).WithThreshold(1.25).SetValue(2);
  EXPECT_EQ(Line(*g), "gauge t 2.000 1.2");

  EXPECT_EQ(getValueString(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(getValueString(StateApplicationRunning), "running");
  EXPECT_EQ(getValueString(std::string("a b")), "a_b");
}

TEST(TimePointTest, NormalisesAndRoundsDown) {
  // The nanoseconds are normalised to a non-negative part: -1.5 s is held as -2 s plus 500,000,000
  // ns, and in milliseconds -2000 + 500 = -1500.
  const auto t = TimePoint::FromUnix(-1, -500'000'000);
  EXPECT_EQ(t.Unix(), -2);
  EXPECT_EQ(t.Nanos(), 500'000'000);
  EXPECT_EQ(t.UnixMilli(), -1500);
  // 2.5 billion nanoseconds carry two whole seconds, so 1 becomes 3.
  EXPECT_EQ(TimePoint::FromUnix(1, 2'500'000'000).Unix(), 3);
  EXPECT_EQ(TimePoint::FromUnix(1700000000, 999'999'999).UnixMilli(), 1700000000999);
  EXPECT_EQ(TimePoint().String(), "0001-01-01T00:00:00.000000000Z");
  // The two carried seconds would pass the int64_t limit, so the result stays at the maximum; the
  // conversion to milliseconds below is capped the same way.
  EXPECT_EQ(TimePoint::FromUnix(std::numeric_limits<int64_t>::max(), 2'000'000'000).Unix(),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TimePoint::FromUnix(std::numeric_limits<int64_t>::max(), 0).UnixMilli(),
            std::numeric_limits<int64_t>::max());
  // The zone takes part in equality, even for the same instant.
  EXPECT_NE(TimePoint::FromUnix(0, 0, TimePoint::Zone::kNone), TimePoint::FromUnix(0, 0, TimePoint::Zone::kLocal));
}

TEST(MetricTest, ValueAccessIsSafeAcrossThreads) {
  auto r = *NewRate("t");
  auto g = *NewGauge("t");
  std::thread writer([&] {
    for (int i = 0; i < 10000; ++i) {
      r->Increment();
      g->SetValue(i);
    }
  });
  // These reads overlap the writer, so their results are not fixed and are ignored; exact values
  // are checked only after join.
  for (int i = 0; i < 1000; ++i) {
    (void)g->MarshalLines();
    (void)r->GetValue();
  }
  writer.join();
  EXPECT_EQ(r->GetValue(), 10000u);
  EXPECT_EQ(g->GetValue(), 9999);
}

// Increments are one atomic step each: none is lost between two threads, and
// the flag is set with the first.
TEST(MetricTest, IncrementsFromTwoThreadsAreAllCounted) {
  // Two threads make 50,000 steps of 3 each, 300,000 in total; a separate read and write per step
  // could lose some.
  auto r = *NewRate("t");
  EXPECT_FALSE(r->IsValueSet());
  auto add = [&] {
    for (int i = 0; i < 50000; ++i) r->IncrementBy(3);
  };
  std::thread other(add);
  add();
  other.join();
  EXPECT_EQ(r->GetValue(), 300000u);
  EXPECT_TRUE(r->IsValueSet());
}

}  // namespace
}  // namespace vorlap::vandrel

namespace vorlap::vandrel {
namespace {

// Names of every length around the 16 bytes kept inside the record, and far
// beyond a byte's count, read back whole after the record's small fields
// (kind, unit, rate, flags) were all written.
TEST(MetricNamesTest, EveryLengthReadsBackAfterTheSmallFieldsAreSet) {
  // Title and subtitle stay inline up to 16 bytes together, so 15 + 1 fits and 16 + 1 moves to a
  // block. 255 is also the marker value for names in a block, and 256 no longer fits in a byte.
  for (const size_t title_size : {1, 2, 8, 15, 16, 17, 30, 255, 256, 300}) {
    for (const size_t subtitle_size : {0, 1, 7, 15, 16, 17, 300}) {
      SCOPED_TRACE(title_size);
      SCOPED_TRACE(subtitle_size);
      std::string title(title_size, 't');
      // The capital at the end of the title and the one at the start of the subtitle reveal a
      // split that is off by even one character.
      title.back() = 'T';
      std::string subtitle(subtitle_size, 's');
      if (!subtitle.empty()) subtitle.front() = 'S';
      auto rate = *NewRate(title, subtitle);
      // These writes land in bytes right behind the name storage, so any overlap would damage the
      // names compared below.
      rate->WithUnit(UnitByte).WithRate(RatePerSecond).WithThreshold(7);
      rate->IncrementBy(3);
      auto gauge = *NewGauge(title, subtitle);
      gauge->WithUnit(UnitMilliseconds).WithThreshold(1.5).SetValue(2.5);
      for (const Identifiable* m : std::initializer_list<const Identifiable*>{rate.get(), gauge.get()}) {
        EXPECT_EQ(m->GetName(), title);
        EXPECT_EQ(m->GetSubtitle(), subtitle);
        EXPECT_EQ(m->GetTitle(), subtitle.empty() ? title : title + "," + subtitle);
      }
      EXPECT_EQ(rate->GetUnit(), UnitByte);
      EXPECT_EQ(rate->GetRate(), RatePerSecond);
      EXPECT_EQ(rate->GetMetricType(), MetricRate);
      EXPECT_EQ(rate->GetValue(), 3u);
      EXPECT_EQ(gauge->GetUnit(), UnitMilliseconds);
      EXPECT_EQ(gauge->GetThreshold(), 1.5);
      EXPECT_TRUE(gauge->IsValueSet());
    }
  }
}

}  // namespace
}  // namespace vorlap::vandrel
