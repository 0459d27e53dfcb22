/*
 * Converts single values of the key tree into integers, booleans, text and durations. Each
 * function picks the conversion by the kind of the value and returns either the result or an error
 * naming the key path; Decoder in the header stores the one and collects the other. DecodeDuration
 * hands whatever is not text, list or map to DecodeInt.
 */
#include "config/decode.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "platform/base/duration.h"
#include "platform/base/parse_int.h"

namespace vorlap::config {

namespace {

// Puts the key path before the message and keeps the original error attached as the cause.
Error PathError(std::string_view path, const Error& cause) {
  return Error::WithCause(fmt::format("key {:?}: {}", path, cause.message()), cause);
}

// The decimal form of `f` without exponent, shortest that reads back.
std::string DecimalText(double f) {
  // Handled ahead of to_chars, which would spell these values "nan" and "inf".
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the longest fixed form of a double is about 330 characters
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", f);
  // to_chars writes no terminating zero, so the text is bounded by the end pointer.
  return std::string(buf, end);
}

}  // namespace

Error KindError(const Value& v, std::string_view path, std::string_view expected) {
  return Error(fmt::format("key {:?}: expected {}, got {}", path, expected, v.Describe()));
}

Result<int64_t> DecodeInt(const Value& v, std::string_view path) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kUint:
      // No conversion is tried; this leads to the range error at the end.
      break;
    case Value::Kind::kBool:
      return v.as_bool() ? 1 : 0;
    case Value::Kind::kFloat: {
      // Cut before the range test: 9.99 gives 9 and -0.9 gives 0. NaN fails both comparisons and
      // ends in the range error.
      const double f = std::trunc(v.as_float());
      // [-2^63, 2^63): both bounds are exact doubles.
      if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) return static_cast<int64_t>(f);
      break;
    }
    case Value::Kind::kText: {
      if (v.text().empty()) return 0;
      Result<int64_t> i = ParseInt(v.text(), 0, 64);
      if (!i) return PathError(path, i.error());
      return *i;
    }
    default:
      return KindError(v, path, "an integer");
  }
  return Error(fmt::format("key {:?}: {} is out of the integer range", path, v.Describe()));
}

Result<bool> DecodeBool(const Value& v, std::string_view path) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kInt:
      return v.as_int() != 0;
    case Value::Kind::kUint:
      return v.as_uint() != 0;
    case Value::Kind::kFloat:
      // NaN compares unequal to zero and so counts as true.
      return v.as_float() != 0;
    case Value::Kind::kText: {
      if (v.text().empty()) return false;
      Result<bool> b = ParseBool(v.text());
      if (!b) return PathError(path, b.error());
      return *b;
    }
    default:
      return KindError(v, path, "a boolean");
  }
}

Result<std::string> DecodeText(const Value& v, std::string_view path) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return v.text();
    case Value::Kind::kInt:
      return std::to_string(v.as_int());
    case Value::Kind::kUint:
      return std::to_string(v.as_uint());
    case Value::Kind::kFloat:
      // 1e6 becomes "1000000", not "1e+06".
      return DecimalText(v.as_float());
    case Value::Kind::kBool:
      return std::string(v.as_bool() ? "1" : "0");
    default:
      return KindError(v, path, "text");
  }
}

Result<std::chrono::nanoseconds> DecodeDuration(const Value& v, std::string_view path) {
  // Text never reaches the integer rules, so the number 30 means 30 ns, while the text "30" must
  // satisfy ParseDuration.
  if (v.kind() == Value::Kind::kText) {
    Result<std::chrono::nanoseconds> d = ParseDuration(v.text());
    if (!d) return PathError(path, d.error());
    return *d;
  }
  // Caught here so that the message asks for a duration; DecodeInt would ask for an integer.
  if (v.kind() == Value::Kind::kList || v.kind() == Value::Kind::kMap) return KindError(v, path, "a duration");
  Result<int64_t> nanos = DecodeInt(v, path);
  if (!nanos) return nanos.error();
  return std::chrono::nanoseconds(*nanos);
}

}  // namespace vorlap::config
