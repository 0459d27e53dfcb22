#include "platform/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/testing/test_client.h"

namespace vorlap::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestConnection;

// A gate handlers wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Blocks until `n` handlers wait at the gate.
  void AwaitWaiters(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_shared<Router>();
    router_->Get("/hello", [](ResponseWriter& w, const Request&) { w.Write("hello"); });
    router_->Post("/echo", [](ResponseWriter& w, const Request& r) { w.Write(r.body); });
    // The handler shares the gate: after a shutdown that gave up on it, it
    // may still be leaving the gate while the test ends.
    router_->Get("/slow", [gate = gate_](ResponseWriter& w, const Request&) {
      gate->Wait();
      w.Write("slow");
    });
    router_->Get("/throw", [](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); });
    options_.address = "127.0.0.1:0";
    options_.handler = router_;
  }

  void TearDown() override {
    gate_->Open();
    if (server_ && !shut_down_) (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    if (serving_.joinable()) serving_.join();
  }

  // Starts serving on a thread; returns the bound port.
  uint16_t Start() {
    server_ = Server::New(options_);
    std::promise<Error> done;
    result_ = done.get_future();
    serving_ = std::thread([server = server_, done = std::move(done)]() mutable {
      done.set_value(server->ListenAndServe());
    });
    for (int i = 0; i < 500 && server_->port() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(server_->port(), 0);
    return server_->port();
  }

  Error Shutdown(std::chrono::milliseconds within) {
    shut_down_ = true;
    return server_->Shutdown(std::chrono::steady_clock::now() + within);
  }

  static std::unique_ptr<TestConnection> Dial(uint16_t port) {
    auto conn = TestConnection::Dial(port);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    return conn.ok() ? std::move(*conn) : nullptr;
  }

  std::shared_ptr<Router> router_;
  ServerOptions options_;
  std::shared_ptr<Server> server_;
  std::thread serving_;
  std::future<Error> result_;
  bool shut_down_ = false;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(ServerTest, ServesRequestsOnKeptAliveConnections) {
  const uint16_t port = Start();
  auto conn = Dial(port);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(conn->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = conn->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->version, "HTTP/1.1");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello");
    EXPECT_EQ(res->Get("Content-Length"), "5");
    EXPECT_THAT(res->Get("Date"), HasSubstr(" GMT"));
    EXPECT_FALSE(res->Has("Connection"));
  }
  // A body is read whole and handed to the handler.
  ASSERT_FALSE(conn->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nping"));
  EXPECT_EQ(conn->ReadResponse()->body, "ping");
  ASSERT_FALSE(conn->Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"));
  EXPECT_EQ(conn->ReadResponse()->body, "ab");

  // HEAD: the length of what GET would send, no body; the connection stays usable.
  router_->Head("/hello", [](ResponseWriter& w, const Request&) { w.Write("hello"); });
  ASSERT_FALSE(conn->Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = conn->ReadResponse(/*head=*/true);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Get("Content-Length"), "5");
  EXPECT_EQ(conn->ReadResponse()->body, "hello");

  // HTTP/1.0 without keep-alive: the answer says close, and the server closes.
  auto old = Dial(port);
  ASSERT_FALSE(old->Send("GET /hello HTTP/1.0\r\n\r\n"));
  auto res = old->ReadResponse();
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->version, "HTTP/1.0");
  EXPECT_EQ(res->Get("Connection"), "close");
  EXPECT_TRUE(old->WaitClosed(5s));
}

// A body the handler shares (WriteShared) is sent as it is, in full, on a
// kept-alive connection, and stays untouched for the next answer; HEAD gets
// its length only; a write after it extends a copy.
TEST_F(ServerTest, SharedBodiesAreSentWhole) {
  std::string text(3 << 20, 'x');  // larger than any socket buffer
  for (size_t i = 0; i < text.size(); i += 4096) text[i] = static_cast<char>('a' + (i / 4096) % 26);
  const auto shared = std::make_shared<const std::string>(text);
  router_->Get("/shared", [shared](ResponseWriter& w, const Request&) { w.WriteShared(shared); });
  router_->Head("/shared", [shared](ResponseWriter& w, const Request&) { w.WriteShared(shared); });
  router_->Get("/shared-then-more", [shared](ResponseWriter& w, const Request&) {
    w.WriteShared(std::make_shared<const std::string>("ab"));
    w.Write("cd");
    w.WriteShared(std::make_shared<const std::string>("ef"));
  });
  const uint16_t port = Start();
  auto conn = Dial(port);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(conn->Send("GET /shared HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = conn->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->Get("Content-Length"), std::to_string(text.size()));
    EXPECT_TRUE(res->body == text);
  }
  EXPECT_TRUE(*shared == text);
  ASSERT_FALSE(conn->Send("HEAD /shared HTTP/1.1\r\nHost: x\r\n\r\nGET /shared-then-more HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = conn->ReadResponse(/*head=*/true);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Get("Content-Length"), std::to_string(text.size()));
  EXPECT_EQ(conn->ReadResponse()->body, "abcdef");
}

TEST_F(ServerTest, BadRequestsAreAnsweredAndClosed) {
  options_.max_header_bytes = 1024;
  options_.max_body_bytes = 16;
  const uint16_t port = Start();
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"bad version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", 431},
      {"huge body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(port);
    ASSERT_FALSE(conn->Send(c.request));
    auto res = conn->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->Get("Connection"), "close");
    EXPECT_THAT(res->body, StartsWith(std::to_string(c.status) + " "));
    EXPECT_TRUE(conn->WaitClosed(5s));
  }
  // A handler that throws gives 500, and the server goes on serving.
  EXPECT_EQ(testing::Do(port, "GET", "/throw")->status, 500);
  EXPECT_EQ(testing::Do(port, "GET", "/hello")->status, 200);
}

TEST_F(ServerTest, HeaderMustArriveInTimeButKeptAliveConnectionsMayIdle) {
  options_.read_header_timeout = 200ms;
  const uint16_t port = Start();

  auto silent = Dial(port);
  auto partial = Dial(port);
  ASSERT_FALSE(partial->Send("GET /hello HTTP/1.1\r\nHost:"));
  auto idle = Dial(port);
  ASSERT_FALSE(idle->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle->ReadResponse()->status, 200);

  // Cut off without an answer.
  EXPECT_TRUE(silent->WaitClosed(5s));
  EXPECT_TRUE(partial->WaitClosed(5s));
  // The kept-alive connection outlives the header limit while it idles, and
  // the limit applies again once its next request starts.
  std::this_thread::sleep_for(400ms);
  ASSERT_FALSE(idle->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle->ReadResponse()->status, 200);
  ASSERT_FALSE(idle->Send("GET /hello HTTP/1.1\r\n"));
  EXPECT_TRUE(idle->WaitClosed(5s));
}

// A kept-alive connection that idles, and a request that trickles in (a
// byte at a time, so the header limit alone would never end it), are closed
// without an answer at their limits.
TEST_F(ServerTest, IdleConnectionsAndTricklingRequestsAreCutOff) {
  options_.read_header_timeout = 10s;
  options_.read_timeout = 300ms;
  options_.idle_timeout = 300ms;
  const uint16_t port = Start();
  const struct {
    std::string name;
    std::string first_request;  // answered before the trickle; empty for none
    std::string trickle;        // sent a byte every 50 ms, for up to 3 s
  } cases[] = {
      {"kept-alive connection idles", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"header a byte at a time", "",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: "
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n"},
      {"body a byte at a time", "",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n"
       "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(port);
    ASSERT_TRUE(conn);
    if (!c.first_request.empty()) {
      ASSERT_FALSE(conn->Send(c.first_request));
      ASSERT_EQ(conn->ReadResponse()->status, 200);
    }
    const auto began = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < c.trickle.size() && !closed; ++i) {
      if (conn->Send(c.trickle.substr(i, 1))) break;  // the server closed it
      closed = conn->WaitClosed(50ms);
    }
    EXPECT_TRUE(closed || conn->WaitClosed(5s));
    // Cut off at the limit, not when the trickle ended (3 s and more).
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
}

// Beyond the cap the connection that waited longest for a request that has
// not all come (idle, or a header still arriving) is closed to make room; when
// every connection is busy with a complete request, a new one is closed at
// once.
TEST_F(ServerTest, ConnectionCapEvictsWaitingConnectionsThenRefuses) {
  options_.max_connections = 3;
  const uint16_t port = Start();
  std::vector<std::unique_ptr<TestConnection>> idle;
  // Dialled one after another, they are accepted in this order (the
  // kernel's queue of connections to accept is first in, first out): each
  // has waited longer than the next.
  for (int i = 0; i < 3; ++i) idle.push_back(Dial(port));
  // A health check still gets through: the oldest idle connection makes room.
  auto res = testing::Do(port, "GET", "/hello");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "hello");
  EXPECT_TRUE(idle[0]->WaitClosed(5s));

  // Headers that never finish (a slow client) take the places of the idle
  // ones, oldest first...
  std::vector<std::unique_ptr<TestConnection>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(Dial(port));
    ASSERT_FALSE(slow.back()->Send("GET /hello HTTP/1.1\r\nX-Slow: "));
    // Read by the server: the request is in progress, no longer idle.
    ASSERT_TRUE(slow.back()->WaitRead(5s));
  }
  EXPECT_TRUE(idle[1]->WaitClosed(5s));
  EXPECT_TRUE(idle[2]->WaitClosed(5s));
  // ...and cannot keep a health check out either.
  res = testing::Do(port, "GET", "/hello");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "hello");
  EXPECT_TRUE(slow[0]->WaitClosed(5s));

  // Three complete requests being handled fill the cap: a new connection is
  // closed at once, and the requests are kept.
  std::vector<std::unique_ptr<TestConnection>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(Dial(port));
    ASSERT_FALSE(busy.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    gate_->AwaitWaiters(i + 1);  // in its handler: complete, no longer waiting
  }
  EXPECT_TRUE(slow[1]->WaitClosed(5s));
  EXPECT_TRUE(slow[2]->WaitClosed(5s));
  auto refused = Dial(port);  // the kernel accepts; the server closes it
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->WaitClosed(5s));
  for (const auto& b : busy) EXPECT_FALSE(b->WaitClosed(50ms)) << "requests in progress are kept";
  gate_->Open();
  for (const auto& b : busy) EXPECT_EQ(b->ReadResponse()->body, "slow");
}

TEST_F(ServerTest, BlockingHandlerStallsNothingElse) {
  const uint16_t port = Start();
  auto slow = Dial(port);
  ASSERT_FALSE(slow->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate_->AwaitWaiters(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::Do(port, "GET", "/hello")->body, "hello");
  gate_->Open();
  EXPECT_EQ(slow->ReadResponse()->body, "slow");
}

// The number of threads of this process.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ServerTest, KeepsAnsweringUnderManyIdleAndSlowConnections) {
  const uint16_t port = Start();
  ASSERT_EQ(testing::Do(port, "GET", "/hello")->status, 200);  // the first handler thread exists now
  const int threads_before = ThreadCount();

  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 300; ++i) held.push_back(Dial(port));  // idle
  for (int i = 0; i < 100; ++i) {                            // a header that never completes
    held.push_back(Dial(port));
    ASSERT_FALSE(held.back()->Send("GET /hello HTTP/1.1\r\nX-Slow: "));
  }
  for (int i = 0; i < 20; ++i) {
    auto res = testing::Do(port, "GET", "/hello");
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body, "hello");
  }
  // Connections cost no threads; handlers run on the small pool.
  EXPECT_LE(ThreadCount() - threads_before, options_.handler_threads);
}

