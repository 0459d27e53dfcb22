// Result<T>: a value or an Error, returned from operations that can fail.
//
// A small stand-in for std::expected<T, Error>. It is ours rather than the
// standard one because clang (used for the fuzz targets) cannot compile
// libstdc++ 12's <expected>. Operations with no value return a bare `Error`.
//
// Not thread-safe for concurrent mutation; plain value type.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "platform/base/error.h"

namespace vorlap {

template <typename T>
class [[nodiscard]] Result {
 public:
  // A successful result.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A failed result; `error` must not be empty.
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // The error; empty when ok().
  const Error& error() const { return error_; }

  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace vorlap
