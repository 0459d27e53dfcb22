// ExportQueue: the delivery queue between the periodic reader and the
// exporter. The queue is ahead of the network: Export only encodes the
// collection and queues it, so the reader's schedule never waits on the
// collector; a sender thread of the queue's own delivers.
//
// Where a collection waits: in memory while the sender keeps up (a healthy
// run writes nothing to the directory). A collection not delivered by the
// time the next one is made (or within one read interval, `interval`), and
// every collection made while the sender is failing, is written to the
// segment log on disk (segment_log.h, compressed, synced before it counts),
// so a power cut, whatever the collector's speed, loses at most the
// collection made last (one read interval's data). Without a directory, or
// while it cannot be written (full, unwritable: tried again with the next
// collection, a warning at most once a minute), those records stay in
// memory, compressed. Whatever memory holds at
// Shutdown is written to the directory where it can be.
//
// Order: `kOldestFirst` (default) delivers collections in the order they
// were made, so a store that refuses out-of-order points keeps every one;
// `kLiveFirst` sends the newest collection first, then the backlog oldest
// first. Consecutive waiting records are merged into one request up to
// kMaxRequestBytes (concatenated ExportMetricsServiceRequests are one
// request whose resource_metrics are the parts', so every point keeps its own
// time): catching up on an hour takes few round trips.
//
// The sender: each request gets the exporter's full timeout; a request in
// flight is cancelled only when Shutdown's deadline passes. A retryable
// failure (metric_exporter.h) keeps the records and waits an exponential
// back-off with jitter (at least what the collector asked for in RetryInfo,
// up to `max_retry_hint`) before the next try, and a success ends the wait;
// a request is sent again only after it failed or timed out. A permanent
// refusal drops its records with a warning naming the collector's answer.
// When a catch-up begins (delivery succeeds again with a backlog waiting),
// its start is delayed by a random part of one interval,
// and requests while catching up are spaced so an instance sends at most
// about five times its steady rate (a fleet whose collector tier comes back
// at once does not flood it); `max_drain_rate` (bytes per second) further
// bounds what the backlog may take of the uplink. Collections made during the
// catch-up are part of it under kOldestFirst (their order is the point), and
// go first under kLiveFirst, unpaced.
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
// Limits: `max_disk_bytes` (the directory stays within it plus one
// segment), `max_memory_bytes` (fresh and compressed records together),
// `max_age`. Beyond them the oldest go first; drops are reported with the
// one cap that applied (disk, memory, age; or lost files), at most once a
// minute per cause.
//
// Outcomes: the observer (if any) is told, on the sender's thread, what
// became of each collection (delivered; buffered: written to the buffer;
// failed: refused for good) and of the queue's state.
//
// Ownership: owns the downstream exporter, the segment log and the sender
// thread; the observer and clocks are not owned and must outlive the queue.
// Thread-safe: Export from the reader's thread (one at a time), Shutdown
// once, Stats from any thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/rate_limiter.h"
#include "platform/otel/metric_exporter.h"
#include "platform/otel/segment_log.h"

