// SpoolScanner: the spool directory scan. Lists the directory, applies the
// file rules, and reads each fresh spool file into a metric store kept per
// file name for the life of the scanner (SpoolFileParser, within one
// MetricBudget for all the files). Each scan returns a ScanReport (a value:
// counts, one row per file, the stores to record), which the caller hands to
// the recorder (GaugeRecorder) and to the scan observer.
//
// File rules (in listing order, names in byte order):
//   - directories are skipped silently, names ending in ".stat" with a debug
//     line; neither gets a store;
//   - a store is created the first time a name is listed and never removed,
//     so metrics of changed or deleted files keep their last values;
//   - a file whose status cannot be read, or older than the age limit, is
//     skipped and its store is not active in that scan;
//   - a file with the line "<<<stats>>>" is read up to that line and never
//     again (spool_format.h);
//   - a file whose device, inode, size, modification and status-change times
//     equal those of its last complete read is not opened again: its store
//     stays as it is and is active (debug line "spool file unchanged since
//     its last read - not read again"). A read is complete when it reached
//     the end of the file (or its stats line, or a cap) without error, the
//     file did not change during it, and the file's last change was at least
//     `settle_time` before the read (a change in the same clock tick as the
//     read could otherwise go unseen);
//   - a file whose size or times changed while it was read is read again, up
//     to three times; if it is still changing it is left for the next scan
//     (its store not active in this one);
//   - caps: at most `limits.max_metrics_per_file` metrics in a file's store,
//     at most `limits.max_metrics_total` in all stores together, at most
//     `limits.max_bytes_per_file` bytes read from a file; beyond a cap the
//     file's further lines are ignored;
//   - the stop token is looked at between files and every few thousand
//     lines; a scan cut short keeps what it read.
//
// Warnings about a file (its status, its read, a cap, a file that keeps
// changing) are logged when they first appear or change, then at most once
// an hour while they stay the same.
//
// Ownership: the scanner owns the stores and its bookkeeping per file (what
// its file rules need to remember between scans); a SpoolFile shows only
// what the scanner's callers need. Thread-safety: one thread (the task
// runner's) calls Scan; the stores lock themselves for their readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/scrapers/metric_budget.h"
#include "internal/scrapers/scan_report.h"
#include "internal/scrapers/spool_file_parser.h"
#include "internal/scrapers/spool_reader.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "vandrel/scraper/line_memo.h"
#include "vandrel/store.h"

namespace vorlap::internal::scrapers {

// Bounds on what spool files may cost. Defaults sized for an on-board unit.
struct SpoolLimits {
  int64_t max_metrics_per_file = 100'000;
  int64_t max_metrics_total = 1'000'000;
  int64_t max_bytes_per_file = 16 << 20;
};

// Per spool file name.
struct SpoolFile {
  bool Active = false;   // read in the scan that last listed it (or earlier, if not listed since)
  bool Invalid = false;  // held "<<<stats>>>": never read again
  std::unique_ptr<vandrel::Store> CMStore;
};

class SpoolScanner {
 public:
  struct Options {
    std::string directory;
    std::chrono::nanoseconds ignore_age{std::chrono::hours(24)};
    SpoolLimits limits;
    std::chrono::nanoseconds settle_time{std::chrono::seconds(1)};
    // The clock of the warning rate limit; must outlive the scanner.
    const Clocks* clocks = &SystemClocks();
  };

  explicit SpoolScanner(Options options);
  SpoolScanner(const SpoolScanner&) = delete;
  SpoolScanner& operator=(const SpoolScanner&) = delete;

  // One scan and its report. Fails only when the directory cannot be listed
  // (nothing else happens then: no report, the next report's stores include
  // what this one would have had). A stop request ends the scan early: the
  // report then has `completed` false and rows for the files it got to.
  Result<ScanReport> Scan(std::stop_token stop);

  // The files by name.
  const std::unordered_map<std::string, SpoolFile>& files() const { return files_; }

  // Files opened for reading since the scanner was made (for tests and figures).
  uint64_t files_opened() const { return files_opened_; }

 private:
  // What the scanner remembers about a file between scans, beside its SpoolFile.
  struct Tracked {
    // The file's identity at its last complete read (see the file rules);
    // none when the last read was not complete.
    std::optional<FileIdentity> complete_read;
    bool capped = false;  // the last read stopped at a cap: its warning keeps its rate limit
    bool fresh = false;   // read since the last report
    // Warnings logged about this file: the text and when it was last logged.
    struct Warned {
      std::string text;
      std::chrono::steady_clock::time_point at;
    };
    std::vector<Warned> warned;
    // What its report row shows (ScanFileRow).
    FileScanState state = FileScanState::kRead;
    bool status_known = false;  // size and mtime_ns are from a status read
    int64_t size = 0;
    int64_t mtime_ns = 0;  // last modification, ns since the Unix epoch
    int64_t lines_accepted = 0;
    int64_t lines_rejected = 0;
    int64_t last_rejected_line = 0;
    std::string last_rejected_reason;
    std::string last_error;
    // What each metric line of the file named at the last read; belongs to
    // the file's store (which is never reset).
    vandrel::scraper::LineMemo memo;
  };

  // Applies the file rules to one listed file (not a directory, not ".stat")
  // whose SpoolFile was `created` just now; returns whether it was read.
  bool ScanFile(const std::string& name, SpoolFile& file, Tracked& t, bool created, std::stop_token stop);
  // False when this file logged a warning with the same `text` within the
  // hour; else notes the time and returns true.
  bool ShouldWarn(Tracked& t, std::string_view text);
  void ReadFresh(const std::string& path, const std::string& name, SpoolFile& file, Tracked& t, std::stop_token stop);
  // Reads the file once into its store, within the caps; logs a cap it met.
  Error ReadFile(const std::string& path, std::string_view name, SpoolFile& file, Tracked& t, std::stop_token stop,
                 ParseOutcome* outcome);
  // Closes `report`: the active stores, which of them are fresh (no longer
  // so after this).
  void ListStores(ScanReport& report);

  const Options options_;
  std::unordered_map<std::string, SpoolFile> files_;
  std::unordered_map<std::string, Tracked> tracked_;  // the same names as files_
  MetricBudget budget_;
  SpoolFileParser parser_;
  uint64_t files_opened_ = 0;
  uint64_t scan_number_ = 0;
};

}  // namespace vorlap::internal::scrapers
