// ScanReport: what SpoolScanner::Scan reports about each scan: the counts,
// one row per listed file, and the active stores with the fresh ones marked.
#include "internal/scrapers/scan_report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/scrapers/spool_scanner.h"
#include "platform/log/logger.h"

namespace vorlap::internal::scrapers {
namespace {

namespace fs = std::filesystem;
using State = FileScanState;

// Each test scans a real directory with a SpoolScanner of its own and compares the returned report
// with what was put there.
class ScanReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::ResetForTesting();
    logger::SetMainOutput(nullptr);
    // The directory's name holds only the process ID, so all tests of a run share it, and anything
    // left from before has to go first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    logger::ResetForTesting();
    fs::remove_all(dir_);
  }
  // Writes `name`, last modified `age` ago.
  void Write(const std::string& name, const std::string& text, std::chrono::seconds age) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
    // The times are set after the content, since writing would move them to now again. The first
    // entry is the access time, the second the modification time; both get the same moment.
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  }
  // No age limit is set, so the scanner's default applies, which the 25-hour-old file below
  // exceeds.
  SpoolScanner::Options Options() {
    SpoolScanner::Options o;
    o.directory = dir_.string();
    o.settle_time = std::chrono::nanoseconds(0);
    return o;
  }
  // Store address -> fresh, for the stores of `files`.
  static std::map<const vandrel::Store*, bool> Stores(const ScanReport& report) {
    std::map<const vandrel::Store*, bool> out;
    // A second entry with the same address makes emplace report false, so a store listed twice
    // fails the test and does not vanish in the map.
    for (const ActiveStore& s : report.stores) EXPECT_TRUE(out.emplace(s.store, s.fresh).second) << "listed twice";
    return out;
  }

  const fs::path dir_ = fs::temp_directory_path() / fmt::format("vorlap-report-{}", getpid());
};

