/*
 * Keeps the fields in a flat list that lookups scan from the front; Add is the one place that
 * inserts, storing the name in canonical form.
 */
#include "platform/http/headers.h"

#include <algorithm>

#include "platform/base/ascii.h"

namespace vorlap::http {

std::string Headers::CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiToUpper(c) : AsciiToLower(c);
    // A hyphen makes the next letter upper case: "x-request-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // The view points into the stored field, so use it before the next change to the headers.
    if (EqualsIgnoreAsciiCase(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualsIgnoreAsciiCase(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualsIgnoreAsciiCase(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The replaced field moves to the end: setting A in the list A, B gives B, A.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalName(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreAsciiCase(f.first, name); });
}

}  // namespace vorlap::http
