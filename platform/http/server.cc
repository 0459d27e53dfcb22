#include "platform/http/server.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/clock.h"
#include "platform/base/errno_text.h"
#include "platform/base/rate_limiter.h"
#include "platform/base/result.h"
#include "platform/base/mutex.h"
#include "platform/base/time.h"
#include "platform/http/handler_pool.h"
#include "platform/log/logger.h"

namespace vorlap::http {

const Error& ErrServerClosed = *new Error("http: Server closed");
const Error& ErrDeadlineExceeded = *new Error("context deadline exceeded");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);
constexpr auto kLimitReportEvery = std::chrono::minutes(1);

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = Now().sec;
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string StatusLine(int version, int status) {
  const std::string_view reason = SV(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status))));
  if (reason == "<unknown-status>") {
    return fmt::format("HTTP/1.{} {} status code {}\r\n", version == 10 ? 0 : 1, status, status);
  }
  return fmt::format("HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, status, reason);
}

// The answer the server itself gives to a request it cannot serve.
std::string ErrorAnswer(int status) {
  const std::string line = StatusLine(11, status);
  // The body is the status line's code and reason.
  const std::string body = line.substr(9, line.size() - 11);
  return fmt::format("{}Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                     line, body.size(), body);
}

// Serialises a handler's answer. `close` is set when the connection ends
// after it.
// The status line and header; the body is appended to it, or, when the
// handler shared it (WriteShared), left in `shared_body` to be sent as is.
std::string Serialize(const ResponseRecorder& rec, const Request& req, bool keep_alive, bool& close,
                      std::shared_ptr<const std::string>& shared_body) {
  int status = rec.status();
  if (status < 200 || status > 999) status = 500;  // interim or invalid codes cannot end an exchange
  close = !keep_alive || EqualsIgnoreAsciiCase(rec.headers().Get("Connection"), "close");
  const bool no_body = status == 204 || status == 304;
  std::string out = StatusLine(req.version, status);
  bool has_date = false;
  for (const auto& [name, value] : rec.headers().fields()) {
    if (!IsToken(name) || EqualsIgnoreAsciiCase(name, "Content-Length") ||
        EqualsIgnoreAsciiCase(name, "Transfer-Encoding") || EqualsIgnoreAsciiCase(name, "Connection")) {
      continue;
    }
    has_date = has_date || EqualsIgnoreAsciiCase(name, "Date");
    out.append(name).append(": ");
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
  }
  if (!has_date) out.append("Date: ").append(HttpDate()).append("\r\n");
  if (!no_body) out.append(fmt::format("Content-Length: {}\r\n", rec.body().size()));
  if (close) {
    out.append("Connection: close\r\n");
  } else if (req.version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (!no_body && req.method != "HEAD") {
    if (rec.shared_body() != nullptr) {
      shared_body = rec.shared_body();
    } else {
      out.append(rec.body());
    }
  }
  return out;
}

// Runs the handler and serialises its answer; never throws. The connection
// is kept alive when the request allows it and the server is not closing
// by the time the handler has returned.
std::string Respond(const HandlerPtr& handler, const Request& req, bool keep_alive, const std::atomic<bool>& closing,
                    bool& close, std::shared_ptr<const std::string>& shared_body) {
  ResponseRecorder rec;
  std::string failure;
  try {
    if (handler) {
      handler->ServeHTTP(rec, req);
    } else {
      rec.WriteHeader(404);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    VLOG_ERROR().Field("error", failure).Msgf("http: panic serving {}", req.remote_address);
    rec = ResponseRecorder();
    rec.WriteHeader(500);
    keep_alive = false;
  }
  return Serialize(rec, req, keep_alive && !closing, close, shared_body);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return Error(fmt::format("address {}: missing ']' in address", address));
    if (end + 1 >= address.size() || address[end + 1] != ':') {
      return Error(fmt::format("address {}: missing port in address", address));
    }
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Error(fmt::format("address {}: missing port in address", address));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Error(fmt::format("address {}: too many colons in address", address));
    }
  }
  return std::pair<std::string, std::string>(host, port);
}

Result<uint16_t> ParsePort(std::string_view text) {
  uint32_t value = 0;
  if (text.empty()) return Error(fmt::format("address {}: invalid port", text));
  for (char c : text) {
    if (c < '0' || c > '9') return Error(fmt::format("address {}: invalid port", text));
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return Error(fmt::format("address {}: invalid port", text));
  }
  return static_cast<uint16_t>(value);
}

// A system error's text as the first word of a clause: "address already in use".
std::string Clause(const error_code& ec) { return LowerFirstLetter(ec.message()); }

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                      : fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

// ---------------------------------------------------------------------------

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)), pool(options.handler_threads) {}

  // io thread: binds and listens. Error text "listen tcp <address>: ...".
  Error Bind(std::atomic<uint16_t>& port_out);
  void Accept(Server* server);
  void OnAccept(Server* server, error_code ec, tcp::socket socket);
  // io thread: forgets a closed connection.
  void Remove(const std::shared_ptr<Connection>& conn);
  // io thread: closes the connection that has waited longest for a request
  // still to come or still incomplete (no byte yet, or a header or body not
  // all there); false when every connection is busy with a complete request.
  bool EvictWaiting();
  // io thread: closes the listener and every connection.
  void StopAll();

  ServerOptions options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::chrono::milliseconds accept_backoff{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;  // io thread only
  std::set<std::shared_ptr<Connection>> connections;                                  // io thread only
  Error accept_error;                                                                 // io thread only
  std::atomic<bool> closing{false};  // Shutdown has begun
  // io thread only: reports of the connection limit (refusals, evictions).
  RateLimiter limit_reports{kLimitReportEvery};
  RateLimiter evict_reports{kLimitReportEvery};

  Mutex mu;
  CondVar cv;                            // live fell to zero
  bool closed VORLAP_GUARDED_BY(mu) = false;  // Shutdown was called
  int live VORLAP_GUARDED_BY(mu) = 0;         // open connections

  // Last: destroyed first, so its threads are joined while everything a
  // handler task reaches still exists.
  HandlerPool pool;
};

