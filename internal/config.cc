/*
 * Checks the loaded settings and words the complaints about them. Validate gathers one Error per
 * bad setting in a vector and joins them at the end, so a single run shows them together. Both
 * interval settings take their text from IntervalTooShort.
 */
#include "internal/config.h"

#include <fmt/format.h>

#include <vector>

#include "platform/base/duration.h"

namespace vorlap::internal {

// Bound to a heap object that is not deleted, so the reference stays valid even during static
// destruction.
const Error& ErrScrapeIntervalUnspecified = *new Error("scrape interval unspecified");

Error IntervalTooShort(std::string_view name, Duration value) {
  std::string text =
      fmt::format("{} {} is below the minimum of {}", name, FormatDuration(value), FormatDuration(kMinInterval));
  if (value < std::chrono::milliseconds(1)) {
    // Most likely a bare YAML number meant as seconds.
    text += fmt::format("; a YAML number without a unit counts nanoseconds: write {}s", value.count());
  }
  return Error(std::move(text));
}

Error Config::Validate() const {
  std::vector<Error> errs;
  if (Service.Port < 0 || Service.Port > 65535) {
    errs.push_back(
        Error(fmt::format("service.port {} is outside 0..65535 (0 lets the system choose a port)", Service.Port)));
  }
  if (ScrapeInterval == Duration::zero()) {
    errs.push_back(ErrScrapeIntervalUnspecified);
  } else if (ScrapeInterval < Duration::zero()) {
    errs.push_back(Error(fmt::format("scrape_interval {} is not positive", FormatDuration(ScrapeInterval))));
  } else if (ScrapeInterval < kMinInterval) {
    errs.push_back(IntervalTooShort("scrape_interval", ScrapeInterval));
  }
  if (ReadInterval > Duration::zero() && ReadInterval < kMinInterval) {
    errs.push_back(IntervalTooShort("read_interval", ReadInterval));
  }
  if (!Buffer.Order.empty() && Buffer.Order != "oldest_first" && Buffer.Order != "live_first") {
    // {:?} prints the value quoted and escaped, so a stray space or control character in it shows.
    errs.push_back(Error(fmt::format("buffer.order {:?} is neither oldest_first nor live_first", Buffer.Order)));
  }
  // With nothing collected the joined result tests false and has an empty message, which means
  // valid.
  return Error::Join(errs);
}

}  // namespace vorlap::internal