namespace vorlap::otel {

// What became of one collection.
enum class CollectionOutcome { kDelivered, kBuffered, kFailed };

// The sender's state, as the status page shows it.
enum class QueueState { kIdle, kSending, kCatchingUp, kRetrying };
// "idle", "sending", "catching_up", "retrying".
inline std::string_view QueueStateName(QueueState state) {
  switch (state) {
    case QueueState::kSending:
      return "sending";
    case QueueState::kCatchingUp:
      return "catching_up";
    case QueueState::kRetrying:
      return "retrying";
    case QueueState::kIdle:
      break;
  }
  return "idle";
}

enum class DeliveryOrder { kOldestFirst, kLiveFirst };

// What waits in the queue at one moment.
struct QueueSnapshot {
  uint64_t collections = 0;  // collections with a record waiting
  uint64_t bytes = 0;        // encoded bytes waiting (uncompressed)
  // How long the oldest record has waited; nullopt when nothing waits.
  std::optional<std::chrono::nanoseconds> oldest_wait;
  uint64_t duplicates = 0;  // requests sent again after a timed-out attempt, since start
  QueueState state = QueueState::kIdle;
};

// One report to the observer.
struct ExportReport {
  // Set when the report is about a collection's outcome.
  std::optional<CollectionOutcome> outcome;
  uint64_t collections = 1;            // collections this outcome applies to
  Error error;                         // the send's error (failed, or buffered after a failure); nil when delivered
  uint64_t dropped_collections = 0;    // collections dropped (caps, lost files) since the last report
  // Of those, by cause: disk size cap, memory cap, max age, lost files.
  std::array<uint64_t, 4> dropped_by_cause{};
  std::optional<QueueSnapshot> queue;  // set when the report carries the queue's state
  // The wall clock's last step seen: (wall time when seen, ns; step, ns).
  std::optional<std::pair<int64_t, int64_t>> clock_step;
  // Set on the report that ends an Export: one collection was made.
  bool made = false;
};

// Told of each outcome and state change by the queue, outside the queue's
// lock. Implementations must not call back into the queue.
class ExportObserver {
 public:
  virtual ~ExportObserver() = default;
  virtual void OnExport(const ExportReport& report) = 0;
  // A delivered request of which the collector refused `rejected_points`
  // points, with its message. Called on the exporting thread.
  virtual void OnPartialSuccess(int64_t /*rejected_points*/, std::string_view /*message*/) {}
  // A collection was handed to the exporter (PeriodicReaderOptions::on_collection).
  virtual void OnCollectionMade() {}
  // An attempt put `bytes` on the wire (OtlpExporterOptions::on_wire_bytes).
  virtual void OnWireBytes(uint64_t /*bytes*/) {}
};

struct ExportQueueOptions {
  // Buffer directory; empty = memory only.
  std::string directory;
  // That directory as opened and locked at start-up (buffer_directory.h):
  // not owned, must outlive the queue. Null: the queue opens `directory`
  // itself (when it exists, else at the first write).
  BufferDirectory* opened_directory = nullptr;
  // Cap on the segment files (default 256 MiB).
  uint64_t max_disk_bytes = 256ull << 20;
  // Cap on the records held in memory (default 16 MiB).
  uint64_t max_memory_bytes = 16ull << 20;
  // Records that waited longer are dropped (default 24 h).
  std::chrono::nanoseconds max_age = std::chrono::hours(24);
  // The read interval: a record not delivered within it goes to disk; the
  // unit of the catch-up's pacing (default 60 s).
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  // Time given to each request (the exporter's timeout; default 10 s).
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(10);
  DeliveryOrder order = DeliveryOrder::kOldestFirst;
  // Bytes per second the backlog may send, counted as they cross the uplink
  // (after the exporter's compression: MetricExporter::WireBytes); 0 = no
  // limit. Live collections are never held back by it.
  uint64_t max_drain_rate = 0;
  // Back-off between failed sends: from `retry_initial`, doubling, at most
  // `retry_max`, each spread at random between half and all of it.
  std::chrono::nanoseconds retry_initial = std::chrono::seconds(1);
  std::chrono::nanoseconds retry_max = std::chrono::seconds(8);
  // The longest wait a collector's RetryInfo can impose (default 30 s, the
  // exporter's longest back-off): a longer hint waits only this long, so a
  // collector that asks for a day, or a garbled hint, does not stop delivery.
  std::chrono::nanoseconds max_retry_hint = std::chrono::seconds(30);
  // zlib level of the records written to disk or compressed in memory.
  int compression_level = 3;
  // Receive warnings and notices; both required.
  std::function<void(std::string_view)> warn;
  std::function<void(std::string_view)> info;
  // One line per failed send (the SDK's standard-error report); optional.
  std::function<void(std::string_view)> report_failure;
  // Told of each outcome; optional, not owned.
  ExportObserver* observer = nullptr;
  // The clocks (a seam for tests); not owned.
  const Clocks* clocks = &SystemClocks();
  // Seed of the jitter; 0 = random.
  uint64_t seed = 0;
};

// What the queue holds and did, for tests, benchmarks and status.
struct ExportQueueStats {
  uint64_t memory_records = 0;
  uint64_t memory_bytes = 0;
  uint64_t disk_records = 0;
  uint64_t disk_bytes = 0;
  uint64_t dropped_collections = 0;  // since start
  uint64_t dropped_points = 0;
  uint64_t delivered_records = 0;  // since start
  uint64_t requests = 0;           // send attempts since start
  uint64_t duplicates = 0;         // attempts repeating a timed-out one
};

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
  Error Export(const CollectionSource& source, Clock::time_point deadline, std::stop_token cancel) override;
  // Passes through to the downstream exporter.
  Error Send(std::string_view request, Clock::time_point deadline, std::stop_token cancel) override;
  // Gives the sender until `deadline` to deliver what waits (none when it is
  // failing: then everything goes to disk at once), cancels a request still
  // in flight then, writes what memory holds to the directory where it can,
  // reports pending drops, shuts the downstream exporter down.
  Error Shutdown(Clock::time_point deadline) override;