// One client connection; lives on the io thread except for the handler call.
class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
 public:
  Connection(Server* server, tcp::socket socket)
      : impl_(*server->impl_), socket_(std::move(socket)), timer_(impl_.ioc),
        buffer_(impl_.options.max_header_bytes + 16 * 1024) {
    error_code ec;
    const auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }

  void Start() { ReadNext(/*first=*/true); }

  // Closes the connection when it waits for a request of which no byte has come.
  void CloseIfIdle() {
    if (state_ == State::kIdle) Close();
  }

  bool idle() const { return state_ == State::kIdle; }
  // Waits for a request that has not all come: no byte of it yet, or its
  // header or body not complete.
  bool waiting() const { return state_ == State::kIdle || state_ == State::kHeader || state_ == State::kBody; }
  // When the connection began to wait for its next request (its start for
  // the first one).
  std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }

  void Close() {
    if (state_ == State::kDone) return;
    state_ = State::kDone;
    ++timer_gen_;
    timer_.cancel();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    impl_.Remove(shared_from_this());
  }

 private:
  enum class State { kIdle, kHeader, kBody, kHandling, kWriting, kLingering, kDone };

  void ReadNext(bool first) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(impl_.options.max_header_bytes));
    parser_->body_limit(impl_.options.max_body_bytes);
    // The first request's header time counts from the connection's start;
    // a kept-alive connection may idle until the next request begins.
    if (first) StartHeaderTimer();
    idle_since_ = SystemClocks().Monotonic();
    if (buffer_.size() > 0) {
      BeginHeader(first);
      return;
    }
    state_ = State::kIdle;
    if (!first) StartIdleTimer();
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), first](error_code ec) {
      if (self->state_ != State::kIdle) return;
      if (ec) {
        self->Close();
        return;
      }
      self->BeginHeader(first);
    });
  }

  void BeginHeader(bool first) {
    state_ = State::kHeader;
    if (!first) StartHeaderTimer();
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  // Bounds the header by the header limit and the whole-request limit,
  // whichever ends first, both counted from now.
  void StartHeaderTimer() {
    request_start_ = SystemClocks().Monotonic();
    auto limit = impl_.options.read_header_timeout;
    const auto whole = impl_.options.read_timeout;
    if (whole > std::chrono::nanoseconds::zero() && (limit <= std::chrono::nanoseconds::zero() || whole < limit)) {
      limit = whole;
    }
    if (limit <= std::chrono::nanoseconds::zero()) return;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      if (self->state_ == State::kIdle || self->state_ == State::kHeader) self->Close();  // cut off, no answer
    });
  }

  // Bounds the body by what is left of the whole-request limit.
  void StartBodyTimer() {
    const auto whole = impl_.options.read_timeout;
    if (whole <= std::chrono::nanoseconds::zero()) return;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_at(request_start_ + whole);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      if (self->state_ == State::kBody) self->Close();  // cut off, no answer
    });
  }

  // A kept-alive connection may wait this long for its next request.
  void StartIdleTimer() {
    const auto limit = impl_.options.idle_timeout;
    if (limit <= std::chrono::nanoseconds::zero()) return;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      if (self->state_ == State::kIdle) self->Close();
    });
  }

  void StopTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void OnHeader(error_code ec) {
    if (state_ != State::kHeader) return;
    StopTimer();
    if (ec) {
      OnReadError(ec);
      return;
    }
    const unsigned version = parser_->get().version();
    if (version != 10 && version != 11) {
      Reject(505);
      return;
    }
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    state_ = State::kBody;
    StartBodyTimer();
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->state_ != State::kBody) return;
      self->StopTimer();
      if (ec) {
        self->OnReadError(ec);
        return;
      }
      self->Dispatch();
    });
  }

  void OnReadError(error_code ec) {
    static const auto& kHttpCategory = bhttp::make_error_code(bhttp::error::bad_method).category();
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec.category() != kHttpCategory) {
      Close();  // the peer went away, or the socket was closed
    } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      Reject(431);
    } else if (ec == bhttp::error::body_limit) {
      Reject(413);
    } else if (ec == bhttp::error::bad_version) {
      Reject(505);
    } else {
      Reject(400);
    }
  }

  // Answers with the server's own error text, then closes.
  void Reject(int status) {
    state_ = State::kWriting;
    out_ = ErrorAnswer(status);
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->state_ != State::kWriting) return;
      if (ec) {
        self->Close();
        return;
      }
      self->Linger();
    });
  }

  // Half-closes and reads what the peer still sends for a short while, so the
  // answer is not lost to a reset caused by unread data.
  void Linger() {
    state_ = State::kLingering;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (!ec && gen == self->timer_gen_) self->Close();
    });
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->state_ != State::kLingering) return;
      if (ec) {
        self->Close();
        return;
      }
      self->Drain();
    });
  }

  void Dispatch() {
    state_ = State::kHandling;
    auto message = parser_->release();
    parser_.reset();
    const bool keep_alive = message.keep_alive();
    Request req;
    req.method = std::string(SV(message.method_string()));
    req.target = std::string(SV(message.target()));
    SplitTarget(req.target, req.path, req.query);
    req.version = static_cast<int>(message.version());
    for (const auto& field : message) req.header.Add(SV(field.name_string()), SV(field.value()));
    req.body = std::move(message.body());
    req.remote_address = remote_;

    // The pool is the last member of Impl: destroying the server joins its
    // threads first, so the task may reach the Impl by reference.
    impl_.pool.Submit([&impl = impl_, self = shared_from_this(), req = std::move(req), keep_alive]() {
      bool close = false;
      std::shared_ptr<const std::string> body;
      std::string out = Respond(impl.options.handler, req, keep_alive, impl.closing, close, body);
      asio::post(impl.ioc, [self, out = std::move(out), body = std::move(body), close]() mutable {
        self->Write(std::move(out), std::move(body), close);
      });
    });
  }

  // Sends `out` and then `body` (shared by the handler; may be null).
  void Write(std::string out, std::shared_ptr<const std::string> body, bool close) {
    if (state_ != State::kHandling) return;  // closed meanwhile
    state_ = State::kWriting;
    out_ = std::move(out);
    out_body_ = std::move(body);
    close_after_write_ = close;
    const std::array<asio::const_buffer, 2> buffers = {
        asio::buffer(out_), out_body_ ? asio::buffer(*out_body_) : asio::const_buffer()};
    asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->state_ != State::kWriting) return;
      self->out_.clear();
      self->out_body_.reset();
      if (ec || self->close_after_write_ || self->impl_.closing) {
        self->Close();
        return;
      }
      self->ReadNext(/*first=*/false);
    });
  }

  Impl& impl_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;  // a timer wait acts only when it is still the latest
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string out_;
  std::shared_ptr<const std::string> out_body_;  // the answer's body, when the handler shared it
  bool close_after_write_ = false;
  std::array<char, 4096> scratch_{};
  std::string remote_;
  State state_ = State::kIdle;
  std::chrono::steady_clock::time_point idle_since_ = SystemClocks().Monotonic();
  std::chrono::steady_clock::time_point request_start_ = SystemClocks().Monotonic();
};

