// A program or library from the machine that a test needs (a browser, a clock
// library, a privilege tool). On a developer's machine a missing one skips
// the test with its name; under CI (CI=true, as CI sets it) it fails the test
// with the same name instead, so that a missing install step in .ci/run or
// scripts/deps.sh shows at once rather than as a quiet pass.
//
// Use at the top of a test or of a fixture's SetUp:
//   VORLAP_REQUIRE_TEST_TOOL("/usr/bin/chromium", "chromium");
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace vorlap::e2e {

inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace vorlap::e2e

#define VORLAP_REQUIRE_TEST_TOOL(path, debian_package)                                                  \
  do {                                                                                                  \
    if (!std::filesystem::exists(path)) {                                                               \
      if (::vorlap::e2e::UnderCi()) {                                                                   \
        FAIL() << "missing test tool: " << (path) << " (Debian package " << (debian_package)            \
               << "; scripts/deps.sh installs it)";                                                     \
      }                                                                                                 \
      GTEST_SKIP() << "missing test tool: " << (path) << " (Debian package " << (debian_package) << ")"; \
    }                                                                                                   \
  } while (false)
