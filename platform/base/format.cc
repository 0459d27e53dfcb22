#include "platform/base/format.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vorlap {

namespace {

__extension__ using U128 = unsigned __int128;  // GCC and clang

// "00" to "99", two characters each.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Fixed-point text of a finite `value` with `precision` (0..9) digits, exact
// and rounded half to even like the general path, for |value| < 2^53: the
// value times 10^precision is worked out in 128-bit integers. False when the
// value is out of that range (nothing appended).
bool AppendFixedFast(std::string& out, double value, int precision) {
  if (precision < 0 || precision > 9 || !(std::fabs(value) < 9007199254740992.0)) return false;
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const int exponent_bits = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  int exponent;  // value = mantissa * 2^exponent
  if (exponent_bits == 0) {
    exponent = -1074;
  } else {
    mantissa |= uint64_t{1} << 52;
    exponent = exponent_bits - 1075;
  }
  const uint64_t scale = kPow10[precision];
  U128 scaled = static_cast<U128>(mantissa) * scale;  // < 2^83
  U128 q;
  if (exponent >= 0) {
    q = scaled << exponent;  // |value| < 2^53: exponent <= 0 unless mantissa is small
  } else if (-exponent >= 100) {
    q = 0;  // below half a unit of the last digit
  } else {
    const int shift = -exponent;
    q = scaled >> shift;
    const U128 rest = scaled & ((static_cast<U128>(1) << shift) - 1);
    const U128 half = static_cast<U128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  // Most values fit 64 bits once scaled: divide in 64 bits then (a 128-bit
  // division is a library call).
  // "%f" (six digits) is the common case: by a constant, the division is a
  // multiplication.
  const bool narrow = (q >> 64) == 0;
  uint64_t whole;
  uint64_t frac;
  if (narrow && precision == 6) {
    whole = static_cast<uint64_t>(q) / 1000000;
    frac = static_cast<uint64_t>(q) % 1000000;
  } else if (narrow) {
    whole = static_cast<uint64_t>(q) / scale;
    frac = static_cast<uint64_t>(q) % scale;
  } else {
    whole = static_cast<uint64_t>(q / scale);
    frac = static_cast<uint64_t>(q % scale);
  }
  char buf[48];
  char* end = buf + sizeof(buf);
  char* p = end;
  // Two digits per division, from the back; "%f"'s six as three pairs
  // worked out side by side.
  int left = precision;
  if (precision == 6) {
    const auto f = static_cast<uint32_t>(frac);  // < 10^6
    p -= 6;
    std::memcpy(p, kDigitPairs + 2 * (f / 10000), 2);
    std::memcpy(p + 2, kDigitPairs + 2 * (f / 100 % 100), 2);
    std::memcpy(p + 4, kDigitPairs + 2 * (f % 100), 2);
    left = 0;
  }
  for (; left >= 2; left -= 2) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (frac % 100), 2);
    frac /= 100;
  }
  if (left > 0) *--p = static_cast<char>('0' + static_cast<int>(frac));
  if (precision > 0) *--p = '.';
  uint64_t w = whole;
  while (w >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (w % 100), 2);
    w /= 100;
  }
  if (w >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * w, 2);
  } else {
    *--p = static_cast<char>('0' + static_cast<int>(w));
  }
  if (negative) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
  return true;
}

}  // namespace

void AppendFixed(std::string& out, double value, int precision) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else if (!AppendFixedFast(out, value, precision)) {
    fmt::format_to(std::back_inserter(out), "{:.{}f}", value, precision);
  }
}

std::string FormatFixed(double value, int precision) {
  std::string out;
  AppendFixed(out, value, precision);
  return out;
}

}  // namespace vorlap
