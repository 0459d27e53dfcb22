/*
 * Checks that the real clocks move forward and that the fake ones do exact arithmetic. The
 * threaded tests fix a deadline or a stop source, block a second thread on it, then advance the
 * fake time or request a stop from outside. Short real sleeps give a thread that wakes too early
 * time to show itself before the check.
 */
#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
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
  // Lower bounds only, because a sleep may last well beyond the 20 ms asked for.
  EXPECT_GE(boot_delta, 20'000'000);
  EXPECT_GE(mono_delta, 20'000'000);
  EXPECT_GT(c.WallNanos(), TimespecNanos(1'600'000'000, 0));
}

TEST(ClockTest, FakeStepMovesOnlyTheWallClock) {
  FakeClocks c(TimespecNanos(100, 0), TimespecNanos(5, 0));
  const auto mono0 = c.Monotonic();
  c.Advance(seconds(2));
  c.StepWall(-seconds(50));
  // The wall clock goes 100 + 2 - 50 = 52 s, while boot goes 5 + 2 = 7 s and ignores the step.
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
  // Fixed before the thread starts, so it does not matter whether the waiter blocks before or
  // after the clock is advanced.
  const Clocks::MonoTime deadline = c.Monotonic() + seconds(30);
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    c.WaitUntil(cv, lock, stop.get_token(), deadline, [] { return false; });
    returned = true;
  });
  c.Advance(seconds(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    // The waiter sets `returned` while holding `mu`, so this read needs the lock too; after join()
    // it no longer does.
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
  // Nothing advances the clock here, so the stop request alone can end this wait, even when it
  // comes before the wait begins.
  stop.request_stop();
  stopped.join();
}

TEST(ClockTest, SleepUntilEndsAtTheDeadlineOrWhenStopped) {
  const Clocks& real = SystemClocks();
  FakeClocks fake;
  // The cast gives both list elements one type, which the braced range needs.
  for (const Clocks* c : {&real, static_cast<const Clocks*>(&fake)}) {
    SCOPED_TRACE(c == &real ? "real" : "fake");
    // A deadline already passed: at once, and reached.
    EXPECT_TRUE(c->SleepUntil(std::stop_token(), c->Monotonic()));
    // Stopped before: at once, not reached.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(c->SleepUntil(stopped.get_token(), c->Monotonic() + seconds(30)));
    // Stopped during the sleep: wakes, not reached.
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop.request_stop();
    });
    EXPECT_FALSE(c->SleepUntil(stop.get_token(), c->Monotonic() + seconds(30)));
    stopper.join();
  }
  // The real clock sleeps until its deadline.
  const auto before = real.Monotonic();
  EXPECT_TRUE(real.SleepUntil(std::stop_token(), before + std::chrono::milliseconds(20)));
  EXPECT_GE(real.Monotonic() - before, std::chrono::milliseconds(20));
  // The fake one until the test moves it there.
  std::atomic<bool> woke{false};
  const Clocks::MonoTime deadline = fake.Monotonic() + seconds(30);
  std::thread sleeper([&] { woke = fake.SleepUntil(std::stop_token(), deadline); });
  fake.Advance(seconds(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(woke);
  // 29 + 1 = 30 s lands exactly on the deadline, which must count as reached.
  fake.Advance(seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace vorlap
