// ScanObserver: what the spool scraper tells about each scan to whoever
// watches the service itself (its own metrics, its status page).
//
// The scraper calls the observer on its own thread, after the scan and the
// recording that follows it (or after a scan that failed), with the scan's
// report; the observer copies what it needs during the call and keeps no
// reference to the report afterwards. Implementations must be quick: the
// call is part of every scan.
#pragma once

#include <chrono>
#include <cstddef>

#include "internal/scrapers/scan_report.h"
#include "platform/base/error.h"

namespace vorlap::internal::scrapers {

class ScanObserver {
 public:
  virtual ~ScanObserver() = default;

  // A scan that ran to its end (`report.completed`): `report` holds its
  // counts and files, `duration` is the wall time of the scan and the
  // recording, `metrics` the metrics the recorder exports.
  virtual void OnScan(const ScanReport& report, std::chrono::nanoseconds duration, size_t metrics) = 0;

  // A scan that failed as a whole (the spool directory could not be listed):
  // `error` is the error the scraper returns, and logs. The stores keep what
  // earlier scans read, and are still exported.
  virtual void OnScanFailed(const Error& error) = 0;
};

}  // namespace vorlap::internal::scrapers
