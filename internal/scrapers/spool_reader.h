// Reading spool files line by line, safely.
//
// A spool file is a text file of lines ending in "\n"; one "\r" right before
// the line feed (or at the end of the file) is not part of the line, and the
// last line needs no line feed. A line, with its line ending, must fit in
// kMaxLineBytes bytes.
//
// Only regular files are read: the file is opened non-blocking and checked
// after opening (a symbolic link to a regular file still works), so a FIFO,
// socket or device can never block or disturb the scan.
//
// A SpoolReader owns one reusable buffer; lines are handed out as views into
// it, valid only during the callback. Not thread-safe: one reader per thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorlap::internal::scrapers {

inline constexpr size_t kMaxLineBytes = 65536;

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

 private:
  std::vector<char> buf_;
};

// The text of an errno value the way the service writes it ("permission denied").
std::string ErrnoText(int err);

}  // namespace vorlap::internal::scrapers
