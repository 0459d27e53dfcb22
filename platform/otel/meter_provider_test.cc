/*
 * Drives instruments through a MeterProvider: tests create gauges and counters, record, remove or
 * hold points, and read the result back with Collect or as encoded requests. No provider here has
 * a reader, so a collection happens just where a test asks for it. The randomised test keeps a
 * plain map beside the gauge as its model, and the threaded ones tie each value to its attributes
 * so that a mixed-up point shows. One test installs a process-wide provider and takes it out again
 * at its end.
 */
#include "platform/otel/meter_provider.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "platform/otel/held_point.h"
#include "platform/otel/otlp_encoding.h"

namespace vorlap::otel {
namespace {

// Points of the metric named `name` in a collection (all scopes).
std::vector<const MetricData*> Find(const ResourceMetrics&& rm, std::string_view name) = delete;
// The result points into `rm`, so the deleted overload above refuses temporaries:
// `Find(provider_.Collect(), name)` does not compile, where it would otherwise return dangling
// pointers.
std::vector<const MetricData*> Find(const ResourceMetrics& rm, std::string_view name) {  // points into rm
  std::vector<const MetricData*> out;
  for (const auto& sm : rm.scope_metrics) {
    for (const auto& m : sm.metrics) {
      if (m.name == name) out.push_back(&m);
    }
  }
  return out;
}

// Null when no point has the set. The pointer leads into `m`, so the collection must outlive it.
const NumberPoint* PointWith(const MetricData& m, const AttributeSet& attrs) {
  for (const auto& p : m.points) {
    if (p.attributes == attrs) return &p;
  }
  return nullptr;
}

class MeterProviderTest : public ::testing::Test {
 protected:
  // Declared before `meter_`, whose initialiser uses it. GoogleTest builds a new fixture for each
  // test, so no instrument or point carries over from one test to the next.
  MeterProvider provider_{Resource{}, nullptr};
  Meter meter_ = provider_.GetMeter("korvel/legacy/vorlap");
};

TEST(InstrumentNameTest, FollowsTheOpenTelemetrySyntax) {
  // The accepted names sit on the edges of the rules: a single letter, exactly 255 characters, and
  // among them each of the four punctuation characters after the first position.
  for (const std::string& name :
       std::vector<std::string>{"a", "disk_usage", "App.Latency-ms/x", "Z9", std::string(255, 'a')}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ValidateInstrumentName(name));
  }
  // The refused names break one rule each: empty, a digit or punctuation first, a space or colon
  // later on, two bytes above 127 (a UTF-8 letter), and 256 characters, one past the limit.
  for (const std::string& name : std::vector<std::string>{"", "1app_x", "_app", "-app", ".app", "app x", "app:x",
                                                          "app\xC3\xA9", std::string(256, 'a')}) {
    SCOPED_TRACE(name);
    Error err = ValidateInstrumentName(name);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrInvalidInstrumentName));
  }
}

TEST_F(MeterProviderTest, RefusedNameGivesAnError) {
  Result<Float64Gauge> f = meter_.CreateFloat64Gauge("1disk_usage", "1disk_usage");
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(Is(f.error(), ErrInvalidInstrumentName));
  // The message has to quote the refused name, so that whoever reads the error can tell which
  // instrument was meant.
  EXPECT_NE(f.error().message().find("1disk_usage"), std::string::npos);
  EXPECT_FALSE(meter_.CreateInt64Gauge(std::string(256, 'x'), "").ok());
}

TEST_F(MeterProviderTest, KeepsTheLastValuePerAttributeSet) {
  Float64Gauge g = *meter_.CreateFloat64Gauge("disk_usage", "disk_usage");
  const AttributeSet var{{"overwrite_field_name", "/var"}, {"type", "gauge"}};
  const AttributeSet tmp{{"overwrite_field_name", "/tmp"}, {"type", "gauge"}};
  g.Record(1.0, var);
  g.Record(7.5, tmp);
  g.Record(12.5, {{"type", "gauge"}, {"overwrite_field_name", "/var"}});  // same set, other order

  ResourceMetrics rm = provider_.Collect();
  auto metrics = Find(rm, "disk_usage");
  ASSERT_EQ(metrics.size(), 1u);
  const MetricData& m = *metrics[0];
  EXPECT_EQ(m.description, "disk_usage");
  EXPECT_EQ(m.value_type, ValueType::kDouble);
  // Three records but two sets: the third equals `var` with its attributes in another order, so
  // 12.5 replaces 1.0 instead of making a third point.
  ASSERT_EQ(m.points.size(), 2u);
  EXPECT_EQ(PointWith(m, var)->as_double, 12.5);
  EXPECT_EQ(PointWith(m, tmp)->as_double, 7.5);
  EXPECT_EQ(rm.scope_metrics[0].scope.name, "korvel/legacy/vorlap");
}

