// Server: an HTTP/1.1 server with a header-read limit and graceful shutdown.
//
// ListenAndServe binds the address and then runs the network loop (one Asio
// io_context) on the calling thread: connections are served asynchronously,
// so idle or slow connections cost a socket and a small buffer, never a
// thread. Each complete request is handed to the handler on a small pool of
// handler threads (handler_pool.h); the answer is buffered and written back
// by the network loop. A blocking handler therefore stalls neither accepting,
// nor other connections, nor Shutdown; at most `handler_threads` handlers run
// at once and further requests wait for a free thread.
//
// Limits: a request's header must be complete `read_header_timeout` after the
// server began reading it (for a kept-alive connection: after the first byte
// of the next request arrived), and the whole request, body included,
// `read_timeout` after that same moment; else the connection is closed
// without an answer. A kept-alive connection that waits `idle_timeout` for
// its next request is closed. A header larger than `max_header_bytes` is
// answered 431, a body larger than `max_body_bytes` 413, a request that does
// not parse 400, an HTTP version other than 1.0 and 1.1 505; each of these
// closes the connection. There is no write timeout.
//
// At most `max_connections` connections are open at once: beyond it the
// connection that has waited longest for a request that has not all come (no
// byte of it yet, or its header or body incomplete: an idle client or a slow
// one) is closed to make room (a warning, at most once a minute, says so),
// so that a flood of idle or trickling connections cannot keep a health
// check out; when every connection is busy with a complete request the new
// connection is closed at once (another such warning). Connections refused
// that way cost a descriptor only for a moment.
//
// Answers carry "Date" and "Content-Length" (none for 204 and 304), and
// "Connection: close" when the connection ends after them (the client asked
// for it, HTTP/1.0 without keep-alive, or the server is shutting down).
//
// Lifetime: the server is shared (std::shared_ptr) between the thread that
// serves and whoever shuts it down; handler threads that are still running
// keep it alive too. The handler must stay valid while the server lives.
//
// Thread-safety: ListenAndServe once, on one thread; Shutdown once, from any
// thread; port() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace vorlap::http {

// The result of ListenAndServe after Shutdown; text "http: Server closed".
extern const Error& ErrServerClosed;
// Shutdown's result when connections were still busy at its deadline; text
// "context deadline exceeded".
extern const Error& ErrDeadlineExceeded;

struct ServerOptions {
  std::string address;  // "host:port"; an empty host listens on every interface, "[::1]:80" for IPv6
  HandlerPtr handler;   // answers every request; nullptr answers 404 to everything
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);  // zero or less: no limit
  std::chrono::nanoseconds read_timeout{0};  // whole request, body included; zero or less: no limit
  std::chrono::nanoseconds idle_timeout{0};  // kept-alive wait for the next request; zero or less: no limit
  std::size_t max_connections = 0;           // open at once; 0: no limit
  std::size_t max_header_bytes = 64 * 1024;                                 // request line and header fields
  std::size_t max_body_bytes = 1024 * 1024;                                 // a request's body
  int handler_threads = 4;                                                  // at most this many handlers at once
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and serves until Shutdown, on the calling thread.
  // Returns ErrServerClosed after Shutdown (at once when Shutdown came
  // first); an error "listen tcp <address>: <reason>" when the address cannot
  // be parsed or bound; the cause when accepting fails for good (the
  // connections being served are closed then).
  Error ListenAndServe();

  // Stops gracefully: closes the listener and every idle connection, lets
  // the requests in progress finish (their connections close afterwards),
  // and waits for that until `deadline`. Returns no error when every
  // connection has closed, ErrDeadlineExceeded when the deadline passed
  // first; the connections still open are then closed (handlers still running
  // finish on their own; their answers are dropped). The wait runs on the
  // calling thread.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Blocks until every handler submitted has returned and the handler
  // threads have ended (later requests, if any, are answered on the network
  // loop's thread). Call after ListenAndServe has returned, never from a
  // handler; the destructor does it too.
  void Join();

  // The bound port; 0 before binding or when binding failed.
  uint16_t port() const { return port_.load(); }

 private:
  struct Impl;
  class Connection;
  explicit Server(ServerOptions options);

  std::unique_ptr<Impl> impl_;
  std::atomic<uint16_t> port_{0};
};

}  // namespace vorlap::http
