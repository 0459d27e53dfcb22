// Runs the built vorlap binary: start-up failures, the command line, the
// start line and the orderly stop on SIGTERM/SIGINT.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "platform/base/sanitizers.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/subprocess.h"
#include "tests/e2e/test_tool.h"

namespace vorlap::e2e {
namespace {

using std::chrono::seconds;

// Generous caps so a loaded machine does not fail the tests; normal runs
// take milliseconds.
constexpr seconds kExitLimit{20};

class StartupTest : public ::testing::Test {
 protected:
  std::string WriteConfig(const std::string& content) {
    return dir_.WriteFile(fmt::format("vorlap{}.yml", ++files_), content);
  }

  static std::unique_ptr<Subprocess> Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Result<std::unique_ptr<Subprocess>> p = Subprocess::Start(VORLAP_BINARY, args, env);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  struct Outcome {
    int status;
    std::string err;  // standard error
    std::string out;  // standard output
  };
  // Runs to the end.
  static Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    auto p = Start(args, env);
    if (!p) return {-1, "", ""};
    const std::optional<int> status = p->Wait(kExitLimit);
    return {status.value_or(-1), p->Stderr(), p->Stdout()};
  }

  TempDir dir_{"startup"};
  int files_ = 0;
};

TEST_F(StartupTest, MissingIdentityIsFatal) {
  const struct {
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {{}, "rsu type fetch error"},
      {{"KIVO_RSU_NR=4711"}, "rsu type fetch error"},
      {{"KIVO_RSU_TYPE=abc-1"}, "rollingstock number fetch error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The configuration file does not exist: the identity comes first.
    const auto [status, err, out] = Run({"-config", (dir_ / "none.yml").string()}, c.env);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find(fmt::format("level=fatal msg=\"{}\"", c.message)), std::string::npos) << err;
    EXPECT_NE(err.find("error=\"environment variable not found\""), std::string::npos) << err;
    EXPECT_NE(err.find(" func="), std::string::npos) << "caller reporting is on: " << err;
  }
}

TEST_F(StartupTest, CommandLine) {
  const std::string usage = fmt::format(
      "Usage of {}:\n"
      "  -check-config\n"
      "    \tcheck the configuration as start-up does, print it (secrets redacted) and every problem,\n"
      "    \tthen exit: 0 when the service would start, 1 when it would refuse\n"
      "  -config string\n    \tpath to the configuration file (default \"/etc/kivo/vorlap.yml\")\n",
      VORLAP_BINARY);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + usage},
  };
  // The command line is read before the vehicle identity: help and usage
  // errors come out the same without it.
  const std::vector<std::string> no_identity;
  for (const auto* env : {&kIdentity, &no_identity}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} (identity {})", fmt::join(c.args, " "), env->empty() ? "unset" : "set"));
      const auto [status, err, out] = Run(c.args, *env);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(err, c.err);
    }
  }
}

