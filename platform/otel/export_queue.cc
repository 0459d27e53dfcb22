#include "platform/otel/export_queue.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "platform/otel/otlp_encoding.h"

namespace vorlap::otel {
namespace {

// A buffered request that fails this often while live exports succeed is
// dropped: it would hold the backlog up for ever.
constexpr int kMaxHeadFailures = 3;
constexpr auto kWarningInterval = std::chrono::minutes(1);
constexpr auto kDiskRetryInterval = std::chrono::minutes(1);

Result<std::string> Compress(std::string_view raw, int level) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                           static_cast<uLong>(raw.size()), level);
  if (rc != Z_OK) return Error(fmt::format("zlib compress: error {}", rc));
  // A copy of the exact size: the bound is many times larger, and memory
  // records would otherwise keep it as capacity.
  return std::string(out.data(), size);
}

Result<std::string> Decompress(std::string_view data, uint32_t raw_size) {
  std::string out(raw_size, '\0');
  uLongf size = raw_size;
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                            static_cast<uLong>(data.size()));
  if (rc != Z_OK || size != raw_size) return Error(fmt::format("zlib uncompress: error {}", rc));
  return out;
}

std::string FormatUnixNano(uint64_t ns) {
  const auto tp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(tp));
}

uint64_t UnixNano(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()));
}

}  // namespace

ExportQueue::ExportQueue(std::unique_ptr<MetricExporter> downstream, ExportQueueOptions options)
    : downstream_(std::move(downstream)), options_(std::move(options)) {
  std::scoped_lock lock(mu_);
  if (!options_.directory.empty()) OpenDisk();
}

ExportQueue::~ExportQueue() = default;

void ExportQueue::OpenDisk() {
  SegmentLogOptions o;
  o.directory = options_.directory;
  o.max_segment_bytes = std::clamp<uint64_t>(options_.max_disk_bytes / 8, 64 << 10, 8 << 20);
  o.warn = options_.warn;
  Result<std::unique_ptr<SegmentLog>> log = SegmentLog::Open(std::move(o));
  if (!log) {
    options_.warn(fmt::format("buffer: {}; buffering in memory until the directory can be used", log.error()));
    disk_retry_at_ = options_.now() + kDiskRetryInterval;
    return;
  }
  disk_ = std::move(*log);
  next_collection_ = std::max(next_collection_, disk_->max_collection() + 1);
  if (!disk_->empty()) {
    buffering_ = true;
    options_.info(
        fmt::format("buffer: {} buffered requests ({} bytes) in {} from before; they are sent once the "
                    "collector accepts exports",
                    disk_->records(), disk_->disk_bytes(), options_.directory));
  }
}

void ExportQueue::ForEachPart(const ResourceMetrics& metrics, const std::function<void(Part&)>& each) {
  uint64_t collection = 0;
  {
    std::scoped_lock lock(mu_);
    collection = next_collection_++;
  }
  const uint64_t now = UnixNano(options_.now());
  Part part;
  EncodeExportRequests(metrics, kMaxRequestBytes, [&](EncodedRequest& request) {
    part.request = std::move(request.bytes);
    part.meta.collection = collection;
    part.meta.raw_size = static_cast<uint32_t>(part.request.size());
    part.meta.points = request.points;
    part.meta.time_unix_nano = request.time_unix_nano != 0 ? request.time_unix_nano : now;
    each(part);
    request.bytes = std::move(part.request);  // its buffer serves the next request
  });
}

Error ExportQueue::Export(const ResourceMetrics& metrics, Clock::time_point deadline, std::stop_token cancel) {
  const Clock::time_point start = Clock::now();
  const Clock::duration budget = std::max(deadline - start, Clock::duration::zero());
  {
    std::scoped_lock lock(mu_);
    DropExpired();
  }
  Error first;
  bool down = false;
  ForEachPart(metrics, [&](const Part& part) {
    if (!down) {
      Error err = downstream_->ExportEncoded(part.request, Clock::now() + budget, cancel);
      if (!err) return;
      if (!first) first = err;
      if (!IsRetryable(err)) return;  // refused for good: dropped, as without a buffer
      down = true;
    }
    std::scoped_lock lock(mu_);
    Buffer(part);
  });
  if (!down && !cancel.stop_requested()) Drain(start + options_.drain_window, budget, cancel);
  ExportReport report;
  {
    std::scoped_lock lock(mu_);
    ReportDrops(false);
    report.dropped_collections = totals_.dropped_collections - reported_dropped_collections_;
    reported_dropped_collections_ = totals_.dropped_collections;
  }
  if (options_.observer != nullptr) {
    report.outcome = down    ? CollectionOutcome::kBuffered
                     : first ? CollectionOutcome::kFailed
                             : CollectionOutcome::kDelivered;
    report.error = first;
    options_.observer->OnExport(report);
  }
  return first;
}

Error ExportQueue::ExportEncoded(std::string_view request, Clock::time_point deadline, std::stop_token cancel) {
  return downstream_->ExportEncoded(request, deadline, std::move(cancel));
}

