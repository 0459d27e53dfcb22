/*
 * Checks the store through its public calls: get-or-create per metric kind, lookup by identifier,
 * list order, reset and the walks with a callback. Most tests share a fixture that pairs one store
 * with a log capture, so a creation can be judged both by the pointer returned and by the lines
 * logged. The lifetime and ordering tests build their own store, since one has to destroy it
 * midway and the other compares it with a plain sorted vector. Pointer equality stands for "same
 * metric" throughout, because the getters return shared pointers.
 */
#include "vandrel/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"

namespace vorlap::vandrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Captures at debug level because the "Added Vandrel ..." lines that several tests count disappear
// at info. The capture is declared before the store, so it is set up first and destroyed last, and
// covers the store's whole life.
class StoreTest : public ::testing::Test {
 protected:
  // Keeps the order in which the store returns the list, so callers can assert on ordering as well
  // as content.
  std::vector<std::string> Titles(std::string_view check) {
    std::vector<std::string> out;
    for (const auto& m : store_.GetGenericMetrics(check)) out.push_back(m->GetTitle());
    return out;
  }

  logger::testing::ScopedLogCapture log_{logger::Level::kDebug,
                                         logger::NewTextFormatter(logger::TimestampPrecision::kMillis)};
  Store store_;
};

TEST_F(StoreTest, GetOrCreateReturnsTheSameObjectAndLogsOnce) {
  auto a = store_.Gauge("c", "x", "");
  auto b = store_.Gauge("c", "x", "");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(log_->Count("Added Vandrel gauge metric x"), 1u);
  EXPECT_EQ(store_.MetricCount(), 1u);
}

TEST_F(StoreTest, IdentityIsKindTitleAndSubtitle) {
  auto gauge = store_.Gauge("c", "x", "");
  auto rate = store_.Rate("c", "x", "");
  auto multi = store_.Gauge("c", "x", "a");
  ASSERT_TRUE(gauge && rate && multi);
  // Gauge and rate pointers have unrelated types and cannot be compared directly, so both are cast
  // to their common base.
  EXPECT_NE(static_cast<Identifiable*>(gauge.get()), static_cast<Identifiable*>(rate.get()));
  EXPECT_NE(gauge, multi);
  EXPECT_THAT(multi->GetIdentifier(), ElementsAre("x", "a"));
  EXPECT_THAT(gauge->GetIdentifier(), ElementsAre("x"));
  EXPECT_EQ(store_.GetGenericMetrics("c").size(), 3u);
  // Every kind has its own get-or-create.
  EXPECT_NE(store_.String("c", "x", ""), nullptr);
  EXPECT_NE(store_.State("c", "x", ""), nullptr);
  EXPECT_NE(store_.Timestamp("c", "x", ""), nullptr);
  EXPECT_NE(store_.Histogram("c", "x", std::chrono::seconds(1)), nullptr);
  // Three metrics from above plus string, state, timestamp and histogram, all titled "x": the kind
  // alone keeps them apart.
  EXPECT_EQ(store_.GetGenericMetrics("c").size(), 7u);
  EXPECT_EQ(store_.Rate("c", "x", ""), rate);
}

// A title that cleans down to nothing must still be found again, or every
// scan would add another copy of the metric.
TEST_F(StoreTest, EmptyTitleIsMatchedExactly) {
  // Each pass creates one metric and must get it back on the second call, so the two subtitles
  // leave two metrics, not four.
  for (std::string_view sub : {"", "x"}) {
    SCOPED_TRACE(sub);
    auto first = store_.Gauge("c", "", sub);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(store_.Gauge("c", "", sub), first);
  }
  EXPECT_EQ(store_.GetGenericMetrics("c").size(), 2u);
  // ["", "x"] is not ["x"]: a gauge "x" is a separate metric.
  EXPECT_NE(store_.Gauge("c", "x", ""), store_.Gauge("c", "", "x"));
  // Only the gauge titled "x" was new; the one with an empty title and subtitle "x" came from the
  // loop, hence 2 + 1.
  EXPECT_EQ(store_.GetGenericMetrics("c").size(), 3u);
  auto h = store_.Histogram("c", "", std::chrono::seconds(1));
  EXPECT_EQ(store_.Histogram("c", "", std::chrono::seconds(1)), h);
}

