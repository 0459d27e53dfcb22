#include "platform/otel/testing/tcp_link.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlap::otel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Mode = TcpLink::Mode;

constexpr milliseconds kLimit{10000};  // for what must happen; normal runs take milliseconds
// How long a test watches for something that must not happen.
constexpr milliseconds kQuiet{300};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The target: an echo server on 127.0.0.1:0 that counts its connections and
// the bytes it got.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::vector<std::thread> threads;
    {
      std::scoped_lock lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int c : conns_) ::close(c);
  }

  uint16_t port() const { return port_; }
  size_t connections() {
    std::scoped_lock lock(mu_);
    return conns_.size();
  }
  size_t received() {
    std::scoped_lock lock(mu_);
    return received_;
  }
  bool WaitReceived(size_t n, milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_ >= n; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::scoped_lock lock(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { Echo(c); });
    }
  }
  void Echo(int c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::shutdown(c, SHUT_WR);  // the client ended: so does the answer
        return;
      }
      {
        std::scoped_lock lock(mu_);
        received_ += static_cast<size_t>(n);
        cv_.notify_all();
      }
      if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  size_t received_ = 0;
};

// A client connection to the link.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = Loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives within `timeout`, up to `n` bytes; `closed` tells whether the
  // link ended the connection (end of stream or reset).
  std::string Receive(size_t n, milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    const auto deadline = Clock::now() + timeout;
    if (closed) *closed = false;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class TcpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto link = TcpLink::Start(echo_.port());
    ASSERT_TRUE(link.ok()) << link.error().message();
    link_ = std::move(*link);
  }

  EchoServer echo_;
  std::unique_ptr<TcpLink> link_;
};

