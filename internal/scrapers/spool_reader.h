// Reading spool files line by line, safely.
//
// Lines are split as the spool file rules say (internal/scrapers/
// spool_format.h): "\n" ends a line, one "\r" before it is dropped, the last
// line needs no line feed, and a line with its ending must fit in
// kMaxLineBytes bytes.
//
// Only regular files are read: the file is opened non-blocking and checked
// after opening (a symbolic link to a regular file still works), so a FIFO,
// socket or device can never block or disturb the scan.
//
// A SpoolReader owns one reusable buffer; lines are handed out as views into
// it, valid only during the callback. Not thread-safe: one reader per thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/scrapers/spool_format.h"
#include "platform/base/error.h"

namespace vorlap::internal::scrapers {

// What identifies one version of a file's content: a file whose identity is
// unchanged has not been written, truncated, replaced or renamed over.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity in a status record.
FileIdentity IdentityOf(const struct stat& st);

struct ReadOptions {
  // Reading stops (without error) once this many bytes were read; lines
  // wholly within them have been handed out.
  uint64_t max_bytes = std::numeric_limits<uint64_t>::max();
};

// How one read went.
struct ReadOutcome {
  FileIdentity at_open;                // the open file's identity before reading
  uint64_t bytes = 0;                  // bytes read
  bool reached_end = false;            // read to the end of the file
  bool stopped = false;                // the callback asked to stop
  bool byte_cap_reached = false;       // ReadOptions::max_bytes cut the read short
  bool changed_while_read = false;     // size or a time of the file changed while it was read
  bool last_line_unterminated = false; // the last line had no line feed
};

class SpoolReader {
 public:
  // What the callback wants after a line.
  enum class Next { kContinue, kStop };
  using LineFn = std::function<Next(std::string_view line)>;

  SpoolReader();

  // Reads `path`, calling `fn` for each line in order until it returns kStop
  // or the file ends. Errors: the open failure ("open <path>: <reason>"), a
  // file that is not regular, a read error, or a line over the limit; lines
  // before the failure have been handed out.
  // `on_open`, when given, is called once the file is open and checked.
  Error ReadLines(const std::string& path, const LineFn& fn, const std::function<void()>& on_open = nullptr);

  // As above, within `options`, describing the read in `*outcome` (also on
  // error, as far as it got).
  Error ReadLines(const std::string& path, const LineFn& fn, const std::function<void()>& on_open,
                  const ReadOptions& options, ReadOutcome* outcome);

 private:
  std::vector<char> buf_;
};

}  // namespace vorlap::internal::scrapers
