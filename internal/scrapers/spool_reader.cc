/*
 * Splits a regular file into lines through one fixed buffer and passes each line to a callback as
 * a view into it. The read loop hands out the complete lines, moves the partial line left over to
 * the front and reads more behind it, so a line split over two reads still comes out whole. The
 * short ReadLines runs the long one with no byte cap and drops the outcome. The file's size and
 * times are taken from the open descriptor before and after the lines, to tell whether it changed
 * meanwhile.
 */
#include "internal/scrapers/spool_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/clock.h"
#include "platform/base/errno_text.h"

namespace vorlap::internal::scrapers {

namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Drops one at most: "x\r\r" comes out as "x\r".
std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

int64_t Nanos(const timespec& t) { return TimespecNanos(t.tv_sec, t.tv_nsec); }

}  // namespace

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size), Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

// The size must stay as set here: ReadLines takes a full buffer as the sign of a line over the
// limit.
SpoolReader::SpoolReader() : buf_(kMaxLineBytes) {}

Error SpoolReader::ReadLines(const std::string& path, const LineFn& fn, const std::function<void()>& on_open) {
  ReadOutcome outcome;
  return ReadLines(path, fn, on_open, ReadOptions{}, &outcome);
}

Error SpoolReader::ReadLines(const std::string& path, const LineFn& fn, const std::function<void()>& on_open,
                             const ReadOptions& options, ReadOutcome* outcome) {
  *outcome = ReadOutcome{};
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return Error(fmt::format("open {}: {}", path, ErrnoClause(errno)));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error(fmt::format("stat {}: {}", path, ErrnoClause(errno)));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("open {}: not a regular file", path));
  outcome->at_open = IdentityOf(st);
  if (on_open) on_open();

  // Whether the file still looks as it did when it was opened.
  auto note_changes = [&] {
    struct stat now {};
    if (::fstat(file.fd, &now) != 0) return;
    // Device and inode are left out of the comparison, as an open descriptor stays on the same
    // file.
    const FileIdentity after = IdentityOf(now);
    outcome->changed_while_read =
        after.size != outcome->at_open.size || after.mtime_ns != outcome->at_open.mtime_ns ||
        after.ctime_ns != outcome->at_open.ctime_ns;
  };

  char* const buf = buf_.data();
  size_t start = 0;  // first unconsumed byte
  size_t end = 0;    // end of valid data
  uint64_t line_no = 0;
  bool at_end = false;  // the byte cap coincides with the end of the file
  for (;;) {
    // Hand out every complete line in [start, end).
    while (start < end) {
      const void* nl = std::memchr(buf + start, '\n', end - start);
      if (nl == nullptr) break;
      const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf);
      ++line_no;
      if (fn(DropCR(std::string_view(buf + start, stop - start))) == Next::kStop) {
        outcome->stopped = true;
        note_changes();
        return Error();
      }
      start = stop + 1;
    }
    // Tested after the loop above, so complete lines within the cap still go out.
    if (outcome->byte_cap_reached) {
      // What is left is a partial line cut by the cap: dropped.
      note_changes();
      return Error();
    }
    // Keep the partial line at the front and read more behind it.
    if (start > 0) {
      std::memmove(buf, buf + start, end - start);
      end -= start;
      start = 0;
    }
    if (at_end) break;
    // The partial line is at the front by now, so a full buffer is one line with no line feed in
    // 65536 bytes; the longest that fits has 65535 before its line feed.
    if (end == buf_.size()) {
      note_changes();
      return Error(fmt::format("read {}: line {} is longer than {} bytes", path, line_no + 1, kMaxLineBytes - 1));
    }
    // With 100 bytes kept and 50 left under the cap, this asks for 50, not for the 65436 that are
    // free.
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(buf_.size() - end, options.max_bytes - outcome->bytes));
    const ssize_t n = ::read(file.fd, buf + end, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read {}: {}", path, ErrnoClause(errno)));
    }
    if (n == 0) break;
    end += static_cast<size_t>(n);
    outcome->bytes += static_cast<uint64_t>(n);
    if (outcome->bytes >= options.max_bytes) {
      // At the cap: is there more behind it?
      char probe;
      ssize_t more;
      do {
        // Reading began at offset 0, so the byte count is also the offset of the next byte. A file
        // exactly as long as the cap has nothing there and counts as read to its end, not as cut
        // short.
        more = ::pread(file.fd, &probe, 1, static_cast<off_t>(outcome->bytes));
      } while (more < 0 && errno == EINTR);
      if (more > 0) {
        outcome->byte_cap_reached = true;
      } else {
        at_end = true;
      }
    }
  }
  outcome->reached_end = true;
  // An empty file, or one that ends in a line feed, leaves nothing here and gets no further call.
  if (end > 0) {
    outcome->last_line_unterminated = true;
    // A stop on this line sets both reached_end and stopped.
    if (fn(DropCR(std::string_view(buf, end))) == Next::kStop) outcome->stopped = true;
  }
  note_changes();
  return Error();
}

}  // namespace vorlap::internal::scrapers
