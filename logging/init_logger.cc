#include "logging/init_logger.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

void addLogFile(const LogFile& logFile) {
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
  logger::AddOutput(LevelSet::UpTo(level),
                    std::make_shared<logger::WriterOutput>(logger::NewJSONFormatter(),
                                                           std::make_shared<logger::RotatingFile>(std::move(options)),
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
  for (const LogFile& logFile : config.LogFiles) addLogFile(logFile);
}

}  // namespace vorlap::logging