TEST_F(StartupTest, BadConfigurationIsFatal) {
  const std::string missing = (dir_ / "missing.yml").string();
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    std::string message;
    std::string error;
    bool after_logger_init = false;  // then the fatal line is on standard output
  } cases[] = {
      {"missing file", {"--config=" + missing}, {}, "cannot load service configuration", "open " + missing},
      {"missing file despite environment",
       {"--config", missing},
       {"VORLAP__SCRAPE_INTERVAL=30s"},
       "cannot load service configuration",
       "open " + missing},
      {"bad value",
       {"-config", WriteConfig("service: {port: abc}\n")},
       {},
       "cannot load service configuration",
       "service.port"},
      {"duration without unit from the environment",
       {"-config=" + WriteConfig("scrape_interval: 30s\n")},
       {"VORLAP__SCRAPE_INTERVAL=90"},
       "cannot load service configuration",
       "missing unit in duration"},
      {"configuration file is a device",
       {"-config", "/dev/zero"},
       {},
       "cannot load service configuration",
       "read /dev/zero: not a regular file"},
      {"no scrape interval",
       {"-config", WriteConfig("spool_directory: /x\n")},
       {},
       "invalid service configuration",
       "scrape interval unspecified"},
      {"negative scrape interval",
       {"-config", WriteConfig("scrape_interval: -1s\n")},
       {},
       "invalid service configuration",
       "scrape_interval -1s is not positive"},
      {"bare number as scrape interval",
       {"-config", WriteConfig("scrape_interval: 60\n")},
       {},
       "invalid service configuration",
       "scrape_interval 60ns is below the minimum of 100ms; a YAML number without a unit counts nanoseconds: "
       "write 60s"},
      {"bare number as read interval",
       {"-config", WriteConfig("scrape_interval: 60s\nread_interval: 60\n")},
       {},
       "invalid service configuration",
       "read_interval 60ns is below the minimum of 100ms"},
      {"every bad setting at once",
       {"-config", WriteConfig("service: {port: 70000}\nread_interval: 1ns\n")},
       {},
       "invalid service configuration",
       "error=\"service.port 70000 is outside 0..65535 (0 lets the system choose a port)\\nscrape interval "
       "unspecified\\nread_interval 1ns is below"},
      {"export interval from the environment below the minimum",
       {"-config", WriteConfig("scrape_interval: 60s\n")},
       {"OTEL_METRIC_EXPORT_INTERVAL=60"},
       "cannot setup otel meter",
       "OTEL_METRIC_EXPORT_INTERVAL 60ms is below the minimum of 100ms",
       true},
      {"endpoint that does not parse, with a password",
       {"-config", WriteConfig("scrape_interval: 60s\notel_endpoint: http://user:SECRET@[bad-host\n")},
       {},
       "cannot setup otel meter",
       "otlpmetric: parse endpoint url: parse \\\"http://REDACTED@[bad-host\\\": missing ']' in host",
       true},
      {"header value with a line feed",
       {"-config", WriteConfig("scrape_interval: 60s\notel_endpoint: http://127.0.0.1:1\n")},
       {"OTEL_EXPORTER_OTLP_HEADERS=authorization=Bearer SECRET\n"},
       "cannot setup otel meter",
       "OTEL_EXPORTER_OTLP_HEADERS: header entry 1: header \\\"authorization\\\": the value holds a control",
       true},
      {"header key with a space",
       {"-config", WriteConfig("scrape_interval: 60s\notel_endpoint: http://127.0.0.1:1\n")},
       {"OTEL_EXPORTER_OTLP_HEADERS=my key=SECRET"},
       "cannot setup otel meter",
       "header \\\"my key\\\": a key may hold only",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = kIdentity;
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    const auto [status, err, out] = Run(c.args, env);
    EXPECT_EQ(status, 1);
    const std::string& text = c.after_logger_init ? out : err;
    EXPECT_NE(text.find(fmt::format("level=fatal msg=\"{}\"", c.message)), std::string::npos) << err << out;
    EXPECT_NE(text.find(c.error), std::string::npos) << err << out;
    if (c.after_logger_init) {
      EXPECT_EQ(err, "");
    }
    // No credential reaches any output, gRPC's own included.
    EXPECT_EQ((err + out).find("SECRET"), std::string::npos) << err << out;
  }
}

// Keys that are no setting (typing errors, as a rule) are named in one
// warning on standard error; the service starts anyway.
TEST_F(StartupTest, UnknownKeysAreNamedInOneWarning) {
  const std::string config = WriteConfig(
      "scrape_interval: 1h\nservice: {port: 0, prot: 1}\nlogging: {stdout_level: info, files: [{filename: /x}]}\n");
  auto p = Start({"-config", config}, kIdentity);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("msg=\"Started vorlap:", kExitLimit)) << p->Stderr() << p->Stdout();
  EXPECT_NE(p->Stderr().find("level=warning msg=\"configuration keys that are not settings are ignored\" func="),
            std::string::npos)
      << p->Stderr();
  EXPECT_NE(p->Stderr().find("keys=\"service.prot, logging.files\"\n"), std::string::npos) << p->Stderr();
  ASSERT_TRUE(p->WaitForSignalHandler(SIGTERM, kExitLimit));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kExitLimit), 0) << p->Stderr() << p->Stdout();
}

TEST_F(StartupTest, DefaultConfigPath) {
  if (std::filesystem::exists("/etc/kivo/vorlap.yml")) GTEST_SKIP() << "a real configuration is installed";
  const auto [status, err, out] = Run({}, kIdentity);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("open /etc/kivo/vorlap.yml"), std::string::npos) << err;
}

