// Runs the built vorlap binary against an in-process OTLP receiver: the
// export pipeline's wiring, endpoint selection and the final export on
// shutdown.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "platform/otel/testing/otlp_receiver.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/subprocess.h"

namespace vorlap::e2e {
namespace {

using otel::testing::OtlpReceiver;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each test gets a fresh fixture, so its temporary directory is new and its receiver starts with
// no requests. A test writes a configuration, starts the binary on it and waits for the start
// line, then ends it with SIGTERM and counts what the receiver holds. Reading the requests after
// the process has exited makes the final export part of the count. The case with a bad endpoint
// starts the binary directly, because it exits by itself.
constexpr seconds kLimit{20};  // generous for a loaded machine; runs take milliseconds

class ExportE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = OtlpReceiver::Start();
    ASSERT_TRUE(r.ok()) << r.error().message();
    receiver_ = std::move(*r);
  }

  // Writes `content` with standard output taking info lines (for the start line).
  std::string WriteConfig(const std::string& content) {
    // The logging line is appended as is, so `content` must end with a newline and have no logging
    // section of its own.
    return dir_.WriteFile("vorlap.yml", content + "logging: {stdout_level: info}\n");
  }

  // Starts the service and waits for its start line.
  std::unique_ptr<Subprocess> StartService(const std::string& config, std::vector<std::string> env) {
    // ASSERT macros need a void function, so a failed start is recorded here and returned as null;
    // callers must check the pointer before using it.
    auto p = e2e::StartService(VORLAP_BINARY, config, std::move(env), "msg=\"Started vorlap:", kLimit);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  TempDir dir_{"export"};
  std::unique_ptr<OtlpReceiver> receiver_;
};

TEST_F(ExportE2eTest, ExportsOnTheReadIntervalAndOnceMoreAtShutdown) {
  const std::string config =
      WriteConfig(fmt::format("scrape_interval: 1h\nread_interval: 100ms\notel_endpoint: {}\nservice: {{port: 0}}\n",
                              receiver_->endpoint_url()));
  auto p = StartService(config, {});
  ASSERT_TRUE(p);
  ASSERT_TRUE(receiver_->WaitForRequests(2, milliseconds(kLimit))) << "periodic exports, nothing recorded yet";
  // A periodic export may still arrive between this count and the exit, so the check below asks
  // for more requests, not for exactly one more.
  const size_t before = receiver_->Requests().size();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kLimit), 0);
  std::vector<OtlpReceiver::Request> requests = receiver_->Requests();
  EXPECT_GT(requests.size(), before) << "the final export";
  const auto& resource = requests.back().resource_metrics(0).resource();
  std::map<std::string, std::string> attrs;
  // A missing attribute reads as an empty string from the map, so it fails the comparison below.
  for (const auto& kv : resource.attributes()) attrs[kv.key()] = kv.value().string_value();
  EXPECT_EQ(attrs["service.name"], "unknown_service:vorlap");
  EXPECT_EQ(attrs["telemetry.sdk.language"], "cpp");
}

TEST_F(ExportE2eTest, EnvironmentEndpointWinsOverTheFile) {
  const std::string config =
      WriteConfig("scrape_interval: 1h\nread_interval: 1h\notel_endpoint: http://127.0.0.1:1\nservice: {port: 0}\n");
  auto p = StartService(config, {"OTEL_ENDPOINT=" + receiver_->endpoint_url()});
  ASSERT_TRUE(p);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kLimit), 0);
  // With a read interval of 1h no periodic export falls within the run, so the single request is
  // the one sent at shutdown.
  EXPECT_EQ(receiver_->Requests().size(), 1u) << p->Stderr();
}

TEST_F(ExportE2eTest, UnparsableEndpointIsFatal) {
  const std::string config =
      WriteConfig("scrape_interval: 1h\nread_interval: 1h\notel_endpoint: 10.0.0.1:4317\nservice: {port: 0}\n");
  // There is no fallback target: nothing is sent anywhere.
  auto p = Subprocess::Start(VORLAP_BINARY, {"-config", config}, kIdentity);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Wait(kLimit), 1);
  const std::string out = (*p)->Stdout();
  EXPECT_NE(out.find("msg=\"cannot setup otel meter\""), std::string::npos) << out;
  // The log line escapes quotes inside its quoted message, so the text searched for holds a
  // backslash before each quote.
  EXPECT_NE(out.find("otlpmetric: parse endpoint url: parse \\\"10.0.0.1:4317\\\""), std::string::npos) << out;
  EXPECT_TRUE(receiver_->Requests().empty());
}

}  // namespace
}  // namespace vorlap::e2e
