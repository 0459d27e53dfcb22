// What the end-to-end tests share to run the built service: the vehicle
// identity it needs, a scratch directory per test, spool files written the
// way applications must write them, and a start that waits until the service
// is up (start line written, SIGTERM handled).
//
// Each test owns its TempDir and its Subprocess; nothing here holds state
// between tests. Not thread-safe beyond what the functions say: a TempDir is
// used by the test thread (and the service it starts writes into it).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "tests/e2e/subprocess.h"

namespace vorlap::e2e {

// The built service binary, and the directory where tests leave what a person
// may want to look at afterwards (screenshots), in this build tree.
extern const char* const kVorlapBinary;
extern const char* const kArtifactDir;

// The vehicle identity ("NAME=value") the service refuses to start without.
extern const std::vector<std::string> kIdentity;

// A scratch directory for one test: "<system temp>/<name>_e2e_<pid>", emptied
// and created by the constructor, removed with everything in it by the
// destructor (its owner's permissions restored first, so a test may take
// them away). Neither copyable nor movable.
class TempDir {
 public:
  explicit TempDir(std::string_view name);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the directory.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Writes `content` to the file `name` in the directory, replacing it;
  // returns the file's path.
  std::string WriteFile(const std::string& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Puts `content` into the spool directory `spool` as `name`, as applications
// must: written to a temporary file beside the directory (one inside it would
// be read as a spool file of its own, its values kept for good), then renamed
// into place, so a scan never sees it half-written. Creates `spool` when
// missing.
void WriteSpoolFile(const std::filesystem::path& spool, const std::string& name, std::string_view content);

// Waits until the service's output holds `start_line` (not waited for when
// empty) and the service handles SIGTERM. Error: either did not happen within
// `limit` each; the message holds what the service wrote.
[[nodiscard]] Error WaitUntilStarted(Subprocess& service, std::string_view start_line, std::chrono::milliseconds limit);

// Starts `binary -config <config>` with `env` and kIdentity as its whole
// environment, then waits as WaitUntilStarted does. Error: it could not be
// started, or did not come up (the message holds its output).
[[nodiscard]] Result<std::unique_ptr<Subprocess>> StartService(const std::string& binary, const std::string& config,
                                                               std::vector<std::string> env,
                                                               std::string_view start_line,
                                                               std::chrono::milliseconds limit);

// The port the service's health server listens on, for a service configured
// with "service: {port: 0}" (the system chooses): waits until it listens.
// Error: it did not within `limit`.
[[nodiscard]] Result<uint16_t> ServicePort(const Subprocess& service, std::chrono::milliseconds limit);

}  // namespace vorlap::e2e
