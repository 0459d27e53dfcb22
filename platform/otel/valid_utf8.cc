/*
 * Checks and repairs UTF-8 through one classifier that gives the length of the sequence at an
 * index, or 0. The checker stops at the first 0, while the sizing and appending passes put U+FFFD
 * for that byte and move on by one. Those two must keep the same rules, or the size no longer
 * matches the bytes appended.
 */
#include "platform/otel/valid_utf8.h"

#include <cstdint>

namespace vorlap::otel {
namespace {

// Length of the valid sequence at text[i], or 0 when the byte there does not
// start one.
size_t ValidSequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  const size_t left = text.size() - i;
  const auto cont = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so they end at 0, like stray continuation
  // bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Comes before the later bytes are read, which keeps the reads inside `text`.
    if (left < 3) return 0;
    const uint8_t b1 = byte(i + 1);
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return b1 >= lo && b1 <= hi && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const uint8_t b1 = byte(i + 1);
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlong forms
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return b1 >= lo && b1 <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = ValidSequenceLength(text, i);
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
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      ++size;
      continue;
    }
    const size_t n = ValidSequenceLength(text, i);
    // U+FFFD takes three bytes: "a" and then a cut-short E2 82 give 1 + 3 + 3 = 7.
    size += n == 0 ? 3 : n;
    i += n == 0 ? 1 : n;
  }
  return size;
}

void AppendValidUtf8(std::string& out, std::string_view text) {
  // Valid text takes one append; the loop runs only when some byte needs replacing.
  if (IsValidUtf8(text)) {
    out.append(text);
    return;
  }
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = ValidSequenceLength(text, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
}

}  // namespace vorlap::otel
