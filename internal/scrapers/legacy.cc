/*
 * Ties one spool scan to the recording of its result and to the observer's notice of it. A run
 * passes the scanner's report to the recorder by reference and then hands the same report to the
 * observer, so what is observed is what was recorded. One flag carries state from run to run: it
 * remembers a recording that did not finish. Parsing a single file works apart from this path,
 * with its own parser and budget, and shares only the directory and the limits.
 */
#include "internal/scrapers/legacy.h"

#include <algorithm>
#include <new>

#include "platform/base/clock.h"
#include "platform/log/logger.h"

namespace vorlap::internal::scrapers {

namespace {

SpoolScanner::Options ScannerOptions(const std::string& directory, std::chrono::nanoseconds ignore_age,
                                     const SpoolLimits& limits) {
  SpoolScanner::Options options;
  options.directory = directory;
  options.ignore_age = ignore_age;
  options.limits = limits;
  return options;
}

}  // namespace

// A zero cannot switch a cap off: 0 or -1 keeps the default, 500 replaces it.
SpoolLimits LimitsFromConfig(const SpoolLimitsConfig& config) {
  SpoolLimits limits;
  if (config.MaxMetricsPerFile > 0) limits.max_metrics_per_file = config.MaxMetricsPerFile;
  if (config.MaxMetricsTotal > 0) limits.max_metrics_total = config.MaxMetricsTotal;
  if (config.MaxBytesPerFile > 0) limits.max_bytes_per_file = config.MaxBytesPerFile;
  return limits;
}

std::string getMetricID(const vandrel::Identifiable& metric) { return MetricId(metric); }

// The scanner's options read the member spoolDirectory_, because the parameter has been moved from
// by then; the member must stay declared before scanner_.
Legacy::Legacy(std::string spoolDirectory, std::string rollingStockNumber, std::chrono::nanoseconds ignoreAge,
               otel::Meter meter, SpoolLimits limits)
    : spoolDirectory_(std::move(spoolDirectory)),
      limits_(limits),
      scanner_(ScannerOptions(spoolDirectory_, ignoreAge, limits)),
      recorder_(std::move(meter), std::move(rollingStockNumber)) {}

std::unique_ptr<Legacy> NewLegacy(std::string spoolDirectory, std::string rollingStockNumber,
                                  std::chrono::nanoseconds ignoreAge, otel::Meter meter, SpoolLimits limits) {
  return std::make_unique<Legacy>(std::move(spoolDirectory), std::move(rollingStockNumber), ignoreAge, std::move(meter),
                                  limits);
}

std::unique_ptr<Legacy> NewLegacy(std::string spoolDirectory, std::string rollingStockNumber,
                                  std::chrono::nanoseconds ignoreAge) {
  return NewLegacy(std::move(spoolDirectory), std::move(rollingStockNumber), ignoreAge, otel::GetMeter(kMeterName));
}

Error Legacy::Run(std::stop_token ctx) {
  VLOG_INFO().Msg("starting legacy scraper for check mk_agent spool files");
  const auto start = SystemClocks().Monotonic();
  Result<ScanReport> report = scanAndRecord(ctx);
  if (!report) {
    if (observer_ != nullptr) observer_->OnScanFailed(report.error());
    return report.error();
  }
  // The time passed on covers scanning and recording together. A scan that did not complete still
  // returns success, but the observer hears nothing of it.
  if (observer_ != nullptr && report->completed) {
    observer_->OnScan(*report, SystemClocks().Monotonic() - start, recorder_.exported_metric_count());
  }
  return Error();
}

Result<ScanReport> Legacy::scanAndRecord(std::stop_token stop) {
  // Memory that cannot be had fails this scan like any other failure (logged
  // by the task runner, shown on the status page); the next scan tries again.
  try {
    Result<ScanReport> report = scanner_.Scan(stop);
    if (!report) return report;
    // Set until the recording is done: one cut short leaves stores whose
    // new values were never recorded, so the next recording takes them all.
    const bool all = record_all_;
    // The old value is copied first, since the recorder would otherwise always be told to take
    // every store. If Record throws, the flag stays true, and a failed scan returns above without
    // clearing it.
    record_all_ = true;
    recorder_.Record(*report, all);
    record_all_ = false;
    return report;
  } catch (const std::bad_alloc&) {
    return Error("spool scan: out of memory (cannot allocate memory)");
  }
}

Error Legacy::parseFile(std::string_view fileName, store& s) {
  const std::string path = CleanPath(spoolDirectory_ + "/" + std::string(fileName));
  SpoolFileParser parser;
  MetricBudget budget(limits_.max_metrics_per_file, limits_.max_metrics_total);
  budget.Account(0, static_cast<int64_t>(s.CMStore->MetricCount()));
  ParseOutcome outcome;
  // The limit is raised to at least 1 before the unsigned cast, where -1 would turn into the
  // largest 64-bit value.
  Error err = parser.Parse(path, fileName, *s.CMStore, budget,
                           static_cast<uint64_t>(std::max<int64_t>(1, limits_.max_bytes_per_file)), {}, &outcome);
  // Checked before the error is returned, so the mark is set on a failed parse too; it is never
  // cleared here.
  if (outcome.stopped_at_stats) s.Invalid = true;
  return err;
}

}  // namespace vorlap::internal::scrapers
