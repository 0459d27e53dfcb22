// getValueString: the text of one value or threshold in a metric line.
//
//   float     fixed point with the formatter's digits ("%.1f" by default, a
//             FloatFormatter's own format otherwise; other formatters are
//             ignored); "NaN", "+Inf", "-Inf"; -0.0 keeps its sign
//   text      ReplaceInvalidCharacters(text, "_")
//   state     its name from the table
//   time      Unix seconds, rounded down
//   counters  decimal
//
// Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vandrel/enums.h"
#include "vandrel/interfaces.h"
#include "vandrel/time_point.h"

namespace vorlap::vandrel {

// Append the text of `value` to `out`; `customFormatter` may be null.
void appendValueString(std::string& out, double value, const Formatter* customFormatter);
void appendValueString(std::string& out, float value, const Formatter* customFormatter);
void appendValueString(std::string& out, uint64_t value, const Formatter* customFormatter);
void appendValueString(std::string& out, int64_t value, const Formatter* customFormatter);
void appendValueString(std::string& out, std::string_view value, const Formatter* customFormatter);
void appendValueString(std::string& out, StateValue value, const Formatter* customFormatter);
void appendValueString(std::string& out, const TimePoint& value, const Formatter* customFormatter);

template <typename T>
std::string getValueString(const T& value, const Formatter* customFormatter = nullptr) {
  std::string out;
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    appendValueString(out, std::string_view(value), customFormatter);
  } else {
    appendValueString(out, value, customFormatter);
  }
  return out;
}

}  // namespace vorlap::vandrel
