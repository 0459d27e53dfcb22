// Delivery of termination signals to a waiting thread.
//
// RegisterSignals blocks the given signals in the calling thread, adds them
// to a process-wide signalfd and installs a sigaction handler for them that
// writes the signal number into a process-wide self-pipe; Wait blocks on
// both. A signal is thus received either way: held by the kernel while every
// thread blocks it (the usual case once the threads were started under a
// SignalBlockGuard) and read from the signalfd, or run through the handler
// in a thread that leaves it unblocked. From registration on, those signals
// no longer take their default action; the handlers stay installed and the
// signals blocked in the registering thread until the process ends.
//
// A standard signal that arrives while the same one is still pending is
// merged with it by the kernel, and one that finds the pipe full is dropped;
// both are harmless here: a waiter only needs one.
//
// Thread-safe: the handler is async-signal-safe; Wait may be called from any
// thread.
#pragma once

#include <signal.h>

#include <initializer_list>

#include "platform/base/result.h"

namespace vorlap {

class SignalQueue {
 public:
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until one of the registered signals has arrived; returns its
  // number.
  int Wait();

 private:
  friend Result<SignalQueue*> RegisterSignals(std::initializer_list<int> signals);
  SignalQueue(int pipe_fd, int signal_fd) : pipe_fd_(pipe_fd), signal_fd_(signal_fd) {}
  int pipe_fd_;    // read end of the handler's pipe (non-blocking)
  int signal_fd_;  // signalfd for the registered signals (non-blocking)
};

// Blocks the given signals in the calling thread while it lives, so that the
// threads started meanwhile (by us or by libraries) inherit the blocked mask
// and a signal is delivered to a thread that leaves it unblocked. Release (or
// the destructor) restores the mask the thread had before; a signal that
// arrived in between is then delivered.
class SignalBlockGuard {
 public:
  explicit SignalBlockGuard(std::initializer_list<int> signals);
  ~SignalBlockGuard() { Release(); }
  SignalBlockGuard(const SignalBlockGuard&) = delete;
  SignalBlockGuard& operator=(const SignalBlockGuard&) = delete;

  void Release();

 private:
  sigset_t previous_{};
  bool active_ = false;
};

// Blocks the signals in the calling thread, then installs the handlers (on
// the first call, also the process-wide queue) and returns the queue, which
// lives until the process ends. Error: the pipe, the signalfd, the mask or a
// handler could not be set up (errno text).
Result<SignalQueue*> RegisterSignals(std::initializer_list<int> signals);

}  // namespace vorlap
