#include "internal/config.h"

#include <vector>

namespace vorlap::internal {

const Error& ErrServicePortUnspecified = *new Error("service server port unspecified");
const Error& ErrSpoolDirectoryUnspecified = *new Error("spool directory unspecified");
const Error& ErrReadIntervalUnspecified = *new Error("read interval unspecified");
const Error& ErrScrapeIntervalUnspecified = *new Error("scrape interval unspecified");

Error Config::Validate() const {
  std::vector<Error> errs;
  if (Service.Port == 0) errs.push_back(ErrServicePortUnspecified);
  if (SpoolDirectory.empty()) errs.push_back(ErrSpoolDirectoryUnspecified);
  if (ReadInterval == Duration::zero()) errs.push_back(ErrReadIntervalUnspecified);
  if (ScrapeInterval == Duration::zero()) errs.push_back(ErrScrapeIntervalUnspecified);
  return Error::Join(errs);
}

}  // namespace vorlap::internal