TEST_F(StoreTest, FindMetricDropsEmptyTexts) {
  auto x = store_.Gauge("c", "x", "");
  auto empty = store_.Gauge("c", "", "y");
  auto found = store_.FindMetric("c", MetricGauge, {"x", ""});
  EXPECT_EQ(found.metric, x);
  // Dropping the empty text leaves ["x"], which is the identifier of the gauge made without a
  // subtitle.
  EXPECT_EQ(store_.FindMetric("c", MetricGauge, {"", "x"}).metric, x);
  EXPECT_EQ(store_.FindMetric("c", MetricRate, {"x"}).metric, nullptr);
  // The identifier ["", "y"] is never found: the wanted list becomes ["y"].
  EXPECT_EQ(store_.FindMetric("c", MetricGauge, {"", "y"}).metric, nullptr);
  // Nothing remains once the empty text is dropped, and an empty wanted list matches no metric.
  EXPECT_EQ(store_.FindMetric("c", MetricGauge, {""}).metric, nullptr);
  EXPECT_EQ(store_.FindMetric("nope", MetricGauge, {"x"}).metric, nullptr);
  EXPECT_EQ(store_.FindMetric("nope", MetricGauge, {"x"}).position, 0u);
}

// The position counts in title order, not in order of addition: "b" was added first but ends at 2,
// behind "a" and "a,z".
TEST_F(StoreTest, FindMetricReportsThePositionInTheOrder) {
  store_.Gauge("c", "b", "");
  store_.Gauge("c", "a", "z");
  store_.Gauge("c", "a", "");
  EXPECT_EQ(store_.FindMetric("c", MetricGauge, {"a"}).position, 0u);
  EXPECT_EQ(store_.FindMetric("c", MetricGauge, {"a", "z"}).position, 1u);
  EXPECT_EQ(store_.FindMetric("c", MetricGauge, {"b"}).position, 2u);
}

TEST_F(StoreTest, ListIsOrderedByTitleBytesAndStable) {
  store_.Gauge("c", "b", "");
  store_.Gauge("c", "a", "z");
  store_.Gauge("c", "a", "");
  EXPECT_THAT(Titles("c"), ElementsAre("a", "a,z", "b"));

  for (auto* name : {"disk_y", "disk.x", "disk", "Disk"}) store_.Gauge("d", name, "");
  store_.Gauge("d", "disk", "sda");
  // Plain byte order: "D" sorts before "d", a title before its own extensions, then "," (0x2C),
  // "." (0x2E) and "_" (0x5F).
  EXPECT_THAT(Titles("d"), ElementsAre("Disk", "disk", "disk,sda", "disk.x", "disk_y"));

  // Equal titles keep their order of addition, whatever the kind.
  auto rate = store_.Rate("e", "t", "");
  auto gauge = store_.Gauge("e", "t", "");
  auto state = store_.State("e", "t", "");
  auto list = store_.GetGenericMetrics("e");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->GetMetricType(), MetricRate);
  EXPECT_EQ(list[1]->GetMetricType(), MetricGauge);
  EXPECT_EQ(list[2]->GetMetricType(), MetricState);

  // A metric with an empty title sorts by its text ",x".
  store_.Gauge("f", "a", "");
  store_.Gauge("f", "", "x");
  EXPECT_THAT(Titles("f"), ElementsAre(",x", "a"));
}

