// Environment lookup as a replaceable function, so the parts that read the
// standard OTEL_* variables can be tested without touching the process
// environment.
//
// Thread-safe as far as getenv is (the process environment is not changed
// after start-up).
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlap::otel {

// Returns the variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

inline std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace vorlap::otel