TEST_F(ServerTest, GracefulShutdownFinishesRequestsInProgress) {
  const uint16_t port = Start();
  auto idle = Dial(port);
  auto busy = Dial(port);
  ASSERT_FALSE(busy->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate_->AwaitWaiters(1);

  auto stopped = std::async(std::launch::async, [&] { return Shutdown(10s); });
  EXPECT_TRUE(idle->WaitClosed(5s));  // idle connections go at once
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);  // still waiting for /slow
  gate_->Open();
  auto res = busy->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "slow");
  EXPECT_EQ(res->Get("Connection"), "close");
  EXPECT_TRUE(busy->WaitClosed(5s));
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(result_.get(), ErrServerClosed);
  EXPECT_FALSE(TestConnection::Dial(port).ok());  // the listener is gone
}

TEST_F(ServerTest, ShutdownGivesUpAtItsDeadline) {
  const uint16_t port = Start();
  auto busy = Dial(port);
  ASSERT_FALSE(busy->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate_->AwaitWaiters(1);

  const auto began = std::chrono::steady_clock::now();
  const Error err = Shutdown(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_EQ(err, ErrDeadlineExceeded);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  // The connection still open is dropped and serving ends, though the
  // handler is still blocked.
  EXPECT_TRUE(busy->WaitClosed(5s));
  ASSERT_EQ(result_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result_.get(), ErrServerClosed);
  gate_->Open();
}

TEST_F(ServerTest, DestroyingTheServerWaitsForHandlersStillRunning) {
  std::atomic<bool> handler_returned{false};
  router_->Get("/late", [gate = gate_, &handler_returned](ResponseWriter& w, const Request&) {
    gate->Wait();
    std::this_thread::sleep_for(20ms);
    w.Write("late");
    handler_returned = true;
  });
  const uint16_t port = Start();
  auto busy = Dial(port);
  ASSERT_FALSE(busy->Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate_->AwaitWaiters(1);
  EXPECT_EQ(Shutdown(50ms), ErrDeadlineExceeded);
  serving_.join();  // serving ends though the handler still runs
  EXPECT_FALSE(handler_returned);
  std::thread opener([this] {
    std::this_thread::sleep_for(100ms);
    gate_->Open();
  });
  server_.reset();  // the last owner: no handler thread may outlive it
  EXPECT_TRUE(handler_returned);
  opener.join();
}

TEST_F(ServerTest, ShutdownBeforeServingEndsServingAtOnce) {
  server_ = Server::New(options_);
  EXPECT_FALSE(Shutdown(1s));
  const Error err = server_->ListenAndServe();
  EXPECT_EQ(err, ErrServerClosed);
  EXPECT_EQ(err.message(), "http: Server closed");
  EXPECT_EQ(server_->port(), 0);
}

TEST_F(ServerTest, AddressesThatCannotBeBound) {
  const uint16_t taken = Start();
  struct Case {
    std::string address, want;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(taken), "bind: address already in use"},
      {":70000", "invalid port"},
      {":-1", "invalid port"},
      {"127.0.0.1", "missing port"},
      {"[::1:80", "missing ']'"},
      {"1:2:3", "too many colons"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ServerOptions o = options_;
    o.address = c.address;
    auto other = Server::New(o);
    const Error err = other->ListenAndServe();
    EXPECT_THAT(err.message(), StartsWith("listen tcp " + c.address + ": "));
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_FALSE(other->Shutdown(std::chrono::steady_clock::now() + 1s));  // nothing to wait for
  }
  EXPECT_EQ(testing::Do(taken, "GET", "/hello")->status, 200);  // the first server is untouched
}

}  // namespace
}  // namespace vorlap::http