TEST_F(StoreTest, FailedCreationLogsAndLeavesNoCheck) {
  EXPECT_EQ(store_.Gauge("c", "a b", ""), nullptr);
  EXPECT_EQ(store_.Rate("c", "t", "sda/1"), nullptr);
  EXPECT_EQ(store_.Histogram("c", "a b", std::chrono::seconds(1)), nullptr);
  EXPECT_TRUE(store_.GetGenericMetrics("c").empty());
  int calls = 0;
  // An empty list could also come from a check that exists without metrics; a walk that makes no
  // call shows that the failed creations did not register "c".
  EXPECT_FALSE(store_.ForAllMetrics([&](const std::string&, const Store::MetricList&) {
    ++calls;
    return Error();
  }));
  EXPECT_EQ(calls, 0);
  const auto lines = log_->Lines();
  // Exactly one line per failure, so a rejected metric is not also reported as added.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("level=error msg=\"Cannot add Vandrel gauge metric\""));
  EXPECT_THAT(lines[0], HasSubstr("error=\"invalid title, contains spaces or special characters\""));
  EXPECT_THAT(lines[1], HasSubstr("msg=\"Cannot add Vandrel rate metric\""));
  EXPECT_THAT(lines[2], HasSubstr("msg=\"Cannot add Vandrel histogram metric\""));
}

