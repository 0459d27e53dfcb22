/*
 * Runs a task at fixed ticks on its own thread, after an optional wait for a setup signal and an
 * optional first run on the caller's thread. Both kinds of run go through runAndHandleError, which
 * turns exceptions into errors and thins out repeated warnings. The loop ends when the caller's
 * token is triggered, then stops the task and releases the wait group.
 */
#include "async/periodic_task.h"

#include <exception>

#include "platform/base/ticker.h"
#include "platform/log/logger.h"

namespace vorlap::async {

// The value itself is not kept; each call adds one to the count that Receive takes from.
void SetupSignal::Send(bool) {
  MutexLock lock(mu_);
  ++pending_;
  cv_.NotifyAll();
}

void SetupSignal::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

void SetupSignal::Receive() {
  MutexLock lock(mu_);
  cv_.Wait(lock, [this]() VORLAP_REQUIRES(mu_) { return pending_ > 0 || closed_; });
  // A closed queue can wake the wait with nothing pending, and the count must not go below zero.
  if (pending_ > 0) --pending_;
}

PeriodicTask::PeriodicTask(std::string name, Task& task, Duration interval, SetupSignal* pre_setup_done,
                           bool disabled, bool start_immediately, int max_log_lines, const Clocks& clock)
    : Name(std::move(name)),
      task(task),
      Interval(interval),
      PreSetupDone(pre_setup_done),
      Disabled(disabled),
      StartImmediately(start_immediately),
      maxLogLines_(max_log_lines),
      clock_(clock) {}

std::unique_ptr<PeriodicTask> NewPeriodicTask(std::string name, Task& task, Duration interval,
                                              SetupSignal* pre_setup_done, bool disabled, bool start_immediately,
                                              int max_log_lines) {
  return std::make_unique<PeriodicTask>(std::move(name), task, interval, pre_setup_done, disabled,
                                        start_immediately, max_log_lines);
}

PeriodicTask::~PeriodicTask() {
  // The loop watches the token given to Start, not the jthread's own, so this blocks until that
  // token is triggered.
  if (thread_.joinable()) thread_.join();
}

void PeriodicTask::Start(std::stop_token ctx, WaitGroup& wg) {
  if (PreSetupDone != nullptr) PreSetupDone->Receive();
  if (Disabled) {
    VLOG_INFO().Msgf("Attempted to start disabled periodic task {}", Name);
    return;
  }
  if (Interval <= Duration::zero()) {
    // A ticker cannot run on this; refuse rather than spin or crash.
    VLOG_ERROR()
        .Field("interval_ns", static_cast<int64_t>(Interval.count()))
        .Msgf("Cannot start periodic task {}: interval must be positive", Name);
    return;
  }
  // Read before the immediate run, so its length does not shift the schedule: with a 100 ms
  // interval and a 30 ms first run, the first tick is still due at 100 ms.
  const Clocks::MonoTime start = clock_.Monotonic();
  if (StartImmediately) runAndHandleError(ctx);
  // Counted before the thread exists, so a Wait right after Start cannot find zero.
  wg.Add(1);
  thread_ = std::jthread([this, ctx, start, &wg] { Loop(ctx, start, wg); });
}

void PeriodicTask::Loop(std::stop_token ctx, Clocks::MonoTime start, WaitGroup& wg) {
  // Released on every way out, exceptions included.
  struct Release {
    WaitGroup& wg;
    ~Release() { wg.Done(); }
  } release{wg};
  try {
    VLOG_DEBUG().Msgf("{} periodic task started", Name);
    // Ticks at start + k * interval; one that falls due during a run is
    // held, the later ones dropped.
    Ticker ticker(clock_, start, Interval, Ticker::Late::kHoldOne);
    while (ticker.Wait(ctx)) runAndHandleError(ctx);
    // Exceptions from Run do not get here, but one from Stop itself ends in the handlers below.
    task.Stop();
    VLOG_DEBUG().Msgf("{} periodic task stopped", Name);
  } catch (const std::exception& e) {
    VLOG_ERROR().Field("error", std::string_view(e.what())).Msgf("{} periodic task ended unexpectedly", Name);
  } catch (...) {
    VLOG_ERROR().Msgf("{} periodic task ended unexpectedly", Name);
  }
}

void PeriodicTask::runAndHandleError(std::stop_token ctx) {
  Error err;
  try {
    err = task.Run(ctx);
  } catch (const std::exception& e) {
    err = Error(std::string("task threw: ") + e.what());
  } catch (...) {
    err = Error("task threw an unknown exception");
  }
  if (!err) {
    if (failedRuns_ > 0) {
      // The failure was logged when it began; say that it is over.
      VLOG_INFO().Msgf("{} periodic task completed again after {} failed runs", Name, failedRuns_);
    }
    // Forgetting the error makes the same message count as new after a success.
    previousError_ = Error();
    logCounter_ = 0;
    failedRuns_ = 0;
    return;
  }
  ++failedRuns_;
  // With a maximum of 60, identical failures are logged on run 1, held back on runs 2 to 61 and
  // logged again on run 62. A different message is logged at once.
  if (previousError_ && err.message() == previousError_.message() && logCounter_ < maxLogLines_) {
    ++logCounter_;
    return;
  }
  previousError_ = err;
  logCounter_ = 0;
  VLOG_WARN().Err(err).Msgf("Failed to complete periodic task {}", Name);
}

}  // namespace vorlap::async
