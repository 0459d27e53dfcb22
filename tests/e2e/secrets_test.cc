// No secret of a collector endpoint reaches any output of the built service.
// A secret is planted in the userinfo, the query and the fragment of the
// endpoint, in each place an endpoint can come from (the configuration
// file's otel_endpoint, its overrides OTEL_ENDPOINT and VORLAP__OTEL_ENDPOINT,
// OTEL_EXPORTER_OTLP_ENDPOINT, OTEL_EXPORTER_OTLP_METRICS_ENDPOINT), in a URL
// that parses and in URLs that do not; then every output is searched:
// -check-config's standard output and error, a failed start's standard
// output and error and its log file, and for a service that starts its
// standard output and error, its log file, /statusz and /status.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/test_client.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/subprocess.h"

namespace vorlap::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kLimit{30};  // a loaded machine; a run takes about a second

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class EndpointSecretTest : public ::testing::Test {
 protected:
  TempDir dir_{"secrets"};
};

TEST_F(EndpointSecretTest, NoPartOfAnEndpointSecretReachesAnyOutput) {
  const struct {
    std::string name;
    std::string variable;  // empty: the configuration file's otel_endpoint
  } sources[] = {
      {"configuration file", ""},
      {"OTEL_ENDPOINT", "OTEL_ENDPOINT"},
      {"VORLAP__OTEL_ENDPOINT", "VORLAP__OTEL_ENDPOINT"},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT"},
      {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"},
  };
  // Nothing listens there: exports fail, and their errors are searched too.
  const uint16_t closed_port = http::testing::ClosedPort();
  const struct {
    std::string name;
    std::string format;  // {0} password, {1} query token, {2} fragment, {3} port
    bool starts;
  } urls[] = {
      {"parses", "http://fleet:{0}@127.0.0.1:{3}/v1/metrics?token={1}#{2}", true},
      {"does not parse: bracket", "http://fleet:{0}@[::1:4317/?token={1}#{2}", false},
      {"does not parse: bracket, no userinfo", "http://[::1:4317/?token={1}&pw={0}#{2}", false},
      {"does not parse: port", "http://fleet:{0}@collector:43x7/?token={1}#{2}", false},
      {"does not parse: escape in the fragment", "http://fleet:{0}@collector:4317/?token={1}#{2}%zz", false},
  };
  int n = 0;
  for (const auto& source : sources) {
    for (const auto& url : urls) {
      SCOPED_TRACE(source.name + ", " + url.name);
      ++n;
      const std::vector<std::string> secrets = {fmt::format("Pw5ecret{}x", n), fmt::format("T0kenQuery{}x", n),
                                                fmt::format("Fr4gSecret{}x", n)};
      const std::string endpoint =
          fmt::format(fmt::runtime(url.format), secrets[0], secrets[1], secrets[2], closed_port);
      const fs::path log_file = dir_ / fmt::format("log{}", n) / "vorlap.log";
      std::string config = fmt::format(
          "scrape_interval: 200ms\nread_interval: 300ms\nspool_directory: {}\nservice: {{port: 0}}\n"
          "logging: {{stdout_level: trace, log_files: [{{filename: {}, level_filter: trace}}]}}\n",
          (dir_ / "spool").string(), log_file.string());
      std::vector<std::string> env = {"OTEL_EXPORTER_OTLP_TIMEOUT=1000"};
      if (source.variable.empty()) {
        config += fmt::format("otel_endpoint: \"{}\"\n", endpoint);
      } else {
        env.push_back(source.variable + "=" + endpoint);
      }
      const std::string config_path = dir_.WriteFile(fmt::format("vorlap{}.yml", n), config);
      std::vector<std::string> full_env = env;
      full_env.insert(full_env.end(), kIdentity.begin(), kIdentity.end());

      // Every output, with where it came from.
      std::vector<std::pair<std::string, std::string>> outputs;

      auto check = Subprocess::Start(VORLAP_BINARY, {"-check-config", "-config", config_path}, full_env);
      ASSERT_TRUE(check) << check.error().message();
      const std::optional<int> check_status = (*check)->Wait(kLimit);
      outputs.emplace_back("-check-config", (*check)->Stdout() + (*check)->Stderr());
      EXPECT_EQ(check_status, std::optional<int>(url.starts ? 0 : 1)) << outputs.back().second;
      // The endpoint is shown, redacted, where the report shows it: as
      // otel_endpoint, or in the problem of one that does not parse.
      if (!url.starts || !source.variable.starts_with("OTEL_EXPORTER_")) {
        EXPECT_NE(outputs.back().second.find("REDACTED"), std::string::npos) << outputs.back().second;
      }

      if (url.starts) {
        auto service = StartService(VORLAP_BINARY, config_path, env, "msg=\"Started vorlap:", kLimit);
        ASSERT_TRUE(service) << service.error().message();
        const Result<uint16_t> listening = ServicePort(**service, kLimit);
        ASSERT_TRUE(listening.ok()) << listening.error().message();
        const uint16_t port = *listening;
        // An export has failed (its error is reported) before the pages
        // and the logs are read. An endpoint from OTEL_EXPORTER_OTLP_* alone
        // is replaced by the empty otel_endpoint: no target at all.
        EXPECT_TRUE((*service)->WaitForOutput(
            source.variable.starts_with("OTEL_EXPORTER_") ? "no collector endpoint" : "failed to upload metrics",
            kLimit))
            << (*service)->Stderr() << (*service)->Stdout();
        for (const char* path : {"/statusz", "/status"}) {
          auto res = http::testing::Do(port, "GET", path);
          ASSERT_TRUE(res.ok()) << res.error().message();
          EXPECT_EQ(res->status, 200);
          outputs.emplace_back(path, res->body);
        }
        (*service)->Signal(SIGTERM);
        EXPECT_EQ((*service)->Wait(kLimit), std::optional<int>(0));
        outputs.emplace_back("service", (*service)->Stdout() + (*service)->Stderr());
      } else {
        auto service = Subprocess::Start(VORLAP_BINARY, {"-config", config_path}, full_env);
        ASSERT_TRUE(service) << service.error().message();
        EXPECT_EQ((*service)->Wait(kLimit), std::optional<int>(1));
        outputs.emplace_back("failed start", (*service)->Stdout() + (*service)->Stderr());
        EXPECT_NE(outputs.back().second.find("level=fatal msg=\"cannot setup otel meter\""), std::string::npos)
            << outputs.back().second;
      }
      ASSERT_TRUE(fs::exists(log_file));
      outputs.emplace_back("log file", ReadAll(log_file));

      for (const auto& [where, text] : outputs) {
        for (const std::string& secret : secrets) {
          EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where << ":\n" << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorlap::e2e
