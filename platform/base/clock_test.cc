#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorlap {
namespace {

using std::chrono::seconds;

TEST(ClockTest, SystemBootAndMonotonicAdvanceTogether) {
  const Clocks& c = SystemClocks();
  const int64_t boot0 = c.BootNanos();
  const auto mono0 = c.Monotonic();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t boot_delta = c.BootNanos() - boot0;
  const int64_t mono_delta = std::chrono::nanoseconds(c.Monotonic() - mono0).count();
  EXPECT_GE(boot_delta, 20'000'000);
  EXPECT_GE(mono_delta, 20'000'000);
  EXPECT_GT(c.WallNanos(), TimespecNanos(1'600'000'000, 0));
}

TEST(ClockTest, FakeStepMovesOnlyTheWallClock) {
  FakeClocks c(TimespecNanos(100, 0), TimespecNanos(5, 0));
  const auto mono0 = c.Monotonic();
  c.Advance(seconds(2));
  c.StepWall(-seconds(50));
  EXPECT_EQ(c.WallNanos(), TimespecNanos(52, 0));
  EXPECT_EQ(c.BootNanos(), TimespecNanos(7, 0));
  EXPECT_EQ(c.Monotonic() - mono0, seconds(2));
}

TEST(ClockTest, FakeWaitEndsWhenAdvancedPastItsDeadlineOrStopped) {
  FakeClocks c;
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_source stop;
  bool returned = false;
  const Clocks::MonoTime deadline = c.Monotonic() + seconds(30);
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    c.WaitUntil(cv, lock, stop.get_token(), deadline, [] { return false; });
    returned = true;
  });
  c.Advance(seconds(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::scoped_lock lock(mu);
    EXPECT_FALSE(returned) << "29 of 30 fake seconds";
  }
  c.Advance(seconds(1));
  waiter.join();
  EXPECT_TRUE(returned);

  std::thread stopped([&] {
    std::unique_lock lock(mu);
    EXPECT_FALSE(c.WaitUntil(cv, lock, stop.get_token(), c.Monotonic() + seconds(30), [] { return false; }));
  });
  stop.request_stop();
  stopped.join();
}

}  // namespace
}  // namespace vorlap
