/*
 * Exercises the logger through its public calls: level parsing and level sets, value quoting,
 * signature trimming, the text layout, the skipping of disabled levels, output dispatch and the
 * fatal exit. The pure helpers are tested directly. Tests of whole entries build on a fixture that
 * captures the main output, log through the VLOG macros and compare the captured lines. The logger
 * is process-wide state, so these tests change its level, caller reporting and outputs in place.
 */
#include "platform/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "platform/log/testing/capture_writer.h"

namespace vorlap::logger {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  // Starts each test at info with a fresh capture, since gtest builds a new fixture object per
  // test.
  logger::testing::ScopedLogCapture writer_{Level::kInfo, NewTextFormatter(TimestampPrecision::kMillis)};
};

TEST(LevelTest, ParseAndPrint) {
  EXPECT_EQ(*ParseLevel("warn"), Level::kWarning);
  EXPECT_EQ(*ParseLevel("WARNING"), Level::kWarning);
  EXPECT_EQ(*ParseLevel("Info"), Level::kInfo);
  EXPECT_FALSE(ParseLevel(""));
  EXPECT_FALSE(ParseLevel("verbose"));
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
  // UpTo(kError) gives the mask (1 << 3) - 1 = 7, bits 0 to 2; kWarning is bit 3 and falls
  // outside.
  EXPECT_TRUE(LevelSet::UpTo(Level::kError).Has(Level::kPanic));
  EXPECT_FALSE(LevelSet::UpTo(Level::kError).Has(Level::kWarning));
}

TEST(TextValueTest, BareOrQuoted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"app.txt", "app.txt"},
      {"a-b_c/d@e^f+g", "a-b_c/d@e^f+g"},
      {"two words", "\"two words\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"é", "\"é\""},
      {"\u00a0\u2028\ufeff\u0085", "\"\\u00a0\\u2028\\ufeff\\u0085\""},
      {"a=b", "\"a=b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Fresh for each case because AppendTextValue appends to what is already there.
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TrimFunctionNameTest, Signatures) {
  EXPECT_EQ(TrimFunctionName("int main()"), "main");
  EXPECT_EQ(TrimFunctionName("void vorlap::async::PeriodicTask::Start(std::stop_token, vorlap::WaitGroup&)"),
            "vorlap::async::PeriodicTask::Start");
  // The template arguments contain spaces, so cutting at the first space would not find the name.
  EXPECT_EQ(TrimFunctionName("std::vector<int, std::allocator<int> > ns::f(int)"), "ns::f");
  EXPECT_EQ(TrimFunctionName("void {anonymous}::g()"), "{anonymous}::g");
}

TEST_F(LoggerTest, TextLayoutFixedPairsThenSortedFieldsWithClashes) {
  SetReportCaller(true);
  VLOG_WARN().Field("file", "app.txt").Err(Error("open /x: permission denied")).Field("b", 3).Msg("failed to parse");
  auto lines = writer_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // MatchesRegex must match the whole line, so this also pins the order and the final line feed.
  // The quote after TestBody is optional: a qualified name has colons and is quoted, a bare one is
  // not.
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  "time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2})\" "
                  "level=warning msg=\"failed to parse\" func=.*TestBody\"? file=\"[^\"]*logger_test.cc:[0-9]+\" "
                  "b=3 error=\"open /x: permission denied\" fields.file=app.txt\n"));
}

TEST_F(LoggerTest, EmptyMessageOmittedAndNoCallerWhenOff) {
  VLOG_INFO().Field("k", true).Msg("");
  auto lines = writer_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("time=\"[^\"]+\" level=info k=true\n"));
}

TEST_F(LoggerTest, DisabledLevelIsNotEvaluated) {
  SetLevel(Level::kInfo);
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("x");
  };
  // Debug is 5 and the level is 4, so the macro skips the field argument as well as the message
  // argument.
  VLOG_DEBUG().Field("v", costly()).Msgf("value {}", costly());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(writer_->Lines().empty());
  SetLevel(Level::kDebug);
  VLOG_DEBUG().Msgf("value {}", costly());
  EXPECT_EQ(evaluated, 1);
}

class FailingOutput : public Output {
 public:
  Error Fire(const Entry&) override { return Error("disk full"); }
};
class CountingOutput : public Output {
 public:
  Error Fire(const Entry&) override {
    ++count;
    return Error();
  }
  int count = 0;
};

TEST_F(LoggerTest, OutputsTakeTheirLevelsAndAFailureStopsLaterOnes) {
  auto first = std::make_shared<CountingOutput>();
  auto later = std::make_shared<CountingOutput>();
  // Attachment order is dispatch order, so the failing output must sit between the two counters.
  AddOutput(LevelSet::UpTo(Level::kWarning), first);
  AddOutput(LevelSet::UpTo(Level::kError), std::make_shared<FailingOutput>());
  AddOutput(LevelSet::All(), later);
  VLOG_INFO().Msg("info");    // none of the leveled outputs but `later`
  VLOG_WARN().Msg("warn");    // first + later
  VLOG_ERROR().Msg("error");  // first, failing: later misses it
  EXPECT_EQ(first->count, 2);
  EXPECT_EQ(later->count, 2);
  // The error line still reaches the main output although an attached output failed.
  EXPECT_EQ(writer_->Lines().size(), 3u);
}

TEST(LoggerDeathTest, FatalWritesThenExitsWithOne) {
  // The statement runs in a child process, as the exit would end the test run. The reset there
  // sends the line to standard error, where the pattern is searched.
  EXPECT_EXIT(
      {
        ResetForTesting();
        SetReportCaller(true);
        VLOG_FATAL().Err(Error("environment variable not found")).Msg("rollingstock number fetch error");
      },
      ::testing::ExitedWithCode(1),
      "level=fatal msg=\"rollingstock number fetch error\" func=.* error=\"environment variable not found\"");
}

}  // namespace
}  // namespace vorlap::logger
