// The scanner's file rules (untouched files, caps, stop token, warnings) and
// the recorder's one-point-per-metric rule, each on its own unit.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "internal/scrapers/gauge_recorder.h"
#include "internal/scrapers/legacy.h"
#include "internal/scrapers/spool_reader.h"
#include "internal/scrapers/spool_scanner.h"
#include "platform/base/clock.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/otel/meter_provider.h"
#include "vandrel/scraper/line_parser.h"

namespace vorlap::internal::scrapers {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Matches may overlap, because the search goes on one character after the start of the last hit.
size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::ResetForTesting();
    logger::SetLevel(logger::Level::kDebug);
    logger::SetMainOutput(log_);
    // The process ID keeps parallel test processes apart, and the counter separates the tests
    // within one process.
    dir_ = fs::temp_directory_path() / fmt::format("vorlap-scanner-{}-{}", getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    logger::ResetForTesting();
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  SpoolScanner::Options Options() {
    SpoolScanner::Options o;
    o.directory = dir_.string();
    // With no settle time a file written a moment ago can count as unchanged on the very next
    // scan. Tests about fresh files set their own value.
    o.settle_time = std::chrono::nanoseconds(0);
    // The scanner gets a pointer to the fixture's clocks, so it must not outlive the test body.
    // Tests about hourly warnings move time with Advance instead of waiting.
    o.clocks = &clocks_;
    return o;
  }
  // The lookup uses at(), so a name the scanner does not hold throws and fails the test instead of
  // reading as zero metrics.
  int64_t Metrics(const SpoolScanner& s, const std::string& name) {
    return static_cast<int64_t>(s.files().at(name).CMStore->MetricCount());
  }

  static inline int counter_ = 0;
  std::shared_ptr<logger::testing::CaptureWriter> log_ = std::make_shared<logger::testing::CaptureWriter>();
  fs::path dir_;
  FakeClocks clocks_;
};

TEST_F(ScannerTest, FileFromTheFutureIsReadOnceUntilItChanges) {
  // Modified "an hour from now" (a clock set wrong when it was written).
  Write("future.txt", "u gauge f 1\n");
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second puts the
  // modification time 3600 seconds ahead.
  const timespec ahead[2] = {{0, UTIME_OMIT}, {now.tv_sec + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "future.txt").c_str(), ahead, 0), 0);
  SpoolScanner::Options o = Options();
  // A settle time makes a recently changed file be read again. A time in the future must not count
  // as recent, or the three scans below would open the file three times.
  o.settle_time = std::chrono::seconds(2);
  SpoolScanner scanner(o);
  ASSERT_TRUE(scanner.Scan({}));
  ASSERT_TRUE(scanner.Scan({}));
  const Result<ScanReport> third = scanner.Scan({});
  ASSERT_TRUE(third);
  EXPECT_EQ(scanner.files_opened(), 1u) << "read once, then unchanged";
  ASSERT_EQ(third->files.size(), 1u);
  EXPECT_EQ(third->files[0].state, FileScanState::kUnchanged);

  // Rewriting sets the modification time back to the present and doubles the size from 12 to 24
  // bytes. One scan follows, so exactly one more open is expected.
  Write("future.txt", "u gauge f 1\nu gauge g 2\n");  // written now: read again
  ASSERT_TRUE(scanner.Scan({}));
  EXPECT_EQ(scanner.files_opened(), 2u);
  EXPECT_EQ(Metrics(scanner, "future.txt"), 2);
}

