// Runs the built vorlap binary and talks to its health endpoints over
// loopback; checks the server's log lines on stop and when its port is taken.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/testing/test_client.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/subprocess.h"

namespace vorlap::e2e {
namespace {

using std::chrono::seconds;
using http::testing::TestConnection;

constexpr seconds kLimit{20};  // generous for a loaded machine; normal runs take milliseconds
class HealthE2eTest : public ::testing::Test {
 protected:
  // Starts the service on `port` and waits for its start line.
  std::unique_ptr<Subprocess> StartService(uint16_t port) {
    const std::string config = dir_.WriteFile(
        "vorlap.yml", fmt::format("scrape_interval: 1h\nservice: {{port: {}}}\nlogging: {{stdout_level: info}}\n", port));
    auto p = e2e::StartService(VORLAP_BINARY, config, {}, "Started vorlap:build", kLimit);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  static bool Answers(uint16_t port) {
    for (int i = 0; i < 1000; ++i) {
      if (TestConnection::Dial(port).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir_{"health"};
};

TEST_F(HealthE2eTest, EndpointsAndOrderlyStop) {
  // Port 0: the system chooses, the test asks the service's process which.
  auto p = StartService(0);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->WaitForOutput("HTTP interface starting on :0", kLimit));
  const Result<uint16_t> listening = ServicePort(*p, kLimit);
  ASSERT_TRUE(listening.ok()) << listening.error().message();
  const uint16_t port = *listening;
  ASSERT_TRUE(Answers(port));

  auto info = http::testing::Do(port, "GET", "/infoz");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->body, R"({"service_name":"vorlap","readiness_conditions":{}})");
  EXPECT_EQ(info->Get("Content-Type"), "application/json");
  for (const char* path : {"/livez", "/readyz"}) {
    SCOPED_TRACE(path);
    auto res = http::testing::Do(port, "GET", path);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
  }
  for (const char* path : {"/INFOZ", "/infoz/"}) {
    SCOPED_TRACE(path);
    auto res = http::testing::Do(port, "GET", path);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
    EXPECT_EQ(res->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->Get("X-Content-Type-Options"), "nosniff");
  }
  auto head = http::testing::Do(port, "HEAD", "/readyz");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(head->Get("Allow"), "GET");
  auto foo = http::testing::Do(port, "FOO", "/livez");
  ASSERT_TRUE(foo.ok());
  EXPECT_EQ(foo->status, 405);
  EXPECT_FALSE(foo->Has("Allow"));

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kLimit), 0);
  const std::string out = p->Stderr() + p->Stdout();
  EXPECT_NE(out.find("http server shutdown complete"), std::string::npos) << out;
  EXPECT_EQ(out.find("http server stopped unexpectedly"), std::string::npos) << out;
  EXPECT_EQ(out.find("http server shutdown error"), std::string::npos) << out;
}

TEST_F(HealthE2eTest, PortInUseIsLoggedAndTheServiceRuns) {
  // Hold a listening socket on a port of every interface.
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);

  auto p = StartService(port);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->WaitForOutput("http server stopped unexpectedly", kLimit)) << p->Stderr() << p->Stdout();
  EXPECT_TRUE(p->WaitForOutput("address already in use", kLimit)) << p->Stderr() << p->Stdout();
  // The service keeps running without HTTP, and still stops in order.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(p->Wait(std::chrono::milliseconds(0)).has_value());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kLimit), 0);
  const std::string out = p->Stderr() + p->Stdout();
  const auto unexpected = out.find("http server stopped unexpectedly");
  const auto stopped = out.find("http server stopped\"", unexpected + 1);
  EXPECT_NE(stopped, std::string::npos) << out;
  EXPECT_NE(out.find("http server shutdown complete"), std::string::npos) << out;
  ::close(blocker);
}

}  // namespace
}  // namespace vorlap::e2e
