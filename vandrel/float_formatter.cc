#include "vandrel/float_formatter.h"

#include <fmt/format.h>

#include <algorithm>

namespace vorlap::vandrel {

namespace {
// Every double's exact decimal expansion ends within this many digits after
// the point; more digits would only add zeros (and a huge precision must not
// make us allocate gigabytes).
constexpr uint64_t kMaxDigits = 1074;
}  // namespace

std::string FloatFormatter::GetFormatString() const {
  if (precision == 0) return "%f";
  return fmt::format("%.{}f", precision);
}

int FloatFormatter::Digits() const {
  if (precision == 0) return 6;
  return static_cast<int>(std::min(precision, kMaxDigits));
}

const std::shared_ptr<const FloatFormatter>& DefaultFloatFormatter() {
  static const auto* const formatter = new std::shared_ptr<const FloatFormatter>(std::make_shared<FloatFormatter>(1));
  return *formatter;
}

}  // namespace vorlap::vandrel
