#include "platform/base/parse_float.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "platform/base/ascii.h"
#include "platform/base/num_error.h"

namespace vorlap {

namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexLetter(char c) { return AsciiToLower(c) >= 'a' && AsciiToLower(c) <= 'f'; }

// "inf", "infinity" (optionally signed) and unsigned "nan", any letter case.
bool ParseSpecial(std::string_view s, double& out) {
  bool negative = false;
  bool signed_text = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    signed_text = true;
    s.remove_prefix(1);
  }
  if (EqualsIgnoreAsciiCase(s, "inf") || EqualsIgnoreAsciiCase(s, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (!signed_text && EqualsIgnoreAsciiCase(s, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// Underscores may stand only between two digits, or between the "0x" prefix
// and a digit. `s` is the unsigned number text.
bool UnderscoresOk(std::string_view s, bool hex) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (hex) {
    i = 2;
    saw = '0';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && IsHexLetter(c))) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// The common case, without the general path's scans and conversion: an
// optional sign and at most 15 decimal digits with an optional point, no
// exponent. The digits as an integer and the power of ten that places the
// point are both exact doubles, so the one division rounds to the nearest
// double, as the general path does. False for anything else.
bool ParseShortDecimal(std::string_view text, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  // The digits before the point, then those after it: each loop has one
  // test per character.
  const size_t n = text.size();
  uint64_t digits = 0;
  const size_t whole_begin = i;
  for (; i < n && IsDigit(text[i]); ++i) digits = digits * 10 + static_cast<uint64_t>(text[i] - '0');
  int count = static_cast<int>(i - whole_begin);
  int fraction = 0;
  if (i < n && text[i] == '.') {
    const size_t fraction_begin = ++i;
    for (; i < n && IsDigit(text[i]); ++i) digits = digits * 10 + static_cast<uint64_t>(text[i] - '0');
    fraction = static_cast<int>(i - fraction_begin);
    count += fraction;
  }
  // More than 15 digits may have wrapped `digits`: such a text is the
  // general path's.
  if (i != n || count > 15) return false;
  if (count == 0) return false;
  const double value = static_cast<double>(digits) / kPow10[fraction];
  out = negative ? -value : value;
  return true;
}

}  // namespace

Result<double> ParseFloat(std::string_view text) {
  if (text.empty()) return NumSyntaxError(text);
  if (double simple = 0; ParseShortDecimal(text, simple)) return simple;
  const char first = AsciiToLower(text[0]);
  if (first == 'i' || first == 'n' || text[0] == '+' || text[0] == '-') {
    double special = 0;
    if (ParseSpecial(text, special)) return special;
  }

  const size_t n = text.size();
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  const size_t number_begin = i;
  bool hex = false;
  if (i + 2 < n && text[i] == '0' && AsciiToLower(text[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  const size_t digits_begin = i;

  // `lead` places the first significant digit: the value lies within
  // [base^(lead+exp-1), base^(lead+exp)) for base 10, or 16 per digit in hex.
  int64_t lead = 0;
  bool saw_digits = false;
  bool saw_dot = false;
  bool significant = false;
  bool underscores = false;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDigit(c) || (hex && IsHexLetter(c))) {
      saw_digits = true;
      if (!saw_dot) {
        if (significant || c != '0') {
          significant = true;
          ++lead;
        }
      } else if (!significant) {
        if (c == '0') {
          --lead;
        } else {
          significant = true;
        }
      }
    } else {
      break;
    }
  }
  if (!saw_digits) return NumSyntaxError(text);

  int64_t exp = 0;
  if (i < n && AsciiToLower(text[i]) == (hex ? 'p' : 'e')) {
    ++i;
    int64_t exp_sign = 1;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      if (text[i] == '-') exp_sign = -1;
      ++i;
    }
    if (i >= n || !IsDigit(text[i])) return NumSyntaxError(text);
    for (; i < n && (IsDigit(text[i]) || text[i] == '_'); ++i) {
      if (text[i] == '_') {
        underscores = true;
      } else if (exp < 1'000'000'000'000'000) {  // saturate: far beyond any range
        exp = exp * 10 + (text[i] - '0');
      }
    }
    exp *= exp_sign;
  } else if (hex) {
    return NumSyntaxError(text);  // a hexadecimal mantissa needs its exponent
  }
  if (i != n) return NumSyntaxError(text);
  if (underscores && !UnderscoresOk(text.substr(number_begin), hex)) return NumSyntaxError(text);

  std::string_view digits = text.substr(digits_begin);
  std::string cleaned;
  if (underscores) {
    cleaned.reserve(digits.size());
    for (const char c : digits) {
      if (c != '_') cleaned.push_back(c);
    }
    digits = cleaned;
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    const int64_t magnitude = (hex ? 4 * lead : lead) + exp;
    if (magnitude > 0) return NumRangeError(text);
    value = 0;  // underflow
  } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return NumSyntaxError(text);
  }
  return negative ? -value : value;
}

}  // namespace vorlap
