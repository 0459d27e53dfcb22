// Vehicle identity: the rolling-stock number and the on-board unit type, read
// from the process environment ("KIVO_RSU_NR", "KIVO_RSU_TYPE") through a
// process-wide cache.
//
// A variable once found is cached for the life of the process (later changes
// of the environment are not seen); a missing one is looked up again on every
// call. Thread-safe: one process-wide lock serialises every lookup, including
// the read of the environment.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/base/result.h"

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

// Empties the cache (for tests).
void ResetCacheForTesting();

}  // namespace vorlap::rollingstock
