/*
 * Exercises InitLogger end to end and checks what reaches standard output, standard error and the
 * log files. The fixture points descriptors 1 and 2 at files in a per-test directory; a test
 * builds a Config, calls InitLogger, logs, then calls Finish(), which loads the captured text into
 * out_ and err_. TextLevels and JSONLevels parse such text, check each line's layout and return
 * the levels in the order written. Logger and descriptors belong to the whole process, so checks
 * on captured text come after Finish(), and tests that loop over cases call Start() for each one.
 */
#include "logging/init_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "platform/log/logger.h"
#include "platform/log/rotating_file.h"

namespace vorlap::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kMiB = 1024 * 1024;

// Sizes the string from the file system and fills it with a single read, so the file must be
// complete by then; tests call this after Finish().
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::error_code ec;
  std::string text(static_cast<size_t>(fs::file_size(p, ec)), '\0');
  if (ec) return {};
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

Config MakeConfig(std::string stdout_level, std::string formatter = "", std::vector<LogFile> files = {}) {
  Config c;
  c.StdoutLevel = std::move(stdout_level);
  c.StdoutFormatter = std::move(formatter);
  c.LogFiles = std::move(files);
  return c;
}

// An absent filter or limit is passed on as nullopt, not as a value, so that the defaults under
// test are the logger's own.
LogFile File(const fs::path& name, std::optional<std::string> filter = std::nullopt,
             std::optional<int64_t> size_limit = std::nullopt) {
  return LogFile{name.string(), std::move(filter), size_limit};
}

// A closing newline adds no empty element: "a\nb\n" gives two lines, so the size can be compared
// with a number of entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One entry per level, from error to trace, with the message "at-<level>".
void LogEveryLevel() {
  VLOG_ERROR().Msg("at-error");
  VLOG_WARN().Msg("at-warning");
  VLOG_INFO().Msg("at-info");
  VLOG_DEBUG().Msg("at-debug");
  VLOG_TRACE().Msg("at-trace");
}

// The levels of JSON lines, checking that each line is one whole JSON object
// with the fixed members and its message "at-<level>".
std::vector<std::string> JSONLevels(const std::string& text) {
  static const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
  std::vector<std::string> levels;
  for (const std::string& line : Lines(text)) {
    SCOPED_TRACE(line);
    // With exceptions off, a malformed line gives a discarded value that is not an object; the
    // failure is recorded and the remaining lines are still checked.
    const auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) {
      ADD_FAILURE() << "not a JSON object";
      continue;
    }
    EXPECT_TRUE(std::regex_match(j.value("@timestamp", ""), kTimestamp));
    EXPECT_EQ(j.value("message", ""), "at-" + j.value("level", ""));
    // The location must be that of LogEveryLevel, so only text holding nothing but its entries can
    // be passed in.
    EXPECT_THAT(j.value("file", ""), HasSubstr("init_logger_test.cc:"));
    EXPECT_THAT(j.value("func", ""), HasSubstr("LogEveryLevel"));
    levels.push_back(j.value("level", ""));
  }
  return levels;
}

enum class TextTime { kMillis, kSeconds };

// The levels of text lines, checking each line's layout.
std::vector<std::string> TextLevels(const std::string& text, TextTime time) {
  // Group 1 is the time zone, 2 the level and 3 the end of the message. The last piece needs the
  // re delimiter because its pattern contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  const std::regex line_re(std::string(R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)") +
                           (time == TextTime::kMillis ? R"(\.\d{3})" : "") +
                           R"re((Z|[+-]\d\d:\d\d)" level=(\w+) msg=at-(\w+) func=\S+ file="\S+init_logger_test.cc:\d+")re");
  std::vector<std::string> levels;
  for (const std::string& line : Lines(text)) {
    SCOPED_TRACE(line);
    std::smatch m;
    // The whole line has to match, so an extra field after file fails as well.
    if (!std::regex_match(line, m, line_re)) {
      ADD_FAILURE() << "unexpected layout";
      continue;
    }
    EXPECT_EQ(m[2], m[3]);  // the printed level is the message's
    levels.push_back(m[2]);
  }
  return levels;
}

