#include "platform/base/signal_queue.h"

#include <gtest/gtest.h>

#include <csignal>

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

}  // namespace
}  // namespace vorlap
