#include "platform/base/signal_queue.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <thread>

namespace vorlap {
namespace {

TEST(SignalQueueTest, RegisteredSignalsAreQueuedNotFatal) {
  Result<SignalQueue*> queue = RegisterSignals({SIGINT, SIGTERM});
  ASSERT_TRUE(queue) << queue.error().message();
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGINT), 0);  // a further signal is absorbed, not fatal
  EXPECT_EQ((*queue)->Wait(), SIGTERM);
  EXPECT_EQ((*queue)->Wait(), SIGINT);
  EXPECT_EQ((*queue)->Wait(), SIGINT);
  // Registering again hands back the same queue.
  Result<SignalQueue*> again = RegisterSignals({SIGTERM});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *queue);
}

bool Blocked(int sig) {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// Threads started under the guard keep the signal blocked; the starting thread
// gets its previous mask back, and a signal held meanwhile is then delivered.
TEST(SignalBlockGuardTest, ThreadsStartedUnderItInheritTheBlock) {
  ASSERT_FALSE(Blocked(SIGUSR2));
  Result<SignalQueue*> queue = RegisterSignals({SIGUSR2});
  ASSERT_TRUE(queue) << queue.error().message();

  bool blocked_in_thread = false;
  {
    SignalBlockGuard guard({SIGUSR2});
    EXPECT_TRUE(Blocked(SIGUSR2));
    std::thread([&] { blocked_in_thread = Blocked(SIGUSR2); }).join();
    ASSERT_EQ(::raise(SIGUSR2), 0);  // held while blocked
    guard.Release();
    EXPECT_FALSE(Blocked(SIGUSR2));
  }
  EXPECT_TRUE(blocked_in_thread);
  EXPECT_FALSE(Blocked(SIGUSR2));
  EXPECT_EQ((*queue)->Wait(), SIGUSR2);
}

}  // namespace
}  // namespace vorlap
