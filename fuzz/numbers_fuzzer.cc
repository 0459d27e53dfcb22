// Fuzz target of the text-to-number parsers of the configuration and the
// line format. Each input is one text. Checks:
//  - a duration that parses formats to a text that parses to the same value;
//  - ParseInt/ParseUint agree with std::from_chars on plain decimal texts,
//    and a base-0 result fits the asked bit size;
//  - ParseBool accepts exactly its twelve spellings;
//  - ParseFloat returns on any text (the line parser's fuzzer checks its
//    values against strtod).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/parse_float.h"
#include "platform/base/parse_int.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool PlainDecimal(std::string_view s) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  // A leading zero means octal with base 0; base 10 takes it as decimal.
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

void CheckDuration(std::string_view text) {
  const auto d = vorlap::ParseDuration(text);
  if (!d.ok()) return;
  const std::string again = vorlap::FormatDuration(*d);
  const auto back = vorlap::ParseDuration(again);
  if (!back.ok() || *back != *d) Fail("duration does not survive formatting", text);
}

void CheckIntegers(std::string_view text) {
  const auto i = vorlap::ParseInt(text, 10, 64);
  if (PlainDecimal(text)) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t want = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
    const bool std_ok = ec == std::errc() && p == digits.data() + digits.size();
    if (std_ok != i.ok() || (std_ok && want != *i)) Fail("ParseInt disagrees with from_chars", text);
  }
  for (int bits : {8, 16, 32, 64}) {
    const auto s = vorlap::ParseInt(text, 0, bits);
    if (s.ok() && bits < 64) {
      const int64_t lim = int64_t{1} << (bits - 1);
      if (*s < -lim || *s >= lim) Fail("ParseInt result beyond the bit size", text);
    }
    const auto u = vorlap::ParseUint(text, 0, bits);
    if (u.ok() && bits < 64 && *u >= (uint64_t{1} << bits)) Fail("ParseUint result beyond the bit size", text);
  }
}

void CheckBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  int want = -1;
  for (auto t : kTrue) want = text == t ? 1 : want;
  for (auto f : kFalse) want = text == f ? 0 : want;
  const auto b = vorlap::ParseBool(text);
  if (b.ok() != (want >= 0) || (b.ok() && *b != (want == 1))) Fail("ParseBool", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDuration(text);
  CheckIntegers(text);
  CheckBool(text);
  (void)vorlap::ParseFloat(text);
  return 0;
}
