#include "platform/otel/export_queue.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "platform/base/duration.h"
#include "platform/otel/otlp_encoding.h"

namespace vorlap::otel {
namespace {

constexpr auto kWarningInterval = std::chrono::minutes(1);
// A step of the wall clock against the boot clock smaller than this is
// drift or its correction, not a step.
constexpr int64_t kStepThreshold = 1'000'000'000;
// While catching up, requests are spaced so that an instance sends at most
// this many times its steady rate (its live requests included).
constexpr int kCatchUpRateFactor = 4;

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

// A step for people: "+8760h0m0s", "-1h0m5s".
std::string FormatStep(int64_t ns) {
  return fmt::format("{}{}", ns < 0 ? '-' : '+', FormatDuration(std::chrono::nanoseconds(ns < 0 ? -ns : ns)));
}

// "256 MiB", "1.5 MiB", "1000 bytes".
std::string FormatBytes(uint64_t bytes) {
  if (bytes < (1u << 20)) return fmt::format("{} bytes", bytes);
  if (bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1u << 20));
}

bool TimedOut(const Error& err) {
  const std::string& m = err.message();
  return m.find("code = DeadlineExceeded") != std::string::npos || m.find("code = Canceled") != std::string::npos;
}

}  // namespace

ExportQueue::ExportQueue(std::unique_ptr<MetricExporter> downstream, ExportQueueOptions options)
    : downstream_(std::move(downstream)),
      options_(std::move(options)),
      clocks_(*options_.clocks),
      disk_warnings_(kWarningInterval),
      position_warnings_(kWarningInterval),
      rng_(options_.seed != 0 ? options_.seed : std::random_device{}()) {
  {
    std::scoped_lock lock(mu_);
    last_offset_ = offset_before_ = WallBootOffset();
    if (!options_.directory.empty()) OpenDisk();
  }
  sender_ = std::jthread([this](std::stop_token stop) { SenderLoop(std::move(stop)); });
}

ExportQueue::~ExportQueue() {
  bool done = false;
  {
    std::scoped_lock lock(mu_);
    done = shut_down_;
  }
  if (!done) (void)Shutdown(Clock::now());
}

int64_t ExportQueue::WallBootOffset() const { return clocks_.WallNanos() - clocks_.BootNanos(); }

void ExportQueue::OpenDisk() {
  SegmentLogOptions o;
  o.directory = options_.directory;
  o.opened = options_.opened_directory;
  o.max_segment_bytes = std::clamp<uint64_t>(options_.max_disk_bytes / 8, 64 << 10, 8 << 20);
  o.warn = options_.warn;
  Result<std::unique_ptr<SegmentLog>> log = SegmentLog::Open(std::move(o));
  if (!log) {
    if (disk_warnings_.Allow(clocks_.Monotonic())) {
      options_.warn(fmt::format("buffer: {}; buffering in memory until the directory can be used (it is tried "
                                "again with the next collection)",
                                log.error()));
    }
    disk_failing_ = true;
    disk_blocked_before_ = next_collection_;
    return;
  }
  disk_ = std::move(*log);
  next_collection_ = std::max(next_collection_, disk_->max_collection() + 1);
  disk_entries_.clear();
  // Records of an earlier run: numbered ahead of this run's, with no
  // monotonic time or clock offset of this boot.
  for (size_t i = 0; i < disk_->records(); ++i) {
    const RecordMeta* m = disk_->At(i);
    disk_entries_.push_back(DiskEntry{next_seq_++, *m, std::nullopt, std::nullopt});
    ++open_collections_[m->collection];
    waiting_bytes_ += m->raw_size;
  }
  if (!disk_->empty()) {
    buffering_ = true;
    options_.info(
        fmt::format("buffer: {} buffered requests ({} bytes) in {} from before; they are sent once the "
                    "collector accepts exports",
                    disk_->records(), disk_->disk_bytes(), options_.directory));
  }
}

void ExportQueue::CheckClockStep() {
  const int64_t offset = WallBootOffset();
  const int64_t step = offset - last_offset_;
  if (std::llabs(step) <= kStepThreshold) return;
  last_offset_ = offset;
  clock_step_ = std::make_pair(clocks_.WallNanos(), step);
  options_.warn(fmt::format("system clock stepped by {}", FormatStep(step)));
  reset_connection_ = true;
  if (sending_ && (failing_ || clocks_.Monotonic() - send_started_ >= std::chrono::seconds(1))) {
    // The request in flight carries the old times and the collector has not
    // answered it (or is failing): it is tried again at once, with the times
    // corrected. A request the collector answers promptly is left to finish.
    request_cancel_.request_stop();
    step_cancelled_ = true;
  }
}

