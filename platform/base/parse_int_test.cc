/*
 * Tests the integer and boolean parsers with tables of texts and their expected values or exact
 * error messages. Signed cases mostly use base 0, where prefixes and underscores are active;
 * separate tests cover explicit bases, the full unsigned range and the boolean spellings. Each
 * table row is traced, so a failure names its text.
 */
#include "platform/base/parse_int.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlap {
namespace {

// The last two rows are the limits of 64 bits: the minimum has a magnitude of 2^63, one more than
// the maximum, so it is valid only with its sign.
TEST(ParseIntTest, BaseZeroPrefixesAndUnderscores) {
  const struct {
    std::string text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"8080", 8080},
      {"+8080", 8080},
      {"-8080", -8080},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"017", 15},
      {"0o17", 15},
      {"0O17", 15},
      {"0b1010", 10},
      {"8_080", 8080},
      {"0x_1F90", 8080},
      {"-0x10", -16},
      {"00", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = ParseInt(c.text, 0, 64);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// "08" fails because the leading zero selects octal, where 8 is no digit. "128" is the one row
// with 8 bits, just past the maximum of 127.
TEST(ParseIntTest, RejectsWithTextAndCause) {
  const struct {
    std::string text;
    int bit_size;
    std::string message;
  } cases[] = {
      {"08", 64, "parsing \"08\": invalid syntax"},
      {"8080.0", 64, "parsing \"8080.0\": invalid syntax"},
      {"abc", 64, "parsing \"abc\": invalid syntax"},
      {"", 64, "parsing \"\": invalid syntax"},
      {" 1", 64, "parsing \" 1\": invalid syntax"},
      {"0x", 64, "parsing \"0x\": invalid syntax"},
      {"_1", 64, "parsing \"_1\": invalid syntax"},
      {"1__0", 64, "parsing \"1__0\": invalid syntax"},
      {"1_", 64, "parsing \"1_\": invalid syntax"},
      {"--1", 64, "parsing \"--1\": invalid syntax"},
      {"9223372036854775808", 64, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 64, "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", 64, "parsing \"99999999999999999999999\": value out of range"},
      {"128", 8, "parsing \"128\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = ParseInt(c.text, 0, c.bit_size);
    // Stops the test on an unexpected success, before error() is read.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
  // The counterpart of the "128" row: the negative side reaches one further.
  EXPECT_EQ(*ParseInt("-128", 0, 8), -128);
}

// In base 10 the leading zero of "017" is an ordinary digit, so the result is 17 and not 15. In
// "0x10" the "x" has digit value 33, too large for base 16, and base 1 is itself invalid.
TEST(ParseIntTest, ExplicitBaseTakesNoPrefixOrUnderscore) {
  EXPECT_EQ(*ParseInt("017", 10, 64), 17);
  EXPECT_EQ(*ParseInt("ff", 16, 64), 255);
  EXPECT_FALSE(ParseInt("0x10", 16, 64));
  EXPECT_FALSE(ParseInt("1_0", 10, 64));
  EXPECT_FALSE(ParseInt("1", 1, 64));
}

// The first text is 2^64 - 1; the second is one more and wraps in the final addition.
TEST(ParseUintTest, NoSignFullRange) {
  EXPECT_EQ(*ParseUint("18446744073709551615", 10, 64), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616", 10, 64).error().message(),
            "parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("+1", 10, 64).error().message(), "parsing \"+1\": invalid syntax");
  EXPECT_FALSE(ParseUint("-1", 10, 64));
}

TEST(ParseBoolTest, AcceptsExactlyTheListedSpellings) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    // The fallback is the opposite of the expected value, so a parse error fails the check as
    // well.
    EXPECT_TRUE(ParseBool(t).value_or(false));
  }
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(ParseBool(f).value_or(true));
  }
  // "tRUE" shows that letter case is not folded, and "2" that a nonzero number is not taken as
  // true.
  for (std::string bad : {"yes", "no", "on", "off", "", "tRUE", "2"}) {
    SCOPED_TRACE(bad);
    Result<bool> got = ParseBool(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "parsing \"" + bad + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace vorlap
