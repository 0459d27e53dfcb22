// ASCII case and hex digits: lower- and upper-casing and case-blind
// comparison that touch only the letters A-Z and a-z. Every other byte,
// UTF-8 included, is kept as is, and nothing depends on the C locale. This is the one home of these
// rules: protocol names, header names, log levels and config keys use it.
//
// Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>

namespace vorlap {

constexpr char AsciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` with every ASCII letter lower-cased (upper-cased).
std::string AsciiStrToLower(std::string_view s);
std::string AsciiStrToUpper(std::string_view s);

// True when `a` and `b` are equal once ASCII letters are lower-cased.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// `s` without the spaces and tabs at either end (the blanks that the
// OTEL_* list variables allow around keys and values).
constexpr std::string_view StripBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other
// byte: the one hex parser (percent escapes in URLs and OTEL_* values).
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `s` begins with `prefix`, ASCII letters compared case-blind.
bool StartsWithIgnoreAsciiCase(std::string_view s, std::string_view prefix);

}  // namespace vorlap