Error ExportQueue::Export(const CollectionSource& source, Clock::time_point /*deadline*/,
                          std::stop_token /*cancel*/) {
  uint64_t collection = 0;
  std::vector<ExportReport> reports;
  {
    std::scoped_lock lock(mu_);
    if (shut_down_) return Error("export queue is shut down");
    offset_before_ = last_offset_;
    CheckClockStep();
    collection = next_collection_++;
    // Every collection not delivered by the time the next one is made goes
    // to disk now (the one in flight included; it keeps its memory copy),
    // even while the sender is held up by a request that takes long: a power
    // cut then loses at most the collection of the moment.
    SpillStale(true, reports);
  }
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, clocks_.WallNanos()));
  uint32_t parts = 0;
  source.EncodeRequests(kMaxRequestBytes, [&](EncodedRequest& request) {
    RecordMeta meta;
    meta.collection = collection;
    meta.raw_size = static_cast<uint32_t>(request.bytes.size());
    meta.points = request.points;
    meta.time_unix_nano = request.time_unix_nano != 0 ? request.time_unix_nano : now;
    ++parts;
    std::scoped_lock lock(mu_);
    Enqueue(std::move(request.bytes), meta, reports);
  });
  {
    std::scoped_lock lock(mu_);
    newest_collection_ = collection;
    parts_of_newest_ = std::max<uint32_t>(parts, 1);
    ++generation_;
    ExportReport made = StateReport();
    made.made = true;
    reports.push_back(std::move(made));
  }
  wake_.notify_all();
  Notify(reports);
  return {};
}

void ExportQueue::Enqueue(std::string request, const RecordMeta& meta, std::vector<ExportReport>& reports) {
  Record r;
  r.seq = next_seq_++;
  r.meta = meta;
  r.data = std::move(request);
  r.made = clocks_.Monotonic();
  // The collection was stamped a moment ago: of the offsets before and after
  // a step seen just now, the one that puts its time at the boot clock's now
  // is the one it was stamped with.
  const int64_t boot = clocks_.BootNanos();
  const int64_t now_offset = WallBootOffset();
  const auto distance = [&](int64_t offset) {
    return std::llabs(static_cast<int64_t>(meta.time_unix_nano) - (boot + offset));
  };
  r.offset = distance(offset_before_) < distance(now_offset) ? offset_before_ : now_offset;
  memory_bytes_ += r.data.size();
  waiting_bytes_ += meta.raw_size;
  ++open_collections_[meta.collection];
  memory_.push_back(std::move(r));
  // While the sender fails, every collection goes to disk at once: a power
  // cut during an outage then costs at most its first interval.
  if (failing_) SpillStale(true, reports);
  EnforceMemoryCap();
}

std::deque<ExportQueue::Record>::iterator ExportQueue::FindMemoryAt(uint64_t seq) {
  auto it =
      std::lower_bound(memory_.begin(), memory_.end(), seq, [](const Record& r, uint64_t s) { return r.seq < s; });
  return it != memory_.end() && it->seq == seq ? it : memory_.end();
}

ExportQueue::Record* ExportQueue::FindMemory(uint64_t seq) {
  auto it = FindMemoryAt(seq);
  return it != memory_.end() ? &*it : nullptr;
}

bool ExportQueue::OnDisk(uint64_t seq) const {
  auto it = std::lower_bound(disk_entries_.begin(), disk_entries_.end(), seq,
                             [](const DiskEntry& e, uint64_t s) { return e.seq < s; });
  return it != disk_entries_.end() && it->seq == seq && done_on_disk_.count(seq) == 0;
}

bool ExportQueue::InFlight(uint64_t seq) const {
  return std::find(in_flight_.begin(), in_flight_.end(), seq) != in_flight_.end();
}

bool ExportQueue::LiveCopy(const Record& r) const {
  return options_.order == DeliveryOrder::kLiveFirst && r.meta.collection >= newest_collection_;
}

