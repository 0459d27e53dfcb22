/*
 * Holds the hand scanner to the expression with two tables and a large generated set. In the
 * tables both matchers must give the same hand-written result, so a mistake they share still
 * shows. The generated lines have no written result: there the two are compared with each other,
 * and a count of matches guards against a one-sided mix.
 */
#include "vandrel/scraper/line_grammar.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vandrel/scraper/line_grammar_oracle.h"
#include "vandrel/scraper/line_grammar_testing.h"

namespace vorlap::vandrel::scraper {
namespace {

// The groups in the order of LineGroups, "" for one that takes no part. As C strings they end at
// the first NUL, so a group containing one cannot be written here.
struct Expected {
  const char* check;
  const char* multi;
  const char* type;
  const char* unit;
  const char* rate;
  const char* title;
  const char* subtitle;
  const char* value;
  const char* threshold;
};

void ExpectGroups(const LineGroups& g, const Expected& e) {
  EXPECT_EQ(g.check, e.check);
  EXPECT_EQ(g.multi, e.multi);
  EXPECT_EQ(g.type, e.type);
  EXPECT_EQ(g.unit, e.unit);
  EXPECT_EQ(g.rate, e.rate);
  EXPECT_EQ(g.title, e.title);
  EXPECT_EQ(g.subtitle, e.subtitle);
  EXPECT_EQ(g.value, e.value);
  EXPECT_EQ(g.threshold, e.threshold);
}

// A value runs to the next space, so "t 5\t10" gives the single value "5\t10", while "t 5 \t 10"
// gives value 5 and threshold 10. "c multi t 1" has the type multi, because the marker needs its
// comma.
TEST(LineGrammarTest, MatchingLinesGiveTheirGroups) {
  struct Case {
    std::string line;
    Expected want;
  } cases[] = {
      {"c gauge t 5", {"c", "", "gauge", "", "", "t", "", "5", ""}},
      {"app gauge:ms latency 12.5", {"app", "", "gauge", "ms", "", "latency", "", "12.5", ""}},
      {"c multi,rate:Kb/h disk,sda 17 100", {"c", "multi,", "rate", "Kb", "/h", "disk", "sda", "17", "100"}},
      {"c rate:/m t 17", {"c", "", "rate", "", "/m", "t", "", "17", ""}},
      {"c gauge t 5\t10", {"c", "", "gauge", "", "", "t", "", "5\t10", ""}},
      {"c\tgauge\tt\t5 10", {"c", "", "gauge", "", "", "t", "", "5", "10"}},
      {"c gauge: t 5", {"c", "", "gauge", "", "", "t", "", "5", ""}},
      {"c gauge:/s t 1", {"c", "", "gauge", "", "/s", "t", "", "1", ""}},
      {"c foo t 1", {"c", "", "foo", "", "", "t", "", "1", ""}},
      {"c string t a/b:c,d\t\xff", {"c", "", "string", "", "", "t", "", "a/b:c,d\t\xff", ""}},
      {"c gauge /data/log# 1", {"c", "", "gauge", "", "", "/data/log#", "", "1", ""}},
      {"c gauge t 5 \t 10", {"c", "", "gauge", "", "", "t", "", "5", "10"}},
      {"c gauge t \t5", {"c", "", "gauge", "", "", "t", "", "5", ""}},
      // A value may be a lone tab when the line ends in blanks.
      {"c gauge t \t", {"c", "", "gauge", "", "", "t", "", "\t", ""}},
      {"c gauge t\t\t", {"c", "", "gauge", "", "", "t", "", "\t", ""}},
      {"c gauge t 5\t", {"c", "", "gauge", "", "", "t", "", "5\t", ""}},
      {"c multi t 1", {"c", "", "multi", "", "", "t", "", "1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    LineGroups scanned, matched;
    // Fatal, since the groups are unspecified after a failed match and not worth comparing.
    ASSERT_TRUE(ScanLine(c.line, scanned));
    ASSERT_TRUE(MatchLineRegexp(c.line, matched));
    ExpectGroups(scanned, c.want);
    ExpectGroups(matched, c.want);
  }
}

// In "c gauge t 5 \t" the value ends at the space and no threshold follows, so the line fails,
// though "c gauge t 5\t" matches with the tab inside its value. "c multi,:B t 1" has no type after
// the marker, and "c gauge:/ t 1" has a slash without letters.
TEST(LineGrammarTest, NonMatchingLines) {
  const std::string lines[] = {
      "c gauge t 5 10 20", "c gauge t 5 +5",  "c gauge:B2 t 5", "c gauge a,b,c 1", "\tc gauge t 5",
      " c gauge t 5",      "c gauge t 5 ",    "c gauge t 5 \t", "c gauge t  ",     "c gauge t \t ",
      "c gauge t",         "c gauge t ",      "c gauge t\t",    "c gauge t 5 1:0", "c gauge, t 1",
      "c multi, t 1",      "c multi,:B t 1",  "c gauge:/ t 1",  "c gauge:B/s/m t 1", "c gauge:B/ t 1",
      "c gauge t, 1",      "c gauge t,a,b 1", "c gauge t 5 10\t", "",             "c",
      "c multi,multi,x t 1",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    LineGroups groups;
    EXPECT_FALSE(ScanLine(line, groups));
    EXPECT_FALSE(MatchLineRegexp(line, groups));
  }
}

// The scanner and the expression agree on realistic lines, on mutations of
// them and on random lines drawn mostly from the grammar's separators.
TEST(LineGrammarTest, ScannerAgreesWithExpression) {
  // The fixed seed gives the same lines on every run of a build, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) lines.push_back(testing_lines::RealisticLine(rng));
  for (int i = 0; i < 300000; ++i) {
    lines.push_back(testing_lines::MutatedLine(rng, testing_lines::RealisticLine(rng)));
  }
  for (int i = 0; i < 200000; ++i) lines.push_back(testing_lines::RandomLine(rng));

  // Of the 520000 lines, more than 52000 and fewer than 416000 must match.
  size_t matched = 0;
  for (const auto& line : lines) {
    const std::string diff = testing_lines::CompareScannerWithExpression(line);
    ASSERT_EQ(diff, "") << testing::PrintToString(line);
    LineGroups groups;
    matched += ScanLine(line, groups) ? 1 : 0;
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(matched, lines.size() / 10);
  EXPECT_LT(matched, lines.size() * 4 / 5);
}

}  // namespace
}  // namespace vorlap::vandrel::scraper
