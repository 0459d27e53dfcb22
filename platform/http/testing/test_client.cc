#include "platform/http/testing/test_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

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
    Error err(fmt::format("connect 127.0.0.1:{}: {}", port, ErrnoText(errno)));
    ::close(fd);
    return err;
  }
  return std::unique_ptr<TestConnection>(new TestConnection(fd, timeout));
}

TestConnection::~TestConnection() { ::close(fd_); }

Error TestConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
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
  const int ready = ::poll(&pfd, 1, static_cast<int>(timeout_.count()));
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
  res.status = std::atoi(status_line.c_str() + sp + 1);
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = header.find("\r\n", start);
    const std::string line = header.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) return Error("bad header line: " + line);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    res.headers.emplace_back(line.substr(0, colon), value);
  }

  if (head || res.status == 204 || res.status == 304) return res;
  if (res.Has("Content-Length")) {
    const size_t length = std::stoul(res.Get("Content-Length"));
    while (buffer_.size() < length) {
      if (!Fill()) return Error("short body");
    }
    res.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  } else {
    while (Fill()) {
    }
    res.body = std::move(buffer_);
    buffer_.clear();
  }
  return res;
}

bool TestConnection::WaitClosed(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) eof_ = true;
  }
  return true;
}

Result<TestResponse> Do(uint16_t port, std::string_view method, std::string_view target) {
  auto conn = TestConnection::Dial(port);
  if (!conn) return conn.error();
  if (Error err = (*conn)->Send(
          fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", method, target))) {
    return err;
  }
  return (*conn)->ReadResponse(method == "HEAD");
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vorlap::http::testing
