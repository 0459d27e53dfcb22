// SegmentLog: the on-disk part of the export buffer. An append-only log of
// records in one directory, split into segment files of bounded size, with
// the position up to which records are done (delivered or dropped) persisted
// beside them.
//
// Files: "<16 decimal digits>.seg" segments, numbered in write order, and
// "position" (segment number, offset, CRC-32C). A record on disk is a frame:
// magic "VLB1", payload length (u32 LE), CRC-32C of length and payload
// (u32 LE), then the payload: the record's meta (collection time u64,
// collection number u64, points u32, raw size u32, all LE) and its data.
// Append writes a frame with one write and syncs it (and the directory when
// it made a new file) before it returns.
//
// Open reads every segment once: a frame whose checksum or length does not
// hold (junk appended, a record torn by a power cut) is reported through
// `warn` with the file and offset and skipped; reading resumes at the next
// intact frame, so every intact record before and after it is kept. Appends
// never go to a segment that existed at Open: a new run starts a new segment.
// A segment is deleted once all its records are done; when no record is
// left, the segments and the position file are removed, so only the lock
// file is left after a backlog has drained. Nothing is deleted at
// destruction.
//
// The directory (buffer_directory.h) is opened once: handed in by the owner
// (opened and locked at start-up), or opened by Open when it exists, or made
// by the first Append. Every file is reached relative to that handle, never
// through the path again; a directory deleted while the log runs is made
// again by the next Append the same careful way. When the path no longer
// names the directory held, one warning says so and the log goes on with
// the directory it holds. The lock file is left alone.
//
// Only regular files named as above are used: they are opened without
// following links, and a FIFO or device never blocks an open. Any other entry
// of the directory (a link, a directory, a FIFO, a file of another name) is
// named in one warning at Open and left alone; it never keeps the log from
// working.
//
// Records whose files vanish while they wait (the directory or a segment was
// deleted) are lost: Append and TakeLost notice it, warn once with the counts
// ("... were lost: their files in <dir> were deleted while they waited"), and
// TakeLost hands the counts to the owner for its own totals.
//
// Ownership: owns its file descriptors. Not thread-safe: one owner calls it
// (the export queue's Backlog, under its lock).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/otel/buffer_directory.h"

namespace vorlap::otel {

// What the buffer knows of a record without reading its data.
struct RecordMeta {
  uint64_t time_unix_nano = 0;  // collection time of its points
  uint64_t collection = 0;      // number of its collection (several records may share one)
  uint32_t points = 0;          // data points in the record
  uint32_t raw_size = 0;        // size of the data before compression
};

struct SegmentLogOptions {
  std::string directory;
  // A new segment is started when the next frame would make the current one
  // larger than this (a single larger frame gets a segment of its own).
  uint64_t max_segment_bytes = 8 << 20;
  // Receives each warning (damaged records, unreadable files). Required.
  std::function<void(std::string_view)> warn;
  // The directory, opened (and locked) by the owner: not owned, must outlive
  // the log. Null: the log opens `directory` itself.
  BufferDirectory* opened = nullptr;
  // Tests: runs before each append and each save of the position; optional.
  std::function<void()> before_write = nullptr;
};

// Totals of the records a drop removed.
struct DropCount {
  uint64_t records = 0;
  uint64_t collections = 0;
  uint64_t points = 0;
};

class SegmentLog {
 public:
  // Reads the directory (a missing one is an empty log). Error: the
  // directory exists but cannot be listed, or a segment cannot be opened.
  static Result<std::unique_ptr<SegmentLog>> Open(SegmentLogOptions options);
  ~SegmentLog();
  SegmentLog(const SegmentLog&) = delete;
  SegmentLog& operator=(const SegmentLog&) = delete;

  // Appends one record and syncs it to disk. Error: the directory cannot be
  // made, the write or sync failed (nothing partial is left behind where the
  // file can be truncated back), or the directory vanished.
  Error Append(const RecordMeta& meta, std::string_view data);

  bool empty() const { return entries_.empty(); }
  size_t records() const { return entries_.size(); }
  // Bytes of the segment files.
  uint64_t disk_bytes() const { return disk_bytes_; }
  size_t segments() const { return segments_.size(); }
  // The highest collection number seen (on disk at Open or appended since).
  uint64_t max_collection() const { return max_collection_; }
  // The oldest record not yet done; nullptr when empty.
  const RecordMeta* Front() const { return entries_.empty() ? nullptr : &entries_.front().meta; }

  // The data of the oldest record. Error (with the file and offset): it can
  // no longer be read or no longer matches its checksum; the caller then
  // drops it with PopFront.
  Result<std::string> ReadFront();
  // The same for the record `index` places behind the oldest.
  Result<std::string> Read(size_t index);
  // The meta of that record; nullptr past the end.
  const RecordMeta* At(size_t index) const { return index < entries_.size() ? &entries_[index].meta : nullptr; }

  // Marks the oldest record as done and persists the new position; deletes
  // segments whose records are all done. Error: the position could not be
  // written (the record is done in memory all the same; after a restart it
  // would be sent again).
  Error PopFront();

  // Drops every record of the oldest segment and deletes it (the size cap).
  DropCount DropOldestSegment();

  // Checks whether the records' files are still there (the directory or a
  // segment may have been deleted) and returns what was lost since the last
  // call, warnings already given; zero counts when nothing was.
  DropCount TakeLost();

 private:
  struct Entry {
    uint64_t segment;
    uint64_t offset;
    uint32_t length;  // payload length
    RecordMeta meta;
  };

  explicit SegmentLog(SegmentLogOptions options);
  std::string SegmentPath(uint64_t segment) const;
  static std::string SegmentName(uint64_t segment);
  int DirFd() const;
  Error SyncDirectory();
  // The directory to write in: opened (made) now when none is held yet, made
  // again when the one held was deleted.
  Error UsableDirectory();
  void ScanSegment(uint64_t segment, const std::string& bytes, uint64_t from_offset);
  Error StartSegment();
  Error WritePosition(uint64_t segment, uint64_t offset);
  void DeleteSegment(uint64_t segment);
  void RemoveAll();
  void CloseWriter();
  // Drops every record when the directory or one of the segments vanished.
  void CheckLost();

  SegmentLogOptions options_;
  std::unique_ptr<BufferDirectory> own_dir_;  // when not handed in
  BufferDirectory* dir_ = nullptr;             // null until the directory exists
  bool moved_warned_ = false;
  std::deque<Entry> entries_;
  std::map<uint64_t, uint64_t> segments_;  // segment number -> file size
  uint64_t disk_bytes_ = 0;
  uint64_t max_collection_ = 0;
  uint64_t next_segment_ = 1;
  int write_fd_ = -1;
  uint64_t write_segment_ = 0;
  int read_fd_ = -1;
  uint64_t read_segment_ = 0;
  int position_fd_ = -1;
  DropCount lost_;  // lost since the last TakeLost
};

// Frame layout, for tests that damage files on purpose.
inline constexpr size_t kFrameHeaderBytes = 12;
inline constexpr size_t kRecordMetaBytes = 24;

}  // namespace vorlap::otel
