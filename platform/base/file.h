// The file half of the environment seam: an owning file descriptor and the
// few file operations every unit that writes files needs, each done one way
// (EINTR retried, descriptors close-on-exec).
//
// Errors carry the system's text only ("No space left on device"); the
// caller says what it was doing and to which file, since only it knows the
// name the user recognises. MakeDirectories is the exception: its error
// names the directory it could not make.
//
// UniqueFd owns its descriptor (move-only; closed on destruction). The free
// functions are thread-safe; the usual rules for concurrent use of one
// descriptor apply.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace vorlap {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (a negative value means none).
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership; the caller closes the result.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR. On failure
// `*written` (when given) says how many bytes reached the file before it.
// A write that makes no progress is an error (EIO) rather than a spin.
Error WriteAll(int fd, std::string_view data, size_t* written = nullptr);

// Creates `dir` and its missing parents, each with `mode` (less the umask);
// links in the path are followed. Error: "mkdir <prefix>: <reason>" for the
// first part that could not be made, or "mkdir <dir>: not a directory" when
// `dir` exists as something else (that error `Is` ErrNotADirectory), or
// "empty directory name".
Error MakeDirectories(const std::string& dir, mode_t mode);
extern const Error& ErrNotADirectory;

// Opens `name` relative to `dir_fd` (AT_FDCWD for the working directory)
// with `flags` (plus close-on-exec), only if it is a regular file: a link is
// not followed, and a FIFO or device never blocks the open (O_NONBLOCK,
// which is left set: it has no effect on a regular file). `mode` is used
// when `flags` create the file. Error: the system's text, or "not a regular
// file".
Result<UniqueFd> OpenRegular(int dir_fd, const std::string& name, int flags, mode_t mode = 0600);

// Flushes the file's data (not necessarily its metadata) to the device.
Error SyncData(int fd);
// Flushes the file's data and metadata (for a directory: its entries).
Error Sync(int fd);

// Renames `from` to `to`, replacing `to`.
Error Rename(const std::string& from, const std::string& to);

}  // namespace vorlap
