/*
 * Moves records between memory and the segment log, keeping the index, the byte counts and the
 * published snapshot in step with both. SpillStale passes a record from memory_ to WriteToDisk,
 * which makes room in the log, appends the record and indexes it; a record the log refuses stays
 * in memory, compressed where possible. Maintain runs this as housekeeping, and Close runs it a
 * last time once the writer has stopped. Publish then copies a small summary for Fill to read
 * under a separate lock, so snapshots need not wait for disk work done under mu_.
 */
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

Backlog::Backlog(const ExportQueueOptions& options, bool gzip_records, std::function<void(bool)> moved)
    : options_(options),
      clocks_(*options.clocks),
      gzip_records_(gzip_records),
      disk_warnings_(kWarningInterval),
      position_warnings_(kWarningInterval),
      moved_callback_(std::move(moved)) {
  {
    MutexLock lock(intake_mu_);
    last_offset_ = offset_before_ = WallBootOffset();
  }
  {
    MutexLock lock(mu_);
    if (!options_.directory.empty()) OpenDisk();
    Publish();
  }
  // Started after the log is indexed and the first snapshot published, since WriterLoop may use
  // all of that state at once.
  writer_ = std::jthread([this] { WriterLoop(); });
}

// Spills nothing itself: without a Close before it, records held only in memory go with the
// object.
Backlog::~Backlog() { StopWriter(); }

// Both clocks advance together, so the difference barely moves until the wall clock is adjusted:
// set 5 s ahead, it grows by 5,000,000,000.
int64_t Backlog::WallBootOffset() const { return clocks_.WallNanos() - clocks_.BootNanos(); }

void Backlog::OpenDisk() {
  SegmentLogOptions o;
  o.directory = options_.directory;
  o.opened = options_.opened_directory;
  // The log gives up space a whole segment at a time, so a segment is an eighth of the cap, within
  // 64 KiB to 8 MiB: a 16 MiB cap gives 2 MiB segments, a 100 MiB cap gives 8 MiB.
  o.max_segment_bytes = std::clamp<uint64_t>(options_.max_disk_bytes / 8, 64 << 10, 8 << 20);
  o.warn = options_.warn;
  o.before_write = options_.before_segment_write;
  Result<std::unique_ptr<SegmentLog>> log = SegmentLog::Open(std::move(o));
  if (!log) {
    if (disk_warnings_.Allow(clocks_.Monotonic())) {
      options_.warn(fmt::format("buffer: {}; buffering in memory until the directory can be used (it is tried "
                                "again with the next collection)",
                                log.error()));
    }
    disk_failing_ = true;
    // WriteToDisk refuses while next_collection_ is not above this: after a failure at 7, it tries
    // again once the counter reaches 8.
    disk_blocked_before_ = next_collection_;
    return;
  }
  disk_ = std::move(*log);
  // Raises the numbering past the log's: with 41 as the highest collection on disk, a counter at 1
  // becomes 42. A failed exchange reloads `next`, so a counter the reader has meanwhile moved is
  // never set back.
  uint64_t next = next_collection_.load();
  while (next <= disk_->max_collection() && !next_collection_.compare_exchange_weak(next, disk_->max_collection() + 1)) {
  }
  // The index must match the log position by position, because WriteToDisk removes as many front
  // entries as the log dropped records.
  disk_entries_.clear();
  // Records of an earlier run: numbered ahead of this run's, with no
  // monotonic time or clock offset of this boot.
  for (size_t i = 0; i < disk_->records(); ++i) {
    const RecordMeta* m = disk_->At(i);
    disk_entries_.push_back(DiskEntry{next_seq_++, *m, std::nullopt, std::nullopt});
    // These records are new to this run's counts. WriteToDisk leaves both counts alone, since its
    // record was already waiting and merely changes place.
    ++open_collections_[m->collection];
    waiting_bytes_ += m->raw_size;
  }
  if (!disk_->empty()) {
    // Set without an outage notice, so that AfterBatch can announce when this older backlog is
    // gone.
    buffering_ = true;
    options_.info(
        fmt::format("buffer: {} buffered requests ({} bytes) in {} from before; they are sent once the "
                    "collector accepts exports",
                    disk_->records(), disk_->disk_bytes(), options_.directory));
  }
}