void ExportQueue::SpillStale(bool everything, std::vector<ExportReport>& reports) {
  const MonoTime now = clocks_.Monotonic();
  for (auto it = memory_.begin(); it != memory_.end();) {
    Record& r = *it;
    if (!r.on_disk && (everything || now - r.made >= options_.interval)) {
      if (!WriteToDisk(r)) {
        KeepInMemoryCompressed(r);
      }
      if (r.meta.collection > last_buffered_collection_) {
        last_buffered_collection_ = r.meta.collection;
        ExportReport rep;
        rep.outcome = CollectionOutcome::kBuffered;
        rep.error = last_error_;
        reports.push_back(std::move(rep));
      }
      if (!buffering_) {
        buffering_ = true;
        said_failing_ = failing_;
        // Where this record went: the directory may be set and still refuse it.
        options_.warn(failing_ ? FailingNotice(r.on_disk)
                               : fmt::format("buffer: delivery is behind; collections are kept {} until they are sent",
                                             r.on_disk ? "in " + options_.directory : std::string("in memory")));
      }
    }
    // A record on disk needs no memory copy, unless it is being sent or is
    // the live collection that kLiveFirst sends first.
    if (r.on_disk && !InFlight(r.seq) && !LiveCopy(r)) {
      memory_bytes_ -= r.data.size();
      it = memory_.erase(it);
      continue;
    }
    ++it;
  }
}

bool ExportQueue::WriteToDisk(Record& r) {
  if (options_.directory.empty()) return false;
  const MonoTime now = clocks_.Monotonic();
  // After a failure the directory is tried again with the next collection.
  if (next_collection_ <= disk_blocked_before_) return false;
  if (!disk_) {
    OpenDisk();
    if (!disk_) return false;
  }
  std::string packed;
  if (r.compressed) {
    packed = r.data;
  } else {
    Result<std::string> c = Compress(r.data, options_.compression_level);
    if (!c) {
      options_.warn(fmt::format("buffer: {}; a record of {} points stays in memory", c.error(), r.meta.points));
      return false;
    }
    packed = std::move(*c);
  }
  const uint64_t frame = kFrameHeaderBytes + kRecordMetaBytes + packed.size();
  if (frame > options_.max_disk_bytes) return false;  // memory's cap decides
  // The oldest segments go first; the directory stays within the cap.
  while (!disk_->empty() && disk_->disk_bytes() + frame > options_.max_disk_bytes) {
    const size_t before = disk_->records();
    (void)disk_->DropOldestSegment();
    const size_t dropped = before - disk_->records();
    for (size_t i = 0; i < dropped && !disk_entries_.empty(); ++i) ForgetDiskFront(DropCause::kDiskSize);
  }
  Error err = disk_->Append(r.meta, packed);
  if (err) {
    if (disk_warnings_.Allow(now)) {
      const uint64_t held_back = disk_warnings_.held_back();
      options_.warn(fmt::format("buffer: {}; buffering in memory (the directory is tried again with the next "
                                "collection){}",
                                err, held_back > 0 ? fmt::format(" ({} failures since the last warning)", held_back + 1)
                                                   : std::string()));
    }
    disk_failing_ = true;
    disk_blocked_before_ = next_collection_;
    return false;
  }
  if (disk_failing_) {
    disk_failing_ = false;
    options_.info(fmt::format("buffer: {} is written again", options_.directory));
  }
  SyncLost(1);
  disk_entries_.push_back(DiskEntry{r.seq, r.meta, r.made, r.offset});
  r.on_disk = true;
  return true;
}

void ExportQueue::SyncLost(size_t unmirrored) {
  if (!disk_) return;
  if (disk_->TakeLost().records == 0) return;
  // The log lost its files (the directory or a segment was deleted) and
  // said so; it now holds only what was appended since. What had a copy in
  // memory is not lost.
  const size_t keep = disk_->records() - std::min(disk_->records(), unmirrored);
  while (disk_entries_.size() > keep) ForgetDiskFront(DropCause::kLost, /*warn=*/false);
  done_on_disk_.clear();
}

void ExportQueue::KeepInMemoryCompressed(Record& r) {
  if (r.compressed) return;
  Result<std::string> c = Compress(r.data, options_.compression_level);
  if (!c) return;  // kept raw
  memory_bytes_ -= r.data.size();
  r.data = std::move(*c);
  r.compressed = true;
  memory_bytes_ += r.data.size();
}

void ExportQueue::Finish(const RecordMeta& meta) {
  waiting_bytes_ -= std::min<uint64_t>(waiting_bytes_, meta.raw_size);
  auto it = open_collections_.find(meta.collection);
  if (it != open_collections_.end() && --it->second == 0) open_collections_.erase(it);
}

