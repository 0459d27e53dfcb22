// UTF-8 validity for text that goes on the wire: protobuf string fields must
// hold valid UTF-8, and a collector rejects a whole export for one bad byte.
//
// Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>

namespace vorlap::otel {

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with each byte that does not start a valid sequence (and each byte
// of a cut-short sequence) replaced by U+FFFD; valid text is returned as is.
std::string ToValidUtf8(std::string_view text);

// The size of ToValidUtf8(text), and appending it to `out`, without a copy
// of valid text.
size_t ValidUtf8Size(std::string_view text);
void AppendValidUtf8(std::string& out, std::string_view text);

}  // namespace vorlap::otel
