#include "internal/config.h"

#include <vector>

namespace vorlap::internal {

const Error ErrServicePortUnspecified("service server port unspecified");
const Error ErrSpoolDirectoryUnspecified("spool directory unspecified");
const Error ErrReadIntervalUnspecified("read interval unspecified");
const Error ErrScrapeIntervalUnspecified("scrape interval unspecified");

Error Config::Validate() const {
  std::vector<Error> errs;
  if (Service.Port == 0) errs.push_back(ErrServicePortUnspecified);
  if (SpoolDirectory.empty()) errs.push_back(ErrSpoolDirectoryUnspecified);
  if (ReadInterval == Duration::zero()) errs.push_back(ErrReadIntervalUnspecified);
  if (ScrapeInterval == Duration::zero()) errs.push_back(ErrScrapeIntervalUnspecified);
  return Error::Join(errs);
}

}  // namespace vorlap::internal
