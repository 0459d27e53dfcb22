/*
 * Sorts bytes with one ASCII predicate shared by the validity check and the cleaner, so cleaned
 * text passes the check whenever the replacement does.
 */
#include "vandrel/names.h"

#include <algorithm>

namespace vorlap::vandrel {

// Allocated and never freed, so the reference stays usable while other static objects are
// destroyed.
const Error& ErrInvalidTitle = *new Error("invalid title, contains spaces or special characters");

namespace {
constexpr bool IsAllowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}
}  // namespace

bool IsValidName(std::string_view name) { return std::all_of(name.begin(), name.end(), IsAllowed); }

void AppendReplacingInvalidCharacters(std::string& out, std::string_view in, std::string_view replacement) {
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t j = i;
    while (j < in.size() && IsAllowed(in[j])) ++j;
    out.append(in.substr(i, j - i));
    // The text ended in an allowed run (or `i` began one that reaches the end), so no replacement
    // follows.
    if (j == in.size()) break;
    while (j < in.size() && !IsAllowed(in[j])) ++j;
    out.append(replacement);
    i = j;
  }
}

std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement) {
  std::string out;
  out.reserve(in.size());
  AppendReplacingInvalidCharacters(out, in, replacement);
  return out;
}

}  // namespace vorlap::vandrel
