// The service's own metrics and status record, fed by a real scraper on a
// temporary spool directory and by export reports.
#include "internal/selfobs/self_metrics.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/scrapers/legacy.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/otel/meter_provider.h"

namespace vorlap::selfobs {
namespace {

namespace fs = std::filesystem;

// One self metric's points as collected: attributes joined "k=v,k=v" -> value.
struct Collected {
  otel::InstrumentKind kind = otel::InstrumentKind::kGauge;
  otel::ValueType type = otel::ValueType::kDouble;
  std::string unit;
  std::map<std::string, double> points;
};

// Flattens one collection into maps that a test can compare as a whole, so an unexpected extra
// series fails a comparison just as a missing one does.
std::map<std::string, Collected> CollectSelf(const otel::MeterProvider& provider) {
  std::map<std::string, Collected> out;
  for (const otel::ScopeMetrics& sm : provider.Collect().scope_metrics) {
    // The fixture's scraper exports the spool's metrics on the same provider under another scope;
    // they would otherwise mix with the service's own.
    if (sm.scope.name != kMeterName) continue;
    for (const otel::MetricData& m : sm.metrics) {
      Collected& c = out[m.name];
      c.kind = m.kind;
      c.type = m.value_type;
      c.unit = m.unit;
      for (const otel::NumberPoint& p : m.points) {
        std::string key;
        for (size_t i = 0; i < p.attributes.size(); ++i) {
          if (!key.empty()) key += ',';
          key += fmt::format("{}={}", p.attributes[i].key, p.attributes[i].value);
        }
        // Integers are widened to double so both value types share one map. The counts used here
        // are far below 2^53, so they compare exactly.
        c.points[key] = m.value_type == otel::ValueType::kDouble ? p.as_double : static_cast<double>(p.as_int);
      }
    }
  }
  return out;
}

// Wires a real scraper to a SelfMetrics on one provider. Write prepares spool files, Scan runs the
// scraper, which calls OnScan or OnScanFailed, and the tests then look at both CollectSelf and
// Status.
class SelfMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the path, which is why it is emptied before each.
    dir_ = fs::temp_directory_path() / fmt::format("vorlap-selfobs-{}", getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    qv_health::ServiceStatus identity;
    identity.service_name = "vorlap";
    identity.vehicle_number = "4711";
    identity.export_side.endpoint = "http://collector:4317";
    // No read interval is given, so these tests run without a history; the history test further
    // down builds its own object.
    self_ = std::make_unique<SelfMetrics>(SelfMetricsOptions{"4711", identity, &clocks_});
    self_->UseMeter(provider_.GetMeter(kMeterName));
    // The 24 hours are the age beyond which a file counts as old, as the test with a file of 25
    // hours shows.
    legacy_ = internal::scrapers::NewLegacy(dir_.string(), "4711", std::chrono::hours(24),
                                            provider_.GetMeter("korvel/legacy/vorlap"));
    // The scraper gets a plain pointer, so self_ must outlive legacy_. Members are destroyed in
    // reverse order of declaration, which takes legacy_ down first.
    legacy_->SetObserver(self_.get());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `name` with `text`, last modified `age` ago (old enough to count
  // as settled, so an untouched file is not read again).
  void Write(const std::string& name, const std::string& text, std::chrono::seconds age = std::chrono::seconds(60)) {
    // The temporary stream is closed at the end of this statement. The text is therefore on file
    // before SetAge runs; a later flush would set the modification time anew.
    std::ofstream(dir_ / name) << text;
    SetAge(name, age);
  }
  // Uses the real clock, because the scraper is not given clocks_ and measures ages by itself. A
  // negative age puts the file in the future.
  void SetAge(const std::string& name, std::chrono::seconds age) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    // Acts on a symbolic link itself rather than its target. A failed assertion leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Run returns an Error, which tests true on failure. Here too the assertion ends only the
  // helper.
  void Scan() { ASSERT_FALSE(legacy_->Run({})); }

  logger::testing::ScopedLogCapture log_;  // the logger from its start-up state, quiet
  // The half second is exact in a double, so the last success can be compared with 1800000000.5
  // for equality.
  FakeClocks clocks_{1'800'000'000'500'000'000};
  fs::path dir_;
  otel::MeterProvider provider_{otel::Resource{}, nullptr};
  std::unique_ptr<SelfMetrics> self_;
  std::unique_ptr<internal::scrapers::Legacy> legacy_;
};

// Two lines count as accepted; the section header counts as neither accepted nor rejected.
constexpr std::string_view kGood = "<<<qv_generic_metrics>>>\napp gauge:ms latency 12.5\napp gauge:B memory 7\n";
// One line is accepted and two are rejected: one whose value is no number, and one without the
// expected fields.
constexpr std::string_view kHalfBad =
    "<<<qv_generic_metrics>>>\nweb gauge:ms latency 3\nweb gauge:ms broken not-a-number\nweb nonsense\n";

// Sets up one entry for each case a scan can meet and checks names, kinds, types and units along
// with the values.
TEST_F(SelfMetricsTest, ScanMetricsAsTheTableNamesThem) {
  Write("good.txt", std::string(kGood));
  Write("half_bad.txt", std::string(kHalfBad));
  // Counted under state=stats below, yet it has no row in the status and no age point.
  Write("ignored.stat", "x");
  fs::create_directory(dir_ / "subdir");
  // A dangling link cannot be opened, but its own status can still be read. That makes it a failed
  // file that nevertheless has an age point.
  fs::create_symlink(dir_ / "missing-target", dir_ / "unreadable.txt");
  Scan();

  auto got = CollectSelf(provider_);
  struct Want {
    std::string name;
    otel::InstrumentKind kind;
    otel::ValueType type;
    std::string unit;
  };
  using K = otel::InstrumentKind;
  using V = otel::ValueType;
  for (const Want& w : std::vector<Want>{{"vorlap.scan.duration", K::kGauge, V::kDouble, "s"},
                                         {"vorlap.scan.runs", K::kCounter, V::kInt64, "{scan}"},
                                         {"vorlap.scan.files", K::kGauge, V::kInt64, "{file}"},
                                         {"vorlap.spool.lines", K::kCounter, V::kInt64, "{line}"},
                                         {"vorlap.spool.file.age", K::kGauge, V::kDouble, "s"},
                                         {"vorlap.metrics", K::kGauge, V::kInt64, "{metric}"},
                                         {"vorlap.export.collections", K::kCounter, V::kInt64, "{collection}"}}) {
    SCOPED_TRACE(w.name);
    // Must come before the lookups with [], which would insert an empty entry for a missing name.
    ASSERT_TRUE(got.contains(w.name));
    EXPECT_EQ(got[w.name].kind, w.kind);
    EXPECT_EQ(got[w.name].type, w.type);
    EXPECT_EQ(got[w.name].unit, w.unit);
  }
  EXPECT_FALSE(got.contains("vorlap.export.last_success")) << "absent before the first delivered export";

  // The four counted entries are the two good text files, the .stat file and the link; the
  // subdirectory appears in no state. States without files are present with 0.
  EXPECT_EQ(got["vorlap.scan.files"].points, (std::map<std::string, double>{{"state=failed,trein=4711", 1},
                                                                            {"state=old,trein=4711", 0},
                                                                            {"state=read,trein=4711", 2},
                                                                            {"state=stats,trein=4711", 1},
                                                                            {"state=unchanged,trein=4711", 0}}));
  // Accepted is 2 from good.txt plus 1 from half_bad.txt; both rejected lines come from the
  // latter.
  EXPECT_EQ(got["vorlap.spool.lines"].points,
            (std::map<std::string, double>{{"result=accepted,trein=4711", 3}, {"result=rejected,trein=4711", 2}}));
  EXPECT_EQ(got["vorlap.scan.runs"].points,
            (std::map<std::string, double>{{"result=completed,trein=4711", 1}, {"result=failed,trein=4711", 0}}));
  // Latency of app and latency of web count separately, which with memory makes 3.
  EXPECT_EQ(got["vorlap.metrics"].points, (std::map<std::string, double>{{"trein=4711", 3}}));
  EXPECT_EQ(got["vorlap.export.collections"].points, (std::map<std::string, double>{{"result=buffered,trein=4711", 0},
                                                                                    {"result=delivered,trein=4711", 0},
                                                                                    {"result=dropped,trein=4711", 0},
                                                                                    {"result=failed,trein=4711", 0}}));
  const auto& ages = got["vorlap.spool.file.age"].points;
  ASSERT_EQ(ages.size(), 3u) << "every listed file whose status was read";
  // The files are dated 60 s back by the real clock, so the tolerance covers the time the test
  // itself takes.
  EXPECT_NEAR(ages.at("file=good.txt,trein=4711"), 60, 5);
  EXPECT_NEAR(ages.at("file=half_bad.txt,trein=4711"), 60, 5);
  EXPECT_TRUE(ages.contains("file=unreadable.txt,trein=4711"));
  EXPECT_GE(got["vorlap.scan.duration"].points.at("trein=4711"), 0);

  // The status record: per file, as the scan saw it.
  const qv_health::ServiceStatus status = self_->Status();
  ASSERT_TRUE(status.scan);
  EXPECT_EQ(status.scan->read, 2);
  EXPECT_EQ(status.scan->failed, 1);
  // An assertion rather than an expectation, since the lines below index the vector. They also
  // rely on the rows coming in name order.
  ASSERT_EQ(status.files.size(), 3u);
  EXPECT_EQ(status.files[0].name, "good.txt");
  EXPECT_EQ(status.files[0].state, "read");
  EXPECT_EQ(status.files[0].size, static_cast<int64_t>(kGood.size()));
  EXPECT_EQ(status.files[0].lines_accepted, 2);
  EXPECT_EQ(status.files[0].lines_rejected, 0);
  EXPECT_EQ(status.files[1].name, "half_bad.txt");
  EXPECT_EQ(status.files[1].lines_accepted, 1);
  EXPECT_EQ(status.files[1].lines_rejected, 2);
  // Rejected lines do not count as an error of the file: it was read, so its state and last_error
  // stay those of a good read.
  EXPECT_EQ(status.files[1].last_error, "");
  EXPECT_EQ(status.files[2].name, "unreadable.txt");
  EXPECT_EQ(status.files[2].state, "failed");
  EXPECT_NE(status.files[2].last_error.find("no such file or directory"), std::string::npos)
      << status.files[2].last_error;
}

TEST_F(SelfMetricsTest, CountersRiseAgesFollowTheFilesAndDeletedFilesLoseTheirPoint) {
  Write("a.txt", std::string(kGood), std::chrono::seconds(100));
  Write("b.txt", std::string(kHalfBad), std::chrono::seconds(100));
  // A read counts as complete (and the file as untouched after it) once the
  // file's last status change is a moment older than the read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Scan();
  auto first = CollectSelf(provider_);

  // Untouched: not read again, the counter stays, the age grows.
  SetAge("a.txt", std::chrono::seconds(200));  // as if time went by (the file's identity changes: read again)
  Scan();
  auto second = CollectSelf(provider_);
  // The date moved back by 100 s; asking for only 90 leaves room for rounding and timing.
  EXPECT_GT(second["vorlap.spool.file.age"].points.at("file=a.txt,trein=4711"),
            first["vorlap.spool.file.age"].points.at("file=a.txt,trein=4711") + 90);
  EXPECT_EQ(second["vorlap.scan.files"].points.at("state=unchanged,trein=4711"), 1) << "b.txt";
  // The first scan counted 2 lines of a.txt and 1 of b.txt. The second adds a.txt's 2 again, while
  // unchanged b.txt adds nothing although its row still carries its count.
  EXPECT_EQ(second["vorlap.spool.lines"].points.at("result=accepted,trein=4711"), 3 + 2) << "a.txt read again";
  // Both rejected lines are in b.txt, which was not read again.
  EXPECT_EQ(second["vorlap.spool.lines"].points.at("result=rejected,trein=4711"), 2);

  // Rewritten: its age drops.
  Write("a.txt", std::string(kGood) + "app gauge:B disk 9\n", std::chrono::seconds(2));
  fs::remove(dir_ / "b.txt");
  Scan();
  auto third = CollectSelf(provider_);
  EXPECT_LT(third["vorlap.spool.file.age"].points.at("file=a.txt,trein=4711"), 10);
  // The file is no longer in the report, so OnScan leaves its entry unstamped and erases it,
  // releasing the held point.
  EXPECT_FALSE(third["vorlap.spool.file.age"].points.contains("file=b.txt,trein=4711")) << "deleted: no point";
  // The running total was 5 and the rewritten file adds its 3 lines. Deleting b.txt takes nothing
  // away, as a counter does not fall.
  EXPECT_EQ(third["vorlap.spool.lines"].points.at("result=accepted,trein=4711"), 5 + 3);
  // Also checks that the reused vector shrinks from two rows to one.
  EXPECT_EQ(self_->Status().files.size(), 1u);
}

TEST_F(SelfMetricsTest, OldAndStatsFilesByState) {
  // One hour past the limit of 24 hours given to the scraper in SetUp.
  Write("old.txt", std::string(kGood), std::chrono::hours(25));
  // The line after the stats header must not be counted, so only the first latency line is.
  Write("stats.txt", "<<<qv_generic_metrics>>>\napp gauge:ms latency 1\n<<<stats>>>\napp gauge:ms later 2\n");
  // The second round matters most: the states must stay the same while the accepted count stays at
  // 1, as neither file is read again.
  for (int scan = 1; scan <= 2; ++scan) {
    SCOPED_TRACE(scan);
    Scan();
    auto got = CollectSelf(provider_);
    EXPECT_EQ(got["vorlap.scan.files"].points.at("state=old,trein=4711"), 1);
    EXPECT_EQ(got["vorlap.scan.files"].points.at("state=stats,trein=4711"), 1)
        << "read up to its stats line, then never";
    EXPECT_EQ(got["vorlap.scan.files"].points.at("state=read,trein=4711"), 0);
    // The age is recorded for an old file too, since it depends on the file's status and not on
    // its being read.
    EXPECT_NEAR(got["vorlap.spool.file.age"].points.at("file=old.txt,trein=4711"), 25 * 3600, 5);
    EXPECT_EQ(got["vorlap.spool.lines"].points.at("result=accepted,trein=4711"), 1) << "counted at its one read";
    const qv_health::ServiceStatus status = self_->Status();
    ASSERT_EQ(status.files.size(), 2u);
    EXPECT_EQ(status.files[0].state, "old");
    EXPECT_EQ(status.files[1].state, "stats");
  }
}

TEST_F(SelfMetricsTest, AScanThatFailsIsCountedAndShownUntilOneCompletes) {
  Write("good.txt", std::string(kGood));
  Scan();
  const fs::path away = dir_.string() + ".away";
  // With the directory gone the listing itself fails, which reaches OnScanFailed instead of
  // marking single files as failed.
  fs::rename(dir_, away);
  const Time first_failure = TimeFromUnixNanos(clocks_.WallNanos());
  for (int run = 0; run < 2; ++run) {
    EXPECT_TRUE(legacy_->Run({}));
    // The wall clock moves after each failure, so the second one happens 60 s after the first.
    // Only then can the check of since tell the first failure from the latest.
    clocks_.StepWall(std::chrono::seconds(60));
  }
  auto got = CollectSelf(provider_);
  EXPECT_EQ(got["vorlap.scan.runs"].points,
            (std::map<std::string, double>{{"result=completed,trein=4711", 1}, {"result=failed,trein=4711", 2}}));
  // OnScanFailed does not touch this gauge, so it keeps the value of the last completed scan.
  EXPECT_EQ(got["vorlap.metrics"].points.at("trein=4711"), 2) << "the values read before are still exported";
  qv_health::ServiceStatus status = self_->Status();
  ASSERT_TRUE(status.scan_failure);
  EXPECT_EQ(status.scan_failure->since.sec, first_failure.sec) << "when the failure began";
  EXPECT_EQ(status.scan_failure->failed_scans, 2);
  EXPECT_NE(status.scan_failure->error.find(dir_.string()), std::string::npos) << status.scan_failure->error;
  EXPECT_NE(status.scan_failure->error.find("no such file or directory"), std::string::npos);
  ASSERT_TRUE(status.scan) << "the last completed scan stays";
  EXPECT_EQ(status.files.size(), 1u);

  // Needed for the next scan to succeed, and also for TearDown, which removes the directory under
  // its usual name.
  fs::rename(away, dir_);
  Scan();
  got = CollectSelf(provider_);
  EXPECT_EQ(got["vorlap.scan.runs"].points.at("result=completed,trein=4711"), 2);
  EXPECT_FALSE(self_->Status().scan_failure) << "cleared by a completed scan";
}

// Leaves collections at its default, which the expectations show to be one per report, and sets no
// queue, so queue values stay untouched. Drops given here have no cause and reach only the totals.
otel::ExportReport Report(otel::CollectionOutcome outcome, Error error, uint64_t dropped) {
  otel::ExportReport r;
  r.outcome = outcome;
  r.error = std::move(error);
  r.dropped_collections = dropped;
  return r;
}

TEST_F(SelfMetricsTest, TheQueueAndTheLastClockStepAreShown) {
  otel::ExportReport r;
  // In order: collections, bytes, oldest wait, duplicates so far and state.
  r.queue = otel::QueueSnapshot{7, 4096, std::chrono::seconds(30), 2, otel::QueueState::kCatchingUp};
  // The wall time of the step and its signed size, both in nanoseconds: the clock was set back by
  // one hour.
  r.clock_step = std::make_pair(int64_t{1'800'000'000'000'000'000}, int64_t{-3'600'000'000'000});
  self_->OnExport(r);
  auto got = CollectSelf(provider_);
  EXPECT_EQ(got["vorlap.export.queue.collections"].points.at("trein=4711"), 7);
  EXPECT_EQ(got["vorlap.export.queue.bytes"].points.at("trein=4711"), 4096);
  EXPECT_EQ(got["vorlap.export.queue.oldest_age"].points.at("trein=4711"), 30);
  EXPECT_EQ(got["vorlap.export.duplicates"].points.at("trein=4711"), 2);
  EXPECT_EQ(got["vorlap.export.catching_up"].points.at("trein=4711"), 1);
  const qv_health::ServiceStatus s = self_->Status();
  EXPECT_EQ(s.export_side.queue.collections, 7);
  EXPECT_EQ(s.export_side.queue.state, "catching_up");
  ASSERT_TRUE(s.export_side.queue.oldest_age_seconds);
  EXPECT_GE(*s.export_side.queue.oldest_age_seconds, 30.0) << "it keeps ageing between reports";
  ASSERT_TRUE(s.export_side.clock_step);
  EXPECT_EQ(s.export_side.clock_step->at.sec, 1'800'000'000);
  // -3600000000000 ns divided by 1e9 keeps its sign and gives -3600 s.
  EXPECT_EQ(s.export_side.clock_step->seconds, -3600);

  // Duplicates count up from what was recorded; an empty queue is idle.
  r.queue = otel::QueueSnapshot{0, 0, std::nullopt, 5, otel::QueueState::kIdle};
  r.clock_step.reset();
  self_->OnExport(r);
  got = CollectSelf(provider_);
  // The snapshot holds the queue's running total. Adding it whole would give 2 + 5 = 7; only the 3
  // new ones may be added.
  EXPECT_EQ(got["vorlap.export.duplicates"].points.at("trein=4711"), 5);
  EXPECT_EQ(got["vorlap.export.catching_up"].points.at("trein=4711"), 0);
  // An empty queue must clear the age, or Status would let the old 30 s grow for ever.
  EXPECT_FALSE(self_->Status().export_side.queue.oldest_age_seconds);
  EXPECT_TRUE(self_->Status().export_side.clock_step) << "the last step stays shown";
}

TEST_F(SelfMetricsTest, ExportOutcomesAndLastSuccess) {
  using otel::CollectionOutcome;
  // A failed attempt (the collections wait), one written to the buffer, one
  // refused for good.
  otel::ExportReport attempt;
  attempt.error = Error("rpc error: code = Unavailable");
  self_->OnExport(attempt);
  self_->OnExport(Report(CollectionOutcome::kBuffered, Error("rpc error: code = Unavailable"), 0));
  self_->OnExport(Report(CollectionOutcome::kFailed, Error("rpc error: code = InvalidArgument"), 2));
  qv_health::ServiceStatus s = self_->Status();
  // The attempt and the refusal count one each; the buffered report in between neither adds to the
  // run nor ends it.
  EXPECT_EQ(s.export_side.consecutive_failures, 2);
  EXPECT_EQ(s.export_side.last_error, "rpc error: code = InvalidArgument");
  EXPECT_FALSE(s.export_side.last_success);
  EXPECT_FALSE(CollectSelf(provider_).contains("vorlap.export.last_success"));

  self_->OnExport(Report(CollectionOutcome::kDelivered, Error(), 0));
  auto got = CollectSelf(provider_);
  // The first attempt had no outcome and so appears nowhere here. The 2 dropped came along with
  // the refused report and are counted beside its own failure.
  EXPECT_EQ(got["vorlap.export.collections"].points, (std::map<std::string, double>{{"result=buffered,trein=4711", 1},
                                                                                    {"result=delivered,trein=4711", 1},
                                                                                    {"result=dropped,trein=4711", 2},
                                                                                    {"result=failed,trein=4711", 1}}));
  // The fake wall time of 1800000000 s and 500000000 ns, as one number of seconds.
  EXPECT_EQ(got["vorlap.export.last_success"].points, (std::map<std::string, double>{{"trein=4711", 1'800'000'000.5}}));
  s = self_->Status();
  EXPECT_EQ(s.export_side.consecutive_failures, 0);
  EXPECT_EQ(s.export_side.last_error, "");
  ASSERT_TRUE(s.export_side.last_success);
  EXPECT_EQ(s.export_side.last_success->sec, 1'800'000'000);
  // Comes from the identity passed at construction; export reports must leave it alone.
  EXPECT_EQ(s.export_side.endpoint, "http://collector:4317");
}

TEST_F(SelfMetricsTest, FileFromTheFutureHasAgeZero) {
  Write("future.txt", std::string(kGood), std::chrono::seconds(-3600));
  Scan();
  // OnScan passes the age on unchanged, so the zero already comes from the scraper's report.
  EXPECT_EQ(CollectSelf(provider_)["vorlap.spool.file.age"].points.at("file=future.txt,trein=4711"), 0);
  const qv_health::ServiceStatus s = self_->Status();
  ASSERT_EQ(s.files.size(), 1u);
  // Zero is a known age, unlike a missing one, which stands for a status that could not be read.
  ASSERT_TRUE(s.files[0].age_seconds);
  EXPECT_EQ(*s.files[0].age_seconds, 0);
}

TEST_F(SelfMetricsTest, PartialSuccessesCountRejectedPointsAndKeepTheMessage) {
  auto got = CollectSelf(provider_);
  EXPECT_EQ(got["vorlap.export.rejected_points"].points, (std::map<std::string, double>{{"trein=4711", 0}}))
      << "the series exists before the first rejection";
  EXPECT_EQ(got["vorlap.export.rejected_points"].unit, "{point}");
  self_->OnPartialSuccess(5, "5 points had no name");
  self_->OnPartialSuccess(2, "");
  got = CollectSelf(provider_);
  // The counter sums both calls, 5 + 2.
  EXPECT_EQ(got["vorlap.export.rejected_points"].points, (std::map<std::string, double>{{"trein=4711", 7}}));
  const qv_health::ServiceStatus s = self_->Status();
  EXPECT_EQ(s.export_side.rejected_points, 7);
  // An empty message is replaced by a text made from that call's own count, not from the total of
  // 7.
  EXPECT_EQ(s.export_side.partial_success, "2 points rejected");
  self_->OnPartialSuccess(1, "bad unit");
  EXPECT_EQ(self_->Status().export_side.partial_success, "bad unit");
}

// Without UseMeter nothing is recorded, whatever the object is fed: not on
// the process-wide provider either, where the service's meters come from.
// The same object, once given that provider's meter, records there, so the
// empty collection is the object's doing. The status record is kept all the
// same.
TEST(SelfMetricsDisabledTest, WithoutAMeterOnlyTheStatusIsKept) {
  // Installed process-wide, so a SelfMetrics that fetched a meter by itself would be caught by the
  // empty collection below.
  auto provider = std::make_shared<otel::MeterProvider>(otel::Resource{}, nullptr);
  otel::SetMeterProvider(provider);
  SelfMetrics self(SelfMetricsOptions{"4711", {}});
  internal::scrapers::ScanReport report;
  report.number = 1;
  report.completed = true;
  report.counts.read = 1;
  // A file of 10 bytes, aged 5 s, read in this scan with 2 lines accepted and 1 rejected.
  report.files.push_back({"a.txt", internal::scrapers::FileScanState::kRead,
                          internal::scrapers::ScanFileRow::Status{10, std::chrono::seconds(5)}, true, 2, 1, ""});
  self.OnScan(report, std::chrono::milliseconds(3), 2);
  self.OnScanFailed(Error("open /spool: no such file or directory"));
  self.OnExport(Report(otel::CollectionOutcome::kDelivered, Error(), 0));
  self.OnPartialSuccess(1, "one point had no name");
  // Not even an empty scope may appear, since no instrument was created.
  EXPECT_TRUE(provider->Collect().scope_metrics.empty());
  const qv_health::ServiceStatus status = self.Status();
  EXPECT_EQ(status.export_side.delivered, 1);
  ASSERT_TRUE(status.scan);
  EXPECT_EQ(status.scan->read, 1);
  ASSERT_EQ(status.files.size(), 1u);
  EXPECT_EQ(status.files[0].lines_accepted, 2);
  // The failure came after the completed scan, so the record shows both; in the other order the
  // scan would have cleared it.
  ASSERT_TRUE(status.scan_failure);
  EXPECT_EQ(status.scan_failure->failed_scans, 1);

  self.UseMeter(otel::GetMeter(kMeterName));
  self.OnScan(report, std::chrono::milliseconds(3), 2);
  auto got = CollectSelf(*provider);
  // The first OnScan counted into a handle that records nothing, so the total is 2 and not 4.
  EXPECT_EQ(got["vorlap.spool.lines"].points.at("result=accepted,trein=4711"), 2);
  // The map already has an entry for a.txt from the first scan. The value shows that its point
  // gets bound to the new gauge all the same.
  EXPECT_EQ(got["vorlap.spool.file.age"].points.at("file=a.txt,trein=4711"), 5);
  // Takes the provider down again so that later tests in this process do not record on it.
  otel::SetMeterProvider(nullptr);
}

// The last hour, per read interval: collections made and delivered, the
// most that waited, failed exports and clock steps, each in the interval in
// which it was reported; intervals with no report carry what waited.
TEST(SelfMetricsHistoryTest, EachReportLandsInItsInterval) {
  FakeClocks clock;
  SelfMetricsOptions options{"4711", {}};
  // At 60 s the hour has 60 points, and interval numbers can be read off as minutes on the fake
  // clock.
  options.read_interval = std::chrono::seconds(60);
  options.clocks = &clock;
  SelfMetrics self(std::move(options));
  const auto report = [&](auto&& fill) {
    otel::ExportReport r;
    fill(r);
    self.OnExport(r);
  };
  const auto waiting = [](otel::ExportReport& r, uint64_t n, otel::QueueState state) {
    // No oldest wait and no duplicates; the bytes just follow the count and are not checked here.
    r.queue = otel::QueueSnapshot{n, 100 * n, std::nullopt, 0, state};
  };

  self.OnCollectionMade();
  report([&](otel::ExportReport& r) { r.outcome = otel::CollectionOutcome::kDelivered; });
  // One second past the boundary, so what follows falls into interval 1.
  clock.Advance(std::chrono::seconds(61));
  self.OnCollectionMade();
  report([&](otel::ExportReport& r) { waiting(r, 1, otel::QueueState::kSending); });
  // An error without an outcome is one of the two signs of an outage; the retrying queue in the
  // next report is the other.
  report([&](otel::ExportReport& r) { r.error = Error("rpc error: code = Unavailable"); });
  report([&](otel::ExportReport& r) { waiting(r, 3, otel::QueueState::kRetrying); });
  report([&](otel::ExportReport& r) {
    r.clock_step = std::make_pair(int64_t{1'800'000'000'000'000'000}, int64_t{3'600'000'000'000});
  });
  // The clock is now at 186 s, in interval 3. Interval 2 passes without a report and is filled
  // only when the next one comes.
  clock.Advance(std::chrono::seconds(125));  // one interval without a report
  report([&](otel::ExportReport& r) {
    r.outcome = otel::CollectionOutcome::kDelivered;
    r.collections = 3;
    // Nothing waits any more, but the interval began with the 3 left over from before, so its
    // maximum stays 3.
    waiting(r, 0, otel::QueueState::kCatchingUp);
  });
  report([&](otel::ExportReport& r) {  // the same step again: marked once
    r.clock_step = std::make_pair(int64_t{1'800'000'000'000'000'000}, int64_t{3'600'000'000'000});
  });

  const qv_health::StatusHistory h = self.Status().history;
  EXPECT_EQ(h.interval_seconds, 60);
  // The last point is interval 3, so interval k sits at index 56 + k and index 55 lies before the
  // start.
  ASSERT_EQ(h.points.size(), 60u);
  const auto& p = h.points;
  EXPECT_FALSE(p[55].known) << "before the start";
  const struct {
    size_t at;
    int64_t made, delivered, waiting;
    bool outage, step;
  } want[] = {
      {56, 1, 1, 0, false, false},
      {57, 1, 0, 3, true, true},
      {58, 0, 0, 3, false, false},
      {59, 0, 3, 3, false, false},  // the most that waited in it: what it began with
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.at);
    EXPECT_TRUE(p[w.at].known);
    EXPECT_EQ(p[w.at].made, w.made);
    EXPECT_EQ(p[w.at].delivered, w.delivered);
    EXPECT_EQ(p[w.at].waiting, w.waiting);
    EXPECT_EQ(p[w.at].outage, w.outage);
    EXPECT_EQ(p[w.at].clock_step, w.step);
  }

  // Two hours later without a report: every point carries what waited at
  // the last report (nothing: the backlog had drained).
  clock.Advance(std::chrono::hours(2));
  const qv_health::StatusHistory later = self.Status().history;
  ASSERT_EQ(later.points.size(), 60u);
  for (const auto& point : later.points) {
    // A silent interval is known, as the service was running; only those before the start are not.
    // The clock is in interval 123, so the points are 64 to 123, and Status makes them up without
    // touching the ring.
    EXPECT_TRUE(point.known);
    EXPECT_EQ(point.made + point.delivered, 0);
    EXPECT_EQ(point.waiting, 0);
  }
}

// Collections made, their outcomes and drops by cause, as a collector sees
// them and as /statusz shows them: they add up.
TEST_F(SelfMetricsTest, CollectionsMadeAndDropsByCauseAddUp) {
  using otel::CollectionOutcome;
  // Ten collections, to be split below into 1 delivered, 1 failed, 5 dropped and 3 waiting.
  for (int i = 0; i < 10; ++i) self_->OnCollectionMade();
  self_->OnExport(Report(CollectionOutcome::kDelivered, Error(), 0));
  otel::ExportReport drops;
  drops.dropped_collections = 4;
  // By position: disk size, memory size, age, lost. The sum must equal dropped_collections, since
  // OnExport counts the two separately.
  drops.dropped_by_cause = {0, 3, 1, 0};
  self_->OnExport(drops);
  otel::ExportReport lost;
  lost.dropped_collections = 1;
  lost.dropped_by_cause = {0, 0, 0, 1};
  // A report may bring drops and a queue snapshot together; the 3 still waiting complete the
  // balance.
  lost.queue = otel::QueueSnapshot{3, 300, std::chrono::seconds(2), 0, otel::QueueState::kRetrying};
  self_->OnExport(lost);
  self_->OnExport(Report(CollectionOutcome::kFailed, Error("rpc error: code = InvalidArgument"), 0));

  auto got = CollectSelf(provider_);
  EXPECT_EQ(got["vorlap.export.made"].points, (std::map<std::string, double>{{"trein=4711", 10}}));
  EXPECT_EQ(got["vorlap.export.dropped"].points, (std::map<std::string, double>{{"cause=age,trein=4711", 1},
                                                                                {"cause=disk_size,trein=4711", 0},
                                                                                {"cause=lost,trein=4711", 1},
                                                                                {"cause=memory_size,trein=4711", 3}}));
  const qv_health::StatusExport e = self_->Status().export_side;
  EXPECT_EQ(e.made, 10);
  EXPECT_EQ(e.dropped, 5);
  EXPECT_EQ(e.dropped_disk_size + e.dropped_memory_size + e.dropped_age + e.dropped_lost, e.dropped);
  // 10 = 1 + 1 + 5 + 3. This holds only while no collection is between the queue and its outcome.
  EXPECT_EQ(e.made, e.delivered + e.failed + e.dropped + e.queue.collections);
}

// Bytes on the wire: counted since start, and per day over the last 24 h
// once the service ran that long (the quarter hours before drop out).
TEST(SelfMetricsWireTest, BytesSinceStartAndInTheLastDay) {
  FakeClocks clock;
  SelfMetricsOptions options{"4711", {}};
  options.clocks = &clock;
  SelfMetrics self(std::move(options));
  otel::MeterProvider provider(otel::Resource{}, nullptr);
  self.UseMeter(provider.GetMeter(kMeterName));

  // Falls into quarter hour 0; the 500 bytes two hours later fall into quarter 8.
  self.OnWireBytes(1000);
  clock.Advance(std::chrono::hours(2));
  self.OnWireBytes(500);
  qv_health::StatusWire w = self.Status().export_side.wire;
  EXPECT_EQ(w.bytes, 1500);
  EXPECT_EQ(w.bytes_last_day, 1500) << "less than a day: everything since start";
  // Under a day the window is the time the service ran, so bytes divided by window give a true
  // rate from the start.
  EXPECT_EQ(w.window_seconds, 7200);

  clock.Advance(std::chrono::hours(23));  // the first 1000 bytes are now 25 h old
  self.OnWireBytes(20);
  w = self.Status().export_side.wire;
  EXPECT_EQ(w.bytes, 1520);
  // At 25 hours the current quarter is 100 and the window covers 5 to 100. Quarter 8 with 500
  // bytes and quarter 100 with 20 are in it, quarter 0 is not.
  EXPECT_EQ(w.bytes_last_day, 520);
  EXPECT_EQ(w.window_seconds, 86400);

  clock.Advance(std::chrono::hours(30));  // a quiet day and more
  w = self.Status().export_side.wire;
  // No report came to move the ring on, so its slots still hold the 520 bytes. Status must leave
  // them out by their quarter numbers.
  EXPECT_EQ(w.bytes_last_day, 0);
  // The counter covers the whole run and is not affected by the daily window.
  EXPECT_EQ(CollectSelf(provider)["vorlap.export.wire.bytes"].points,
            (std::map<std::string, double>{{"trein=4711", 1520}}));
}

}  // namespace
}  // namespace vorlap::selfobs
