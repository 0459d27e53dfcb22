#include "async/http_server.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/clock.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"

namespace vorlap::async {

namespace {

// Logs how serving ended.
void LogStopped(const Error& err) {
  if (!err.Is(http::ErrServerClosed)) {
    VLOG_ERROR().Err(err).Msg("http server stopped unexpectedly");
  }
  VLOG_INFO().Err(err).Msg("http server stopped");
}

// Takes one from the wait group when it goes out of scope, however the
// scope is left.
class DoneOnExit {
 public:
  explicit DoneOnExit(WaitGroup& wg) : wg_(wg) {}
  ~DoneOnExit() { wg_.Done(); }
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;

 private:
  WaitGroup& wg_;
};

// The serving thread. Joined by the shutdown operation; when that operation
// is dropped without being called, the last copy's destruction stops the
// server at once and joins the thread, so that no thread is left behind.
// The handler threads are joined by the server's destruction, when the last
// copy of the operation goes.
class ServingThread {
 public:
  explicit ServingThread(std::shared_ptr<http::Server> server) : server_(std::move(server)) {}
  ~ServingThread() {
    if (!thread_.joinable()) return;
    (void)server_->Shutdown(SystemClocks().Monotonic());
    Join();
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  void Start() {
    thread_ = std::thread([server = server_] { LogStopped(server->ListenAndServe()); });
  }
  // The network loop ends once the server is shut down.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  const std::shared_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace

std::size_t ConnectionLimit(std::size_t max_connections, uint64_t descriptor_limit) {
  if (descriptor_limit <= kReservedDescriptors) return 1;
  return std::max<std::size_t>(1, std::min<uint64_t>(max_connections, descriptor_limit - kReservedDescriptors));
}

ShutdownFunc StartServer(WaitGroup& wg, std::string_view host, int64_t port, http::HandlerPtr h) {
  return StartServerWithSettings(wg, host, port, std::move(h), ServerSettings{});
}

ShutdownFunc StartServerWithSettings(WaitGroup& wg, std::string_view host, int64_t port, http::HandlerPtr h,
                                     const ServerSettings& settings) {
  const std::string address = fmt::format("{}:{}", host, port);
  VLOG_INFO().Msgf("HTTP interface starting on {}", address);

  http::ServerOptions options;
  options.address = address;
  options.handler = std::move(h);
  options.read_header_timeout = settings.read_header_timeout;
  options.read_timeout = settings.read_timeout;
  options.idle_timeout = settings.idle_timeout;
  struct rlimit nofile {};
  const uint64_t descriptor_limit = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                                        ? static_cast<uint64_t>(nofile.rlim_cur)
                                        : UINT64_MAX;
  options.max_connections = ConnectionLimit(settings.max_connections, descriptor_limit);
  VLOG_DEBUG().Msgf("http: at most {} connections (descriptor limit {})", options.max_connections, descriptor_limit);
  auto server = http::Server::New(std::move(options));

  wg.Add(1);
  auto serving = std::make_shared<ServingThread>(server);
  try {
    serving->Start();
  } catch (const std::system_error& e) {
    LogStopped(Error(fmt::format("http: cannot start the serving thread: {}", e.what())));
  }

  auto called = std::make_shared<std::atomic<bool>>(false);
  const auto timeout = settings.shutdown_timeout;
  return [server, serving, &wg, timeout, called] {
    if (called->exchange(true)) return;
    DoneOnExit done(wg);
    const auto deadline = SystemClocks().Monotonic() + timeout;
    if (Error err = server->Shutdown(deadline)) {
      VLOG_INFO().Msgf("http server shutdown error: {}", err.message());
    }
    // The deadline closed whatever was still open, so the network loop ends.
    serving->Join();
    VLOG_INFO().Msg("http server shutdown complete");
  };
}

}  // namespace vorlap::async
