// A tiny blocking HTTP/1.1 client over loopback, for tests.
//
// It sends the exact bytes a test gives (so tests can send malformed or
// partial requests) and parses one answer: status line, header fields and a
// body delimited by Content-Length (or by the end of the connection).
// Every read waits at most the connection's timeout.
//
// Not thread-safe: one connection per thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace vorlap::http::testing {

struct TestResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // Every value of the field `name` (any letter case).
  std::vector<std::string> Values(std::string_view name) const;
  // The first value of `name`, or "" when missing.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return !Values(name).empty(); }
};

class TestConnection {
 public:
  // Connects to 127.0.0.1:port.
  static Result<std::unique_ptr<TestConnection>> Dial(uint16_t port,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  Error Send(std::string_view bytes);
  // Reads one answer; `head` when it answers a HEAD request (no body).
  Result<TestResponse> ReadResponse(bool head = false);
  // True when the server closes the connection within `wait` (bytes that
  // arrive meanwhile are discarded).
  bool WaitClosed(std::chrono::milliseconds wait);
  // True once the server has read every byte sent so far (acknowledged to
  // this side and no longer waiting in the server's receive queue, as the
  // kernel's table of this machine's TCP sockets shows), within `wait`: the
  // event a test waits for before what must follow the server's reading.
  bool WaitRead(std::chrono::milliseconds wait);

 private:
  TestConnection(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  // Reads more bytes into buffer_; false on end of stream, error or timeout.
  bool Fill();

  int fd_;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a new connection: "<method> <target> HTTP/1.1" with a Host
// field and "Connection: close", then the answer.
Result<TestResponse> Do(uint16_t port, std::string_view method, std::string_view target);

// The TCP ports (IPv4 and IPv6) on which process `pid` has a listening
// socket, in increasing order, as /proc shows them; empty when the process
// is gone. Servers under test bind port 0; this is how a test learns the
// port a server it cannot ask (another process, a server that does not
// report it) got.
std::vector<uint16_t> ListeningPorts(pid_t pid);

// A port on 127.0.0.1 where nothing listens, for the whole run: held by a
// socket that is bound but never listens, so no other server takes it
// meanwhile and every connection to it is refused. The same port each call.
uint16_t ClosedPort();

// Waits until process `pid` listens on a TCP port not in `known`; returns
// the lowest such port, or an error after `timeout`. For a server of this
// process, `known` holds the ports it listened on before starting it.
Result<uint16_t> WaitForListeningPort(pid_t pid, std::chrono::milliseconds timeout,
                                      const std::vector<uint16_t>& known = {});

}  // namespace vorlap::http::testing
