/*
 * Wraps the POSIX file calls so that failures come back as Error values built from errno.
 * OpenRegular hands out an owning descriptor, and the write and sync functions borrow a plain one
 * without closing it.
 */
#include "platform/base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/base/errno_text.h"

namespace vorlap {

// Never freed, so the reference stays valid even while other static objects are destroyed at exit.
const Error& ErrNotADirectory = *new Error("not a directory");

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error WriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  Error err;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error(ErrnoText(errno));
      break;
    }
    if (n == 0) {
      err = Error(ErrnoText(EIO));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

Error MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error("empty directory name");
  // Starting at 1 keeps the leading slash from becoming a part of its own: "/a/b" is tried as
  // "/a", then "/a/b".
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) {
      // Only the last part is checked here. A plain file earlier in the path makes mkdir of the
      // next part fail instead.
      if (pos == dir.size() && !S_ISDIR(st.st_mode)) {
        return Error::WithCause(fmt::format("mkdir {}: not a directory", dir), ErrNotADirectory);
      }
      continue;
    }
    // EEXIST is accepted because another process may create the directory between the stat and
    // this call.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Error(fmt::format("mkdir {}: {}", part, ErrnoText(errno)));
    }
  }
  return Error();
}

Result<UniqueFd> OpenRegular(int dir_fd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(ErrnoText(errno));
  // Owned from here on, so the error returns below close the descriptor.
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return Error(ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  return owned;
}

Error SyncData(int fd) {
  if (::fdatasync(fd) != 0) return Error(ErrnoText(errno));
  return Error();
}

Error Sync(int fd) {
  if (::fsync(fd) != 0) return Error(ErrnoText(errno));
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Error(ErrnoText(errno));
  return Error();
}

}  // namespace vorlap
