/*
 * Keeps a queue of records in numbered files, so that what waits to be sent survives a restart.
 * Append adds a checksummed frame at the end and syncs it; Read and ReadFront return a waiting
 * record without removing it, and PopFront, called once the caller is done with it, moves the
 * front on and saves the new position. Open rebuilds the queue from the files and that position.
 * entries_ (waiting records, oldest first), segments_ (bytes per file) and disk_bytes_ (their sum)
 * must change together. No lock is taken, so calls on one log must not overlap.
 */
#include "platform/otel/segment_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/base/crc32c.h"
#include "platform/base/errno_text.h"
#include "platform/base/file.h"
#include "platform/otel/buffer_directory.h"

namespace vorlap::otel {
namespace {

constexpr char kMagic[4] = {'V', 'L', 'B', '1'};
constexpr char kPositionFile[] = "position";
// Segment number (8 bytes), offset (8) and the CRC-32C of those 16 bytes (4).
constexpr size_t kPositionBytes = 20;
// No record is larger: a length beyond it is damage, not data.
constexpr uint32_t kMaxPayload = 64u << 20;

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The cast to unsigned char matters where char is signed: a byte such as 0xF0 would otherwise be
// sign-extended and set all the higher bits.
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

RecordMeta DecodeMeta(const char* p) {
  RecordMeta m;
  m.time_unix_nano = GetU64(p);
  m.collection = GetU64(p + 8);
  m.points = GetU32(p + 16);
  m.raw_size = GetU32(p + 20);
  return m;
}

// Whether a whole, intact frame starts at `offset`; its payload length in
// `length`.
bool FrameAt(std::string_view bytes, size_t offset, uint32_t* length) {
  // `offset` must not exceed bytes.size(), or this subtraction would wrap.
  if (bytes.size() - offset < kFrameHeaderBytes) return false;
  const char* p = bytes.data() + offset;
  if (std::memcmp(p, kMagic, 4) != 0) return false;
  const uint32_t len = GetU32(p + 4);
  // The lower bound lets DecodeMeta read the meta without a check of its own. The upper one is
  // written as a subtraction, not as offset + len, and cannot wrap since the header is known to
  // fit.
  if (len < kRecordMetaBytes || len > kMaxPayload || len > bytes.size() - offset - kFrameHeaderBytes) return false;
  // The checksum covers the length field and the payload but not the magic or itself, so a damaged
  // length is caught too.
  const uint32_t crc = Crc32cExtend(Crc32c(std::string_view(p + 4, 4)), std::string_view(p + kFrameHeaderBytes, len));
  if (crc != GetU32(p + 8)) return false;
  *length = len;
  return true;
}

// Opens an entry of the buffer directory for reading, only if it is a
// regular file: links are not followed and a FIFO or device never blocks the
// open. Error: it cannot be opened or is not a regular file.
Result<int> OpenForReading(int dir_fd, const std::string& name, const std::string& path) {
  Result<UniqueFd> opened = OpenRegular(dir_fd, name, O_RDONLY);
  if (!opened) return Error(fmt::format("open {}: {}", path, opened.error()));
  return opened->Release();
}

// The whole file; Error: it cannot be opened or read, or is not a regular
// file.
Result<std::string> ReadFile(int dir_fd, const std::string& name, const std::string& path) {
  Result<int> opened = OpenForReading(dir_fd, name, path);
  if (!opened) return opened.error();
  const int fd = *opened;
  std::string out;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error(fmt::format("read {}: {}", path, ErrnoText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The kind of a directory entry that is not a regular file, for warnings.
std::string_view KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "not a regular file";
}

// The segment number a name stands for ("<16 digits>.seg"), if it is one.
std::optional<uint64_t> SegmentNumber(std::string_view name) {
  if (name.size() != 20 || !name.ends_with(".seg")) return std::nullopt;
  if (!std::all_of(name.begin(), name.begin() + 16, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // At most 10^16 - 1, so stoull cannot overflow; leading zeros are read as decimal,
  // "0000000000000042.seg" being segment 42.
  return std::stoull(std::string(name.substr(0, 16)));
}

}  // namespace

SegmentLog::SegmentLog(SegmentLogOptions options) : options_(std::move(options)) {}

SegmentLog::~SegmentLog() {
  CloseWriter();
  if (read_fd_ >= 0) ::close(read_fd_);
  if (position_fd_ >= 0) ::close(position_fd_);
}

// Used for messages here; the files themselves are opened by name relative to DirFd(), so a path
// that later leads elsewhere does not redirect them.
std::string SegmentLog::SegmentPath(uint64_t segment) const {
  return fmt::format("{}/{}", options_.directory, SegmentName(segment));
}

std::string SegmentLog::SegmentName(uint64_t segment) { return fmt::format("{:016}.seg", segment); }

// With no directory yet this is -1, which makes the *at calls fail with EBADF instead of falling
// back to the working directory.
int SegmentLog::DirFd() const { return dir_ != nullptr ? dir_->fd() : -1; }

Error SegmentLog::SyncDirectory() {
  if (::fsync(DirFd()) != 0) return Error(fmt::format("sync {}: {}", options_.directory, ErrnoText(errno)));
  return {};
}

Error SegmentLog::UsableDirectory() {
  if (dir_ == nullptr) {
    // First made now: the path (with the links an operator configured) is
    // followed this once.
    Result<std::unique_ptr<BufferDirectory>> opened = BufferDirectory::Open(options_.directory, /*make=*/true);
    if (!opened) return opened.error();
    own_dir_ = std::move(*opened);
    dir_ = own_dir_.get();
    return {};
  }
  if (dir_->Check() == BufferDirectory::State::kDeleted) return dir_->Remake();
  return {};
}

Result<std::unique_ptr<SegmentLog>> SegmentLog::Open(SegmentLogOptions options) {
  std::unique_ptr<SegmentLog> log(new SegmentLog(std::move(options)));
  const std::string& dir = log->options_.directory;
  // Borrowed when the caller passed one in, so it must stay valid while the log uses it; own_dir_
  // holds one opened here.
  log->dir_ = log->options_.opened;
  if (log->dir_ == nullptr) {
    Result<std::unique_ptr<BufferDirectory>> opened = BufferDirectory::Open(dir, /*make=*/false);
    if (!opened) {
      if (BufferDirectory::IsMissing(opened.error())) return log;  // made by the first Append
      return opened.error();
    }
    log->own_dir_ = std::move(*opened);
    log->dir_ = log->own_dir_.get();
  }
  // A descriptor of its own for the listing: a duplicate would share (and
  // move) the held one's position.
  const int list_fd = ::openat(log->DirFd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (d == nullptr) {
    const int err = errno;
    if (list_fd >= 0) ::close(list_fd);
    return Error(fmt::format("open buffer directory {}: {}", dir, ErrnoText(err)));
  }
  // Only regular files with the names this log writes are used; anything
  // else (a link, a directory, a FIFO, a file of another name) is named in
  // one warning and left alone. Segment numbers go past every segment name
  // seen, used or not, so a new segment never collides with one.
  std::set<uint64_t> found;
  std::vector<std::string> foreign;
  bool position_usable = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::optional<uint64_t> segment = SegmentNumber(name);
    if (segment) log->next_segment_ = std::max(log->next_segment_, *segment + 1);
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) foreign.push_back(fmt::format("{} ({})", name, ErrnoText(errno)));
      continue;
    }
    if (name == kBufferLockFile) continue;
    if (!segment && name != kPositionFile) {
      foreign.push_back(fmt::format("{} ({})", name, S_ISREG(st.st_mode) ? "not a buffer file" : KindOf(st.st_mode)));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      foreign.push_back(fmt::format("{} ({})", name, KindOf(st.st_mode)));
      continue;
    }
    if (segment) {
      found.insert(*segment);
    } else {
      position_usable = true;
    }
  }
  ::closedir(d);
  if (!foreign.empty()) {
    std::string list;
    for (const std::string& f : foreign) list += (list.empty() ? "" : ", ") + f;
    log->options_.warn(fmt::format("buffer: {} holds entries the service did not write, left alone: {}", dir, list));
  }

  // Where the previous run stopped: everything before it is done.
  uint64_t done_segment = 0;
  uint64_t done_offset = 0;
  if (Result<std::string> pos = position_usable ? ReadFile(log->DirFd(), kPositionFile, dir + "/" + kPositionFile) : Error("none"); pos.ok()) {
    // A position of the wrong size or checksum leaves both numbers at 0, so that no segment counts
    // as done and each is scanned from its start.
    if (pos->size() == kPositionBytes && Crc32c(std::string_view(pos->data(), 16)) == GetU32(pos->data() + 16)) {
      done_segment = GetU64(pos->data());
      done_offset = GetU64(pos->data() + 8);
    } else if (!found.empty()) {
      log->options_.warn(
          fmt::format("buffer: {}/{} is damaged; the buffered records are all sent again", dir, kPositionFile));
    }
  }

  // The set yields ascending numbers, so entries_ ends up oldest first, as PopFront and
  // DropOldestSegment rely on. With position (5, 300), segment 4 is deleted, 5 is queued from
  // offset 300 and 6 from its start.
  for (uint64_t segment : found) {
    if (segment < done_segment) {
      log->DeleteSegment(segment);
      continue;
    }
    Result<std::string> bytes = ReadFile(log->DirFd(), SegmentName(segment), log->SegmentPath(segment));
    if (!bytes) {
      // Replaced or made unreadable since it was listed: left alone.
      log->options_.warn(fmt::format("buffer: {}; the segment is left alone", bytes.error().message()));
      // Not entered in segments_, so this log neither counts nor deletes it.
      continue;
    }
    log->segments_[segment] = bytes->size();
    log->disk_bytes_ += bytes->size();
    log->ScanSegment(segment, *bytes, segment == done_segment ? done_offset : 0);
  }
  // Segments with nothing left to send (all done, or nothing intact).
  for (auto it = log->segments_.begin(); it != log->segments_.end();) {
    const uint64_t segment = it->first;
    ++it;
    const bool used = std::any_of(log->entries_.begin(), log->entries_.end(),
                                  [segment](const Entry& e) { return e.segment == segment; });
    if (!used) log->DeleteSegment(segment);
  }
  // This also removes a leftover position file. Were it kept, numbering in an emptied directory
  // would start low again and a later Open would delete the new segments as already done.
  if (log->entries_.empty()) log->RemoveAll();
  return log;
}

// Walks the frames from the start of the file even when from_offset is larger, queueing those at
// or past it; damage is stepped over by searching for the next magic that begins an intact frame.
void SegmentLog::ScanSegment(uint64_t segment, const std::string& bytes, uint64_t from_offset) {
  const std::string path = SegmentPath(segment);
  size_t offset = 0;
  while (offset < bytes.size()) {
    uint32_t len = 0;
    if (FrameAt(bytes, offset, &len)) {
      if (offset >= from_offset) {
        const RecordMeta meta = DecodeMeta(bytes.data() + offset + kFrameHeaderBytes);
        entries_.push_back(Entry{segment, offset, len, meta});
        max_collection_ = std::max(max_collection_, meta.collection);
      }
      offset += kFrameHeaderBytes + len;
      continue;
    }
    // Damage: find the next intact frame, if any.
    size_t next = offset + 1;
    while (true) {
      const void* hit = ::memmem(bytes.data() + next, bytes.size() - next, kMagic, sizeof kMagic);
      if (hit == nullptr) {
        next = bytes.size();
        break;
      }
      next = static_cast<const char*>(hit) - bytes.data();
      uint32_t ignored = 0;
      // The magic may also turn up inside a payload, hence the full check. Example: a damaged
      // frame at 100 with a stray magic at 130 and an intact frame at 180 gives next = 180 and 80
      // skipped bytes.
      if (FrameAt(bytes, next, &ignored)) break;
      ++next;
    }
    // Damage that ends before the saved position concerns records already done and gets no
    // warning.
    if (next >= from_offset) {
      options_.warn(fmt::format("buffer: skipping {} damaged bytes in {} at offset {}{}", next - offset, path, offset,
                                next == bytes.size() ? " (torn or junk tail)" : ""));
    }
    offset = next;
  }
}

Error SegmentLog::StartSegment() {
  CloseWriter();
  if (Error err = UsableDirectory()) return err;
  // A name taken by something else (put there while the service ran) is
  // passed over; O_EXCL never follows a link.
  uint64_t segment = next_segment_;
  std::string path = SegmentPath(segment);
  int fd = -1;
  for (int tries = 0; tries < 16; ++tries) {
    fd = ::openat(DirFd(), SegmentName(segment).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                  0600);
    if (fd >= 0 || errno != EEXIST) break;
    // If 7 is taken, 8 is tried and 7 is not tried again; after success with 8, next_segment_
    // becomes 9.
    next_segment_ = ++segment;
    path = SegmentPath(segment);
  }
  if (fd < 0) return Error(fmt::format("create {}: {}", path, ErrnoText(errno)));
  // The new name must be durable before a record goes in, which syncing the file alone does not
  // promise. If this fails the file is removed and the number stays free for the next try.
  if (Error err = SyncDirectory()) {
    ::close(fd);
    ::unlinkat(DirFd(), SegmentName(segment).c_str(), 0);
    return err;
  }
  ++next_segment_;
  write_fd_ = fd;
  write_segment_ = segment;
  segments_[segment] = 0;
  return {};
}

// Finds out whether waiting files were deleted from outside, and if so forgets all records and
// adds them to lost_ for TakeLost. Append runs it before writing, so that a record does not go
// into a file found to be gone.
void SegmentLog::CheckLost() {
  if (dir_ == nullptr) return;
  const BufferDirectory::State state = dir_->Check();
  // One warning per move: the flag is cleared once the path leads to the same directory again.
  if (state == BufferDirectory::State::kMoved && !moved_warned_) {
    moved_warned_ = true;
    options_.warn(
        fmt::format("buffer: {} no longer names the buffer directory the service opened; it goes on using that "
                    "directory and never writes through the path",
                    options_.directory));
  } else if (state == BufferDirectory::State::kSame) {
    moved_warned_ = false;
  }
  if (segments_.empty()) return;
  bool gone = state == BufferDirectory::State::kDeleted;
  struct stat st {};
  // The open descriptor still works after its file was deleted; a link count of 0 shows that no
  // name is left.
  if (!gone && write_fd_ >= 0 && ::fstat(write_fd_, &st) == 0 && st.st_nlink == 0) {
    gone = true;
  }
  if (!gone) {
    for (const auto& [segment, size] : segments_) {
      // One missing segment is enough. Other errors, such as a denied permission, do not prove a
      // deletion and are passed over.
      if (::fstatat(DirFd(), SegmentName(segment).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        gone = true;
        break;
      }
    }
  }
  if (!gone) return;
  // Every record on disk goes with it: what is left of the directory is not
  // trusted (a segment of the same name could be a new one).
  DropCount count;
  uint64_t last_collection = 0;
  for (const Entry& e : entries_) {
    ++count.records;
    count.points += e.meta.points;
    // Counts runs of equal numbers: collections 7, 7, 8 give 3 records and 2 collections. The test
    // for 0 makes the first record count even if its collection number is 0.
    if (count.collections == 0 || e.meta.collection != last_collection) ++count.collections;
    last_collection = e.meta.collection;
  }
  entries_.clear();
  CloseWriter();
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = -1;
  if (position_fd_ >= 0) ::close(position_fd_);
  position_fd_ = -1;
  segments_.clear();
  disk_bytes_ = 0;
  lost_.records += count.records;
  lost_.collections += count.collections;
  lost_.points += count.points;
  if (count.records > 0) {
    options_.warn(fmt::format(
        "buffer: {} collections ({} data points) were lost: their files in {} were deleted while they waited",
        count.collections, count.points, options_.directory));
  }
}

DropCount SegmentLog::TakeLost() {
  CheckLost();
  return std::exchange(lost_, DropCount{});
}

// On success the record is synced to disk before it is queued; on failure it is not queued, and
// the caller still has the data.
Error SegmentLog::Append(const RecordMeta& meta, std::string_view data) {
  if (options_.before_write) options_.before_write();
  CheckLost();
  std::string frame;
  frame.reserve(kFrameHeaderBytes + kRecordMetaBytes + data.size());
  frame.append(kMagic, sizeof kMagic);
  PutU32(frame, static_cast<uint32_t>(kRecordMetaBytes + data.size()));
  PutU32(frame, 0);  // checksum, below
  PutU64(frame, meta.time_unix_nano);
  PutU64(frame, meta.collection);
  PutU32(frame, meta.points);
  PutU32(frame, meta.raw_size);
  frame.append(data);
  const uint32_t crc =
      Crc32cExtend(Crc32c(std::string_view(frame.data() + 4, 4)),
                   std::string_view(frame.data() + kFrameHeaderBytes, frame.size() - kFrameHeaderBytes));
  for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);

  // With a limit of 1000, a segment of 900 bytes and a frame of 200 start a new segment; a frame
  // larger than the limit gets one of its own. write_fd_ is tested first so that operator[] does
  // not add a map entry for a segment no longer in use.
  if (write_fd_ < 0 ||
      (segments_[write_segment_] > 0 && segments_[write_segment_] + frame.size() > options_.max_segment_bytes)) {
    if (Error err = StartSegment()) return err;
  }
  const uint64_t offset = segments_[write_segment_];
  const std::string path = SegmentPath(write_segment_);
  Error err = WriteAll(write_fd_, frame);
  if (!err && ::fdatasync(write_fd_) != 0) err = Error(ErrnoText(errno));
  struct stat st {};
  // Writing to a deleted file succeeds, but its bytes vanish with the descriptor, so this counts
  // as a failed write.
  if (!err && ::fstat(write_fd_, &st) == 0 && st.st_nlink == 0) err = Error("the file was deleted");
  if (err) {
    // Leave no torn frame behind; the next append starts a fresh segment.
    (void)::ftruncate(write_fd_, static_cast<off_t>(offset));
    CloseWriter();
    return Error::Wrap(err, fmt::format("write {}: %w", path));
  }
  segments_[write_segment_] += frame.size();
  disk_bytes_ += frame.size();
  // The length leaves out the header, as the frame's own length field does; Read compares the two.
  entries_.push_back(Entry{write_segment_, offset, static_cast<uint32_t>(frame.size() - kFrameHeaderBytes), meta});
  max_collection_ = std::max(max_collection_, meta.collection);
  return {};
}

Result<std::string> SegmentLog::ReadFront() { return Read(0); }

// Index 0 is the oldest waiting record. The descriptor of the segment read last is kept, so
// reading records in order opens a segment once.
Result<std::string> SegmentLog::Read(size_t index) {
  if (index >= entries_.size()) return Error("buffer: no record");
  const Entry& e = entries_[index];
  const std::string path = SegmentPath(e.segment);
  if (read_fd_ < 0 || read_segment_ != e.segment) {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_segment_ = e.segment;
    Result<int> opened = OpenForReading(DirFd(), SegmentName(e.segment), path);
    read_fd_ = opened ? *opened : -1;
    if (!opened) return opened.error();
  }
  std::string frame(kFrameHeaderBytes + e.length, '\0');
  size_t got = 0;
  while (got < frame.size()) {
    const ssize_t n = ::pread(read_fd_, frame.data() + got, frame.size() - got, static_cast<off_t>(e.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Error(fmt::format("read {} at offset {}: {}", path, e.offset, n < 0 ? ErrnoText(errno) : "end of file"));
    }
    got += static_cast<size_t>(n);
  }
  uint32_t len = 0;
  // Checked again because the file may have changed since it was written or scanned.
  if (!FrameAt(frame, 0, &len) || len != e.length) {
    return Error(fmt::format("{} at offset {}: the record no longer matches its checksum", path, e.offset));
  }
  return frame.substr(kFrameHeaderBytes + kRecordMetaBytes);
}

// The record leaves the queue even when the position cannot be saved; after a restart it could
// then be sent again.
Error SegmentLog::PopFront() {
  if (entries_.empty()) return {};
  const uint64_t segment = entries_.front().segment;
  entries_.pop_front();
  if (entries_.empty()) {
    RemoveAll();
    return {};
  }
  if (entries_.front().segment != segment) {
    // Also deletes segments in between that hold no waiting record. Should the process stop before
    // the position is written, Open finds the old one below the segments that remain and queues
    // those from their start.
    for (auto it = segments_.begin(); it != segments_.end() && it->first < entries_.front().segment;) {
      const uint64_t s = it->first;
      ++it;
      DeleteSegment(s);
    }
  }
  return WritePosition(entries_.front().segment, entries_.front().offset);
}

// Gives up the records still waiting in the oldest file; ones already popped are not counted.
DropCount SegmentLog::DropOldestSegment() {
  DropCount count;
  if (segments_.empty()) return count;
  const uint64_t segment = segments_.begin()->first;
  uint64_t last_collection = 0;
  while (!entries_.empty() && entries_.front().segment == segment) {
    const RecordMeta& m = entries_.front().meta;
    ++count.records;
    count.points += m.points;
    if (count.collections == 0 || m.collection != last_collection) ++count.collections;
    last_collection = m.collection;
    entries_.pop_front();
  }
  if (entries_.empty()) {
    RemoveAll();
    return count;
  }
  DeleteSegment(segment);
  (void)WritePosition(entries_.front().segment, entries_.front().offset);
  return count;
}

Error SegmentLog::WritePosition(uint64_t segment, uint64_t offset) {
  if (options_.before_write) options_.before_write();
  const std::string path = options_.directory + "/" + kPositionFile;
  if (position_fd_ < 0) {
    // O_NONBLOCK keeps a FIFO of this name from blocking the open, and O_NOFOLLOW refuses a link.
    // The descriptor is then kept, so later calls rewrite the 20 bytes in place.
    position_fd_ = ::openat(DirFd(), kPositionFile, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    if (position_fd_ >= 0 && (::fstat(position_fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(position_fd_);
      position_fd_ = -1;
      return Error(fmt::format("open {}: not a regular file", path));
    }
    if (position_fd_ < 0) return Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
    (void)SyncDirectory();
  }
  std::string bytes;
  PutU64(bytes, segment);
  PutU64(bytes, offset);
  PutU32(bytes, Crc32c(bytes));
  // 20 bytes at offset 0: within one sector, so a power cut leaves the old
  // or the new position (the checksum tells a torn one).
  if (::pwrite(position_fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      ::fdatasync(position_fd_) != 0) {
    return Error(fmt::format("write {}: {}", path, ErrnoText(errno)));
  }
  return {};
}

// The segment's records must already be out of entries_, or they would refer to a missing file.
// The number need not be in segments_: when Open drops a finished segment, only the unlink has an
// effect.
void SegmentLog::DeleteSegment(uint64_t segment) {
  if (segment == write_segment_ && write_fd_ >= 0) CloseWriter();
  if (segment == read_segment_ && read_fd_ >= 0) {
    ::close(read_fd_);
    read_fd_ = -1;
  }
  if (auto it = segments_.find(segment); it != segments_.end()) {
    disk_bytes_ -= it->second;
    segments_.erase(it);
  }
  if (dir_ != nullptr) ::unlinkat(DirFd(), SegmentName(segment).c_str(), 0);
}

// Called when no record waits any more. The loop ends because DeleteSegment erases the map entry
// even if the file cannot be unlinked.
void SegmentLog::RemoveAll() {
  while (!segments_.empty()) DeleteSegment(segments_.begin()->first);
  if (position_fd_ >= 0) {
    ::close(position_fd_);
    position_fd_ = -1;
  }
  // Only the position file this log wrote, never something else of its name.
  struct stat st {};
  if (dir_ != nullptr && ::fstatat(DirFd(), kPositionFile, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::unlinkat(DirFd(), kPositionFile, 0);
  }
  disk_bytes_ = 0;
}

// May be called with no file open; the -1 makes the next Append start a new segment.
void SegmentLog::CloseWriter() {
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

}  // namespace vorlap::otel