void ExportQueue::BufferForBenchmark(const ResourceMetrics& metrics) {
  ForEachPart(metrics, [&](const Part& part) {
    std::scoped_lock lock(mu_);
    Buffer(part);
  });
}

void ExportQueue::Buffer(const Part& part) {
  if (!buffering_) {
    buffering_ = true;
    options_.warn(fmt::format("buffer: exports are failing; collections are kept {} until the collector accepts them",
                              options_.directory.empty() ? std::string("in memory") : "in " + options_.directory));
  }
  Result<std::string> data = Compress(part.request, options_.compression_level);
  if (!data) {
    options_.warn(fmt::format("buffer: {}; a collection of {} points is dropped", data.error(), part.meta.points));
    CountDrop(DropCount{1, 1, part.meta.points});
    return;
  }
  if (AppendToDisk(part.meta, *data)) return;
  memory_bytes_ += data->size();
  memory_.push_back(MemoryRecord{part.meta, std::move(*data)});
  while (memory_bytes_ > options_.max_memory_bytes && !memory_.empty()) {
    const MemoryRecord& r = memory_.front();
    CountDrop(DropCount{1, r.meta.collection != last_dropped_collection_ ? 1u : 0u, r.meta.points});
    last_dropped_collection_ = r.meta.collection;
    memory_bytes_ -= r.data.size();
    memory_.pop_front();
  }
}

bool ExportQueue::AppendToDisk(const RecordMeta& meta, const std::string& data) {
  if (options_.directory.empty()) return false;
  const auto now = options_.now();
  if (now < disk_retry_at_) return false;
  if (!disk_) {
    OpenDisk();
    if (!disk_) return false;
  }
  const uint64_t frame = kFrameHeaderBytes + kRecordMetaBytes + data.size();
  if (frame > options_.max_disk_bytes) return false;  // memory's cap decides
  // The oldest segments go first; the directory stays within the cap.
  while (!disk_->empty() && disk_->disk_bytes() + frame > options_.max_disk_bytes) {
    const RecordMeta* front = disk_->Front();
    const bool same_collection = front != nullptr && front->collection == last_dropped_collection_;
    DropCount count = disk_->DropOldestSegment();
    if (same_collection && count.collections > 0) --count.collections;
    CountDrop(count);
  }
  Error err = disk_->Append(meta, data);
  if (!err) return true;
  if (last_disk_warning_ == std::chrono::system_clock::time_point{} || now - last_disk_warning_ >= kWarningInterval) {
    last_disk_warning_ = now;
    options_.warn(fmt::format("buffer: {}; buffering in memory (the directory is tried again in a minute)", err));
  }
  disk_retry_at_ = now + kDiskRetryInterval;
  return false;
}

ExportQueue::Source ExportQueue::Oldest() const {
  const bool on_disk = disk_ && !disk_->empty();
  if (memory_.empty()) return on_disk ? Source::kDisk : Source::kNone;
  if (!on_disk) return Source::kMemory;
  return disk_->Front()->collection <= memory_.front().meta.collection ? Source::kDisk : Source::kMemory;
}

void ExportQueue::DropOldest() {
  switch (Oldest()) {
    case Source::kNone:
      return;
    case Source::kMemory: {
      const MemoryRecord& r = memory_.front();
      CountDrop(DropCount{1, r.meta.collection != last_dropped_collection_ ? 1u : 0u, r.meta.points});
      last_dropped_collection_ = r.meta.collection;
      memory_bytes_ -= r.data.size();
      memory_.pop_front();
      return;
    }
    case Source::kDisk: {
      const RecordMeta m = *disk_->Front();
      CountDrop(DropCount{1, m.collection != last_dropped_collection_ ? 1u : 0u, m.points});
      last_dropped_collection_ = m.collection;
      if (Error err = disk_->PopFront()) WarnPosition(err);
      return;
    }
  }
}

void ExportQueue::DropExpired() {
  const uint64_t now = UnixNano(options_.now());
  const uint64_t max_age = static_cast<uint64_t>(std::max<int64_t>(0, options_.max_age.count()));
  if (now < max_age) return;
  const uint64_t cutoff = now - max_age;
  while (true) {
    const Source s = Oldest();
    if (s == Source::kNone) return;
    const RecordMeta& m = s == Source::kDisk ? *disk_->Front() : memory_.front().meta;
    if (m.time_unix_nano >= cutoff) return;
    DropOldest();
  }
}

void ExportQueue::CountDrop(const DropCount& count) {
  pending_drops_.records += count.records;
  pending_drops_.collections += count.collections;
  pending_drops_.points += count.points;
  totals_.dropped_collections += count.collections;
  totals_.dropped_points += count.points;
}

void ExportQueue::ReportDrops(bool force) {
  if (pending_drops_.records == 0) return;
  const auto now = options_.now();
  if (!force && drop_warned_ && now - last_drop_warning_ < kWarningInterval) return;
  options_.warn(fmt::format(
      "buffer: dropped {} collections ({} points), the oldest first, to stay within the buffer's limits (size, age)",
      pending_drops_.collections, pending_drops_.points));
  pending_drops_ = {};
  drop_warned_ = true;
  last_drop_warning_ = now;
}

