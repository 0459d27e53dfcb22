// ScanObserver: what the spool scraper tells about each scan to whoever
// watches the service itself (its own metrics, its status page).
//
// The scraper calls the observer on its own thread, after the scan and the
// recording that follows it (or after a scan that failed); the observer reads what it needs from the
// scanner during the call and keeps no reference to it afterwards.
// Implementations must be quick: the call is part of every scan.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/base/error.h"

namespace vorlap::internal::scrapers {

class SpoolScanner;

class ScanObserver {
 public:
  virtual ~ScanObserver() = default;

  // A scan that ran to its end: `scanner` holds its files and counts
  // (SpoolScanner::scan_counts, SpoolFile::listed_in_scan and the fields
  // after it), `duration` is the wall time of the scan and the recording,
  // `metrics` the metrics the recorder exports.
  virtual void OnScan(const SpoolScanner& scanner, std::chrono::nanoseconds duration, size_t metrics) = 0;

  // A scan that failed as a whole (the spool directory could not be listed):
  // `error` is the error the scraper returns, and logs. The stores keep what
  // earlier scans read, and are still exported.
  virtual void OnScanFailed(const Error& error) = 0;
};

}  // namespace vorlap::internal::scrapers
