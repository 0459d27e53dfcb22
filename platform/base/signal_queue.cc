#include "platform/base/signal_queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace vorlap {

namespace {

std::atomic<int> g_write_fd{-1};

void OnSignal(int sig) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);  // a full pipe drops the signal
  }
  errno = saved_errno;
}

Error Errno(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

}  // namespace

int SignalQueue::Wait() {
  for (;;) {
    // Wait in poll, then read: the read end is blocking, but a thread parked
    // in poll is one that ThreadSanitizer knows to be blocked, so it delivers
    // the signal to it at once instead of deferring it.
    pollfd pfd{read_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      ::pause();
      continue;
    }
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    // The write end is never closed, so this cannot happen; do not spin.
    ::pause();
  }
}

SignalBlockGuard::SignalBlockGuard(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : signals) sigaddset(&set, sig);
  active_ = ::pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
}

void SignalBlockGuard::Release() {
  if (!active_) return;
  active_ = false;
  (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

Result<SignalQueue*> RegisterSignals(std::initializer_list<int> signals) {
  static std::mutex mu;  // guards queue
  static SignalQueue* queue = nullptr;
  std::scoped_lock lock(mu);
  if (queue == nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Errno("pipe");
    // Only the write end is non-blocking: the handler must never block.
    if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
      Error err = Errno("fcntl");
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
    g_write_fd.store(fds[1], std::memory_order_relaxed);
    queue = new SignalQueue(fds[0]);  // lives until the process ends
  }
  for (const int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) != 0) return Errno(fmt::format("sigaction {}", sig));
  }
  return queue;
}

}  // namespace vorlap
