#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "platform/otel/backlog.h"
#include "platform/otel/backlog_internal.h"

// The backlog's side of sending: what is taken for a request, and what
// becomes of it once the collector answered.
namespace vorlap::otel {

using backlog_internal::Decompress;
using backlog_internal::FormatUnixNano;
using backlog_internal::kStepThreshold;

std::optional<Batch> Backlog::Take(bool backlog_allowed, size_t max_bytes) {
  MutexLock lock(mu_);
  PopDoneDiskFront();
  if (pieces_ && FindMemory(pieces_->seq) == nullptr && !OnDisk(pieces_->seq)) pieces_.reset();  // dropped since
  Batch b;
  const int64_t offset_now = WallBootOffset();
  // The first record of a request, when larger than what the link carries
  // in time (or already being sent in pieces), goes alone, in pieces.
  auto piece = [&](uint64_t seq, const RecordMeta& meta, const std::string* request,
                   std::optional<int64_t> offset) VORLAP_REQUIRES(mu_) -> bool {
    if (!b.seqs.empty()) return false;
    const bool cached = pieces_ && pieces_->seq == seq;
    if (!cached && (request == nullptr || request->size() <= max_bytes)) return false;
    if (!cached) {
      Pieces p{seq, {}};
      const bool ok = SplitExportRequest(*request, max_bytes, [&](EncodedRequest& r) {
        p.rest.push_back(std::move(r));
      });
      if (!ok || p.rest.size() <= 1) return false;  // sent whole
      pieces_ = std::move(p);
    }
    std::deque<EncodedRequest>& rest = pieces_->rest;
    if (rest.front().bytes.size() > max_bytes) {
      // The link carries less than when the record was split: smaller still.
      std::deque<EncodedRequest> smaller;
      const bool ok = SplitExportRequest(rest.front().bytes, max_bytes, [&](EncodedRequest& r) {
        smaller.push_back(std::move(r));
      });
      if (ok && smaller.size() > 1) {
        rest.pop_front();
        rest.insert(rest.begin(), std::make_move_iterator(smaller.begin()), std::make_move_iterator(smaller.end()));
      }
    }
    b.request = rest.front().bytes;
    if (offset && std::llabs(offset_now - *offset) > kStepThreshold) ShiftPointTimes(b.request, offset_now - *offset);
    RecordMeta part = meta;
    part.points = rest.front().points;
    part.raw_size = static_cast<uint32_t>(rest.front().bytes.size());
    b.seqs.push_back(seq);
    b.metas.push_back(part);
    b.record = meta;
    b.piece = true;
    if (meta.collection < newest_collection_) b.backlog = true;
    return true;
  };
  auto add = [&](std::string request, const RecordMeta& meta, uint64_t seq,
                 std::optional<int64_t> offset) VORLAP_REQUIRES(mu_) -> bool {
    if (piece(seq, meta, &request, offset)) return false;
    if (!b.request.empty() && b.request.size() + request.size() > max_bytes) return false;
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
      if (piece(r.seq, r.meta, nullptr, r.offset)) break;
      Result<std::string> req = raw(r);
      if (!req) continue;
      if (!add(std::move(*req), r.meta, r.seq, r.offset)) break;
    }
    if (!b.seqs.empty()) {
      b.live = true;
      in_flight_ = b.seqs;
      for (Record& r : memory_) {
        if (r.meta.collection == newest_collection_) r.sent_live = true;
      }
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
      if (piece(e.seq, meta, nullptr, e.offset)) break;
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
      if (piece(r.seq, r.meta, nullptr, r.offset)) break;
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
  in_flight_ = b.seqs;
  return b;
}

void Backlog::RemoveDone(uint64_t seq, const RecordMeta& meta) {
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

BatchDone Backlog::Done(const Batch& batch) {
  MutexLock lock(mu_);
  in_flight_.clear();
  BatchDone done;
  std::set<uint64_t> collections;
  for (size_t k = 0; k < batch.seqs.size(); ++k) {
    collections.insert(batch.metas[k].collection);
    done.points += batch.metas[k].points;
    if (batch.piece && pieces_ && pieces_->seq == batch.seqs[k]) {
      // A piece: the record is done with its last one.
      pieces_->rest.pop_front();
      if (!pieces_->rest.empty()) continue;
      pieces_.reset();
      RemoveDone(batch.seqs[k], batch.record);
    } else {
      RemoveDone(batch.seqs[k], batch.metas[k]);
    }
    ++done.records;
  }
  done.collections = collections.size();
  for (uint64_t c : collections) {
    if (open_collections_.count(c) == 0) {
      ++done.finished;
    } else {
      started_.insert(c);
    }
  }
  Publish();
  return done;
}

void Backlog::Failed(const Batch& batch, std::vector<ExportReport>& reports) {
  MutexLock lock(mu_);
  in_flight_.clear();
  SpillStale(true, reports);
  Publish();
  if (buffering_ && !said_failing_) {
    // The notice said only "behind" (the first request had not answered
    // yet when its collections were buffered): it is an outage.
    said_failing_ = true;
    options_.warn(FailingNotice(!batch.seqs.empty() && OnDisk(batch.seqs.front())));
  }
}

void Backlog::JoinBacklog(const Batch& batch) {
  if (!batch.live) return;
  MutexLock lock(mu_);
  for (Record& r : memory_) {
    if (r.meta.collection == newest_collection_) r.sent_live = true;
  }
}
}  // namespace vorlap::otel