TEST_F(ScanReportTest, RowsCountsAndStoresOverTwoScans) {
  // The header is not counted as a metric line. Lines a and b are accepted and c is rejected
  // because "x" is no number, hence 2 and 1 in the expected row.
  const std::string good = "<<<qv_generic_metrics>>>\nr gauge a 1\nr gauge b 2\nr gauge c x\n";
  Write("good.txt", good, std::chrono::seconds(60));
  Write("old.txt", "r gauge o 1\n", std::chrono::hours(25));
  // Three lines of 12 bytes each give the size of 36 expected below. Only the line before
  // "<<<stats>>>" counts as accepted.
  Write("stats.txt", "r gauge s 1\n<<<stats>>>\nr gauge t 2\n", std::chrono::seconds(60));
  Write("x.stat", "r gauge x 1\n", std::chrono::seconds(60));
  // A directory appears neither in the rows nor in the counts; x.stat has no row but is counted.
  fs::create_directory(dir_ / "sub");
  // The target does not exist, so the status is known but the read fails. The size is left out
  // with -1, as it would vary with the path of the temporary directory.
  fs::create_symlink(dir_ / "missing", dir_ / "broken.txt");
  SpoolScanner scanner(Options());

  struct Want {
    std::string name;
    State state;
    bool status;         // size and age known
    int64_t size;        // when known and not a link
    double age_seconds;  // when known, within 5 s
    bool read;
    int64_t accepted, rejected;
    std::string error;  // a part of last_error; empty: none
    bool active;        // its store among the active stores
    bool fresh;
  };
  // Rows are compared by position, so the expected ones must stand in byte order of their names,
  // as the report lists them.
  auto check = [&](const ScanReport& report, const std::vector<Want>& want) {
    ASSERT_EQ(report.files.size(), want.size());
    const auto stores = Stores(report);
    // Together with the lookup of each file's store below, the equal count rules out an active
    // store that belongs to no expected row.
    EXPECT_EQ(stores.size(),
              static_cast<size_t>(std::count_if(want.begin(), want.end(), [](const Want& w) { return w.active; })));
    for (size_t i = 0; i < want.size(); ++i) {
      const ScanFileRow& row = report.files[i];
      const Want& w = want[i];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(row.name, w.name);
      EXPECT_EQ(row.state, w.state);
      ASSERT_EQ(row.status.has_value(), w.status);
      if (w.status) {
        if (w.size >= 0) {
          EXPECT_EQ(row.status->size, w.size);
        }
        // Some time passes between writing a file and the scan's start, hence the tolerance of 5
        // seconds.
        EXPECT_NEAR(std::chrono::duration<double>(row.status->age).count(), w.age_seconds, 5);
      }
      EXPECT_EQ(row.read, w.read);
      EXPECT_EQ(row.lines_accepted, w.accepted);
      EXPECT_EQ(row.lines_rejected, w.rejected);
      if (w.error.empty()) {
        EXPECT_EQ(row.last_error, "");
      } else {
        EXPECT_NE(row.last_error.find(w.error), std::string::npos) << row.last_error;
      }
      // Looked up by name in the scanner, so even a skipped file such as old.txt must have an
      // entry there, though its store is not active.
      const auto store = stores.find(scanner.files().at(w.name).CMStore.get());
      EXPECT_EQ(store != stores.end(), w.active);
      if (store != stores.end()) {
        EXPECT_EQ(store->second, w.fresh);
      }
    }
  };

  Result<ScanReport> first = scanner.Scan({});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1u);
  EXPECT_TRUE(first->completed);
  EXPECT_EQ(first->counts.read, 1) << "good.txt; stats.txt counts as stats";
  EXPECT_EQ(first->counts.unchanged, 0);
  EXPECT_EQ(first->counts.old, 1);
  EXPECT_EQ(first->counts.failed, 1);
  // The counts add up to 5: the four rows and x.stat.
  EXPECT_EQ(first->counts.stats, 2) << "stats.txt and x.stat";
  check(*first, {
                    {"broken.txt", State::kFailed, true, -1, 0, true, 0, 0, "no such file or directory", true, true},
                    {"good.txt", State::kRead, true, static_cast<int64_t>(good.size()), 60, true, 2, 1, "", true, true},
                    {"old.txt", State::kOld, true, 12, 25 * 3600, false, 0, 0, "", false, false},
                    {"stats.txt", State::kStats, true, 36, 60, true, 1, 0, "", true, true},
                });

  // Untouched files are not read again: their rows keep the counts of their
  // last read, their stores are active but not fresh.
  Result<ScanReport> second = scanner.Scan({});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->number, 2u);
  EXPECT_EQ(second->counts.read, 0);
  EXPECT_EQ(second->counts.unchanged, 1);
  EXPECT_EQ(second->counts.failed, 1);
  EXPECT_EQ(second->counts.stats, 2);
  // good.txt keeps its line counts although it was not opened. broken.txt never had a complete
  // read, so it is tried again and its store is reported as fresh once more.
  check(*second,
        {
            {"broken.txt", State::kFailed, true, -1, 0, true, 0, 0, "no such file or directory", true, true},
            {"good.txt", State::kUnchanged, true, static_cast<int64_t>(good.size()), 60, false, 2, 1, "", true, false},
            {"old.txt", State::kOld, true, 12, 25 * 3600, false, 0, 0, "", false, false},
            {"stats.txt", State::kStats, true, 36, 60, false, 1, 0, "", true, false},
        });
}

TEST_F(ScanReportTest, AStoppedScanReportsWhatItGotTo) {
  Write("a.txt", "r gauge a 1\n", std::chrono::seconds(60));
  SpoolScanner scanner(Options());
  // A full scan first, so that there is an active store whose news has already been reported.
  ASSERT_TRUE(scanner.Scan({}));
  std::stop_source stop;
  // The stop is requested before the scan begins, so it gets to no file at all. This still gives a
  // report, not an error.
  stop.request_stop();
  Result<ScanReport> report = scanner.Scan(stop.get_token());
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->completed);
  EXPECT_TRUE(report->files.empty());
  ASSERT_EQ(report->stores.size(), 1u) << "the store stays active";
  EXPECT_FALSE(report->stores[0].fresh);
}

TEST_F(ScanReportTest, AnUnlistableDirectoryGivesNoReport) {
  SpoolScanner::Options o = Options();
  // A name inside the directory SetUp has just emptied, so it cannot exist.
  o.directory = (dir_ / "missing").string();
  SpoolScanner scanner(o);
  const Result<ScanReport> report = scanner.Scan({});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), fmt::format("open {}: no such file or directory", o.directory));
}

}  // namespace
}  // namespace vorlap::internal::scrapers
