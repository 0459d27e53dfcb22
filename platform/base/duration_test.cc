/*
 * Runs tables of texts and counts through the parsers and the formatter, with both ends of the
 * int64 range among them. The formatting test also parses each expected text again, which ties the
 * two directions together. SCOPED_TRACE names the table row in a failure.
 */
#include "platform/base/duration.h"

#include <gtest/gtest.h>

namespace vorlap {
namespace {

using std::chrono::nanoseconds;

// Besides plain values, the rows cover a missing whole or fraction part, both spellings of the
// micro sign, a repeated unit, and fraction digits finer than a nanosecond, which are cut rather
// than rounded.
TEST(ParseDurationTest, Accepts) {
  const struct {
    std::string text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1h30m", 5'400'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1us", 1'000},
      {"1\u00b5s", 1'000},
      {"1\u03bcs", 1'000},
      {"-1m", -60'000'000'000},
      {"+2ms", 2'000'000},
      {"1h1h", 7'200'000'000'000},
      {"90s", 90'000'000'000},
      {"1.000000001s", 1'000'000'001},
      {"0.1234567891234567891234s", 123'456'789},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<nanoseconds> got = ParseDuration(c.text);
    // ASSERT rather than EXPECT, since the next line reads the value and a failed parse has none.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->count(), c.want);
  }
}

// The overflow rows fail at different points: the twenty nines while the digits are read, and
// 9223372036854775808 only at the end, because that magnitude is allowed for a negative duration.
TEST(ParseDurationTest, RejectsWithTextNamed) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"90", "missing unit in duration \"90\""},
      {"", "invalid duration \"\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {".s", "invalid duration \".s\""},
      {"s", "invalid duration \"s\""},
      {"-", "invalid duration \"-\""},
      {"1s2", "missing unit in duration \"1s2\""},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999h", "invalid duration \"99999999999999999999h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<nanoseconds> got = ParseDuration(c.text);
    ASSERT_FALSE(got);
    // The message must quote the whole input, even when the fault is in a later group, as in
    // "1s2".
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(FormatDurationTest, ShortestTextReadsBack) {
  const struct {
    int64_t nanos;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {-90, "-90ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {250'000'000, "250ms"},
      {1'500'000'000, "1.5s"},
      {60'000'000'000, "1m0s"},
      {5'400'000'000'000, "1h30m0s"},
      {3'600'000'000'001, "1h0m0.000000001s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.want);
    // The fallback of -7 matches no row, so a failed parse cannot pass as a match.
    EXPECT_EQ(ParseDuration(c.want).value_or(nanoseconds(-7)).count(), c.nanos);
  }
}

// Zero can stand for "refused" in the table because it is never a valid result.
TEST(ParsePositiveMillisTest, TakesOnlyAPositiveDecimalCount) {
  const struct {
    std::string text;
    int64_t want;  // 0: refused
  } cases[] = {
      {"2500", 2500},
      {"1", 1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"", 0},
      {"0", 0},
      {"-0", 0},
      {"-5", 0},
      {"+5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"5\n", 0},
      {"1.5", 0},
      {"10s", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"9223372036854775808", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::chrono::milliseconds> got = ParsePositiveMillis(c.text);
    if (c.want == 0) {
      // The streamed count is evaluated only when the expectation fails, which is when a value is
      // present.
      EXPECT_FALSE(got.has_value()) << got->count();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->count(), c.want);
    }
  }
}

}  // namespace
}  // namespace vorlap
