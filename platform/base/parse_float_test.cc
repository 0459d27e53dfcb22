/*
 * Tests ParseFloat in two ways: tables of hand-picked texts with a known value or exact error
 * message, and random texts compared with strtod. The tables pin the syntax, the rounding ties and
 * both ends of the range. The random tests build only well-formed texts, first across decimal and
 * hexadecimal forms with exponents, then around the 15-digit limit of the short decimal path. They
 * compare bit patterns, so a wrong last bit or a lost sign of zero fails.
 */
#include "platform/base/parse_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace vorlap {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Short rows without an exponent or underscore take the direct division: "000123.4500" gives
// digits 1234500 and four fraction digits, so 1234500 / 10^4 = 123.45. The others reach the
// general path, where underscores are dropped before conversion: "1_0e1_0" is read as "10e10",
// which is 1e11.
TEST(ParseFloatTest, AcceptedTexts) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-2", -2},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-3", 0.001},
      {"1e+3", 1000},
      {"1_000.5", 1000.5},
      {"1_0e1_0", 1e11},
      {"0x1.8p1", 3},
      {"0x10p0", 16},
      {"0X_1P-2", 0.25},
      {"-0x.8p1", -1},
      {"0x1_fp0", 31},
      {"inf", kInf},
      {"+Inf", kInf},
      {"-Infinity", -kInf},
      {"iNfInItY", kInf},
      {"1e-400", 0},
      {"0.1", 0.1},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"0x1p-1074", 4.9406564584124654e-324},
      {"0x1p-1075", 0},  // half the smallest subnormal: ties to even, to zero
      {"000123.4500", 123.45},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},  // exact tie, even
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseFloat(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Plain equality treats -0.0 and 0.0 as equal and fails for any NaN, so those results have a
    // test of their own.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseFloatTest, NanAndSignedZeros) {
  for (const char* text : {"NaN", "nan", "nAN"}) {
    SCOPED_TRACE(text);
    const auto got = ParseFloat(text);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(std::isnan(*got));
  }
  // Zeros arise in two ways here: "-0" and "-0.0" are divided as short decimals, while "-1e-400"
  // and "-0x1p-2000" are too small to represent. The sign is applied last in both paths, so it
  // survives.
  for (const char* text : {"-0", "-0.0", "-1e-400", "-0x1p-2000"}) {
    SCOPED_TRACE(text);
    const auto got = ParseFloat(text);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 0.0);
    EXPECT_TRUE(std::signbit(*got));
  }
}