void ExportQueue::WarnPosition(const Error& err) {
  ++position_failures_;
  const auto now = options_.now();
  if (last_position_warning_ != std::chrono::system_clock::time_point{} &&
      now - last_position_warning_ < kWarningInterval) {
    return;
  }
  options_.warn(fmt::format("buffer: {}; records delivered since may be sent again after a restart{}", err,
                            position_failures_ > 1
                                ? fmt::format(" ({} failures since the last warning)", position_failures_)
                                : std::string()));
  last_position_warning_ = now;
  position_failures_ = 0;
}

uint64_t ExportQueue::BacklogRecords() const { return memory_.size() + (disk_ ? disk_->records() : 0); }

void ExportQueue::Drain(Clock::time_point window_end, Clock::duration budget, const std::stop_token& cancel) {
  // One request is sent even when the live export used up the window, with
  // at most one window of time of its own: a live export that takes most of
  // the interval (a large collection on a slow link) must not starve the
  // backlog, and the next live export is still delayed by less than one
  // interval.
  bool sent = false;
  while (!cancel.stop_requested()) {
    const Clock::time_point end = sent ? window_end : std::max(window_end, Clock::now() + options_.drain_window);
    if (Clock::now() >= end) break;
    RecordMeta meta;
    std::string data;
    Source source = Source::kNone;
    {
      std::scoped_lock lock(mu_);
      source = Oldest();
      if (source == Source::kNone) break;
      if (source == Source::kMemory) {
        meta = memory_.front().meta;
        data = memory_.front().data;
      } else {
        meta = *disk_->Front();
        Result<std::string> read = disk_->ReadFront();
        if (!read) {
          options_.warn(fmt::format("buffer: {}; the record is skipped", read.error()));
          DropOldest();
          continue;
        }
        data = std::move(*read);
      }
    }
    Result<std::string> request = Decompress(data, meta.raw_size);
    if (!request) {
      std::scoped_lock lock(mu_);
      options_.warn(fmt::format("buffer: a record of {} cannot be read ({}); it is skipped",
                                FormatUnixNano(meta.time_unix_nano), request.error()));
      DropOldest();
      continue;
    }
    const Clock::time_point now = Clock::now();
    const bool full_time = now + budget <= end;
    Error err = downstream_->ExportEncoded(*request, std::min(now + budget, end), cancel);
    sent = true;

    std::scoped_lock lock(mu_);
    if (!err) {
      head_failures_ = 0;
      ++totals_.delivered_records;
      if (source == Source::kMemory) {
        memory_bytes_ -= memory_.front().data.size();
        memory_.pop_front();
      } else if (Error pos = disk_->PopFront()) {
        WarnPosition(pos);
      }
      continue;
    }
    if (IsRetryable(err)) {
      if (!full_time || ++head_failures_ < kMaxHeadFailures) break;
      options_.warn(
          fmt::format("buffer: a buffered request of {} failed {} times while live exports succeed; "
                      "dropped: {}",
                      FormatUnixNano(meta.time_unix_nano), kMaxHeadFailures, err));
    } else {
      options_.warn(fmt::format("buffer: the collector refused a buffered request of {}; dropped: {}",
                                FormatUnixNano(meta.time_unix_nano), err));
    }
    head_failures_ = 0;
    DropOldest();
  }
  std::scoped_lock lock(mu_);
  if (buffering_ && BacklogRecords() == 0) {
    buffering_ = false;
    options_.info(fmt::format("buffer: every buffered collection was delivered or dropped ({} delivered so far)",
                              totals_.delivered_records));
  }
}

Error ExportQueue::Shutdown(Clock::time_point deadline) {
  {
    std::scoped_lock lock(mu_);
    // What memory holds survives the restart where the directory allows.
    if (!memory_.empty() && !options_.directory.empty()) {
      if (!disk_) OpenDisk();
      while (disk_ && !memory_.empty()) {
        if (disk_->Append(memory_.front().meta, memory_.front().data)) break;
        memory_bytes_ -= memory_.front().data.size();
        memory_.pop_front();
      }
    }
    if (!memory_.empty()) {
      options_.warn(fmt::format("buffer: {} buffered requests held in memory are lost at shutdown", memory_.size()));
    }
    ReportDrops(true);
    disk_.reset();  // closes the files; the backlog stays in the directory
  }
  return downstream_->Shutdown(deadline);
}

ExportQueueStats ExportQueue::Stats() const {
  std::scoped_lock lock(mu_);
  ExportQueueStats s = totals_;
  s.memory_records = memory_.size();
  s.memory_bytes = memory_bytes_;
  if (disk_) {
    s.disk_records = disk_->records();
    s.disk_bytes = disk_->disk_bytes();
  }
  return s;
}

}  // namespace vorlap::otel