TEST_F(MeterProviderTest, RemovedPointLeavesLaterCollections) {
  Int64Gauge g = *meter_.CreateInt64Gauge("app_state", "app_state");
  const AttributeSet old_value{{"overwrite_field_value", "1"}};
  const AttributeSet new_value{{"overwrite_field_value", "2"}};
  g.Record(1, old_value);
  g.Record(2, new_value);
  EXPECT_TRUE(g.Remove(old_value));
  // The first call has already erased the point, so the second finds nothing and reports false.
  EXPECT_FALSE(g.Remove(old_value));

  ResourceMetrics rm = provider_.Collect();
  auto metrics = Find(rm, "app_state");
  ASSERT_EQ(metrics.size(), 1u);
  ASSERT_EQ(metrics[0]->points.size(), 1u);
  EXPECT_EQ(metrics[0]->points[0].attributes, new_value);
  EXPECT_EQ(metrics[0]->points[0].as_int, 2);

  EXPECT_TRUE(g.Remove(new_value));
  // Taking away the last point empties the whole result: the instrument gives no metric, and a
  // meter without metrics gives no scope.
  EXPECT_TRUE(provider_.Collect().scope_metrics.empty()) << "an instrument without points is left out";
}

TEST_F(MeterProviderTest, SameNameAndTypeIsOneInstrument) {
  Float64Gauge a = *meter_.CreateFloat64Gauge("app_latency", "app_latency");
  // Differs from the first in letter case and description only, neither of which makes a new
  // instrument. The name stays as first spelled, which the check on `b.name()` pins down.
  Float64Gauge b = *meter_.CreateFloat64Gauge("APP_Latency", "other description");
  Int64Gauge c = *meter_.CreateInt64Gauge("app_latency", "app_latency");
  EXPECT_TRUE(a == b);
  EXPECT_EQ(b.name(), "app_latency");

  // `a` and `b` feed the same storage, so these two records become two points of one metric, while
  // the record through `c` lands in the integer gauge.
  a.Record(1.5, {{"k", "a"}});
  b.Record(2.5, {{"k", "b"}});
  c.Record(3, {{"k", "c"}});
  ResourceMetrics rm = provider_.Collect();
  auto metrics = Find(rm, "app_latency");
  ASSERT_EQ(metrics.size(), 2u) << "the int gauge of the same name is a separate instrument";
  size_t doubles = 0;
  // The order of the two metrics is not assumed; each is recognised by its value type, and the
  // count after the loop makes sure that exactly one of them is the double gauge.
  for (const MetricData* m : metrics) {
    if (m->value_type == ValueType::kDouble) {
      ++doubles;
      EXPECT_EQ(m->points.size(), 2u);
    } else {
      ASSERT_EQ(m->points.size(), 1u);
      EXPECT_EQ(m->points[0].as_int, 3);
    }
  }
  EXPECT_EQ(doubles, 1u);
}

// Past many instruments (the index grows), each name still finds its own
// instrument in any letter case, and no other.
TEST_F(MeterProviderTest, ManyInstrumentsEachFoundByName) {
  std::vector<Float64Gauge> gauges;
  // Created in one loop and looked up in another, so that each lookup runs against the full index
  // and not a half-filled one.
  for (int i = 0; i < 1000; ++i) gauges.push_back(*meter_.CreateFloat64Gauge(fmt::format("many_{}", i), ""));
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(*meter_.CreateFloat64Gauge(fmt::format("MANY_{}", i), "") == gauges[i]);
    // The neighbour must be a different instrument; the remainder wraps the last index, 999, round
    // to 0.
    EXPECT_FALSE(*meter_.CreateFloat64Gauge(fmt::format("many_{}", i), "") == gauges[(i + 1) % 1000]);
  }
}

