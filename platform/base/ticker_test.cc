#include "platform/base/ticker.h"

#include <gtest/gtest.h>

namespace vorlap {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kInterval(100);

// Each case: how long the first run takes, the tick the schedule then waits
// for (in tenths of an interval after start), and whether it is already due.
TEST(TickerTest, LateTicksFollowThePolicy) {
  struct Case {
    const char* name;
    Ticker::Late late;
    milliseconds run;        // how long the first run takes
    int64_t next_after_run;  // the tick after that run, in tenths of intervals
    bool held;               // the next Wait returns without sleeping
  } cases[] = {
      {"hold: a quick run keeps the grid", Ticker::Late::kHoldOne, milliseconds(50), 20, false},
      {"hold: a run past one tick holds it", Ticker::Late::kHoldOne, milliseconds(150), 30, true},
      {"hold: a run past several holds one, drops the rest", Ticker::Late::kHoldOne, milliseconds(350), 50, true},
      {"hold: a run ending on a tick holds it", Ticker::Late::kHoldOne, milliseconds(100), 30, true},
      {"restart: a quick run keeps the grid", Ticker::Late::kRestart, milliseconds(50), 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClocks clocks;
    const Clocks::MonoTime start = clocks.Monotonic();
    Ticker ticker(clocks, start, kInterval, c.late);
    EXPECT_EQ(ticker.next(), start + kInterval);
    clocks.Advance(kInterval);
    ASSERT_TRUE(ticker.Wait(std::stop_token()));
    EXPECT_EQ(ticker.woke_at(), start + kInterval);
    clocks.Advance(c.run);
    const Clocks::MonoTime end_of_run = clocks.Monotonic();
    if (c.held) {
      ASSERT_TRUE(ticker.Wait(std::stop_token()));
      EXPECT_EQ(ticker.woke_at(), end_of_run);
    } else {
      // Nothing is due: the Wait would sleep, so a stopped token ends it.
      std::stop_source stopped;
      stopped.request_stop();
      EXPECT_FALSE(ticker.Wait(stopped.get_token()));
    }
    EXPECT_EQ(ticker.next(), start + kInterval * c.next_after_run / 10);
  }
}

TEST(TickerTest, RestartSkipsMissedTicksFromTheWakeUp) {
  FakeClocks clocks;
  const Clocks::MonoTime start = clocks.Monotonic();
  Ticker ticker(clocks, start, kInterval, Ticker::Late::kRestart);
  // The wait ends 2.5 intervals late: the ticks missed are skipped and the
  // next one is an interval after the wake-up, off the old grid.
  clocks.Advance(kInterval * 7 / 2);
  ASSERT_TRUE(ticker.Wait(std::stop_token()));
  EXPECT_EQ(ticker.next(), start + kInterval * 9 / 2);
  // A run that overruns its interval: the tick is taken at once after it
  // (already due), and the next one follows on its grid.
  clocks.Advance(kInterval * 3 / 2);
  ASSERT_TRUE(ticker.Wait(std::stop_token()));
  EXPECT_EQ(ticker.woke_at(), start + kInterval * 5);
  EXPECT_EQ(ticker.next(), start + kInterval * 11 / 2);
}

TEST(TickerTest, StopEndsTheWaitAndWinsOverAHeldTick) {
  FakeClocks clocks;
  const Clocks::MonoTime start = clocks.Monotonic();
  std::stop_source stop;
  Ticker ticker(clocks, start, kInterval, Ticker::Late::kHoldOne);
  clocks.Advance(kInterval);
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  clocks.Advance(kInterval * 2);  // a held tick is due
  stop.request_stop();
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

}  // namespace
}  // namespace vorlap
