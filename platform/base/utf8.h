// UTF-8 helpers: decode one sequence, append one code point, check and
// repair text. The one home of the UTF-8 rules: the log formatters escape by
// them and the OTLP encoder repairs by them (protobuf string fields must hold
// valid UTF-8, and a collector rejects a whole export for one bad byte).
//
// Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vorlap {

// Decodes the UTF-8 sequence starting at s[i] (i < s.size()): the code point
// and its length in bytes, or length 0 when the bytes there are not valid
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s, size_t i);

// Appends `cp` (at most U+10FFFF) in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// True when `text` is valid UTF-8 (by DecodeUtf8's rules).
bool IsValidUtf8(std::string_view text);

// `text` with each byte that does not start a valid sequence (and each byte
// of a cut-short sequence) replaced by U+FFFD; valid text is returned as is.
std::string ToValidUtf8(std::string_view text);

// The size of ToValidUtf8(text), and appending it to `out`, without a copy
// of valid text.
size_t ValidUtf8Size(std::string_view text);
void AppendValidUtf8(std::string& out, std::string_view text);

}  // namespace vorlap