// ---------------------------------------------------------------------------

Error Server::Impl::Bind(std::atomic<uint16_t>& port_out) {
  const std::string& address = options.address;
  auto fail = [&](std::string_view reason) { return Error(fmt::format("listen tcp {}: {}", address, reason)); };
  auto host_port = SplitHostPort(address);
  if (!host_port) return fail(host_port.error().message());
  const auto& [host, port_text] = *host_port;
  auto port = ParsePort(port_text);
  if (!port) return fail(port.error().message());

  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), *port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {  // no IPv6 on this machine
      ec.clear();
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), *port);
    } else {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      ec.clear();
    }
  } else {
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(literal, *port);
    } else {
      tcp::resolver resolver(ioc);
      const auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) return fail(fmt::format("lookup {}: {}", host, ec ? Clause(ec) : "no such host"));
      endpoint = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          endpoint = r.endpoint();
          break;
        }
      }
    }
  }
  if (!acceptor.is_open()) acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(fmt::format("socket: {}", Clause(ec)));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail(fmt::format("bind: {}", Clause(ec)));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail(fmt::format("listen: {}", Clause(ec)));
  }
  port_out.store(acceptor.local_endpoint(ec).port());
  return Error();
}

void Server::Impl::Accept(Server* server) {
  acceptor.async_accept(
      [server](error_code ec, tcp::socket socket) { server->impl_->OnAccept(server, ec, std::move(socket)); });
}

