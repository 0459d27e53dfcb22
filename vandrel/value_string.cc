/*
 * Appends one value's text to a caller's string, with one overload per value type; only the
 * floating-point ones look at the formatter.
 */
#include "vandrel/value_string.h"

#include <fmt/format.h>

#include "platform/base/format.h"
#include "vandrel/float_formatter.h"
#include "vandrel/names.h"

namespace vorlap::vandrel {

void appendValueString(std::string& out, double value, const Formatter* customFormatter) {
  // The cast yields null both for a null formatter and for one of another kind, so either case
  // falls back to the default digits.
  const auto* custom = dynamic_cast<const FloatFormatter*>(customFormatter);
  const int digits = custom != nullptr ? custom->Digits() : DefaultFloatFormatter()->Digits();
  AppendFixed(out, value, digits);
}

void appendValueString(std::string& out, float value, const Formatter* customFormatter) {
  appendValueString(out, static_cast<double>(value), customFormatter);
}

void appendValueString(std::string& out, uint64_t value, const Formatter*) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void appendValueString(std::string& out, int64_t value, const Formatter*) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void appendValueString(std::string& out, std::string_view value, const Formatter*) {
  AppendReplacingInvalidCharacters(out, value, "_");
}

// State names pass through the same character replacement as free text, so both follow one rule in
// the output.
void appendValueString(std::string& out, StateValue value, const Formatter*) {
  AppendReplacingInvalidCharacters(out, String(value), "_");
}

void appendValueString(std::string& out, const TimePoint& value, const Formatter*) {
  fmt::format_to(std::back_inserter(out), "{}", value.Unix());
}

}  // namespace vorlap::vandrel
