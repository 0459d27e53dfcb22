// SelfMetrics: the service's reports on itself. Fed by the spool scraper
// after every scan (ScanObserver) and by the export queue after every export
// (otel::ExportObserver), it records the service's own metrics on the meter
// it is given (the "vorlap" meter in the service) and keeps the record the
// status page ("/statusz") shows.
//
// The metrics, each with the attribute "trein" (the vehicle number):
//   vorlap.scan.duration        float gauge, s: wall time of the last completed scan
//   vorlap.scan.runs            counter, {scan}, result=completed|failed: scans since start
//                               (failed: the spool directory could not be listed)
//   vorlap.scan.files           int gauge, {file}, state=read|unchanged|old|failed|stats
//   vorlap.spool.lines          counter, {line}, result=accepted|rejected: metric lines parsed since start
//   vorlap.spool.file.age       float gauge, s, file=<name>: last modification to the last scan,
//                               for every file listed in it whose status was read
//   vorlap.metrics              int gauge, {metric}: metrics exported from the spool
//   vorlap.export.made          counter, {collection}: collections made (handed to the export queue)
//   vorlap.export.collections   counter, {collection}, result=delivered|failed|buffered|dropped
//   vorlap.export.dropped       counter, {collection}, cause=disk_size|memory_size|age|lost: the
//                               dropped collections by the cap (or loss) that dropped them
//   vorlap.export.wire.bytes    counter, By: bytes the exports put on the wire (after gzip when on;
//                               every attempt that reached the collector or timed out on the way)
//   vorlap.export.last_success  float gauge, s: Unix time of the last delivered export
//   vorlap.export.queue.collections  int gauge, {collection}: collections waiting for delivery
//   vorlap.export.queue.bytes   int gauge, By: their encoded size
//   vorlap.export.queue.oldest_age  float gauge, s: how long the oldest of them has waited
//   vorlap.export.duplicates    counter, {request}: requests sent again after an attempt timed out
//   vorlap.export.catching_up   int gauge, 1: 1 while a backlog is caught up, else 0
//   vorlap.export.rejected_points counter, {point}: points the collector refused in partial successes
// The instruments are made by UseMeter; until then (and for good when the
// self metrics are disabled) nothing is recorded, and the status record is
// kept all the same.
//
// They add up: with an empty buffer at start-up, made equals delivered +
// failed + dropped + vorlap.export.queue.collections whenever no collection
// is being handed over (buffered is a way station, not an end).
//
// Ownership: owns its instruments' handles and the status record; keeps no
// reference to a scan's report or to the queue; the clocks of its options are
// lent and must outlive it. Thread-safety: OnScan is called by the scraper's
// thread; OnExport by the export queue from the reader's thread (and main's
// for the final export), from the sender's and from main's at shutdown
// (export_queue.h); Status by any thread. mu_ guards the status record and
// the whole export side, so the export callbacks may come from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/scrapers/scan_observer.h"
#include "internal/scrapers/scan_report.h"
#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/base/time.h"
#include "platform/otel/attribute_set.h"
#include "platform/otel/export_queue.h"
#include "platform/otel/meter_provider.h"
#include "qv-health/status.h"

namespace vorlap::selfobs {

// The self metrics' meter (instrumentation scope) name.
inline constexpr std::string_view kMeterName = "vorlap";

struct SelfMetricsOptions {
  // The vehicle number: the "trein" attribute of every point.
  std::string trein;
  // The status record's fixed part: service identity, vehicle, start time,
  // the export endpoint (scheme and target only) and self_metrics.
  qv_health::ServiceStatus identity;
  // The clocks of the export times (wall) and of the history and the
  // queue's waiting (monotonic); never null, and must outlive the self
  // metrics. Tests pass FakeClocks.
  const Clocks* clocks = &SystemClocks();
  // The read interval: the status record keeps the last hour of exports per
  // interval (per a longer bucket below 10 s, so at most 360 points); zero
  // or less keeps no history.
  std::chrono::nanoseconds read_interval{0};
};

class SelfMetrics final : public internal::scrapers::ScanObserver, public otel::ExportObserver {
 public:
  explicit SelfMetrics(SelfMetricsOptions options);
  SelfMetrics(const SelfMetrics&) = delete;
  SelfMetrics& operator=(const SelfMetrics&) = delete;

  // Set-up, once, before the scraper first runs: creates the instruments on
  // `meter`. The export pipeline may already report (the export side is
  // guarded by the mutex); exports reported before are in the status only.
  void UseMeter(const otel::Meter& meter);

  void OnScan(const internal::scrapers::ScanReport& report, std::chrono::nanoseconds duration, size_t metrics) override;
  void OnScanFailed(const Error& error) override;
  void OnExport(const otel::ExportReport& report) override;
  void OnPartialSuccess(int64_t rejected_points, std::string_view message) override;
  // Called by the periodic reader's thread (and main's for the final export).
  void OnCollectionMade() override;
  // Called by the delivery sender's thread.
  void OnWireBytes(uint64_t bytes) override;