TEST_F(ScannerTest, UntouchedFileIsNotReopenedTouchedOneIs) {
  Write("a.txt", "u gauge a 1\n");
  Write("b.txt", "u gauge b 1\n");
  Write("c.txt", "u gauge c 1\n");
  SpoolScanner scanner(Options());
  ASSERT_TRUE(scanner.Scan({}));
  EXPECT_EQ(scanner.files_opened(), 3u);
  // Drops the messages of the first scan, so that the count below covers the second scan alone.
  log_->Take();

  ASSERT_TRUE(scanner.Scan({}));
  EXPECT_EQ(scanner.files_opened(), 3u);
  EXPECT_EQ(Count(log_->Take(), "spool file unchanged since its last read - not read again"), 3u);
  for (const auto& [name, file] : scanner.files()) EXPECT_TRUE(file.Active) << name;

  // b grows; c keeps its size and content but gets a new modification time.
  Write("b.txt", "u gauge b 1\nu gauge b2 2\n");
  struct stat c_st {};
  ASSERT_EQ(::stat((dir_ / "c.txt").c_str(), &c_st), 0);
  // The new time lies about two seconds before the old one: the scanner has to react to a
  // different time, not just to a later one.
  const timespec times[2] = {{0, UTIME_OMIT}, {c_st.st_mtim.tv_sec - 2, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "c.txt").c_str(), times, 0), 0);
  ASSERT_TRUE(scanner.Scan({}));
  // Three opens so far plus b, which grew, and c, whose time moved; a is left alone.
  EXPECT_EQ(scanner.files_opened(), 5u);
  EXPECT_EQ(Metrics(scanner, "b.txt"), 2);
  ASSERT_TRUE(scanner.Scan({}));
  EXPECT_EQ(scanner.files_opened(), 5u);

  // Replaced by a new file of the same size and times: another inode.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a.txt").c_str(), &st), 0);
  Write("a.new", "u gauge a 2\n");
  // Both texts are 12 bytes long, so once the times are copied, neither size nor modification time
  // tells the two files apart.
  const timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "a.new").c_str(), same, 0), 0);
  // The rename comes before the next scan, so the scanner never meets a.new as a file of its own,
  // and the single extra open belongs to a.txt.
  fs::rename(dir_ / "a.new", dir_ / "a.txt");
  ASSERT_TRUE(scanner.Scan({}));
  EXPECT_EQ(scanner.files_opened(), 6u);
}

// With the default settle time a file changed just before its read is read
// again on the next scan: a change within the same clock tick would not show.
TEST_F(ScannerTest, RecentlyChangedFileIsReadAgain) {
  Write("a.txt", "u gauge a 1\n");
  SpoolScanner::Options options = Options();
  // An hour is far longer than the test takes, so the file is still too fresh at the second scan
  // and two scans mean two opens.
  options.settle_time = std::chrono::hours(1);
  SpoolScanner scanner(options);
  ASSERT_TRUE(scanner.Scan({}));
  ASSERT_TRUE(scanner.Scan({}));
  EXPECT_EQ(scanner.files_opened(), 2u);
}

