// Status page load: what a busy client of /statusz costs the service, and
// whether the health probes stay fast meanwhile.
//
// Starts the built service on a temporary spool directory of N small spool
// files (no collector listening), waits until /statusz lists them all, then
// for the run's length offers R /statusz requests a second over C keep-alive
// connections (paced, each connection sends its next request when its
// schedule says so or when the last answer came, whichever is later) while
// one more connection probes /livez every 10 ms. Prints the /statusz answers
// per second and their size, the service's CPU time (utime + stime from
// /proc/<pid>/stat) per answered request, and /livez latency percentiles,
// both idle (before the load) and under the load.
//
//   status_load BINARY [FILES=5000] [RATE=1000] [SECONDS=10] [CONNECTIONS=8] [PATH=/statusz] [gzip]
//
// With "gzip" the load asks for compressed answers (Accept-Encoding: gzip),
// as browsers do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/test_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One keep-alive HTTP/1.1 connection to the loopback.
class Connection {
 public:
  explicit Connection(uint16_t port, bool gzip = false) : port_(port), gzip_(gzip) {}
  ~Connection() { Close(); }

  // The body of GET `path`, or nothing on any failure (the connection is
  // then reopened by the next call).
  std::optional<std::string> Get(const std::string& path) {
    if (fd_ < 0 && !Open()) return std::nullopt;
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: bench\r\n" + (gzip_ ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return Fail();
    size_t header_end;
    while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Read()) return Fail();
    }
    const std::string head = buf_.substr(0, header_end);
    size_t length = 0;
    if (const size_t p = head.find("Content-Length: "); p != std::string::npos) {
      length = std::strtoull(head.c_str() + p + 16, nullptr, 10);
    }
    while (buf_.size() < header_end + 4 + length) {
      if (!Read()) return Fail();
    }
    std::string body = buf_.substr(header_end + 4, length);
    buf_.erase(0, header_end + 4 + length);
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) return std::nullopt;
    return body;
  }

 private:
  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  bool Read() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  std::optional<std::string> Fail() {
    Close();
    return std::nullopt;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  uint16_t port_;
  bool gzip_;
  int fd_ = -1;
  std::string buf_;
};

// utime and stime of `pid`, in seconds.
struct Cpu {
  double user = 0, system = 0;
};
Cpu CpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {std::stod(f[11]) / tick, std::stod(f[12]) / tick};
}

struct Latencies {
  std::vector<double> ms;
  void Print(const char* label) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    std::printf("%-28s n=%zu  p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms\n", label, ms.size(), at(0.5), at(0.9),
                at(0.99), ms.empty() ? 0 : ms.back());
  }
};

// Probes /livez every 10 ms until `stop`.
Latencies ProbeLivez(uint16_t port, const std::atomic<bool>& stop) {
  Latencies l;
  Connection c(port);
  auto next = Clock::now();
  while (!stop) {
    const auto t0 = Clock::now();
    if (c.Get("/livez")) l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BINARY [FILES] [RATE] [SECONDS] [CONNECTIONS] [PATH]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const int connections = argc > 5 ? std::atoi(argv[5]) : 8;
  const std::string path = argc > 6 ? argv[6] : "/statusz";
  const bool gzip = argc > 7 && std::string(argv[7]) == "gzip";

  const fs::path dir = fs::temp_directory_path() / ("status_load_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "spool");
  for (int i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "app%05d.txt", i);
    std::ofstream(dir / "spool" / name) << "<<<qv_generic_metrics>>>\napp" << i << " gauge:ms latency 12.5\napp" << i
                                        << " gauge:B memory 7\n";
  }
  // Port 0: the system chooses; the port is then read from the child's
  // listening socket.
  std::ofstream(dir / "vorlap.yml") << "service: {port: 0"
                                    << "}\notel_endpoint: http://127.0.0.1:1\nspool_directory: "
                                    << (dir / "spool").string()
                                    << "\nscrape_interval: 5s\nread_interval: 5s\nlogging: {stdout_level: error}\n";

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KIVO_RSU_NR", "4711", 1);
    ::setenv("KIVO_RSU_TYPE", "bench", 1);
    const std::string config = (dir / "vorlap.yml").string();
    ::execl(binary.c_str(), binary.c_str(), "-config", config.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const vorlap::Result<uint16_t> listening = vorlap::http::testing::WaitForListeningPort(pid, std::chrono::seconds(60));
  if (!listening.ok()) {
    std::fprintf(stderr, "%s\n", listening.error().message().c_str());
    ::kill(pid, SIGKILL);
    return 1;
  }
  const uint16_t port = *listening;

  // Until a scan has listed every file.
  size_t size = 0;
  {
    Connection c(port);
    const std::string last = std::to_string(files - 1);
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
      if (auto body = c.Get("/statusz");
          body &&
          body->find("app" + std::string(5 - std::min<size_t>(5, last.size()), '0') + last) != std::string::npos) {
        size = body->size();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (size == 0) {
    std::fprintf(stderr, "the service did not list the files in time\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  std::printf("binary %s, %d spool files, %s: %zu bytes; offered %d requests/s on %d connections for %d s%s\n",
              binary.c_str(), files, path.c_str(), size, rate, connections, seconds,
              gzip ? ", Accept-Encoding: gzip" : "");

  // Idle /livez latency.
  {
    std::atomic<bool> stop = false;
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      stop = true;
    });
    Latencies idle = ProbeLivez(port, stop);
    t.join();
    idle.Print("/livez idle");
  }

  std::atomic<bool> stop = false;
  std::atomic<long> answered = 0;
  std::atomic<long> failed = 0;
  const Cpu cpu0 = CpuOf(pid);
  const auto t0 = Clock::now();
  std::vector<std::thread> load;
  for (int c = 0; c < connections; ++c) {
    load.emplace_back([&, c] {
      Connection conn(port, gzip);
      const auto period = std::chrono::duration<double>(static_cast<double>(connections) / rate);
      auto next = t0 + std::chrono::duration_cast<Clock::duration>(period * (static_cast<double>(c) / connections));
      while (!stop) {
        std::this_thread::sleep_until(next);
        if (conn.Get(path)) {
          ++answered;
        } else {
          ++failed;
        }
        next += std::chrono::duration_cast<Clock::duration>(period);
        if (next < Clock::now()) next = Clock::now();  // behind: no burst to catch up
      }
    });
  }
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
  });
  Latencies busy = ProbeLivez(port, stop);
  timer.join();
  for (auto& t : load) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const Cpu cpu1 = CpuOf(pid);
  const double user = cpu1.user - cpu0.user;
  const double cpu = user + cpu1.system - cpu0.system;

  std::printf("%s answered                    %.0f /s (%ld failed)\n", path.c_str(), answered / wall, failed.load());
  std::printf("service CPU                    %.2f s in %.1f s (%.0f%% of a core; user %.2f s, system %.2f s)\n", cpu,
              wall, 100 * cpu / wall, user, cpu - user);
  std::printf("service CPU per %s request  %.3f ms\n", path.c_str(), answered ? 1000 * cpu / answered : 0.0);
  busy.Print("/livez under the load");

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(dir);
  return 0;
}
