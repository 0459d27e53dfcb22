// The logging section of the service configuration: standard-output settings
// and the size-rotated log files. Filled by the configuration loader, read by
// InitLogger. Plain record; not thread-safe for writing (written only during
// start-up).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlap::logging {

// One size-rotated JSON log file.
struct LogFile {
  std::string Filename;                    // "filename": path of the log file
  std::optional<std::string> LevelFilter;  // "level_filter": most verbose level; absent = info
  std::optional<int64_t> SizeLimit;        // "size_limit_in_mb": MiB units; absent = 5, 0 = 100
};

// Formatter name: "text" or "json"; empty means "text".
using Formatter = std::string;

struct Config {
  std::string StdoutLevel;      // "stdout_level": most verbose level on standard output
  bool DisableStdout = false;   // "disable_stdout": true writes nothing to standard output
  Formatter StdoutFormatter;    // "stdout_formatter": "text" or "json"; empty = "text"
  std::vector<LogFile> LogFiles;  // "log_files": in the order given
};

// The configuration key of each member, for the configuration loader
// (config/decode.h): `visit(key, member)` once per member, in order.
template <typename Visit>
void VisitFields(Visit&& visit, LogFile& f) {
  visit("filename", f.Filename);
  visit("level_filter", f.LevelFilter);
  visit("size_limit_in_mb", f.SizeLimit);
}
template <typename Visit>
void VisitFields(Visit&& visit, Config& c) {
  visit("stdout_level", c.StdoutLevel);
  visit("disable_stdout", c.DisableStdout);
  visit("stdout_formatter", c.StdoutFormatter);
  visit("log_files", c.LogFiles);
}

}  // namespace vorlap::logging
