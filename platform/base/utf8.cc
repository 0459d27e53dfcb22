/*
 * Decodes, encodes, checks and repairs UTF-8 text. DecodeUtf8 judges every multi-byte sequence,
 * and the functions that check, measure and repair text advance by the length it returns, so they
 * agree on what is valid. Its length 0 makes them step over a single byte or, in IsValidUtf8,
 * stop.
 */
#include "platform/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace vorlap {

namespace {

// The end of the run of ASCII bytes that starts at `i`, read eight bytes at
// a time: most text checked here (attribute keys and values, metric names)
// is ASCII throughout.
size_t AsciiRunEnd(std::string_view text, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // A set high bit marks a non-ASCII byte somewhere in the word; the byte loop below then finds
    // which one. The mask is the same for each byte, so byte order does not matter.
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::pair<char32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  // The smallest code point that needs `len` bytes. C0 AF decodes to 0x2F, which is below 0x80,
  // and is refused as overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Must come before the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 (0xE0 | 0x2), 82 (0x80 | 0x02) and AC (0x80 | 0x2C).
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i = AsciiRunEnd(text, i);
      continue;
    }
    const size_t n = DecodeUtf8(text, i).second;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  AppendValidUtf8(out, text);
  return out;
}

size_t ValidUtf8Size(std::string_view text) {
  size_t size = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      const size_t end = AsciiRunEnd(text, i);
      size += end - i;
      i = end;
      continue;
    }
    const size_t n = DecodeUtf8(text, i).second;
    // Must stay in step with AppendValidUtf8, which writes the three bytes of U+FFFD for one bad
    // byte.
    size += n == 0 ? 3 : n;
    i += n == 0 ? 1 : n;
  }
  return size;
}

void AppendValidUtf8(std::string& out, std::string_view text) {
  if (IsValidUtf8(text)) {
    out.append(text);
    return;
  }
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = DecodeUtf8(text, i).second;
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Skips one byte only, so a valid character right after a cut-short sequence survives: E2 82
      // 41 gives two replacements and then "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
}

}  // namespace vorlap
