// The line parser: one text line of the metric line format into a metric of
// a Store.
//
// `UnmarshalMetricsLine` matches the line against the reading grammar
// (line_grammar.h), cleans the title and subtitle, checks that kind, rate and
// multi marker fit together, gets or creates the metric of the line's kind in
// the store and stores the value, converting the value text by kind. Every
// problem comes back as an error value; the parser never logs.
//
// Thread-safety: stateless; concurrent calls are as safe as the store's
// get-or-create operations and the metrics' SetValue (both locked). The
// builders it calls (unit, rate, threshold) are not locked: in this service
// every call comes from the scraper's thread. UnmarshalMetricsLineAt also
// updates the memo it is given, which one thread at a time may use.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/error.h"
#include "vandrel/scraper/line_memo.h"
#include "vandrel/store.h"

namespace vorlap::vandrel::scraper {

// "invalid metric file line": an unknown kind, a rate on a kind other than
// rate, or a multi marker without a subtitle (or the reverse).
extern const Error& ErrInvalidFileLine;
// "unsupported metric type": a histogram or stats line.
extern const Error& ErrUnsupportedMetricType;
// "mismatch type stored metric or bad metric creation": the store returned no
// metric.
extern const Error& ErrMismatchOrBadMetric;

// Reads `line` into `store`. Spaces (only spaces) at both ends are ignored.
// Errors, each leaving the store unchanged unless said otherwise:
//  - "cannot match line to regexp" (no sentinel) for a line outside the
//    grammar;
//  - errors wrapping ErrInvalidFileLine, ErrUnsupportedMetricType or
//    ErrMismatchOrBadMetric (recognise them with Is);
//  - the number parser's error (`parsing "x": invalid syntax`, `... value out
//    of range`) for a gauge, rate or timestamp value that does not convert;
//    the metric then exists (created if new, unit and rate filled) but its
//    value is unchanged.
// A threshold that does not convert is ignored.
Error UnmarshalMetricsLine(std::string_view line, Store& store);

// UnmarshalMetricsLine for the line at `position` (any numbering the caller
// keeps from read to read, such as the line's place among a file's metric
// lines) with `memo`, which belongs to `store` (line_memo.h): same effect on
// the store, same result. When the memo's head for this position starts the
// line, only the value and threshold are read and the remembered metric is
// updated, without the grammar scan of the head, the title cleaning, the
// checks and the store lookup; otherwise the line takes the full path and
// the memo learns what it found there (or forgets the position when the line
// stored nothing).
Error UnmarshalMetricsLineAt(std::string_view line, Store& store, LineMemo& memo, std::size_t position);

}  // namespace vorlap::vandrel::scraper