// Captures standard output and standard error in files while the logger is
// configured and used; Finish() drops the logger's outputs (so log files are
// closed and their clean-ups done) and collects what was written.
class InitLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("init_logger_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Start();
  }
  void TearDown() override {
    Finish();
    fs::remove_all(dir_);
  }

  // Puts the logger back to its start-up state and starts capturing afresh.
  void Start() {
    // Ends a capture still running, so that the dup calls below save the real descriptors and not
    // the capture files.
    Finish();
    logger::ResetForTesting();
    logger::SetReportCaller(true);
    // Empties the stdio buffers while the old descriptors are in place; text buffered earlier
    // would otherwise turn up in the new capture.
    std::fflush(nullptr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    Redirect(STDOUT_FILENO, dir_ / "stdout.txt");
    Redirect(STDERR_FILENO, dir_ / "stderr.txt");
  }

  void Finish() {
    // A negative descriptor means no capture is running. The call from TearDown after a test's own
    // Finish() therefore returns here and leaves out_ and err_ alone.
    if (saved_out_ < 0) return;
    // Reset and flush come before the descriptors are restored, so late output still lands in the
    // capture files.
    logger::ResetForTesting();
    std::fflush(nullptr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
    out_ = ReadFile(dir_ / "stdout.txt");
    err_ = ReadFile(dir_ / "stderr.txt");
    // With the capture files gone, dir_ holds only what the test and the logger put there, which
    // the tests that inspect the directory rely on.
    fs::remove(dir_ / "stdout.txt");
    fs::remove(dir_ / "stderr.txt");
  }

  static void Redirect(int fd, const fs::path& to) {
    const int f = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }

  fs::path dir_;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::string out_, err_;
};

TEST_F(InitLoggerTest, NoLoggingSectionGivesErrorsOnStdoutAsText) {
  Config config;
  InitLogger(config);
  // InitLogger takes the config by reference and writes the formatter it settled on back into it.
  EXPECT_EQ(config.StdoutFormatter, "text");
  EXPECT_EQ(logger::GetLevel(), logger::Level::kError);
  LogEveryLevel();
  Finish();
  EXPECT_THAT(TextLevels(out_, TextTime::kMillis), ElementsAre("error"));
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(InitLoggerTest, StdoutLevelsAndLayouts) {
  struct Case {
    std::string level, formatter;
    std::vector<std::string> want;
    // The cases show that level names ignore case while only the exact "json" selects JSON. "JSON"
    // and "plain" give text with whole seconds, "" and "text" give milliseconds. The unknown level
    // "verbose" falls back to error, without a warning on either stream.
    enum { kTextMillis, kTextSeconds, kJSON } layout;
  } cases[] = {
      {"INFO", "", {"error", "warning", "info"}, Case::kTextMillis},
      {"warn", "JSON", {"error", "warning"}, Case::kTextSeconds},
      {"Debug", "json", {"error", "warning", "info", "debug"}, Case::kJSON},
      {"trace", "plain", {"error", "warning", "info", "debug", "trace"}, Case::kTextSeconds},
      {"verbose", "text", {"error"}, Case::kTextMillis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + "/" + c.formatter);
    Start();
    Config config = MakeConfig(c.level, c.formatter);
    InitLogger(config);
    LogEveryLevel();
    Finish();
    switch (c.layout) {
      case Case::kTextMillis: EXPECT_EQ(TextLevels(out_, TextTime::kMillis), c.want); break;
      case Case::kTextSeconds: EXPECT_EQ(TextLevels(out_, TextTime::kSeconds), c.want); break;
      case Case::kJSON: EXPECT_EQ(JSONLevels(out_), c.want); break;
    }
    EXPECT_EQ(err_, "");
  }
}

TEST_F(InitLoggerTest, DisabledStdoutStillCountsTowardsTheOverallLevel) {
  Config config = MakeConfig("debug");
  config.DisableStdout = true;
  InitLogger(config);
  // Nothing is attached that could print debug entries, yet StdoutLevel alone sets this level.
  EXPECT_EQ(logger::GetLevel(), logger::Level::kDebug);
  LogEveryLevel();
  Finish();
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");
}

TEST_F(InitLoggerTest, LogFilesTakeTheirOwnLevels) {
  const fs::path info_file = dir_ / "logs" / "info.log";
  const fs::path debug_file = dir_ / "logs" / "debug.log";
  // The logs directory is not created here, so the test also needs the logger to create it.
  Config config = MakeConfig("error", "", {File(info_file), File(debug_file, "debug")});
  InitLogger(config);
  // The most verbose of error (standard output), info (absent filter) and debug wins.
  EXPECT_EQ(logger::GetLevel(), logger::Level::kDebug);
  LogEveryLevel();
  Finish();
  EXPECT_THAT(TextLevels(out_, TextTime::kMillis), ElementsAre("error"));
  EXPECT_THAT(JSONLevels(ReadFile(info_file)), ElementsAre("error", "warning", "info"));
  EXPECT_THAT(JSONLevels(ReadFile(debug_file)), ElementsAre("error", "warning", "info", "debug"));
  EXPECT_EQ(fs::status(info_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(err_, "");
}

TEST_F(InitLoggerTest, FileFieldShownAsFieldsFileBesideTheSourceLocation) {
  const fs::path file = dir_ / "app.log";
  for (const std::string formatter : {"text", "json"}) {
    SCOPED_TRACE(formatter);
    Start();
    Config config = MakeConfig("info", formatter, {File(file)});
    InitLogger(config);
    // Names the line of the logging statement, which must stay directly below.
    const int line = __LINE__ + 1;
    VLOG_WARN().Field("file", "app.txt").Err(Error("open app.txt: permission denied")).Msg("failed to parse");
    Finish();
    const std::string location = fmt::format("init_logger_test.cc:{}", line);

    // Both passes use the same app.log and nothing removes it in between, so the last line is the
    // one from this pass.
    std::vector<std::string> json_lines = {Lines(ReadFile(file)).back()};
    if (formatter == "text") {
      EXPECT_THAT(out_, ::testing::MatchesRegex(
                            "time=\"[^\"]+\" level=warning msg=\"failed to parse\" func=[^ ]+ file=\"[^\"]+" +
                            location + "\" error=\"open app.txt: permission denied\" fields.file=app.txt\n"));
    } else {
      json_lines.push_back(out_);
    }
    for (const std::string& text : json_lines) {
      SCOPED_TRACE(text);
      const auto j = nlohmann::json::parse(text);
      EXPECT_EQ(j["fields.file"], "app.txt");
      EXPECT_THAT(j["file"].get<std::string>(), ::testing::EndsWith(location));
      EXPECT_EQ(j["error"], "open app.txt: permission denied");
      EXPECT_EQ(j["level"], "warning");
      // The seven are @timestamp, level, message, func, file, error and fields.file.
      EXPECT_EQ(j.size(), 7u);
    }
  }
}

TEST_F(InitLoggerTest, BadLogFileSettingsWarnOnOutputsAlreadyAttached) {
  const fs::path first = dir_ / "first.log";
  const fs::path second = dir_ / "second.log";
  Config config = MakeConfig("info", "", {File(first, "warn"), File(""), File(second, "verbose")});
  InitLogger(config);
  EXPECT_EQ(logger::GetLevel(), logger::Level::kInfo);
  LogEveryLevel();
  Finish();
  const auto out = Lines(out_);
  // Two configuration warnings plus error, warning and info from LogEveryLevel.
  ASSERT_EQ(out.size(), 5u) << out_;
  EXPECT_THAT(out[0], HasSubstr("level=warning msg=\"log file without filename, skipping\""));
  EXPECT_THAT(out[1], HasSubstr("level=warning msg=\"failed to parse loglevel verbose for " + second.string() +
                                ", using info as default\""));
  // The warnings came before the second file was attached.
  EXPECT_THAT(JSONLevels(ReadFile(second)), ElementsAre("error", "warning", "info"));
  const auto first_lines = Lines(ReadFile(first));
  // The first file stops at warn: the same two warnings, then error and warning.
  ASSERT_EQ(first_lines.size(), 4u);
  EXPECT_THAT(first_lines[0], HasSubstr("log file without filename"));
  EXPECT_THAT(first_lines[1], HasSubstr("failed to parse loglevel verbose"));
  EXPECT_EQ(err_, "");
}

TEST_F(InitLoggerTest, FailedStdoutWriteIsReportedAndLaterOutputsMissTheEntry) {
  const fs::path file = dir_ / "app.log";
  Config config = MakeConfig("warn", "", {File(file)});
  InitLogger(config);
  // Writing to a descriptor opened read-only fails, so standard output breaks while the logger
  // stays configured. Finish() later restores the real one from saved_out_.
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(read_only, STDOUT_FILENO);
  ::close(read_only);
  VLOG_WARN().Msg("lost");
  // Standard output stops at warn, so this entry never meets the broken descriptor and adds no
  // second line to err_.
  VLOG_INFO().Msg("file only");
  Finish();
  EXPECT_THAT(err_, ::testing::StartsWith("Failed to fire hook: "));
  EXPECT_EQ(Lines(err_).size(), 1u);
  const std::string text = ReadFile(file);
  EXPECT_THAT(text, Not(HasSubstr("lost")));
  EXPECT_THAT(text, HasSubstr("file only")) << "info is only on the file";
}

// A log file that cannot be written is named in a warning on standard
// output, whatever the standard-output level, at most once a minute; the
// first write that succeeds again is named too.
TEST_F(InitLoggerTest, LogFileThatCannotBeWrittenIsReported) {
  // A regular file where a directory is needed makes the path fail with "Not a directory", even
  // for root, whom permission bits would not stop.
  const fs::path blocker = dir_ / "not-a-dir";
  std::ofstream(blocker) << "x";
  const fs::path file = blocker / "app.log";
  Config config = MakeConfig("error", "", {File(file)});
  InitLogger(config);
  VLOG_ERROR().Msg("one");
  // Lost as well, but within the same minute, so no second warning follows; its level keeps the
  // entry itself off standard output.
  VLOG_INFO().Msg("two");
  fs::remove(blocker);
  VLOG_INFO().Msg("three");
  Finish();
  const auto out = Lines(out_);
  ASSERT_EQ(out.size(), 3u) << out_;
  EXPECT_THAT(out[0], HasSubstr("level=error msg=one"));
  EXPECT_THAT(out[1],
              HasSubstr("level=warning msg=\"cannot write log file " + file.string() + "; its entries are lost\""));
  EXPECT_THAT(out[1], HasSubstr("error=\"error getting log file info: Not a directory\""));
  EXPECT_THAT(out[2], HasSubstr("level=info msg=\"log file " + file.string() + " is written again\""));
  EXPECT_THAT(ReadFile(file), HasSubstr("\"message\":\"three\""));
  EXPECT_EQ(err_, "");
}

TEST_F(InitLoggerTest, SizeLimits) {
  struct Case {
    std::optional<int64_t> size_limit;
    // The 4096 bytes held back leave room for the rest of the entry, while too_long passes the
    // limit by its padding alone. With limit 0, 6 MiB must fit, which the default of 5 would
    // refuse; its too_long of 0 skips the second entry.
    int64_t fits, too_long;  // entry padding that is written / refused
  } cases[] = {
      {std::nullopt, 5 * kMiB - 4096, 5 * kMiB + 1},
      {-1, 5 * kMiB - 4096, 5 * kMiB + 1},  // negative: as if absent
      {1, kMiB - 4096, kMiB + 1},
      {0, 6 * kMiB, 0},  // 0: 100 MiB
  };
  const fs::path file = dir_ / "app.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size_limit ? std::to_string(*c.size_limit) : "absent");
    Start();
    Config config = MakeConfig("error", "", {File(file, std::nullopt, c.size_limit)});
    InitLogger(config);
    VLOG_INFO().Field("pad", std::string(static_cast<size_t>(c.fits), 'x')).Msg("fits");
    if (c.too_long > 0) {
      VLOG_INFO().Field("pad", std::string(static_cast<size_t>(c.too_long), 'x')).Msg("too long");
    }
    Finish();
    const std::string text = ReadFile(file);
    // One newline means one entry: the refused one leaves not even a shortened line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_THAT(text, HasSubstr("\"message\":\"fits\""));
    fs::remove(file);
  }
}

TEST_F(InitLoggerTest, RotatesIntoUTCBackupsKeepingTheThreeNewest) {
  const fs::path file = dir_ / "app.log";
  // The limit is 1 MiB, or 1024 KiB: three pads take 900 KiB, and a fourth would make 1200.
  Config config = MakeConfig("error", "", {File(file, std::nullopt, 1)});
  InitLogger(config);
  const Time start = Now();
  const std::string pad(300 * 1024, 'x');  // three entries per file
  for (int i = 0; i < 14; ++i) VLOG_INFO().Field("pad", pad).Field("n", i).Msg("entry");
  Finish();

  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name == "app.log") continue;
    const auto t = logger::RotatingFile::BackupTime(file.string(), name);
    ASSERT_TRUE(t.has_value()) << name;
    // A stamp in local time would be off by the zone's offset, far more than the minute allowed.
    EXPECT_LE(std::abs(t->sec - start.sec), 60) << name << " carries UTC time";
    backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 3u);
  // Names sort in time order, and app.log, the newest, is appended after them, so seen follows the
  // order of writing.
  std::sort(backups.begin(), backups.end());
  // Entries 0..13 in files of three: four rotations, and the oldest backup (0-2) is gone.
  std::vector<int64_t> seen;
  backups.push_back("app.log");
  for (const std::string& name : backups) {
    for (const std::string& line : Lines(ReadFile(dir_ / name))) seen.push_back(nlohmann::json::parse(line)["n"]);
  }
  EXPECT_THAT(seen, ElementsAre(3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13));
}

// EXPECT_EXIT runs each block in a child process and matches that child's standard error, so
// neither the exit nor the logger changes reach the other tests.
TEST(InitLoggerDeathTest, FatalBeforeInitialisationOnStderrAfterItOnStdoutOnly) {
  EXPECT_EXIT(
      {
        logger::ResetForTesting();
        logger::SetReportCaller(true);
        VLOG_FATAL().Err(Error("open /etc/kivo/vorlap.yml: no such file")).Msg("cannot load service configuration");
      },
      ::testing::ExitedWithCode(1),
      "time=\"[^\".]+\" level=fatal msg=\"cannot load service configuration\" func=[^ ]+ file=[^ ]+ "
      "error=\"open /etc/kivo/vorlap.yml: no such file\"");
  // InitLogger has run here, so the fatal entry must no longer show on standard error, though the
  // exit code is still 1.
  EXPECT_EXIT(
      {
        logger::ResetForTesting();
        logger::SetReportCaller(true);
        Config config;
        InitLogger(config);
        VLOG_FATAL().Msg("cannot setup otel meter");
      },
      ::testing::ExitedWithCode(1), Not(HasSubstr("cannot setup otel meter")));
}

}  // namespace
}  // namespace vorlap::logging
