#include "platform/base/signal_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <thread>

namespace vorlap {
namespace {

bool Blocked(int sig) {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

TEST(SignalQueueTest, RegisteredSignalsAreQueuedNotFatal) {
  Result<SignalQueue*> queue = RegisterSignals({SIGINT, SIGTERM});
  ASSERT_TRUE(queue) << queue.error().message();
  EXPECT_TRUE(Blocked(SIGINT));
  EXPECT_TRUE(Blocked(SIGTERM));
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ((*queue)->Wait(), SIGTERM);
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGINT), 0);  // merged with the first while pending, not fatal
  EXPECT_EQ((*queue)->Wait(), SIGINT);
  // Registering again hands back the same queue.
  Result<SignalQueue*> again = RegisterSignals({SIGTERM});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *queue);
}

// Signals registered later join the queue; one delivered to a thread that
// leaves it unblocked reaches the queue through the handler.
TEST(SignalQueueTest, SignalsReachTheQueueFromAThreadThatDoesNotBlockThem) {
  Result<SignalQueue*> queue = RegisterSignals({SIGUSR1});
  ASSERT_TRUE(queue) << queue.error().message();
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &set, nullptr), 0);
    ASSERT_EQ(::raise(SIGUSR1), 0);  // runs the handler in this thread
  }).join();
  EXPECT_EQ((*queue)->Wait(), SIGUSR1);
}

// Threads started under the guard keep the signal blocked; the starting thread
// gets its previous mask back.
TEST(SignalBlockGuardTest, ThreadsStartedUnderItInheritTheBlock) {
  ASSERT_FALSE(Blocked(SIGUSR2));
  bool blocked_in_thread = false;
  {
    SignalBlockGuard guard({SIGUSR2});
    EXPECT_TRUE(Blocked(SIGUSR2));
    std::thread([&] { blocked_in_thread = Blocked(SIGUSR2); }).join();
    guard.Release();
    EXPECT_FALSE(Blocked(SIGUSR2));
  }
  EXPECT_TRUE(blocked_in_thread);
  EXPECT_FALSE(Blocked(SIGUSR2));
}

}  // namespace
}  // namespace vorlap
