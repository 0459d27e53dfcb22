// Errors of the text-to-number parsers.
//
// Both name the rejected text, double-quoted with escapes, and the cause:
// `parsing "abc": invalid syntax`, `parsing "1e309": value out of range`.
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

// Appends `text` double-quoted: `"` and `\` are escaped with a backslash, the
// control characters \a \b \f \n \r \t \v take their short forms, and every
// other byte outside printable ASCII is written as \xNN.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace vorlap
