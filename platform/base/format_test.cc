/*
 * Compares FormatFixed with fmt's own output on chosen and random values, then pins the exact
 * spellings, including those for non-finite values, in a table.
 */
#include "platform/base/format.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <random>
#include <bit>

#include <cmath>
#include <limits>

namespace vorlap {
namespace {

// The integer path for |value| < 2^53 must give exactly what the general
// formatter gives: ties (1/128 at six digits), subnormals, signs, the edge.
TEST(FormatFixedTest, FastPathAgreesWithTheGeneralFormatter) {
  // 1/128 is 0.0078125, an exact tie at six digits that goes to the even 0.007812, while 3/128
  // goes up to 0.023438. 9007199254740992.0 is 2^53, the first value past the integer path.
  const double specials[] = {0.0,     -0.0,      0.5,        1.5,          2.5,        1.0 / 128,
                             3.0 / 128, -1.0 / 128, 5e-7,     4.9999999e-7, 123.4567895, 1e15 + 0.25,
                             4503599627370495.5, 9007199254740991.0, -9007199254740991.0, 9007199254740992.0,
                             5e-324,  2.2250738585072014e-308, 0.1, 999999.9999995};
  for (double v : specials) {
    for (int p = 0; p <= 9; ++p) {
      SCOPED_TRACE(fmt::format("{} with {} digits", v, p));
      EXPECT_EQ(FormatFixed(v, p), fmt::format("{:.{}f}", v, p));
    }
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 40000; ++i) {
    double v = std::bit_cast<double>(rng());
    // Random bit patterns are often huge or tiny, so every second value is a 53-bit integer scaled
    // down, which always stays below 2^53.
    if (i % 2 == 1) v = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80));
    // Skipped because FormatFixed spells these differently from fmt.
    if (std::isnan(v) || std::isinf(v)) continue;
    const int p = static_cast<int>(rng() % 10);
    ASSERT_EQ(FormatFixed(v, p), fmt::format("{:.{}f}", v, p)) << fmt::format("{:a} with {} digits", v, p);
  }
}

// 0.25 is an exact tie and goes to 0.2; the double nearest 0.45 lies slightly above it, giving
// 0.5.
TEST(FormatFixedTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int prec;
    const char* want;
  } cases[] = {
      {12.5, 6, "12.500000"}, {12.5, 1, "12.5"},   {0.25, 6, "0.250000"}, {0.25, 1, "0.2"},
      {0.45, 1, "0.5"},       {-0.0, 6, "-0.000000"}, {-0.0, 1, "-0.0"},   {NAN, 6, "NaN"},
      {-NAN, 1, "NaN"},       {inf, 6, "+Inf"},     {-inf, 1, "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFixed(c.v, c.prec), c.want);
  }
}

}  // namespace
}  // namespace vorlap