TEST_F(StartupTest, ResourceLimitsAtStartUpEndWithAFatalLine) {
#if defined(VORLAP_ASAN) || defined(VORLAP_TSAN)
  GTEST_SKIP() << "the sanitizers' runtimes need more address space than the limits tried";
#endif
  VORLAP_REQUIRE_TEST_TOOL("/usr/bin/prlimit", "util-linux");
  // With a collector endpoint: gRPC's threads are then part of start-up.
  const std::string config =
      WriteConfig("scrape_interval: 1h\nservice: {port: 0}\notel_endpoint: http://127.0.0.1:1\n");
  // Address-space limits (as `ulimit -v` sets them) under which threads or
  // memory cannot be had at start-up: never the runtime's bare
  // "terminate called", always a fatal line that names the resource.
  // Whether start-up runs out depends on how gRPC's threads happen to grab
  // their memory: a run that starts is stopped and the limit tried again.
  int ended = 0;
  for (const int kib : {250'000, 400'000}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      SCOPED_TRACE(fmt::format("{} KiB, attempt {}", kib, attempt));
      Result<std::unique_ptr<Subprocess>> p =
          Subprocess::Start("/usr/bin/prlimit",
                            {fmt::format("--as={}", int64_t{kib} * 1024), VORLAP_BINARY, "-config", config}, kIdentity);
      ASSERT_TRUE(p) << p.error().message();
      const std::optional<int> status = (*p)->Wait(seconds(2));
      if (!status) {
        (*p)->Signal(SIGKILL);
        continue;
      }
      const std::string out = (*p)->Stderr() + (*p)->Stdout();
      ++ended;
      EXPECT_EQ(status, std::optional<int>(1)) << out;
      EXPECT_EQ(out.find("terminate called"), std::string::npos) << out;
      EXPECT_THAT(out, ::testing::ContainsRegex("level=fatal msg=\"(cannot get a system resource|out of memory)"))
          << out;
      break;
    }
  }
  if (ended == 0) GTEST_SKIP() << "the service started within every limit tried here; nothing to check";
}

