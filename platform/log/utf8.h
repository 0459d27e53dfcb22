// UTF-8 decoding shared by the log layouts.
//
// Thread-safe (pure function).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace vorlap::logger {

// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()). Returns the
// code point and the sequence's length, or length 0 when the byte at s[i] does
// not start a valid sequence (truncated, overlong, surrogate, above U+10FFFF).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s, size_t i);

}  // namespace vorlap::logger