  ExportQueueStats Stats() const;
  QueueSnapshot Snapshot() const;

  // Tests and benchmarks: blocks until nothing waits or `timeout` passes (on
  // the monotonic clock of the system). Returns whether the queue is empty.
  bool WaitIdleForTesting(std::chrono::nanoseconds timeout);
  // Tests: blocks (in real time, at most `timeout`) until the sender waits
  // for time to pass or for a new collection. Returns whether it does.
  bool WaitQuietForTesting(std::chrono::nanoseconds timeout = std::chrono::seconds(10));

  // Benchmarks: buffers `metrics` as if its delivery had failed.
  void BufferForBenchmark(const ResourceMetrics& metrics);

 private:
  using MonoTime = Clocks::MonoTime;

  // A record of this run held in memory: one request of one collection.
  struct Record {
    uint64_t seq = 0;  // order of making, unique in the run
    RecordMeta meta;
    std::string data;         // the request, raw or compressed
    bool compressed = false;  // data is zlib-compressed
    bool on_disk = false;     // also in the segment log
    bool sent_live = false;   // tried as the live collection (kLiveFirst); now part of the backlog
    MonoTime made;            // when queued
    int64_t offset = 0;       // wall minus boot clock when queued, ns
  };
  // What the queue knows of each segment log record, in the log's order
  // (seq ascending).
  struct DiskEntry {
    uint64_t seq = 0;
    RecordMeta meta;
    std::optional<MonoTime> made;   // nullopt: found at start-up (an earlier run)
    std::optional<int64_t> offset;  // likewise
  };
  // Records taken for one request.
  struct Batch {
    std::vector<uint64_t> seqs;
    std::vector<RecordMeta> metas;
    std::string request;   // the records' requests, concatenated
    bool backlog = false;  // holds records older than the newest collection
    bool live = false;     // the newest collection, sent first (kLiveFirst)
    uint64_t wire_bytes = 0;  // the request on the uplink; 0 = not measured (no drain rate)
  };
  enum class DropCause { kDiskSize, kMemorySize, kAge, kLost };
  struct PendingDrops {
    uint64_t collections = 0, points = 0;
  };

  void SenderLoop(std::stop_token stop);
  // The next request per the order, or nullopt. Without `backlog_allowed`
  // only a live collection (kLiveFirst) is taken.
  std::optional<Batch> TakeBatch(bool backlog_allowed);
  void Complete(Batch& batch, const Error& err, std::vector<ExportReport>& reports);
  // Removes every copy of a delivered (or refused) record.
  void RemoveDelivered(uint64_t seq, const RecordMeta& meta);
  void PopDoneDiskFront();

  void Enqueue(std::string request, const RecordMeta& meta, std::vector<ExportReport>& reports);
  // Writes memory records to disk: those that waited an interval, or all.
  void SpillStale(bool everything, std::vector<ExportReport>& reports);
  bool WriteToDisk(Record& r);
  void KeepInMemoryCompressed(Record& r);
  void OpenDisk();
  void EnforceMemoryCap();
  void DropExpired();
  void DropDiskFront(DropCause cause);
  // The segment log let go of its oldest record: drop the mirror entry and
  // count what is gone for good.
  void ForgetDiskFront(DropCause cause, bool warn = true);
  // Brings the mirror in line after the log lost its files (`unmirrored`:
  // records just appended and not yet mirrored).
  void SyncLost(size_t unmirrored);
  void Finish(const RecordMeta& meta);
  // Counts a drop; `warn`: also in the next drop warning (false when the
  // loss was reported already).
  void CountDrop(DropCause cause, const RecordMeta& meta, bool warn = true);
  void ReportDrops(bool force);
  // The drop warning's cause: the one cap that applied, with its value.
  std::string CauseText(DropCause cause) const;
  void WarnPosition(const Error& err);
  void CheckClockStep();
  int64_t WallBootOffset() const;
  Record* FindMemory(uint64_t seq);
  std::deque<Record>::iterator FindMemoryAt(uint64_t seq);
  bool OnDisk(uint64_t seq) const;
  bool InFlight(uint64_t seq) const;
  bool LiveCopy(const Record& r) const;
  bool HasWork() const;
  // "buffer: exports are failing; ..." naming the directory when the records went there.
  std::string FailingNotice(bool on_disk) const;
  bool HasBacklog() const;
  std::optional<std::chrono::nanoseconds> AgeOfDiskEntry(size_t i) const;
  QueueSnapshot SnapshotLocked() const;
  ExportReport StateReport() const;
  void Notify(std::vector<ExportReport>& reports);
  std::chrono::nanoseconds Backoff();
  std::chrono::nanoseconds RandomPart(std::chrono::nanoseconds d);

