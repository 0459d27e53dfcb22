// Backlog: the export queue's one durable FIFO of collections, each kept
// whole as the requests it was encoded in (records).
//
// Compression: with gzip on the wire (`gzip_records`), every record is
// compressed once, as a joinable gzip member (GzipMember, zlib_codec.h), by
// the writer thread as it moves the record in, outside every lock; memory
// and disk hold those bytes, and a request of several records is their
// members joined, sent as it is. Without it, records stay raw in memory and
// are compressed (the same way) when they go to disk or must shrink in
// memory. Records that earlier versions wrote to disk (zlib framing) are
// read back and sent uncompressed.
//
// Where a record waits: in memory while the sender keeps up; in the segment
// log on disk (segment_log.h, compressed, synced before it counts) once it
// has waited one read interval, when the next collection is made, or at once
// while the sender is failing. Without a directory, or while it cannot be
// written (tried again with the next collection, a warning at most once a
// minute), records stay in memory, compressed. The log's records are indexed
// once (DiskEntry, beside the log's own positions); a record delivered while
// not at the log's front is marked done until the front reaches it.
//
// Caps: `max_memory_bytes` (the bytes memory actually holds, compressed or
// not), `max_disk_bytes` (the directory stays within it plus one segment),
// `max_age`. Beyond them whole collections go, the oldest first: never the
// collection being made (nor, between collections, the newest) and never one
// with a request on the wire, so a collection larger than the memory cap is
// kept and sent whole. Each drop is warned with the one cap that applied
// (or lost files), at most once a minute per cause.
//
// Taking: Take hands the sender the next request per the order (kOldestFirst:
// oldest first, consecutive records merged up to a size; kLiveFirst: the
// newest collection first, then the rest oldest first). A record larger than
// that size goes alone, in pieces (SplitExportRequest, uncompressed: the
// transport compresses each), in order, consecutive pieces merged up to the
// size as it grows; it is done once its last piece is. Points made before a
// step of the wall clock are shifted to the corrected time as they are
// taken.
//
// Hand-over: the reader's Begin/Add/Commit take only the small intake lock
// (intake_mu_): they number the collection and its records and queue them,
// which costs the reader no I/O and no compression. The backlog's own
// writer thread, woken by each hand-over, moves them into the backlog under
// the backlog's lock (mu_), applies the memory cap and writes to disk what
// the rules above send there. The reader then waits, outside every lock, in
// AwaitHandOver, only when this hand-over sent something to disk (a
// collection not delivered when the next was made, or anything while the
// sender fails), and only until the writer wrote it: the durability rule
// holds when Export returns; otherwise it returns at once.
//
// Thread-safety: every method is thread-safe. Locks: the sender's lock, then
// mu_ (disk work, and compression of records going to disk raw, happen
// under mu_, which only the sender, the writer and Stats take), then published_mu_ (what snapshots read);
// nothing is taken under intake_mu_ or published_mu_. No method calls out of the backlog but for the options'
// warn and info callbacks and the `moved` callback (without a lock held).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/base/rate_limiter.h"
#include "platform/otel/export_queue_types.h"
#include "platform/otel/otlp_encoding.h"
#include "platform/otel/segment_log.h"

namespace vorlap::otel {

// Records taken for one request.
struct Batch {
  std::vector<uint64_t> seqs;
  std::vector<RecordMeta> metas;
  // The records' requests, concatenated; with `gzip`, one gzip member
  // holding that (their members joined: JoinGzipMembers).
  std::string request;
  bool gzip = false;
  uint64_t raw_bytes = 0;   // the request's size uncompressed
  bool backlog = false;     // holds records older than the newest collection
  bool live = false;        // the newest collection, sent first (kLiveFirst)
  bool piece = false;       // pieces of one record (seqs has one entry; metas the pieces' points)
  size_t pieces = 0;        // for a piece: how many of the record's pieces, in order
  RecordMeta record;        // for a piece: the whole record's meta
  uint64_t wire_bytes = 0;  // the request on the uplink; 0 = not measured (no drain rate)
};

// What became of the records of a batch the collector answered.
struct BatchDone {
  uint64_t collections = 0;  // distinct collections in the batch
  uint64_t finished = 0;     // collections with nothing left waiting
  uint64_t points = 0;
  uint64_t records = 0;  // records done (a piece: 1 when it was the last)
};

class Backlog {
 public:
  using MonoTime = Clocks::MonoTime;

