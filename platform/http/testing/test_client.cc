/*
 * Drives an HTTP server over loopback from a test and inspects its sockets through /proc. A
 * connection is dialled, Send writes raw bytes, and ReadResponse pulls chunks through Fill into
 * buffer_ and cuts one answer off its front, so bytes beyond a body of known length stay for the
 * next call. Do strings these steps together for a single request. Once eof_ is set, neither Fill
 * nor WaitClosed touches the socket again. The port helpers need no connection: they match a
 * process's socket inodes against the kernel's TCP tables, or hold a bound port that refuses
 * connections.
 */
#include "platform/http/testing/test_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/base/errno_text.h"

namespace vorlap::http::testing {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The send and receive queues of the TCP socket from local port `local` to
// remote port `remote` in this process's /proc/net/tcp; nullopt when none.
std::optional<std::pair<uint64_t, uint64_t>> TcpQueues(uint16_t local, uint16_t remote) {
  // The table covers the whole network namespace, not just this process, so the server's end is
  // found here even when another process owns it.
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  const auto port_of = [](const std::string& address) {
    // The port is the hex text after the last colon: "0100007F:1F90" gives 0x1F90 = 8080.
    return static_cast<uint16_t>(std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
  };
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local_address, remote_address, state, queues;
    if (!(fields >> sl >> local_address >> remote_address >> state >> queues)) continue;
    if (port_of(local_address) != local || port_of(remote_address) != remote) continue;
    // The column is "tx:rx" in hex, so "00000000:0000001A" becomes {0, 26}.
    const size_t colon = queues.find(':');
    return std::pair(std::stoull(queues.substr(0, colon), nullptr, 16),
                     std::stoull(queues.substr(colon + 1), nullptr, 16));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> TestResponse::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreAsciiCase(k, name)) out.push_back(v);
  }
  return out;
}

std::string TestResponse::Get(std::string_view name) const {
  auto v = Values(name);
  return v.empty() ? std::string() : v.front();
}

Result<std::unique_ptr<TestConnection>> TestConnection::Dial(uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(fmt::format("socket: {}", ErrnoText(errno)));
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close, which may overwrite errno.
    Error err(fmt::format("connect 127.0.0.1:{}: {}", port, ErrnoText(errno)));
    ::close(fd);
    return err;
  }
  // The constructor is private, so std::make_unique cannot call it. From here on the object owns
  // fd and closes it in its destructor.
  return std::unique_ptr<TestConnection>(new TestConnection(fd, timeout));
}

TestConnection::~TestConnection() { ::close(fd_); }

Error TestConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error; without
    // it SIGPIPE would end the test process. The call may take only part of the bytes, so the loop
    // drops what was taken and sends the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("send: {}", ErrnoText(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

bool TestConnection::Fill() {
  if (eof_) return false;
  pollfd pfd{fd_, POLLIN, 0};
  // The timeout covers one wait, not a whole answer: an answer arriving in several chunks may take
  // longer in total.
  const int ready = ::poll(&pfd, 1, static_cast<int>(timeout_.count()));
  // A timeout leaves eof_ false, so a later call can still read; an end of stream or a recv error
  // below stops reading for good.
  if (ready <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

Result<TestResponse> TestConnection::ReadResponse(bool head) {
  size_t end;
  // The buffer is searched before the first read, because an earlier call may have left a whole
  // answer in it. Each search starts at the front, so a blank line split between two chunks is
  // still found.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return Error(fmt::format("no complete answer header; got {:?}", buffer_));
  }
  const std::string header = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);

  TestResponse res;
  size_t line_end = header.find("\r\n");
  const std::string status_line = header.substr(0, line_end);
  const auto sp = status_line.find(' ');
  if (sp == std::string::npos) return Error("bad status line: " + status_line);
  res.version = status_line.substr(0, sp);
  // For "HTTP/1.1 404 Not Found" sp is 8: the version is the text before it, and atoi reads from
  // "404" and stops at the next space. A status without digits becomes 0.
  res.status = std::atoi(status_line.c_str() + sp + 1);
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    // The header was cut before its final CRLF, so the last line has no line end: line_end becomes
    // npos, substr takes the rest and the loop stops.
    line_end = header.find("\r\n", start);
    const std::string line = header.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) return Error("bad header line: " + line);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    res.headers.emplace_back(line.substr(0, colon), value);
  }

  // These answers have no body even when they carry a Content-Length, so reading on would only
  // wait for bytes that never come.
  if (head || res.status == 204 || res.status == 304) return res;
  if (res.Has("Content-Length")) {
    const size_t length = std::stoul(res.Get("Content-Length"));
    while (buffer_.size() < length) {
      if (!Fill()) return Error("short body");
    }
    // Takes exactly `length` bytes; any surplus belongs to the next answer and stays in buffer_.
    res.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  } else {
    // Without a length the body is whatever arrives until Fill gives up, so nothing is left over
    // for a further answer.
    while (Fill()) {
    }
    res.body = std::move(buffer_);
    // A moved-from string has an unspecified value; clear makes it empty for certain.
    buffer_.clear();
  }
  return res;
}

