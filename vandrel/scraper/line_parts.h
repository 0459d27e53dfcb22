// lineParts: the pieces of one matched metric line and the steps that turn
// them into a stored metric. Internal to the line parser (line_parser.h);
// exposed for its tests.
//
// The texts are views into the line being parsed, except a cleaned title or
// subtitle that cleaning changed, which is kept in the object's own buffers;
// so a lineParts is filled in place, must not outlive the line, and is
// neither copyable nor movable.
//
// Thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "vandrel/enums.h"
#include "vandrel/store.h"

namespace vorlap::vandrel::scraper {

class LineMemo;

struct lineParts {
  lineParts() = default;
  lineParts(const lineParts&) = delete;
  lineParts& operator=(const lineParts&) = delete;

  std::string_view check;     // unchanged
  std::string_view title;     // cleaned
  std::string_view subtitle;  // cleaned; empty when absent
  std::string_view multi;     // "multi," or empty
  MetricType metricType = MetricUnknown;
  std::string_view valueStr;      // unchanged
  std::string_view thresholdStr;  // unchanged; empty when absent
  Unit unit = NoUnit;
  UnitRate rate = NoRate;

  // Kind, rate and multi marker fit together; else an error wrapping
  // ErrInvalidFileLine.
  Error validate() const;
  // Stores the line in `store` through the handler of its kind; histogram and
  // stats lines give an error wrapping ErrUnsupportedMetricType.
  Error parse(Store& store) const;

 private:
  friend Error newLineParts(std::string_view line, lineParts& parts);
  friend Error UnmarshalMetricsLineAt(std::string_view line, Store& store, LineMemo& memo, std::size_t position);

  // parse, and the metric the line was stored in (when `stored` is not null;
  // set whenever the store returned one, even if the value did not convert).
  Error parseInto(Store& store, std::shared_ptr<Identifiable>* stored) const;
  Error handleGauge(Store& store, std::shared_ptr<Identifiable>* stored) const;
  Error handleRate(Store& store, std::shared_ptr<Identifiable>* stored) const;
  Error handleString(Store& store, std::shared_ptr<Identifiable>* stored) const;
  Error handleState(Store& store, std::shared_ptr<Identifiable>* stored) const;
  Error handleTimestamp(Store& store, std::shared_ptr<Identifiable>* stored) const;

  std::string_view head_;  // the line up to the end of its title or subtitle, as written
  std::string titleBuffer_;
  std::string subtitleBuffer_;
};

// Matches `line` (already trimmed) against the grammar and fills `parts`;
// "cannot match line to regexp" when it does not match.
Error newLineParts(std::string_view line, lineParts& parts);

// The title with each of "/", "*", "#", "$" replaced by "_", every run of "_"
// shortened to one, and every leading and trailing ".", "-", "_" and space
// removed: "/data/log#" gives "data_log", "###" the empty text. The result is
// a view into `title` when no character had to be replaced, else into
// `buffer`.
std::string_view cleanTitle(std::string_view title, std::string& buffer);

// The counter conversion. Text without "." is an unsigned decimal integer
// (digits only, at most 2^64 - 1). Text with "." is a float truncated toward
// zero ("12.7" gives 12, "-0.5" gives 0); a float that is negative after
// truncation or at least 2^64 is a range error. Errors name the text:
// `parsing "x": invalid syntax` or `... value out of range`.
Result<uint64_t> parseNumber(std::string_view s);

}  // namespace vorlap::vandrel::scraper