// Several rows fail for reasons that are easy to miss. In "0x1e1" the "e" is a hexadecimal digit,
// so the mandatory "p" exponent is absent. In "1p1" the "p" is no decimal exponent mark and is
// left over. "1e309" is well formed, but its magnitude estimate, 1 + 309 = 310, is positive, so it
// is an overflow and not an underflow.
TEST(ParseFloatTest, RejectedTexts) {
  struct Case {
    // A std::string, not a char pointer, so that the row with an embedded NUL keeps its full
    // length of two.
    std::string text;
    const char* message;
  } cases[] = {
      {"abc", R"(parsing "abc": invalid syntax)"},
      {"", R"(parsing "": invalid syntax)"},
      {"_1", R"(parsing "_1": invalid syntax)"},
      {"1__0", R"(parsing "1__0": invalid syntax)"},
      {"1_", R"(parsing "1_": invalid syntax)"},
      {"1_.5", R"(parsing "1_.5": invalid syntax)"},
      {"1._5", R"(parsing "1._5": invalid syntax)"},
      {"1e_5", R"(parsing "1e_5": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"0x", R"(parsing "0x": invalid syntax)"},
      {"0xp1", R"(parsing "0xp1": invalid syntax)"},
      {"0x1e1", R"(parsing "0x1e1": invalid syntax)"},
      {"+nan", R"(parsing "+nan": invalid syntax)"},
      {"infin", R"(parsing "infin": invalid syntax)"},
      {"infx", R"(parsing "infx": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"1 ", R"(parsing "1 ": invalid syntax)"},
      {"5\t", R"(parsing "5\t": invalid syntax)"},
      {"1.5.2", R"(parsing "1.5.2": invalid syntax)"},
      {".", R"(parsing ".": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"1e", R"(parsing "1e": invalid syntax)"},
      {"1e+", R"(parsing "1e+": invalid syntax)"},
      {"1p1", R"(parsing "1p1": invalid syntax)"},
      {"--1", R"(parsing "--1": invalid syntax)"},
      {"1,5", R"(parsing "1,5": invalid syntax)"},
      {std::string("1\0", 2), R"(parsing "1\x00": invalid syntax)"},
      {"\"\\\xff", R"(parsing "\"\\\xff": invalid syntax)"},
      {"1e309", R"(parsing "1e309": value out of range)"},
      {"-1e309", R"(parsing "-1e309": value out of range)"},
      {"1.7976931348623159e308", R"(parsing "1.7976931348623159e308": value out of range)"},
      {"1e99999999999999999999999", R"(parsing "1e99999999999999999999999": value out of range)"},
      {"0x1p1024", R"(parsing "0x1p1024": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseFloat(c.text);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Random well-formed texts (long mantissas, exponents near both ends of the
// range, hexadecimal forms) give exactly the double that the C library's
// correctly rounded strtod gives; an overflow there is a range error here.
TEST(ParseFloatTest, AgreesWithStrtodOnRandomTexts) {
  // The constant seed gives the same sequence of texts on every run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(20240612);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  const char* hex_digits = "0123456789abcdefABCDEF";
  for (int iter = 0; iter < 200000; ++iter) {
    const bool hex = pick(4) == 0;
    std::string text;
    if (pick(3) == 0) text.push_back(pick(2) ? '-' : '+');
    if (hex) text.append(pick(2) ? "0x" : "0X");
    // Two thirds of the draws give 0 to 5 digits, the rest 0 to 39, far more than a double can
    // hold, which forces real rounding decisions.
    const int int_digits = pick(3) == 0 ? pick(40) : pick(6);
    const int frac_digits = pick(3) == 0 ? pick(40) : pick(6);
    for (int d = 0; d < int_digits; ++d) text.push_back(hex ? hex_digits[pick(22)] : static_cast<char>('0' + pick(10)));
    const bool dot = frac_digits > 0 || pick(2);
    if (dot) text.push_back('.');
    for (int d = 0; d < frac_digits; ++d)
      text.push_back(hex ? hex_digits[pick(22)] : static_cast<char>('0' + pick(10)));
    // A text needs at least one digit on either side of the point; without this, "0x." or a lone
    // sign could be generated.
    if (int_digits + frac_digits == 0) text.push_back('7');
    // Hexadecimal texts get an exponent every time because ParseFloat rejects them without one;
    // decimal texts get one half the time.
    if (hex || pick(2)) {
      text.push_back(hex ? "pP"[pick(2)] : "eE"[pick(2)]);
      if (pick(2)) text.push_back(pick(2) ? '-' : '+');
      const int range = hex ? 1100 : 340;
      // Two thirds of the exponents fall in a band of 80 around the limits: 300 to 379 for
      // decimal, 1060 to 1139 for hexadecimal. The rest start from 0 and stay below the range
      // value.
      text.append(std::to_string(pick(3) == 0 ? pick(range) : range - 40 + pick(80)));
    }
    SCOPED_TRACE(text);
    char* end = nullptr;
    errno = 0;
    const double want = std::strtod(text.c_str(), &end);
    // Confirms that strtod consumed the whole text, so both parsers are judged on the same input.
    ASSERT_EQ(end, text.c_str() + text.size());
    const auto got = ParseFloat(text);
    // strtod reports overflow as an infinity, and no generated text spells one, so an infinite
    // result here can only mean a range error.
    if (std::isinf(want)) {
      ASSERT_FALSE(got.ok());
      ASSERT_NE(got.error().message().find("value out of range"), std::string::npos);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(std::memcmp(&*got, &want, sizeof want), 0) << *got << " vs " << want;
    }
  }
}

// Short decimals without an exponent (up to 15 digits, the point anywhere,
// the most common values of a metric line) and their 16-digit neighbours
// give exactly strtod's double, the sign of zero included.
TEST(ParseFloatTest, ShortDecimalsAgreeWithStrtod) {
  std::mt19937_64 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  for (int iter = 0; iter < 200000; ++iter) {
    std::string text;
    if (pick(3) == 0) text.push_back(pick(2) ? '-' : '+');
    // Sixteen digits is one more than ParseShortDecimal accepts, so those texts go through the
    // general path.
    const int digits = 1 + pick(16);
    // With three digits, point 0 gives ".123", point 3 gives "123." and point 4 gives "123".
    const int point = pick(digits + 2);  // == digits + 1: no point
    for (int d = 0; d < digits; ++d) {
      if (d == point) text.push_back('.');
      // Nines are favoured, so that many digit strings lie close to the largest integer of their
      // length.
      text.push_back(static_cast<char>('0' + (pick(4) == 0 ? 9 : pick(10))));
    }
    if (point == digits) text.push_back('.');
    SCOPED_TRACE(text);
    char* end = nullptr;
    const double want = std::strtod(text.c_str(), &end);
    ASSERT_EQ(end, text.c_str() + text.size());
    const auto got = ParseFloat(text);
    // At most 16 digits and no exponent keeps each value below 10^16, so no range error is
    // possible.
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(std::memcmp(&*got, &want, sizeof want), 0) << *got << " vs " << want;
  }
}

}  // namespace
}  // namespace vorlap
