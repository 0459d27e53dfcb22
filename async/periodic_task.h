// PeriodicTask: runs one Task on a fixed interval on a thread of its own until
// the cancellation token is triggered, then stops the task and releases the
// wait group.
//
// Ticks follow start + k * interval on the monotonic clock; a tick that falls
// due while a run is in progress is held (one at most) and the rest are
// dropped. A failure is logged as a warning when it begins, and repeated
// identical failures once per (maxLogLines + 1) runs; the first success after
// failed runs is logged at info level ("<name> periodic task completed again
// after <n> failed runs"), so the end of an outage is visible too. All runs,
// and the failure-suppression state, are confined to one thread at a time
// (the caller of Start for the immediate run, then the loop thread), so no
// lock is needed. The schedule is a Ticker (platform/base/ticker.h) with
// Late::kHoldOne. The PeriodicTask does not own the Task; both
// must outlive the loop thread, which the destructor joins.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/wait_group.h"

namespace vorlap::async {

using Duration = std::chrono::nanoseconds;

// The interface of a periodic task.
class Task {
 public:
  virtual ~Task() = default;
  // One unit of work. Gets the runner's cancellation token.
  virtual Error Run(std::stop_token ctx) = 0;
  // Called once, on the loop thread, after the last run has returned.
  virtual void Stop() = 0;
};

// A queue of booleans whose receiving end a PeriodicTask can wait on before
// starting. Thread-safe.
class SetupSignal {
 public:
  void Send(bool value) VORLAP_EXCLUDES(mu_);
  // Closing ends every wait, present and future.
  void Close() VORLAP_EXCLUDES(mu_);
  // Blocks until a value can be taken (and takes it) or the queue is closed.
  void Receive() VORLAP_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;  // a value was sent, or the queue closed
  int pending_ VORLAP_GUARDED_BY(mu_) = 0;
  bool closed_ VORLAP_GUARDED_BY(mu_) = false;
};

inline constexpr int DefaultMaxLogLines = 60;

class PeriodicTask {
 public:
  // `pre_setup_done` may be null; otherwise it must outlive Start.
  // `clocks` defaults to the real clocks and must outlive the loop.
  PeriodicTask(std::string name, Task& task, Duration interval, SetupSignal* pre_setup_done, bool disabled,
               bool start_immediately, int max_log_lines, const Clocks& clocks = SystemClocks());
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the loop (see the header comment). Call once. A disabled task, or
  // one with an interval that is not positive, logs why and starts nothing:
  // no thread, the wait group untouched, Stop never called.
  void Start(std::stop_token ctx, WaitGroup& wg);

  // One run with failure handling: used by the loop and by Start's immediate
  // run. Not thread-safe; only ever called on the thread that owns the runs.
  void runAndHandleError(std::stop_token ctx);

  const std::string Name;
  Task& task;
  const Duration Interval;
  SetupSignal* const PreSetupDone;
  const bool Disabled;
  const bool StartImmediately;

 private:
  void Loop(std::stop_token ctx, Clocks::MonoTime start, WaitGroup& wg);

  Error previousError_;
  int64_t logCounter_ = 0;
  int64_t failedRuns_ = 0;  // consecutive failed runs; a success after some is logged
  const int64_t maxLogLines_;
  const Clocks& clock_;
  std::jthread thread_;
};

// Builds a PeriodicTask with the real clock (the object is neither copyable
// nor movable, hence the pointer).
std::unique_ptr<PeriodicTask> NewPeriodicTask(std::string name, Task& task, Duration interval,
                                              SetupSignal* pre_setup_done, bool disabled, bool start_immediately,
                                              int max_log_lines);

}  // namespace vorlap::async
