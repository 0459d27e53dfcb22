/*
 * Exercises Mutex, MutexLock and CondVar through a small shared counter and through direct
 * locking. Add changes the count and notifies under one lock, WaitFor sleeps on the same lock
 * until its predicate holds, and the tests check both ends of a wait and a lock given up and
 * retaken.
 */
#include "platform/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vorlap {
namespace {

class Counter {
 public:
  void Add() VORLAP_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++count_;
    cv_.NotifyAll();
  }
  // Waits until the count reaches `n` or `timeout` passes.
  bool WaitFor(int n, std::chrono::milliseconds timeout) VORLAP_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cv_.WaitFor(lock, timeout, [&]() VORLAP_REQUIRES(mu_) {
      return count_ >= n;
    });
  }
  int count() VORLAP_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return count_;
  }
  bool TryAdd() VORLAP_EXCLUDES(mu_) {
    if (!mu_.TryLock()) return false;
    ++count_;
    mu_.Unlock();
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ VORLAP_GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, WaitEndsWhenAnotherThreadSignals) {
  Counter counter;
  std::thread adder([&] {
    for (int i = 0; i < 3; ++i) counter.Add();
  });
  // The 30 seconds are only a ceiling: the predicate ends the wait at 3, even when the adder
  // finishes first.
  EXPECT_TRUE(counter.WaitFor(3, std::chrono::seconds(30)));
  adder.join();
  EXPECT_EQ(counter.count(), 3);
  EXPECT_FALSE(counter.WaitFor(4, std::chrono::milliseconds(10)));
  EXPECT_TRUE(counter.TryAdd());
  EXPECT_EQ(counter.count(), 4);
}

TEST(MutexTest, LockCanBeReleasedAndTakenBack) {
  Mutex mu;
  MutexLock lock(mu);
  lock.Unlock();
  bool took = false;
  if (mu.TryLock()) {
    took = true;
    mu.Unlock();
  }
  EXPECT_TRUE(took);
  lock.Lock();
  bool took_again = false;
  // TryLock runs on another thread because trying a std::mutex its own thread holds is undefined.
  std::thread other([&] {
    if (mu.TryLock()) {
      took_again = true;
      mu.Unlock();
    }
  });
  other.join();
  EXPECT_FALSE(took_again);
}

}  // namespace
}  // namespace vorlap
