/*
 * Fills a metric store from one spool file without letting it grow past a metric budget. Parse
 * gives the reader a callback that sorts each line, and it counts the store only when the room
 * last granted could be used up. With no room left, Probe tries a line on a scratch store to learn
 * whether it would add a metric. After the read the budget gets the final count, and the last
 * refused line is explained, with the scratch store's help if need be.
 */
#include "internal/scrapers/spool_file_parser.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/scrapers/line_rejection.h"
#include "platform/log/logger.h"
#include "vandrel/scraper/line_parser.h"

namespace vorlap::internal::scrapers {

namespace {

// How often a reading file looks at the stop token.
constexpr uint64_t kStopCheckLines = 4096;

}  // namespace

SpoolFileParser::SpoolFileParser() : probe_(vandrel::NewStore()) {}

SpoolFileParser::AtCap SpoolFileParser::Probe(std::string_view line, const vandrel::Store& store) {
  // Without this, metrics from lines probed earlier would be looked up as well.
  probe_->Reset();
  if (vandrel::scraper::UnmarshalMetricsLine(line, *probe_)) return AtCap::kRefused;
  bool known = true;
  (void)probe_->ForEachMetric([&](const std::string& check, const std::shared_ptr<vandrel::Identifiable>& m) {
    const std::vector<std::string> ids = m->GetIdentifier();
    // The views point into ids, which must stay alive until the lookup is done.
    std::vector<std::string_view> views(ids.begin(), ids.end());
    known = known && store.FindMetric(check, m->GetMetricType(), views).metric != nullptr;
    return Error();
  });
  return known ? AtCap::kKnown : AtCap::kNew;
}

Error SpoolFileParser::Parse(const std::string& path, std::string_view name, vandrel::Store& store,
                             MetricBudget& budget, uint64_t max_bytes, std::stop_token stop, ParseOutcome* outcome,
                             vandrel::scraper::LineMemo* memo) {
  *outcome = ParseOutcome{};
  int64_t held = static_cast<int64_t>(store.MetricCount());
  // Each line adds at most one metric: this many lines need no count.
  int64_t unchecked = budget.Room(held);
  uint64_t lines = 0;
  std::size_t metric_lines = 0;  // the memo's line positions
  // The last refused line, explained once the read is done.
  std::string rejected_line;
  Error rejected_err;
  // An empty line_err means the probe refused the line; its error is worked out after the read.
  const auto reject = [&](std::string_view line, Error line_err) {
    ++outcome->lines_rejected;
    outcome->last_rejected_line = static_cast<int64_t>(lines);
    rejected_line.assign(line);
    rejected_err = std::move(line_err);
  };

  ReadOptions read_options;
  read_options.max_bytes = max_bytes;
  Error err = reader_.ReadLines(
      path,
      [&](std::string_view line) {
        if (++lines % kStopCheckLines == 0 && stop.stop_requested()) {
          outcome->stopped_by_token = true;
          return SpoolReader::Next::kStop;
        }
        switch (ClassifySpoolLine(line)) {
          case SpoolLine::kStats:
            outcome->stopped_at_stats = true;
            return SpoolReader::Next::kStop;
          case SpoolLine::kHeader:
          case SpoolLine::kEmpty:
            return SpoolReader::Next::kContinue;
          case SpoolLine::kMetric:
            break;
        }
        const std::size_t position = metric_lines++;
        // With a cap of 2, the lines a, a, b, c go like this: two pass uncounted, the count then
        // finds one metric and room for one more, b takes it, and c is probed and ends the read.
        if (unchecked <= 0) {
          const int64_t now = static_cast<int64_t>(store.MetricCount());
          // The budget must know the current count before it is asked for room.
          budget.Account(held, now);
          held = now;
          unchecked = budget.Room(held);
          if (unchecked <= 0) {
            // At a cap: only lines about metrics the store already has.
            switch (Probe(line, store)) {
              case AtCap::kRefused:
                reject(line, Error());
                return SpoolReader::Next::kContinue;
              case AtCap::kNew:
                outcome->stopped_at_cap = budget.Admit(held);
                return SpoolReader::Next::kStop;
              case AtCap::kKnown:
                break;
            }
          }
        }
        --unchecked;
        if (Error line_err = memo != nullptr ? vandrel::scraper::UnmarshalMetricsLineAt(line, store, *memo, position)
                                             : vandrel::scraper::UnmarshalMetricsLine(line, store)) {
          VLOG_DEBUG().Err(line_err).Msgf("failed to parse metrics line: {}", line);
          reject(line, std::move(line_err));
        } else {
          ++outcome->lines_accepted;
        }
        return SpoolReader::Next::kContinue;
      },
      [&] { VLOG_DEBUG().Msgf("parsing file {}", name); }, read_options, &outcome->read);
  // This runs after a failed or stopped read as well, so that metrics added since the last count
  // are not missing from the budget.
  budget.Account(held, static_cast<int64_t>(store.MetricCount()));
  if (memo != nullptr) memo->ShrinkToFit();
  if (outcome->last_rejected_line > 0) {
    if (!rejected_err) {
      // Refused by the probe at a cap: its error, as a fresh store gives it.
      probe_->Reset();
      rejected_err = vandrel::scraper::UnmarshalMetricsLine(rejected_line, *probe_);
    }
    outcome->last_rejected_reason =
        fmt::format("{} ({})", ExplainRejectedLine(rejected_line, rejected_err), rejected_err.message());
  }
  return err;
}

}  // namespace vorlap::internal::scrapers
