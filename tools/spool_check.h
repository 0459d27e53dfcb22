// SpoolChecker: tells the developer of an on-board application what the
// service makes of each line of a spool file.
//
// A file is read exactly as the spool scraper reads it (SpoolReader: line
// endings, carriage returns, the line length limit; the special lines of
// spool_format.h: "<<<qv_generic_metrics>>>", "<<<stats>>>" and the empty
// line) into a metric
// store of its own with the service's line parser, so every verdict is the
// service's. For each line the report gives the verdict; for a metric line the
// metric as stored after the line (check, kind, title, subtitle, unit, rate,
// value, threshold) and what the scraper exports for it (instrument, recorded
// value, the five attributes), or the parser's error and the likely cause.
//
// Report layout, one entry per line, then one summary line per file:
//
//   app:2: accepted: app gauge:ms latency 12.5
//       metric  check=app kind=gauge title=latency subtitle=(none) unit=ms ...
//       export  app_latency (float64 gauge) records 12.5 with overwrite_field_name=latency ...
//   app:3: REJECTED: app gauge:/s latency 1
//       error   invalid metric file line: rate found but metric type is not rate, but gauge
//       why     a rate (/s, /m, /h) belongs only to the kind rate
//   app: 2 metric lines, 1 accepted, 1 rejected
//
// A line is rejected when the parser refuses it, when its metric can never be
// exported (an instrument name OpenTelemetry refuses), for "<<<stats>>>", and
// a file is rejected when it cannot be read to its end. A last line without
// a line feed gets a warning (not a rejection).
//
// Not thread-safe; one checker per thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/scrapers/spool_format.h"
#include "internal/scrapers/spool_reader.h"

namespace vorlap::tools {

struct FileReport {
  int metric_lines = 0;  // lines handed to the parser
  int accepted = 0;
  int rejected = 0;      // lines rejected, plus one when the file could not be read to its end
};

class SpoolChecker {
 public:
  // `trein` is the vehicle number shown in the "trein" attribute.
  explicit SpoolChecker(std::string trein);
  SpoolChecker(const SpoolChecker&) = delete;
  SpoolChecker& operator=(const SpoolChecker&) = delete;

  // Checks the spool file at `path` with a fresh store (the service keeps one
  // store per file name), appending the report to `out`; `label` names the
  // file in the report.
  FileReport CheckFile(const std::string& path, std::string_view label, std::string& out);

 private:
  std::string trein_;
  internal::scrapers::SpoolReader reader_;
};

}  // namespace vorlap::tools