void ExportQueue::ForgetDiskFront(DropCause cause, bool warn) {
  // The segment log has already let go of the entry; this drops the mirror
  // and counts what is gone for good.
  const DiskEntry e = disk_entries_.front();
  disk_entries_.pop_front();
  if (done_on_disk_.erase(e.seq) > 0) return;  // delivered already
  const RecordMeta& meta = e.meta;
  if (FindMemory(e.seq) != nullptr) {
    // A copy is still in memory: not lost.
    FindMemory(e.seq)->on_disk = false;
    return;
  }
  CountDrop(cause, meta, warn);
  Finish(meta);
}

void ExportQueue::DropDiskFront(DropCause cause) {
  if (!disk_ || disk_->empty()) return;
  if (Error err = disk_->PopFront()) WarnPosition(err);
  ForgetDiskFront(cause);
}

void ExportQueue::PopDoneDiskFront() {
  while (disk_ && !disk_->empty() && !disk_entries_.empty() && done_on_disk_.count(disk_entries_.front().seq) > 0) {
    done_on_disk_.erase(disk_entries_.front().seq);
    disk_entries_.pop_front();
    if (Error err = disk_->PopFront()) WarnPosition(err);
  }
}

void ExportQueue::EnforceMemoryCap() {
  for (auto it = memory_.begin(); memory_bytes_ > options_.max_memory_bytes && it != memory_.end();) {
    if (InFlight(it->seq)) {
      ++it;
      continue;
    }
    memory_bytes_ -= it->data.size();
    if (!it->on_disk) {
      CountDrop(DropCause::kMemorySize, it->meta);
      Finish(it->meta);
    }
    it = memory_.erase(it);
  }
}

std::optional<std::chrono::nanoseconds> ExportQueue::AgeOfDiskEntry(size_t i) const {
  const DiskEntry& e = disk_entries_[i];
  if (e.made) return clocks_.Monotonic() - *e.made;
  return std::chrono::nanoseconds(
      std::max<int64_t>(0, clocks_.WallNanos() - static_cast<int64_t>(e.meta.time_unix_nano)));
}

void ExportQueue::DropExpired() {
  const MonoTime now = clocks_.Monotonic();
  for (auto it = memory_.begin(); it != memory_.end() && now - it->made > options_.max_age;) {
    if (InFlight(it->seq)) break;
    memory_bytes_ -= it->data.size();
    const bool on_disk = it->on_disk;
    const RecordMeta meta = it->meta;
    it = memory_.erase(it);
    if (!on_disk) {
      CountDrop(DropCause::kAge, meta);
      Finish(meta);
    }
  }
  while (disk_ && !disk_->empty() && !disk_entries_.empty()) {
    if (done_on_disk_.count(disk_entries_.front().seq) > 0) {
      PopDoneDiskFront();
      continue;
    }
    if (InFlight(disk_entries_.front().seq)) break;
    const std::optional<std::chrono::nanoseconds> age = AgeOfDiskEntry(0);
    if (!age || *age <= options_.max_age) break;
    if (auto copy = FindMemoryAt(disk_entries_.front().seq); copy != memory_.end()) {
      memory_bytes_ -= copy->data.size();
      memory_.erase(copy);
    }
    DropDiskFront(DropCause::kAge);
  }
}

void ExportQueue::CountDrop(DropCause cause, const RecordMeta& meta, bool warn) {
  PendingDrops& p = pending_drops_[cause];
  const bool new_collection = meta.collection != last_dropped_collection_;
  last_dropped_collection_ = meta.collection;
  if (new_collection) {
    if (warn) ++p.collections;
    ++totals_.dropped_collections;
    ++unreported_drops_;
    ++unreported_by_cause_[static_cast<size_t>(cause)];
  }
  if (warn) p.points += meta.points;
  totals_.dropped_points += meta.points;
}

void ExportQueue::ReportDrops(bool force) {
  const MonoTime now = clocks_.Monotonic();
  for (auto& [cause, p] : pending_drops_) {
    if (p.collections == 0 && p.points == 0) continue;
    RateLimiter& limit = drop_warnings_.try_emplace(cause, kWarningInterval).first->second;
    if (force) {
      limit.Force(now);
    } else if (!limit.Allow(now)) {
      continue;
    }
    options_.warn(fmt::format("buffer: dropped {} collections ({} points), the oldest first, {}", p.collections,
                              p.points, CauseText(cause)));
    p = {};
  }
}