// Moves no records itself; later spills act on the new state and attach `error` to their reports.
void Backlog::SetFailing(bool failing, const Error& error) {
  MutexLock lock(mu_);
  failing_ = failing;
  failing_hint_.store(failing);
  last_error_ = error;
}

// The order matters: the index is matched to the log before anything is written or dropped, and
// Publish comes last so that snapshots show the result of every step.
void Backlog::Maintain(std::vector<ExportReport>& reports, std::optional<int64_t>* step) {
  {
    MutexLock lock(intake_mu_);
    *step = CheckClockStep();
  }
  if (*step) WarnStep(**step);
  MutexLock lock(mu_);
  SyncLost(0);
  SpillStale(/*everything=*/false, reports);
  DropExpired();
  ReportDrops(/*force=*/false);
  if (unreported_drops_ > 0) {
    ExportReport rep;
    rep.dropped_collections = unreported_drops_;
    // The exchange zeroes the counts by cause together with the total below, so the next report
    // starts both afresh.
    rep.dropped_by_cause = std::exchange(unreported_by_cause_, {});
    unreported_drops_ = 0;
    reports.push_back(std::move(rep));
  }
  Publish();
}

// Relies on memory_ being sorted by seq. The search stops at the first record not below `seq`:
// among 3, 5 and 8, looking for 6 lands on 8, and the equality check turns that into end().
std::deque<Backlog::Record>::iterator Backlog::FindMemoryAt(uint64_t seq) {
  auto it =
      std::lower_bound(memory_.begin(), memory_.end(), seq, [](const Record& r, uint64_t s) { return r.seq < s; });
  return it != memory_.end() && it->seq == seq ? it : memory_.end();
}

// The pointer holds only until memory_ next changes, as erasing from a deque can invalidate it.
Backlog::Record* Backlog::FindMemory(uint64_t seq) {
  auto it = FindMemoryAt(seq);
  return it != memory_.end() ? &*it : nullptr;
}

// A record already delivered but still sitting behind the log's front counts as not on disk.
bool Backlog::OnDisk(uint64_t seq) const {
  auto it = std::lower_bound(disk_entries_.begin(), disk_entries_.end(), seq,
                             [](const DiskEntry& e, uint64_t s) { return e.seq < s; });
  return it != disk_entries_.end() && it->seq == seq && done_on_disk_.count(seq) == 0;
}

bool Backlog::InFlight(uint64_t seq) const {
  return std::find(in_flight_.begin(), in_flight_.end(), seq) != in_flight_.end();
}

// The comparison is >= because newest_collection_ is the newest committed one; records of a
// collection still being made carry a higher number and are live too.
bool Backlog::LiveCopy(const Record& r) const {
  return options_.order == DeliveryOrder::kLiveFirst && r.meta.collection >= newest_collection_;
}

