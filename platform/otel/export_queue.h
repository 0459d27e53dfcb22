// ExportQueue: store and forward between the periodic reader and the
// exporter. Nothing is lost to an uplink outage, a restart or a power cut,
// within the limits below.
//
// Each collection is split into requests (otlp_encoding.h) and sent live
// first, each request with its own time. A request whose export fails with a
// retryable error (metric_exporter.h) is buffered, compressed (zlib) and with
// the collection time its points carry; once one request of a collection
// failed that way, the rest of the collection is buffered without trying (the
// uplink is down). A permanent refusal is not buffered: the data is dropped,
// as without a buffer, and the error returned.
//
// Where: with a directory, failed requests go to disk (segment_log.h), synced
// before Export returns, so a restart or power cut keeps them; the directory
// is only written while exports fail and is empty again once the backlog is
// delivered. Without a directory, or while it cannot be written (full,
// unwritable, vanished: one warning, tried again a minute later), they are
// kept in memory. Memory records are written to the directory at Shutdown
// when it can be written.
//
// Order: when a live export succeeds, the backlog is sent after it, oldest
// first, one request at a time, within `drain_window` of the start of the
// Export call (so the next live export keeps its schedule); at least one
// request is sent, with at most `drain_window` of time, even when the live
// export took the whole window, so a slow live export cannot starve the
// backlog. A buffered
// request the collector refuses for good is dropped with a warning; one that
// keeps failing while live exports succeed (three times with its full time)
// too.
//
// Limits: `max_disk_bytes` (the directory stays within it plus one
// segment), `max_memory_bytes`, `max_age` (by collection time). Beyond them
// the oldest records go first; the drops are reported in one warning at most
// once a minute ("... dropped N collections (M points) ...").
//
// Outcomes: after each Export the observer (if any) is told what became of
// the live collection: delivered (every request accepted), buffered (kept for
// a later try), failed (refused for good and not kept), and how many
// buffered collections were dropped since the last report.
//
// Ownership: owns the downstream exporter and the segment log; the observer
// is not owned and must outlive the queue. Thread-safe in the reader's way:
// one Export at a time, then Shutdown; Stats from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/otel/metric_exporter.h"
#include "platform/otel/segment_log.h"

namespace vorlap::otel {

// What became of one collection's live export.
enum class CollectionOutcome { kDelivered, kBuffered, kFailed };

// One Export's report to the observer.
struct ExportReport {
  CollectionOutcome outcome = CollectionOutcome::kDelivered;
  Error error;                       // the live export's first error; nil when delivered
  uint64_t dropped_collections = 0;  // buffered collections dropped since the last report
};

// Told of each export by the queue, on the exporting thread, outside the
// queue's lock. Implementations must not call back into the queue.
class ExportObserver {
 public:
  virtual ~ExportObserver() = default;
  virtual void OnExport(const ExportReport& report) = 0;
  // A delivered request of which the collector refused `rejected_points`
  // points, with its message. Called on the exporting thread.
  virtual void OnPartialSuccess(int64_t /*rejected_points*/, std::string_view /*message*/) {}
};

struct ExportQueueOptions {
  // Buffer directory; empty = memory only.
  std::string directory;
  // Cap on the segment files (default 256 MiB).
  uint64_t max_disk_bytes = 256ull << 20;
  // Cap on the compressed records held in memory (default 16 MiB).
  uint64_t max_memory_bytes = 16ull << 20;
  // Records whose collection is older than this are dropped (default 24 h).
  std::chrono::nanoseconds max_age = std::chrono::hours(24);
  // Time after the start of an Export call in which the backlog is sent
  // (default 10 s; the service uses most of its read interval).
  std::chrono::nanoseconds drain_window = std::chrono::seconds(10);
  // zlib level, 1 (fastest) .. 9.
  int compression_level = 3;
  // Receive warnings and notices; both required.
  std::function<void(std::string_view)> warn;
  std::function<void(std::string_view)> info;
  // Told of each export's outcome; optional, not owned.
  ExportObserver* observer = nullptr;
  // Wall clock for ages and rate limits (a seam for tests).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// What the queue holds and has dropped, for tests, benchmarks and status.
struct ExportQueueStats {
  uint64_t memory_records = 0;
  uint64_t memory_bytes = 0;
  uint64_t disk_records = 0;
  uint64_t disk_bytes = 0;
  uint64_t dropped_collections = 0;  // since start
  uint64_t dropped_points = 0;
  uint64_t delivered_records = 0;  // buffered records delivered since start
};

class ExportQueue final : public MetricExporter {
 public:
  // Opens the directory's backlog (a damaged one is reported and read as far
  // as it is intact; an unreadable one is reported and memory is used).
  ExportQueue(std::unique_ptr<MetricExporter> downstream, ExportQueueOptions options);
  ~ExportQueue() override;

  // Live first, then the backlog (see above). Returns the first error of the
  // live export (nil when it was delivered, even if the backlog was not).
  Error Export(const ResourceMetrics& metrics, Clock::time_point deadline, std::stop_token cancel) override;
  // Passes through to the downstream exporter.
  Error ExportEncoded(std::string_view request, Clock::time_point deadline, std::stop_token cancel) override;
  // Writes memory records to the directory where it can, reports pending
  // drops, shuts the downstream exporter down. The directory keeps whatever
  // was not delivered.
  Error Shutdown(Clock::time_point deadline) override;

  ExportQueueStats Stats() const;

  // Benchmarks: buffers `metrics` as if its live export had failed.
  void BufferForBenchmark(const ResourceMetrics& metrics);

 private:
  struct Part {
    std::string request;  // encoded, uncompressed
    RecordMeta meta;
  };
  struct MemoryRecord {
    RecordMeta meta;
    std::string data;  // compressed request
  };
  enum class Source { kNone, kMemory, kDisk };

  // Encodes `metrics` as the parts of one new collection and hands them to
  // `each` one by one (only one part's bytes are held at a time).
  void ForEachPart(const ResourceMetrics& metrics, const std::function<void(Part&)>& each);
  void Buffer(const Part& part);
  bool AppendToDisk(const RecordMeta& meta, const std::string& data);
  void OpenDisk();
  Source Oldest() const;
  void DropOldest();
  void DropExpired();
  void CountDrop(const DropCount& count);
  void ReportDrops(bool force);
  // A failed write of the delivery position: warned at most once a minute
  // (a drain pops thousands of records; each would fail alike).
  void WarnPosition(const Error& err);
  void Drain(Clock::time_point window_end, Clock::duration budget, const std::stop_token& cancel);
  uint64_t BacklogRecords() const;

  const std::unique_ptr<MetricExporter> downstream_;
  const ExportQueueOptions options_;

  mutable std::mutex mu_;  // guards everything below
  std::unique_ptr<SegmentLog> disk_;
  std::chrono::system_clock::time_point disk_retry_at_{};
  std::chrono::system_clock::time_point last_disk_warning_{};
  std::chrono::system_clock::time_point last_position_warning_{};
  uint64_t position_failures_ = 0;  // since the last warning about them
  std::deque<MemoryRecord> memory_;
  uint64_t memory_bytes_ = 0;
  uint64_t next_collection_ = 1;
  int head_failures_ = 0;
  bool buffering_ = false;  // an outage is in progress (for the notices)
  DropCount pending_drops_;
  uint64_t last_dropped_collection_ = 0;
  std::chrono::system_clock::time_point last_drop_warning_{};
  bool drop_warned_ = false;
  ExportQueueStats totals_;
  uint64_t reported_dropped_collections_ = 0;  // totals_.dropped_collections at the last report
};

}  // namespace vorlap::otel
