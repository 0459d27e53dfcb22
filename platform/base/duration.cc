/*
 * Converts between duration text and signed nanosecond counts. Parsing strips the sign, then loops
 * over number-and-unit groups, each step cutting what it consumed off the front of one string
 * view, and sums the groups as an unsigned magnitude; the sign is applied last. Formatting also
 * works on the magnitude and picks the unit by size. Errors quote the whole input, not the part
 * left over.
 */
#include "platform/base/duration.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace vorlap {

namespace {

// One more than INT64_MAX, so that the most negative duration can be held as a magnitude before
// its sign is applied.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

Error Invalid(std::string_view text) { return Error(fmt::format("invalid duration {:?}", text)); }

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek small letter mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits of `s` into `v`; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying so that v * 10 + 9 cannot wrap a uint64; the second check then
    // catches a last digit that passes 2^63.
    if (v > kMaxMagnitude / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction; digits past what a uint64 holds are
// dropped (they cannot change the nanosecond result).
void LeadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  f = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Keeps walking after the value is full, so that the surplus digits are still consumed and the
    // unit comes next.
    if (overflow) continue;
    const uint64_t next = f * 10 + static_cast<uint64_t>(s[i] - '0');
    if (f > (kMaxMagnitude - 1) / 10 || next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    f = next;
    // Grows with each digit kept: "25" gives f = 25 and scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are zero as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(text);
    uint64_t v = 0;
    const size_t before_int = s.size();
    if (!LeadingInt(s, v)) return Invalid(text);
    // Tells "0.5s" from ".5s": v is 0 in both, so only the consumed length shows whether digits
    // were there.
    const bool has_int = s.size() != before_int;

    uint64_t f = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_fraction = s.size();
      LeadingFraction(s, f, scale);
      has_fraction = s.size() != before_fraction;
    }
    if (!has_int && !has_fraction) return Invalid(text);  // "." or ".s"

    // The unit runs up to the next digit or dot, so in "1h30m" it is "h", and in "1 s" it is " s",
    // which matches no unit.
    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) return Error(fmt::format("missing unit in duration {:?}", text));
    const std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) return Error(fmt::format("unknown unit {:?} in duration {:?}", unit_name, text));

    // Dividing the limit avoids a product that could wrap.
    if (v > kMaxMagnitude / unit->nanos) return Invalid(text);
    v *= unit->nanos;
    if (f > 0) {
      // For "1.5s", v is 1'000'000'000 and f / scale is 5 / 10, which adds 500'000'000. The cast
      // drops any part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMaxMagnitude) return Invalid(text);
    }
    total += v;
    if (total > kMaxMagnitude) return Invalid(text);
  }
  // Negates in unsigned arithmetic, so a total of 2^63 becomes INT64_MIN.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  // A positive total of exactly 2^63 has no int64 value.
  if (total > kMaxMagnitude - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// "<whole>[.<frac>]" of `v` / 10^digits with the fraction's trailing zeros cut.
void AppendScaled(std::string& out, uint64_t v, int digits) {
  uint64_t pow = 1;
  for (int i = 0; i < digits; ++i) pow *= 10;
  fmt::format_to(std::back_inserter(out), "{}", v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  // Each zero cut also lowers the padding width: 1500 with 3 digits leaves 500, then 5 with width
  // 1, giving "1.5". A fraction of 1 with 9 digits keeps its leading zeros.
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  fmt::format_to(std::back_inserter(out), ".{:0{}}", frac, digits);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  if (n < 0) out.push_back('-');
  // INT64_MIN has no positive int64 counterpart, so the negation is done unsigned.
  const uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000) {
    AppendScaled(out, u, 0);
    out.append("ns");
  } else if (u < 1'000'000) {
    AppendScaled(out, u, 3);
    out.append("\u00b5s");
  } else if (u < 1'000'000'000) {
    AppendScaled(out, u, 6);
    out.append("ms");
  } else {
    const uint64_t secs = u / 1'000'000'000;
    const uint64_t hours = secs / 3600;
    const uint64_t minutes = secs / 60 % 60;
    if (hours > 0) fmt::format_to(std::back_inserter(out), "{}h", hours);
    // Minutes are written, even as 0, once there are hours: "1h0m0.000000001s".
    if (hours > 0 || minutes > 0) fmt::format_to(std::back_inserter(out), "{}m", minutes);
    AppendScaled(out, secs % 60 * 1'000'000'000 + u % 1'000'000'000, 9);
    out.push_back('s');
  }
  return out;
}

std::optional<std::chrono::milliseconds> ParsePositiveMillis(std::string_view text) {
  int64_t ms = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, ms);
  // from_chars takes a minus sign but no plus sign or leading space, so "-5" is refused by the
  // range test. Comparing `stop` with `end` refuses trailing text such as "10s".
  if (text.empty() || ec != std::errc() || stop != end || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace vorlap