TEST_F(StoreTest, NothingIsFormattedWhenDebugIsOff) {
  logger::SetLevel(logger::Level::kInfo);
  store_.Gauge("c", "x", "");
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(StoreTest, ResetEmptiesTheStoreButKeepsHandedOutMetrics) {
  auto old = store_.Gauge("c", "x", "");
  old->SetValue(2);
  store_.Stats("c", "t", "", std::chrono::seconds(1));
  store_.Reset();
  EXPECT_TRUE(store_.GetGenericMetrics("c").empty());
  EXPECT_TRUE(store_.GetStats("c").empty());
  EXPECT_EQ(old->GetValue(), 2);
  auto fresh = store_.Gauge("c", "x", "");
  EXPECT_NE(fresh, old);
  // The second line proves that the metric was created afresh after the reset and not revived from
  // the old one.
  EXPECT_EQ(log_->Count("Added Vandrel gauge metric x"), 2u);
  EXPECT_EQ(NewStore()->MetricCount(), 0u);
}

// Records are made several to a block: a record kept by a caller stays whole
// after the store and every other record of its block are gone.
TEST(StoreLifetimeTest, KeptMetricsOutliveTheStoreAndTheirNeighbours) {
  std::vector<std::shared_ptr<GaugeMetric>> gauges;
  std::vector<std::shared_ptr<StringMetric>> texts;
  std::shared_ptr<RateMetric> rate;
  {
    auto store = NewStore();
    for (int i = 0; i < 50; ++i) {
      // Odd gauges get a 30-character subtitle and every string value below has 40, too long for
      // the inline buffer of common std::string implementations, so kept records must also keep
      // their heap text alive.
      auto g = store->Gauge("c", "gauge" + std::to_string(i), i % 2 ? "a-subtitle-longer-than-sixteen" : "");
      ASSERT_NE(g, nullptr);
      g->SetValue(i + 0.5);
      // Keeps i = 3, 10, 17, 24, 31, 38 and 45: seven records spread among neighbours that are
      // released.
      if (i % 7 == 3) gauges.push_back(g);
      auto s = store->String("c", "text" + std::to_string(i), "");
      s->SetValue(std::string(40, static_cast<char>('a' + i % 26)));
      if (i % 7 == 3) texts.push_back(s);
    }
    rate = store->Rate("d", "count", "");
    rate->IncrementBy(42);
    store->Reset();
    EXPECT_EQ(store->MetricCount(), 0u);
    // Reuses the name of a kept gauge, whose value must still read 3.5 afterwards.
    store->Gauge("c", "gauge3", "")->SetValue(-1);  // a new record, not the kept one
  }
  ASSERT_EQ(gauges.size(), 7u);
  for (size_t k = 0; k < gauges.size(); ++k) {
    // Recovers the loop index from the slot, e.g. k = 2 gives 17, and with it the expected name,
    // subtitle and values.
    const int i = static_cast<int>(k) * 7 + 3;
    SCOPED_TRACE(i);
    EXPECT_EQ(gauges[k]->GetName(), "gauge" + std::to_string(i));
    EXPECT_EQ(gauges[k]->GetSubtitle(), i % 2 ? "a-subtitle-longer-than-sixteen" : "");
    EXPECT_EQ(gauges[k]->GetValue(), i + 0.5);
    EXPECT_EQ(texts[k]->GetValue(), std::string(40, static_cast<char>('a' + i % 26)));
  }
  EXPECT_EQ(rate->GetValue(), 42u);
  EXPECT_EQ(rate->GetTitle(), "count");
}

TEST_F(StoreTest, StatsAreKeyedByBothItemsExactly) {
  auto s = store_.Stats("c", "t", "", std::chrono::seconds(1));
  // Unlike a gauge's identifier, this one retains the empty second item.
  EXPECT_THAT(s->GetIdentifier(), ElementsAre("t", ""));
  // The interval is not part of the key: asking with 5 s returns the existing object, which stays
  // at 1 s.
  EXPECT_EQ(store_.Stats("c", "t", "", std::chrono::seconds(5)), s);
  EXPECT_EQ(s->GetInterval(), std::chrono::seconds(1));
  EXPECT_NE(store_.Stats("c", "t", "x", std::chrono::seconds(1)), s);
  EXPECT_EQ(store_.FindStats("c", {"t", ""}), s);
  // The wanted list is compared as given, with no empty texts dropped or added, so ["t"] differs
  // from ["t", ""].
  EXPECT_EQ(store_.FindStats("c", {"t"}), nullptr);
  EXPECT_EQ(log_->Count("Added Vandrel stats t "), 2u);
  // Statistics live apart from the metrics.
  EXPECT_TRUE(store_.GetGenericMetrics("c").empty());
  EXPECT_EQ(store_.GetStats("c").size(), 2u);
}

TEST_F(StoreTest, WalksCombineErrors) {
  store_.Gauge("a", "x", "");
  store_.Gauge("a", "y", "");
  store_.Gauge("b", "x", "");
  const Error boom("boom");

  std::vector<std::string> calls;
  Error err = store_.ForAllMetrics([&](const std::string& check, const Store::MetricList& list) {
    calls.push_back(check);
    // "%w" is replaced by the wrapped error's message, so check "a" with two metrics yields "a:
    // boom 2".
    return Error::Wrap(boom, check + ": %w " + std::to_string(list.size()));
  });
  // The order in which checks are visited is not assumed; the expected text is built from the
  // recorded calls.
  ASSERT_EQ(calls.size(), 2u);
  // Most recent call first.
  EXPECT_EQ(err.message(), calls[1] + ": boom " + (calls[1] == "a" ? "2" : "1") + "\n" + calls[0] + ": boom " +
                               (calls[0] == "a" ? "2" : "1"));
  EXPECT_TRUE(err.Is(boom));

  std::vector<std::string> each;
  err = store_.ForEachMetric([&](const std::string& check, const std::shared_ptr<Identifiable>& m) {
    each.push_back(check + "/" + m->GetTitle());
    return Error(each.back());
  });
  ASSERT_EQ(each.size(), 3u);
  // Call order, and list order within a check.
  EXPECT_EQ(err.message(), each[0] + "\n" + each[1] + "\n" + each[2]);
  EXPECT_LT(std::find(each.begin(), each.end(), "a/x"), std::find(each.begin(), each.end(), "a/y"));

  EXPECT_FALSE(store_.ForEachMetric([](const std::string&, const std::shared_ptr<Identifiable>&) { return Error(); }));
  // The callback would return an error, so a false result shows that it was not called for an
  // empty store.
  EXPECT_FALSE(Store().ForAllStats([](const std::string&, const Store::MetricList&) { return Error("x"); }));
}

TEST_F(StoreTest, WholeListWalksSeeMetricsAddedSinceTheLastWalk) {
  store_.Gauge("c", "b", "");
  std::vector<std::string> seen;
  auto walk = [&] {
    seen.clear();
    (void)store_.ForAllMetrics([&](const std::string&, const Store::MetricList& list) {
      for (const auto& m : list) seen.push_back(m->GetTitle());
      return Error();
    });
  };
  walk();
  EXPECT_THAT(seen, ElementsAre("b"));
  // Added after a walk has already seen the list in order, yet it has to come out in front of "b".
  store_.Gauge("c", "a", "");
  walk();
  EXPECT_THAT(seen, ElementsAre("a", "b"));
}

}  // namespace
}  // namespace vorlap::vandrel

