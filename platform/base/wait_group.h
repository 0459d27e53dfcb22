// WaitGroup: counts running activities; Wait blocks until the count is zero.
//
// Thread-safe. Add must not make the count negative.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace vorlap {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t delta) VORLAP_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    count_ += delta;
    if (count_ <= 0) {
      count_ = 0;
      cv_.NotifyAll();
    }
  }
  void Done() VORLAP_EXCLUDES(mu_) { Add(-1); }
  void Wait() VORLAP_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.Wait(lock, [this]() VORLAP_REQUIRES(mu_) { return count_ == 0; });
  }
  // Waits at most `timeout`; true when the count reached zero.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) VORLAP_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cv_.WaitFor(lock, timeout, [this]() VORLAP_REQUIRES(mu_) { return count_ == 0; });
  }

 private:
  Mutex mu_;
  CondVar cv_;  // count_ reached zero
  int64_t count_ VORLAP_GUARDED_BY(mu_) = 0;
};

}  // namespace vorlap
