// ASCII case: lower- and upper-casing and case-blind comparison that touch
// only the letters A-Z and a-z. Every other byte, UTF-8 included, is kept as
// is, and nothing depends on the C locale. This is the one home of these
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

// True when `s` begins with `prefix`, ASCII letters compared case-blind.
bool StartsWithIgnoreAsciiCase(std::string_view s, std::string_view prefix);

}  // namespace vorlap
