#include "platform/base/num_error.h"

namespace vorlap {

namespace {

Error NumError(std::string_view text, std::string_view cause) {
  std::string message = "parsing ";
  AppendQuoted(message, text);
  message.append(": ");
  message.append(cause);
  return Error(std::move(message));
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  out.push_back('"');
}

Error NumSyntaxError(std::string_view text) { return NumError(text, "invalid syntax"); }

Error NumRangeError(std::string_view text) { return NumError(text, "value out of range"); }

}  // namespace vorlap
