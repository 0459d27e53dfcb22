/*
 * Runs the spool scraper against real files in a temporary directory and checks what comes out at
 * both ends: the points exported through the meter provider and the lines written to the log. A
 * typical test writes files, scans, reads the points back by metric name, then changes a file and
 * scans again, because much of the behaviour lies in what a later scan keeps, replaces or skips.
 * The provider is shared by the whole suite, so each test that exports uses its own metric prefix.
 * The tests at the end cover metric IDs and path cleaning without a scan.
 */
#include "internal/scrapers/legacy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "internal/scrapers/export_mapping.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/otel/meter_provider.h"

namespace vorlap::internal::scrapers {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One exported data point, flattened for assertions.
struct Point {
  std::string metric;
  double value = 0;
  std::map<std::string, std::string> attributes;
};

class LegacyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Installed globally before the first SetUp, because NewLegacy is called there without a
    // meter; the points can be collected here only if the scraper finds this provider by itself.
    provider_ = std::make_shared<otel::MeterProvider>(otel::Resource{}, nullptr);
    otel::SetMeterProvider(provider_);
  }

  void SetUp() override {
    // The reset comes first, so that the level and the output set after it stay in force for the
    // test.
    logger::ResetForTesting();
    logger::SetLevel(logger::Level::kDebug);
    logger::SetMainOutput(log_);
    // The process ID separates test programs running at the same time, the counter separates the
    // tests within one process.
    dir_ = fs::temp_directory_path() / fmt::format("vorlap-legacy-{}-{}", getpid(), counter_++);
    fs::create_directories(dir_);
    legacy_ = NewLegacy(dir_.string(), "4711", DefaultFileAgeIgnore);
  }
  void TearDown() override {
    logger::ResetForTesting();
    fs::remove_all(dir_);
  }

  void Write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a scan can open it. Binary mode keeps "\r\n" as written.
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  // Run returns an error that tests true on failure. The assertion leaves only this helper: after
  // a failed scan the test is marked failed but goes on.
  void Scan() { ASSERT_FALSE(legacy_->Run({})); }

  // Every point of the instruments whose name starts with `prefix`.
  std::vector<Point> Points(const std::string& prefix) {
    std::vector<Point> out;
    for (const auto& sm : provider_->Collect().scope_metrics) {
      for (const auto& m : sm.metrics) {
        if (!m.name.starts_with(prefix)) continue;
        for (const auto& p : m.points) {
          // Integer and floating-point instruments fill different members of a point; both become
          // a double here so that one comparison serves all kinds.
          Point pt{m.name, m.value_type == otel::ValueType::kDouble ? p.as_double : static_cast<double>(p.as_int), {}};
          for (size_t i = 0; i < p.attributes.size(); ++i) {
            pt.attributes.emplace(std::string(p.attributes[i].key), std::string(p.attributes[i].value));
          }
          out.push_back(std::move(pt));
        }
      }
    }
    return out;
  }
  std::vector<std::string> ValueTexts(const std::string& metric) {
    std::vector<std::string> out;
    // Points matches by prefix, so the exact name is checked again. The result is sorted because
    // the tests rely on no order of collection, and equal texts are kept, so a duplicate point
    // would show.
    for (const Point& p : Points(metric)) {
      if (p.metric == metric) out.push_back(p.attributes.at("overwrite_field_value"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline std::shared_ptr<otel::MeterProvider> provider_;
  static inline int counter_ = 0;
  std::shared_ptr<logger::testing::CaptureWriter> log_ = std::make_shared<logger::testing::CaptureWriter>();
  fs::path dir_;
  std::unique_ptr<Legacy> legacy_;
};

TEST_F(LegacyTest, MapsEveryKindToItsInstrumentValueAndAttributes) {
  // Besides one line per kind, the text holds a section header, a line ending in "\r\n", an empty
  // line and a last line without a newline. None of these may cost a metric or add one.
  Write("app.txt",
        "<<<qv_generic_metrics>>>\n"
        "road gauge:ms latency 12.5\n"
        "road state health OK\n"
        "road string version up\n"
        "road rate:/s requests 42\n"
        "road timestamp started 1700000000.5\r\n"
        "\n"
        "road multi,gauge usage,/var 3\n"
        "road multi,gauge usage,/data 4");
  Scan();
  // The number and the text differ by kind. The timestamp 1700000000.5 records whole seconds,
  // 1700000000, while its text holds milliseconds, 1700000000500. The rate 42 and the string "up"
  // record 1 and carry their content only in the text. For a multi line the subtitle names the
  // field, "/var" as "var", and the title goes into the metric name.
  struct Want {
    std::string metric, field, text, type;
    double value;
  } wants[] = {
      {"road_latency", "latency", "12.500000", "gauge", 12.5},
      {"road_health", "health", "1", "state", 1},
      {"road_version", "version", "up", "string", 1},
      {"road_requests", "requests", "42", "rate", 1},
      {"road_started", "started", "1700000000500", "timestamp", 1700000000},
      {"road_usage", "var", "3.000000", "gauge", 3},
      {"road_usage", "data", "4.000000", "gauge", 4},
  };
  const std::vector<Point> points = Points("road_");
  // The loop below looks only for wanted points; this count is what catches an extra one.
  ASSERT_EQ(points.size(), std::size(wants));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.metric + " " + w.field);
    // The metric name alone is not enough: road_usage has two points, told apart by their field
    // name.
    auto it = std::find_if(points.begin(), points.end(), [&](const Point& p) {
      return p.metric == w.metric && p.attributes.at("overwrite_field_name") == w.field;
    });
    ASSERT_NE(it, points.end());
    EXPECT_EQ(it->value, w.value);
    // The whole map is compared, so an additional attribute fails the test just as a missing one
    // does.
    EXPECT_EQ(it->attributes, (std::map<std::string, std::string>{{"overwrite_field_name", w.field},
                                                                  {"overwrite_field_value", w.text},
                                                                  {"trein", "4711"},
                                                                  {"type", w.type},
                                                                  {"destination", "legacy"}}));
  }
}

TEST_F(LegacyTest, FileRules) {
  Write("a.stat", "rules gauge stat 1\n");
  fs::create_directory(dir_ / "sub");
  Write("sub/inner.txt", "rules gauge inner 1\n");
  Write("old.txt", "rules gauge old 1\n");
  // 25 hours is beyond the default age limit the scraper was made with, so this file must be
  // skipped.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  fs::last_write_time(dir_ / "old.txt", old);
  Write("stats.txt", "rules gauge before 1\n<<<stats>>>\nrules gauge after 1\n");
  // The blank before the header makes it an ordinary line, which the parser refuses. The refused
  // lines must not end the file: the metrics with 7 and 8 around the bad one are still read.
  Write("marks.txt", " <<<qv_generic_metrics>>>\nrules gauge kept 7\nrules gauge bad abc\nrules gauge next 8\n");
  Scan();
  std::string log = log_->Take();
  EXPECT_THAT(log, HasSubstr("msg=\"ignoring unsupported stat file a.stat\""));
  EXPECT_THAT(log, HasSubstr("msg=\"skipping old check mk_agent spool file\" fields.file=old.txt"));
  EXPECT_THAT(log, HasSubstr("msg=\"failed to parse metrics line: rules gauge bad abc\""));
  EXPECT_THAT(log, HasSubstr("msg=\"failed to parse metrics line:  <<<qv_generic_metrics>>>\""));
  // Ignored names and directories do not even get an entry, unlike stats.txt, which keeps its
  // store and is marked Invalid.
  EXPECT_EQ(legacy_->stores().count("a.stat"), 0u);
  EXPECT_EQ(legacy_->stores().count("sub"), 0u);
  EXPECT_TRUE(legacy_->stores().at("stats.txt").Invalid);

  // The file after "<<<stats>>>" is never read again, yet its metrics stay.
  Write("stats.txt", "rules gauge before 2\n");
  Scan();
  EXPECT_EQ(ValueTexts("rules_before"), (std::vector<std::string>{"1.000000"}));
  EXPECT_TRUE(ValueTexts("rules_after").empty());
  EXPECT_TRUE(ValueTexts("rules_old").empty());
  EXPECT_TRUE(ValueTexts("rules_stat").empty());
  EXPECT_TRUE(ValueTexts("rules_inner").empty());
  EXPECT_TRUE(ValueTexts("rules_bad").empty());  // value never set: not exported as 0
  EXPECT_EQ(ValueTexts("rules_next"), (std::vector<std::string>{"8.000000"}));

  // Written again, the old file is fresh and read.
  Write("old.txt", "rules gauge old 2\n");
  Scan();
  EXPECT_EQ(ValueTexts("rules_old"), (std::vector<std::string>{"2.000000"}));
}

TEST_F(LegacyTest, EachMetricKeepsExactlyItsLatestValue) {
  // Both files give the same metric with the same attributes. As the value text is itself an
  // attribute, equal values fall together into one point and different values make two.
  Write("a.txt", "change gauge v 1\n");
  Write("b.txt", "change gauge v 1\n");
  Scan();
  EXPECT_EQ(ValueTexts("change_v"), (std::vector<std::string>{"1.000000"}));  // one shared point
  Write("a.txt", "change gauge v 2\n");
  Scan();
  EXPECT_EQ(ValueTexts("change_v"), (std::vector<std::string>{"1.000000", "2.000000"}));  // b still holds 1
  Write("b.txt", "change gauge v 3\n");
  Scan();
  // The text 1.000000 has to disappear now, since neither file holds it any longer; a point left
  // behind would show as a third entry.
  EXPECT_EQ(ValueTexts("change_v"), (std::vector<std::string>{"2.000000", "3.000000"}));
  // A deleted file keeps its metrics with their last values.
  fs::remove(dir_ / "a.txt");
  Scan();
  EXPECT_EQ(ValueTexts("change_v"), (std::vector<std::string>{"2.000000", "3.000000"}));
}

// Later scans skip formatting a value that did not change; a change the
// value's text does not show must still reach the instrument.
TEST_F(LegacyTest, UnchangedAndBarelyChangedValues) {
  Write("a.txt", "fine gauge v 1.0000001\nfine timestamp t 1700000000.5\nfine rate:/s r 7\n");
  Scan();
  // The second scan finds the file untouched and must leave the points as the first one made them.
  Scan();
  auto only = [&](const std::string& metric) {
    std::vector<Point> points = Points(metric);
    // An assertion that returns cannot be used in a lambda with a result, so a wrong count is only
    // noted and an empty Point stands in when there is nothing to index.
    EXPECT_EQ(points.size(), 1u) << metric;
    return points.empty() ? Point{} : points[0];
  };
  EXPECT_EQ(only("fine_v").value, 1.0000001);
  EXPECT_EQ(only("fine_t").attributes.at("overwrite_field_value"), "1700000000500");
  EXPECT_EQ(only("fine_r").attributes.at("overwrite_field_value"), "7");
  EXPECT_THAT(log_->Take(), HasSubstr("msg=\"recording gauge: [v] - 1.000000\""));

  // Each line changes just one side of its point. The gauge moves from 1.0000001 to 1.0000004,
  // both printed as 1.000000; the timestamp stays in the same second while its milliseconds go
  // from 500 to 900; the rate still records 1 while its text goes from 7 to 8.
  Write("a.txt", "fine gauge v 1.0000004\nfine timestamp t 1700000000.9\nfine rate:/s r 8\n");
  Scan();
  const Point v = only("fine_v");
  EXPECT_EQ(v.value, 1.0000004);
  EXPECT_EQ(v.attributes.at("overwrite_field_value"), "1.000000");
  const Point t = only("fine_t");
  EXPECT_EQ(t.value, 1700000000);
  EXPECT_EQ(t.attributes.at("overwrite_field_value"), "1700000000900");
  EXPECT_EQ(only("fine_r").attributes.at("overwrite_field_value"), "8");
}

TEST_F(LegacyTest, TimestampsWhoseMillisecondsSaturateStillMove) {
  // Far beyond the millisecond range the value text stays at its cap while
  // the recorded seconds go on changing: each new second must be recorded.
  auto only = [&](const std::string& metric) {
    std::vector<Point> points = Points(metric);
    EXPECT_EQ(points.size(), 1u) << metric;
    return points.empty() ? Point{} : points[0];
  };
  // Beyond 2^63 ms in either direction, and exact as doubles (even, below 2^54).
  for (const int64_t seconds : {int64_t{9223372036854776}, int64_t{9223372036854778}, int64_t{-9223372036854776},
                                int64_t{-9223372036854778}}) {
    SCOPED_TRACE(seconds);
    // The same metric is rewritten in each round, so it moves on from the value before.
    // 9223372036854776 s is 9223372036854776000 ms, 193 above the largest int64_t, so the first
    // two rounds share one text although their seconds differ by 2.
    Write("a.txt", fmt::format("far timestamp t {}\n", seconds));
    Scan();
    const Point t = only("far_t");
    EXPECT_EQ(t.value, static_cast<double>(seconds));
    EXPECT_EQ(t.attributes.at("overwrite_field_value"), seconds > 0 ? "9223372036854775807" : "-9223372036854775808");
  }
}

TEST_F(LegacyTest, BadEntriesNeverBlockOrStopTheScan) {
  // A FIFO without a writer blocks a plain open for reading. Its name sorts before the others, so
  // the files after it also show that the scan goes on past a failure.
  ASSERT_EQ(mkfifo((dir_ / "a.fifo").c_str(), 0600), 0);
  // The 70000 characters exceed the line limit of 65535 bytes, which ends the reading of this
  // file: the metric before the long line stays, the one after it is not reached.
  Write("b.txt", "bad gauge first 1\n" + std::string(70000, 'x') + "\nbad gauge after 2\n");
  Write("c.txt", "bad gauge other 3\n");
  fs::create_symlink(dir_ / "c.txt", dir_ / "d.link");
  Scan();  // would hang on the FIFO if it were opened blocking
  const std::string log = log_->Take();
  EXPECT_THAT(log,
              HasSubstr("error=\"open " + (dir_ / "a.fifo").string() + ": not a regular file\" fields.file=a.fifo"));
  EXPECT_THAT(log, HasSubstr("longer than 65535 bytes\" fields.file=b.txt"));
  EXPECT_EQ(ValueTexts("bad_first"), (std::vector<std::string>{"1.000000"}));
  EXPECT_TRUE(ValueTexts("bad_after").empty());
  // c.txt and the link to it hold the same metric and value, so they share one point.
  EXPECT_EQ(ValueTexts("bad_other"), (std::vector<std::string>{"3.000000"}));
  EXPECT_EQ(legacy_->stores().count("d.link"), 1u);  // a link to a regular file is read
}

TEST_F(LegacyTest, RefusedInstrumentNameWarnsOnceAndRecordsNothing) {
  // An instrument name must start with a letter, so "9lives" is refused for both the
  // floating-point and the integer instrument.
  Write("n.txt", "9lives gauge g 1\n9lives state s ok\n");
  Scan();
  // Scanned twice on purpose: the counts below must still be one each.
  Scan();
  const std::string log = log_->Take();
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("failed to create gauge(float64) metric 9lives_g"), 1u);
  EXPECT_EQ(count("failed to create state(int64) metric 9lives_s"), 1u);
  EXPECT_TRUE(Points("9lives").empty());
}

