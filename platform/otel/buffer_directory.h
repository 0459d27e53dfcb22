// BufferDirectory: the export buffer's directory, opened once and from then
// on reached only through its handle, and locked so that one process uses
// it.
//
// Open follows a symbolic link in the path (one the operator configured, a
// state directory moved to a bigger partition, say) at that moment only;
// every file of the buffer is then created, opened, renamed and removed
// relative to the handle (openat and friends, links never followed), so a
// path that later names another place (a link to /etc put where the
// directory was) is never written through. Check tells the owner when the
// path no longer names the directory held, or when the directory held was
// deleted; Remake then makes it again in the parent directory held since
// Open (mkdirat and openat, never through a link; an existing directory there
// is used only when it is not a link and belongs to this process's user).
//
// The lock: "lock" in the directory, held with flock(LOCK_EX | LOCK_NB) for
// the life of the object and holding the process id in decimal. A second
// process gets ErrBufferDirectoryInUse, whose text names the directory and,
// where the file can be read, the other process's id. The lock file stays
// in the directory; it is the only file there when nothing waits.
//
// Ownership: owns its descriptors (directory, parent, lock). Not
// thread-safe: one owner calls it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace vorlap::otel {

// Another process holds the buffer directory's lock.
extern const Error& ErrBufferDirectoryInUse;

// The lock file's name in the buffer directory.
inline constexpr char kBufferLockFile[] = "lock";

class BufferDirectory {
 public:
  // What Check found.
  enum class State {
    kSame,     // the path names the directory held
    kMoved,    // the path names another place, or nothing, while the directory held is still there
    kDeleted,  // the directory held was deleted
  };

  // Opens `path` (a link followed), making it and its missing parents (mode
  // 0700) first when `make` and it is missing, and takes the lock. Error:
  // it cannot be made, opened or locked ("open buffer directory <path>:
  // ..."), or ErrBufferDirectoryInUse; with `make` false and the path
  // missing, an error with errno ENOENT's text that `IsMissing` tells.
  static Result<std::unique_ptr<BufferDirectory>> Open(const std::string& path, bool make);
  // Whether an error of Open says the directory does not exist (only when
  // `make` was false).
  static bool IsMissing(const Error& err);

  // Whether another process holds the lock of the directory at `path`,
  // without making or changing anything: ErrBufferDirectoryInUse (as Open
  // words it) when it does; no error when it does not, when the directory or
  // its lock file does not exist, or when they cannot be read.
  static Error CheckNotInUse(const std::string& path);

  ~BufferDirectory();
  BufferDirectory(const BufferDirectory&) = delete;
  BufferDirectory& operator=(const BufferDirectory&) = delete;

  // The directory held; valid for the life of the object (a Remake replaces
  // it).
  int fd() const { return fd_; }
  // The configured path, for messages.
  const std::string& path() const { return path_; }

  // Compares the directory held with what its path names now (st_dev,
  // st_ino).
  State Check() const;

  // After the directory held was deleted: makes it again (see the top) and
  // takes the lock in it. Error: it cannot be made or opened that way (a
  // link or a file of that name, a parent deleted too, no permission), or
  // the lock is held by another process; the old handle is kept then.
  Error Remake();

 private:
  BufferDirectory(std::string path, int fd, int parent_fd, std::string name, int lock_fd);

  std::string path_;
  int fd_;
  int parent_fd_;     // the directory's parent when it was opened; -1 if it could not be opened
  std::string name_;  // the directory's name in that parent
  int lock_fd_;
};

}  // namespace vorlap::otel
