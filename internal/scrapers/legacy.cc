#include "internal/scrapers/legacy.h"

#include <new>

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

SpoolLimits LimitsFromConfig(const SpoolLimitsConfig& config) {
  SpoolLimits limits;
  if (config.MaxMetricsPerFile > 0) limits.max_metrics_per_file = config.MaxMetricsPerFile;
  if (config.MaxMetricsTotal > 0) limits.max_metrics_total = config.MaxMetricsTotal;
  if (config.MaxBytesPerFile > 0) limits.max_bytes_per_file = config.MaxBytesPerFile;
  return limits;
}

std::string getMetricID(const vandrel::Identifiable& metric) { return MetricId(metric); }

Legacy::Legacy(std::string spoolDirectory, std::string rollingStockNumber, std::chrono::nanoseconds ignoreAge,
               otel::Meter meter, SpoolLimits limits)
    : spoolDirectory_(std::move(spoolDirectory)),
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
  const auto start = std::chrono::steady_clock::now();
  // Memory that cannot be had fails this scan like any other failure (logged
  // by the task runner, shown on the status page); the next scan tries again.
  Error err;
  try {
    err = scanner_.Scan(ctx);
    if (!err) registerMetrics();
  } catch (const std::bad_alloc&) {
    err = Error("spool scan: out of memory (cannot allocate memory)");
  }
  if (err) {
    if (observer_ != nullptr) observer_->OnScanFailed(err);
    return err;
  }
  if (observer_ != nullptr && scanner_.scan_completed()) {
    observer_->OnScan(scanner_, std::chrono::steady_clock::now() - start, recorder_.exported_metric_count());
  }
  return Error();
}

Error Legacy::parseFile(std::string_view fileName, store& s) {
  const std::string path = CleanPath(spoolDirectory_ + "/" + std::string(fileName));
  ReadOutcome outcome;
  return scanner_.ReadFile(path, fileName, s, {}, &outcome);
}

void Legacy::registerMetrics() {
  // A store not read since its last recording holds the values recorded
  // then: recording it again changes nothing, and only the debug lines of
  // recording (when on) need the walk.
  const bool debug = logger::Enabled(logger::Level::kDebug);
  for (auto& [name, s] : scanner_.files()) {
    if (!s.Active) continue;
    if (!s.fresh && !debug) continue;
    s.fresh = false;
    const vandrel::Store& cm_store = *s.CMStore;
    (void)cm_store.ForAllMetrics(
        [this, &cm_store](const std::string& check, const vandrel::Store::MetricList& metrics) {
          recorder_.RecordCheck(cm_store, check, metrics);
          return Error();
        });
  }
}

}  // namespace vorlap::internal::scrapers
