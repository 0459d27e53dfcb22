// SpoolFileParser: reads one spool file into a metric store. Lines are split
// and classified by the spool file rules (spool_reader.h, spool_format.h):
// the section header and empty lines are skipped, "<<<stats>>>" ends the
// read, every other line goes to the line parser. New metrics are taken only
// while the MetricBudget has room; once it has none, a line is applied only
// if every metric it names is already in the store, and the first line that
// would add one ends the read.
//
// A read ends for exactly one reason, each told apart in ParseOutcome: the
// end of the file (or the byte cap), the stats line, a metric cap, the stop
// token (looked at every few thousand lines), or an error.
//
// Ownership: the parser owns its line buffer and a scratch store; the store
// and the budget are the caller's. Not thread-safe: one parser per thread,
// reused from read to read.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/scrapers/metric_budget.h"
#include "internal/scrapers/spool_reader.h"
#include "platform/base/error.h"
#include "vandrel/scraper/line_memo.h"
#include "vandrel/store.h"

namespace vorlap::internal::scrapers {

// How one read of a spool file went.
struct ParseOutcome {
  ReadOutcome read;  // the file's identity at open, bytes, end, byte cap, changes while read
  // Why the read stopped before the end of the file (at most one is set).
  bool stopped_at_stats = false;  // at the "<<<stats>>>" line: the file is never read again
  MetricBudget::Cap stopped_at_cap = MetricBudget::Cap::kNone;  // at a line that would pass this cap
  bool stopped_by_token = false;                                // the stop token asked for it
  // Metric lines the line parser took and refused (the line that would
  // have passed a cap is neither: the read ends before it).
  int64_t lines_accepted = 0;
  int64_t lines_rejected = 0;
  // The last metric line refused: its number in the file (the first line is
  // 1) and why, in vorlap_check_spool's words (line_rejection.h) with the
  // parser's error; 0 and empty when none was.
  int64_t last_rejected_line = 0;
  std::string last_rejected_reason;

  // Whether the read covered all the file offers: its end, the byte cap, its
  // stats line or a metric cap (not a stop request, not an error).
  bool Whole() const {
    return read.reached_end || read.byte_cap_reached || stopped_at_stats || stopped_at_cap != MetricBudget::Cap::kNone;
  }
};

class SpoolFileParser {
 public:
  SpoolFileParser();
  SpoolFileParser(const SpoolFileParser&) = delete;
  SpoolFileParser& operator=(const SpoolFileParser&) = delete;

  // Reads `path` into `store`, at most `max_bytes` bytes, taking new metrics
  // within `budget`, which must already count the metrics `store` holds (it
  // is told how the count moved). `name` is the file's name for the debug
  // lines ("parsing file <name>" once the file is open; each refused line).
  // Errors: open and read failures, a file that is not regular, a line over
  // the limit; the lines before the failure are applied. `*outcome` tells
  // how the read went, also on error. With a `memo` (it must belong to
  // `store`, see line_memo.h) a metric line is parsed at its place among the
  // file's metric lines through the memo, with the same results, so lines
  // whose beginning did not change since the last read of the file cost
  // less.
  Error Parse(const std::string& path, std::string_view name, vandrel::Store& store, MetricBudget& budget,
              uint64_t max_bytes, std::stop_token stop, ParseOutcome* outcome,
              vandrel::scraper::LineMemo* memo = nullptr);

 private:
  // What a metric line would do to a store that has no room.
  enum class AtCap { kRefused, kKnown, kNew };
  AtCap Probe(std::string_view line, const vandrel::Store& store);

  SpoolReader reader_;
  std::unique_ptr<vandrel::Store> probe_;  // what a line would add, at a cap
};

}  // namespace vorlap::internal::scrapers
