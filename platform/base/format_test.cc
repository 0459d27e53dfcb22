#include "platform/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorlap {
namespace {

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
