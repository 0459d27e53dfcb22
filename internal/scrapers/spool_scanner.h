// SpoolScanner: the spool directory scan. Lists the directory, applies the
// file rules, and reads each fresh spool file into a metric store kept per
// file name for the life of the scanner. What the stores hold is recorded by
// the caller (GaugeRecorder) afterwards.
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
// Ownership: the scanner owns the stores. Thread-safety: one thread (the
// task runner's) calls Scan; the stores lock themselves for their readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/scrapers/spool_reader.h"
#include "platform/base/error.h"
#include "vandrel/store.h"

namespace vorlap::internal::scrapers {

// Bounds on what spool files may cost. Defaults sized for an on-board unit.
struct SpoolLimits {
  int64_t max_metrics_per_file = 100'000;
  int64_t max_metrics_total = 1'000'000;
  int64_t max_bytes_per_file = 16 << 20;
};

// What became of a file in the last scan that listed it.
enum class FileScanState {
  kRead,       // read (again), completely or not
  kUnchanged,  // untouched since its last complete read: not opened
  kOld,        // older than the age limit: skipped
  kFailed,     // its status or its read failed, or it kept changing while read
  kStats,      // held "<<<stats>>>" earlier: never read again
};

// Files by state in one scan (".stat" names count as kStats).
struct ScanCounts {
  int64_t read = 0;
  int64_t unchanged = 0;
  int64_t old = 0;
  int64_t failed = 0;
  int64_t stats = 0;
};

// Per spool file name.
struct SpoolFile {
  bool Active = false;   // read in the scan that last listed it (or earlier, if not listed since)
  bool Invalid = false;  // held "<<<stats>>>": never read again
  std::unique_ptr<vandrel::Store> CMStore;

  // The file's identity at its last complete read (see the file rules).
  bool complete = false;
  FileIdentity last_read;
  int64_t metric_count = 0;  // metrics in CMStore after the last read
  bool capped = false;       // the last read stopped at a cap
  bool fresh = false;        // read since its metrics were last recorded
  // Warnings logged about this file: the text and when it was last logged.
  struct Warned {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Warned> warned;

  // What the last scan that listed the file saw (for the service's own
  // metrics and status).
  uint64_t listed_in_scan = 0;  // number of that scan (SpoolScanner::scan_number)
  FileScanState state = FileScanState::kRead;
  bool status_known = false;  // size and mtime_ns are from a status read
  int64_t size = 0;
  int64_t mtime_ns = 0;        // last modification, ns since the Unix epoch
  int64_t lines_accepted = 0;  // metric lines parsed in its last read
  int64_t lines_rejected = 0;  // metric lines the parser refused in its last read
  bool read_in_scan = false;   // read in that scan (lines_* are new)
  std::string last_error;      // the last error logged about it; empty after a clean read
};

class SpoolScanner {
 public:
  struct Options {
    std::string directory;
    std::chrono::nanoseconds ignore_age{std::chrono::hours(24)};
    SpoolLimits limits;
    std::chrono::nanoseconds settle_time{std::chrono::seconds(1)};
    // The clock of the warning rate limit.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  };

  explicit SpoolScanner(Options options);
  SpoolScanner(const SpoolScanner&) = delete;
  SpoolScanner& operator=(const SpoolScanner&) = delete;

  // One scan. Returns an error only when the directory cannot be listed
  // (nothing else happens then). A stop request ends the scan early.
  Error Scan(std::stop_token stop);

  // Reads the file `name` (at `path`) into `file`'s store once, within the
  // caps. Errors: open/read failures, a file that is not regular, a line
  // over the limit (lines before it are applied).
  Error ReadFile(const std::string& path, std::string_view name, SpoolFile& file, std::stop_token stop,
                 ReadOutcome* outcome);

  // The files by name.
  const std::unordered_map<std::string, SpoolFile>& files() const { return files_; }
  std::unordered_map<std::string, SpoolFile>& files() { return files_; }

  // Files opened for reading since the scanner was made (for tests and figures).
  uint64_t files_opened() const { return files_opened_; }

  // The last scan: its number (1 for the first, 0 before any), its start
  // (ns since the Unix epoch), whether it ran to its end, and its files by
  // state. Files listed in it have `listed_in_scan == scan_number()`.
  uint64_t scan_number() const { return scan_number_; }
  int64_t scan_start_ns() const { return scan_start_ns_; }
  bool scan_completed() const { return scan_completed_; }
  const ScanCounts& scan_counts() const { return scan_counts_; }
  // The files listed in the last scan (those with a SpoolFile), in listing
  // (byte) order of their names; they point into files(), whose entries
  // live as long as the scanner.
  using Listed = std::unordered_map<std::string, SpoolFile>::value_type;
  const std::vector<const Listed*>& listed() const { return listed_; }

 private:
  // False when this file logged a warning with the same `text` within the
  // hour; else notes the time and returns true.
  bool ShouldWarn(SpoolFile& file, std::string_view text);
  void ReadFresh(const std::string& path, const std::string& name, SpoolFile& file, std::stop_token stop);

  const Options options_;
  std::unordered_map<std::string, SpoolFile> files_;
  int64_t total_metrics_ = 0;  // sum of the files' metric_count
  SpoolReader reader_;
  std::unique_ptr<vandrel::Store> probe_;  // tells new metrics from known ones at a cap
  uint64_t files_opened_ = 0;
  uint64_t scan_number_ = 0;
  int64_t scan_start_ns_ = 0;
  bool scan_completed_ = false;
  ScanCounts scan_counts_;
  std::vector<const Listed*> listed_;
};

}  // namespace vorlap::internal::scrapers
