// The spool file's line rules: the one home of what a line of a spool file
// means before the line grammar sees it, shared by the spool scanner and the
// spool file checker (tools/spool_check), so the checker reads exactly as the
// service reads.
//
// A spool file is a text file of lines ending in "\n"; one "\r" right before
// the line feed (or at the end of the file) is not part of the line, and the
// last line needs no line feed. A line, with its line ending, must fit in
// kMaxLineBytes bytes. Each line, compared byte for byte with nothing
// trimmed, is the stats marker (reading stops, the file is never read
// again), the section header or an empty line (both skipped), or a metric
// line for the line parser.
//
// Pure constants and functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlap::internal::scrapers {

inline constexpr size_t kMaxLineBytes = 65536;

// Marks a file that does not hold generic metrics.
inline constexpr std::string_view kStatsLine = "<<<stats>>>";
// The section header, skipped wherever it stands.
inline constexpr std::string_view kHeaderLine = "<<<qv_generic_metrics>>>";

enum class SpoolLine {
  kMetric,  // hand it to the line parser
  kHeader,  // the section header: skip it
  kEmpty,   // skip it
  kStats,   // stop reading; the file is never read again
};

// What `line` (without its line ending) is.
constexpr SpoolLine ClassifySpoolLine(std::string_view line) {
  if (line.empty()) return SpoolLine::kEmpty;
  if (line == kHeaderLine) return SpoolLine::kHeader;
  if (line == kStatsLine) return SpoolLine::kStats;
  return SpoolLine::kMetric;
}

}  // namespace vorlap::internal::scrapers