void Backlog::SpillStale(bool everything, std::vector<ExportReport>& reports, uint64_t below) {
  const MonoTime now = clocks_.Monotonic();
  for (auto it = memory_.begin(); it != memory_.end();) {
    Record& r = *it;
    // `below` limits only the `everything` case. With `below` at 7, a record of collection 7 stays
    // in memory unless it has waited a full interval.
    if (!r.on_disk && ((everything && r.meta.collection < below) || now - r.made >= options_.interval)) {
      if (!WriteToDisk(r)) {
        KeepInMemoryCompressed(r);
      }
      // Gives one report per collection, not per record: spilling records of collections 4, 4 and
      // 5 adds two. A record that had to stay in memory is reported as buffered too.
      if (r.meta.collection > last_buffered_collection_) {
        last_buffered_collection_ = r.meta.collection;
        ExportReport rep;
        rep.outcome = CollectionOutcome::kBuffered;
        rep.error = last_error_;
        reports.push_back(std::move(rep));
      }
      if (!buffering_) {
        // Stays set until AfterBatch finds nothing waiting, so the notice is given once per
        // backlog.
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
      // The size is taken off before the erase, because `r` refers to the element being erased.
      memory_bytes_ -= r.data.size();
      it = memory_.erase(it);
      continue;
    }
    ++it;
  }
}

// On false, `r` is unchanged and remains the caller's to keep, though older segments may already
// have been dropped to make room for it.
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
    // Copied, not moved: the memory copy is still needed if the append fails or the record is
    // being sent.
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
  // Without this check, the loop below would empty the whole log for a record that can never fit.
  if (frame > options_.max_disk_bytes) return false;  // memory's cap decides
  // The oldest segments go first; the directory stays within the cap.
  while (!disk_->empty() && disk_->disk_bytes() + frame > options_.max_disk_bytes) {
    // The log tells how much went only through its record count: a fall from 40 to 28 means the 12
    // front entries must leave the index as well.
    const size_t before = disk_->records();
    (void)disk_->DropOldestSegment();
    const size_t dropped = before - disk_->records();
    for (size_t i = 0; i < dropped && !disk_entries_.empty(); ++i) ForgetDiskFront(DropCause::kDiskSize);
  }
  Error err = disk_->Append(r.meta, packed);
  if (err) {
    if (disk_warnings_.Allow(now)) {
      const uint64_t held_back = disk_warnings_.held_back();
      // The added 1 is the failure being warned of now: 4 held back reads as 5 failures.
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
  // The log now holds one record more than the index, and the 1 tells SyncLost to allow for it;
  // hence the call comes before the push below.
  SyncLost(1);
  disk_entries_.push_back(DiskEntry{r.seq, r.meta, r.made, r.offset});
  r.on_disk = true;
  return true;
}

void Backlog::KeepInMemoryCompressed(Record& r) {
  if (r.compressed) return;
  Result<std::string> c = Compress(r.data, options_.compression_level);
  if (!c) return;  // kept raw
  // The old size must come off before the data is replaced: 10,000 raw bytes packed into 1,500
  // lower the total by 8,500.
  memory_bytes_ -= r.data.size();
  r.data = std::move(*c);
  r.compressed = true;
  memory_bytes_ += r.data.size();
}

void Backlog::AfterBatch(uint64_t delivered_so_far) {
  MutexLock lock(mu_);
  // Looks at memory as well as disk, so the line waits until no record is left in either.
  if (buffering_ && !HasWorkLocked()) {
    buffering_ = false;
    options_.info(fmt::format("buffer: every buffered collection was delivered or dropped ({} delivered so far)",
                              delivered_so_far));
  }
}

void Backlog::Close(std::vector<ExportReport>& reports) {
  StopWriter();
  {
    MutexLock lock(intake_mu_);
    reports.insert(reports.end(), writer_reports_.begin(), writer_reports_.end());
    writer_reports_.clear();
  }
  MutexLock lock(mu_);
  // What memory holds survives the restart where the directory allows,
  // within its caps.
  SpillStale(/*everything=*/true, reports);
  uint64_t lost = 0;
  // Records still in memory after the spill may have a copy on disk, kept because they are in
  // flight or live; those are not lost.
  for (const Record& r : memory_) lost += r.on_disk ? 0 : 1;
  if (lost > 0) {
    options_.warn(fmt::format("buffer: {} buffered requests held in memory are lost at shutdown", lost));
  }
  ReportDrops(/*force=*/true);
  // Closed before Publish, so the final snapshot has no disk age, while its collections and bytes
  // still count what waits.
  disk_.reset();
  Publish();  // closes the files; the backlog stays in the directory
}

bool Backlog::HasWorkLocked() const {
  if (!memory_.empty()) return true;
  // Each done seq still has its index entry, so the sizes can be compared: 5 entries with 2 done
  // leave 3 to send.
  return disk_ && disk_entries_.size() > done_on_disk_.size();
}

bool Backlog::HasBacklogLocked() const {
  // Any undelivered record on disk counts, even one of the newest collection; records in memory
  // count only when older than that.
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
    // memory_ is in order of making, so the first record not on disk is the first one due.
    if (!r.on_disk) return r.made + options_.interval;
  }
  return std::nullopt;
}

uint32_t Backlog::parts_of_newest() const {
  MutexLock lock(mu_);
  return parts_of_newest_;
}

void Backlog::Fill(QueueSnapshot& s, std::optional<std::pair<int64_t, int64_t>>& clock_step) const {
  // Handed over and not yet moved in: counted beside the backlog's own.
  std::set<uint64_t> handed;
  uint64_t handed_bytes = 0;
  {
    MutexLock lock(intake_mu_);
    for (const Record& r : intake_) {
      // A set, so a collection handed over as three requests counts once.
      handed.insert(r.meta.collection);
      handed_bytes += r.meta.raw_size;
    }
    clock_step = clock_step_;
  }
  MutexLock lock(published_mu_);
  const Published& p = published_;
  // A collection partly moved in is counted twice at most for a moment.
  s.collections = p.collections + handed.size();
  s.bytes = p.bytes + handed_bytes;
  std::optional<std::chrono::nanoseconds> oldest;
  const MonoTime now = clocks_.Monotonic();
  if (p.memory_made) oldest = now - *p.memory_made;
  std::optional<std::chrono::nanoseconds> disk;
  if (p.disk_made) disk = now - *p.disk_made;
  // Records of an earlier run have no monotonic time, so their age comes from the wall clock, held
  // at zero in case that clock was set back.
  if (p.disk_time) disk = std::chrono::nanoseconds(std::max<int64_t>(0, clocks_.WallNanos() - *p.disk_time));
  // The longer wait wins: 5 s in memory and 90 s on disk give 90 s. With nothing in memory, the
  // disk's wait stands alone.
  if (disk) oldest = std::max(oldest.value_or(*disk), *disk);
  s.oldest_wait = oldest;
}

void Backlog::Publish() {
  unspilled_.store(std::any_of(memory_.begin(), memory_.end(), [](const Record& r) { return !r.on_disk; }));
  Published p;
  p.collections = open_collections_.size();
  p.bytes = waiting_bytes_;
  if (!memory_.empty()) p.memory_made = memory_.front().made;
  if (disk_) {
    for (const DiskEntry& e : disk_entries_) {
      // Delivered entries not yet removed from the log are passed over, so the age is that of the
      // oldest record still to be sent.
      if (done_on_disk_.count(e.seq) > 0) continue;
      if (e.made) {
        p.disk_made = e.made;
      } else {
        p.disk_time = static_cast<int64_t>(e.meta.time_unix_nano);
      }
      break;
    }
  }
  // The summary is built before this lock is taken, so readers are held up only for the copy.
  MutexLock lock(published_mu_);
  published_ = p;
}

void Backlog::FillStats(ExportQueueStats& s) const {
  // Unlike Fill, this can wait behind disk work, which is done under the same lock.
  MutexLock lock(mu_);
  // Bytes actually held: the backlog's and those being handed over.
  s.memory_records = memory_.size() + intake_records_.load();
  s.memory_bytes = memory_bytes_ + intake_bytes_.load();
  if (disk_) {
    // Includes delivered records that the log still holds behind its front.
    s.disk_records = disk_->records();
    s.disk_bytes = disk_->disk_bytes();
  }
  s.dropped_collections = dropped_collections_;
  // Added to what the caller's struct already holds, whereas the collections above are
  // overwritten.
  s.dropped_points += dropped_points_;
}

std::string Backlog::FailingNotice(bool on_disk) const {
  return fmt::format("buffer: exports are failing; collections are kept {} until the collector accepts them",
                     on_disk ? "in " + options_.directory : std::string("in memory"));
}

}  // namespace vorlap::otel