// -check-config loads the configuration as start-up does, prints it with
// every secret redacted and every problem with its key, and exits 0 when the
// service would start, 1 when it would refuse; it starts nothing.
TEST_F(StartupTest, CheckConfig) {
  const std::string good =
      "service: {port: 8080}\nscrape_interval: 30s\nread_interval: 1m\nspool_directory: /tmp/spool\n"
      "otel_endpoint: http://collector:4317\n";
  const struct {
    std::string name;
    std::string config;  // empty: the file is missing
    std::vector<std::string> env;
    int status;
    std::vector<std::string> want;   // in the output
    std::vector<std::string> never;  // nowhere in the output, standard error included
  } cases[] = {
      {"good",
       good,
       kIdentity,
       0,
       {"vehicle: 4711 (ABC-1)", "  service:\n    port: 8080\n", "  scrape_interval: 30s\n", "  read_interval: 1m0s\n",
        "endpoint: http://collector:4317", "headers: none", "no problems: the service would start"},
       {"\nproblems ("}},
      {"good without the vehicle identity",
       good,
       {},
       0,
       {"vehicle: not set here", "KIVO_RSU_NR KIVO_RSU_TYPE", "no problems"},
       {}},
      {"missing file", "", kIdentity, 1, {"problems (1):\n  -config: open ", "would refuse to start"}, {}},
      {"not YAML", "service: [\n", kIdentity, 1, {"problems (", "\n  -config: ", "would refuse"}, {}},
      {"value that does not convert",
       good + "spool_limits: {max_bytes_per_file: lots}\n",
       kIdentity,
       1,
       {"  spool_limits.max_bytes_per_file: key \"spool_limits.max_bytes_per_file\""},
       {}},
      {"refused values, each with its key",
       "service: {port: 70000}\nscrape_interval: 30\nread_interval: 50ms\n",
       kIdentity,
       1,
       {"problems (3):\n", "  service.port: service.port 70000 is outside 0..65535",
        "  scrape_interval: scrape_interval 30ns is below the minimum of 100ms",
        "  read_interval: read_interval 50ms is below the minimum"},
       {}},
      {"scrape interval missing",
       "service: {port: 1}\n",
       kIdentity,
       1,
       {"  scrape_interval: scrape interval unspecified\n"},
       {}},
      {"environment overrides the file",
       good,
       {"KIVO_RSU_TYPE=a", "KIVO_RSU_NR=1", "VORLAP__SCRAPE_INTERVAL=90"},
       1,
       {"  scrape_interval: key \"scrape_interval\""},
       {}},
      {"unknown keys are warnings",
       good + "scrape_intervall: 10s\n",
       kIdentity,
       0,
       {"warnings:\n  scrape_intervall: not a setting; ignored\n", "no problems"},
       {}},
      {"export interval variable below the minimum",
       "service: {port: 1}\nscrape_interval: 30s\n",
       {"KIVO_RSU_TYPE=a", "KIVO_RSU_NR=1", "OTEL_METRIC_EXPORT_INTERVAL=10"},
       1,
       {"  OTEL_METRIC_EXPORT_INTERVAL: OTEL_METRIC_EXPORT_INTERVAL 10ms is below the minimum"},
       {}},
      {"secrets in userinfo, query and headers are redacted",
       good,
       {"KIVO_RSU_TYPE=a", "KIVO_RSU_NR=1", "OTEL_ENDPOINT=https://fleet:s3cr3tpw@collector.example:4317/?token=t0k3n",
        "OTEL_EXPORTER_OTLP_HEADERS=authorization=Bearer%20hunter2,x-api-key=k3yk3y"},
       0,
       {"otel_endpoint: \"https://REDACTED@collector.example:4317/?REDACTED\"",
        "endpoint: https://collector.example:4317", "    authorization: REDACTED\n", "    x-api-key: REDACTED\n"},
       {"s3cr3tpw", "t0k3n", "hunter2", "k3yk3y", "fleet:"}},
      {"a refused header is named without its value",
       good,
       {"KIVO_RSU_TYPE=a", "KIVO_RSU_NR=1", "OTEL_EXPORTER_OTLP_HEADERS=authorization=s3cr3t\x01pw"},
       1,
       {"  OTEL_EXPORTER_OTLP_HEADERS: OTEL_EXPORTER_OTLP_HEADERS"},
       {"s3cr3t"}},
      {"an endpoint that does not parse, userinfo redacted",
       good,
       {"KIVO_RSU_TYPE=a", "KIVO_RSU_NR=1", "OTEL_ENDPOINT=http://user:s3cr3t@[bad"},
       1,
       {"  otel_endpoint: otlpmetric: parse endpoint url: parse \"http://REDACTED@[bad\""},
       {"s3cr3t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.config.empty() ? (dir_ / "missing.yml").string() : WriteConfig(c.config);
    const auto [status, err, out] = Run({"-check-config", "-config", path}, c.env);
    EXPECT_EQ(status, c.status) << out << err;
    EXPECT_NE(out.find("configuration file: " + path + "\n"), std::string::npos) << out;
    for (const std::string& want : c.want) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    for (const std::string& never : c.never) {
      EXPECT_EQ((out + err).find(never), std::string::npos) << never << "\n" << out << err;
    }
    // Nothing was started: no start line, no listening port.
    EXPECT_EQ((out + err).find("Started vorlap"), std::string::npos);
  }
}

TEST_F(StartupTest, StartsAndStopsOnSignal) {
  const std::string config = WriteConfig("scrape_interval: 1h\nservice: {port: 0}\nlogging: {stdout_level: info}\n");
  const struct {
    std::string name;
    std::vector<int> signals;
  } cases[] = {
      {"SIGTERM", {SIGTERM}},
      {"SIGINT", {SIGINT}},
      {"a second signal during shutdown", {SIGTERM, SIGINT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start({"-config", config}, kIdentity);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForOutput("msg=\"Started vorlap:build built at ", kExitLimit)) << p->Stderr() << p->Stdout();
    const std::string out = p->Stderr() + p->Stdout();
    EXPECT_NE(out.find(" on RSU ABC-1 4711\""), std::string::npos) << out;
    // The handlers are installed right after the start line; until then a
    // signal would still end the process by its default action.
    ASSERT_TRUE(p->WaitForSignalHandler(SIGTERM, kExitLimit));
    ASSERT_TRUE(p->WaitForSignalHandler(SIGINT, kExitLimit));
    for (const int sig : c.signals) p->Signal(sig);
    EXPECT_EQ(p->Wait(kExitLimit), 0) << p->Stderr() << p->Stdout();
  }
}

}  // namespace
}  // namespace vorlap::e2e
