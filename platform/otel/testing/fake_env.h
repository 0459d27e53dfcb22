// Test helpers shared by the metrics SDK tests: a fixed environment and a
// capture of the SDK's reports.
//
// Not thread-safe beyond what the sink needs (the capture locks).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/otel/environment.h"
#include "platform/otel/error_report.h"

namespace vorlap::otel::testing {

inline EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Collects the SDK's reports while it lives (instead of standard error).
class ErrorCapture {
 public:
  ErrorCapture() {
    SetErrorSinkForTesting([this](std::string_view m) {
      MutexLock lock(mu_);
      lines_.emplace_back(m);
    });
  }
  ~ErrorCapture() { SetErrorSinkForTesting(nullptr); }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  std::vector<std::string> lines() {
    MutexLock lock(mu_);
    return lines_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ VORLAP_GUARDED_BY(mu_);
};

}  // namespace vorlap::otel::testing