// An instrument handle outlives the provider and the meter it came from:
// the instrument (its name, its points) stays with the handle.
TEST(MeterLifetimeTest, HandlesKeepTheirInstruments) {
  // Declared outside the block so that they outlive it: the provider and the meter are gone at its
  // closing brace, and from then on these two handles alone keep the meter state alive.
  Float64Gauge g;
  Int64Counter c;
  {
    MeterProvider provider{Resource{}, nullptr};
    Meter meter = provider.GetMeter("short/lived");
    g = *meter.CreateFloat64Gauge("kept_gauge_with_a_long_name", "kept");
    c = *meter.CreateInt64Counter("kept_counter", "kept");
  }
  g.Record(2.5, {{"k", "v"}});
  c.Add(3, {{"k", "v"}});
  EXPECT_EQ(g.name(), "kept_gauge_with_a_long_name");
  EXPECT_EQ(c.name(), "kept_counter");
  HeldPoint held;
  held.Bind(g, AttributeSet{{"k", "w"}}, 1.0);
  EXPECT_TRUE(held.held());
  // This point was made by a plain Record and has no holder, so it can be removed; the one with
  // "w" is bound by `held` and cannot.
  EXPECT_TRUE(g.Remove(AttributeSet{{"k", "v"}}));
  EXPECT_FALSE(g.Remove(AttributeSet{{"k", "w"}})) << "a held point stays";
}

TEST_F(MeterProviderTest, CumulativeTimes) {
  Float64Gauge g = *meter_.CreateFloat64Gauge("g", "g");
  g.Record(1, {{"k", "v"}});
  ResourceMetrics first = provider_.Collect();
  ResourceMetrics second = provider_.Collect();
  // References into `first` and `second`, which are named variables so that both collections live
  // to the end of the test.
  const MetricData& m1 = first.scope_metrics[0].metrics[0];
  const MetricData& m2 = second.scope_metrics[0].metrics[0];
  EXPECT_GT(m1.start_time_unix_nano, 0u);
  EXPECT_LE(m1.start_time_unix_nano, m1.time_unix_nano);
  EXPECT_EQ(m1.start_time_unix_nano, m2.start_time_unix_nano) << "start stays at the instrument's creation";
  // Not strictly less, since two collections in a row may read the same clock value.
  EXPECT_LE(m1.time_unix_nano, m2.time_unix_nano);
}

TEST_F(MeterProviderTest, RecordingAndCollectingOverlap) {
  Float64Gauge g = *meter_.CreateFloat64Gauge("busy", "busy");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The values pass through the 100 attribute sets 200 times. Every seventh write is followed by
    // a removal, so the collector meets points that appear, change and vanish.
    for (int i = 0; i < 20000; ++i) {
      g.Record(i, {{"n", std::to_string(i % 100)}});
      if (i % 7 == 0) g.Remove(AttributeSet{{"n", std::to_string(i % 100)}});
    }
    done = true;
  });
  // Every collection, however it falls between the writes, sees each point
  // with a value recorded for its attributes (n = value mod 100).
  auto check = [](const ResourceMetrics& rm) {
    for (const auto& sm : rm.scope_metrics) {
      for (const auto& m : sm.metrics) {
        EXPECT_LE(m.points.size(), 100u);
        for (const NumberPoint& p : m.points) {
          std::string_view n;
          ASSERT_TRUE(p.attributes.Find("n", &n));
          // A value of 12345 belongs to n = "45"; a point read halfway through a write, or paired
          // with another's attributes, would break this.
          EXPECT_EQ(std::to_string(static_cast<int>(p.as_double) % 100), n);
        }
      }
    }
  };
  while (!done) check(provider_.Collect());
  // After the join no write is outstanding, so the collection that follows shows the final state.
  writer.join();
  // At the end: the last value written for each n (19900 + n), except where
  // that write was followed by its removal (a multiple of 7).
  const ResourceMetrics last = provider_.Collect();
  check(last);
  std::map<std::string, double> want;
  for (int n = 0; n < 100; ++n) {
    // Two examples: 19901 is 7 * 2843, so n = 1 was removed after its last write and is missing;
    // 19900 leaves a remainder of 6, so n = 0 stays with that value.
    if ((19900 + n) % 7 != 0) want[std::to_string(n)] = 19900 + n;
  }
  std::map<std::string, double> got;
  // Asserted, not just expected, because the loop below indexes the first scope and its first
  // metric.
  ASSERT_EQ(last.scope_metrics.size(), 1u);
  ASSERT_EQ(last.scope_metrics[0].metrics.size(), 1u);
  for (const NumberPoint& p : last.scope_metrics[0].metrics[0].points) {
    std::string_view n;
    ASSERT_TRUE(p.attributes.Find("n", &n));
    got[std::string(n)] = p.as_double;
  }
  EXPECT_EQ(got, want);
}

