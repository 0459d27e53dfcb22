/*
 * Relays TCP connections between a loopback port and a local target while imitating network
 * faults: refusals, black holes, stalls, delay and limited bandwidth. One thread runs Loop, which
 * owns the connections; each round it copies the settings under mu_, applies a changed mode,
 * publishes its counts and polls. Bytes read from one side wait in a Direction queue until they
 * may be written to the other. The public setters change the shared settings and write to wake_fd_
 * to interrupt the poll; SetMode also waits until the loop reports the switch as applied. The
 * destructor must join the thread before it frees the loop and the descriptors.
 */
#include "platform/otel/testing/tcp_link.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <list>
#include <optional>
#include <vector>

#include "platform/base/errno_text.h"

namespace vorlap::otel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 << 10;
// A direction stops reading while this much waits to be written, so that a
// slow or stalled side pushes back on the other as a network would.
constexpr size_t kMaxQueued = 256 << 10;
// Marks a connection without a stall limit; Read never counts this value down.
constexpr size_t kNoStall = std::numeric_limits<size_t>::max();

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Closes `fd` with a reset instead of an orderly end.
void Reset(int fd) {
  // A dead connection has no server socket, so -1 is expected here.
  if (fd < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send a reset.
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// A blocking connect to the loopback target, then non-blocking; -1 when
// refused.
int ConnectTarget(uint16_t port) {
  // The connect runs on the loop's thread, so the whole link waits while it is in progress.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct Chunk {
  // Earliest time the chunk may be written; this is how the delay is applied.
  Clock::time_point ready;
  std::string bytes;
  // Bytes already written, since a send may take only part of a chunk.
  size_t sent = 0;
};

// One direction of a connection: what was read from one side and waits to
// be written to the other.
struct Direction {
  std::deque<Chunk> queue;
  // Unsent bytes over the whole queue, compared with kMaxQueued. The check comes before a read, so
  // one more chunk can take it past the limit.
  size_t queued = 0;
  bool eof = false;   // the reading side ended its stream
  bool shut = false;  // the end was passed on (shutdown of the writing side)
};

struct Connection {
  int client = -1;
  int server = -1;  // -1 once dead
  bool dead = false;
  size_t stall_budget = kNoStall;  // bytes still forwarded towards the target
  Direction up;                    // client to server
  Direction down;                  // server to client
};

}  // namespace

// The state only the link's thread touches.
class TcpLink::Loop {
 public:
  explicit Loop(TcpLink& link) : link_(link) {}
  ~Loop() {
    for (Connection& c : conns_) Close(c);
  }

  void Run() {
    for (;;) {
      // A snapshot, so that mu_ is not held during socket work and one round sees a consistent
      // set. The initializer below follows the field order of Settings.
      Settings s;
      {
        MutexLock lock(link_.mu_);
        if (link_.stopping_) return;
        s = {link_.mode_, link_.mode_generation_, link_.stall_after_, link_.delay_, link_.bytes_per_second_};
      }
      settings_ = s;
      // Compared by generation rather than by mode, so setting the same mode again applies it
      // again, for example to renew the stall budget.
      if (s.generation != applied_) {
        Apply();
        applied_ = s.generation;
      }
      // Published before the poll, which may sleep without limit; otherwise SetMode would wait
      // until some later event.
      Publish();
      Poll();
    }
  }

 private:
  struct Settings {
    Mode mode = Mode::kPass;
    uint64_t generation = 0;
    size_t stall_after = 0;
    std::chrono::milliseconds delay{0};
    uint64_t bytes_per_second = 0;
  };
  // The values index next_send_.
  enum Way { kUp = 0, kDown = 1 };

  // A mode switch, applied to the open connections.
  void Apply() {
    for (Connection& c : conns_) {
      switch (settings_.mode) {
        case Mode::kRefuse:
          Reset(c.client);
          Reset(c.server);
          c.client = c.server = -1;
          ++counts_.refused;
          break;
        case Mode::kBlackHole:
        case Mode::kOldConnectionsDead:
          MakeDead(c);
          break;
        case Mode::kStall:
          // Open connections get their budget only at a mode switch; a later SetStallAfter reaches
          // them at the next SetMode.
          c.stall_budget = settings_.stall_after;
          break;
        case Mode::kPass:
          // Lifts a stall, but `dead` is never cleared, so a black-holed connection stays dead.
          c.stall_budget = kNoStall;
          break;
      }
    }
    Sweep();
  }

  void MakeDead(Connection& c) {
    // Keeps black_holed at one count per connection across repeated switches.
    if (c.dead) return;
    c.dead = true;
    ++counts_.black_holed;
    // The target sees the connection end; the client sees nothing at all.
    if (c.server >= 0) ::close(c.server);
    c.server = -1;
    c.up = Direction{};
    c.down = Direction{};
  }

  void Close(Connection& c) {
    if (c.client >= 0) ::close(c.client);
    if (c.server >= 0) ::close(c.server);
    // A client of -1 marks the connection as finished. It stays in the list until Sweep, because
    // Poll may still be iterating over it.
    c.client = c.server = -1;
  }
  void ResetBoth(Connection& c) {
    Reset(c.client);
    Reset(c.server);
    c.client = c.server = -1;
  }

  void Sweep() {
    conns_.remove_if([](const Connection& c) { return c.client < 0; });
  }

  void Publish() {
    MutexLock lock(link_.mu_);
    counts_.open = conns_.size();
    // The loop counts in its own copy without locking; readers see the state as of the last
    // Publish.
    link_.counts_ = counts_;
    if (link_.applied_generation_ != applied_) link_.applied_generation_ = applied_;
    link_.changed_.NotifyAll();
  }

  bool CanRead(const Connection& c, Way way) const {
    const Direction& d = way == kUp ? c.up : c.down;
    if (c.dead) return way == kUp;  // read and discard
    // A spent stall budget stops reading in both directions, while bytes already queued are still
    // written.
    if (d.eof || d.queued >= kMaxQueued || c.stall_budget == 0) return false;
    return true;
  }
  // When the head of `way`'s queue may be written; nullopt when nothing waits.
  std::optional<Clock::time_point> WriteTime(const Connection& c, Way way) const {
    const Direction& d = way == kUp ? c.up : c.down;
    if (c.dead || d.queue.empty()) return std::nullopt;
    // The head must have served its delay, and the direction must have bandwidth again.
    return std::max(d.queue.front().ready, next_send_[way]);
  }

  void Poll() {
    const Clock::time_point now = Clock::now();
    // Slot 0 is the wake descriptor and slot 1 the listener; then come two slots per connection,
    // client before server, in list order.
    std::vector<pollfd> fds = {{link_.wake_fd_, POLLIN, 0}, {link_.listen_fd_, POLLIN, 0}};
    std::optional<Clock::time_point> wake_at;
    // Asks for POLLOUT only when a write is due. An idle socket is nearly always writable, so
    // asking earlier would make poll return at once; instead the earliest due time becomes the
    // timeout.
    auto want = [&](const Connection& c, Way way) -> bool {
      const std::optional<Clock::time_point> t = WriteTime(c, way);
      if (!t) return false;
      if (*t <= now) return true;
      wake_at = wake_at ? std::min(*wake_at, *t) : *t;
      return false;
    };
    for (const Connection& c : conns_) {
      // The client socket is read for the up direction and written for the down direction; the
      // server socket is the reverse. poll ignores a server of -1.
      fds.push_back({c.client, static_cast<short>((CanRead(c, kUp) ? POLLIN : 0) | (want(c, kDown) ? POLLOUT : 0)), 0});
      fds.push_back({c.server, static_cast<short>((CanRead(c, kDown) ? POLLIN : 0) | (want(c, kUp) ? POLLOUT : 0)), 0});
    }
    int timeout = -1;
    if (wake_at) {
      // Rounded up: with 0.3 ms to go, rounding down would give a timeout of 0 and a busy loop.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count());
      timeout = std::max(timeout, 1);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) return;  // EINTR: go round
    if (fds[0].revents != 0) {
      // Reading resets the eventfd counter; left set, it would end each later poll immediately.
      uint64_t n;
      (void)!::read(link_.wake_fd_, &n, sizeof n);
    }
    size_t i = 2;
    for (Connection& c : conns_) {
      // Relies on conns_ being unchanged since the slots were filled, hence Sweep and Accept come
      // only after this loop.
      const pollfd& client = fds[i++];
      const pollfd& server = fds[i++];
      if (c.client < 0) continue;
      Serve(c, client.revents, server.revents);
    }
    Sweep();
    if (fds[1].revents != 0) Accept();
    Publish();
  }

  void Serve(Connection& c, short client_events, short server_events) {
    if (c.dead) {
      // Anything other than more data or a retry means the client has gone, and its socket is
      // closed.
      if (client_events != 0 && !Discard(c)) Close(c);
      return;
    }
    const short err = POLLERR | POLLNVAL;
    if ((client_events & err) || (server_events & err)) {
      ResetBoth(c);
      return;
    }
    // A side that hung up while its reading waits (a stall, a full queue)
    // would wake the loop at once, again and again: the connection ends.
    if (((client_events & POLLHUP) && !CanRead(c, kUp)) || ((server_events & POLLHUP) && !CanRead(c, kDown))) {
      ResetBoth(c);
      return;
    }
    if ((client_events & (POLLIN | POLLHUP)) && CanRead(c, kUp) && !Read(c, kUp)) return;
    // CanRead is asked again because the read above may have used up the stall budget.
    if ((server_events & (POLLIN | POLLHUP)) && CanRead(c, kDown) && !Read(c, kDown)) return;
    if ((server_events & POLLOUT) && !Write(c, kUp)) return;
    if ((client_events & POLLOUT) && !Write(c, kDown)) return;
    for (Way way : {kUp, kDown}) {
      Direction& d = way == kUp ? c.up : c.down;
      // The end of a stream is passed on only once its queue has drained, so delayed or paced
      // bytes still arrive. The other direction stays open until it ends too.
      if (d.eof && d.queue.empty() && !d.shut) {
        ::shutdown(way == kUp ? c.server : c.client, SHUT_WR);
        d.shut = true;
      }
    }
    if (c.up.shut && c.down.shut) Close(c);
  }

  // Reads what a dead connection's client sent and drops it; false when
  // the client went away.
  bool Discard(Connection& c) {
    char buf[kReadChunk];
    const ssize_t n = ::recv(c.client, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      counts_.bytes_discarded += static_cast<uint64_t>(n);
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }

  // Reads one chunk for `way`; false when the connection was closed.
  bool Read(Connection& c, Way way) {
    Direction& d = way == kUp ? c.up : c.down;
    size_t want = kReadChunk;
    // With a budget of 20000 the reads take at most 16384 and then 3616 bytes, if the data is
    // there. Callers check CanRead first, since a zero-length read would look like the end of the
    // stream.
    if (way == kUp) want = std::min(want, c.stall_budget);
    std::string buf(want, '\0');
    const ssize_t n = ::recv(way == kUp ? c.client : c.server, buf.data(), want, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      ResetBoth(c);
      return false;
    }
    if (n == 0) {
      d.eof = true;
      return true;
    }
    buf.resize(static_cast<size_t>(n));
    if (way == kUp && c.stall_budget != kNoStall) c.stall_budget -= static_cast<size_t>(n);
    // Only the direction towards the client is delayed, so the delay adds once to a round trip.
    const Clock::time_point ready = Clock::now() + (way == kDown ? settings_.delay : std::chrono::milliseconds(0));
    d.queued += buf.size();
    d.queue.push_back(Chunk{ready, std::move(buf), 0});
    return true;
  }

  // Writes from the head of `way`'s queue, within the bandwidth; false when
  // the connection was closed.
  bool Write(Connection& c, Way way) {
    Direction& d = way == kUp ? c.up : c.down;
    const Clock::time_point now = Clock::now();
    // Checked again because another connection may have used the shared bandwidth since the poll
    // was set up.
    if (d.queue.empty() || d.queue.front().ready > now || next_send_[way] > now) return true;
    Chunk& head = d.queue.front();
    size_t n = head.bytes.size() - head.sent;
    // At 100000 bytes per second a slice is 2000 bytes. Below 50 the division gives 0, so at least
    // one byte is sent.
    const uint64_t bps = settings_.bytes_per_second;
    // Paced in slices of 20 ms worth of bytes.
    if (bps != 0) n = std::min<size_t>(n, std::max<uint64_t>(1, bps / 50));
    const ssize_t sent =
        ::send(way == kUp ? c.server : c.client, head.bytes.data() + head.sent, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      ResetBoth(c);
      return false;
    }
    const auto bytes = static_cast<uint64_t>(sent);
    head.sent += bytes;
    d.queued -= bytes;
    (way == kUp ? counts_.bytes_up : counts_.bytes_down) += bytes;
    if (head.sent == head.bytes.size()) d.queue.pop_front();
    if (bps != 0) {
      // Sending 2000 bytes at 100000 per second blocks the direction for 20 ms. Time is counted
      // from now, so an idle link saves up no credit.
      next_send_[way] = std::max(now, next_send_[way]) + std::chrono::duration_cast<Clock::duration>(
                                                             std::chrono::nanoseconds(bytes * 1'000'000'000 / bps));
    }
    return true;
  }

  void Accept() {
    // Takes all pending connections in one go; the non-blocking listener ends the loop when none
    // is left.
    for (;;) {
      const int fd = ::accept4(link_.listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ++counts_.accepted;
      Connection c;
      c.client = fd;
      switch (settings_.mode) {
        case Mode::kRefuse:
          // The kernel has already completed the handshake, so the client sees its connect succeed
          // and then a reset.
          Reset(fd);
          ++counts_.refused;
          continue;
        case Mode::kBlackHole:
          // No connection to the target is opened; what the client sends is read and dropped.
          c.dead = true;
          ++counts_.black_holed;
          break;
        case Mode::kStall:
        case Mode::kPass:
        // Only connections open at the switch die in this mode; new ones are forwarded normally.
        case Mode::kOldConnectionsDead:
          c.server = ConnectTarget(link_.target_port_);
          if (c.server < 0) {
            Reset(fd);
            ++counts_.refused;
            continue;
          }
          ++counts_.forwarded;
          if (settings_.mode == Mode::kStall) c.stall_budget = settings_.stall_after;
          break;
      }
      conns_.push_back(std::move(c));
    }
  }

  TcpLink& link_;
  Settings settings_;
  uint64_t applied_ = 0;
  std::list<Connection> conns_;
  // Shared by all connections, so the bandwidth limit holds for the link as a whole in each
  // direction. The initial value lies in the past and lets the first write go at once.
  Clock::time_point next_send_[2] = {};
  Counts counts_;
};

Result<std::unique_ptr<TcpLink>> TcpLink::Start(uint16_t target_port) {
  std::unique_ptr<TcpLink> link(new TcpLink());
  link->target_port_ = target_port;
  link->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (link->listen_fd_ < 0) return Error(ErrnoMessage("tcp link: socket", errno));
  // Port 0 lets the kernel choose; getsockname below reads back which one it took.
  sockaddr_in addr = Loopback(0);
  if (::bind(link->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(link->listen_fd_, SOMAXCONN) != 0) {
    // Early returns leave the cleanup to the destructor, which copes with a link that has no
    // thread or is missing descriptors.
    return Error(ErrnoMessage("tcp link: listen", errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(link->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error(ErrnoMessage("tcp link: getsockname", errno));
  }
  link->port_ = ntohs(addr.sin_port);
  link->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (link->wake_fd_ < 0) return Error(ErrnoMessage("tcp link: eventfd", errno));
  link->loop_ = std::make_unique<Loop>(*link);
  try {
    link->thread_ = std::thread([l = link.get()] { l->loop_->Run(); });
  } catch (const std::system_error& e) {
    return Error(fmt::format("tcp link: thread: {}", e.what()));
  }
  return link;
}

TcpLink::~TcpLink() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    changed_.NotifyAll();
  }
  if (thread_.joinable()) {
    // Without this the thread could sleep in poll without end and the join would hang.
    Wake();
    thread_.join();
  }
  // Closes the remaining connections; this is only possible after the join, as the loop's state
  // has no lock.
  loop_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string TcpLink::target() const { return fmt::format("127.0.0.1:{}", port_); }

void TcpLink::Wake() {
  // The eventfd remembers the write, so a wake sent just before the loop enters poll is not lost.
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void TcpLink::SetMode(Mode mode) {
  MutexLock lock(mu_);
  mode_ = mode;
  const uint64_t generation = ++mode_generation_;
  lock.Unlock();
  Wake();
  lock.Lock();
  // Uses >= because a concurrent SetMode may raise the generation further, and the loop then
  // applies only the newest one.
  changed_.Wait(lock, [&]() VORLAP_REQUIRES(mu_) { return applied_generation_ >= generation || stopping_; });
}

TcpLink::Mode TcpLink::mode() const {
  MutexLock lock(mu_);
  return mode_;
}

void TcpLink::SetStallAfter(size_t bytes) {
  {
    MutexLock lock(mu_);
    stall_after_ = bytes;
  }
  Wake();
}

void TcpLink::SetDelay(std::chrono::milliseconds delay) {
  {
    MutexLock lock(mu_);
    delay_ = delay;
  }
  Wake();
}

void TcpLink::SetBandwidth(uint64_t bytes_per_second) {
  {
    MutexLock lock(mu_);
    bytes_per_second_ = bytes_per_second;
  }
  Wake();
}

TcpLink::Counts TcpLink::counts() const {
  MutexLock lock(mu_);
  return counts_;
}

bool TcpLink::WaitFor(const std::function<bool(const Counts&)>& pred, std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  // `pred` runs with mu_ held, which is why it gets the counts as an argument. It is tried again
  // as the loop publishes.
  return changed_.WaitFor(lock, timeout, [&]() VORLAP_REQUIRES(mu_) { return pred(counts_); });
}

}  // namespace vorlap::otel::testing
