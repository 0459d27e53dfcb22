// ScanReport: what one spool scan saw, as a value: its files by state, one
// row per file it listed, and the metric stores to record after it. Made by
// SpoolScanner::Scan; read by the recorder (GaugeRecorder::Record) and by the
// scan observer (the service's own metrics and status page).
//
// Ownership: a plain value; the store pointers point into the scanner's
// stores, which live as long as the scanner, so a report must not outlive
// the scanner that made it. Thread-safety: a value; share it only read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vandrel/store.h"

namespace vorlap::internal::scrapers {

// What became of a file in the scan.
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

// One file listed in the scan (not ".stat" names, not directories).
struct ScanFileRow {
  // The file's size and age, known once its status was read (in this scan,
  // or, for a file no longer read, in the last scan that read its status).
  struct Status {
    int64_t size = 0;                // bytes
    std::chrono::nanoseconds age{};  // last modification to the scan's start; never negative
  };

  std::string name;
  FileScanState state = FileScanState::kRead;
  std::optional<Status> status;
  bool read = false;           // read in this scan: the line counts are new
  int64_t lines_accepted = 0;  // metric lines parsed in the file's last read
  int64_t lines_rejected = 0;  // metric lines the parser refused in its last read
  std::string last_error;      // the last error logged about it; empty after a clean read
  int64_t last_rejected_line = 0;    // the last rejected line: its number in the file; 0 when none
  std::string last_rejected_reason{};  // and why, in vorlap_check_spool's words
};

// A store whose metrics are exported (its file's SpoolFile::Active).
struct ActiveStore {
  const vandrel::Store* store = nullptr;
  bool fresh = false;  // read since the last report: its values are news to the recorder
};

struct ScanReport {
  uint64_t number = 0;     // 1 for the scanner's first scan
  int64_t start_ns = 0;    // the scan's start, ns since the Unix epoch
  bool completed = false;  // ran to its end (false: a stop request cut it short)
  ScanCounts counts;
  std::vector<ScanFileRow> files;   // in listing (byte) order of the names
  std::vector<ActiveStore> stores;  // every active store, listed in this scan or not, in no fixed order
};

}  // namespace vorlap::internal::scrapers
