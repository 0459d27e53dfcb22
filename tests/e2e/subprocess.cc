#include "tests/e2e/subprocess.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/errno_text.h"

namespace vorlap::e2e {

namespace {

// The ELF machine field of a program (bytes 18-19 of the header), or
// nullopt for anything that is not an ELF file.
std::optional<std::array<char, 2>> ElfMachine(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::array<char, 20> header{};
  if (!file.read(header.data(), header.size())) return std::nullopt;
  constexpr char kMagic[4] = {0x7f, 'E', 'L', 'F'};
  if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  return std::array<char, 2>{header[18], header[19]};
}

// The emulator command of the cross build, split into words; empty when the
// tests run natively.
std::vector<std::string> Emulator() {
#ifdef VORLAP_TEST_EMULATOR
  std::vector<std::string> words;
  std::istringstream in(VORLAP_TEST_EMULATOR);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
#else
  return {};
#endif
}

}  // namespace

bool UnderEmulator() { return !Emulator().empty(); }

std::vector<std::string> Subprocess::EmulatorCommand(const std::string& binary) {
  std::vector<std::string> command = Emulator();
  // Only programs built for the machine these tests were built for need it
  // (under qemu-user, /proc/self/exe is the emulated program).
  if (!command.empty()) {
    const auto machine = ElfMachine(binary);
    if (!machine || machine != ElfMachine("/proc/self/exe")) command.clear();
  }
  command.push_back(binary);
  return command;
}

Result<std::unique_ptr<Subprocess>> Subprocess::Start(const std::string& binary, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env) {
  int out[2], err[2], exec_status[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", ErrnoText(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Error(fmt::format("pipe: {}", ErrnoText(errno)));
  }
  // Carries the errno of a failed exec; closed by a successful one.
  if (::pipe2(exec_status, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return Error(fmt::format("pipe: {}", ErrnoText(errno)));
  }
  const std::vector<std::string> command = EmulatorCommand(binary);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child of a threaded parent: async-signal-safe calls only.
    // Its own process group, which the destructor kills whole.
    ::setpgid(0, 0);
    // It dies with the thread that started it (the test's), however the
    // test ends; the parent may have gone before the request took effect.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Default signal dispositions and an empty mask.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    const int e = errno;
    (void)!::write(exec_status[1], &e, sizeof e);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(out[1]);
  ::close(err[1]);
  ::close(exec_status[1]);
  if (pid < 0) {
    for (int fd : {out[0], err[0], exec_status[0]}) ::close(fd);
    return Error(fmt::format("spawn {}: {}", binary, ErrnoText(fork_errno)));
  }
  // Also from this side, so that a kill of the group right away finds it.
  ::setpgid(pid, pid);
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_status[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(exec_status[0]);
  if (n > 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::waitpid(pid, nullptr, 0);
    return Error(fmt::format("spawn {}: {}", binary, ErrnoText(exec_errno)));
  }
  return std::unique_ptr<Subprocess>(new Subprocess(pid, out[0], err[0], command.size() > 1));
}

Subprocess::Subprocess(pid_t pid, int out_fd, int err_fd, bool emulated)
    : pid_(pid), emulated_(emulated), collector_([this, out_fd, err_fd] { Collect(out_fd, err_fd); }) {}

Subprocess::~Subprocess() {
  // The whole group: what the child started goes too (a wrapper's children,
  // a service's helpers), and with it the last writers of the pipes.
  ::kill(-pid_, SIGKILL);
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(10));
  }
  collector_.join();
}

void Subprocess::Collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        std::scoped_lock lock(mu_);
        (p.fd == out_fd ? out_ : err_).append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        ::close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  std::scoped_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Subprocess::Signal(int sig) { ::kill(pid_, sig); }

// Whether a signalfd of process `pid` takes `sig` (its mask, as
// /proc/PID/fdinfo shows it).
static bool SignalfdTakes(pid_t pid, int sig) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) != "anon_inode:[signalfd]") continue;
    std::ifstream info(fmt::format("/proc/{}/fdinfo/{}", pid, fd.path().filename().string()));
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("sigmask:")) continue;
      const uint64_t mask = std::stoull(line.substr(8), nullptr, 16);
      if ((mask >> (sig - 1)) & 1) return true;
    }
  }
  return false;
}

bool Subprocess::WaitForSignalHandler(int sig, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (emulated_) {
    for (;;) {
      if (SignalfdTakes(pid_, sig)) {
        // The handler follows within a few system calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return !Wait(std::chrono::milliseconds(0));
      }
      if (Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const std::string status_path = fmt::format("/proc/{}/status", pid_);
  for (;;) {
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("SigCgt:")) continue;
      const uint64_t caught = std::stoull(line.substr(7), nullptr, 16);
      if ((caught >> (sig - 1)) & 1) return true;
    }
    if (Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Subprocess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos || closed_;
  }) && (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos);
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wstatus = 0;
    const pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      // Let the collector drain what the child wrote last.
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, deadline, [this] { return closed_; });
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Subprocess::Stdout() {
  std::scoped_lock lock(mu_);
  return out_;
}

std::string Subprocess::Stderr() {
  std::scoped_lock lock(mu_);
  return err_;
}

}  // namespace vorlap::e2e
