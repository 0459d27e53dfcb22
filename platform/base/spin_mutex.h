// SpinMutex and SpinLock: a lock for many tiny critical sections that are
// almost never contended (a metric's value, an instrument's points: a few
// loads and stores each, taken 100,000 times a scan), with clang's
// thread-safety annotations (thread_annotations.h).
//
// Taking it is one atomic exchange and giving it back one release store,
// where a std::mutex gives back with a second atomic exchange (to learn
// whether to wake a sleeper). A waiter spins a little, then yields its time
// slice until the lock is free: never hold one across anything that blocks
// or takes long. No condition variable waits on it.
//
// Thread-safe; a SpinLock belongs to the thread that made it.
#pragma once

#include <atomic>
#include <thread>

#include "platform/base/thread_annotations.h"

namespace vorlap {

class VORLAP_CAPABILITY("mutex") SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void Lock() VORLAP_ACQUIRE() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      // Wait reading, not writing, so the holder's cache line stays put.
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins >= kSpinsBeforeYield) std::this_thread::yield();
      }
    }
  }
  void Unlock() VORLAP_RELEASE() { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 64;
  std::atomic<bool> locked_{false};
};

class VORLAP_SCOPED_CAPABILITY SpinLock {
 public:
  explicit SpinLock(SpinMutex& mu) VORLAP_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~SpinLock() VORLAP_RELEASE() { mu_.Unlock(); }
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

 private:
  SpinMutex& mu_;
};

}  // namespace vorlap