  // Opens the directory's backlog when one is set (see ExportQueue).
  // Starts the writer thread; `moved` runs on it (no lock held) each time
  // it moved handed-over records into the backlog (`clock_stepped`: Begin
  // saw a step of the wall clock since the last time).
  // `gzip_records`: the transport sends gzip and takes requests compressed
  // beforehand (MetricExporter::SendsGzip).
  Backlog(const ExportQueueOptions& options, bool gzip_records, std::function<void(bool clock_stepped)> moved);
  ~Backlog();

  // --- the reader's side: intake_mu_ only ---
  // Starts collection making: the number of the new collection. Asks the
  // writer to spill what waits (every collection not delivered by the time
  // the next is made). `step`: set to the wall clock's step when one was seen.
  uint64_t Begin(std::optional<int64_t>* step) VORLAP_EXCLUDES(mu_, intake_mu_);
  // Hands over one request of collection `meta.collection`.
  void Add(std::string request, const RecordMeta& meta) VORLAP_EXCLUDES(mu_, intake_mu_);
  // The collection made has `parts` records.
  void Commit(uint64_t collection, uint32_t parts) VORLAP_EXCLUDES(mu_, intake_mu_);
  // After Commit, outside every lock: when this collection's hand-over sent
  // records to disk, waits until the writer wrote them. Adds what the writer
  // reported since the last call (buffered outcomes).
  void AwaitHandOver(std::vector<ExportReport>& reports) VORLAP_EXCLUDES(mu_, intake_mu_);
  // Waits until the writer has moved everything handed over (a stop's
  // first step, so that the sender sees the final collection).
  void AwaitMoved() VORLAP_EXCLUDES(mu_, intake_mu_);
  // Tests: the writer has moved everything handed over.
  bool Settled() const VORLAP_EXCLUDES(intake_mu_);

  // --- the sender's side ---
  // The sender failed (or recovered): while failing, what is made goes to
  // disk at once; `error` is reported with buffered collections.
  void SetFailing(bool failing, const Error& error) VORLAP_EXCLUDES(mu_);
  // Housekeeping before each decision: the log's lost files, records due on
  // disk, expired records, pending drop warnings and counts. `step`: set to
  // the wall clock's step when one was seen.
  void Maintain(std::vector<ExportReport>& reports, std::optional<int64_t>* step) VORLAP_EXCLUDES(mu_);
  // The next request, at most `max_bytes` but for a single record (which
  // then goes in pieces); nullopt when nothing (or, without
  // `backlog_allowed`, no live collection) waits. Its records are in flight
  // until Done or Failed.
  std::optional<Batch> Take(bool backlog_allowed, size_t max_bytes) VORLAP_EXCLUDES(mu_);
  // The batch was delivered or refused for good: its records are done.
  BatchDone Done(const Batch& batch) VORLAP_EXCLUDES(mu_);
  // The batch failed and will be tried again: everything waiting goes to
  // disk; `said_failing` tells whether the outage notice named the failure.
  void Failed(const Batch& batch, std::vector<ExportReport>& reports) VORLAP_EXCLUDES(mu_);
  // After a batch: says once when everything buffered was delivered.
  void AfterBatch(uint64_t delivered_so_far) VORLAP_EXCLUDES(mu_);
  // Writes what memory holds to the directory where it can, reports pending
  // drops, closes the log (the backlog stays in the directory).
  // Stops the writer first (it moves what was handed over).
  void Close(std::vector<ExportReport>& reports) VORLAP_EXCLUDES(mu_, intake_mu_);
  // Marks the batch's live records as part of the backlog (kLiveFirst).
  void JoinBacklog(const Batch& batch) VORLAP_EXCLUDES(mu_);

