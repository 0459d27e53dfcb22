// Integer and boolean text parsing with the service's configuration syntax.
//
// ParseInt/ParseUint read an optional sign (signed only), then digits in
// `base`. Base 0 picks the base from a prefix: "0x"/"0X" hexadecimal, "0o"/"0O"
// octal, "0b"/"0B" binary, a lone leading "0" octal, else decimal; only with
// base 0 may single underscores separate digits ("8_080", "0x_1F"). No white
// space, no empty text. Errors name the text (see num_error.h):
//   parsing "08": invalid syntax
//   parsing "99999999999999999999": value out of range
//
// Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/result.h"

namespace vorlap {

// `base` is 0 or 2..36; `bit_size` is 0 (= 64) or 1..64: the result must fit a
// signed integer of that many bits.
Result<int64_t> ParseInt(std::string_view text, int base, int bit_size);

// As ParseInt, without a sign; the result must fit `bit_size` unsigned bits.
Result<uint64_t> ParseUint(std::string_view text, int base, int bit_size);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" are false; anything else (also "yes", "on" and the empty
// text) is a syntax error.
Result<bool> ParseBool(std::string_view text);

}  // namespace vorlap
