// Errors of the text-to-number parsers.
//
// Both name the rejected text, double-quoted with escapes (AppendQuoted in
// quote.h), and the cause: `parsing "abc": invalid syntax`,
// `parsing "1e309": value out of range`.
// Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorlap {

// `parsing "<text>": invalid syntax`.
Error NumSyntaxError(std::string_view text);
// `parsing "<text>": value out of range`.
Error NumRangeError(std::string_view text);

}  // namespace vorlap
