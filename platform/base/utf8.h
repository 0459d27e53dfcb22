// UTF-8 helpers: decode one sequence, append one code point.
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

}  // namespace vorlap