std::string ExportQueue::CauseText(DropCause cause) const {
  switch (cause) {
    case DropCause::kDiskSize:
      return fmt::format("to stay within the buffer's size limit on disk (buffer.max_size_in_mb: {})",
                         FormatBytes(options_.max_disk_bytes));
    case DropCause::kMemorySize:
      return fmt::format("to stay within the buffer's size limit in memory (the memory cap: {})",
                         FormatBytes(options_.max_memory_bytes));
    case DropCause::kAge:
      return fmt::format("as they waited longer than buffer.max_age ({})", FormatDuration(options_.max_age));
    case DropCause::kLost:
      break;
  }
  return "as their buffered records were lost or could not be read";
}

void ExportQueue::WarnPosition(const Error& err) {
  if (!position_warnings_.Allow(clocks_.Monotonic())) return;
  const uint64_t failures = position_warnings_.held_back() + 1;  // this one too
  options_.warn(fmt::format("buffer: {}; records delivered since may be sent again after a restart{}", err,
                            failures > 1 ? fmt::format(" ({} failures since the last warning)", failures)
                                         : std::string()));
}

std::string ExportQueue::FailingNotice(bool on_disk) const {
  return fmt::format("buffer: exports are failing; collections are kept {} until the collector accepts them",
                     on_disk ? "in " + options_.directory : std::string("in memory"));
}

bool ExportQueue::HasWork() const {
  if (!memory_.empty()) return true;
  return disk_ && disk_entries_.size() > done_on_disk_.size();
}

std::chrono::nanoseconds ExportQueue::RandomPart(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return d;
  std::uniform_int_distribution<int64_t> dist(0, d.count());
  return std::chrono::nanoseconds(dist(rng_));
}

std::chrono::nanoseconds ExportQueue::Backoff() {
  auto d = options_.retry_initial;
  for (int i = 1; i < failures_ && d < options_.retry_max; ++i) d *= 2;
  d = std::min(d, options_.retry_max);
  return d / 2 + RandomPart(d / 2);
}

std::optional<ExportQueue::Batch> ExportQueue::TakeBatch(bool backlog_allowed) {
  PopDoneDiskFront();
  Batch b;
  const int64_t offset_now = WallBootOffset();
  auto add = [&](std::string request, const RecordMeta& meta, uint64_t seq, std::optional<int64_t> offset) -> bool {
    if (!b.request.empty() && b.request.size() + request.size() > kMaxRequestBytes) return false;
    if (offset && std::llabs(offset_now - *offset) > kStepThreshold) {
      // Made before the wall clock stepped: the boot instant plus today's
      // offset is the right time.
      ShiftPointTimes(request, offset_now - *offset);
    }
    b.request.append(request);
    b.seqs.push_back(seq);
    b.metas.push_back(meta);
    if (meta.collection < newest_collection_) b.backlog = true;
    return true;
  };
  auto raw = [&](const Record& r) -> Result<std::string> {
    if (!r.compressed) return r.data;
    return Decompress(r.data, r.meta.raw_size);
  };

  if (options_.order == DeliveryOrder::kLiveFirst) {
    for (Record& r : memory_) {
      if (r.meta.collection != newest_collection_ || r.sent_live) continue;
      Result<std::string> req = raw(r);
      if (!req) continue;
      if (!add(std::move(*req), r.meta, r.seq, r.offset)) break;
    }
    if (!b.seqs.empty()) {
      b.live = true;
      return b;
    }
  }
  if (!backlog_allowed) return std::nullopt;

  // Oldest first across the disk and the memory records not on disk, merged
  // while they fit one request.
  size_t i = 0;
  size_t j = 0;
  while (true) {
    while (disk_ && i < disk_entries_.size() && done_on_disk_.count(disk_entries_[i].seq) > 0) ++i;
    while (j < memory_.size() && memory_[j].on_disk) ++j;
    const bool have_disk = disk_ && i < disk_entries_.size();
    const bool have_memory = j < memory_.size();
    if (!have_disk && !have_memory) break;
    if (have_disk && (!have_memory || disk_entries_[i].seq < memory_[j].seq)) {
      const DiskEntry& e = disk_entries_[i];
      const RecordMeta meta = e.meta;
      Result<std::string> data = disk_->Read(i);
      Result<std::string> req = data ? Decompress(*data, meta.raw_size) : Result<std::string>(data.error());
      if (!req) {
        if (!b.seqs.empty()) break;  // sent first; the damaged one is met again at the front
        options_.warn(fmt::format("buffer: a record of {} cannot be read ({}); it is skipped",
                                  FormatUnixNano(meta.time_unix_nano), req.error()));
        // Only the front is dropped here: i == 0 once the done ones are gone.
        PopDoneDiskFront();
        DropDiskFront(DropCause::kLost);
        i = 0;
        continue;
      }
      if (!add(std::move(*req), meta, e.seq, e.offset)) break;
      ++i;
    } else {
      Record& r = memory_[j];
      Result<std::string> req = raw(r);
      if (!req) {
        ++j;
        continue;
      }
      if (!add(std::move(*req), r.meta, r.seq, r.offset)) break;
      ++j;
    }
  }
  if (b.seqs.empty()) return std::nullopt;
  return b;
}