TEST_F(ScannerTest, CapsIgnoreFurtherLinesAndWarnOncePerHour) {
  // The metric names depend only on n, so a rewrite with another value names the same metrics m0
  // to m4 and can only update those already kept.
  auto lines = [](int n, int value) {
    std::string text;
    for (int i = 0; i < n; ++i) text += fmt::format("cap gauge m{} {}\n", i, value);
    return text;
  };
  // Each row makes one limit bite and leaves the other two out of reach. With a total of 7, a.txt
  // takes 5 and leaves 2 for b.txt; 40 bytes hold two whole lines but not a third.
  struct Case {
    const char* name;
    SpoolLimits limits;
    int64_t want_a;  // metrics kept from a.txt (5 lines)
    int64_t want_b;  // metrics kept from b.txt (5 lines), read after a.txt
    const char* cap;
  } cases[] = {
      {"per file", {3, 1'000, 1 << 20}, 3, 3, "spool_limits.max_metrics_per_file (3)"},
      {"total", {100, 7, 1 << 20}, 5, 2, "spool_limits.max_metrics_total (7)"},
      {"bytes", {100, 1'000, 40}, 2, 2, "spool_limits.max_bytes_per_file (40)"},  // 14 bytes a line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty directory and a new scanner, so neither files nor already
    // given warnings carry over from the case before.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write("a.txt", lines(5, 1));
    Write("b.txt", lines(5, 1));
    SpoolScanner::Options options = Options();
    options.limits = c.limits;
    SpoolScanner scanner(options);
    ASSERT_TRUE(scanner.Scan({}));
    EXPECT_EQ(Metrics(scanner, "a.txt"), c.want_a);
    EXPECT_EQ(Metrics(scanner, "b.txt"), c.want_b);
    const std::string log = log_->Take();
    EXPECT_THAT(log, HasSubstr(fmt::format("cap=\"{}\" fields.file=b.txt", c.cap)));
    // If a.txt loses lines, both files warn. Under the total cap a.txt fits whole with its 5
    // metrics, and only b.txt warns.
    EXPECT_EQ(Count(log, "spool file over a limit"), c.want_a < 5 ? 2u : 1u);

    // Rewritten with new values: the kept metrics are updated, no new one is
    // added, and the same warning waits for the hour.
    Write("b.txt", lines(5, 2));
    ASSERT_TRUE(scanner.Scan({}));
    EXPECT_EQ(Metrics(scanner, "b.txt"), c.want_b);
    const auto stored = scanner.files().at("b.txt").CMStore->FindMetric("cap", vandrel::MetricGauge, {"m0"});
    ASSERT_NE(stored.metric, nullptr);
    // The value 2 shows that a line about a kept metric is still applied when there is no room for
    // new ones. The cast relies on the lookup having asked for a gauge.
    EXPECT_EQ(static_cast<const vandrel::GaugeMetric&>(*stored.metric).GetValue(), 2);
    EXPECT_EQ(Count(log_->Take(), "spool file over a limit"), 0u);
    clocks_.Advance(std::chrono::hours(1));
    Write("b.txt", lines(5, 3));
    ASSERT_TRUE(scanner.Scan({}));
    // Only b.txt was rewritten, so a.txt is not read again and adds no warning, even in the cases
    // where it is over a limit too.
    EXPECT_EQ(Count(log_->Take(), "spool file over a limit"), 1u);
  }
}

TEST_F(ScannerTest, StopTokenEndsTheScanAndKeepsWhatWasRead) {
  std::string big;
  // The file must be longer than the parser's interval between looks at the stop token, which is
  // 4096 lines, or the read further down would reach its end.
  for (int i = 0; i < 10'000; ++i) big += fmt::format("stop gauge m{} 1\n", i);
  Write("a.txt", big);
  std::stop_source stop;
  stop.request_stop();
  SpoolScanner scanner(Options());
  // A requested stop is not an error: the scan succeeds and simply opens nothing.
  ASSERT_TRUE(scanner.Scan(stop.get_token()));
  EXPECT_EQ(scanner.files_opened(), 0u);  // looked at before the first file

  // Within a file: every few thousand lines.
  ASSERT_TRUE(scanner.Scan({}));
  SpoolFileParser parser;
  // Both caps lie far above the 10,000 metrics, and the byte limit passed below exceeds the file's
  // size, so the token is all that can end this read early.
  MetricBudget budget(100'000, 1'000'000);
  const auto store = vandrel::NewStore();
  ParseOutcome outcome;
  ASSERT_FALSE(parser.Parse((dir_ / "a.txt").string(), "a.txt", *store, budget, 1 << 20, stop.get_token(), &outcome));
  EXPECT_GT(store->MetricCount(), 0u);
  EXPECT_LT(store->MetricCount(), 10'000u);
  EXPECT_FALSE(outcome.read.reached_end);
  EXPECT_TRUE(outcome.stopped_by_token);
  EXPECT_FALSE(outcome.Whole());
}

TEST_F(ScannerTest, RepeatedFileWarningsOncePerHour) {
  // A FIFO is not a regular file, so reading it fails in the same way at every scan.
  ASSERT_EQ(mkfifo((dir_ / "a.fifo").c_str(), 0600), 0);
  SpoolScanner scanner(Options());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(scanner.Scan({}));
  EXPECT_EQ(Count(log_->Take(), "failed to parse check mk_agent spool file - skipping"), 1u);
  clocks_.Advance(std::chrono::minutes(59));
  ASSERT_TRUE(scanner.Scan({}));
  EXPECT_EQ(Count(log_->Take(), "failed to parse check mk_agent spool file - skipping"), 0u);
  // This makes exactly 60 minutes since the warning was logged. The failure at 59 minutes was held
  // back and did not start the hour anew.
  clocks_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(scanner.Scan({}));
  EXPECT_EQ(Count(log_->Take(), "failed to parse check mk_agent spool file - skipping"), 1u);
  // Another fault of the same file is news at once.
  fs::remove(dir_ / "a.fifo");
  // A dangling link under the same name fails with a different error. The clock has not moved
  // since the last warning, so the new fault alone lets this one through.
  fs::create_symlink(dir_ / "missing", dir_ / "a.fifo");
  ASSERT_TRUE(scanner.Scan({}));
  EXPECT_EQ(Count(log_->Take(), "failed to parse check mk_agent spool file - skipping"), 1u);
}

TEST(SpoolReaderTest, OutcomeTellsCapsChangesAndTheLastLine) {
  const fs::path path = fs::temp_directory_path() / fmt::format("vorlap-reader-{}", getpid());
  // One reader serves all rows, so a row also fails if something is left over from the read before
  // it.
  SpoolReader reader;
  // The two cap rows mark the border. With 5 bytes of "aa\nbb\ncc\n" the cut falls right after
  // "bb", whose end is not seen, so that line is not delivered. "aa\nbb" is exactly 5 bytes long,
  // so the end of the file counts as reached and "bb" is delivered as an unterminated line.
  struct Case {
    const char* name;
    std::string text;
    uint64_t max_bytes;
    bool append_while_reading;
    std::vector<std::string> want_lines;
    bool reached_end, byte_cap, changed, unterminated;
  } cases[] = {
      {"terminated", "a\nb\n", 100, false, {"a", "b"}, true, false, false, false},
      {"unterminated", "a\nb", 100, false, {"a", "b"}, true, false, false, true},
      {"cap inside a line", "aa\nbb\ncc\n", 5, false, {"aa"}, false, true, false, false},
      {"cap at the end", "aa\nbb", 5, false, {"aa", "bb"}, true, false, false, true},
      {"written while read", "a\nb\n", 100, true, {"a", "b", "c"}, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    std::vector<std::string> got;
    ReadOutcome outcome;
    ReadOptions options;
    options.max_bytes = c.max_bytes;
    ASSERT_FALSE(reader.ReadLines(
        path.string(),
        [&](std::string_view line) {
          got.emplace_back(line);
          // The append happens once, at the first line, while the read is under way. The temporary
          // stream closes at the end of the statement, so the bytes are in the file before the
          // reader goes on.
          if (c.append_while_reading && got.size() == 1) std::ofstream(path, std::ios::app) << "c\n";
          return SpoolReader::Next::kContinue;
        },
        nullptr, options, &outcome));
    EXPECT_EQ(got, c.want_lines);
    EXPECT_EQ(outcome.reached_end, c.reached_end);
    EXPECT_EQ(outcome.byte_cap_reached, c.byte_cap);
    EXPECT_EQ(outcome.changed_while_read, c.changed);
    EXPECT_EQ(outcome.last_line_unterminated, c.unterminated);
  }
  fs::remove(path);
}

TEST(SpoolLimitsTest, UnsetKeysKeepTheDefaults) {
  const SpoolLimits defaults;
  EXPECT_EQ(defaults.max_metrics_per_file, 100'000);
  EXPECT_EQ(defaults.max_metrics_total, 1'000'000);
  EXPECT_EQ(defaults.max_bytes_per_file, 16 << 20);
  // Zero and negative values both count as unset.
  const SpoolLimits unset = LimitsFromConfig(SpoolLimitsConfig{0, -1, 0});
  EXPECT_EQ(unset.max_metrics_per_file, defaults.max_metrics_per_file);
  EXPECT_EQ(unset.max_metrics_total, defaults.max_metrics_total);
  EXPECT_EQ(unset.max_bytes_per_file, defaults.max_bytes_per_file);
  const SpoolLimits set = LimitsFromConfig(SpoolLimitsConfig{5, 6, 7});
  EXPECT_EQ(set.max_metrics_per_file, 5);
  EXPECT_EQ(set.max_metrics_total, 6);
  EXPECT_EQ(set.max_bytes_per_file, 7);
}

// --- GaugeRecorder --------------------------------------------------------------

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::ResetForTesting();
    logger::SetLevel(logger::Level::kWarning);
  }
  void TearDown() override { logger::ResetForTesting(); }

  // A failed ASSERT here leaves only this helper; the test that called it runs on.
  void Parse(vandrel::Store& store, const std::string& line) {
    ASSERT_FALSE(vandrel::scraper::UnmarshalMetricsLine(line, store)) << line;
  }
  // Store a is recorded before b in every round, and the same recorder sees all rounds, so what it
  // remembers from earlier calls is under test as well.
  void RecordAll() {
    for (const auto* store : {a_.get(), b_.get()}) {
      (void)store->ForAllMetrics([&](const std::string& check, const vandrel::Store::MetricList& metrics) {
        recorder_.RecordCheck(*store, check, metrics);
        return Error();
      });
    }
  }
  // Instrument name -> the value texts of its points.
  std::map<std::string, std::vector<std::string>> Texts() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& sm : provider_.Collect().scope_metrics) {
      for (const auto& m : sm.metrics) {
        for (const auto& p : m.points) {
          std::string_view text;
          // This is EXPECT because ASSERT cannot be used in a function that returns a value.
          EXPECT_TRUE(p.attributes.Find("overwrite_field_value", &text));
          out[m.name].emplace_back(text);
        }
        // Sorting makes the result independent of the order of the points. It goes by text, so
        // "194.000000" comes before "5.000000".
        std::sort(out[m.name].begin(), out[m.name].end());
      }
    }
    return out;
  }

  // The recorder is built from this provider's meter, so the provider has to be declared first; it
  // is then also destroyed last.
  otel::MeterProvider provider_{otel::Resource{}, nullptr};
  GaugeRecorder recorder_{provider_.GetMeter("korvel/legacy/vorlap"), "4711"};
  std::unique_ptr<vandrel::Store> a_ = vandrel::NewStore();
  std::unique_ptr<vandrel::Store> b_ = vandrel::NewStore();
};

TEST_F(RecorderTest, ThousandChangesLeaveExactlyOnePointPerMetric) {
  Parse(*b_, "rec gauge shared 5");  // b holds "5.000000" throughout
  for (int i = 0; i < 1000; ++i) {
    Parse(*a_, fmt::format("rec gauge g {}.25", i));
    Parse(*a_, fmt::format("rec string s text-of-some-length-{}", i));
    Parse(*a_, fmt::format("rec rate:/s r {}", i));
    Parse(*a_, fmt::format("rec state st {}", i % 2 == 0 ? "OK" : "CRIT"));
    // At i = 97 a holds 97 and b holds 5, which gives two points; at i = 999 both hold 5 and share
    // one.
    Parse(*a_, fmt::format("rec gauge shared {}", i % 3 == 0 ? 5 : i));  // now and then on b's point
    RecordAll();
    // Every round is recorded, but only 12 are collected: the multiples of 97 and the last one.
    if (i % 97 != 0 && i != 999) continue;
    SCOPED_TRACE(i);
    const auto texts = Texts();
    EXPECT_EQ(texts.at("rec_g"), std::vector<std::string>{fmt::format("{}.250000", i)});
    EXPECT_EQ(texts.at("rec_s"), std::vector<std::string>{fmt::format("text-of-some-length-{}", i)});
    EXPECT_EQ(texts.at("rec_r"), std::vector<std::string>{fmt::format("{}", i)});
    EXPECT_EQ(texts.at("rec_st"), std::vector<std::string>{i % 2 == 0 ? "1" : "6"});
    // Equal instrument and attributes: one point between a and b.
    std::vector<std::string> shared{"5.000000"};
    if (i % 3 != 0) shared.insert(shared.begin(), fmt::format("{}.000000", i));
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(texts.at("rec_shared"), shared);
  }
  // Five metrics in a and one in b: the shared one counts once for each store, although it can
  // show as a single point.
  EXPECT_EQ(recorder_.metric_count(), 6u);
}

// Metrics added before, between and after the ones already recorded (the
// list's order is by title): each earlier metric keeps its one point and
// moves it on a change, the new ones get theirs.
TEST_F(RecorderTest, MetricsAddedBetweenRecordedOnesKeepOnePointEach) {
  // The first round records m and s,y. Later ones put a, b and s,x before them and z after, so a
  // record tied to a list position would end up with the wrong metric.
  Parse(*a_, "grow gauge m 1");
  Parse(*a_, "grow multi,gauge s,y 1");
  RecordAll();
  Parse(*a_, "grow gauge a 2");
  Parse(*a_, "grow multi,gauge s,x 2");
  Parse(*a_, "grow gauge z 2");
  Parse(*a_, "grow gauge m 3");
  Parse(*a_, "grow multi,gauge s,y 3");
  RecordAll();
  Parse(*a_, "grow gauge b 4");
  Parse(*a_, "grow gauge m 5");
  RecordAll();
  const std::map<std::string, std::vector<std::string>> want{
      {"grow_a", {"2.000000"}}, {"grow_b", {"4.000000"}},
      {"grow_m", {"5.000000"}}, {"grow_s", {"2.000000", "3.000000"}},
      {"grow_z", {"2.000000"}},
  };
  EXPECT_EQ(Texts(), want);
  EXPECT_EQ(recorder_.metric_count(), 6u);
  EXPECT_EQ(recorder_.exported_metric_count(), 6u);
}

// One check and metric ID in two stores: one slot, so one creation line (or
// one warning when the instrument cannot be made), and both metrics recorded.
TEST_F(RecorderTest, SlotSharedByTwoStoresIsCreatedAndReportedOnce) {
  auto log = std::make_shared<logger::testing::CaptureWriter>();
  logger::SetMainOutput(log);
  logger::SetLevel(logger::Level::kDebug);
  Parse(*a_, "dup gauge x 1");
  // OpenTelemetry instrument names must begin with a letter, so the leading digit makes this
  // instrument fail.
  Parse(*a_, "9dup gauge y 1");
  Parse(*b_, "9dup gauge y 2");
  RecordAll();
  Parse(*b_, "dup gauge x 2");  // first seen in b after the slot was made
  RecordAll();
  EXPECT_EQ(log->Count("created metric: dup_x"), 1);
  // The creation line is expected for this slot too, next to the warning that its instrument
  // failed.
  EXPECT_EQ(log->Count("created metric: 9dup_y"), 1);
  EXPECT_EQ(log->Count("failed to create gauge(float64) metric 9dup_y"), 1);
  EXPECT_EQ(Texts(), (std::map<std::string, std::vector<std::string>>{{"dup_x", {"1.000000", "2.000000"}}}));
  EXPECT_EQ(recorder_.metric_count(), 4u);
  // Both stores' x are exported; the two y metrics are counted above but have no instrument.
  EXPECT_EQ(recorder_.exported_metric_count(), 2u);
}

// After a store's Reset its new metric objects (which may sit where the old
// ones were) continue the records of their check and metric ID: the same
// slot and instrument, the same point; a metric not made again keeps its
// point; none is created a second time.
TEST_F(RecorderTest, ResetStoreContinuesItsSlotsOnTheRightInstruments) {
  auto log = std::make_shared<logger::testing::CaptureWriter>();
  logger::SetMainOutput(log);
  logger::SetLevel(logger::Level::kDebug);
  Parse(*a_, "rst gauge x 1");
  Parse(*a_, "rst gauge y 2");
  RecordAll();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    a_->Reset();
    // w sorts before y and takes the place x had in the list, while x is not made again and must
    // still show its old value 1.
    Parse(*a_, "rst gauge w 4");
    Parse(*a_, fmt::format("rst gauge y {}", 3 + round));
    RecordAll();
    const std::map<std::string, std::vector<std::string>> want{
        {"rst_w", {"4.000000"}}, {"rst_x", {"1.000000"}}, {"rst_y", {fmt::format("{}.000000", 3 + round)}}};
    EXPECT_EQ(Texts(), want);
  }
  a_->Reset();
  Parse(*a_, "rst gauge x 5");  // back after two resets
  RecordAll();
  // A single value means the old point of x was moved from 1 to 5 and not joined by a second one.
  EXPECT_EQ(Texts().at("rst_x"), std::vector<std::string>{"5.000000"});
  for (const char* name : {"rst_w", "rst_x", "rst_y"}) {
    EXPECT_EQ(log->Count(fmt::format("created metric: {}", name)), 1) << name;
  }
  // The store now holds only x, yet w and y still count, as their slots outlive the reset.
  EXPECT_EQ(recorder_.exported_metric_count(), 3u);
}

// A collection taken before a change keeps the values it was taken with.
TEST_F(RecorderTest, CollectedSnapshotIsNotChangedByLaterRecording) {
  Parse(*a_, "snap gauge g 1");
  RecordAll();
  const otel::ResourceMetrics before = provider_.Collect();
  Parse(*a_, "snap gauge g 2");
  RecordAll();
  std::string_view text;
  // The zero indexes are enough because one gauge with one point is all that was recorded. The
  // text is a view into the snapshot, which stays alive to the end of the test.
  ASSERT_TRUE(before.scope_metrics[0].metrics[0].points[0].attributes.Find("overwrite_field_value", &text));
  EXPECT_EQ(text, "1.000000");
  EXPECT_EQ(Texts().at("snap_g"), std::vector<std::string>{"2.000000"});
}

}  // namespace
}  // namespace vorlap::internal::scrapers
