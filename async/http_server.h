// StartServer: runs the service's HTTP server on a thread of its own and
// hands back the operation that stops it.
//
// StartServer logs "HTTP interface starting on <host>:<port>", counts one on
// the wait group and starts the serving thread, which binds and serves until
// the server is closed, then logs how serving ended: "http server stopped
// unexpectedly" at error level (binding or serving failed), and in every case
// "http server stopped" at info level, both with the field "error". A failure
// to bind (port in use, no permission, a port outside 0..65535) is only
// logged: the process goes on without HTTP.
//
// The returned shutdown operation stops the server gracefully on the calling
// thread, waiting for requests in progress at most the shutdown timeout (10 s)
// from its call; when they outlast it, it logs "http server shutdown error:
// context deadline exceeded" at info level and closes the connections still
// open. It then joins the serving thread, logs "http server shutdown
// complete" and, as its very last step on every way out, takes one from the
// wait group. A second call does nothing.
//
// Lifetime: the operation (its last copy) owns the server. Destroying it
// joins the handler threads, waiting for a handler still running past the
// deadline; destroy it before anything the handler reaches. Destroying it
// without calling it first stops the server at once.
//
// Requests are served asynchronously by the platform server (see
// platform/http/server.h); handlers run on a small pool of threads and may
// block. Beside the header limit, a whole request must be read within 20 s
// and a kept-alive connection may wait 30 s for its next one; at most
// ConnectionLimit(64, the process's descriptor limit) connections are open at
// once, so that a flood of idle connections can neither take every
// descriptor of the process nor keep health checks out. The handler must be
// safe for concurrent use. No thread of the server is detached.
//
// Thread-safety: StartServer may be called from any thread; the shutdown
// operation from any one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/base/wait_group.h"
#include "platform/http/handler.h"

namespace vorlap::async {

// The stop operation StartServer returns.
using ShutdownFunc = std::function<void()>;

// The health server's own cap on connections: health checks need a few.
inline constexpr std::size_t kMaxHealthConnections = 64;
// Descriptors kept free of HTTP connections for everything else: the spool
// scan, the exporter's channel, log files, gRPC's and the process's own.
inline constexpr std::size_t kReservedDescriptors = 64;

// The fixed settings of the service's server; tests shorten the limits.
struct ServerSettings {
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);  // a request's header must arrive in it
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(20);         // the whole request, body included
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);         // kept-alive wait for the next request
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(10);     // graceful shutdown's deadline
  // Connections open at once, before ConnectionLimit lowers it to fit the
  // process's descriptor limit.
  std::size_t max_connections = kMaxHealthConnections;
};

// The connection cap for a process whose soft descriptor limit is
// `descriptor_limit` (RLIMIT_NOFILE; RLIM_INFINITY counts as unlimited):
// `max_connections`, lowered to the limit less kReservedDescriptors, and at
// least 1.
std::size_t ConnectionLimit(std::size_t max_connections, uint64_t descriptor_limit);

// Serves `h` on "<host>:<port>" (an empty host: every interface; an IPv6
// literal needs its brackets). `wg` must outlive the returned operation's call.
ShutdownFunc StartServer(WaitGroup& wg, std::string_view host, int64_t port, http::HandlerPtr h);

// The same with other settings.
ShutdownFunc StartServerWithSettings(WaitGroup& wg, std::string_view host, int64_t port, http::HandlerPtr h,
                                     const ServerSettings& settings);

}  // namespace vorlap::async