void ExportQueue::RemoveDelivered(uint64_t seq, const RecordMeta& meta) {
  bool held = false;
  if (auto r = FindMemoryAt(seq); r != memory_.end()) {
    held = true;
    memory_bytes_ -= r->data.size();
    memory_.erase(r);
  }
  if (OnDisk(seq)) {
    held = true;
    if (disk_entries_.front().seq == seq) {
      disk_entries_.pop_front();
      if (Error err = disk_->PopFront()) WarnPosition(err);
    } else {
      done_on_disk_.insert(seq);
    }
  }
  if (held) Finish(meta);
  PopDoneDiskFront();
}

void ExportQueue::Complete(Batch& batch, const Error& err, std::vector<ExportReport>& reports) {
  const MonoTime now = clocks_.Monotonic();
  in_flight_.clear();
  if (!err || !IsRetryable(err)) {
    // Delivered, or refused for good: either way the records are done.
    std::set<uint64_t> collections;
    uint64_t points = 0;
    for (size_t k = 0; k < batch.seqs.size(); ++k) {
      collections.insert(batch.metas[k].collection);
      points += batch.metas[k].points;
      RemoveDelivered(batch.seqs[k], batch.metas[k]);
    }
    uint64_t finished = 0;
    for (uint64_t c : collections) finished += open_collections_.count(c) == 0 ? 1 : 0;
    if (!err) {
      totals_.delivered_records += batch.seqs.size();
      if (failing_ || failures_ > 0) {
        // The collector is back: a backlog is caught up after a random part of
        // one interval, so a fleet does not come back all at once.
        if (HasWork()) {
          catching_up_ = true;
          next_catch_up_send_ = now + RandomPart(options_.interval);
        }
      }
      failing_ = false;
      failures_ = 0;
      next_attempt_ = now;  // no back-off or hint outlives a success
      timed_out_last_ = false;
      last_error_ = {};
      if (finished > 0) {
        ExportReport rep;
        rep.outcome = CollectionOutcome::kDelivered;
        rep.collections = finished;
        reports.push_back(std::move(rep));
      }
    } else {
      failing_ = false;
      failures_ = 0;
      last_error_ = err;
      options_.warn(
          fmt::format("export: the collector refused {} collections ({} points) for good; they are "
                      "dropped: {}",
                      collections.size(), points, err));
      totals_.dropped_points += points;
      ExportReport rep;
      rep.outcome = CollectionOutcome::kFailed;
      rep.collections = std::max<uint64_t>(finished, 1);
      rep.error = err;
      reports.push_back(std::move(rep));
    }
  } else {
    // Retryable: everything stays; the next try waits a back-off.
    ++failures_;
    failing_ = true;
    timed_out_last_ = TimedOut(err);
    last_error_ = err;
    catching_up_ = false;
    const std::chrono::nanoseconds wait =
        std::max(Backoff(), std::min(downstream_->RetryDelay(), options_.max_retry_hint));
    // The next try connects afresh, rather than waiting on the transport's
    // own reconnect timers (which a stepped clock can hold up).
    if (err.message().find("code = Unavailable") != std::string::npos) reset_connection_ = true;
    next_attempt_ = now + wait;
    if (options_.report_failure) options_.report_failure(fmt::format("failed to upload metrics: {}", err));
    SpillStale(true, reports);
    if (buffering_ && !said_failing_) {
      // The notice said only "behind" (the first request had not answered
      // yet when its collections were buffered): it is an outage.
      said_failing_ = true;
      options_.warn(FailingNotice(!batch.seqs.empty() && OnDisk(batch.seqs.front())));
    }
    ExportReport rep;
    rep.error = err;
    reports.push_back(std::move(rep));
  }
  if (catching_up_ && batch.backlog) {
    // Spaced so an instance sends at most a few times its steady rate, and
    // within max_drain_rate when one is set.
    auto gap = options_.interval / (kCatchUpRateFactor * static_cast<int64_t>(parts_of_newest_));
    if (options_.max_drain_rate > 0) {
      const uint64_t wire = batch.wire_bytes > 0 ? batch.wire_bytes : batch.request.size();
      gap = std::max(gap, std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(wire) * 1e9 /
                                                                        static_cast<double>(options_.max_drain_rate))));
    }
    next_catch_up_send_ = std::max(next_catch_up_send_, now + gap);
  }
  if (catching_up_ && !HasBacklog()) catching_up_ = false;
  if (buffering_ && !HasWork()) {
    buffering_ = false;
    options_.info(fmt::format("buffer: every buffered collection was delivered or dropped ({} delivered so far)",
                              totals_.delivered_records));
  }
}