TEST_F(LegacyTest, MissingDirectoryFailsTheRun) {
  // A scraper of its own, pointed at a directory that does not exist; the failure must come back
  // from Run and not look like an empty scan.
  auto legacy = NewLegacy((dir_ / "missing").string(), "1", DefaultFileAgeIgnore);
  Error err = legacy->Run({});
  EXPECT_THAT(err.message(), HasSubstr("no such file or directory"));
}

// parseFile reads with a reader and caps of its own: however often it runs,
// each read gets the full per-file cap, and the scan's caps are untouched.
TEST_F(LegacyTest, ParseFileHasABudgetOfItsOwn) {
  const std::string four = "pf gauge a 1\npf gauge b 2\npf gauge c 3\npf gauge d 4\n";
  Write("a.txt", four);
  Write("b.txt", four);
  Write("s.txt", "pf gauge a 1\n<<<stats>>>\npf gauge b 2\n");
  // Limits of 3 metrics per file and 5 in total, against files of 4 metrics each, so that both
  // caps take effect.
  auto legacy = NewLegacy(dir_.string(), "4711", DefaultFileAgeIgnore, provider_->GetMeter(kMeterName),
                          SpoolLimits{3, 5, 1 << 20});
  // Three reads of 3 metrics make 9, more than the total of 5. A budget shared between the calls
  // would leave only 2 for the second.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Legacy::store s;
    // The caller supplies the store that parseFile fills.
    s.CMStore = vandrel::NewStore();
    ASSERT_FALSE(legacy->parseFile("a.txt", s));
    EXPECT_EQ(s.CMStore->MetricCount(), 3u) << "the per-file cap; the total counts this store alone";
    EXPECT_FALSE(s.Invalid);
  }
  Legacy::store stats;
  stats.CMStore = vandrel::NewStore();
  ASSERT_FALSE(legacy->parseFile("s.txt", stats));
  EXPECT_TRUE(stats.Invalid);
  EXPECT_EQ(stats.CMStore->MetricCount(), 1u);

  // In the scan a.txt takes 3 of the total of 5 and leaves 2 for b.txt. Had the earlier parseFile
  // calls been charged to the scan, there would be less.
  ASSERT_FALSE(legacy->Run({}));
  EXPECT_EQ(legacy->stores().at("a.txt").CMStore->MetricCount(), 3u);
  EXPECT_EQ(legacy->stores().at("b.txt").CMStore->MetricCount(), 2u) << "what the total leaves";
}

