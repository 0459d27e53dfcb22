/*
 * Compares formatted instants, zone offsets and the splitting of nanosecond counts with literal
 * values. Tests that format text hold a ScopedTimeZone, because localtime_r takes its rules from
 * process-wide state; the last two look only at epoch counts and need none. Table rows run under a
 * SCOPED_TRACE, so a failure names its row.
 */
#include "platform/base/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/base/testing/scoped_time_zone.h"

namespace vorlap {
namespace {

using ::vorlap::testing::ScopedTimeZone;

constexpr const char* kCET = ::vorlap::testing::kCentralEuropeanTime;

// Expected texts were worked out by hand and with a second implementation
// (Python's datetime), never with the code under test.
TEST(TimeTest, FormatsFixedInstantsInUTC) {
  // The rows ask for kLocal, so this pins the local zone to offset 0: the text goes through
  // localtime_r and must still end in Z.
  ScopedTimeZone zone("UTC0");
  const struct {
    std::string name;
    // nsec counts forward from sec even before the epoch: {-1, 500'000'000} is -1 + 0.5, half a
    // second before it.
    Time t;
    std::string millis, seconds;
  } cases[] = {
      {"the epoch", {0, 0}, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {"a second before the epoch", {-1, 0}, "1969-12-31T23:59:59.000Z", "1969-12-31T23:59:59Z"},
      {"half a second before the epoch", {-1, 500'000'000}, "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59Z"},
      {"digits truncated, never rounded",
       {1'733'472'126, 40'999'999},
       "2024-12-06T08:02:06.040Z",
       "2024-12-06T08:02:06Z"},
      {"the last nanosecond of a second",
       {1'733'472'126, 999'999'999},
       "2024-12-06T08:02:06.999Z",
       "2024-12-06T08:02:06Z"},
      {"a millisecond", {1'733'472'126, 1'000'000}, "2024-12-06T08:02:06.001Z", "2024-12-06T08:02:06Z"},
      {"less than a millisecond", {1'733'472'126, 999'999}, "2024-12-06T08:02:06.000Z", "2024-12-06T08:02:06Z"},
      {"a leap day", {1'709'208'000, 0}, "2024-02-29T12:00:00.000Z", "2024-02-29T12:00:00Z"},
      {"a leap day of a year divisible by 400", {951'868'799, 0}, "2000-02-29T23:59:59.000Z", "2000-02-29T23:59:59Z"},
      {"no leap day in a year divisible by 100 only",
       {4'107'542'400, 0},
       "2100-03-01T00:00:00.000Z",
       "2100-03-01T00:00:00Z"},
      {"no leap day in a common year", {1'677'628'800, 0}, "2023-03-01T00:00:00.000Z", "2023-03-01T00:00:00Z"},
      {"the year-1 zero time", {-62'135'596'800, 0}, "0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z"},
      {"the last second of year 9999", {253'402'300'799, 0}, "9999-12-31T23:59:59.000Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339(c.t, TextZone::kLocal, SubSecond::kMillis), c.millis);
    EXPECT_EQ(FormatRFC3339(c.t, TextZone::kLocal, SubSecond::kNone), c.seconds);
    // Starting from a non-empty string shows that AppendRFC3339 keeps what the string already
    // held.
    std::string out = "at ";
    AppendRFC3339(out, c.t, TextZone::kLocal, SubSecond::kMillis);
    EXPECT_EQ(out, "at " + c.millis);
  }
}

TEST(TimeTest, WritesTheLocalZoneAndItsOffset) {
  const struct {
    // POSIX TZ text counts hours west of UTC as positive, the reverse of the offset column: EST5
    // is -5 * 3600 = -18000, and IST-5:30 is 19800.
    std::string tz;
    Time t;
    std::string want;
    // The offset depends on the instant as well as the zone: the two spring rows are one second
    // apart and go from 3600 to 7200.
    int64_t offset;  // seconds east of UTC
  } cases[] = {
      {kCET, {1'733'472'126, 40'999'999}, "2024-12-06T09:02:06.040+01:00", 3600},
      // The spring step: 02:00 local does not exist.
      {kCET, {1'711'846'799, 0}, "2024-03-31T01:59:59.000+01:00", 3600},
      {kCET, {1'711'846'800, 0}, "2024-03-31T03:00:00.000+02:00", 7200},
      // Local midnight crossed: the date is the local one.
      {kCET, {1'700'000'000, 123'000'000}, "2023-11-14T23:13:20.123+01:00", 3600},
      {kCET, {-1, 0}, "1970-01-01T00:59:59.000+01:00", 3600},
      {"EST5", {1'733'472'126, 0}, "2024-12-06T03:02:06.000-05:00", -18000},
      {"EST5", {0, 0}, "1969-12-31T19:00:00.000-05:00", -18000},
      {"IST-5:30", {1'733'472'126, 0}, "2024-12-06T13:32:06.000+05:30", 19800},
      {"<-0330>3:30", {1'733'472'126, 0}, "2024-12-06T04:32:06.000-03:30", -12600},
      {"<+1345>-13:45", {1'709'208'000, 0}, "2024-03-01T01:45:00.000+13:45", 49500},
      {"UTC0", {1'733'472'126, 0}, "2024-12-06T08:02:06.000Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz + " " + c.want);
    // Made inside the loop, so one row's zone is undone before the next row sets its own.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatRFC3339(c.t, TextZone::kLocal, SubSecond::kMillis), c.want);
    EXPECT_EQ(LocalOffsetSeconds(c.t), c.offset);
  }
}

TEST(TimeTest, UtcTextIgnoresTheLocalZoneAndNanosKeepEveryDigit) {
  // This zone is an hour ahead of UTC in December, so a kUtc row that picked it up would read
  // 09:02:06 instead of 08:02:06.
  ScopedTimeZone zone(kCET);
  const struct {
    std::string name;
    Time t;
    TextZone text_zone;
    SubSecond digits;
    std::string want;
  } cases[] = {
      {"UTC, whole seconds", {1'733'472'126, 40'999'999}, TextZone::kUtc, SubSecond::kNone, "2024-12-06T08:02:06Z"},
      {"UTC, nanoseconds", {1'733'472'126, 40'999'999}, TextZone::kUtc, SubSecond::kNanos,
       "2024-12-06T08:02:06.040999999Z"},
      {"local, nanoseconds", {1'733'472'126, 7}, TextZone::kLocal, SubSecond::kNanos,
       "2024-12-06T09:02:06.000000007+01:00"},
      {"UTC, the year-1 zero time", {-62'135'596'800, 0}, TextZone::kUtc, SubSecond::kNanos,
       "0001-01-01T00:00:00.000000000Z"},
      {"beyond a tm: the count", {-99'999'999'999'999'999, 5}, TextZone::kUtc, SubSecond::kNanos,
       "-99999999999999999.000000005"},
  };
  // The last row lies about 3.2 billion years before the epoch, more than tm_year, an int, can
  // hold. gmtime_r fails, and the text is the seconds count with nsec 5 padded to nine digits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339(c.t, c.text_zone, c.digits), c.want);
  }
}

TEST(TimeTest, TimeFromUnixNanosBorrowsForInstantsBeforeTheEpoch) {
  EXPECT_EQ(TimeFromUnixNanos(1'500'000'000).sec, 1);
  EXPECT_EQ(TimeFromUnixNanos(1'500'000'000).nsec, 500'000'000);
  // Integer division truncates toward zero, so -1 first gives sec 0 and nsec -1; the borrow turns
  // that into -1 and 999'999'999.
  EXPECT_EQ(TimeFromUnixNanos(-1).sec, -1);
  EXPECT_EQ(TimeFromUnixNanos(-1).nsec, 999'999'999);
  // An exact multiple leaves remainder 0, so nothing is borrowed; a borrow here would give sec -2.
  EXPECT_EQ(TimeFromUnixNanos(-1'000'000'000).sec, -1);
  EXPECT_EQ(TimeFromUnixNanos(-1'000'000'000).nsec, 0);
}

TEST(TimeTest, NowIsTheWallClock) {
  // Readings on both sides bracket Now(), so the check holds however long the call takes.
  const time_t before = std::time(nullptr);
  const Time now = Now();
  const time_t after = std::time(nullptr);
  // time() reads the coarse clock, which may lag the nanosecond clock by a
  // tick, across a second's edge too.
  EXPECT_GE(now.sec, before - 1);
  EXPECT_LE(now.sec, after + 1);
  EXPECT_GE(now.nsec, 0);
  EXPECT_LT(now.nsec, 1'000'000'000);
}

}  // namespace
}  // namespace vorlap
