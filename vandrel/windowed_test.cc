/*
 * Pins down the numeric results of aggregate() and the text lines that histogram and stats metrics
 * produce as their time windows empty. The windowed tests hand the fixture's fake clock to a
 * metric or a store, record values, advance the clock and then read back. Order matters in these
 * tests, because reading is what drops expired entries: GetValues() does it for histograms and
 * MarshalLines() for stats, so a read changes what later reads see.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "vandrel/histogram_metric.h"
#include "vandrel/names.h"
#include "vandrel/stats_metric.h"
#include "vandrel/store.h"
#include "vandrel/window.h"

namespace vorlap::vandrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using std::chrono::seconds;

class WindowedTest : public ::testing::Test {
 protected:
  FakeClocks clock_;
};

TEST(AggregateTest, Definitions) {
  std::vector<double> one_to_twenty;
  // Filled in descending order so that a missing sort shows up: position 19 holds 2 before sorting
  // and 19 after it.
  for (int i = 20; i >= 1; --i) one_to_twenty.push_back(i);
  struct Case {
    Aggregate a;
    std::vector<double> values;
    double want;
  } cases[] = {
      {AggregateP95, one_to_twenty, 19},  {AggregateP95, {2, 1}, 1.5},      {AggregateP95, {7}, 7},
      {AggregateP95, {4, 1, 3, 2}, 3.5},  {AggregateMedian, {3, 1, 2}, 2},   {AggregateMedian, {4, 1, 3, 2}, 2.5},
      {AggregateAvg, {1, 2, 3, 4}, 2.5},  {AggregateMax, {1, 4, 2}, 4},      {AggregateMax, {-3, -1}, -1},
      {AggregateCount, {1, 1, 1}, 3},     {AggregateAvg, {}, 0},             {AggregateMedian, {}, 0},
      {AggregateP95, {}, 0},              {AggregateMax, {}, 0},             {AggregateCount, {}, 0},
      {static_cast<Aggregate>(9), {1}, 0},
  };
  // P95 of 20 values has k = 0.95 * 20 = 19, a whole number, so the 19th value is taken. For four
  // values k = 3.8, so the 3rd and 4th are averaged: (3 + 4) / 2 = 3.5. Aggregate 9 matches no
  // case of the switch and falls through to 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << String(c.a) << " of " << c.values.size() << " values");
    EXPECT_EQ(aggregate(c.a, c.values), c.want);
  }
  // NaN never makes the sort misbehave; a leading NaN stays the maximum
  // because no comparison with it is true.
  EXPECT_TRUE(std::isnan(aggregate(AggregateMax, {NAN, 5})));
  EXPECT_EQ(aggregate(AggregateMax, {5, NAN, 6}), 6);
  // Sorted, this is NaN, 1, 2, 3, 5, so NaN takes up a position and the third of five values is 2.
  EXPECT_EQ(aggregate(AggregateMedian, {NAN, 3, 1, 2, 5}), 2);
}

TEST_F(WindowedTest, HistogramWritesFiveSummaryLines) {
  auto h = *NewHistogram("lat", seconds(60), clock_);
  // The first unit sticks: the second call leaves the lines below at "ms".
  h->WithUnit(UnitMilliseconds).WithUnit(UnitSeconds);
  for (double v : {1, 2, 3, 4}) h->Append(v);
  EXPECT_THAT(h->MarshalLines(),
              ElementsAre("multi,gauge:ms lat,Avg 2.5", "multi,gauge:ms lat,Median 2.5", "multi,gauge:ms lat,P95 3.5",
                          "multi,gauge:ms lat,Max 4.0", "multi,rate:/m lat,Count 4"));
  EXPECT_EQ(h->GetMetricType(), MetricHistogram);
  EXPECT_THAT(h->GetIdentifier(), ElementsAre("lat"));
  EXPECT_EQ(h->GetTitle(), "lat");
}

TEST_F(WindowedTest, HistogramWindowExpiresValuesButKeepsTheCount) {
  auto h = *NewHistogram("lat", seconds(60), clock_);
  h->Append(10);
  clock_.Advance(seconds(30));
  h->Append(20);
  clock_.Advance(seconds(30));  // the first value is now exactly 60 s old: expired
  EXPECT_THAT(h->GetValues(), ElementsAre(20));
  clock_.Advance(seconds(30));
  EXPECT_THAT(h->GetValues(), IsEmpty());
  // Count still reports both appended values, while the other four lines fall to 0 because the
  // window is empty.
  EXPECT_THAT(h->MarshalLines(), ElementsAre("multi,gauge lat,Avg 0.0", "multi,gauge lat,Median 0.0",
                                             "multi,gauge lat,P95 0.0", "multi,gauge lat,Max 0.0",
                                             "multi,rate:/m lat,Count 2"));
}

TEST_F(WindowedTest, EmptyHistogramWritesZeros) {
  auto h = *NewHistogram("lat", seconds(60), clock_);
  EXPECT_THAT(h->MarshalLines(), ElementsAre("multi,gauge lat,Avg 0.0", "multi,gauge lat,Median 0.0",
                                             "multi,gauge lat,P95 0.0", "multi,gauge lat,Max 0.0",
                                             "multi,rate:/m lat,Count 0"));
  // A title with a space yields an error instead of a metric, so the result must be checked before
  // it is dereferenced.
  auto bad = NewHistogram("a b", seconds(60));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid title, contains spaces or special characters");
}

TEST_F(WindowedTest, StatsLineThenOneLineOfZerosThenNothing) {
  auto s = StatsMetric::newStats("svc", "op", seconds(10), clock_);
  EXPECT_THAT(s->MarshalLines(), IsEmpty());
  s->IncrementOK();
  s->IncrementOK();
  s->IncrementNOK();
  // The numbers are total, OK and NOK, in that order.
  EXPECT_THAT(s->MarshalLines(), ElementsAre("svc op 3 2 1"));
  EXPECT_EQ(s->GetTitle(), "svc op");
  clock_.Advance(seconds(11));
  // Expired entries are still counted until a line is written.
  EXPECT_EQ(s->GetValueOK(), 2u);
  EXPECT_EQ(s->GetValueTotal(), 3u);
  // This call drops the expired entries and writes the single line of zeros; the next call finds
  // nothing to report.
  EXPECT_THAT(s->MarshalLines(), ElementsAre("svc op 0 0 0"));
  EXPECT_EQ(s->GetValueOK(), 0u);
  EXPECT_THAT(s->MarshalLines(), IsEmpty());

  auto no_sub = StatsMetric::newStats("svc", "", seconds(10), clock_);
  no_sub->IncrementNOK();
  // The empty second name still leaves its separator, hence the two spaces.
  EXPECT_THAT(no_sub->MarshalLines(), ElementsAre("svc  1 0 1"));
  EXPECT_EQ(no_sub->GetValueNOK(), 1u);
}

TEST_F(WindowedTest, ExpiryIsLoggedAtTraceLevel) {
  // The capture has to exist before GetValues() runs, since that call emits the expiry message.
  const logger::testing::ScopedLogCapture log(logger::Level::kTrace);
  auto h = *NewHistogram("lat", seconds(1), clock_);
  h->Append(1);
  clock_.Advance(seconds(2));
  (void)h->GetValues();
  const std::vector<std::string> lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=trace msg=\"Removing expired value measured at "));
}

TEST_F(WindowedTest, StoreHandsOutWindowedMetricsWithItsClock) {
  Store store(clock_);
  auto h = store.Histogram("c", "lat", seconds(5));
  ASSERT_NE(h, nullptr);
  // The same names return the existing histogram, and the new interval of 50 s is ignored.
  EXPECT_EQ(store.Histogram("c", "lat", seconds(50)), h);
  EXPECT_EQ(h->GetInterval(), seconds(5));
  h->Append(1);
  clock_.Advance(seconds(5));
  EXPECT_THAT(h->GetValues(), IsEmpty());

  auto s = store.Stats("c", "t", "", seconds(5));
  s->IncrementOK();
  clock_.Advance(seconds(6));
  // The entry expired before any line was written, yet the line of zeros still appears.
  EXPECT_THAT(s->MarshalLines(), ElementsAre("t  0 0 0"));
  EXPECT_EQ(store.GetGenericMetrics("c").size(), 1u);
}

}  // namespace
}  // namespace vorlap::vandrel