// A new connection under each mode: what the client gets back, what the
// target gets, and how the link counts it. Then, back to kPass, a new
// connection passes on the same port.
TEST_F(TcpLinkTest, NewConnectionUnderEachMode) {
  const std::string request = "GET /a-request-of-some-length HTTP/1.1\r\n\r\n";
  const struct {
    const char* name;
    Mode mode;
    bool answered;       // the echo comes back
    bool closed;         // the link ends the connection at once
    size_t target_gets;  // bytes the target receives
    uint64_t forwarded;  // counted as connected through
    uint64_t refused;
    uint64_t black_holed;
  } cases[] = {
      {"pass", Mode::kPass, true, false, request.size(), 1, 0, 0},
      {"refuse", Mode::kRefuse, false, true, 0, 0, 1, 0},
      {"black hole", Mode::kBlackHole, false, false, 0, 0, 0, 1},
      {"stall", Mode::kStall, false, false, 10, 1, 0, 0},
      {"old connections dead", Mode::kOldConnectionsDead, true, false, request.size(), 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer echo;
    auto started = TcpLink::Start(echo.port());
    ASSERT_TRUE(started.ok());
    TcpLink& link = **started;
    link.SetStallAfter(10);
    link.SetMode(c.mode);
    const uint16_t port = link.port();

    Client client(port);
    ASSERT_TRUE(client.connected()) << "the link listens in every mode";
    // A reset may come before the request is sent.
    const bool sent = client.Send(request);
    if (!c.closed) {
      ASSERT_TRUE(sent);
    }
    bool closed = false;
    const std::string got = client.Receive(request.size(), c.answered ? kLimit : kQuiet, &closed);
    EXPECT_EQ(got, c.answered ? request : "");
    EXPECT_EQ(closed, c.closed);
    if (c.target_gets > 0) {
      EXPECT_TRUE(echo.WaitReceived(c.target_gets, kLimit));
    }
    EXPECT_EQ(echo.received(), c.target_gets);
    const uint64_t down = c.answered ? request.size() : 0;
    EXPECT_TRUE(link.WaitFor(
        [&](const TcpLink::Counts& n) {
          return n.accepted == 1 && n.bytes_up >= c.target_gets && n.bytes_down >= down &&
                 n.refused + n.black_holed + n.forwarded == 1;
        },
        kLimit));
    const TcpLink::Counts n = link.counts();
    EXPECT_EQ(n.forwarded, c.forwarded);
    EXPECT_EQ(n.refused, c.refused);
    EXPECT_EQ(n.black_holed, c.black_holed);
    EXPECT_EQ(n.bytes_up, c.target_gets);
    EXPECT_EQ(n.bytes_down, down);
    if (c.mode == Mode::kBlackHole) {
      EXPECT_TRUE(link.WaitFor([&](const TcpLink::Counts& m) { return m.bytes_discarded == request.size(); }, kLimit));
    }

    link.SetMode(Mode::kPass);
    Client after(port);
    ASSERT_TRUE(after.connected());
    ASSERT_TRUE(after.Send("again"));
    EXPECT_EQ(after.Receive(5, kLimit), "again");
    EXPECT_EQ(link.port(), port);
  }
}

// Switching modes acts on connections already open.
TEST_F(TcpLinkTest, SwitchActsOnOpenConnections) {
  const struct {
    const char* name;
    Mode mode;
    bool reset;          // the open connection is ended
    bool dead_for_good;  // back in kPass it still gets no answer
  } cases[] = {
      {"refuse", Mode::kRefuse, true, false},
      {"black hole", Mode::kBlackHole, false, true},
      {"old connections dead", Mode::kOldConnectionsDead, false, true},
      {"stall", Mode::kStall, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_->SetMode(Mode::kPass);
    link_->SetStallAfter(0);
    Client old(link_->port());
    ASSERT_TRUE(old.Send("one"));
    ASSERT_EQ(old.Receive(3, kLimit), "one");

    link_->SetMode(c.mode);
    const bool sent = old.Send("two");
    if (!c.reset) {
      ASSERT_TRUE(sent);
    }
    bool closed = false;
    EXPECT_EQ(old.Receive(3, kQuiet, &closed), "");
    EXPECT_EQ(closed, c.reset);
    if (c.mode == Mode::kOldConnectionsDead) {
      // New connections pass meanwhile.
      Client fresh(link_->port());
      ASSERT_TRUE(fresh.Send("new"));
      EXPECT_EQ(fresh.Receive(3, kLimit), "new");
    }

    link_->SetMode(Mode::kPass);
    if (!c.reset) {
      // A stalled stream goes on intact; a dead one stays silent.
      EXPECT_EQ(old.Receive(3, c.dead_for_good ? kQuiet : kLimit), c.dead_for_good ? "" : "two");
    }
  }
}

// Each answer is held back by the delay; each direction is paced to the
// bandwidth. Only lower bounds are checked: a loaded machine is slower,
// never faster.
TEST_F(TcpLinkTest, DelayAndBandwidth) {
  link_->SetDelay(milliseconds(400));
  {
    Client client(link_->port());
    const auto sent = Clock::now();
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Receive(4, kLimit), "ping");
    EXPECT_GE(Clock::now() - sent, milliseconds(400));
  }
  link_->SetDelay(milliseconds(0));

  // 24,000 bytes at 40,000 bytes a second: 0.6 s up, and as long back down
  // (the two directions overlap).
  // The ping counted both ways, before the counts are taken as the base.
  ASSERT_TRUE(link_->WaitFor([](const TcpLink::Counts& n) { return n.bytes_up == 4 && n.bytes_down == 4; }, kLimit));
  link_->SetBandwidth(40'000);
  const TcpLink::Counts before = link_->counts();
  Client client(link_->port());
  const std::string payload(24'000, 'x');
  const auto sent = Clock::now();
  ASSERT_TRUE(client.Send(payload));
  EXPECT_EQ(client.Receive(payload.size(), kLimit).size(), payload.size());
  EXPECT_GE(Clock::now() - sent, milliseconds(550));
  EXPECT_TRUE(link_->WaitFor(
      [&](const TcpLink::Counts& n) { return n.bytes_down - before.bytes_down >= payload.size(); }, kLimit));
  const TcpLink::Counts n = link_->counts();
  EXPECT_EQ(n.bytes_up - before.bytes_up, payload.size());
  EXPECT_EQ(n.bytes_down - before.bytes_down, payload.size());
}

// Connections and bytes are counted, open ones too.
TEST_F(TcpLinkTest, CountsConnectionsAndBytes) {
  {
    Client a(link_->port());
    Client b(link_->port());
    ASSERT_TRUE(a.Send("12345"));
    ASSERT_TRUE(b.Send("678"));
    EXPECT_EQ(a.Receive(5, kLimit), "12345");
    EXPECT_EQ(b.Receive(3, kLimit), "678");
    EXPECT_TRUE(link_->WaitFor([](const TcpLink::Counts& n) { return n.bytes_down >= 8; }, kLimit));
    const TcpLink::Counts n = link_->counts();
    EXPECT_EQ(n.accepted, 2u);
    EXPECT_EQ(n.forwarded, 2u);
    EXPECT_EQ(n.open, 2u);
    EXPECT_EQ(n.bytes_up, 8u);
    EXPECT_EQ(n.bytes_down, 8u);
    EXPECT_EQ(echo_.connections(), 2u);
  }
  // Both clients closed: the link closes its side too.
  EXPECT_TRUE(link_->WaitFor([](const TcpLink::Counts& n) { return n.open == 0; }, kLimit));
}

// The target not listening: each connection is reset, and counted refused.
TEST(TcpLinkNoTargetTest, ConnectionsAreResetWhileTheTargetIsAway) {
  // A port held by a socket that never listens: connecting to it is refused.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto link = TcpLink::Start(ntohs(addr.sin_port));
  ASSERT_TRUE(link.ok());
  Client client((*link)->port());
  ASSERT_TRUE(client.connected());
  bool closed = false;
  EXPECT_EQ(client.Receive(1, kLimit, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE((*link)->WaitFor([](const TcpLink::Counts& n) { return n.refused == 1; }, kLimit));
  ::close(held);
}

}  // namespace
}  // namespace vorlap::otel::testing
