/*
 * Checks the line parser from the text of a line to the metric it leaves behind and the error it
 * returns. Most tests feed lines to UnmarshalMetricsLine and then look up the resulting metric in
 * a store, while parseNumber and cleanTitle are also called directly with tables of inputs. Lines
 * read within one fixture test share a store, so later lines can update metrics made by earlier
 * ones, and several tests rely on that order. Error texts are compared in full, which makes the
 * wording part of what is tested.
 */
#include "vandrel/scraper/line_parser.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vandrel/scraper/line_parts.h"

namespace vorlap::vandrel::scraper {
namespace {

// GoogleTest builds a new fixture for each test, so `store_` starts empty there. Within a test it
// keeps its metrics, which is why unrelated steps use other titles or check names.
class LineParserTest : public ::testing::Test {
 protected:
  // Reads every line but the last, which must succeed, then returns the
  // result of the last one.
  Error Read(const std::vector<std::string>& lines) {
    // `lines` must not be empty, because back() is called on it below. With one line the loop body
    // does not run and that line's result is returned.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      Error err = UnmarshalMetricsLine(lines[i], store_);
      // A fatal ASSERT cannot be used in a function that returns a value, so a failing line is
      // recorded and reading goes on.
      EXPECT_FALSE(err) << lines[i] << ": " << err.message();
    }
    return UnmarshalMetricsLine(lines.back(), store_);
  }

  // The one metric of kind `Kind` in check `check` with this title and
  // subtitle (found by walking the list, so an empty title is found too).
  template <typename Kind>
  std::shared_ptr<Kind> Get(std::string_view check, std::string_view title, std::string_view subtitle = {}) {
    // Stays null when nothing matches, so callers test the pointer before using the metric or,
    // where presence is the point, test just that.
    std::shared_ptr<Kind> found;
    for (const auto& m : store_.GetGenericMetrics(check)) {
      // The cast gives null for other kinds, so a metric of another kind with the same title is
      // passed over.
      auto k = std::dynamic_pointer_cast<Kind>(m);
      if (k && k->GetName() == title && k->GetSubtitle() == subtitle) {
        // The walk goes on after a match in order to notice a second metric with the same
        // identity.
        EXPECT_FALSE(found) << "two metrics with one identity";
        found = k;
      }
    }
    return found;
  }

  Store store_;
};

TEST_F(LineParserTest, Gauges) {
  ASSERT_FALSE(Read({"c gauge t 5"}));
  auto g = Get<GaugeMetric>("c", "t");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->GetIdentifier(), std::vector<std::string>{"t"});
  EXPECT_EQ(g->GetValue(), 5.0);
  EXPECT_EQ(g->GetUnit(), NoUnit);
  EXPECT_EQ(g->GetThreshold(), 0.0);

  // Unit and threshold come from the first line that has them; the value
  // from the last.
  ASSERT_FALSE(Read({"c gauge:ms u 5 10", "c gauge:B u 6 20"}));
  // Fetched again because `g` still refers to the metric titled t.
  g = Get<GaugeMetric>("c", "u");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->GetValue(), 6.0);
  EXPECT_EQ(g->GetUnit(), UnitMilliseconds);
  EXPECT_EQ(g->GetThreshold(), 10.0);

  // A threshold that does not parse is ignored; a later one fills it.
  ASSERT_FALSE(Read({"c gauge v 1 x.y"}));
  EXPECT_EQ(Get<GaugeMetric>("c", "v")->GetThreshold(), 0.0);
  ASSERT_FALSE(Read({"c gauge v 2 7"}));
  EXPECT_EQ(Get<GaugeMetric>("c", "v")->GetThreshold(), 7.0);

  // The float conversion accepts the underscore between digits, giving 1000.5; the integer
  // conversion of counters rejects "1_000".
  ASSERT_FALSE(Read({"c multi,gauge:kB disk,sda 1_000.5"}));
  g = Get<GaugeMetric>("c", "disk", "sda");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->GetValue(), 1000.5);
  EXPECT_EQ(g->GetUnit(), UnitKilobyte);
  // The titles t, u, v and disk with sda make four metrics, although six lines were read: the
  // repeated titles updated their metric instead of adding one.
  EXPECT_EQ(store_.GetGenericMetrics("c").size(), 4u);
}