bool ExportQueue::HasBacklog() const {
  if (disk_ && disk_entries_.size() > done_on_disk_.size()) return true;
  return std::any_of(memory_.begin(), memory_.end(),
                     [&](const Record& r) { return r.meta.collection < newest_collection_; });
}

void ExportQueue::SenderLoop(std::stop_token stop) {
  std::vector<ExportReport> reports;
  std::unique_lock lock(mu_);
  while (true) {
    const MonoTime now = clocks_.Monotonic();
    CheckClockStep();
    SyncLost(0);
    SpillStale(false, reports);
    DropExpired();
    ReportDrops(false);
    if (unreported_drops_ > 0) {
      ExportReport rep;
      rep.dropped_collections = unreported_drops_;
      rep.dropped_by_cause = std::exchange(unreported_by_cause_, {});
      unreported_drops_ = 0;
      reports.push_back(std::move(rep));
    }
    if (!reports.empty()) {
      lock.unlock();
      Notify(reports);
      lock.lock();
      continue;
    }
    if (stopping_ && (!HasWork() || failing_ || (stop_deadline_ && now >= *stop_deadline_))) break;
    if (stop.stop_requested()) break;

    const bool retry_due = now >= next_attempt_;
    // A stop sends what waits without pacing, until its deadline.
    const bool backlog_due = !catching_up_ || stopping_ || now >= next_catch_up_send_;
    std::optional<Batch> batch;
    if (HasWork() && retry_due) batch = TakeBatch(backlog_due);
    if (!batch) {
      // Nothing to send now: sleep until a retry or a paced send is due, the
      // oldest fresh record is due on disk, or something new arrives.
      MonoTime wake = now + options_.interval;
      if (HasWork()) {
        if (!retry_due) wake = std::min(wake, next_attempt_);
        if (!backlog_due) wake = std::min(wake, next_catch_up_send_);
      }
      for (const Record& r : memory_) {
        if (!r.on_disk) {
          wake = std::min(wake, r.made + options_.interval);
          break;
        }
      }
      if (stop_deadline_) wake = std::min(wake, *stop_deadline_);
      const uint64_t seen = generation_;
      waiting_ = true;
      wait_until_ = std::max(wake, now + std::chrono::milliseconds(1));
      wait_generation_ = seen;
      clocks_.WaitUntil(wake_, lock, stop, wait_until_, [&] { return generation_ != seen; });
      waiting_ = false;
      continue;
    }

    if (timed_out_last_) {
      ++totals_.duplicates;
      timed_out_last_ = false;
    }
    ++totals_.requests;
    in_flight_ = batch->seqs;
    if (batch->live) {
      for (Record& r : memory_) {
        if (r.meta.collection == newest_collection_) r.sent_live = true;
      }
    }
    sending_ = true;
    reports.push_back(StateReport());
    request_cancel_ = std::stop_source();
    send_started_ = clocks_.Monotonic();
    const std::stop_token cancel = request_cancel_.get_token();
    const bool reset = std::exchange(reset_connection_, false);
    lock.unlock();
    Notify(reports);
    if (reset) downstream_->ResetConnection();
    // What the drain rate counts: the bytes on the uplink (measured
    // unlocked; it may compress the request).
    if (options_.max_drain_rate > 0 && batch->backlog) batch->wire_bytes = downstream_->WireBytes(batch->request);
    Error err;
    {
      // A stop whose time is up cancels the request too.
      std::stop_callback on_stop(send_cancel_.get_token(), [this] { request_cancel_.request_stop(); });
      err = downstream_->Send(batch->request, Clock::now() + options_.request_timeout, cancel);
    }
    lock.lock();
    sending_ = false;
    if (err && batch->live && IsRetryable(err)) {
      // A live collection that failed joins the backlog in its order.
      for (Record& r : memory_) {
        if (r.meta.collection == newest_collection_) r.sent_live = true;
      }
    }
    Complete(*batch, err, reports);
    if (step_cancelled_) {
      step_cancelled_ = false;
      next_attempt_ = clocks_.Monotonic();
      timed_out_last_ = false;
    }
    reports.push_back(StateReport());
  }
  sender_exited_ = true;
  lock.unlock();
  Notify(reports);
  exited_.notify_all();
}

