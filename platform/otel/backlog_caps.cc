#include <fmt/format.h>

#include <algorithm>

#include "platform/base/duration.h"
#include "platform/otel/backlog.h"
#include "platform/otel/backlog_internal.h"

// The backlog's caps and losses: what is dropped, why, and the warnings.
namespace vorlap::otel {

using backlog_internal::FormatBytes;
using backlog_internal::kWarningInterval;

void Backlog::SyncLost(size_t unmirrored) {
  if (!disk_) return;
  if (disk_->TakeLost().records == 0) return;
  // The log lost its files (the directory or a segment was deleted) and
  // said so; it now holds only what was appended since. What had a copy in
  // memory is not lost.
  const size_t keep = disk_->records() - std::min(disk_->records(), unmirrored);
  while (disk_entries_.size() > keep) ForgetDiskFront(DropCause::kLost, /*warn=*/false);
  done_on_disk_.clear();
}

void Backlog::Finish(const RecordMeta& meta) {
  waiting_bytes_ -= std::min<uint64_t>(waiting_bytes_, meta.raw_size);
  auto it = open_collections_.find(meta.collection);
  if (it != open_collections_.end() && --it->second == 0) {
    open_collections_.erase(it);
    started_.erase(meta.collection);
  }
}

void Backlog::ForgetDiskFront(DropCause cause, bool warn) {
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

void Backlog::DropDiskFront(DropCause cause) {
  if (!disk_ || disk_->empty()) return;
  if (Error err = disk_->PopFront()) WarnPosition(err);
  ForgetDiskFront(cause);
}

void Backlog::PopDoneDiskFront() {
  while (disk_ && !disk_->empty() && !disk_entries_.empty() && done_on_disk_.count(disk_entries_.front().seq) > 0) {
    done_on_disk_.erase(disk_entries_.front().seq);
    disk_entries_.pop_front();
    if (Error err = disk_->PopFront()) WarnPosition(err);
  }
}

void Backlog::EnforceMemoryCap(uint64_t making) {
  // The bytes actually held: the backlog's and those still being handed over.
  const auto over = [&]() VORLAP_REQUIRES(mu_) { return memory_bytes_ + intake_bytes_.load() > options_.max_memory_bytes; };
  if (!over()) return;
  // Copies of records that are on disk go first: nothing is lost.
  for (auto it = memory_.begin(); over() && it != memory_.end();) {
    if (!it->on_disk || InFlight(it->seq) || LiveCopy(*it)) {
      ++it;
      continue;
    }
    memory_bytes_ -= it->data.size();
    it = memory_.erase(it);
  }
  // Then whole collections, the oldest first. Never the one being made (or,
  // between collections, the one made last), nor one with a request on the
  // wire or already partly delivered: a collection larger than the cap on
  // its own is kept whole and sent.
  const uint64_t keep = making != 0 ? making : newest_collection_;
  std::set<uint64_t> sending = started_;
  for (uint64_t seq : in_flight_) {
    if (const Record* r = FindMemory(seq)) sending.insert(r->meta.collection);
  }
  while (over()) {
    std::optional<uint64_t> victim;
    for (const Record& r : memory_) {
      if (r.on_disk || r.meta.collection >= keep || sending.count(r.meta.collection) > 0) continue;
      victim = r.meta.collection;
      break;
    }
    if (!victim) break;
    for (auto it = memory_.begin(); it != memory_.end();) {
      if (it->meta.collection != *victim || it->on_disk) {
        ++it;
        continue;
      }
      memory_bytes_ -= it->data.size();
      CountDrop(DropCause::kMemorySize, it->meta);
      Finish(it->meta);
      it = memory_.erase(it);
    }
  }
}

std::optional<std::chrono::nanoseconds> Backlog::AgeOfDiskEntry(size_t i) const {
  const DiskEntry& e = disk_entries_[i];
  if (e.made) return clocks_.Monotonic() - *e.made;
  return std::chrono::nanoseconds(
      std::max<int64_t>(0, clocks_.WallNanos() - static_cast<int64_t>(e.meta.time_unix_nano)));
}

void Backlog::DropExpired() {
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

void Backlog::CountDrop(DropCause cause, const RecordMeta& meta, bool warn) {
  PendingDrops& p = pending_drops_[cause];
  const bool new_collection = meta.collection != last_dropped_collection_;
  last_dropped_collection_ = meta.collection;
  if (new_collection) {
    if (warn) ++p.collections;
    ++dropped_collections_;
    ++unreported_drops_;
    ++unreported_by_cause_[static_cast<size_t>(cause)];
  }
  if (warn) p.points += meta.points;
  dropped_points_ += meta.points;
}

void Backlog::ReportDrops(bool force) {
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

std::string Backlog::CauseText(DropCause cause) const {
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

void Backlog::WarnPosition(const Error& err) {
  if (!position_warnings_.Allow(clocks_.Monotonic())) return;
  const uint64_t failures = position_warnings_.held_back() + 1;  // this one too
  options_.warn(fmt::format("buffer: {}; records delivered since may be sent again after a restart{}", err,
                            failures > 1 ? fmt::format(" ({} failures since the last warning)", failures)
                                         : std::string()));
}

}  // namespace vorlap::otel