  // Records wait in the backlog (not those still being handed over).
  bool HasWork() const VORLAP_EXCLUDES(mu_);
  bool HasBacklog() const VORLAP_EXCLUDES(mu_);
  // When the oldest record held only in memory is due on disk.
  std::optional<MonoTime> NextSpill() const VORLAP_EXCLUDES(mu_);
  uint32_t parts_of_newest() const VORLAP_EXCLUDES(mu_);
  // Collections, bytes and oldest wait of the snapshot; the clock step. As
  // the backlog last published them (and what is being handed over):
  // takes neither mu_ nor any lock held across I/O.
  void Fill(QueueSnapshot& s, std::optional<std::pair<int64_t, int64_t>>& clock_step) const
      VORLAP_EXCLUDES(mu_, intake_mu_);
  void FillStats(ExportQueueStats& s) const VORLAP_EXCLUDES(mu_);

 private:
  // A record of this run held in memory: one request of one collection.
  struct Record {
    uint64_t seq = 0;  // order of making, unique in the run
    RecordMeta meta;
    std::string data;         // the request, raw or compressed
    bool compressed = false;  // data is compressed (GzipMember)
    bool on_disk = false;     // also in the segment log
    bool sent_live = false;   // tried as the live collection (kLiveFirst); now part of the backlog
    MonoTime made;            // when queued
    int64_t offset = 0;       // wall minus boot clock when queued, ns
  };
  // The index of the segment log's records, in the log's order (seq
  // ascending).
  struct DiskEntry {
    uint64_t seq = 0;
    RecordMeta meta;
    std::optional<MonoTime> made;   // nullopt: found at start-up (an earlier run)
    std::optional<int64_t> offset;  // likewise
  };
  enum class DropCause { kDiskSize, kMemorySize, kAge, kLost };
  struct PendingDrops {
    uint64_t collections = 0, points = 0;
  };
  // The record being sent in pieces: the pieces not yet delivered, in order.
  struct Pieces {
    uint64_t seq = 0;
    std::deque<EncodedRequest> rest;
  };

  void OpenDisk() VORLAP_REQUIRES(mu_);
  // The step of the wall clock since the last check, when over the
  // threshold (then noted for snapshots); the caller warns.
  std::optional<int64_t> CheckClockStep() VORLAP_REQUIRES(intake_mu_);
  void WarnStep(int64_t step) const;
  // The writer thread: moves handed-over records into the backlog.
  void WriterLoop();
  void StopWriter() VORLAP_EXCLUDES(mu_, intake_mu_);
  // Compresses a record handed over when records are kept compressed;
  // no lock (the writer's own records).
  void CompressHandedOver(Record& r) const;
  // Under mu_: takes in `records` (`handed_bytes` as they were handed over); spills collections below `spill_below`
  // (and everything while failing); applies the memory cap. Returns whether
  // it wrote to disk.
  void MoveIn(std::deque<Record>& records, uint64_t handed_bytes, uint64_t spill_below, uint64_t newest, uint32_t parts,
              std::vector<ExportReport>& reports) VORLAP_REQUIRES(mu_);
  // Publishes what Fill and the reader's Begin read without mu_.
  void Publish() VORLAP_REQUIRES(mu_);
  int64_t WallBootOffset() const;
  // Writes memory records to disk: those that waited an interval, or all
  // (`below`: of a collection lower than that).
  void SpillStale(bool everything, std::vector<ExportReport>& reports, uint64_t below = UINT64_MAX)
      VORLAP_REQUIRES(mu_);
  bool WriteToDisk(Record& r) VORLAP_REQUIRES(mu_);
  void KeepInMemoryCompressed(Record& r) VORLAP_REQUIRES(mu_);
  // Removes every copy of a delivered (or refused) record.
  void RemoveDone(uint64_t seq, const RecordMeta& meta) VORLAP_REQUIRES(mu_);
  void PopDoneDiskFront() VORLAP_REQUIRES(mu_);
  // Drops what memory holds beyond its cap: copies of records on disk, then
  // whole collections, the oldest first, never `making` (0: none, then never
  // the newest).
  void EnforceMemoryCap(uint64_t making) VORLAP_REQUIRES(mu_);
  void DropExpired() VORLAP_REQUIRES(mu_);
  void DropDiskFront(DropCause cause) VORLAP_REQUIRES(mu_);
  // The segment log let go of its oldest record: drop the index entry and
  // count what is gone for good.
  void ForgetDiskFront(DropCause cause, bool warn = true) VORLAP_REQUIRES(mu_);
  // Brings the index in line after the log lost its files (`unindexed`:
  // records just appended and not yet indexed).
  void SyncLost(size_t unindexed) VORLAP_REQUIRES(mu_);
  void Finish(const RecordMeta& meta) VORLAP_REQUIRES(mu_);
  // Counts a drop; `warn`: also in the next drop warning (false when the
  // loss was reported already).
  void CountDrop(DropCause cause, const RecordMeta& meta, bool warn = true) VORLAP_REQUIRES(mu_);
  void ReportDrops(bool force) VORLAP_REQUIRES(mu_);
  // The drop warning's cause: the one cap that applied, with its value.
  std::string CauseText(DropCause cause) const;
  void WarnPosition(const Error& err) VORLAP_REQUIRES(mu_);
  Record* FindMemory(uint64_t seq) VORLAP_REQUIRES(mu_);
  std::deque<Record>::iterator FindMemoryAt(uint64_t seq) VORLAP_REQUIRES(mu_);
  bool OnDisk(uint64_t seq) const VORLAP_REQUIRES(mu_);
  bool InFlight(uint64_t seq) const VORLAP_REQUIRES(mu_);
  bool LiveCopy(const Record& r) const VORLAP_REQUIRES(mu_);
  bool HasWorkLocked() const VORLAP_REQUIRES(mu_);
  bool HasBacklogLocked() const VORLAP_REQUIRES(mu_);
  // "buffer: exports are failing; ..." naming the directory when the records went there.
  std::string FailingNotice(bool on_disk) const;
  std::optional<std::chrono::nanoseconds> AgeOfDiskEntry(size_t i) const VORLAP_REQUIRES(mu_);