TEST(GlobalMeterProviderTest, MetersTakenBeforeInstallationAreServedByTheProvider) {
  Meter early = GetMeter("global-test/early");
  EXPECT_EQ(early.name(), "global-test/early");
  auto provider = std::make_shared<MeterProvider>(Resource{}, nullptr);
  // Adopts the state behind `early`. The gauge is created only afterwards, through the handle
  // taken before, so it is collected only if handle and provider share that state.
  SetMeterProvider(provider);
  EXPECT_EQ(GetMeterProvider(), provider);

  Float64Gauge g = *early.CreateFloat64Gauge("early_gauge", "early_gauge");
  g.Record(4.25, {{"k", "v"}});
  // Takes the other way in: a provider is installed by now, so GetMeter itself has it adopt the
  // new meter.
  Int64Gauge late = *GetMeter("global-test/late").CreateInt64Gauge("late_gauge", "late_gauge");
  late.Record(9, {});
  // The same meter name gives the same meter, hence the same instrument.
  EXPECT_TRUE(*GetMeter("global-test/early").CreateFloat64Gauge("early_gauge", "") == g);

  ResourceMetrics rm = provider->Collect();
  ASSERT_EQ(Find(rm, "early_gauge").size(), 1u);
  EXPECT_EQ(Find(rm, "early_gauge")[0]->points[0].as_double, 4.25);
  ASSERT_EQ(Find(rm, "late_gauge").size(), 1u);
  EXPECT_EQ(Find(rm, "late_gauge")[0]->points[0].as_int, 9);
  // Drops the global reference to the provider, so that tests run later in this process do not
  // find it installed. The two meters stay in the process-wide list.
  SetMeterProvider(nullptr);
}

TEST_F(MeterProviderTest, CountersSumFromProcessStartAndNeverGoDown) {
  Int64Counter lines = *meter_.CreateInt64Counter("vorlap.spool.lines", "metric lines parsed", "{line}");
  // Name and value type are both the counter's, so the kind of instrument is all that keeps the
  // two apart.
  Int64Gauge same_name = *meter_.CreateInt64Gauge("vorlap.spool.lines", "a gauge");
  EXPECT_EQ(*meter_.CreateInt64Counter("VORLAP.spool.lines", "again"), lines) << "one name is one stream";
  const AttributeSet accepted{{"result", "accepted"}};
  const AttributeSet rejected{{"result", "rejected"}};
  lines.Add(3, accepted);
  lines.Add(4, accepted);
  lines.Add(0, rejected);
  lines.Add(-10, accepted);  // ignored
  same_name.Record(99, accepted);

  const ResourceMetrics rm = provider_.Collect();
  const std::vector<const MetricData*> found = Find(rm, "vorlap.spool.lines");
  ASSERT_EQ(found.size(), 2u) << "a counter and a gauge of one name are separate";
  // Either metric may come first, so the counter is picked by its kind and the gauge is the other
  // one.
  const MetricData* counter = found[0]->kind == InstrumentKind::kCounter ? found[0] : found[1];
  const MetricData* gauge = counter == found[0] ? found[1] : found[0];
  EXPECT_EQ(counter->kind, InstrumentKind::kCounter);
  EXPECT_EQ(gauge->kind, InstrumentKind::kGauge);
  EXPECT_EQ(counter->unit, "{line}");
  EXPECT_EQ(counter->value_type, ValueType::kInt64);
  EXPECT_EQ(counter->start_time_unix_nano, ProcessStartUnixNano());
  EXPECT_LE(counter->start_time_unix_nano, counter->time_unix_nano);
  ASSERT_NE(PointWith(*counter, accepted), nullptr);
  // 3 + 4 = 7: the -10 leaves the sum alone, and the 99 went to the gauge.
  EXPECT_EQ(PointWith(*counter, accepted)->as_int, 7);
  ASSERT_NE(PointWith(*counter, rejected), nullptr);
  EXPECT_EQ(PointWith(*counter, rejected)->as_int, 0) << "an added zero makes the point";
  EXPECT_EQ(PointWith(*gauge, accepted)->as_int, 99);

  lines.Add(1, rejected);
  const ResourceMetrics later = provider_.Collect();
  const MetricData* again = nullptr;
  for (const MetricData* m : Find(later, "vorlap.spool.lines")) {
    if (m->kind == InstrumentKind::kCounter) again = m;
  }
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(PointWith(*again, accepted)->as_int, 7) << "cumulative: kept across collections";
  EXPECT_EQ(PointWith(*again, rejected)->as_int, 1);
  // An unchanged start time tells a receiver that both collections belong to one running sum and
  // that the counter was not reset.
  EXPECT_EQ(again->start_time_unix_nano, counter->start_time_unix_nano);
}

