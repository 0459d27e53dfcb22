#include "tests/e2e/service_fixture.h"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <system_error>

#include "platform/http/testing/test_client.h"

namespace vorlap::e2e {

namespace fs = std::filesystem;

const std::vector<std::string> kIdentity = {"KIVO_RSU_TYPE=abc-1", "KIVO_RSU_NR=4711"};

const char* const kVorlapBinary = VORLAP_BINARY_PATH;
const char* const kArtifactDir = VORLAP_ARTIFACT_PATH;

TempDir::TempDir(std::string_view name)
    : path_(fs::temp_directory_path() / fmt::format("{}_e2e_{}", name, ::getpid())) {
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::WriteFile(const std::string& name, std::string_view content) const {
  const fs::path file = path_ / name;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  return file.string();
}

void WriteSpoolFile(const fs::path& spool, const std::string& name, std::string_view content) {
  fs::create_directories(spool);
  const fs::path tmp = spool.parent_path() / (".tmp-" + name);
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
  fs::rename(tmp, spool / name);
}

Error WaitUntilStarted(Subprocess& service, std::string_view start_line, std::chrono::milliseconds limit) {
  if (!start_line.empty() && !service.WaitForOutput(start_line, limit)) {
    return Error(fmt::format("no \"{}\" in the output:\n{}{}", start_line, service.Stderr(), service.Stdout()));
  }
  if (!service.WaitForSignalHandler(SIGTERM, limit)) {
    return Error(fmt::format("SIGTERM is not handled; the output:\n{}{}", service.Stderr(), service.Stdout()));
  }
  return Error();
}

Result<std::unique_ptr<Subprocess>> StartService(const std::string& binary, const std::string& config,
                                                 std::vector<std::string> env, std::string_view start_line,
                                                 std::chrono::milliseconds limit) {
  env.insert(env.end(), kIdentity.begin(), kIdentity.end());
  Result<std::unique_ptr<Subprocess>> service = Subprocess::Start(binary, {"-config", config}, env);
  if (!service) return service.error();
  if (Error err = WaitUntilStarted(**service, start_line, limit)) return err;
  return service;
}

Result<uint16_t> ServicePort(const Subprocess& service, std::chrono::milliseconds limit) {
  return http::testing::WaitForListeningPort(service.pid(), limit);
}

}  // namespace vorlap::e2e