void Server::Impl::OnAccept(Server* server, error_code ec, tcp::socket socket) {
  if (closing || ec == asio::error::operation_aborted) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  if (ec) {
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket) {
      accept_error = Error(fmt::format("accept tcp {}: {}", options.address, ec.message()));
      StopAll();
      return;
    }
    // Running out of descriptors or memory passes: wait and try again.
    accept_backoff = accept_backoff.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min(accept_backoff * 2, kMaxAcceptBackoff);
    VLOG_WARN().Field("error", ec.message()).Msgf("http: accept error; retrying in {}ms", accept_backoff.count());
    accept_retry.expires_after(accept_backoff);
    accept_retry.async_wait([this, server](error_code wait_ec) {
      if (!wait_ec && !closing) Accept(server);
    });
    return;
  }
  accept_backoff = std::chrono::milliseconds(0);
  if (options.max_connections > 0 && connections.size() >= options.max_connections && !EvictWaiting()) {
    // Every connection is busy with a request: refuse this one.
    error_code ignored;
    socket.close(ignored);
    if (limit_reports.Allow(SystemClocks().Monotonic())) {
      VLOG_WARN().Msgf("http: {} connections open, the limit; refusing new connections until one closes",
                       connections.size());
    }
    Accept(server);
    return;
  }
  auto conn = std::make_shared<Connection>(server, std::move(socket));
  connections.insert(conn);
  {
    MutexLock lock(mu);
    ++live;
  }
  conn->Start();
  Accept(server);
}

void Server::Impl::Remove(const std::shared_ptr<Connection>& conn) {
  if (connections.erase(conn) == 0) return;
  {
    MutexLock lock(mu);
    --live;
    if (live == 0) cv.NotifyAll();
  }
  if (closing && connections.empty()) work.reset();
}

bool Server::Impl::EvictWaiting() {
  std::shared_ptr<Connection> oldest;
  for (const auto& c : connections) {
    if (c->waiting() && (!oldest || c->idle_since() < oldest->idle_since())) oldest = c;
  }
  if (!oldest) return false;
  oldest->Close();
  if (evict_reports.Allow(SystemClocks().Monotonic())) {
    const uint64_t closed = evict_reports.held_back() + 1;  // this one too
    VLOG_WARN().Msgf(
        "http: {} connections open, the limit; closing the ones that wait longest for a request to admit new "
        "ones ({} closed since the last warning)",
        connections.size() + 1, closed);
  }
  return true;
}

void Server::Impl::StopAll() {
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  const std::vector<std::shared_ptr<Connection>> open(connections.begin(), connections.end());
  for (const auto& c : open) c->Close();
  work.reset();
}

// ---------------------------------------------------------------------------

std::shared_ptr<Server> Server::New(ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(options)));
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() = default;

Error Server::ListenAndServe() {
  Impl& im = *impl_;
  {
    MutexLock lock(im.mu);
    if (im.closed) return ErrServerClosed;
    if (Error err = im.Bind(port_)) return err;
    im.work.emplace(im.ioc.get_executor());
  }
  im.Accept(this);
  try {
    im.ioc.run();
  } catch (const std::exception& e) {
    return Error(fmt::format("http: serving failed: {}", e.what()));
  }
  if (im.accept_error) return im.accept_error;
  return ErrServerClosed;
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& im = *impl_;
  {
    MutexLock lock(im.mu);
    im.closed = true;
  }
  im.closing = true;
  asio::post(im.ioc, [&im] {
    error_code ignored;
    im.acceptor.close(ignored);
    im.accept_retry.cancel();
    const std::vector<std::shared_ptr<Connection>> open(im.connections.begin(), im.connections.end());
    for (const auto& c : open) c->CloseIfIdle();
    if (im.connections.empty()) im.work.reset();
  });
  {
    MutexLock lock(im.mu);
    if (im.cv.WaitUntil(lock, deadline, [&im]() VORLAP_REQUIRES(im.mu) { return im.live == 0; })) return Error();
  }
  asio::post(im.ioc, [&im] { im.StopAll(); });
  return ErrDeadlineExceeded;
}

void Server::Join() { impl_->pool.Join(); }

}  // namespace vorlap::http
