// Error values.
//
// An Error is either empty ("no error", the default) or holds a message and,
// optionally, the errors it wraps. Errors are cheap to copy: copies share one
// immutable node, and that node is the error's identity. A sentinel is simply
// an Error created once (e.g. `ErrNotFound`); `Is(err, sentinel)` tells whether
// `err` is that sentinel or wraps or joins it, at any depth.
//
// Sentinels are defined as `const Error& ErrX = *new Error("...")` and never
// destroyed: a thread still running during static destruction (one of a
// library's, say gRPC's) may copy or compare one.
//
// Thread-safe: an Error is immutable after construction.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorlap {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  // A new error with its own identity.
  explicit Error(std::string message);

  // Wraps `cause`: the text is `format` with its "%w" replaced by the cause's
  // message (the format is used as is when it has no "%w"). The result `Is`
  // the cause. Wrapping an empty cause gives an error without a cause.
  static Error Wrap(const Error& cause, std::string_view format);
  // An error with exactly `message` (no "%w" substitution, so the message may
  // quote arbitrary input) that `Is` the cause. An empty cause gives an error
  // without a cause.
  static Error WithCause(std::string message, const Error& cause);
  // Joins the non-empty errors: empty when there are none; otherwise one error
  // whose text is their texts, one per line, that `Is` each of them.
  static Error Join(const std::vector<Error>& errors);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The message; empty for "no error".
  const std::string& message() const;
  // The directly wrapped or joined errors (empty for a plain error).
  const std::vector<Error>& causes() const;

  // True when this error is `target`, or wraps or joins it at any depth.
  // An empty target matches only an empty error.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

}  // namespace vorlap

// "{}" prints the message, or "<nil>" for no error.
template <>
struct fmt::formatter<vorlap::Error> : fmt::formatter<std::string_view> {
  auto format(const vorlap::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>", ctx);
  }
};