TEST(NoopTest, DefaultHandlesDoNothing) {
  Meter meter;
  Result<Float64Gauge> g = meter.CreateFloat64Gauge("x", "x");
  // Creation on an empty meter counts as success, so callers need no separate branch for a program
  // without metrics.
  ASSERT_TRUE(g.ok());
  g->Record(1, {{"k", "v"}});
  EXPECT_FALSE(g->Remove(AttributeSet{{"k", "v"}}));
  EXPECT_FALSE(static_cast<bool>(*g));
}

// Holders of equal attributes share one point; a point goes with its last
// holder; a held point is not removed by Remove.
TEST(HeldPointTest, SharedPointsMoveAndDisappearWithTheirLastHolder) {
  MeterProvider provider(Resource{}, nullptr);
  Result<Float64Gauge> g = provider.GetMeter("m").CreateFloat64Gauge("held", "held");
  ASSERT_TRUE(g);
  const AttributeSet base{{"k", "x"}, {"v", ""}};
  // Reads back each point as a pair of its `v` and its value, sorted so that the comparison does
  // not depend on the order in which points are collected. Taking the first metric is enough, as
  // the provider has one gauge; with no points left there is no scope and the loop does not run.
  auto values = [&] {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& sm : provider.Collect().scope_metrics) {
      for (const auto& p : sm.metrics[0].points) {
        std::string_view v;
        (void)p.attributes.Find("v", &v);
        out.emplace_back(std::string(v), p.as_double);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::pair<std::string, double>>;

  HeldPoint a, b;
  a.Bind(*g, AttributeSet::WithOpenValue(base, "v", "1"), 1);
  // Equal attributes, so `b` joins the point of `a` instead of adding one, and its 1.5 overwrites
  // the 1.
  b.Bind(*g, AttributeSet::WithOpenValue(base, "v", "1"), 1.5);
  EXPECT_EQ(values(), (V{{"1", 1.5}}));
  EXPECT_FALSE(g->Remove(AttributeSet{{"k", "x"}, {"v", "1"}}));

  a.Move("2", 2.0);  // b still holds "1"
  EXPECT_EQ(values(), (V{{"1", 1.5}, {"2", 2}}));
  b.Move("2", 2.5);  // joins a; "1" goes
  EXPECT_EQ(values(), (V{{"2", 2.5}}));
  // `b` still holds "2", so that point stays with 2.5 until the next line sets it to 2.25.
  a.Move("3", 3.0);
  b.Record(2.25);
  EXPECT_EQ(values(), (V{{"2", 2.25}, {"3", 3}}));
  // `a` is the sole holder of each point it leaves, so every move gives up the previous one and
  // only "n999" is left of the thousand.
  for (int i = 0; i < 1000; ++i) a.Move(fmt::format("n{}", i), static_cast<double>(i));
  EXPECT_EQ(values(), (V{{"2", 2.25}, {"n999", 999}}));

  HeldPoint moved = std::move(a);
  // Reading `a` after the move is intended: the hold has passed to `moved`, and `a` must not count
  // as a second holder.
  EXPECT_FALSE(a.held());
  moved.Release();
  // Assigning an empty HeldPoint gives up what `b` held. It was the last holder of "2", so no
  // point remains.
  b = HeldPoint();
  EXPECT_TRUE(values().empty());
}

// A PointRef shares, moves and gives up points exactly as a HeldPoint does,
// on the gauge named on each call (a GaugeRef; here sharing points with a
// HeldPoint).
TEST(HeldPointTest, PointRefSharesPointsWithHeldPoints) {
  MeterProvider provider(Resource{}, nullptr);
  Result<Int64Gauge> g = provider.GetMeter("m").CreateInt64Gauge("ref", "ref");
  ASSERT_TRUE(g);
  const AttributeSet base{{"k", "x"}, {"v", ""}};
  auto values = [&] {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& sm : provider.Collect().scope_metrics) {
      for (const auto& p : sm.metrics[0].points) {
        std::string_view v;
        (void)p.attributes.Find("v", &v);
        out.emplace_back(std::string(v), p.as_int);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::pair<std::string, int64_t>>;

  const GaugeRef<int64_t> ref(*g);
  PointRef r;
  HeldPoint h;
  r.Bind(ref, AttributeSet::WithOpenValue(base, "v", "1"), int64_t{1});
  h.Bind(*g, AttributeSet::WithOpenValue(base, "v", "1"), int64_t{2});
  // One point with two holders; `h` was bound last, so its 2 replaced the 1.
  EXPECT_EQ(values(), (V{{"1", 2}}));
  r.Move(ref, "2", int64_t{3});  // h still holds "1"
  EXPECT_EQ(values(), (V{{"1", 2}, {"2", 3}}));
  EXPECT_EQ(r.attributes().OpenValue(), "2");
  h.Move("2", int64_t{4});  // joins r; "1" goes
  // Both now hold "2", so this 5 replaces the 4 that `h` brought along, and one point is
  // collected.
  r.Record(ref, int64_t{5});
  EXPECT_EQ(values(), (V{{"2", 5}}));
  for (int i = 0; i < 100; ++i) r.Move(ref, fmt::format("n{}", i), int64_t{i});
  EXPECT_EQ(values(), (V{{"2", 5}, {"n99", 99}}));

  PointRef moved(std::move(r));
  EXPECT_FALSE(r.held());
  // `moved` took over the only hold on "n99", so releasing it removes that point, while "2" stays
  // with `h`.
  moved.Release(ref);
  EXPECT_FALSE(moved.held());
  EXPECT_EQ(values(), (V{{"2", 5}}));
  h.Release();
  EXPECT_TRUE(values().empty());

  PointRef none;
  none.Bind(GaugeRef<int64_t>(), base, int64_t{1});
  EXPECT_FALSE(none.held()) << "a no-op gauge holds nothing";
}

// One instrument with many points (past its single point, through several
// table sizes, with removals, joins and moves in between) collects exactly
// what a plain map of the same operations holds. Plain records use keys of
// their own ("k" = "y"): a held point's attributes must come from
// WithOpenValue.
TEST(HeldPointTest, ManyPointsOnOneInstrumentMatchAPlainMap) {
  MeterProvider provider(Resource{}, nullptr);
  Result<Int64Gauge> g = provider.GetMeter("m").CreateInt64Gauge("many", "many");
  ASSERT_TRUE(g);
  const AttributeSet base{{"k", "x"}, {"v", ""}};
  std::map<std::pair<std::string, std::string>, int64_t> want;  // by (k, v)
  std::map<std::string, int> holders;                            // by v of k = x
  // 300 holders draw from 400 values, so some points get several holders while other values have
  // none.
  std::vector<HeldPoint> held(300);
  std::vector<std::string> held_value(held.size());
  // The seed is fixed, so a failing run repeats with the same steps.
  std::mt19937 rng(7);
  auto text = [](unsigned n) { return fmt::format("t{}", n); };
  // Takes a holder off its old value in the model; the entry goes only with the last holder, as
  // the real point does. It reads `held_value[h]`, so it must run before that is overwritten.
  auto leave = [&](size_t h) {
    if (--holders[held_value[h]] == 0) want.erase({"x", held_value[h]});
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string v = text(rng() % 400);
    const auto value = static_cast<int64_t>(step);
    const size_t h = rng() % held.size();
    switch (rng() % 5) {
      case 0:  // plain record
        g->Record(value, AttributeSet{{"k", "y"}, {"v", v}});
        want[{"y", v}] = value;
        break;
      case 1:  // plain remove
        // `erase` returns 1 just when the model had the key, which is when Remove must return
        // true.
        EXPECT_EQ(g->Remove(AttributeSet{{"k", "y"}, {"v", v}}), want.erase({"y", v}) == 1);
        break;
      case 2:  // a held point is never removed
        // False in either case: a point with k = "x" exists only while someone holds it, and
        // without a holder there is nothing to find.
        EXPECT_FALSE(g->Remove(AttributeSet{{"k", "x"}, {"v", v}}));
        break;
      default:  // bind or move a holder
        if (!held[h].held()) {
          held[h].Bind(*g, AttributeSet::WithOpenValue(base, "v", v), value);
        } else {
          // The new value may equal the old one. The model entry is then erased here if this was
          // its only holder, and put back by the lines after the branch.
          leave(h);
          held[h].Move(v, value);
        }
        held_value[h] = v;
        ++holders[v];
        want[{"x", v}] = value;
        break;
    }
  }
  // Releasing every other holder leaves a mix in which some shared points survive and others go.
  for (size_t h = 0; h < held.size(); h += 2) {
    // A holder that was never bound has no count in the model, so `leave` must not run for it.
    if (!held[h].held()) continue;
    leave(h);
    held[h].Release();
  }
  std::map<std::pair<std::string, std::string>, int64_t> got;
  for (const auto& sm : provider.Collect().scope_metrics) {
    for (const auto& p : sm.metrics.at(0).points) {
      std::string_view k, v;
      ASSERT_TRUE(p.attributes.Find("k", &k));
      ASSERT_TRUE(p.attributes.Find("v", &v));
      // The map alone would hide a duplicate by keeping one entry, so the result of `emplace` is
      // checked.
      ASSERT_TRUE(got.emplace(std::pair(std::string(k), std::string(v)), p.as_int).second)
          << "one point per attribute set";
    }
  }
  EXPECT_EQ(got, want);
}

// Moving held points in place while another thread collects: every
// collection sees whole attribute sets, and a snapshot keeps its values.
TEST(HeldPointTest, MovesInPlaceWhileCollected) {
  MeterProvider provider(Resource{}, nullptr);
  Result<Int64Gauge> g = provider.GetMeter("m").CreateInt64Gauge("moving", "moving");
  ASSERT_TRUE(g);
  const AttributeSet base{{"k", "x"}, {"v", ""}};
  std::vector<HeldPoint> points(8);
  // All points are bound before the collector starts, and a move leaves no moment without a point,
  // so its `.at(0)` calls find a scope and a metric every time.
  for (size_t i = 0; i < points.size(); ++i) {
    points[i].Bind(*g, AttributeSet::WithOpenValue(base, "v", fmt::format("p{}-0", i)), 0);
  }
  std::atomic<bool> done{false};
  std::thread collector([&] {
    while (!done.load()) {
      const ResourceMetrics rm = provider.Collect();
      for (const auto& p : rm.scope_metrics.at(0).metrics.at(0).points) {
        std::string_view v;
        ASSERT_TRUE(p.attributes.Find("v", &v));
        // The part after the dash is the round and must equal the value: "p3-17" goes with 17, and
        // a half-finished move could show it with 16.
        ASSERT_EQ(v.substr(v.find('-') + 1), std::to_string(p.as_int));
      }
    }
  });
  for (int round = 1; round <= 2000; ++round) {
    for (size_t i = 0; i < points.size(); ++i) {
      points[i].Move(fmt::format("p{}-{}", i, round), static_cast<int64_t>(round));
    }
  }
  done.store(true);
  // The thread uses locals of this test by reference, so it has to end before they do.
  collector.join();
  // The prefix p0 to p7 keeps the holders apart, so none ever joins another's point and all eight
  // remain.
  EXPECT_EQ(provider.Collect().scope_metrics.at(0).metrics.at(0).points.size(), points.size());
}

// The reader's path encodes straight from the instruments; it must give the
// very bytes the collection's copy gives, however the requests are split.
TEST(MeterProviderEncodeTest, EncodingFromInstrumentsEqualsEncodingACollection) {
  MeterProvider provider(Resource{AttributeSet{{"service.name", "svc"}}, "https://schema/r"}, nullptr);
  Meter plain = provider.GetMeter("first");
  Meter versioned = provider.GetMeter("second", "1.2.3", "https://schema/s");
  (void)provider.GetMeter("unused");  // a meter without instruments is left out by both
  Float64Gauge d = *plain.CreateFloat64Gauge("d", "d");
  Int64Gauge i = *plain.CreateInt64Gauge("i", "integers", "By");
  // Has no points, so both paths must leave it out of their output.
  Float64Gauge empty = *plain.CreateFloat64Gauge("never_recorded", "never_recorded");
  Int64Counter c = *versioned.CreateInt64Counter("c", "a counter", "1");
  Float64Gauge held_gauge = *versioned.CreateFloat64Gauge("held", "held");
  for (int k = 0; k < 60; ++k) {
    const std::string n = std::to_string(k);
    // The second attribute is not valid UTF-8, so the two paths must also agree on how such text
    // is written.
    d.Record(k + 0.25, {{"n", n}, {"bad", "\xff\xfe"}});
    i.Record(-k * 1000, {{"n", n}});
    // 60 additions fall on 7 sets; the one with n = "0" gets 0 + 7 + ... + 56 = 252.
    c.Add(k, {{"n", std::to_string(k % 7)}});
  }
  const AttributeSet base{{"field", "a"}, {"k", "x"}};
  HeldPoint held;
  held.Bind(held_gauge, AttributeSet::WithOpenValue(base, "field", "a"), 1.5);
  // Moved once before encoding, so that a held point with a changed attribute is compared too.
  held.Move("b", 2.5);

  // A fixed time for both paths; if each read the clock, the stamps and so the bytes would differ.
  const uint64_t now = 1'700'000'000'123'456'789ULL;
  const ResourceMetrics collection = provider.Collect(now);
  // A description other than the name, and a unit, are kept apart from the
  // instrument: they still come with it.
  ASSERT_EQ(Find(collection, "i").size(), 1u);
  EXPECT_EQ(Find(collection, "i")[0]->description, "integers");
  EXPECT_EQ(Find(collection, "i")[0]->unit, "By");
  ASSERT_EQ(Find(collection, "d").size(), 1u);
  EXPECT_EQ(Find(collection, "d")[0]->description, "d");
  EXPECT_EQ(Find(collection, "d")[0]->unit, "");
  // Small limits cut the collection in many places and large ones in few or none, so the paths are
  // compared at different split points.
  for (const size_t max_bytes : {size_t{1}, size_t{200}, size_t{700}, size_t{4000}, kMaxRequestBytes}) {
    SCOPED_TRACE(max_bytes);
    const std::vector<EncodedRequest> want = EncodeExportRequests(collection, max_bytes);
    if (max_bytes <= 700) {
      EXPECT_GT(want.size(), 2u) << "the limit splits the collection";
    }
    std::vector<EncodedRequest> got;
    // The sink gets a mutable reference and may take the request over, so it is moved and not
    // copied.
    provider.EncodeRequestsAt(now, max_bytes, [&](EncodedRequest& r) { got.push_back(std::move(r)); });
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(got[r].bytes, want[r].bytes);
      EXPECT_EQ(got[r].points, want[r].points);
      EXPECT_EQ(got[r].time_unix_nano, want[r].time_unix_nano);
    }
  }
  // Nothing recorded at all: one request with the resource alone, both ways.
  MeterProvider idle(Resource{AttributeSet{{"service.name", "svc"}}, ""}, nullptr);
  (void)*idle.GetMeter("m").CreateFloat64Gauge("g", "g");
  std::vector<EncodedRequest> got;
  idle.EncodeRequestsAt(now, kMaxRequestBytes, [&](EncodedRequest& r) { got.push_back(std::move(r)); });
  const std::vector<EncodedRequest> want = EncodeExportRequests(idle.Collect(now));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(got[0].bytes, want[0].bytes);
}

}  // namespace
}  // namespace vorlap::otel
