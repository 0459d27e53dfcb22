// Delivery of termination signals to a waiting thread.
//
// RegisterSignals installs a sigaction handler for the given signals that
// writes the signal number into a process-wide self-pipe; Wait blocks on the
// pipe. From registration on, those signals no longer take their default
// action; the handlers stay installed until the process ends. Signals that
// arrive while nobody waits are kept (the pipe holds far more than needed);
// one that finds the pipe full is dropped, which is harmless: a waiter only
// needs one.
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
  explicit SignalQueue(int read_fd) : read_fd_(read_fd) {}
  int read_fd_;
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

// Installs the handlers (on the first call, also the process-wide queue) and
// returns the queue, which lives until the process ends. Error: the pipe or a
// handler could not be set up (errno text).
Result<SignalQueue*> RegisterSignals(std::initializer_list<int> signals);

}  // namespace vorlap
