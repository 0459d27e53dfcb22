// ExportQueue: the delivery queue between the periodic reader and the
// exporter, in three parts: the Backlog (backlog.h: where collections wait,
// whole, in memory or in the segment log on disk, and the caps), the Sender
// (sender.h: its thread, retry, back-off, request size, catch-up, stop) and
// the transport (the downstream MetricExporter's Attempt, transport.h). The
// queue is ahead of the network: Export only encodes the collection, at the
// size the sender has learnt the link carries, and hands it to the backlog,
// so the reader's schedule never waits on the collector. The hand-over costs
// the reader no compression and no disk I/O (the backlog's writer thread
// does them); Export waits for that thread only when its collection sent
// records to disk, until they are written.
//
// A power cut, whatever the collector's speed, loses at most the collection
// made last: every collection not delivered by the time the next one is made
// is written to disk (where a directory is set). Whatever memory holds at
// Shutdown is written to the directory where it can be.
//
// Order: `kOldestFirst` (default) delivers collections in the order they
// were made, so a store that refuses out-of-order points keeps every one;
// `kLiveFirst` sends the newest collection first, then the backlog oldest
// first. Consecutive waiting records are merged into one request
// (concatenated ExportMetricsServiceRequests are one request whose
// resource_metrics are the parts', so every point keeps its own time):
// catching up on an hour takes few round trips.
//
// Time: every wait runs on the monotonic clock (clocks). Each collection
// remembers the wall clock's offset from the boot clock when it was made;
// when the wall clock has stepped since (the offset moved by more than a
// second), its points are delivered with their time corrected (the boot
// instant plus the current offset), and the step is warned once ("system
// clock stepped by <duration>"). Ages count the time waited: in this run by
// the monotonic clock; for records found on disk at start-up, by the wall
// clock, never negative.
//
// Outcomes: the observer (if any) is told what became of each collection
// (delivered; buffered: written to the buffer; failed: refused for good) and
// of the queue's state: by Export on the reader's thread (made; buffered,
// as the backlog's writer reported it by then), by the sender on its own
// (drops among them), by Shutdown on the caller's.
//
// Ownership: owns the downstream exporter, the backlog and the sender; the
// observer and clocks are not owned and must outlive the queue.
// Thread-safe: Export from the reader's thread (one at a time), Shutdown
// once, Stats from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/otel/backlog.h"
#include "platform/otel/export_queue_types.h"
#include "platform/otel/metric_exporter.h"
#include "platform/otel/sender.h"

namespace vorlap::otel {

class ExportQueue final : public MetricExporter {
 public:
  // Opens the directory's backlog (a damaged one is reported and read as far
  // as it is intact; an unreadable one is reported and memory is used) and
  // starts the sender.
  ExportQueue(std::unique_ptr<MetricExporter> downstream, ExportQueueOptions options);
  // Shuts down (with no time to deliver) if Shutdown was not called.
  ~ExportQueue() override;

  using MetricExporter::Export;
  // Encodes `source` and queues its requests; never waits on the
  // network. Error only after Shutdown.
  Error Export(const CollectionSource& source, Clocks::MonoTime deadline, std::stop_token cancel) override VORLAP_EXCLUDES(mu_);
  // Passes through to the downstream exporter.
  Error Send(std::string_view request, Clocks::MonoTime deadline, std::stop_token cancel) override;
  // Gives the sender until `deadline` to deliver what waits (none when it is
  // failing: then everything goes to disk at once), cancels a request still
  // in flight then, writes what memory holds to the directory where it can,
  // reports pending drops, shuts the downstream exporter down.
  Error Shutdown(Clocks::MonoTime deadline) override VORLAP_EXCLUDES(mu_);

  ExportQueueStats Stats() const VORLAP_EXCLUDES(mu_);
  QueueSnapshot Snapshot() const VORLAP_EXCLUDES(mu_);

  // Tests: blocks (in real time, at most `timeout`) until the sender waits
  // for time to pass or for a new collection. Returns whether it does. A
  // hook, not a seam: that the sender sleeps with nothing to wake it is its
  // own state, which neither the clocks nor the observer see.
  bool WaitQuietForTesting(std::chrono::nanoseconds timeout = std::chrono::seconds(10)) VORLAP_EXCLUDES(mu_);

  // Benchmarks: buffers `metrics` as if its delivery had failed. A hook: with
  // a failing exporter alone, collections stay in memory until the first
  // attempt fails, and the figure would mix the two paths.
  void BufferForBenchmark(const ResourceMetrics& metrics) VORLAP_EXCLUDES(mu_);

 private:
  const std::unique_ptr<MetricExporter> downstream_;
  const ExportQueueOptions options_;
  const Clocks& clocks_;
  std::unique_ptr<Backlog> backlog_;
  std::unique_ptr<Sender> sender_;  // after the backlog: stopped first
  mutable Mutex mu_;  // guards the two below
  bool shut_down_ VORLAP_GUARDED_BY(mu_) = false;
  bool stopping_ VORLAP_GUARDED_BY(mu_) = false;
};

}  // namespace vorlap::otel