  const std::unique_ptr<MetricExporter> downstream_;
  const ExportQueueOptions options_;
  const Clocks& clocks_;

  mutable std::mutex mu_;               // guards everything below
  std::condition_variable_any wake_;    // the sender's waits
  std::condition_variable_any exited_;  // Shutdown waits for the sender
  uint64_t generation_ = 0;             // bumped by Export and Shutdown to wake the sender
  std::deque<Record> memory_;           // by seq
  uint64_t memory_bytes_ = 0;
  uint64_t waiting_bytes_ = 0;  // raw size of every record waiting
  std::unique_ptr<SegmentLog> disk_;
  std::deque<DiskEntry> disk_entries_;
  std::set<uint64_t> done_on_disk_;                // delivered while not at the disk's front
  std::map<uint64_t, uint32_t> open_collections_;  // collection -> records waiting
  // After a write failure the directory is tried again only once a newer
  // collection than this was made (one try per collection).
  uint64_t disk_blocked_before_ = 0;
  bool disk_failing_ = false;  // the last write failed; an info line follows the next success
  RateLimiter disk_warnings_;      // the directory cannot be written
  RateLimiter position_warnings_;  // the delivered position cannot be saved
  uint64_t next_seq_ = 1;
  uint64_t next_collection_ = 1;
  uint64_t newest_collection_ = 0;
  uint32_t parts_of_newest_ = 1;
  uint64_t last_buffered_collection_ = 0;
  std::vector<uint64_t> in_flight_;  // seqs of the request being sent
  bool sending_ = false;
  bool waiting_ = false;  // the sender sleeps until a time or a new collection
  MonoTime wait_until_{};
  uint64_t wait_generation_ = 0;
  // The sender's failure state.
  bool failing_ = false;
  int failures_ = 0;
  Error last_error_;
  MonoTime next_attempt_{};
  bool timed_out_last_ = false;  // the last attempt's outcome is unknown (timed out)
  bool catching_up_ = false;
  MonoTime next_catch_up_send_{};
  // Shutdown.
  bool stopping_ = false;
  bool shut_down_ = false;
  bool sender_exited_ = false;
  std::optional<MonoTime> stop_deadline_;
  std::stop_source send_cancel_;     // stopped when Shutdown's time is up
  std::stop_source request_cancel_;  // the request in flight (a new one per request)
  bool step_cancelled_ = false;      // it was cancelled for a clock step
  bool reset_connection_ = false;    // a clock step: a new connection before the next request
  MonoTime send_started_{};
  // Warnings.
  bool buffering_ = false;     // the outage notice was given
  bool said_failing_ = false;  // it said that exports fail (not only that delivery is behind)
  std::map<DropCause, PendingDrops> pending_drops_;
  std::map<DropCause, RateLimiter> drop_warnings_;
  uint64_t last_dropped_collection_ = 0;
  uint64_t unreported_drops_ = 0;
  std::array<uint64_t, 4> unreported_by_cause_{};  // of unreported_drops_, indexed by DropCause
  // Clock steps.
  int64_t last_offset_ = 0;
  int64_t offset_before_ = 0;  // last_offset_ before the step check of the current Export
  std::optional<std::pair<int64_t, int64_t>> clock_step_;
  ExportQueueStats totals_;
  std::mt19937_64 rng_;

  std::jthread sender_;  // last: started after everything above exists
};

}  // namespace vorlap::otel
