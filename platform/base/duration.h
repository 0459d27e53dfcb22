// Duration text: parsing and formatting of signed nanosecond counts.
//
// Syntax: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit: "ns", "us" (also "µs" U+00B5 or "μs" U+03BC),
// "ms", "s", "m", "h". Examples: "1h30m", "1.5s", ".5s", "-1m", "1h1h". "0"
// alone is zero. Rejected: a number without unit ("90"), the empty text,
// white space ("1 s"), unknown units ("1d"), and anything beyond +-2^63-1 ns.
//
// ParsePositiveMillis reads the other form durations come in: a bare count
// of milliseconds, as the standard OTEL_* variables hold them.
//
// Thread-safe (pure functions).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vorlap {

// Errors name the text: `invalid duration "x"`, `missing unit in duration
// "90"`, `unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text ParseDuration reads back to the same value: "0s",
// "1h30m0s", "1.5s", "250ms", "1µs", "-90ns".
std::string FormatDuration(std::chrono::nanoseconds d);

// A positive whole number of milliseconds in decimal digits ("2500"), or
// nothing: for the empty text, zero, a sign, white space, a fraction, a unit
// ("10s") and a count beyond 2^63-1. The caller reports the rejected text in
// its own words.
std::optional<std::chrono::milliseconds> ParsePositiveMillis(std::string_view text);

}  // namespace vorlap