namespace vorlap::vandrel {
namespace {

// The store's order must equal a stable sort of the insertion order by
// GetTitle(), whatever the titles' lengths and shared beginnings, also when
// reads and insertions interleave.
TEST(StoreOrderTest, MatchesAStableSortByTitle) {
  // The fixed seed gives the same titles on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Few letters and long shared beginnings, so titles often tie in their
  // first bytes; "." and "-" sort before ",", "_" after it.
  const std::string alphabet = "ab.-_";
  const std::string long_prefix(30, 'x');
  auto random_text = [&](bool allow_empty) {
    std::string s = rng() % 3 == 0 ? long_prefix : "";
    // Zero to five letters when empty is allowed, otherwise one to six.
    const std::size_t n = rng() % 6 + (allow_empty ? 0 : 1);
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  Store store;
  std::vector<std::shared_ptr<Identifiable>> added;
  std::vector<std::shared_ptr<Identifiable>> added_stats;
  for (int round = 0; round < 2000; ++round) {
    const std::string title = random_text(true);
    const std::string subtitle = rng() % 2 ? random_text(false) : "";
    std::shared_ptr<Identifiable> m;
    switch (rng() % 3) {
      case 0:
        m = store.Gauge("c", title, subtitle);
        break;
      case 1:
        m = store.Rate("c", title, subtitle);
        break;
      default:
        m = store.String("c", title, subtitle);
        break;
    }
    // The short alphabet repeats names, and a repeat returns the existing object. Recording only
    // its first appearance keeps this vector equal to the store's insertion order.
    if (std::find(added.begin(), added.end(), m) == added.end()) added.push_back(m);
    // Statistics items are not checked; an embedded NUL or space must sort too.
    std::string item1 = subtitle;
    if (rng() % 4 == 0) item1.push_back(rng() % 2 ? '\0' : ' ');
    auto s = store.Stats("c", title, item1, std::chrono::seconds(1));
    if (std::find(added_stats.begin(), added_stats.end(), s) == added_stats.end()) added_stats.push_back(s);

    // Compares about once in 200 rounds, so later insertions meet a list that was already read;
    // the last round is included so the final state is compared too.
    if (rng() % 200 == 0 || round == 1999) {
      SCOPED_TRACE(round);
      for (auto* pair : {&added, &added_stats}) {
        auto want = *pair;
        // Stability matters because different kinds can share a title and must then stay in order
        // of addition.
        std::stable_sort(want.begin(), want.end(),
                         [](const auto& a, const auto& b) { return a->GetTitle() < b->GetTitle(); });
        EXPECT_EQ(pair == &added ? store.GetGenericMetrics("c") : store.GetStats("c"), want);
      }
      const auto& probe = added[rng() % added.size()];
      std::vector<std::string_view> ids;
      const auto id = probe->GetIdentifier();
      // These views point into the strings of "id", which therefore has to outlive the lookup.
      for (const auto& t : id) ids.push_back(t);
      const auto found = store.FindMetric("c", probe->GetMetricType(), std::span<const std::string_view>(ids));
      // FindMetric drops empty texts, so a metric with an empty title cannot be found by its own
      // identifier and is skipped.
      if (!probe->GetName().empty()) {
        ASSERT_EQ(found.metric, probe);
        const auto list = store.GetGenericMetrics("c");
        EXPECT_EQ(list[found.position], probe);
      }
    }
  }
}

}  // namespace
}  // namespace vorlap::vandrel
