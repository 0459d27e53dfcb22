// The export queue's public types: its options, what it reports to an
// observer, its snapshot and totals (export_queue.h tells what they mean).
//
// Plain data and one interface; no state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/otel/otlp_exporter_options.h"

namespace vorlap::otel {

class BufferDirectory;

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

// Tells `observer` (if any) each report, then clears them.
inline void NotifyObserver(ExportObserver* observer, std::vector<ExportReport>& reports) {
  if (observer != nullptr) {
    for (const ExportReport& r : reports) observer->OnExport(r);
  }
  reports.clear();
}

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
  // Time given to each request, its deadline (the service gives the shorter
  // of the exporter's timeout and the reader's export timeout,
  // OTEL_METRIC_EXPORT_TIMEOUT; default 10 s).
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(10);
  // The export retry rule (sender.h) applied within each request's time;
  // off by default (each request is one attempt, the back-off below spaces
  // the next).
  RetrySettings request_retry = {.enabled = false};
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
  // The smallest request the queue makes of a record when the link is slow,
  // and the size requests start at before the link proved faster (default
  // 32 KiB: under 5 s across a 64 kbit/s link uncompressed).
  size_t min_request_bytes = 32u << 10;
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
  // Tests: runs before each write to the segment log (a record appended or
  // the delivered position saved), on the thread that writes; optional.
  std::function<void()> before_segment_write;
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

}  // namespace vorlap::otel
