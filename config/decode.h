// Decoding a key tree (config/value.h) into a configuration record.
//
// A record type declares its keys once, as a function found by argument-
// dependent lookup in the record's namespace:
//
//   template <typename Visit>
//   void VisitFields(Visit&& visit, ServiceConfig& c) { visit("port", c.Port); }
//
// Members may be records (decoded from a nested map), std::vector<T> (from a
// list, element by element, replacing the whole vector), std::optional<T>
// (a new value is made when the key is present), int64_t, bool, std::string and
// std::chrono::nanoseconds. Rules:
//  - a member takes the value under its key spelled exactly; failing that,
//    under a key that differs only in letter case;
//  - a member whose key is absent (or null) keeps its value; keys that match
//    no member are ignored, and their key paths collected (unknown_keys());
//  - leaves are converted as the Decode* functions below say.
// Every failure names the key path and the offending value; all failures of
// one decode are joined in member order. A failed decode may leave the record
// partly written.
//
// Not thread-safe; a Decoder is used once on one thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/value.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace vorlap::config {

// Integer: a number (a fraction is cut off; NaN or beyond the range is an
// error); a boolean as 1 or 0; text as an integer literal ("0x", "0o", "0b"
// prefixes, a leading "0" is octal, single underscores between digits); the
// empty text is 0.
Result<int64_t> DecodeInt(const Value& v, std::string_view path);
// Boolean: a boolean; a number (non-zero is true); text "1 t T TRUE true True"
// or "0 f F FALSE false False"; the empty text is false.
Result<bool> DecodeBool(const Value& v, std::string_view path);
// Text: text; a number in its decimal form (no exponent); a boolean as "1"/"0".
Result<std::string> DecodeText(const Value& v, std::string_view path);
// Duration: text in the duration syntax (platform/base/duration.h); any other
// value is converted as an integer count of nanoseconds.
Result<std::chrono::nanoseconds> DecodeDuration(const Value& v, std::string_view path);
// The error for a value of the wrong kind: `key "<path>": expected <what>, got <v>`.
Error KindError(const Value& v, std::string_view path, std::string_view expected);

namespace detail {
// Only used to ask whether a type declares VisitFields.
struct ProbeVisit {
  template <typename M>
  void operator()(std::string_view, M&) const {}
};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
concept Record = requires(T& record) {
  VisitFields(detail::ProbeVisit{}, record);
};

class Decoder {
 public:
  // Decodes the map `tree` into `record` (see the rules above).
  template <Record R>
  void DecodeRecord(const Value& tree, std::string_view path, R& record) {
    if (!tree.is_map()) {
      errors_.push_back(KindError(tree, path, "a map"));
      return;
    }
    std::vector<std::string> used;
    VisitFields(
        [&](std::string_view key, auto& member) {
          std::string found;
          const Value* child = tree.FindFolded(key, &found);
          if (child == nullptr) return;
          used.push_back(found);
          if (child->is_null()) return;
          Decode(*child, path.empty() ? found : std::string(path) + "." + found, member);
        },
        record);
    for (const auto& [key, value] : tree.map()) {
      if (std::find(used.begin(), used.end(), key) == used.end()) {
        unknown_.push_back(path.empty() ? key : std::string(path) + "." + key);
      }
    }
  }

  template <typename T>
  void Decode(const Value& v, const std::string& path, T& out) {
    if constexpr (Record<T>) {
      DecodeRecord(v, path, out);
    } else if constexpr (detail::IsOptional<T>::value) {
      out.emplace();
      Decode(v, path, *out);
    } else if constexpr (detail::IsVector<T>::value) {
      if (v.kind() != Value::Kind::kList) {
        errors_.push_back(KindError(v, path, "a list"));
        return;
      }
      T items(v.list().size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (!v.list()[i].is_null()) Decode(v.list()[i], path + "." + std::to_string(i), items[i]);
      }
      out = std::move(items);
    } else if constexpr (std::same_as<T, bool>) {
      Store(DecodeBool(v, path), out);
    } else if constexpr (std::same_as<T, int64_t>) {
      Store(DecodeInt(v, path), out);
    } else if constexpr (std::same_as<T, std::string>) {
      Store(DecodeText(v, path), out);
    } else if constexpr (std::same_as<T, std::chrono::nanoseconds>) {
      Store(DecodeDuration(v, path), out);
    } else {
      static_assert(sizeof(T) == 0, "no configuration decoding for this member type");
    }
  }

  // Every failure so far, joined; empty when there was none.
  Error error() const { return Error::Join(errors_); }
  // The key paths that matched no member, in the order met ("logging.files",
  // "logging.log_files.0.levle").
  const std::vector<std::string>& unknown_keys() const { return unknown_; }

 private:
  template <typename T>
  void Store(Result<T> r, T& out) {
    if (r) {
      out = std::move(*r);
    } else {
      errors_.push_back(r.error());
    }
  }

  std::vector<Error> errors_;
  std::vector<std::string> unknown_;
};

// Decodes `tree` into `record`; the joined errors, or none. When
// `unknown_keys` is given, the key paths that matched no member are appended
// to it.
template <Record R>
Error DecodeInto(const Value& tree, R& record, std::vector<std::string>* unknown_keys = nullptr) {
  Decoder decoder;
  decoder.DecodeRecord(tree, "", record);
  if (unknown_keys != nullptr) {
    unknown_keys->insert(unknown_keys->end(), decoder.unknown_keys().begin(), decoder.unknown_keys().end());
  }
  return decoder.error();
}

}  // namespace vorlap::config
