/*
 * Holds a directory by descriptor together with an flock on a file inside it, so later work does
 * not depend on what the path names. Open collects the directory, its parent, its real name and
 * the lock; Check compares the held descriptor with the path's present target; Remake uses the
 * parent and the name to create the directory again, then swaps in the new directory and lock
 * descriptors. TakeLock serves both Open and Remake, while CheckNotInUse probes the same lock and
 * lets it go.
 */
#include "platform/otel/buffer_directory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/base/errno_text.h"
#include "platform/base/file.h"

namespace vorlap::otel {

// Allocated once and not freed, so the reference stays valid while static objects are destroyed at
// exit.
const Error& ErrBufferDirectoryInUse = *new Error("buffer directory in use by another process");

namespace {

// Attached as the cause in Open's ENOENT branch only, which lets IsMissing tell that case from
// other failures without reading the text.
const Error& ErrMissing = *new Error("buffer directory missing");

// "(pid 1234)" from the lock file's text, or "(its process id cannot be
// read)".
std::string HolderOf(int lock_fd) {
  char buf[32] = {};
  // One byte less than the buffer is read, so the text stays zero-terminated for strtol.
  const ssize_t n = ::pread(lock_fd, buf, sizeof buf - 1, 0);
  if (n > 0) {
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    // "1234\n" gives 1234; an empty file, "0" or "12x" is refused.
    if (pid > 0 && end != buf && (*end == '\n' || *end == '\0')) return fmt::format("(pid {})", pid);
  }
  return "(its process id cannot be read)";
}

Error InUse(const std::string& path, int lock_fd) {
  return Error::WithCause(
      fmt::format("buffer directory {} is in use by another process {}; one service per buffer directory", path,
                  HolderOf(lock_fd)),
      ErrBufferDirectoryInUse);
}

// Creates or opens the lock file in `dir_fd` and takes the lock; writes this
// process's id into it. Returns the lock's descriptor.
Result<int> TakeLock(int dir_fd, const std::string& path) {
  // There is no O_TRUNC: the file may hold the id of the process that has the lock, which HolderOf
  // still has to read. It is emptied further down, once the lock is taken.
  const int fd = ::openat(dir_fd, kBufferLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Error(fmt::format("open {}/{}: {}", path, kBufferLockFile, ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("open {}/{}: not a regular file", path, kBufferLockFile));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Kept before InUse and close run, since their system calls may change errno. InUse also reads
    // through `fd`, so the close comes after it.
    const int err = errno;
    Error e = err == EWOULDBLOCK ? InUse(path, fd)
                                 : Error(fmt::format("lock {}/{}: {}", path, kBufferLockFile, ErrnoText(err)));
    ::close(fd);
    return e;
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the other process's message lacks
    // the id.
  }
  return fd;
}

// Inode numbers are unique within one device only, so both fields must match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

BufferDirectory::BufferDirectory(std::string path, int fd, int parent_fd, std::string name, int lock_fd)
    : path_(std::move(path)), fd_(fd), parent_fd_(parent_fd), name_(std::move(name)), lock_fd_(lock_fd) {}

BufferDirectory::~BufferDirectory() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (parent_fd_ >= 0) ::close(parent_fd_);
  if (fd_ >= 0) ::close(fd_);
}

bool BufferDirectory::IsMissing(const Error& err) { return err.Is(ErrMissing); }

Result<std::unique_ptr<BufferDirectory>> BufferDirectory::Open(const std::string& path, bool make) {
  if (path.empty()) return Error("open buffer directory: empty path");
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!make) {
      return Error::WithCause(fmt::format("open buffer directory {}: {}", path, ErrnoText(ENOENT)), ErrMissing);
    }
    if (Error err = MakeDirectories(path, 0700)) return Error::Wrap(err, fmt::format("make buffer directory {}: %w", path));
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return Error(fmt::format("open buffer directory {}: {}", path, ErrnoText(errno)));

  // Where the directory really is: its parent and its name there, for
  // making it again after a deletion without going through the path.
  std::string name;
  // The name is taken after links are resolved: for a link /a/x to /b/buffer it is "buffer", which
  // fits the parent opened below. It stays empty when realpath fails or the directory is "/"; Open
  // still succeeds, but Remake then refuses.
  if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
    const std::string_view r(real);
    name = std::string(r.substr(r.rfind('/') + 1));
    std::free(real);
  }
  // ".." is resolved from the opened directory, so this is the parent of a link's target, not of
  // the link. A failure is tolerated here because only Remake needs it.
  const int parent_fd = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  Result<int> lock = TakeLock(fd, path);
  if (!lock) {
    ::close(fd);
    if (parent_fd >= 0) ::close(parent_fd);
    return lock.error();
  }
  return std::unique_ptr<BufferDirectory>(new BufferDirectory(path, fd, parent_fd, std::move(name), *lock));
}

Error BufferDirectory::CheckNotInUse(const std::string& path) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};
  // O_NONBLOCK keeps a FIFO of this name from blocking the open.
  const int fd = ::openat(dir, kBufferLockFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  ::close(dir);
  if (fd < 0) return {};
  Error result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int rc = 0;
    // An flock belongs to the open file description, so a lock held by a BufferDirectory in this
    // same process counts as in use too.
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0 && errno == EWOULDBLOCK) result = InUse(path, fd);
  }
  ::close(fd);  // releases the lock if it was taken
  return result;
}

BufferDirectory::State BufferDirectory::Check() const {
  struct stat held {};
  // A removed directory can still be examined through its descriptor, but its link count is zero.
  // This is tested before the path, or a deleted directory would be reported as kMoved.
  if (::fstat(fd_, &held) != 0 || held.st_nlink == 0) return State::kDeleted;
  struct stat named {};
  // stat follows links, so a path that is a link to the held directory still gives kSame.
  if (::stat(path_.c_str(), &named) != 0 || !SameFile(held, named)) return State::kMoved;
  return State::kSame;
}

Error BufferDirectory::Remake() {
  if (parent_fd_ < 0 || name_.empty()) {
    return Error(fmt::format("make buffer directory {} again: its parent directory is not known", path_));
  }
  bool made = true;
  if (::mkdirat(parent_fd_, name_.c_str(), 0700) != 0) {
    if (errno != EEXIST) return Error(fmt::format("make buffer directory {} again: {}", path_, ErrnoText(errno)));
    made = false;
  }
  const int fd = ::openat(parent_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Error(fmt::format("make buffer directory {} again: {}", path_,
                             err == ELOOP || err == ENOTDIR ? "its name is taken by a link or a file"
                                                            : ErrnoText(err)));
  }
  struct stat st {};
  // The check goes through the open descriptor, so the directory examined is the one that will be
  // used even if the name changes meanwhile.
  if (!made && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) {
    ::close(fd);
    return Error(fmt::format("make buffer directory {} again: a directory of another user took its place", path_));
  }
  (void)::fsync(parent_fd_);
  // The new lock is taken before the old descriptors are closed, so a failure leaves the object
  // unchanged. If the held directory were still there under its name, the object's own lock would
  // make this fail as in use.
  Result<int> lock = TakeLock(fd, path_);
  if (!lock) {
    ::close(fd);
    return lock.error();
  }
  ::close(fd_);
  ::close(lock_fd_);
  fd_ = fd;
  lock_fd_ = *lock;
  return {};
}

}  // namespace vorlap::otel
