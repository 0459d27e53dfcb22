/*
 * Runs exports from a timer thread, from ForceFlush and once more from Shutdown, all through
 * CollectAndExport. That method takes export_mu_ and then source_mu_; state_mu_ covers just the
 * shut-down flag and is released before either is taken. Deadlines are absolute times fixed by the
 * caller, so waiting for a lock uses up the export's own time.
 */
#include "platform/otel/periodic_reader.h"

#include "platform/base/duration.h"
#include "platform/base/ticker.h"
#include "platform/otel/error_report.h"

namespace vorlap::otel {
namespace {

constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(60);
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);

// Never deleted, so it stays valid for a reader shut down while static objects are being
// destroyed.
const Error& ErrReaderShutdown = *new Error("reader is shutdown");

// A positive number of milliseconds from `name`, or nothing.
std::optional<std::chrono::nanoseconds> PositiveMillis(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  std::optional<std::string> text = env(name);
  if (!text || text->empty()) return std::nullopt;
  const std::optional<std::chrono::milliseconds> ms = ParsePositiveMillis(*text);
  // Bad text is reported and then counts as unset, so the caller falls back to its default.
  if (!ms) {
    ReportError(fmt::format("otel: ignoring {}={:?}: not a positive number of milliseconds", name, *text));
    return std::nullopt;
  }
  return *ms;
}

std::chrono::nanoseconds Choose(std::chrono::nanoseconds option, const EnvLookup& env, std::string_view name,
                                std::chrono::nanoseconds fallback) {
  // A positive option ends the search, so a bad variable is not even reported then.
  if (option > std::chrono::nanoseconds::zero()) return option;
  return PositiveMillis(env, name).value_or(fallback);
}

}  // namespace

std::chrono::nanoseconds EffectiveInterval(const PeriodicReaderOptions& options) {
  return Choose(options.interval, options.env, "OTEL_METRIC_EXPORT_INTERVAL", kDefaultInterval);
}

std::chrono::nanoseconds EffectiveTimeout(const PeriodicReaderOptions& options) {
  return Choose(options.timeout, options.env, "OTEL_METRIC_EXPORT_TIMEOUT", kDefaultTimeout);
}

PeriodicReader::PeriodicReader(std::unique_ptr<MetricExporter> exporter, PeriodicReaderOptions options,
                               const Clocks& clocks)
    : clocks_(clocks),
      interval_(EffectiveInterval(options)),
      timeout_(EffectiveTimeout(options)),
      on_collection_(std::move(options.on_collection)),
      exporter_(std::move(exporter)),
      thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

// After an explicit Shutdown this gets ErrReaderShutdown at once and drops it.
PeriodicReader::~PeriodicReader() { (void)Shutdown(); }

void PeriodicReader::SetSource(const CollectionSource* source) {
  // Waits for an export that is reading the old source; once this returns, the reader no longer
  // uses it.
  MutexLock lock(source_mu_);
  source_ = source;
}

void PeriodicReader::Run(std::stop_token stop) {
  // Fixed rate; a tick that falls behind is skipped, not queued.
  Ticker ticker(clocks_, clocks_.Monotonic(), interval_, Ticker::Late::kRestart);
  while (ticker.Wait(stop)) {
    Error err = CollectAndExport(ticker.woke_at() + timeout_, stop);
    // An export cut short by the stop is expected to fail, so its error is dropped; Shutdown
    // reports on its own final export.
    if (err && !stop.stop_requested()) ReportError(fmt::format("failed to upload metrics: {}", err));
  }
}

Error PeriodicReader::CollectAndExport(Clocks::MonoTime deadline, std::stop_token cancel) {
  MutexLock export_lock(export_mu_);
  // The collection is read from the source while it is exported, request by
  // request: never copied whole.
  MutexLock lock(source_mu_);
  if (source_ == nullptr) return {};
  // Runs with both locks held, so the callback must not call ForceFlush, Shutdown or SetSource.
  // Without a source it is not called, which keeps its count equal to the Export calls.
  if (on_collection_) on_collection_();
  return exporter_->Export(*source_, deadline, std::move(cancel));
}

Error PeriodicReader::ForceFlush(std::stop_token cancel) {
  {
    MutexLock lock(state_mu_);
    if (shut_down_) return ErrReaderShutdown;
  }
  return CollectAndExport(clocks_.Monotonic() + timeout_, std::move(cancel));
}

Error PeriodicReader::Shutdown(std::stop_token cancel) {
  {
    MutexLock lock(state_mu_);
    if (shut_down_) return ErrReaderShutdown;
    shut_down_ = true;
  }
  // Taken before the join, so the wait comes out of the same allowance: with a 200 ms timeout and
  // a 30 ms join, the final export has 170 ms left.
  const Clocks::MonoTime deadline = clocks_.Monotonic() + timeout_;
  // Wakes the schedule's wait and cancels an export in progress.
  thread_.request_stop();
  // Joining first ensures that no periodic export can follow the final one.
  if (thread_.joinable()) thread_.join();
  Error export_err = CollectAndExport(deadline, std::move(cancel));
  if (export_err) ReportError(fmt::format("failed to upload metrics: {}", export_err));
  Error shutdown_err = exporter_->Shutdown(deadline);
  {
    MutexLock lock(source_mu_);
    source_ = nullptr;
  }
  return export_err ? export_err : shutdown_err;
}

}  // namespace vorlap::otel
