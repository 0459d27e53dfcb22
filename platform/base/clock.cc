#include "platform/base/clock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace vorlap {
namespace {

int64_t Read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return TimespecNanos(ts.tv_sec, ts.tv_nsec);
}

class RealClocks final : public Clocks {
 public:
  int64_t WallNanos() const override { return Read(CLOCK_REALTIME); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  int64_t BootNanos() const override { return Read(CLOCK_BOOTTIME); }
};

}  // namespace

bool Clocks::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                       MonoTime deadline, const std::function<bool()>& done) const {
  // steady_clock deadlines: the wait is timed on CLOCK_MONOTONIC, so a wall
  // clock step neither stretches nor shortens it.
  return cv.wait_until(lock, stop, deadline, done);
}

bool Clocks::SleepUntil(const std::stop_token& stop, MonoTime deadline) const {
  // No lock: nothing is shared but the wake-up, a word the stop callback
  // sets before it wakes the futex. The futex's absolute timeout runs on
  // CLOCK_MONOTONIC, the steady clock's, so a wall clock step neither
  // stretches nor shortens the sleep.
  if (stop.stop_requested()) return false;
  std::atomic<uint32_t> woken{0};
  const std::stop_callback wake(stop, [&woken] {
    woken.store(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&woken), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  });
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  const timespec until{static_cast<time_t>(since_epoch.count() / 1'000'000'000),
                       static_cast<long>(since_epoch.count() % 1'000'000'000)};
  while (woken.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    // Returns at the deadline (ETIMEDOUT), on a wake-up, when `woken` is
    // already set (EAGAIN) or on a signal (EINTR); the loop looks again.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&woken), FUTEX_WAIT_BITSET_PRIVATE, 0, &until, nullptr,
            FUTEX_BITSET_MATCH_ANY);
  }
  return !stop.stop_requested();
}

const Clocks& SystemClocks() {
  static const RealClocks* const clocks = new RealClocks();
  return *clocks;
}

FakeClocks::FakeClocks(int64_t wall_nanos, int64_t boot_nanos) : wall_(wall_nanos), boot_(boot_nanos) {}

int64_t FakeClocks::WallNanos() const {
  MutexLock lock(mu_);
  return wall_;
}

Clocks::MonoTime FakeClocks::Monotonic() const {
  MutexLock lock(mu_);
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(mono_));
}

int64_t FakeClocks::BootNanos() const {
  MutexLock lock(mu_);
  return boot_;
}

bool FakeClocks::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                           const std::stop_token& stop, MonoTime deadline, const std::function<bool()>& done) const {
  // Polls the fake time in short real waits: Advance needs no list of
  // waiters, and a test never waits longer than a millisecond for its effect.
  while (!done() && !stop.stop_requested() && Monotonic() < deadline) {
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), [] { return false; });
  }
  return done();
}

bool FakeClocks::SleepUntil(const std::stop_token& stop, MonoTime deadline) const {
  // Short real sleeps, as WaitUntil above.
  while (Monotonic() < deadline) {
    if (!SystemClocks().SleepUntil(stop, std::chrono::steady_clock::now() + std::chrono::milliseconds(1))) return false;
  }
  return !stop.stop_requested();
}

void FakeClocks::Advance(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  wall_ += d.count();
  boot_ += d.count();
  mono_ += d;
}

void FakeClocks::StepWall(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  wall_ += d.count();
}

}  // namespace vorlap
