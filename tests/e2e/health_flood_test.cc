// The health endpoints under a flood of connections that never complete a
// request: the built service with 200 clients on loopback that connect and
// send nothing, or send a header byte every 2 s, each reconnecting as soon as
// it is cut; meanwhile a prober asks /livez ten times a second and the
// spool values must still reach the collector. Bounded in time (a few
// seconds of flood) and in count (connections per client).
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/test_client.h"
#include "platform/otel/testing/otlp_receiver.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/subprocess.h"

namespace vorlap::e2e {
namespace {

using otel::testing::OtlpReceiver;
using otel::testing::ReceivedPoint;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr seconds kLimit{30};

// Clients on 127.0.0.1:port that never complete a request. Each holds one
// connection: an idle one sends nothing; a slow one sends the start of a
// header, then one more byte every `trickle`. A client whose connection the
// server closes connects again at once, at most `max_connects` times in all.
// Runs on its own thread until destroyed.
class Flood {
 public:
  Flood(uint16_t port, int idle, int slow, milliseconds trickle, int max_connects)
      : port_(port), trickle_(trickle), max_connects_(max_connects) {
    for (int i = 0; i < idle + slow; ++i) clients_.push_back(Client{-1, i >= idle, {}});
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (Client& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  int connects() const { return connects_; }
  int cut() const { return cut_; }

 private:
  struct Client {
    int fd;
    bool slow;
    Clock::time_point next_byte;
  };

  void Connect(Client& c) {
    if (connects_ >= max_connects_) return;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ++connects_;
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    if (c.slow) {
      // Queued until the connection is up; the rest trickles.
      constexpr std::string_view kStart = "GET /livez HTTP/1.1\r\nHost: x\r\nX-Slow: ";
      (void)::send(c.fd, kStart.data(), kStart.size(), MSG_NOSIGNAL);
      c.next_byte = Clock::now() + trickle_;
    }
  }

  void Run() {
    for (Client& c : clients_) Connect(c);
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      for (const Client& c : clients_) fds.push_back({c.fd, POLLIN | POLLRDHUP, 0});
      (void)::poll(fds.data(), fds.size(), 20);
      const auto now = Clock::now();
      for (size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (c.fd < 0) {
          Connect(c);
          continue;
        }
        bool closed = (fds[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
        if (!closed && (fds[i].revents & POLLIN) != 0) {
          char buf[512];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          closed = n == 0 || (n < 0 && errno != EAGAIN);
        }
        if (!closed && c.slow && now >= c.next_byte) {
          closed = ::send(c.fd, "x", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
          c.next_byte = now + trickle_;
        }
        if (closed) {
          ++cut_;
          ::close(c.fd);
          c.fd = -1;
          Connect(c);
        }
      }
    }
  }

  const uint16_t port_;
  const milliseconds trickle_;
  const int max_connects_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::atomic<int> cut_{0};
  std::thread thread_;
};

bool HasGauge(const OtlpReceiver& receiver, const std::string& metric, double value) {
  for (const ReceivedPoint& p : receiver.LastPoints()) {
    const double* d = std::get_if<double>(&p.value);
    if (p.metric == metric && d != nullptr && *d == value) return true;
  }
  return false;
}

bool WaitForGauge(const OtlpReceiver& receiver, const std::string& metric, double value) {
  for (const auto until = Clock::now() + kLimit; Clock::now() < until;) {
    if (HasGauge(receiver, metric, value)) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// /livez answers at least 95% of the probes during a flood of 200 clients
// that hold connections without completing a request, idle or trickling a
// header; the cap's warning names what the server does; new spool values are
// still exported.
TEST(HealthFloodTest, LivezAnswersDuringAFloodOfIdleAndSlowConnections) {
  TempDir dir("health_flood");
  const auto spool = dir / "spool";
  WriteSpoolFile(spool, "app", "<<<qv_generic_metrics>>>\napp gauge latency 1\n");
  auto receiver = OtlpReceiver::Start("127.0.0.1:0");
  ASSERT_TRUE(receiver.ok()) << receiver.error().message();
  const std::string config = dir.WriteFile(
      "vorlap.yml", fmt::format("scrape_interval: 200ms\nread_interval: 300ms\notel_endpoint: {}\nspool_directory: {}\n"
                                "service: {{port: 0}}\nlogging: {{stdout_level: info}}\n",
                                (*receiver)->endpoint_url(), spool.string()));
  auto service = StartService(VORLAP_BINARY, config, {}, "msg=\"Started vorlap:", kLimit);
  ASSERT_TRUE(service) << service.error().message();
  const Result<uint16_t> listening = ServicePort(**service, kLimit);
  ASSERT_TRUE(listening.ok()) << listening.error().message();
  const uint16_t port = *listening;
  ASSERT_TRUE(WaitForGauge(**receiver, "app_latency", 1)) << (*service)->Stderr() << (*service)->Stdout();

  const struct {
    std::string name;
    int idle;
    int slow;
  } floods[] = {
      {"200 idle clients", 200, 0},
      {"200 clients trickling a header", 0, 200},
      {"100 idle and 100 trickling", 100, 100},
  };
  double value = 1;
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    int probes = 0;
    int answered = 0;
    int cut = 0;
    {
      Flood flood(port, f.idle, f.slow, milliseconds(2000), /*max_connects=*/200'000);
      std::this_thread::sleep_for(milliseconds(500));  // the cap is reached
      WriteSpoolFile(spool, "app", fmt::format("<<<qv_generic_metrics>>>\napp gauge latency {}\n", ++value));
      for (const auto until = Clock::now() + seconds(6); Clock::now() < until;) {
        ++probes;
        auto res = http::testing::Do(port, "GET", "/livez");
        if (res.ok() && res->status == 200) ++answered;
        std::this_thread::sleep_for(milliseconds(100));
      }
      EXPECT_TRUE(HasGauge(**receiver, "app_latency", value)) << "exported during the flood";
      cut = flood.cut();
    }
    fmt::print("{}: /livez answered {} of {} probes; {} flood connections cut\n", f.name, answered, probes, cut);
    EXPECT_GE(answered * 100, probes * 95)
        << answered << " of " << probes << " probes answered; " << cut << " flood connections cut";
    EXPECT_GT(cut, 0) << "the flood reached the cap";
  }
  const std::string out = (*service)->Stderr() + (*service)->Stdout();
  EXPECT_NE(out.find("connections open, the limit; closing the ones that wait longest for a request"),
            std::string::npos)
      << out;
  (*service)->Signal(SIGTERM);
  EXPECT_EQ((*service)->Wait(kLimit), std::optional<int>(0));
}

}  // namespace
}  // namespace vorlap::e2e
