// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// clang's thread-safety annotations (platform/base/thread_annotations.h), so
// that -Wthread-safety checks the data each lock guards.
//
//   vorlap::Mutex mu_;
//   int count_ VORLAP_GUARDED_BY(mu_);
//   void Add() VORLAP_EXCLUDES(mu_) { vorlap::MutexLock lock(mu_); ++count_; }
//
// Mutex and CondVar are thread-safe as their std counterparts; a MutexLock
// belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/base/thread_annotations.h"

namespace vorlap {

class VORLAP_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() VORLAP_ACQUIRE() { mu_.lock(); }
  void Unlock() VORLAP_RELEASE() { mu_.unlock(); }
  bool TryLock() VORLAP_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // The underlying mutex, for code that needs a std lock type; the analysis
  // does not follow it.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. Unlock and Lock let a
// holder release it for a while (for I/O) and take it back.
class VORLAP_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VORLAP_ACQUIRE(mu)
      : lock_(mu.native()) {}
  ~MutexLock() VORLAP_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() VORLAP_RELEASE() { lock_.unlock(); }
  void Lock() VORLAP_ACQUIRE() { lock_.lock(); }
  // The std lock inside, for APIs that take one (a wait that releases and
  // takes it back); the analysis does not follow it.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable used with a MutexLock. The waits release the lock
// while they wait and hold it again when they return, as std's do.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <typename Predicate>
  void Wait(MutexLock& lock, Predicate pred) {
    cv_.wait(lock.lock_, std::move(pred));
  }
  // False when the time point passed (std::cv_status::timeout).
  template <typename Clock, typename Dur>
  bool WaitUntil(MutexLock& lock,
                 const std::chrono::time_point<Clock, Dur>& deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  // The predicate's value when the wait ended.
  template <typename Clock, typename Dur, typename Predicate>
  bool WaitUntil(MutexLock& lock,
                 const std::chrono::time_point<Clock, Dur>& deadline,
                 Predicate pred) {
    return cv_.wait_until(lock.lock_, deadline, std::move(pred));
  }
  // False when the time ran out.
  template <typename Rep, typename Period>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout) {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }
  // The predicate's value when the wait ended.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout,
               Predicate pred) {
    return cv_.wait_for(lock.lock_, timeout, std::move(pred));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vorlap
