// WaitGroup: counts running activities; Wait blocks until the count is zero.
//
// Thread-safe. Add must not make the count negative.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorlap {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t delta) {
    std::scoped_lock lock(mu_);
    count_ += delta;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }
  // Waits at most `timeout`; true when the count reached zero.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace vorlap