bool TestConnection::WaitClosed(std::chrono::milliseconds wait) {
  // The deadline is fixed once, so a server that keeps sending small pieces cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A recv error, such as a connection reset, counts as closed just like an orderly end of
    // stream.
    if (n <= 0) eof_ = true;
  }
  return true;
}

bool TestConnection::WaitRead(std::chrono::milliseconds wait) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
  len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  const uint16_t mine = ntohs(self.sin_port), theirs = ntohs(peer.sin_port);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // This order matters. An empty send queue means all bytes have reached the peer's kernel, so
    // an empty receive queue seen afterwards means they were read. The other way round, bytes
    // could arrive between the two looks and be missed by both.
    const auto sending = TcpQueues(mine, theirs);  // bytes not yet acknowledged: first of the pair
    const auto reading = TcpQueues(theirs, mine);  // bytes not yet read: second of the pair
    // Both ends must be in the table; if the server's socket is gone, the loop runs to the
    // deadline and returns false.
    if (sending && reading && sending->first == 0 && reading->second == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<TestResponse> Do(uint16_t port, std::string_view method, std::string_view target) {
  auto conn = TestConnection::Dial(port);
  if (!conn) return conn.error();
  if (Error err = (*conn)->Send(
          fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", method, target))) {
    return err;
  }
  // The flag stops ReadResponse from waiting for the body that a HEAD answer's Content-Length
  // describes but does not send.
  return (*conn)->ReadResponse(method == "HEAD");
}

std::vector<uint16_t> ListeningPorts(pid_t pid) {
  // The process's sockets, by inode.
  std::set<std::string> inodes;
  std::error_code ec;
  const std::string proc = fmt::format("/proc/{}", pid);
  // With ec, a process that is gone gives an empty loop instead of an exception on opening the
  // directory.
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // A socket's link reads "socket:[12345]": dropping 8 characters in front and the bracket at
    // the end leaves 14 - 9 = 5, "12345". A descriptor closed since the listing sets ec and is
    // skipped.
    if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...";
  // the local address is "<hex address>:<hex port>", state 0A is LISTEN.
  std::set<uint16_t> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      // The table lists the sockets of the whole network namespace, so the inode picks out those
      // of this process.
      if (state != "0A" || !inodes.contains(inode)) continue;
      // The set keeps a port open on both IPv4 and IPv6 once, and its order gives the increasing
      // result.
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return {ports.begin(), ports.end()};
}

Result<uint16_t> WaitForListeningPort(pid_t pid, std::chrono::milliseconds timeout,
                                      const std::vector<uint16_t>& known) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Ports come in increasing order, so the first unknown one is the lowest. The deadline is
    // tested after the look, so even a zero timeout checks once.
    for (uint16_t port : ListeningPorts(pid)) {
      if (std::find(known.begin(), known.end(), port) == known.end()) return port;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error(fmt::format("process {} listens on no new port within {} ms", pid, timeout.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

uint16_t ClosedPort() {
  static const uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads the choice back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::fprintf(stderr, "ClosedPort: cannot hold a port: %s\n", std::strerror(errno));
      std::abort();
    }
    return ntohs(addr.sin_port);  // the socket stays open for the whole run
  }();
  return port;
}

}  // namespace vorlap::http::testing
