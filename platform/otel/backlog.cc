#include "platform/otel/backlog.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/base/duration.h"
#include "platform/otel/backlog_internal.h"
#include "platform/otel/zlib_codec.h"

namespace vorlap::otel {

using backlog_internal::Compress;
using backlog_internal::FormatStep;
using backlog_internal::kStepThreshold;
using backlog_internal::kWarningInterval;

Backlog::Backlog(const ExportQueueOptions& options)
    : options_(options),
      clocks_(*options.clocks),
      disk_warnings_(kWarningInterval),
      position_warnings_(kWarningInterval) {
  MutexLock lock(mu_);
  last_offset_ = offset_before_ = WallBootOffset();
  if (!options_.directory.empty()) OpenDisk();
}

Backlog::~Backlog() = default;

int64_t Backlog::WallBootOffset() const { return clocks_.WallNanos() - clocks_.BootNanos(); }

void Backlog::OpenDisk() {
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

std::optional<int64_t> Backlog::CheckClockStep() {
  const int64_t offset = WallBootOffset();
  const int64_t step = offset - last_offset_;
  if (std::llabs(step) <= kStepThreshold) return std::nullopt;
  last_offset_ = offset;
  clock_step_ = std::make_pair(clocks_.WallNanos(), step);
  options_.warn(fmt::format("system clock stepped by {}", FormatStep(step)));
  return step;
}

uint64_t Backlog::Begin(std::vector<ExportReport>& reports, std::optional<int64_t>* step) {
  MutexLock lock(mu_);
  offset_before_ = last_offset_;
  *step = CheckClockStep();
  const uint64_t collection = next_collection_++;
  // Every collection not delivered by the time the next one is made goes
  // to disk now (the one in flight included; it keeps its memory copy),
  // even while the sender is held up by a request that takes long: a power
  // cut then loses at most the collection of the moment.
  SpillStale(true, reports);
  return collection;
}

void Backlog::Add(std::string request, const RecordMeta& meta, std::vector<ExportReport>& reports) {
  MutexLock lock(mu_);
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
  EnforceMemoryCap(meta.collection);
}

void Backlog::Commit(uint64_t collection, uint32_t parts) {
  MutexLock lock(mu_);
  newest_collection_ = collection;
  parts_of_newest_ = std::max<uint32_t>(parts, 1);
}

void Backlog::SetFailing(bool failing, const Error& error) {
  MutexLock lock(mu_);
  failing_ = failing;
  last_error_ = error;
}

void Backlog::Maintain(std::vector<ExportReport>& reports, std::optional<int64_t>* step) {
  MutexLock lock(mu_);
  *step = CheckClockStep();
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
}

std::deque<Backlog::Record>::iterator Backlog::FindMemoryAt(uint64_t seq) {
  auto it =
      std::lower_bound(memory_.begin(), memory_.end(), seq, [](const Record& r, uint64_t s) { return r.seq < s; });
  return it != memory_.end() && it->seq == seq ? it : memory_.end();
}

Backlog::Record* Backlog::FindMemory(uint64_t seq) {
  auto it = FindMemoryAt(seq);
  return it != memory_.end() ? &*it : nullptr;
}

bool Backlog::OnDisk(uint64_t seq) const {
  auto it = std::lower_bound(disk_entries_.begin(), disk_entries_.end(), seq,
                             [](const DiskEntry& e, uint64_t s) { return e.seq < s; });
  return it != disk_entries_.end() && it->seq == seq && done_on_disk_.count(seq) == 0;
}

bool Backlog::InFlight(uint64_t seq) const {
  return std::find(in_flight_.begin(), in_flight_.end(), seq) != in_flight_.end();
}

bool Backlog::LiveCopy(const Record& r) const {
  return options_.order == DeliveryOrder::kLiveFirst && r.meta.collection >= newest_collection_;
}

void Backlog::SpillStale(bool everything, std::vector<ExportReport>& reports) {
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

bool Backlog::WriteToDisk(Record& r) {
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

void Backlog::KeepInMemoryCompressed(Record& r) {
  if (r.compressed) return;
  Result<std::string> c = Compress(r.data, options_.compression_level);
  if (!c) return;  // kept raw
  memory_bytes_ -= r.data.size();
  r.data = std::move(*c);
  r.compressed = true;
  memory_bytes_ += r.data.size();
}

void Backlog::AfterBatch(uint64_t delivered_so_far) {
  MutexLock lock(mu_);
  if (buffering_ && !HasWorkLocked()) {
    buffering_ = false;
    options_.info(fmt::format("buffer: every buffered collection was delivered or dropped ({} delivered so far)",
                              delivered_so_far));
  }
}

void Backlog::Close(std::vector<ExportReport>& reports) {
  MutexLock lock(mu_);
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
}

bool Backlog::HasWorkLocked() const {
  if (!memory_.empty()) return true;
  return disk_ && disk_entries_.size() > done_on_disk_.size();
}

bool Backlog::HasBacklogLocked() const {
  if (disk_ && disk_entries_.size() > done_on_disk_.size()) return true;
  return std::any_of(memory_.begin(), memory_.end(),
                     [&](const Record& r) VORLAP_REQUIRES(mu_) { return r.meta.collection < newest_collection_; });
}

bool Backlog::HasWork() const {
  MutexLock lock(mu_);
  return HasWorkLocked();
}

bool Backlog::HasBacklog() const {
  MutexLock lock(mu_);
  return HasBacklogLocked();
}

std::optional<Backlog::MonoTime> Backlog::NextSpill() const {
  MutexLock lock(mu_);
  for (const Record& r : memory_) {
    if (!r.on_disk) return r.made + options_.interval;
  }
  return std::nullopt;
}

uint32_t Backlog::parts_of_newest() const {
  MutexLock lock(mu_);
  return parts_of_newest_;
}

void Backlog::Fill(QueueSnapshot& s, std::optional<std::pair<int64_t, int64_t>>& clock_step) const {
  MutexLock lock(mu_);
  s.collections = open_collections_.size();
  s.bytes = waiting_bytes_;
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
  clock_step = clock_step_;
}

void Backlog::FillStats(ExportQueueStats& s) const {
  MutexLock lock(mu_);
  s.memory_records = memory_.size();
  s.memory_bytes = memory_bytes_;
  if (disk_) {
    s.disk_records = disk_->records();
    s.disk_bytes = disk_->disk_bytes();
  }
  s.dropped_collections = dropped_collections_;
  s.dropped_points += dropped_points_;
}

std::string Backlog::FailingNotice(bool on_disk) const {
  return fmt::format("buffer: exports are failing; collections are kept {} until the collector accepts them",
                     on_disk ? "in " + options_.directory : std::string("in memory"));
}

}  // namespace vorlap::otel
