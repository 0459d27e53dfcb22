#include "vandrel/scraper/line_memo.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "vandrel/scraper/line_grammar_testing.h"
#include "vandrel/scraper/line_parser.h"
#include "vandrel/store.h"

namespace vorlap::vandrel::scraper {
namespace {

// Every metric of `store` as "check kind title: marshalled line", checks and
// metrics in a fixed order.
std::string Dump(const Store& store) {
  std::map<std::string, std::string> by_check;
  (void)store.ForAllMetrics([&](const std::string& check, const Store::MetricList& metrics) {
    std::string& out = by_check[check];
    for (const auto& m : metrics) {
      out += check + " " + std::to_string(static_cast<int>(m->GetMetricType())) + " " + m->GetTitle() + ":";
      if (const auto* marshaler = dynamic_cast<const Marshaler*>(m.get())) {
        for (const std::string& line : marshaler->MarshalLines()) out += " " + line;
      }
      out += "\n";
    }
    return Error();
  });
  std::string out;
  for (const auto& [check, text] : by_check) out += text;
  return out;
}

std::string Describe(const Error& err) {
  if (!err) return "ok";
  return std::string(err.message()) + (Is(err, ErrInvalidFileLine) ? " [invalid]" : "") +
         (Is(err, ErrUnsupportedMetricType) ? " [unsupported]" : "") +
         (Is(err, ErrMismatchOrBadMetric) ? " [not stored]" : "");
}

// Reads `lines` one after another at line position 0, once through a memo
// and once through the full parser, each into a store of its own, and
// expects the same result for every line and the same stores afterwards.
void ExpectSameAsFullParse(const std::vector<std::string>& lines) {
  Store with_memo;
  Store full;
  LineMemo memo;
  for (const std::string& line : lines) {
    SCOPED_TRACE("line \"" + line + "\"");
    EXPECT_EQ(Describe(UnmarshalMetricsLineAt(line, with_memo, memo, 0)), Describe(UnmarshalMetricsLine(line, full)));
  }
  EXPECT_EQ(Dump(with_memo), Dump(full));
}

TEST(LineMemoTest, FindsOnlyTheSameHeadAtItsPosition) {
  Store store;
  std::shared_ptr<GaugeMetric> metric = store.Gauge("c", "t", "");
  ASSERT_TRUE(metric);
  LineMemo memo;
  memo.Remember(3, "c gauge:ms t", {metric.get(), MetricGauge, UnitMilliseconds, NoRate});
  EXPECT_EQ(memo.size(), 1u);

  struct Case {
    size_t position;
    std::string_view line;
    bool found;
  };
  const Case cases[] = {
      {3, "c gauge:ms t 5", true},  {3, "c gauge:ms t", true},     {3, "c gauge:ms tx 5", true},
      {3, "c gauge:ms  t 5", false}, {3, "c gauge:B t 5", false}, {3, "c gauge:ms", false},
      {2, "c gauge:ms t 5", false},  {4, "c gauge:ms t 5", false}, {100, "c gauge:ms t 5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " at " + std::to_string(c.position));
    size_t head = 0;
    const LineMemo::Found* found = memo.Find(c.position, c.line, &head);
    ASSERT_EQ(found != nullptr, c.found);
    if (found) {
      EXPECT_EQ(head, 12u);
      EXPECT_EQ(found->metric, metric.get());
      EXPECT_EQ(found->unit, UnitMilliseconds);
    }
  }

  // A longer head replaces the old one, a shorter one too; forgetting empties.
  memo.Remember(3, "c gauge:ms title", {metric.get(), MetricGauge, UnitMilliseconds, NoRate});
  size_t head = 0;
  EXPECT_EQ(memo.Find(3, "c gauge:ms t 5", &head), nullptr);
  ASSERT_NE(memo.Find(3, "c gauge:ms title 5", &head), nullptr);
  EXPECT_EQ(head, 16u);
  memo.Remember(3, "c gauge t", {metric.get(), MetricGauge, NoUnit, NoRate});
  ASSERT_NE(memo.Find(3, "c gauge t 5", &head), nullptr);
  EXPECT_EQ(head, 9u);
  EXPECT_EQ(memo.Find(3, "c gauge:ms title 5", &head), nullptr);
  memo.Forget(3);
  EXPECT_EQ(memo.size(), 0u);
  EXPECT_EQ(memo.Find(3, "c gauge t 5", &head), nullptr);
}

TEST(LineMemoTest, KeepsHeadsApartThroughManyReplacements) {
  // Heads replaced many times, each longer than the last: every position
  // must still find its own latest head and no earlier one.
  Store store;
  std::shared_ptr<GaugeMetric> metric = store.Gauge("c", "t", "");
  LineMemo memo;
  constexpr size_t kPositions = 50;
  for (int round = 0; round < 40; ++round) {
    for (size_t p = 0; p < kPositions; ++p) {
      const std::string head = "c gauge " + std::string(static_cast<size_t>(round) + 1, 'a') + std::to_string(p);
      memo.Remember(p, head, {metric.get(), MetricGauge, NoUnit, NoRate});
    }
  }
  for (size_t p = 0; p < kPositions; ++p) {
    SCOPED_TRACE(p);
    const std::string head = "c gauge " + std::string(40, 'a') + std::to_string(p);
    size_t size = 0;
    ASSERT_NE(memo.Find(p, head + " 1", &size), nullptr);
    EXPECT_EQ(size, head.size());
    const std::string earlier = "c gauge " + std::string(39, 'a') + std::to_string(p);
    EXPECT_EQ(memo.Find(p, earlier + " 1", &size), nullptr);
  }
  EXPECT_EQ(memo.size(), kPositions);
}

TEST(LineMemoTest, SameResultsAsTheFullParseOnChangedLines) {
  // Each line of the table is read after each other one at the same
  // position: a same head with a new value, changed titles, kinds and
  // units, other whitespace, invalid values and lines outside the grammar.
  const std::vector<std::string> lines = {
      "c gauge:ms t 5 10",       "c gauge:ms t 6 10",        "c gauge:ms t 7 20",        "c gauge:ms t 8",
      "c gauge:ms t 9 x.y",      "c gauge:ms t abc",         "c gauge:ms t 1e999",       "c gauge:ms t",
      "c gauge:ms t ",           "c gauge:ms t \t",          "c gauge:ms t\t6",          "c gauge:ms t  6",
      "  c gauge:ms t 6  ",      "c gauge:ms t 6 \t7",       "c gauge:ms t 6 7 8",       "c gauge:ms t2 6",
      "c gauge:ms tt 6",         "c gauge:ms t,sub 6",       "c gauge:ms t/x 6",         "c gauge:B t 6",
      "c gauge t 6",             "c gaugex:ms t 6",          "c rate:B/s t 6",           "c rate:B/s t 6.7",
      "c rate:B/s t -1",         "c gauge:ms/s t 6",         "c multi,gauge:ms t,sub 6", "c multi,gauge:ms t,sub2 6",
      "c multi,gauge:ms t 6",    "c state t OK",             "c state t warn",           "c state t \xE2\x84\xAA",
      "c string t some-text",    "c string t other",         "c timestamp t 1700000000", "c timestamp t 1.5",
      "c timestamp t x",         "c histogram t 5",          "c stats t 5",              "c gauge #t# 5",
      "c gauge ### 5",           "c multi,gauge t,### 5",    "d gauge:ms t 5",           "c\tgauge:ms\tt\t5",
  };
  for (const std::string& first : lines) {
    for (const std::string& second : lines) {
      SCOPED_TRACE("\"" + first + "\" then \"" + second + "\"");
      ExpectSameAsFullParse({first, second, second, first, first});
    }
  }
}

TEST(LineMemoTest, SameResultsAsTheFullParseOnGeneratedLines) {
  std::mt19937_64 rng(20241217);
  for (int i = 0; i < 3000; ++i) {
    const std::string line = testing_lines::RealisticLine(rng);
    const std::string mutated = testing_lines::MutatedLine(rng, line);
    SCOPED_TRACE(i);
    ExpectSameAsFullParse({line, mutated, line, line, mutated, mutated});
  }
}

}  // namespace
}  // namespace vorlap::vandrel::scraper