  // A copy of the status record as of now.
  qv_health::ServiceStatus Status() const;
  // A number that changes whenever the status record does (each scan and
  // export report), so the status pages render again only then.
  uint64_t StatusGeneration() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct AgePoint {
    otel::HeldPoint point;  // attributes file and trein
    uint64_t scan = 0;      // the last scan that recorded it
  };

  // Moves the ring of wire bytes on to the quarter hour of now and returns
  // its number (under mu_).
  int64_t WireQuarterNow() VORLAP_REQUIRES(mu_);
  // Records the queue's gauges (under mu_).
  void RecordQueue(const qv_health::StatusQueue& q) VORLAP_REQUIRES(mu_);
  // The history point of the interval in progress, after starting the
  // intervals passed since the last one (under mu_); null without history.
  qv_health::StatusHistoryPoint* HistoryNow() VORLAP_REQUIRES(mu_);

  const SelfMetricsOptions options_;
  // Scan side: made by UseMeter before the scraper's thread starts, then
  // used by that thread only.
  otel::Float64Gauge scan_duration_;
  otel::Int64Counter scan_runs_;
  otel::Int64Gauge scan_files_;
  otel::Int64Counter spool_lines_;
  otel::Float64Gauge file_age_;
  otel::Int64Gauge metrics_;
  // Export side: guarded by mu_.
  otel::Int64Counter collections_ VORLAP_GUARDED_BY(mu_);
  otel::Float64Gauge last_success_ VORLAP_GUARDED_BY(mu_);
  otel::Int64Gauge queue_collections_ VORLAP_GUARDED_BY(mu_);
  otel::Int64Gauge queue_bytes_ VORLAP_GUARDED_BY(mu_);
  otel::Float64Gauge queue_oldest_ VORLAP_GUARDED_BY(mu_);
  otel::Int64Counter duplicates_ VORLAP_GUARDED_BY(mu_);
  otel::Int64Gauge catching_up_ VORLAP_GUARDED_BY(mu_);
  int64_t duplicates_recorded_ VORLAP_GUARDED_BY(mu_) = 0;
  Clocks::MonoTime queue_seen_ VORLAP_GUARDED_BY(mu_) = options_.clocks->Monotonic();
  otel::Int64Counter rejected_points_ VORLAP_GUARDED_BY(mu_);
  otel::Int64Counter made_ VORLAP_GUARDED_BY(mu_);
  otel::Int64Counter dropped_ VORLAP_GUARDED_BY(mu_);
  otel::Int64Counter wire_bytes_ VORLAP_GUARDED_BY(mu_);

  // Attribute sets built once.
  const otel::AttributeSet trein_;
  const otel::AttributeSet state_read_, state_unchanged_, state_old_, state_failed_, state_stats_;
  const otel::AttributeSet lines_accepted_, lines_rejected_;
  const otel::AttributeSet scan_completed_, scan_failed_;
  const otel::AttributeSet delivered_, buffered_, failed_, dropped_set_;
  // Indexed as otel::ExportReport::dropped_by_cause.
  const std::array<otel::AttributeSet, 4> drop_causes_;

  // The scraper's thread only: file name -> its age point; scratch space
  // kept between scans.
  std::unordered_map<std::string, AgePoint> age_points_;
  std::vector<qv_health::StatusFile> spare_files_;

  // Guards status_, the history and wire rings and the export side's
  // instruments (declared above it).
  mutable Mutex mu_;
  qv_health::ServiceStatus status_ VORLAP_GUARDED_BY(mu_);
  // The last hour (under mu_): a ring of points, `history_newest_` the
  // number of the interval in progress counted from `history_start_`.
  std::chrono::nanoseconds history_width_ VORLAP_GUARDED_BY(mu_){0};
  Clocks::MonoTime history_start_ VORLAP_GUARDED_BY(mu_);
  std::vector<qv_health::StatusHistoryPoint> history_ VORLAP_GUARDED_BY(mu_);
  int64_t history_newest_ VORLAP_GUARDED_BY(mu_) = 0;
  int64_t last_step_seen_ VORLAP_GUARDED_BY(mu_) = 0;   // wall time of the last clock step marked
  int64_t history_waiting_ VORLAP_GUARDED_BY(mu_) = 0;  // what waited at the queue's last report
  // Bytes on the wire per quarter hour of the last day (under mu_): a ring,
  // `wire_newest_` the number of the quarter in progress from `wire_start_`.
  static constexpr int64_t kWireQuarters = 96;
  Clocks::MonoTime wire_start_ VORLAP_GUARDED_BY(mu_);
  std::array<int64_t, kWireQuarters> wire_quarters_ VORLAP_GUARDED_BY(mu_){};
  int64_t wire_newest_ VORLAP_GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> generation_{0};  // bumped under mu_ with each change of status_
};

}  // namespace vorlap::selfobs
