#include "platform/base/format.h"

#include <fmt/format.h>

#include <cmath>

namespace vorlap {

void AppendFixed(std::string& out, double value, int precision) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    fmt::format_to(std::back_inserter(out), "{:.{}f}", value, precision);
  }
}

std::string FormatFixed(double value, int precision) {
  std::string out;
  AppendFixed(out, value, precision);
  return out;
}

}  // namespace vorlap
