// Headers: an ordered list of HTTP header fields with case-insensitive names.
//
// Names given to Set and Add are stored in canonical form ("content-type"
// becomes "Content-Type"); lookups ignore letter case. Fields keep the order
// in which they were added, and a name may occur more than once (Add).
//
// Not thread-safe: a plain value, owned by one request or response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlap::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value under `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // Every value under `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value under `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds a value under `name` after the existing ones.
  void Add(std::string_view name, std::string_view value);
  // Removes every value under `name`.
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  // "content-TYPE" -> "Content-Type": the first letter and every letter after
  // a hyphen upper case, the others lower case.
  static std::string CanonicalName(std::string_view name);

 private:
  std::vector<Field> fields_;
};

}  // namespace vorlap::http
