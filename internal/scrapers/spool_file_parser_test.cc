// SpoolFileParser: what one read puts into a store, why it stopped, and what
// it tells the budget.
#include "internal/scrapers/spool_file_parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/log/logger.h"

namespace vorlap::internal::scrapers {
namespace {

namespace fs = std::filesystem;
using Cap = MetricBudget::Cap;

class SpoolFileParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::ResetForTesting();
    logger::SetMainOutput(nullptr);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    logger::ResetForTesting();
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& text) {
    const fs::path path = dir_ / "spool.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }
  // The gauge `title` of check "p" in `store`, or -1.
  static double Gauge(const vandrel::Store& store, std::string_view title) {
    const auto found = store.FindMetric("p", vandrel::MetricGauge, {title});
    return found.metric ? static_cast<const vandrel::GaugeMetric&>(*found.metric).GetValue() : -1;
  }

  const fs::path dir_ = fs::temp_directory_path() / fmt::format("vorlap-parser-{}", getpid());
  SpoolFileParser parser_;
};

TEST_F(SpoolFileParserTest, EachReasonToStopHasItsOwnFlag) {
  struct Case {
    const char* name;
    std::string text;
    int64_t per_file, total, others;  // caps; metrics of other stores
    uint64_t max_bytes;
    size_t want_metrics;
    int64_t want_accepted, want_rejected;
    bool want_stats;
    Cap want_cap;
    bool want_byte_cap, want_whole;
  } cases[] = {
      {"to the end", "<<<qv_generic_metrics>>>\np gauge a 1\n\np gauge b 2\n", 10, 10, 0, 1 << 20, 2, 2, 0, false,
       Cap::kNone, false, true},
      {"refused lines counted", "p gauge a 1\np gauge a not-a-number\np nonsense\n", 10, 10, 0, 1 << 20, 1, 1, 2, false,
       Cap::kNone, false, true},
      {"stats line", "p gauge a 1\n<<<stats>>>\np gauge b 2\n", 10, 10, 0, 1 << 20, 1, 1, 0, true, Cap::kNone, false,
       true},
      {"per-file cap", "p gauge a 1\np gauge b 2\np gauge c 3\n", 2, 10, 0, 1 << 20, 2, 2, 0, false, Cap::kPerFile,
       false, true},
      // At the cap a line about a metric the store has is applied, a refused
      // line is counted, and the first new metric ends the read.
      {"known metrics at the cap", "p gauge a 1\np gauge b 2\np gauge a 5\np gauge a x\np gauge c 3\np gauge b 9\n", 2,
       10, 0, 1 << 20, 2, 3, 1, false, Cap::kPerFile, false, true},
      {"total cap", "p gauge a 1\np gauge b 2\np gauge c 3\n", 10, 4, 3, 1 << 20, 1, 1, 0, false, Cap::kTotal, false,
       true},
      {"byte cap", "p gauge a 1\np gauge b 2\n", 10, 10, 0, 15, 1, 1, 0, false, Cap::kNone, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.text);
    const auto store = vandrel::NewStore();
    MetricBudget budget(c.per_file, c.total);
    budget.Account(0, c.others);
    ParseOutcome outcome;
    ASSERT_FALSE(parser_.Parse(path, "spool.txt", *store, budget, c.max_bytes, {}, &outcome));
    EXPECT_EQ(store->MetricCount(), c.want_metrics);
    EXPECT_EQ(outcome.lines_accepted, c.want_accepted);
    EXPECT_EQ(outcome.lines_rejected, c.want_rejected);
    EXPECT_EQ(outcome.stopped_at_stats, c.want_stats);
    EXPECT_EQ(outcome.stopped_at_cap, c.want_cap);
    EXPECT_EQ(outcome.read.byte_cap_reached, c.want_byte_cap);
    EXPECT_FALSE(outcome.stopped_by_token);
    EXPECT_EQ(outcome.Whole(), c.want_whole);
    EXPECT_EQ(budget.used(), c.others + static_cast<int64_t>(c.want_metrics)) << "the budget counts the store";
  }
}

TEST_F(SpoolFileParserTest, AtTheCapKnownMetricsTakeTheirNewValues) {
  const auto store = vandrel::NewStore();
  MetricBudget budget(2, 10);
  ParseOutcome outcome;
  ASSERT_FALSE(parser_.Parse(Write("p gauge a 1\np gauge b 2\n"), "spool.txt", *store, budget, 1 << 20, {}, &outcome));
  // The second read starts at the cap.
  ASSERT_FALSE(parser_.Parse(Write("p gauge b 7\np gauge a 8\np gauge z 9\np gauge a 10\n"), "spool.txt", *store,
                             budget, 1 << 20, {}, &outcome));
  EXPECT_EQ(Gauge(*store, "a"), 8);
  EXPECT_EQ(Gauge(*store, "b"), 7);
  EXPECT_EQ(Gauge(*store, "z"), -1);
  EXPECT_EQ(outcome.stopped_at_cap, Cap::kPerFile);
  EXPECT_EQ(budget.used(), 2);
}

TEST_F(SpoolFileParserTest, FailuresKeepTheLinesBeforeThem) {
  const auto store = vandrel::NewStore();
  MetricBudget budget(10, 10);
  ParseOutcome outcome;
  const Error missing = parser_.Parse((dir_ / "missing").string(), "missing", *store, budget, 1 << 20, {}, &outcome);
  EXPECT_NE(missing.message().find("no such file or directory"), std::string::npos) << missing.message();

  const std::string path = Write("p gauge a 1\n" + std::string(70'000, 'x') + "\np gauge b 2\n");
  EXPECT_TRUE(parser_.Parse(path, "spool.txt", *store, budget, 1 << 20, {}, &outcome));
  EXPECT_EQ(Gauge(*store, "a"), 1);
  EXPECT_EQ(store->MetricCount(), 1u);
  EXPECT_EQ(budget.used(), 1);
  EXPECT_FALSE(outcome.Whole());
}

}  // namespace
}  // namespace vorlap::internal::scrapers
