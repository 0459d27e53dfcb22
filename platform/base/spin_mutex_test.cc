#include "platform/base/spin_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorlap {
namespace {

// Two fields written together under the lock: a reader that took the lock
// must never see them apart, and no increment may be lost, with more threads
// than cores (a holder preempted while the others wait).
struct Pair {
  SpinMutex mu;
  long a VORLAP_GUARDED_BY(mu) = 0;
  long b VORLAP_GUARDED_BY(mu) = 0;
};

TEST(SpinMutexTest, ExcludesAndLosesNoUpdateUnderContention) {
  Pair pair;
  constexpr int kThreads = 6;
  constexpr int kRounds = 50'000;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SpinLock lock(pair.mu);
        if (pair.a != pair.b) torn.fetch_add(1);
        ++pair.a;
        ++pair.b;
      }
    });
  }
  for (auto& t : threads) t.join();
  SpinLock lock(pair.mu);
  EXPECT_EQ(pair.a, long{kThreads} * kRounds);
  EXPECT_EQ(pair.b, pair.a);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vorlap
