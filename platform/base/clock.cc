#include "platform/base/clock.h"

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

const Clocks& SystemClocks() {
  static const RealClocks* const clocks = new RealClocks();
  return *clocks;
}

FakeClocks::FakeClocks(int64_t wall_nanos, int64_t boot_nanos) : wall_(wall_nanos), boot_(boot_nanos) {}

int64_t FakeClocks::WallNanos() const {
  std::scoped_lock lock(mu_);
  return wall_;
}

Clocks::MonoTime FakeClocks::Monotonic() const {
  std::scoped_lock lock(mu_);
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(mono_));
}

int64_t FakeClocks::BootNanos() const {
  std::scoped_lock lock(mu_);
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

void FakeClocks::Advance(std::chrono::nanoseconds d) {
  std::scoped_lock lock(mu_);
  wall_ += d.count();
  boot_ += d.count();
  mono_ += d;
}

void FakeClocks::StepWall(std::chrono::nanoseconds d) {
  std::scoped_lock lock(mu_);
  wall_ += d.count();
}

}  // namespace vorlap
