/*
 * Drives RateLimiter with made-up times, so the results depend on no real clock and nothing
 * sleeps. The table sends events through Allow alone; the other two tests bring in Force, once
 * after held-back events and once before any event.
 */
#include "platform/base/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlap {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Events at the given offsets (milliseconds from an arbitrary start) through
// one limiter of `interval`; what each Allow answered and the held-back
// count after each event that went through.
TEST(RateLimiterTest, ReportsTheFirstEventThenOncePerInterval) {
  struct Case {
    std::string name;
    milliseconds interval;
    std::vector<int> at_ms;
    std::vector<bool> allowed;
    // Holds one entry per true in `allowed`, so it can be shorter than `at_ms`. In the counting
    // row, the events at 10, 20 and 30 give the 3 read at 60'000, and the one at 60'001 gives the
    // 1 read at 130'000.
    std::vector<int> held_back;  // after each allowed event, in order
  };
  const Case cases[] = {
      {"first event", seconds(60), {0}, {true}, {0}},
      {"within the interval", seconds(60), {0, 1, 59'999}, {true, false, false}, {0}},
      {"exactly the interval later", seconds(60), {0, 60'000}, {true, true}, {0, 0}},
      {"counts the ones held back",
       seconds(60),
       {0, 10, 20, 30, 60'000, 60'001, 130'000},
       {true, false, false, false, true, false, true},
       {0, 3, 1}},
      {"measured from the last report, not the last event",
       seconds(60),
       {0, 50'000, 100'000, 110'000},
       {true, false, true, false},
       {0, 1}},
      {"zero interval reports everything", milliseconds(0), {0, 0, 1}, {true, true, true}, {0, 0, 0}},
  };
  const RateLimiter::TimePoint start{seconds(1'000)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter limiter(c.interval);
    std::vector<bool> allowed;
    std::vector<int> held_back;
    for (int at : c.at_ms) {
      const bool ok = limiter.Allow(start + milliseconds(at));
      allowed.push_back(ok);
      // Read only after a report: a refused Allow leaves held_back() at the previous report's
      // number.
      if (ok) held_back.push_back(static_cast<int>(limiter.held_back()));
    }
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(held_back, c.held_back);
  }
}

TEST(RateLimiterTest, ForceReportsAndRestartsTheInterval) {
  const RateLimiter::TimePoint t0{seconds(5)};
  RateLimiter limiter(seconds(60));
  EXPECT_TRUE(limiter.Allow(t0));
  EXPECT_FALSE(limiter.Allow(t0 + seconds(1)));
  EXPECT_FALSE(limiter.Allow(t0 + seconds(2)));
  limiter.Force(t0 + seconds(30));
  EXPECT_EQ(limiter.held_back(), 2u);
  // 89 - 30 = 59 seconds is still inside the interval, though 89 seconds have passed since the
  // first report. At 90 the difference is exactly 60, which is enough.
  EXPECT_FALSE(limiter.Allow(t0 + seconds(89))) << "the forced report starts a new interval";
  EXPECT_TRUE(limiter.Allow(t0 + seconds(90)));
  // Only the event at 89 is counted; Force had already reported the earlier two and reset the
  // count.
  EXPECT_EQ(limiter.held_back(), 1u);
}

TEST(RateLimiterTest, ForceBeforeAnyEventCountsAsTheFirstReport) {
  const RateLimiter::TimePoint t0{seconds(5)};
  RateLimiter limiter(seconds(60));
  limiter.Force(t0);
  EXPECT_EQ(limiter.held_back(), 0u);
  EXPECT_FALSE(limiter.Allow(t0 + seconds(59)));
  EXPECT_TRUE(limiter.Allow(t0 + seconds(60)));
}

}  // namespace
}  // namespace vorlap