  const ExportQueueOptions& options_;
  const Clocks& clocks_;
  const bool gzip_records_;

  mutable Mutex mu_;
  std::deque<Record> memory_ VORLAP_GUARDED_BY(mu_);  // by seq
  uint64_t memory_bytes_ VORLAP_GUARDED_BY(mu_) = 0;
  uint64_t waiting_bytes_ VORLAP_GUARDED_BY(mu_) = 0;  // raw size of every record waiting
  std::unique_ptr<SegmentLog> disk_ VORLAP_GUARDED_BY(mu_) VORLAP_PT_GUARDED_BY(mu_);
  std::deque<DiskEntry> disk_entries_ VORLAP_GUARDED_BY(mu_);
  std::set<uint64_t> done_on_disk_ VORLAP_GUARDED_BY(mu_);                // delivered while not at the disk's front
  std::map<uint64_t, uint32_t> open_collections_ VORLAP_GUARDED_BY(mu_);  // collection -> records waiting
  // Collections of which some requests are delivered and some still wait:
  // the memory cap keeps them whole (dropping the rest would cut them).
  std::set<uint64_t> started_ VORLAP_GUARDED_BY(mu_);
  // After a write failure the directory is tried again only once a newer
  // collection than this was made (one try per collection).
  uint64_t disk_blocked_before_ VORLAP_GUARDED_BY(mu_) = 0;
  bool disk_failing_ VORLAP_GUARDED_BY(mu_) = false;  // the last write failed; an info line follows the next success
  RateLimiter disk_warnings_ VORLAP_GUARDED_BY(mu_);      // the directory cannot be written
  RateLimiter position_warnings_ VORLAP_GUARDED_BY(mu_);  // the delivered position cannot be saved
  // Numbering: taken by the reader, raised past an earlier run's by OpenDisk.
  std::atomic<uint64_t> next_seq_{1};
  std::atomic<uint64_t> next_collection_{1};
  // The newest committed collection, as the writer moved it in.
  uint64_t newest_collection_ VORLAP_GUARDED_BY(mu_) = 0;
  uint32_t parts_of_newest_ VORLAP_GUARDED_BY(mu_) = 1;
  uint64_t spilled_below_ VORLAP_GUARDED_BY(mu_) = 0;  // Begin's spill done up to this collection
  uint64_t last_buffered_collection_ VORLAP_GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> in_flight_ VORLAP_GUARDED_BY(mu_);  // seqs of the request being sent
  std::optional<Pieces> pieces_ VORLAP_GUARDED_BY(mu_);
  // The sender's state as it told it.
  bool failing_ VORLAP_GUARDED_BY(mu_) = false;
  Error last_error_ VORLAP_GUARDED_BY(mu_);
  // Notices.
  bool buffering_ VORLAP_GUARDED_BY(mu_) = false;     // the outage notice was given
  bool said_failing_ VORLAP_GUARDED_BY(mu_) = false;  // it said that exports fail (not only that delivery is behind)
  std::map<DropCause, PendingDrops> pending_drops_ VORLAP_GUARDED_BY(mu_);
  std::map<DropCause, RateLimiter> drop_warnings_ VORLAP_GUARDED_BY(mu_);
  uint64_t last_dropped_collection_ VORLAP_GUARDED_BY(mu_) = 0;
  uint64_t unreported_drops_ VORLAP_GUARDED_BY(mu_) = 0;
  // Of unreported_drops_, indexed by DropCause.
  std::array<uint64_t, 4> unreported_by_cause_ VORLAP_GUARDED_BY(mu_){};
  uint64_t dropped_collections_ VORLAP_GUARDED_BY(mu_) = 0;  // since start
  uint64_t dropped_points_ VORLAP_GUARDED_BY(mu_) = 0;

