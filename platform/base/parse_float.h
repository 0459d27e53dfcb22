// Text to 64-bit float with the syntax of the metric line format.
//
// Accepted: an optional sign; decimal digits with an optional point and
// fraction (one side may be empty, not both) and an optional exponent
// ("e"/"E", optional sign, digits); or "0x"/"0X", hexadecimal digits with an
// optional point and a mandatory binary exponent ("p"/"P", optional sign,
// decimal digits); single underscores between digits (the "0x" prefix counts
// as a digit); and, in any letter case, "nan", "inf" and "infinity", the last
// two optionally signed. Nothing else, white space included.
//
// The result is the nearest double (ties to even). A value beyond the double
// range is an error; a value too small to represent becomes a zero of its sign.
// Thread-safe (pure function, no locale).
#pragma once

#include <string_view>

#include "platform/base/result.h"

namespace vorlap {

// Parses `text` as a double. Errors: `parsing "<text>": invalid syntax`,
// `parsing "<text>": value out of range`.
Result<double> ParseFloat(std::string_view text);

}  // namespace vorlap