QueueSnapshot ExportQueue::SnapshotLocked() const {
  QueueSnapshot s;
  s.collections = open_collections_.size();
  s.bytes = waiting_bytes_;
  s.duplicates = totals_.duplicates;
  std::optional<std::chrono::nanoseconds> oldest;
  if (!memory_.empty()) oldest = clocks_.Monotonic() - memory_.front().made;
  if (disk_ && !disk_entries_.empty()) {
    for (size_t i = 0; i < disk_entries_.size(); ++i) {
      if (done_on_disk_.count(disk_entries_[i].seq) > 0) continue;
      if (auto age = AgeOfDiskEntry(i)) oldest = std::max(oldest.value_or(*age), *age);
      break;
    }
  }
  s.oldest_wait = oldest;
  s.state = failing_       ? QueueState::kRetrying
            : catching_up_ ? QueueState::kCatchingUp
            : sending_     ? QueueState::kSending
                           : QueueState::kIdle;
  return s;
}

ExportReport ExportQueue::StateReport() const {
  ExportReport rep;
  rep.queue = SnapshotLocked();
  rep.clock_step = clock_step_;
  return rep;
}

void ExportQueue::Notify(std::vector<ExportReport>& reports) {
  if (options_.observer != nullptr) {
    for (const ExportReport& r : reports) options_.observer->OnExport(r);
  }
  reports.clear();
}

Error ExportQueue::Send(std::string_view request, Clock::time_point deadline, std::stop_token cancel) {
  return downstream_->Send(request, deadline, std::move(cancel));
}

void ExportQueue::BufferForBenchmark(const ResourceMetrics& metrics) {
  {
    std::scoped_lock lock(mu_);
    failing_ = true;
    next_attempt_ = clocks_.Monotonic() + std::chrono::hours(1);
  }
  (void)Export(metrics, Clock::now(), {});
}

bool ExportQueue::WaitIdleForTesting(std::chrono::nanoseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    {
      std::scoped_lock lock(mu_);
      if (!HasWork() && !sending_) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::scoped_lock lock(mu_);
  return !HasWork() && !sending_;
}

bool ExportQueue::WaitQuietForTesting(std::chrono::nanoseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    {
      // Asleep with nothing to wake it: no new collection since, and its
      // wake-up time still ahead.
      std::scoped_lock lock(mu_);
      if (waiting_ && wait_generation_ == generation_ && clocks_.Monotonic() < wait_until_) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

Error ExportQueue::Shutdown(Clock::time_point deadline) {
  {
    std::scoped_lock lock(mu_);
    if (stopping_) return Error("export queue is shut down");
    stopping_ = true;
    stop_deadline_ = clocks_.Monotonic() + std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    ++generation_;
    // While the collector fails, a stop waits for no try: what waits goes to
    // disk below.
    if (failing_ && sending_) request_cancel_.request_stop();
  }
  wake_.notify_all();
  {
    // The sender delivers what waits until the deadline; a request still in
    // flight then is cancelled (its records stay and go to disk below).
    std::unique_lock lock(mu_);
    clocks_.WaitUntil(exited_, lock, {}, *stop_deadline_, [&] { return sender_exited_; });
    if (!sender_exited_) send_cancel_.request_stop();
  }
  sender_.request_stop();
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();

  std::vector<ExportReport> reports;
  {
    std::scoped_lock lock(mu_);
    // What memory holds survives the restart where the directory allows,
    // within its caps.
    SpillStale(true, reports);
    uint64_t lost = 0;
    for (const Record& r : memory_) lost += r.on_disk ? 0 : 1;
    if (lost > 0) {
      options_.warn(fmt::format("buffer: {} buffered requests held in memory are lost at shutdown", lost));
    }
    ReportDrops(true);
    disk_.reset();  // closes the files; the backlog stays in the directory
    shut_down_ = true;
  }
  Notify(reports);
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

QueueSnapshot ExportQueue::Snapshot() const {
  std::scoped_lock lock(mu_);
  return SnapshotLocked();
}

}  // namespace vorlap::otel