  // --- the hand-over ---
  mutable Mutex intake_mu_;
  CondVar intake_cv_;  // a hand-over to move, or one moved
  std::deque<Record> intake_ VORLAP_GUARDED_BY(intake_mu_);  // handed over, not yet in the backlog
  uint64_t committed_collection_ VORLAP_GUARDED_BY(intake_mu_) = 0;
  uint32_t committed_parts_ VORLAP_GUARDED_BY(intake_mu_) = 1;
  uint64_t spill_below_ VORLAP_GUARDED_BY(intake_mu_) = 0;  // Begin: collections below go to disk
  uint64_t asked_ VORLAP_GUARDED_BY(intake_mu_) = 0;        // hand-overs made
  uint64_t moved_ VORLAP_GUARDED_BY(intake_mu_) = 0;        // of them, moved in by the writer
  bool spill_due_ VORLAP_GUARDED_BY(intake_mu_) = false;    // this collection's hand-over sends records to disk
  bool stop_writer_ VORLAP_GUARDED_BY(intake_mu_) = false;
  std::vector<ExportReport> writer_reports_ VORLAP_GUARDED_BY(intake_mu_);  // for the reader
  // Clock steps.
  int64_t last_offset_ VORLAP_GUARDED_BY(intake_mu_) = 0;
  int64_t offset_before_ VORLAP_GUARDED_BY(intake_mu_) = 0;  // last_offset_ before the current collection's check
  std::optional<std::pair<int64_t, int64_t>> clock_step_ VORLAP_GUARDED_BY(intake_mu_);
  // Read without a lock: records and bytes handed over and not yet moved in
  // (added under intake_mu_, taken off under mu_ as they move); what the
  // reader needs to tell whether its hand-over sends something to disk.
  std::atomic<uint64_t> intake_records_{0};
  std::atomic<uint64_t> intake_bytes_{0};
  std::atomic<bool> failing_hint_{false};  // failing_
  std::atomic<bool> unspilled_{false};     // memory holds a record not on disk
  bool clock_stepped_ VORLAP_GUARDED_BY(intake_mu_) = false;  // seen by Begin, not yet told
  std::function<void(bool)> moved_callback_;
  // What snapshots read, published under mu_ by Publish; published_mu_ is
  // taken last, with nothing taken under it.
  struct Published {
    uint64_t collections = 0;
    uint64_t bytes = 0;                   // raw bytes waiting
    std::optional<MonoTime> memory_made;  // the oldest record in memory
    std::optional<MonoTime> disk_made;    // the oldest on disk, made in this run
    std::optional<int64_t> disk_time;     // or found at start-up: its collection time
  };
  mutable Mutex published_mu_;
  Published published_ VORLAP_GUARDED_BY(published_mu_);
  std::jthread writer_;  // last: started when everything else is
};

}  // namespace vorlap::otel
