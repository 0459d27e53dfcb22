#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <utility>

#include "platform/otel/backlog.h"
#include "platform/otel/backlog_internal.h"
#include "platform/otel/zlib_codec.h"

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
  // Made before the wall clock stepped: the boot instant plus today's
  // offset is the right time.
  const auto shifted = [&](const std::optional<int64_t>& offset) {
    return offset && std::llabs(offset_now - *offset) > kStepThreshold;
  };
  // A record's bytes as held, and whether they are compressed.
  struct Stored {
    std::string_view bytes;
    bool compressed = false;
  };
  std::deque<std::string> read;           // records read from disk for this request (stable addresses)
  std::vector<std::string_view> members;  // b.gzip: the records' members, joined at the end

  // Adds the record `seq` to the request; `fetch` gives its stored bytes
  // and whether they are compressed. kFull: it starts the next request.
  enum class Step { kTaken, kFull, kUnreadable };
  auto take = [&](uint64_t seq, const RecordMeta& meta, std::optional<int64_t> offset, auto&& fetch, Error& error)
                  VORLAP_REQUIRES(mu_) -> Step {
    const bool cached = pieces_ && pieces_->seq == seq;
    std::optional<std::string> raw;  // decompressed for a split, when it was
    if (cached || meta.raw_size > max_bytes) {
      // Larger than what the link carries in time (or already being sent
      // in pieces): it goes alone, in pieces, uncompressed (the transport
      // compresses each piece as it sends it).
      if (!b.seqs.empty()) return Step::kFull;
      if (!cached) {
        Result<Stored> got = fetch();
        if (!got) {
          error = got.error();
          return Step::kUnreadable;
        }
        const auto [stored, compressed] = *got;
        Result<std::string> r = compressed ? Decompress(stored, meta.raw_size) : std::string(stored);
        if (!r) {
          error = r.error();
          return Step::kUnreadable;
        }
        Pieces p{seq, {}};
        const bool ok = SplitExportRequest(*r, max_bytes, [&](EncodedRequest& e) { p.rest.push_back(std::move(e)); });
        if (ok && p.rest.size() > 1) pieces_ = std::move(p);
        raw = std::move(*r);
      }
      if (pieces_ && pieces_->seq == seq) {
        std::deque<EncodedRequest>& rest = pieces_->rest;
        if (rest.front().bytes.size() > max_bytes) {
          // The link carries less than when the record was split: smaller still.
          std::deque<EncodedRequest> smaller;
          const bool ok = SplitExportRequest(rest.front().bytes, max_bytes,
                                             [&](EncodedRequest& e) { smaller.push_back(std::move(e)); });
          if (ok && smaller.size() > 1) {
            rest.pop_front();
            rest.insert(rest.begin(), std::make_move_iterator(smaller.begin()), std::make_move_iterator(smaller.end()));
          }
        }
        // As many pieces as fit: the link may carry more than when the
        // record was split (requests start small after a restart).
        RecordMeta part = meta;
        part.points = 0;
        b.pieces = 0;
        while (b.pieces < rest.size() &&
               (b.pieces == 0 || b.request.size() + rest[b.pieces].bytes.size() <= max_bytes)) {
          b.request += rest[b.pieces].bytes;
          part.points += rest[b.pieces].points;
          ++b.pieces;
        }
        if (shifted(offset)) ShiftPointTimes(b.request, offset_now - *offset);
        part.raw_size = static_cast<uint32_t>(b.request.size());
        b.seqs.push_back(seq);
        b.metas.push_back(part);
        b.raw_bytes = part.raw_size;
        b.record = meta;
        b.piece = true;
        if (meta.collection < newest_collection_) b.backlog = true;
        return Step::kTaken;
      }
      // It cannot be split: sent whole.
    }
    if (!b.seqs.empty() && b.raw_bytes + meta.raw_size > max_bytes) return Step::kFull;
    Result<Stored> got = raw ? Result<Stored>(Stored{}) : fetch();
    if (!got) {
      error = got.error();
      return Step::kUnreadable;
    }
    const auto [stored, compressed] = *got;
    // With gzip on the wire, records compressed as joinable members go as
    // one member of them all; any other record (one an earlier version
    // wrote, or one whose times move) goes uncompressed, in a request of
    // its own kind.
    const bool member = gzip_records_ && !raw && compressed && !shifted(offset) && IsGzipMember(stored, meta.raw_size);
    if (!b.seqs.empty() && member != b.gzip) return Step::kFull;
    if (member) {
      members.push_back(stored);
    } else {
      Result<std::string> r = raw          ? Result<std::string>(std::move(*raw))
                              : compressed ? Decompress(stored, meta.raw_size)
                                           : Result<std::string>(std::string(stored));
      if (!r) {
        error = r.error();
        return Step::kUnreadable;
      }
      if (shifted(offset)) ShiftPointTimes(*r, offset_now - *offset);
      b.request.append(*r);
    }
    b.gzip = member;
    b.seqs.push_back(seq);
    b.metas.push_back(meta);
    b.raw_bytes += meta.raw_size;
    if (meta.collection < newest_collection_) b.backlog = true;
    return Step::kTaken;
  };
  auto in_memory = [](const Record& r) { return [&r]() { return Result<Stored>(Stored{r.data, r.compressed}); }; };
  const auto finish = [&]() VORLAP_REQUIRES(mu_) -> std::optional<Batch> {
    if (b.seqs.empty()) return std::nullopt;
    if (b.gzip) b.request = JoinGzipMembers(members);
    in_flight_ = b.seqs;
    return std::move(b);
  };

  if (options_.order == DeliveryOrder::kLiveFirst) {
    for (Record& r : memory_) {
      if (r.meta.collection != newest_collection_ || r.sent_live) continue;
      Error error;
      const Step step = take(r.seq, r.meta, r.offset, in_memory(r), error);
      if (step == Step::kFull || b.piece) break;
    }
    if (!b.seqs.empty()) {
      b.live = true;
      for (Record& r : memory_) {
        if (r.meta.collection == newest_collection_) r.sent_live = true;
      }
      return finish();
    }
  }
  if (!backlog_allowed) return std::nullopt;

  // Oldest first across the disk and the memory records not on disk, merged
  // while they fit one request.
  size_t i = 0;
  size_t j = 0;
  while (!b.piece) {
    while (disk_ && i < disk_entries_.size() && done_on_disk_.count(disk_entries_[i].seq) > 0) ++i;
    while (j < memory_.size() && memory_[j].on_disk) ++j;
    const bool have_disk = disk_ && i < disk_entries_.size();
    const bool have_memory = j < memory_.size();
    if (!have_disk && !have_memory) break;
    Error error;
    if (have_disk && (!have_memory || disk_entries_[i].seq < memory_[j].seq)) {
      const DiskEntry& e = disk_entries_[i];
      const RecordMeta meta = e.meta;
      auto from_disk = [&, at = i]() VORLAP_REQUIRES(mu_) -> Result<Stored> {
        Result<std::string> data = disk_->Read(at);
        if (!data) return data.error();
        read.push_back(std::move(*data));
        return Stored{read.back(), true};
      };
      const Step step = take(e.seq, meta, e.offset, from_disk, error);
      if (step == Step::kFull) break;
      if (step == Step::kUnreadable) {
        if (!b.seqs.empty()) break;  // sent first; the damaged one is met again at the front
        options_.warn(fmt::format("buffer: a record of {} cannot be read ({}); it is skipped",
                                  FormatUnixNano(meta.time_unix_nano), error));
        // Only the front is dropped here: i == 0 once the done ones are gone.
        PopDoneDiskFront();
        DropDiskFront(DropCause::kLost);
        i = 0;
        continue;
      }
      ++i;
    } else {
      const Step step = take(memory_[j].seq, memory_[j].meta, memory_[j].offset, in_memory(memory_[j]), error);
      if (step == Step::kFull) break;
      ++j;  // taken, or unreadable and left where it is
    }
  }
  return finish();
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
      // Pieces: the record is done with its last one.
      for (size_t n = 0; n < batch.pieces && !pieces_->rest.empty(); ++n) pieces_->rest.pop_front();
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
  SpillStale(/*everything=*/true, reports);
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
