#include "internal/scrapers/spool_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vorlap::internal::scrapers {

namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

SpoolReader::SpoolReader() : buf_(kMaxLineBytes) {}

Error SpoolReader::ReadLines(const std::string& path, const LineFn& fn, const std::function<void()>& on_open) {
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error(fmt::format("stat {}: {}", path, ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("open {}: not a regular file", path));
  if (on_open) on_open();

  char* const buf = buf_.data();
  size_t start = 0;  // first unconsumed byte
  size_t end = 0;    // end of valid data
  uint64_t line_no = 0;
  for (;;) {
    // Hand out every complete line in [start, end).
    while (start < end) {
      const void* nl = std::memchr(buf + start, '\n', end - start);
      if (nl == nullptr) break;
      const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf);
      ++line_no;
      if (fn(DropCR(std::string_view(buf + start, stop - start))) == Next::kStop) return Error();
      start = stop + 1;
    }
    // Keep the partial line at the front and read more behind it.
    if (start > 0) {
      std::memmove(buf, buf + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf_.size()) {
      return Error(fmt::format("read {}: line {} is longer than {} bytes", path, line_no + 1, kMaxLineBytes - 1));
    }
    const ssize_t n = ::read(file.fd, buf + end, buf_.size() - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read {}: {}", path, ErrnoText(errno)));
    }
    if (n == 0) break;
    end += static_cast<size_t>(n);
  }
  if (end > 0) fn(DropCR(std::string_view(buf, end)));
  return Error();
}

}  // namespace vorlap::internal::scrapers
