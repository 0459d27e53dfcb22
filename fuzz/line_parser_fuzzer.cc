// Fuzz target of the line parser. Each input is one line. It checks that
//  - the hand scanner and the RE2 expression agree on the line (match or not,
//    every group's text and position);
//  - a value that the float parser accepts converts to exactly what the C
//    library's correctly rounded strtod gives for the same digits, and a
//    range error is an overflow there too;
//  - UnmarshalMetricsLine returns on any line (sanitizers watch the rest),
//    into a store that lives across inputs so that lines also update metrics.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/parse_float.h"
#include "vandrel/scraper/line_grammar.h"
#include "vandrel/scraper/line_grammar_testing.h"
#include "vandrel/scraper/line_parser.h"

namespace {

using vorlap::vandrel::scraper::LineGroups;

[[noreturn]] void Fail(std::string_view what, std::string_view line) {
  std::fprintf(stderr, "%.*s\nline: %zu bytes\n", static_cast<int>(what.size()), what.data(), line.size());
  std::abort();
}

void CheckFloat(std::string_view text) {
  const auto got = vorlap::ParseFloat(text);
  if (!got.ok()) {
    if (got.error().message().find("value out of range") == std::string::npos) return;
  }
  std::string digits;
  for (char c : text) {
    if (c != '_') digits.push_back(c);
  }
  char* end = nullptr;
  const double want = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size()) Fail("float accepted that strtod rejects", text);
  if (!got.ok()) {
    if (!std::isinf(want)) Fail("float range error where strtod gives a finite value", text);
    return;
  }
  if (std::isnan(want) != std::isnan(*got)) Fail("float NaN disagreement", text);
  if (!std::isnan(want) && std::memcmp(&want, &*got, sizeof want) != 0) Fail("float value disagreement", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string diff = vorlap::vandrel::scraper::testing_lines::CompareScannerWithExpression(line);
  if (!diff.empty()) Fail(diff, line);

  LineGroups groups;
  if (vorlap::vandrel::scraper::ScanLine(line, groups)) {
    CheckFloat(groups.value);
    CheckFloat(groups.threshold);
  }

  static auto* store = new vorlap::vandrel::Store();
  const vorlap::Error err = vorlap::vandrel::scraper::UnmarshalMetricsLine(line, *store);
  (void)err;
  if (store->MetricCount() > 5000) store->Reset();
  return 0;
}
