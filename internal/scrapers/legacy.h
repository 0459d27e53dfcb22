// Legacy: the spool scraper, the service's one periodic task.
//
// Every Run scans the spool directory with a SpoolScanner (listing, file
// rules, untouched-file skip, caps, one metric store per file name for the
// life of the process) and hands the scan's report to a GaugeRecorder, which
// records the metrics of the stores that are active (read in this run, or
// unchanged since an earlier complete read, or active from earlier runs and
// not listed since) on gauges of the meter it was given
// ("korvel/legacy/vorlap" in the service), each metric with exactly one data
// point. See spool_scanner.h and gauge_recorder.h for the rules each part
// keeps.
//
// After each scan that ran to its end, and after each that failed as a whole,
// the observer (if one was set) is told about it (scan_observer.h), with the
// same report.
//
// Ownership: Legacy owns its scanner and recorder; the meter is shared with
// whoever handed it in; the observer is not owned and must outlive it.
// Thread-safety: Run and Stop are called by the periodic task runner's thread
// only (never twice at once).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/periodic_task.h"
#include "internal/config.h"
#include "internal/scrapers/gauge_recorder.h"
#include "internal/scrapers/scan_observer.h"
#include "internal/scrapers/spool_scanner.h"
#include "platform/base/error.h"
#include "platform/base/path.h"
#include "platform/base/result.h"
#include "platform/otel/meter_provider.h"
#include "vandrel/store.h"

namespace vorlap::internal::scrapers {

// Files last modified longer ago than this are not read.
inline constexpr std::chrono::nanoseconds DefaultFileAgeIgnore = std::chrono::hours(24);

// The meter every instrument of the scraper is created on.
inline constexpr std::string_view kMeterName = "korvel/legacy/vorlap";

class Legacy final : public async::Task {
 public:
  // Per spool file name: Active, Invalid, CMStore.
  using store = SpoolFile;

  // Instruments are created on `meter`.
  Legacy(std::string spoolDirectory, std::string rollingStockNumber, std::chrono::nanoseconds ignoreAge,
         otel::Meter meter, SpoolLimits limits = {});
  Legacy(const Legacy&) = delete;
  Legacy& operator=(const Legacy&) = delete;

  // One scan, then the recording of every active store. Returns an error
  // only when the directory cannot be listed. A stop request cuts the scan
  // short (between files, or within a long file); what was read is kept and
  // recorded.
  Error Run(std::stop_token ctx) override;
  // Nothing to release.
  void Stop() override {}

  // Set-up, before the first Run: `observer` (may be null) is told about
  // every scan that ran to its end.
  void SetObserver(ScanObserver* observer) { observer_ = observer; }

  // Reads one spool file of the spool directory into `s` (whose CMStore must
  // be set), within the limits (the total cap counting `s` alone), with a
  // reader of its own: the scanner's stores and caps are not touched. Marks
  // `s` Invalid at a "<<<stats>>>" line. Errors: open/read failures, a file
  // that is not regular, a line over the limit (lines before it are
  // applied).
  Error parseFile(std::string_view fileName, store& s);

  // The stores by file name (for inspection).
  const std::unordered_map<std::string, store>& stores() const { return scanner_.files(); }
  const SpoolScanner& scanner() const { return scanner_; }

 private:
  // One scan and the recording of its report.
  Result<ScanReport> scanAndRecord(std::stop_token stop);

  const std::string spoolDirectory_;
  const SpoolLimits limits_;
  SpoolScanner scanner_;
  GaugeRecorder recorder_;
  ScanObserver* observer_ = nullptr;
  // A recording was cut short (out of memory): the next one records every
  // active store, not only the fresh ones.
  bool record_all_ = false;
};

// Records on `meter`.
std::unique_ptr<Legacy> NewLegacy(std::string spoolDirectory, std::string rollingStockNumber,
                                  std::chrono::nanoseconds ignoreAge, otel::Meter meter, SpoolLimits limits = {});
// Records on the meter kMeterName of the process-wide provider.
std::unique_ptr<Legacy> NewLegacy(std::string spoolDirectory, std::string rollingStockNumber,
                                  std::chrono::nanoseconds ignoreAge);

// The configured limits, each unset (zero or negative) one at its default.
SpoolLimits LimitsFromConfig(const SpoolLimitsConfig& config);

// The metric ID: the kind name and every identifier, joined with ",".
std::string getMetricID(const vandrel::Identifiable& metric);

using ::vorlap::CleanPath;

}  // namespace vorlap::internal::scrapers
