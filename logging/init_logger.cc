#include "logging/init_logger.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/base/rate_limiter.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/time.h"
#include "platform/log/json_formatter.h"
#include "platform/log/logger.h"
#include "platform/log/rotating_file.h"
#include "platform/log/writer_output.h"

namespace vorlap::logging {
namespace {

using logger::Level;
using logger::LevelSet;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kDefaultSizeLimitMiB = 5;
constexpr int kMaxBackups = 3;
constexpr auto kMaxBackupAge = std::chrono::hours(24);

// Stores the most verbose of the standard-output level (error when it cannot
// be read) and the log files' levels as the overall level.
void setLowestLevel(const std::string& stdoutLevel, const std::vector<LogFile>& logFiles) {
  Level lowestLevel = logger::ParseLevel(stdoutLevel).value_or(Level::kError);
  for (const LogFile& logFile : logFiles) {
    Level level = Level::kInfo;
    if (logFile.LevelFilter) level = logger::ParseLevel(*logFile.LevelFilter).value_or(Level::kInfo);
    if (level > lowestLevel) lowestLevel = level;
  }
  logger::SetLevel(lowestLevel);
}

void configureStdoutLevel(const std::string& levelString) {
  Result<Level> level = logger::ParseLevel(levelString);
  if (!level.ok()) {
    VLOG_WARN().Msgf("failed to parse stdout loglevel {}, using error level", levelString);
    level = Level::kError;
  }
  logger::AddOutput(LevelSet::UpTo(*level),
                    std::make_shared<logger::WriterOutput>(logger::GetFormatter(), logger::StdoutWriter(),
                                                           logger::WriterOutput::OnWriteError::kReport));
}

// Size limit in bytes: the configured MiB, or 5 MiB when absent or negative;
// 0 is left for the writer to read as its default.
int64_t sizeLimitBytes(const std::optional<int64_t>& sizeLimit) {
  const int64_t mib = sizeLimit && *sizeLimit >= 0 ? *sizeLimit : kDefaultSizeLimitMiB;
  if (mib > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  return mib * kMiB;
}

// A log file that reports its own failures: when the file cannot be opened
// or written, a warning naming the file and the error goes straight to
// standard output (standard error when standard output is disabled), in the
// standard-output layout, whatever the levels: the logger cannot carry news
// of its own outputs' failures. At most one warning a minute per file; the
// first write that succeeds again is reported too.
class ReportingLogFile final : public logger::Writer {
 public:
  ReportingLogFile(std::shared_ptr<logger::RotatingFile> file, std::string filename, bool disable_stdout)
      : file_(std::move(file)),
        filename_(std::move(filename)),
        formatter_(logger::GetFormatter()),
        report_to_(disable_stdout ? logger::StderrWriter() : logger::StdoutWriter()) {}

  Error Write(std::string_view line) override {
    Error err = file_->Write(line);
    const auto now = SystemClocks().Monotonic();
    MutexLock lock(mu_);
    if (!err) {
      if (!failing_) return err;
      failing_ = false;
      lock.Unlock();
      Report(logger::Level::kInfo, fmt::format("log file {} is written again", filename_), Error());
      return err;
    }
    failing_ = true;
    if (!reports_.Allow(now)) return err;
    lock.Unlock();
    Report(logger::Level::kWarning, fmt::format("cannot write log file {}; its entries are lost", filename_), err);
    return err;
  }

 private:
  static constexpr auto kReportEvery = std::chrono::minutes(1);

  void Report(logger::Level level, std::string message, const Error& err,
              const logger::SourceLocation loc = logger::SourceLocation::current()) const {
    logger::Entry entry;
    entry.level = level;
    entry.message = std::move(message);
    entry.time = Now();
    if (err) entry.fields.push_back({"error", {logger::FieldValue::Kind::kError, err.message()}});
    if (logger::ReportCaller()) {
      entry.has_caller = true;
      entry.function = logger::TrimFunctionName(loc.function_name());
      entry.file = loc.file_name();
      entry.line = loc.line();
    }
    if (Result<std::string> text = formatter_->Format(entry)) (void)report_to_->Write(*text);
  }

  const std::shared_ptr<logger::RotatingFile> file_;
  const std::string filename_;
  const std::shared_ptr<const logger::Formatter> formatter_;
  const std::shared_ptr<logger::Writer> report_to_;
  Mutex mu_;
  bool failing_ VORLAP_GUARDED_BY(mu_) = false;
  RateLimiter reports_ VORLAP_GUARDED_BY(mu_){kReportEvery};  // of the failures
};

void addLogFile(const LogFile& logFile, bool disableStdout) {
  if (logFile.Filename.empty()) {
    VLOG_WARN().Msg("log file without filename, skipping");
    return;
  }
  Level level = Level::kInfo;
  if (logFile.LevelFilter) {
    Result<Level> parsed = logger::ParseLevel(*logFile.LevelFilter);
    if (parsed.ok()) {
      level = *parsed;
    } else {
      VLOG_WARN().Msgf("failed to parse loglevel {} for {}, using info as default", *logFile.LevelFilter,
                       logFile.Filename);
    }
  }
  logger::RotatingFile::Options options;
  options.filename = logFile.Filename;
  options.max_bytes = sizeLimitBytes(logFile.SizeLimit);
  options.max_backups = kMaxBackups;
  options.max_age = kMaxBackupAge;
  auto file = std::make_shared<ReportingLogFile>(std::make_shared<logger::RotatingFile>(std::move(options)),
                                                 logFile.Filename, disableStdout);
  logger::AddOutput(LevelSet::UpTo(level),
                    std::make_shared<logger::WriterOutput>(logger::NewJSONFormatter(), std::move(file),
                                                           logger::WriterOutput::OnWriteError::kIgnore));
}

}  // namespace

void InitLogger(Config& config) {
  logger::SetMainOutput(nullptr);
  if (config.StdoutFormatter.empty()) config.StdoutFormatter = "text";
  if (config.StdoutFormatter == "json") {
    logger::SetFormatter(logger::NewJSONFormatter());
  } else if (config.StdoutFormatter == "text") {
    logger::SetFormatter(logger::NewTextFormatter(logger::TimestampPrecision::kMillis));
  } else {
    logger::SetFormatter(logger::NewTextFormatter(logger::TimestampPrecision::kSeconds));
  }
  setLowestLevel(config.StdoutLevel, config.LogFiles);
  if (!config.DisableStdout) configureStdoutLevel(config.StdoutLevel);
  for (const LogFile& logFile : config.LogFiles) addLogFile(logFile, config.DisableStdout);
}

}  // namespace vorlap::logging
