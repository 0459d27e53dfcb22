// SpoolFileParser: what one read puts into a store, why it stopped, and what
// it tells the budget.
#include "internal/scrapers/spool_file_parser.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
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

// The last refused line of a read is named with its number in the file and
// the reason the spool checker gives for it, also when it was refused at a
// cap; a clean read names none.
TEST_F(SpoolFileParserTest, NamesTheLastRefusedLineAndWhy) {
  const struct {
    const char* name;
    std::string text;
    int64_t per_file;
    int64_t want_line;
    const char* want_reason;  // a part of it
  } cases[] = {
      {"clean", "<<<qv_generic_metrics>>>\np gauge a 1\n", 10, 0, ""},
      {"the last of two", "<<<qv_generic_metrics>>>\np nonsense\np gauge a 1\n\np gauge:/s b 2\n", 10, 5,
       "a rate (/s, /m, /h) belongs only to the kind rate (invalid metric file line"},
      {"a bad value", "p gauge a x\n", 10, 1, "a gauge value is a floating-point number"},
      {"refused at the cap", "p gauge a 1\np gauge a x\np gauge b 2\n", 1, 2, "a gauge value is a floating-point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.text);
    const auto store = vandrel::NewStore();
    MetricBudget budget(c.per_file, 100);
    ParseOutcome outcome;
    ASSERT_FALSE(parser_.Parse(path, "spool.txt", *store, budget, 1 << 20, {}, &outcome));
    EXPECT_EQ(outcome.last_rejected_line, c.want_line);
    if (c.want_line == 0) {
      EXPECT_EQ(outcome.last_rejected_reason, "");
    } else {
      EXPECT_THAT(outcome.last_rejected_reason, ::testing::HasSubstr(c.want_reason));
    }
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

// Every metric of `store`, in its order, as its marshalled line.
std::string Dump(const vandrel::Store& store) {
  std::string out;
  for (const auto& m : store.GetGenericMetrics("p")) {
    out += m->GetTitle() + ":";
    for (const std::string& line : std::dynamic_pointer_cast<vandrel::Marshaler>(m)->MarshalLines()) out += " " + line;
    out += "\n";
  }
  return out;
}

TEST_F(SpoolFileParserTest, ReadsThroughALineMemoAsWithout) {
  // Versions of one file, each read into two stores: through a memo (which
  // remembers what the earlier versions had at each line) and without.
  const std::string versions[] = {
      "<<<qv_generic_metrics>>>\np gauge:ms a 1 10\np multi,gauge d,x 2\np rate:B/s c 3\np state s ok\n",
      // every value changed, one threshold and one value invalid
      "<<<qv_generic_metrics>>>\np gauge:ms a 5 x\np multi,gauge d,x 6\np rate:B/s c -1\np state s warn\n",
      // a line in front: every line moves; a title and a kind changed
      "p gauge new 1\n<<<qv_generic_metrics>>>\np gauge:ms a 7\np multi,gauge d,y 8\np gauge c 9\np state s crit\n",
      // blanks, a line outside the grammar, the cap (four metrics) reached
      "p gauge new 2\np gauge:ms  a\t8\np nonsense\np multi,gauge d,y 9\np gauge c 1\np gauge z 1\n",
      // at the cap: known metrics only, in the old places
      "p gauge new 3\np gauge:ms a 9\np nonsense\np multi,gauge d,y 10\np gauge c 2\np gauge z 2\n",
  };
  const auto with_memo = vandrel::NewStore();
  const auto without = vandrel::NewStore();
  MetricBudget budget_memo(6, 100);
  MetricBudget budget_plain(6, 100);
  vandrel::scraper::LineMemo memo;
  for (const std::string& text : versions) {
    SCOPED_TRACE(text);
    const std::string path = Write(text);
    ParseOutcome got;
    ParseOutcome want;
    ASSERT_FALSE(parser_.Parse(path, "spool.txt", *with_memo, budget_memo, 1 << 20, {}, &got, &memo));
    ASSERT_FALSE(parser_.Parse(path, "spool.txt", *without, budget_plain, 1 << 20, {}, &want));
    EXPECT_EQ(got.lines_accepted, want.lines_accepted);
    EXPECT_EQ(got.lines_rejected, want.lines_rejected);
    EXPECT_EQ(got.stopped_at_cap, want.stopped_at_cap);
    EXPECT_EQ(Dump(*with_memo), Dump(*without));
    EXPECT_EQ(budget_memo.used(), budget_plain.used());
  }
  // The last version was read: its values, not the earlier ones.
  EXPECT_EQ(Gauge(*with_memo, "a"), 9);
  EXPECT_EQ(Gauge(*with_memo, "new"), 3);
}

}  // namespace
}  // namespace vorlap::internal::scrapers
