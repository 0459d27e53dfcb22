/*
 * Lays out a log entry as one line of JSON with its members in byte order. Format merges two
 * sorted sequences, the fixed member names and the fields from LayoutFields, and appends them to a
 * single string. LayoutFields has already renamed clashing fields and dropped repeated names, so
 * the merge never meets two equal names.
 */
#include "platform/log/json_formatter.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <system_error>

#include "platform/base/quote.h"
#include "platform/base/time.h"

namespace vorlap::logger {
namespace {

// Shortest text that reads back as `d`: plain decimal for magnitudes in
// [1e-6, 1e21), exponent form otherwise with a one-digit negative exponent
// written without its leading zero ("1e-7", "1e+21").
void AppendJSONDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append(std::isnan(d) ? "\"NaN\"" : (d > 0 ? "\"+Inf\"" : "\"-Inf\""));
    return;
  }
  const double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 and would otherwise come out as "0e+00". The bounds
  // also keep the fixed form short enough for buf; 1e300 written out would need 301 digits.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (res.ec != std::errc()) {  // cannot happen with this buffer size
    out.append("0");
    return;
  }
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t n = text.size();
  // to_chars writes at least two exponent digits: "1e-07" has n = 5, so "1e-" is kept and "7"
  // appended. "1e-10" does not match, and positive exponents start at 21, so they have no leading
  // zero.
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out.push_back(text[n - 1]);
    return;
  }
  out.append(text);
}

void AppendJSONValue(std::string& out, const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::kString:
    case FieldValue::Kind::kError: AppendJSONString(out, v.text); return;
    case FieldValue::Kind::kInt: fmt::format_to(std::back_inserter(out), "{}", v.i); return;
    case FieldValue::Kind::kUint: fmt::format_to(std::back_inserter(out), "{}", v.u); return;
    case FieldValue::Kind::kDouble: AppendJSONDouble(out, v.d); return;
    case FieldValue::Kind::kBool: out.append(v.i ? "true" : "false"); return;
  }
}

class JSONFormatter final : public Formatter {
 public:
  Result<std::string> Format(const Entry& e) const override {
    // The fixed members in byte order of their names; merged with the sorted
    // fields so that every member lands in its byte-order place.
    enum Fixed { kTimestamp, kFile, kFunc, kLevel, kMessage, kNumFixed };
    // The order must match the enum and stay sorted by byte, or the merge below puts members in
    // the wrong place; '@' sorts before the lowercase letters.
    static constexpr std::string_view kFixedNames[kNumFixed] = {"@timestamp", "file", "func", "level", "message"};
    // "func" and "file" are reserved even when the entry has no caller, so a field's name in the
    // output does not depend on that setting.
    const auto fields = LayoutFields(e, {"@timestamp", "level", "message", "func", "file"});

    size_t size_hint = 160 + e.message.size();
    for (const auto& [field_name, value] : fields) size_hint += field_name.size() + value->text.size() + 8;
    std::string out;
    out.reserve(size_hint);
    out.push_back('{');
    bool first = true;
    // Writes the comma before each member but the first, so a skipped member leaves no stray
    // comma.
    auto name = [&](std::string_view n) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, n);
      out.push_back(':');
    };
    auto fixed = [&](int which) {
      switch (which) {
        case kTimestamp:
          name(kFixedNames[kTimestamp]);
          out.push_back('"');
          AppendRFC3339(out, e.time, TextZone::kLocal, SubSecond::kMillis);
          out.push_back('"');
          break;
        case kFile:
          if (!e.has_caller) return;
          name(kFixedNames[kFile]);
          AppendJSONString(out, fmt::format("{}:{}", e.file, e.line));
          break;
        case kFunc:
          if (!e.has_caller) return;
          name(kFixedNames[kFunc]);
          AppendJSONString(out, e.function);
          break;
        case kLevel:
          name(kFixedNames[kLevel]);
          AppendJSONString(out, LevelName(e.level));
          break;
        case kMessage:
          name(kFixedNames[kMessage]);
          AppendJSONString(out, e.message);
          break;
      }
    };
    int next_fixed = 0;
    // Before each field, the fixed members that sort below it go out: "count" lets "@timestamp"
    // pass first, while "file" waits. Those still waiting after the last field follow in order.
    for (const auto& [field_name, value] : fields) {
      while (next_fixed < kNumFixed && kFixedNames[next_fixed] < field_name) fixed(next_fixed++);
      name(field_name);
      AppendJSONValue(out, *value);
    }
    while (next_fixed < kNumFixed) fixed(next_fixed++);
    out.append("}\n");
    return out;
  }
};

}  // namespace

std::shared_ptr<const Formatter> NewJSONFormatter() { return std::make_shared<JSONFormatter>(); }

}  // namespace vorlap::logger
