#include "platform/base/signal_queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/base/errno_text.h"
#include "platform/base/mutex.h"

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

Error Errno(std::string_view what) { return Error(ErrnoMessage(what, errno)); }

}  // namespace

int SignalQueue::Wait() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {pipe_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::pause();  // cannot happen with valid descriptors; do not spin
      continue;
    }
    // Both descriptors are non-blocking: another waiter may have taken what
    // poll reported.
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
    }
    if (fds[1].revents != 0) {
      unsigned char byte = 0;
      if (::read(pipe_fd_, &byte, 1) == 1) return byte;
    }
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

namespace {

// What RegisterSignals has set up; lives until the process ends.
struct Registration {
  Mutex mu;
  SignalQueue* queue VORLAP_GUARDED_BY(mu) = nullptr;
  sigset_t registered VORLAP_GUARDED_BY(mu);
};

Registration& TheRegistration() {
  static Registration* const registration = new Registration;
  return *registration;
}

}  // namespace

Result<SignalQueue*> RegisterSignals(std::initializer_list<int> signals) {
  Registration& r = TheRegistration();
  MutexLock lock(r.mu);
  if (r.queue == nullptr) sigemptyset(&r.registered);
  sigset_t added;
  sigemptyset(&added);
  for (const int sig : signals) {
    if (sigaddset(&added, sig) != 0) return Errno(fmt::format("signal {}", sig));
    sigaddset(&r.registered, sig);
  }
  // Blocked before the handlers exist: from the moment a signal is caught
  // rather than fatal, this thread leaves it to the signalfd.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &added, nullptr); rc != 0) {
    errno = rc;
    return Errno("pthread_sigmask");
  }
  if (r.queue == nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Errno("pipe");
    const int sfd = ::signalfd(-1, &r.registered, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
      Error err = Errno("signalfd");
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
    g_write_fd.store(fds[1], std::memory_order_relaxed);
    r.queue = new SignalQueue(fds[0], sfd);  // lives until the process ends
  } else if (::signalfd(r.queue->signal_fd_, &r.registered, 0) < 0) {
    return Errno("signalfd");
  }
  for (const int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) != 0) return Errno(fmt::format("sigaction {}", sig));
  }
  return r.queue;
}

}  // namespace vorlap
