#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/otel/backlog.h"
#include "platform/otel/backlog_internal.h"

// The hand-over: the reader's side (intake_mu_ only, no I/O) and the
// writer thread that moves what it handed over into the backlog.
namespace vorlap::otel {

using backlog_internal::Compress;
using backlog_internal::FormatStep;
using backlog_internal::kStepThreshold;

std::optional<int64_t> Backlog::CheckClockStep() {
  const int64_t offset = WallBootOffset();
  const int64_t step = offset - last_offset_;
  if (std::llabs(step) <= kStepThreshold) return std::nullopt;
  last_offset_ = offset;
  clock_step_ = std::make_pair(clocks_.WallNanos(), step);
  return step;
}

void Backlog::WarnStep(int64_t step) const {
  options_.warn(fmt::format("system clock stepped by {}", FormatStep(step)));
}

uint64_t Backlog::Begin(std::optional<int64_t>* step) {
  uint64_t collection = 0;
  {
    MutexLock lock(intake_mu_);
    offset_before_ = last_offset_;
    *step = CheckClockStep();
    collection = next_collection_++;
    // Every collection not delivered by the time the next one is made goes
    // to disk now (the one in flight included; it keeps its memory copy),
    // even while the sender is held up by a request that takes long: a power
    // cut then loses at most the collection of the moment. The writer does
    // it; the reader waits for it in AwaitHandOver only when something waits.
    spill_below_ = collection;
    if (*step) clock_stepped_ = true;
    spill_due_ = failing_hint_.load() || unspilled_.load() || intake_records_.load() > 0;
    ++asked_;
  }
  intake_cv_.NotifyAll();
  if (*step) WarnStep(**step);
  return collection;
}

void Backlog::Add(std::string request, const RecordMeta& meta) {
  {
    MutexLock lock(intake_mu_);
    Record r;
    r.seq = next_seq_++;
    r.meta = meta;
    r.data = std::move(request);
    r.made = clocks_.Monotonic();
    // The collection was stamped a moment ago: of the offsets before and
    // after a step seen just now, the one that puts its time at the boot
    // clock's now is the one it was stamped with.
    const int64_t boot = clocks_.BootNanos();
    const int64_t now_offset = WallBootOffset();
    const auto distance = [&](int64_t offset) {
      return std::llabs(static_cast<int64_t>(meta.time_unix_nano) - (boot + offset));
    };
    r.offset = distance(offset_before_) < distance(now_offset) ? offset_before_ : now_offset;
    // While the sender fails, every collection goes to disk at once: a
    // power cut during an outage then costs at most its first interval.
    if (failing_hint_.load()) spill_due_ = true;
    intake_bytes_ += r.data.size();
    ++intake_records_;
    intake_.push_back(std::move(r));
    ++asked_;
  }
  intake_cv_.NotifyAll();
}

void Backlog::Commit(uint64_t collection, uint32_t parts) {
  {
    MutexLock lock(intake_mu_);
    committed_collection_ = collection;
    committed_parts_ = std::max<uint32_t>(parts, 1);
    ++asked_;
  }
  intake_cv_.NotifyAll();
}

void Backlog::AwaitHandOver(std::vector<ExportReport>& reports) {
  MutexLock lock(intake_mu_);
  if (spill_due_) {
    // A wait on the writer, no I/O here; short, as the writer was woken by
    // the hand-over itself.
    const uint64_t asked = asked_;
    intake_cv_.Wait(lock, [&]() VORLAP_REQUIRES(intake_mu_) { return moved_ >= asked || stop_writer_; });
    spill_due_ = false;
  }
  reports.insert(reports.end(), std::make_move_iterator(writer_reports_.begin()),
                 std::make_move_iterator(writer_reports_.end()));
  writer_reports_.clear();
}

void Backlog::AwaitMoved() {
  MutexLock lock(intake_mu_);
  const uint64_t asked = asked_;
  intake_cv_.Wait(lock, [&]() VORLAP_REQUIRES(intake_mu_) { return moved_ >= asked || stop_writer_; });
}

bool Backlog::Settled() const {
  MutexLock lock(intake_mu_);
  return moved_ == asked_;
}

void Backlog::WriterLoop() {
  while (true) {
    std::deque<Record> records;
    uint64_t asked = 0, spill_below = 0, newest = 0;
    uint32_t parts = 1;
    bool stepped = false;
    {
      MutexLock lock(intake_mu_);
      intake_cv_.Wait(lock, [&]() VORLAP_REQUIRES(intake_mu_) { return moved_ != asked_ || stop_writer_; });
      if (moved_ == asked_) return;  // stopped, with nothing left to move
      records.swap(intake_);
      asked = asked_;
      spill_below = spill_below_;
      newest = committed_collection_;
      parts = committed_parts_;
      stepped = std::exchange(clock_stepped_, false);
    }
    // Compressed here, on the writer's thread and outside every lock: the
    // reader and the sender never wait on it.
    uint64_t handed_bytes = 0;
    for (Record& r : records) {
      handed_bytes += r.data.size();
      CompressHandedOver(r);
    }
    std::vector<ExportReport> reports;
    {
      MutexLock lock(mu_);
      MoveIn(records, handed_bytes, spill_below, newest, parts, reports);
    }
    // The sender learns of the records (and of a step of the clock: a
    // request in flight with the old times is sent again) before the reader
    // may return.
    if (moved_callback_) moved_callback_(stepped);
    {
      MutexLock lock(intake_mu_);
      moved_ = asked;
      writer_reports_.insert(writer_reports_.end(), std::make_move_iterator(reports.begin()),
                             std::make_move_iterator(reports.end()));
    }
    intake_cv_.NotifyAll();
  }
}

void Backlog::CompressHandedOver(Record& r) const {
  if (!gzip_records_ || r.compressed) return;
  Result<std::string> c = Compress(r.data, options_.compression_level);
  if (!c) return;  // kept raw: sent uncompressed, the transport compresses it
  r.data = std::move(*c);
  r.compressed = true;
}

void Backlog::MoveIn(std::deque<Record>& records, uint64_t handed_bytes, uint64_t spill_below, uint64_t newest,
                     uint32_t parts, std::vector<ExportReport>& reports) {
  const uint64_t making = records.empty() ? 0 : records.back().meta.collection;
  const size_t count = records.size();
  for (Record& r : records) {
    memory_bytes_ += r.data.size();
    waiting_bytes_ += r.meta.raw_size;
    ++open_collections_[r.meta.collection];
    memory_.push_back(std::move(r));
  }
  // Before they leave the intake's counts: a Begin reading both in between
  // still sees records waiting that are not on disk.
  if (count > 0) unspilled_.store(true);
  intake_bytes_ -= handed_bytes;
  intake_records_ -= count;
  if (newest > newest_collection_) {
    newest_collection_ = newest;
    parts_of_newest_ = parts;
  }
  if (failing_) {
    SpillStale(/*everything=*/true, reports);
  } else if (spill_below > spilled_below_) {
    SpillStale(/*everything=*/true, reports, spill_below);
  }
  spilled_below_ = std::max(spilled_below_, spill_below);
  EnforceMemoryCap(making);
  Publish();
}

void Backlog::StopWriter() {
  {
    MutexLock lock(intake_mu_);
    stop_writer_ = true;
  }
  intake_cv_.NotifyAll();
  if (writer_.joinable()) writer_.join();
}

}  // namespace vorlap::otel
