// The small JSON writing the health endpoints need.
//
// Strings are written with the escapes JSON requires plus the HTML-safe ones:
// '<' '>' '&' as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and
// \u2029, and each byte that is not part of valid UTF-8 as \ufffd.
//
// Thread-safe (pure functions).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/quote.h"

namespace vorlap::qv_health {

// Appends `s` as a JSON string, quotes included (the same escaping as the
// JSON log layout).
using ::vorlap::AppendJSONString;

// {"service_name":<name>,"readiness_conditions":{<name>:<bool>,...}}: compact,
// the conditions in byte order of their names, no line feed at the end.
std::string EncodeInfoResponse(std::string_view service_name, const std::map<std::string, bool>& conditions);

}  // namespace vorlap::qv_health
