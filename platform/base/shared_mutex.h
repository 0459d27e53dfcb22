// SharedMutex, WriterMutexLock and ReaderMutexLock: std::shared_mutex with
// clang's thread-safety annotations, for data that many threads read at once
// and few write. Data guarded by a SharedMutex may be read under either lock
// and written only under the writer's.
//
//   vorlap::SharedMutex mu_;
//   Settings settings_ VORLAP_GUARDED_BY(mu_);
//   Settings Get() { vorlap::ReaderMutexLock lock(mu_); return settings_; }
//
// SharedMutex is thread-safe; a lock belongs to the thread that made it.
#pragma once

#include <shared_mutex>

#include "platform/base/thread_annotations.h"

namespace vorlap {

class VORLAP_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() VORLAP_ACQUIRE() { mu_.lock(); }
  void Unlock() VORLAP_RELEASE() { mu_.unlock(); }
  void LockShared() VORLAP_THREAD_ANNOTATION(acquire_shared_capability()) { mu_.lock_shared(); }
  void UnlockShared() VORLAP_THREAD_ANNOTATION(release_shared_capability()) { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively from construction to destruction.
class VORLAP_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) VORLAP_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() VORLAP_RELEASE() { mu_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared from construction to destruction.
class VORLAP_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) VORLAP_THREAD_ANNOTATION(acquire_shared_capability(mu)) : mu_(mu) {
    mu_.LockShared();
  }
  ~ReaderMutexLock() VORLAP_RELEASE() { mu_.UnlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace vorlap
