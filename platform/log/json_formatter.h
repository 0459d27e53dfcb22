// The JSON log layout.
//
// One JSON object per entry, followed by "\n". Members, in byte order of their
// names: "@timestamp" (RFC 3339 in the local zone, three truncated fractional
// digits), "level" (the printed level name), "message" (also when empty),
// "func" and "file" (only when the entry carries its caller; "file" is
// "path:line"), and one member per structured field. A field named like one of
// those fixed members is written as "fields.<name>". Errors are written as
// their message; numbers and booleans as JSON numbers and booleans (a
// non-finite float, which JSON cannot hold, as the string "NaN", "+Inf" or
// "-Inf"). Strings are escaped as AppendJSONString (platform/base/quote.h)
// escapes them: quotes, backslashes, control bytes, '<', '>', '&', U+2028 and
// U+2029, and each invalid UTF-8 byte as \ufffd.
//
// The formatter holds no state: thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/log/logger.h"

namespace vorlap::logger {

// A new JSON layout.
std::shared_ptr<const Formatter> NewJSONFormatter();

}  // namespace vorlap::logger
