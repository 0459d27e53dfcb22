/*
 * Runs real servers on loopback ports and checks what they log, how they count on the wait group
 * and how they shut down, then checks the connection cap as plain arithmetic. A test starts its
 * server inside OnAnyPort to learn the port, polls with Answers until it serves, makes its
 * requests and calls the shutdown operation. The blocking route and the gate behind it let a test
 * hold a request open for as long as it needs.
 */
#include "async/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/testing/test_client.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"

namespace vorlap::async {
namespace {

using namespace std::chrono_literals;
using http::testing::TestConnection;
using ::testing::HasSubstr;

class StartServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_shared<http::Router>();
    router_->Get("/livez", [](http::ResponseWriter&, const http::Request&) {});
    // The handler shares the gate: after a shutdown that gave up on it, it
    // may still be leaving it while the test ends.
    router_->Get("/slow", [gate = gate_](http::ResponseWriter&, const http::Request&) {
      std::unique_lock lock(gate->mu);
      // Counted and announced under the gate's lock, so AwaitSlowHandler cannot miss the arrival
      // between its check and its wait.
      ++gate->waiting;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->released; });
    });
  }
  void TearDown() override { Release(); }

  // The flag stays set, so a handler reaching the gate later passes straight through, and
  // TearDown's call after a test's own changes nothing.
  void Release() {
    std::scoped_lock lock(gate_->mu);
    gate_->released = true;
    gate_->cv.notify_all();
  }
  void AwaitSlowHandler() {
    std::unique_lock lock(gate_->mu);
    gate_->cv.wait(lock, [&] { return gate_->waiting > 0; });
  }

  // Runs `start`, which starts a server on port 0 (the system chooses), and
  // returns the port it got: the one this process listens on that it did not
  // before.
  static uint16_t OnAnyPort(const std::function<void()>& start) {
    // Taken before the start, so that a port the process already listens on is not mistaken for
    // the new one.
    const std::vector<uint16_t> before = http::testing::ListeningPorts(::getpid());
    start();
    const Result<uint16_t> port = http::testing::WaitForListeningPort(::getpid(), 10s, before);
    EXPECT_TRUE(port.ok()) << port.error().message();
    // The failure is already recorded, so 0 only lets the caller go on to its own check.
    return port.value_or(0);
  }

  // Polls until the server answers on `port`.
  static bool Answers(uint16_t port) {
    // At most 500 tries with 10 ms between them, about 5 s plus the time the dials take.
    for (int i = 0; i < 500; ++i) {
      if (TestConnection::Dial(port).ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  logger::testing::ScopedLogCapture log_{logger::Level::kInfo,
                                         logger::NewTextFormatter(logger::TimestampPrecision::kMillis)};
  std::shared_ptr<http::Router> router_;
  // A member of the fixture because the shutdown operations, local to the test bodies, keep a
  // reference to it.
  WaitGroup wg_;
  struct Gate {
    std::mutex mu;  // guards waiting and released
    std::condition_variable cv;
    int waiting = 0;
    bool released = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(StartServerTest, ServesAndStopsCleanly) {
  ShutdownFunc shutdown;
  const uint16_t port = OnAnyPort([&] { shutdown = StartServer(wg_, "127.0.0.1", 0, router_); });
  // The line shows the port asked for, 0, as it is logged before the server is created.
  EXPECT_GE(log_->WaitFor("msg=\"HTTP interface starting on 127.0.0.1:0\""), 0);
  ASSERT_TRUE(Answers(port));
  auto res = http::testing::Do(port, "GET", "/livez");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(wg_.WaitFor(0ms));  // the server counts one

  shutdown();
  // Zero wait is enough: the operation takes its one from the group before it returns.
  EXPECT_TRUE(wg_.WaitFor(0ms));
  EXPECT_GE(log_->WaitFor("level=info msg=\"http server shutdown complete\""), 0);
  EXPECT_GE(log_->WaitFor("level=info msg=\"http server stopped\" error=\"http: Server closed\""), 0);
  // The serving thread was joined inside shutdown, so none of its lines can still arrive after
  // this look.
  for (const auto& line : log_->Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("level=error")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("shutdown error")));
  }
  EXPECT_FALSE(TestConnection::Dial(port).ok());

  shutdown();  // a second call changes nothing
  // The repeated call returns before it reaches the wait group; another Done would upset the
  // count.
  EXPECT_TRUE(wg_.WaitFor(0ms));
}

TEST_F(StartServerTest, EmptyHostListensOnEveryInterface) {
  ShutdownFunc shutdown;
  const uint16_t port = OnAnyPort([&] { shutdown = StartServer(wg_, "", 0, router_); });
  EXPECT_GE(log_->WaitFor("msg=\"HTTP interface starting on :0\""), 0);
  EXPECT_TRUE(Answers(port));  // reached over 127.0.0.1
  shutdown();
}

TEST_F(StartServerTest, AddressThatCannotBeBoundIsOnlyLogged) {
  ShutdownFunc first;
  const uint16_t port = OnAnyPort([&] { first = StartServer(wg_, "127.0.0.1", 0, router_); });
  ASSERT_TRUE(Answers(port));

  struct Case {
    const char* name;
    int64_t port;
    const char* error;
  } cases[] = {
      {"port in use", port, "bind: "},
      {"port above the range", 70000, "invalid port"},
      {"negative port", -1, "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the first server and of earlier cases, so the matches below belong to
    // this case.
    log_->Clear();
    // A group of its own, because wg_ still counts the first server and would not reach zero.
    WaitGroup wg;
    ShutdownFunc second = StartServer(wg, "127.0.0.1", c.port, router_);
    // WaitFor gives the index of the matching line, used below to compare the order and to read
    // the whole line.
    const int unexpected = log_->WaitFor("level=error msg=\"http server stopped unexpectedly\"");
    const int stopped = log_->WaitFor("level=info msg=\"http server stopped\"");
    ASSERT_GE(unexpected, 0);
    ASSERT_GE(stopped, 0);
    EXPECT_LT(unexpected, stopped);
    const auto lines = log_->Lines();
    EXPECT_THAT(lines[unexpected], HasSubstr(c.error));
    EXPECT_THAT(lines[stopped], HasSubstr(c.error));
    // Shutting the failed server down finds nothing to wait for.
    second();
    EXPECT_TRUE(wg.WaitFor(0ms));
    EXPECT_GE(log_->WaitFor("http server shutdown complete"), 0);
  }
  // The process and the first server go on.
  EXPECT_EQ(http::testing::Do(port, "GET", "/livez")->status, 200);
  first();
}

TEST_F(StartServerTest, RequestOutlastingTheDeadline) {
  ServerSettings settings;
  settings.shutdown_timeout = 200ms;
  ShutdownFunc shutdown;
  const uint16_t port = OnAnyPort([&] { shutdown = StartServerWithSettings(wg_, "127.0.0.1", 0, router_, settings); });
  ASSERT_TRUE(Answers(port));
  auto busy = TestConnection::Dial(port);
  ASSERT_TRUE(busy.ok());
  ASSERT_FALSE((*busy)->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this the shutdown could come before the handler runs, find nothing in progress and end
  // without the deadline error.
  AwaitSlowHandler();

  shutdown();  // returns although the handler is still blocked
  EXPECT_TRUE(wg_.WaitFor(0ms));
  const int overrun = log_->WaitFor("level=info msg=\"http server shutdown error: context deadline exceeded\"");
  const int complete = log_->WaitFor("level=info msg=\"http server shutdown complete\"");
  ASSERT_GE(overrun, 0);
  ASSERT_GE(complete, 0);
  EXPECT_LT(overrun, complete);
  // Must happen before the body ends: destroying `shutdown` joins the handler threads, and that
  // comes before TearDown.
  Release();
}

TEST_F(StartServerTest, IncompleteHeaderIsCutOff) {
  ServerSettings settings;
  settings.read_header_timeout = 200ms;
  ShutdownFunc shutdown;
  const uint16_t port = OnAnyPort([&] { shutdown = StartServerWithSettings(wg_, "127.0.0.1", 0, router_, settings); });
  ASSERT_TRUE(Answers(port));
  auto conn = TestConnection::Dial(port);
  ASSERT_TRUE(conn.ok());
  // The empty line that ends a header is left out, so the server keeps waiting for more.
  ASSERT_FALSE((*conn)->Send("GET /livez HTTP/1.1\r\nHost: x\r\n"));
  // The bound of 5 s lies between the shortened limit of 200 ms and the default of 10 s, so a
  // server that ignored the setting would fail here.
  EXPECT_TRUE((*conn)->WaitClosed(5s));
  shutdown();
}

TEST(ConnectionLimitTest, KeepsDescriptorsForTheRestOfTheService) {
  const struct {
    std::size_t max_connections;
    uint64_t descriptor_limit;
    std::size_t want;
  } cases[] = {
      {64, 1024, 64},        // the systemd default: the cap as set
      {64, 128, 64},         // just enough
      {64, 100, 36},         // a low limit lowers the cap
      {64, 65, 1},           //
      {64, 64, 1},           // no room at all: still one connection
      {64, 0, 1},            //
      {64, UINT64_MAX, 64},  // unlimited
  };
  // With 64 descriptors reserved, a limit of 100 leaves 100 - 64 = 36. Limits of 64 and below
  // return 1 before the subtraction, which would otherwise wrap around in unsigned arithmetic.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor_limit);
    EXPECT_EQ(ConnectionLimit(c.max_connections, c.descriptor_limit), c.want);
  }
}

}  // namespace
}  // namespace vorlap::async
