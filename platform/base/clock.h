// Clocks: the three clocks the service reads, behind one small interface so
// tests can step and advance them without sleeping.
//
//   wall       CLOCK_REALTIME: stamps data points, files and log lines. It
//              steps, in either direction and by any amount, when time sync
//              arrives or an operator sets it.
//   monotonic  std::chrono::steady_clock (CLOCK_MONOTONIC): every deadline,
//              timed wait, back-off and rate limit. Never steps.
//   boot       CLOCK_BOOTTIME: like monotonic, and also counts time spent
//              suspended. With the wall clock it gives the offset that tells
//              whether (and by how much) the wall clock has stepped.
//
// Timed waits go through the clock (WaitUntil, SleepUntil) so that a fake
// clock can end them when a test advances it. This is the one home of the
// service's clocks: new code takes a `const Clocks&` (SystemClocks() by
// default) rather than reading std::chrono or clock_gettime itself.
//
// SystemClocks() is process-wide and stateless; FakeClocks is for tests.
// Both are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace vorlap {

class Clocks {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clocks() = default;

  // Nanoseconds since the Unix epoch on the wall clock (may be negative on a
  // box whose clock is set before 1970).
  virtual int64_t WallNanos() const = 0;
  // The monotonic clock.
  virtual MonoTime Monotonic() const = 0;
  // Nanoseconds since boot, suspension included.
  virtual int64_t BootNanos() const = 0;

  // Waits on `cv` (with `lock` held on entry and on return) until `done()`
  // holds, `stop` is requested or the monotonic clock reaches `deadline`.
  // Returns done() at the end. The notifier must hold the lock's mutex when
  // it changes what done() reads.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         const std::stop_token& stop, MonoTime deadline, const std::function<bool()>& done) const;

  // Sleeps until the monotonic clock reaches `deadline` or `stop` is
  // requested, whichever comes first. Returns true when the deadline was
  // reached, false when stopped (also when both hold).
  virtual bool SleepUntil(const std::stop_token& stop, MonoTime deadline) const;
};

// The real clocks.
const Clocks& SystemClocks();

// Nanoseconds of a timespec (the one conversion; no overflow check: a
// timespec from the kernel fits for the next 290 years).
constexpr int64_t TimespecNanos(int64_t sec, int64_t nsec) { return sec * 1'000'000'000 + nsec; }

// Test clocks: start at the given instants and move only when told. Waits end
// when Advance moves the monotonic clock past their deadline.
class FakeClocks final : public Clocks {
 public:
  explicit FakeClocks(int64_t wall_nanos = 1'700'000'000'000'000'000, int64_t boot_nanos = 1'000'000'000'000);

  int64_t WallNanos() const override;
  MonoTime Monotonic() const override;
  int64_t BootNanos() const override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                 MonoTime deadline, const std::function<bool()>& done) const override;
  bool SleepUntil(const std::stop_token& stop, MonoTime deadline) const override;

  // Moves every clock forward by `d` (time passes).
  void Advance(std::chrono::nanoseconds d);
  // Steps the wall clock alone by `d` (either sign): what time sync does.
  void StepWall(std::chrono::nanoseconds d);

 private:
  mutable Mutex mu_;
  int64_t wall_ VORLAP_GUARDED_BY(mu_);
  int64_t boot_ VORLAP_GUARDED_BY(mu_);
  std::chrono::nanoseconds mono_ VORLAP_GUARDED_BY(mu_){std::chrono::hours(1)};
};

}  // namespace vorlap