TEST_F(LineParserTest, Counters) {
  ASSERT_FALSE(Read({"c rate:B/s t 17"}));
  auto r = Get<RateMetric>("c", "t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetValue(), 17u);
  EXPECT_EQ(r->GetUnit(), UnitByte);
  EXPECT_EQ(r->GetRate(), RatePerSecond);

  // The first line leaves unit and rate unset, since "kbps" ends up as NoUnit with no rate, so the
  // second line can still fill the rate. The threshold stays at 5 because StoreNumber skips the 6
  // once one is set.
  ASSERT_FALSE(Read({"c rate:kbps u 17 5", "c rate:/h u 18 6"}));
  r = Get<RateMetric>("c", "u");
  EXPECT_EQ(r->GetUnit(), NoUnit);
  EXPECT_EQ(r->GetRate(), RatePerHour);
  EXPECT_EQ(r->GetThreshold(), 5u);
  EXPECT_EQ(r->GetValue(), 18u);
}

// A "." in the text decides the path. Without one the text must be a plain unsigned integer, so
// "1e3" is a syntax error; with one it is read as a float and truncated toward zero, so "1.5e3"
// gives 1500. "-0.5" truncates to negative zero, which is not below 0, and gives 0, while "-1.5"
// truncates to -1 and is out of range. Doubles near 2^63 are far more than 1 apart, so the ".5" of
// "9223372036854775808.5" is lost in rounding.
TEST(ParseNumberTest, CounterConversions) {
  struct Case {
    const char* text;
    uint64_t want;
    const char* error;  // null: success
  } cases[] = {
      {"17", 17, nullptr},
      {"12.7", 12, nullptr},
      {"1.5e3", 1500, nullptr},
      {"-0.5", 0, nullptr},
      {"0.0", 0, nullptr},
      {"18446744073709551615", 18446744073709551615u, nullptr},
      {"18446744073709549568.0", 18446744073709549568u, nullptr},  // the largest double below 2^64
      {"9223372036854775808.5", 9223372036854775808u, nullptr},
      {"1e3", 0, R"(parsing "1e3": invalid syntax)"},
      {"-3", 0, R"(parsing "-3": invalid syntax)"},
      {"+3", 0, R"(parsing "+3": invalid syntax)"},
      {"1_000", 0, R"(parsing "1_000": invalid syntax)"},
      {"", 0, R"(parsing "": invalid syntax)"},
      {"18446744073709551616", 0, R"(parsing "18446744073709551616": value out of range)"},
      {"abc.", 0, R"(parsing "abc.": invalid syntax)"},
      // A count is never negative nor beyond 2^64 - 1: no wrapping, no clamping.
      {"-1.5", 0, R"(parsing "-1.5": value out of range)"},
      {"-1e30.", 0, R"(parsing "-1e30.": invalid syntax)"},
      {"-9.3e18", 0, R"(parsing "-9.3e18": value out of range)"},
      {"-9.3e18.", 0, R"(parsing "-9.3e18.": invalid syntax)"},
      {"-9300000000000000000.0", 0, R"(parsing "-9300000000000000000.0": value out of range)"},
      {"18446744073709551616.0", 0, R"(parsing "18446744073709551616.0": value out of range)"},
      {"1.0e30", 0, R"(parsing "1.0e30": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseNumber(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // Prints the count that was wrongly accepted.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(LineParserTest, StringsAndStates) {
  // Slash, colon, comma and tab all stay in a string value; title cleaning does not touch it.
  ASSERT_FALSE(Read({"c string t a/b:c,d\tx"}));
  EXPECT_EQ(Get<StringMetric>("c", "t")->GetValue(), "a/b:c,d\tx");

  struct Case {
    const char* value;
    StateValue want;
  } cases[] = {
      {"OK", StateOK},          {"ok", StateOK},   {"True", StateTrue},         {"degraded", StateCritical},
      {"WARN", StateWarning},   {"RuNnInG", StateApplicationRunning},           {"o\xE2\x84\xAA", StateOK},
      {"onl\xC4\xB0ne", StateOnline},              {"ok\xff", StateCritical},   {"aaaaaaaaaaaaaaaaaaaaaaaaaaaa", StateCritical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // All cases write the same metric, so each one must replace the value left by the one before.
    ASSERT_FALSE(Read({std::string("c state s ") + c.value}));
    EXPECT_EQ(Get<StateMetric>("c", "s")->GetValue(), c.want);
  }
}

// Text without a "." covers the full int64 range, including its minimum. Text with one must have a
// magnitude below 2^63, so "-9223372036854775808.0" is rejected although the integer form is
// accepted. "-1.5" truncates to -1 second and -500000000 nanoseconds, which TimePoint reports as
// -2 seconds and +500000000 nanoseconds.
TEST_F(LineParserTest, Timestamps) {
  struct Case {
    const char* value;
    int64_t sec;
    int32_t nsec;
    const char* error;  // null: success
  } cases[] = {
      {"1700000000", 1700000000, 0, nullptr},
      {"1700000000.5", 1700000000, 500000000, nullptr},
      {"-1.5", -2, 500000000, nullptr},
      {"+12", 12, 0, nullptr},
      {"9223372036854775807", INT64_MAX, 0, nullptr},
      {"-9223372036854775808", INT64_MIN, 0, nullptr},
      {"9223372036854774784.0", 9223372036854774784, 0, nullptr},  // the largest double below 2^63
      {"1e9", 0, 0, R"(parsing "1e9": invalid syntax)"},
      {"9223372036854775808", 0, 0, R"(parsing "9223372036854775808": value out of range)"},
      // Beyond the range of whole seconds: an error instead of an overflow.
      {"9223372036854775808.0", 0, 0, R"(parsing "9223372036854775808.0": value out of range)"},
      {"-9223372036854775808.0", 0, 0, R"(parsing "-9223372036854775808.0": value out of range)"},
      {"1e300.", 0, 0, R"(parsing "1e300.": invalid syntax)"},
      {"1.0e300", 0, 0, R"(parsing "1.0e300": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A new store per case, so IsValueSet below cannot be true because of an earlier case.
    Store store;
    Error err = UnmarshalMetricsLine(std::string("c timestamp:S t ") + c.value, store);
    std::shared_ptr<TimestampMetric> t;
    for (const auto& m : store.GetGenericMetrics("c")) t = std::dynamic_pointer_cast<TimestampMetric>(m);
    // Holds for failing values as well: the handler gets the metric from the store before it
    // converts the text.
    ASSERT_TRUE(t);
    if (c.error == nullptr) {
      ASSERT_FALSE(err) << err.message();
      const TimePoint v = t->GetValue();
      EXPECT_EQ(v.Unix(), c.sec);
      EXPECT_EQ(v.Nanos(), c.nsec);
      EXPECT_EQ(v.zone(), TimePoint::Zone::kLocal);
      EXPECT_EQ(t->GetUnit(), UnitSeconds);
      // The marshalled line carries whole seconds and drops the fraction: "1700000000.5" is
      // written as 1700000000.
      EXPECT_EQ(t->MarshalLines(), std::vector<std::string>{"timestamp t " + std::to_string(c.sec)});
    } else {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_FALSE(t->IsValueSet());
    }
  }
}

TEST_F(LineParserTest, TitlesAreCleaned) {
  ASSERT_FALSE(Read({"c gauge /data/log# 1"}));
  EXPECT_TRUE(Get<GaugeMetric>("c", "data_log"));
  // Four spellings of one title. The last goes from "_a__b." to "_a_b." when the run is shortened,
  // then to "a_b" when the ends are trimmed, so its 4 is the value that remains.
  ASSERT_FALSE(Read({"d gauge a/b 1", "d gauge a#b 2", "d gauge a$$b 3", "d gauge _a__b. 4"}));
  ASSERT_EQ(store_.GetGenericMetrics("d").size(), 1u);
  EXPECT_EQ(Get<GaugeMetric>("d", "a_b")->GetValue(), 4.0);
  // "###" becomes "_" and is then trimmed to nothing. An empty title is still stored, unlike an
  // empty subtitle on a multi line, which validate rejects.
  ASSERT_FALSE(Read({"e gauge ### 1"}));
  EXPECT_EQ(Get<GaugeMetric>("e", "")->GetValue(), 1.0);
  // Title and subtitle are cleaned separately: "-x-" needs only trimming, while "*y*" is first
  // rewritten to "_y_".
  ASSERT_FALSE(Read({"f multi,gauge -x-,*y* 1"}));
  EXPECT_TRUE(Get<GaugeMetric>("f", "x", "y"));
}

// The order of steps shows in "._-a_/_b-_.": the slash becomes "_", the three underscores shrink
// to one, and the trim then leaves "a_b". Dots and dashes inside a title stay, as in "a.b-c".
TEST(CleanTitleTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},        {"/data/log#", "data_log"}, {"a$$b", "a_b"}, {"a__b", "a_b"},  {"_x.", "x"},
      {"-x-", "x"},    {"###", ""},                {"a.b-c", "a.b-c"}, {"._-a_/_b-_.", "a_b"}, {"a/*#$b", "a_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The returned view may point into this buffer, so the buffer has to outlive the comparison.
    std::string buffer;
    EXPECT_EQ(cleanTitle(c.in, buffer), c.want);
  }
}

// Title cleaning agrees with the three-step rewrite by regular expressions:
// replace [/*#$] by "_", shorten runs of "_", trim ".-_ " at both ends.
TEST(CleanTitleTest, AgreesWithRegexpRewrite) {
  const RE2 replacement(R"([/*#\$])");
  const RE2 duplicate_separator("_+");
  std::mt19937_64 rng(3);
  // "_" is listed twice and four more of the ten characters turn into it, so runs that need
  // shortening are frequent.
  const char alphabet[] = "ab._-/*#$_";
  for (int i = 0; i < 100000; ++i) {
    std::string title;
    // Lengths run from 0 to 11, so empty titles occur; the -1 leaves out the terminating zero of
    // the array.
    for (size_t n = rng() % 12; n > 0; --n) title.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    std::string want = title;
    RE2::GlobalReplace(&want, replacement, "_");
    RE2::GlobalReplace(&want, duplicate_separator, "_");
    const size_t first = want.find_first_not_of(".-_ ");
    // A title made only of trimmed characters has no first kept position, and substr would throw
    // on npos.
    want = first == std::string::npos ? "" : want.substr(first, want.find_last_not_of(".-_ ") - first + 1);
    std::string buffer;
    ASSERT_EQ(cleanTitle(title, buffer), want) << title;
  }
}

// The first group fails before the store is touched; the second fails on the value, after the
// metric was created. The order of checks shows in "c foo:/s t 1", which is reported for its
// unknown kind and not for its rate. In "disk,###" the subtitle is empty once cleaned, so the
// multi marker stands alone.
TEST_F(LineParserTest, FailuresAndWhatTheyLeave) {
  struct Case {
    const char* line;
    const char* message;
    const Error* sentinel;  // null: none
  } cases[] = {
      {"c gauge t", "cannot match line to regexp", nullptr},
      {"\tc gauge t 5", "cannot match line to regexp", nullptr},
      {"c gauge t 5 10 20", "cannot match line to regexp", nullptr},
      {"c foo t 1", "invalid metric file line: unknown metric type: unknown", &ErrInvalidFileLine},
      {"c Gauge t 1", "invalid metric file line: unknown metric type: unknown", &ErrInvalidFileLine},
      {"c gauge:/s t 1", "invalid metric file line: rate found but metric type is not rate, but gauge",
       &ErrInvalidFileLine},
      {"c foo:/s t 1", "invalid metric file line: unknown metric type: unknown", &ErrInvalidFileLine},
      {"c gauge disk,sda 1",
       "invalid metric file line: incorrect definition of multi metric: subtitle and / or multi are missing",
       &ErrInvalidFileLine},
      {"c multi,gauge disk 1",
       "invalid metric file line: incorrect definition of multi metric: subtitle and / or multi are missing",
       &ErrInvalidFileLine},
      {"c multi,gauge disk,### 1",
       "invalid metric file line: incorrect definition of multi metric: subtitle and / or multi are missing",
       &ErrInvalidFileLine},
      {"c stats t 1", "unsupported metric type: metric type stats not supported for unmarshalling",
       &ErrUnsupportedMetricType},
      {"c histogram t 1", "unsupported metric type: metric type histogram not supported for unmarshalling",
       &ErrUnsupportedMetricType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Error err = UnmarshalMetricsLine(c.line, store_);
    EXPECT_EQ(err.message(), c.message);
    // Tries each sentinel, so an error must wrap its own and neither of the others. Comparing
    // addresses works because each reference names one object for the whole program; a null entry
    // expects no match at all.
    for (const Error* sentinel : {&ErrInvalidFileLine, &ErrUnsupportedMetricType, &ErrMismatchOrBadMetric}) {
      EXPECT_EQ(err.Is(*sentinel), sentinel == c.sentinel);
    }
    // The store is shared by all cases, so the count staying at 0 shows that none of them created
    // a metric.
    EXPECT_EQ(store_.MetricCount(), 0u);
  }

  // A value that does not convert leaves a metric without a value, with the
  // line's unit (and rate) filled.
  Error err = UnmarshalMetricsLine("c gauge:ms t abc", store_);
  EXPECT_EQ(err.message(), R"(parsing "abc": invalid syntax)");
  auto g = Get<GaugeMetric>("c", "t");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->IsValueSet());
  EXPECT_EQ(g->GetUnit(), UnitMilliseconds);
  // A metric without a value marshals to no lines, so the failed line adds nothing to the output.
  EXPECT_TRUE(g->MarshalLines().empty());

  // "-3" has no ".", so it fails as unsigned integer syntax and not as a range error. ApplyRate
  // sets unit and rate before converting, which is why the rate is there afterwards.
  err = UnmarshalMetricsLine("c rate:B/m r -3", store_);
  EXPECT_EQ(err.message(), R"(parsing "-3": invalid syntax)");
  auto r = Get<RateMetric>("c", "r");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsValueSet());
  EXPECT_EQ(r->GetRate(), RatePerMinute);
}

TEST_F(LineParserTest, OnlySpacesAreTrimmed) {
  ASSERT_FALSE(Read({"  c gauge t 5  "}));
  EXPECT_EQ(Get<GaugeMetric>("c", "t")->GetValue(), 5.0);
  // The tab stays part of the value text, and the message shows it escaped, as a backslash and a
  // "t".
  EXPECT_EQ(Read({"c gauge t 6\t"}).message(), R"(parsing "6\t": invalid syntax)");
  // The earlier 5 survives because StoreNumber returns on a failed conversion before it reaches
  // SetValue.
  EXPECT_EQ(Get<GaugeMetric>("c", "t")->GetValue(), 5.0);
  // The value takes the tab and what follows it: no threshold.
  EXPECT_EQ(Read({"c gauge t 5\t10"}).message(), R"(parsing "5\t10": invalid syntax)");
}

}  // namespace
}  // namespace vorlap::vandrel::scraper
