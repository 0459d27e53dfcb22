// PeriodicReader: collects every instrument of its provider on a fixed
// interval and hands the collection to an exporter, on a thread of its own.
// The collection is its source (the provider), which the exporter reads
// request by request: no copy of it is made first.
//
// Interval: the option when positive, else OTEL_METRIC_EXPORT_INTERVAL
// (milliseconds) when positive, else 60 s. Export timeout: the option when
// positive, else OTEL_METRIC_EXPORT_TIMEOUT (milliseconds) when positive,
// else 30 s: the deadline handed to each Export, and to the exporter's
// Shutdown. Behind the service's export queue an Export only queues the
// collection, so the schedule never waits on the network. At most one
// collect-and-export runs at a time (periodic, ForceFlush, Shutdown). The
// schedule is a Ticker with Late::kRestart: a tick is taken as it comes, and
// a wake-up an interval or more late starts the schedule again from there. A
// failed export is reported as one line on standard error; the schedule goes
// on.
//
// Ownership: owns the exporter and the thread. The source (set by the
// provider) must outlive the reader's use of it: Shutdown, or destruction,
// ends all calls to it.
//
// Thread-safe: ForceFlush and Shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/otel/environment.h"
#include "platform/otel/metric_data.h"
#include "platform/otel/metric_exporter.h"

namespace vorlap::otel {

struct PeriodicReaderOptions {
  // Collection and export interval; not positive = the default (see above).
  std::chrono::nanoseconds interval{0};
  // Time allowed for one export; not positive = the default (see above).
  std::chrono::nanoseconds timeout{0};
  // Where OTEL_METRIC_EXPORT_* are read from.
  EnvLookup env = ProcessEnv;
  // Called on the exporting thread each time a collection is handed to the
  // exporter (periodic, ForceFlush, the final one at Shutdown), just before
  // it is: the count of collections made, to set beside what became of them.
  // Optional.
  std::function<void()> on_collection = nullptr;
};

class PeriodicReader {
 public:
  // Starts the schedule; the first export comes one interval from now.
  // `clocks` times the schedule and the deadlines; it must outlive the
  // reader.
  PeriodicReader(std::unique_ptr<MetricExporter> exporter, PeriodicReaderOptions options,
                 const Clocks& clocks = SystemClocks());
  // Shuts down if Shutdown was not called.
  ~PeriodicReader();
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;

  // The source of collections (not owned; null: none); until it is set,
  // ticks export nothing. Read during each export.
  void SetSource(const CollectionSource* source) VORLAP_EXCLUDES(source_mu_);

  // Collects and exports now. Error: the export failed, or the reader is shut
  // down.
  Error ForceFlush(std::stop_token cancel = {}) VORLAP_EXCLUDES(state_mu_, export_mu_, source_mu_);

  // Stops the schedule (an export in progress is cancelled: the final export
  // carries the same cumulative data), collects and exports once more, shuts
  // the exporter down. Each request of the final export is bounded by the
  // export timeout (behind an export queue, a failure buffers the rest at
  // once).
  // Returns the first error; a second call returns an error at once.
  Error Shutdown(std::stop_token cancel = {}) VORLAP_EXCLUDES(state_mu_, export_mu_, source_mu_);

  std::chrono::nanoseconds interval() const { return interval_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  void Run(std::stop_token stop);
  Error CollectAndExport(Clocks::MonoTime deadline, std::stop_token cancel)
      VORLAP_EXCLUDES(export_mu_, source_mu_);

  const Clocks& clocks_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds timeout_;
  const std::function<void()> on_collection_;
  std::unique_ptr<MetricExporter> exporter_;

  Mutex source_mu_;  // held while an export reads the source
  const CollectionSource* source_ VORLAP_GUARDED_BY(source_mu_) VORLAP_PT_GUARDED_BY(source_mu_) = nullptr;

  // Guards nothing but the order: one collect-and-export at a time; taken
  // before source_mu_.
  Mutex export_mu_;
  Mutex state_mu_;
  bool shut_down_ VORLAP_GUARDED_BY(state_mu_) = false;

  std::jthread thread_;  // last: started after everything above exists
};

// The interval and timeout the reader would use for these options.
std::chrono::nanoseconds EffectiveInterval(const PeriodicReaderOptions& options);
std::chrono::nanoseconds EffectiveTimeout(const PeriodicReaderOptions& options);

}  // namespace vorlap::otel
