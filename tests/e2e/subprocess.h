// A child process for end-to-end tests: started with exactly the given
// arguments and environment, its standard output and error collected in the
// background, signalled and waited for with time limits.
//
// The child dies with the test: it runs in a process group of its own, which
// the destructor kills whole (what the child started goes too) before it
// reaps the child, and it gets SIGKILL when the thread that started it ends
// (the parent-death signal), so a test that crashes or is killed by its
// timeout leaves no service running. Start children from the test's own
// thread, not from a helper thread that ends before them. Methods may be
// called from the test thread while the collector thread runs.
//
// Under an emulator (a cross build whose tests run under qemu-user, built
// with VORLAP_TEST_EMULATOR): a program built for the tests' own machine is
// started through the emulator, since the kernel cannot start it itself;
// other programs (the shell, setpriv) are started as they are, and a wrapper
// that then starts the service puts EmulatorCommand() in front of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/result.h"

namespace vorlap::e2e {

// Whether these tests run under an emulator (a cross build's tests under
// qemu-user): for the few cases whose timing emulation cannot meet.
bool UnderEmulator();

class Subprocess {
 public:
  // Starts `binary` with argv[0] = `binary`, then `args`; the environment is
  // `env` ("NAME=value" entries) and nothing else.
  static Result<std::unique_ptr<Subprocess>> Start(const std::string& binary, const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  void Signal(int sig);
  // The child's process id (the emulator's, under one).
  pid_t pid() const { return pid_; }

  // The words that start `binary` on this machine: the emulator and its
  // arguments, then `binary`, when `binary` must run under the emulator;
  // `binary` alone otherwise.
  static std::vector<std::string> EmulatorCommand(const std::string& binary);

  // Waits until the child catches `sig` with a handler (as /proc shows it);
  // false after `timeout` or when the child has ended. For a child that runs
  // under the emulator, /proc shows the emulator's handlers (qemu catches every signal whose
  // default action is fatal from its first instruction on): there it waits
  // until the child's signalfd takes `sig` (the service adds a signal to its
  // signalfd just before it installs the handler), then a moment more.
  bool WaitForSignalHandler(int sig, std::chrono::milliseconds timeout);

  // Waits until standard output or error contains `text`; false after
  // `timeout` or when the child closed both without writing it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);

  // The exit status (or 128 + signal number when a signal ended the child),
  // or nullopt when it still runs after `timeout`. Once it has ended, the
  // output it wrote is complete.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout();
  std::string Stderr();

 private:
  Subprocess(pid_t pid, int out_fd, int err_fd, bool emulated);
  void Collect(int out_fd, int err_fd);

  pid_t pid_;
  const bool emulated_;  // the child runs under the emulator
  std::optional<int> status_;
  std::mutex mu_;  // guards out_, err_, closed_
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool closed_ = false;
  std::thread collector_;
};

}  // namespace vorlap::e2e
