// Vehicle identity: the rolling-stock number and the on-board unit type, read
// from the process environment ("KIVO_RSU_NR", "KIVO_RSU_TYPE") through a
// process-wide cache.
//
// A variable once found is cached for the life of the cache (later changes
// of the environment are not seen); a missing one is looked up again on every
// call. The two operations use one process-wide Cache over the process
// environment, never destroyed; a Cache over another environment (a test's)
// is its owner's.
//
// Thread-safe: one lock per cache serialises every lookup, including the read
// of the environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/base/thread_annotations.h"

namespace vorlap::rollingstock {

// A required environment variable is not set. Text: "environment variable not found".
extern const Error& ErrNotFound;

// The value of "KIVO_RSU_NR" unchanged (an empty value counts as present), or
// ErrNotFound.
Result<std::string> GetRollingStockNumber();

// The value of "KIVO_RSU_TYPE" with every letter upper-cased by its simple
// Unicode mapping ("abc-1" -> "ABC-1"; characters without a simple upper-case
// form and bytes that are not UTF-8 stay as they are), or ErrNotFound.
Result<std::string> GetRollingStockRSUType();

// The cache behind the two operations, over the environment it is given.
class Cache {
 public:
  // Reads one variable: its value (possibly empty), or nullopt when it does
  // not exist. Called with the cache's lock held.
  using Environment = std::function<std::optional<std::string>(const std::string& key)>;

  // Over the process environment.
  Cache();
  explicit Cache(Environment environment);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // As the operations of the same names, over this cache's environment.
  Result<std::string> GetRollingStockNumber() VORLAP_EXCLUDES(lock_);
  Result<std::string> GetRollingStockRSUType() VORLAP_EXCLUDES(lock_);

 private:
  // The variable's value and whether it exists; found values are cached.
  std::optional<std::string> lookupEnv(const std::string& key) VORLAP_EXCLUDES(lock_);

  const Environment environment_;
  Mutex lock_;  // also held for the environment read
  std::map<std::string, std::string> found_ VORLAP_GUARDED_BY(lock_);  // never changed or removed
};

}  // namespace vorlap::rollingstock
