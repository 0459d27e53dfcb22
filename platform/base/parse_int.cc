/*
 * Turns text into integers and booleans, with one digit loop behind both integer parsers. ParseInt
 * strips the sign, has the loop read the magnitude, then applies the signed limits; ParseUint
 * passes its text straight in, so a sign fails as a non-digit. The full text travels along so that
 * errors quote what the caller gave.
 */
#include "platform/base/parse_int.h"

#include <fmt/format.h>

#include <limits>

#include "platform/base/ascii.h"
#include "platform/base/num_error.h"

namespace vorlap {

namespace {

// Whether the underscores of a base-0 literal (sign and prefix included) each
// sit between two digits, or between the base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (AsciiToLower(s[1]) == 'b' || AsciiToLower(s[1]) == 'o' || AsciiToLower(s[1]) == 'x')) {
    // The prefix counts as a digit, so "0x_1F" passes, while "_1" fails from the start state.
    i = 2;
    saw = '0';
    hex = AsciiToLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && AsciiToLower(c) >= 'a' && AsciiToLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Digits of `s` (no sign) in `base`; the text quoted in errors is `whole`.
Result<uint64_t> ParseDigits(std::string_view s, std::string_view whole, int base, int bit_size) {
  if (s.empty()) return NumSyntaxError(whole);
  const bool base0 = base == 0;
  // Kept with its prefix, which UnderscoresOk needs to accept hexadecimal letters.
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && AsciiToLower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && AsciiToLower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && AsciiToLower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A lone "0" leaves no digits and yields 0. "0x" also lands here, and its "x" then fails
        // as an octal digit.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Error(fmt::format("parsing {:?}: invalid base {}", whole, base));
  }
  if (bit_size == 0) bit_size = 64;
  if (bit_size < 0 || bit_size > 64) return Error(fmt::format("parsing {:?}: invalid bit size {}", whole, bit_size));

  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const uint64_t max_value = bit_size == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  // The smallest n for which n * base no longer fits 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (AsciiToLower(c) >= 'a' && AsciiToLower(c) <= 'z') {
      d = AsciiToLower(c) - 'a' + 10;
    } else {
      return NumSyntaxError(whole);
    }
    if (d >= base) return NumSyntaxError(whole);
    if (n >= cutoff) return NumRangeError(whole);
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches a wrapped addition: for 18446744073709551616, adding the last 6 gives
    // 0. The second applies narrower widths: 256 exceeds 255 at 8 bits.
    if (n1 < n || n1 > max_value) return NumRangeError(whole);
    n = n1;
  }
  if (underscores && !UnderscoresOk(s0)) return NumSyntaxError(whole);
  return n;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view text, int base, int bit_size) {
  return ParseDigits(text, text, base, bit_size);
}

Result<int64_t> ParseInt(std::string_view text, int base, int bit_size) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Resolved before the shift below, which would otherwise be by -1. ParseDigits rejects other bad
  // sizes before that shift is reached.
  if (bit_size == 0) bit_size = 64;
  Result<uint64_t> magnitude = ParseDigits(s, text, base, bit_size);
  if (!magnitude) return magnitude.error();
  // At 8 bits this is 128: "128" is refused, but "-128" is allowed.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!negative && *magnitude >= cutoff) return NumRangeError(text);
  if (negative && *magnitude > cutoff) return NumRangeError(text);
  // Two's complement negation of the magnitude; exact also for the minimum.
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return NumSyntaxError(text);
}

}  // namespace vorlap