TEST(MetricIdTest, KindAndEveryIdentifierEntry) {
  const auto store = vandrel::NewStore();
  const auto minute = std::chrono::minutes(1);
  // An empty second identifier is dropped from the ID, except for statistics, where it stays as an
  // empty item and leaves a trailing comma. The first argument, "c", is not part of the ID.
  struct Case {
    std::shared_ptr<vandrel::Identifiable> metric;
    const char* want;
  } cases[] = {
      {store->Gauge("c", "load", ""), "gauge,load"},
      {store->Gauge("c", "disk", "sda"), "gauge,disk,sda"},
      {store->Rate("c", "rx", "eth0"), "rate,rx,eth0"},
      {store->State("c", "health", ""), "state,health"},
      {store->Histogram("c", "latency", minute), "histogram,latency"},
      {store->Stats("c", "cpu", "", minute), "stats,cpu,"},  // statistics: always two items
      {store->Stats("c", "cpu", "user", minute), "stats,cpu,user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_NE(c.metric, nullptr);
    EXPECT_EQ(getMetricID(*c.metric), c.want);
  }
}

// Written over a reused buffer (a longer ID in it before), each ID is the
// same as a fresh one: nothing of the earlier content is left.
TEST(MetricIdTest, ReusedBufferHoldsExactlyTheId) {
  const auto store = vandrel::NewStore();
  const auto minute = std::chrono::minutes(1);
  const std::shared_ptr<vandrel::Identifiable> metrics[] = {
      store->Gauge("c", "disk_usage_of_the_root_filesystem", "sda"),
      store->Gauge("c", "load", ""),
      store->Stats("c", "cpu", "", minute),
      store->Rate("c", "rx", "eth0"),
  };
  const char* want[] = {"gauge,disk_usage_of_the_root_filesystem,sda", "gauge,load", "stats,cpu,", "rate,rx,eth0"};
  // The same string goes through all rounds, and the longest ID comes first, so a short one such
  // as "gauge,load" follows a longer content that must be gone.
  std::string id = "left over from an earlier, much longer identifier list";
  for (size_t k = 0; k < std::size(metrics); ++k) {
    SCOPED_TRACE(want[k]);
    ASSERT_NE(metrics[k], nullptr);
    AssignMetricId(*metrics[k], id);
    EXPECT_EQ(id, want[k]);
  }
}

TEST(CleanPathTest, Table) {
  // The rows cover the empty path, doubled and trailing slashes, "." and ".." inside a path, ".."
  // above the root, which is dropped, and a leading ".." in a relative path, which is kept.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},         {"/var//spool/", "/var/spool"}, {"a/./b/../c", "a/c"}, {"/../x", "/x"},
               {"../a/..", ".."}, {"spool//f.txt", "spool/f.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace vorlap::internal::scrapers
