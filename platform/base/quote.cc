#include "platform/base/quote.h"

#include <array>
#include <cstdint>

#include "platform/base/utf8.h"

namespace vorlap {
namespace {

enum class Form { kAscii, kUtf8, kJSON };

constexpr char kHex[] = "0123456789abcdef";

// The bytes each form copies as they are (a run of them is copied at once).
template <Form F>
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\';
  if constexpr (F == Form::kJSON) {
    plain['<'] = plain['>'] = plain['&'] = false;
    plain[0x7f] = true;
  }
  return plain;
}();

// Code points above ASCII that the %q form writes escaped: controls, spaces
// other than U+0020, separators, format characters, private use,
// non-characters.
bool IsNonPrintable(char32_t c) {
  if (c >= 0x80 && c <= 0xA0) return true;
  if (c == 0xAD || c == 0x061C || c == 0x1680 || c == 0x180E || c == 0x3000 || c == 0xFEFF) return true;
  if (c >= 0x2000 && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202F) return true;
  if (c >= 0x205F && c <= 0x206F) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  if ((c & 0xFFFE) == 0xFFFE) return true;
  if (c >= 0xF0000) return true;
  return false;
}

// `prefix` then the low `digits` hex digits of `v`.
void AppendHex(std::string& out, std::string_view prefix, uint32_t v, int digits) {
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// An ASCII byte that is not plain.
template <Form F>
void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  if constexpr (F == Form::kJSON) {
    AppendHex(out, "\\u00", c, 2);  // the other controls and < > &
  } else {
    if (c == '\a') {
      out.append("\\a");
    } else if (c == '\v') {
      out.append("\\v");
    } else {
      AppendHex(out, "\\x", c, 2);  // the other controls and DEL
    }
  }
}

// The bytes from s[i] (>= 0x80) on; returns how many were written.
template <Form F>
size_t AppendNonAscii(std::string& out, std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if constexpr (F == Form::kAscii) {
    AppendHex(out, "\\x", c, 2);
    return 1;
  } else {
    const auto [cp, len] = DecodeUtf8(s, i);
    if (len == 0) {
      if constexpr (F == Form::kJSON) {
        out.append("\\ufffd");
      } else {
        AppendHex(out, "\\x", c, 2);
      }
      return 1;
    }
    if constexpr (F == Form::kJSON) {
      if (cp == 0x2028 || cp == 0x2029) {
        AppendHex(out, "\\u", static_cast<uint32_t>(cp), 4);
        return len;
      }
    } else {
      if (IsNonPrintable(cp)) {
        if (cp > 0xFFFF) {
          AppendHex(out, "\\U", static_cast<uint32_t>(cp), 8);
        } else {
          AppendHex(out, "\\u", static_cast<uint32_t>(cp), 4);
        }
        return len;
      }
    }
    out.append(s.substr(i, len));
    return len;
  }
}

template <Form F>
void Append(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && kPlain<F>[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendEscapedAscii<F>(out, c);
      ++i;
    } else {
      i += AppendNonAscii<F>(out, s, i);
    }
  }
  out.push_back('"');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) { Append<Form::kAscii>(out, text); }

void AppendQuotedUtf8(std::string& out, std::string_view text) { Append<Form::kUtf8>(out, text); }

void AppendJSONString(std::string& out, std::string_view text) { Append<Form::kJSON>(out, text); }

}  // namespace vorlap
