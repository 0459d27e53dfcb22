/*
 * Drives the periodic task with a hand-moved clock and a scripted task, so that the schedule can
 * be checked exactly without real intervals passing. The usual pattern is to start a runner, wait
 * until its loop sleeps on the fake clock, advance the time and compare the next deadline and the
 * run count. The tests of failure logging call runAndHandleError directly and need no thread. A
 * test that starts a loop must request a stop, or the runner's destructor would block.
 */
#include "async/periodic_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"

namespace vorlap::async {
namespace {

using std::chrono::milliseconds;
using TimePoint = Clocks::MonoTime;

// Time moves only when the test (or a task) advances it.
class FakeClock : public Clocks {
 public:
  int64_t WallNanos() const override { return 0; }
  int64_t BootNanos() const override { return 0; }
  TimePoint Monotonic() const override {
    std::scoped_lock lock(mu_);
    return now_;
  }
  bool SleepUntil(const std::stop_token& stop, TimePoint deadline) const override {
    std::unique_lock lock(mu_);
    // Publishes the deadline and the count before sleeping, which is what AwaitWait looks for. One
    // condition variable serves both directions, hence notify_all.
    waiting_until_ = deadline;
    ++waits_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    // Cleared so that AwaitWait cannot return the deadline of a sleep that is already over.
    waiting_until_.reset();
    return !stop.stop_requested();
  }
  // Also called from inside a run, on the loop thread, which holds no lock of this clock at that
  // point.
  void Advance(Duration d) {
    std::scoped_lock lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Blocks until the loop waits for the `n`-th time; returns that deadline.
  TimePoint AwaitWait(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waits_ >= n && waiting_until_.has_value(); });
    return *waiting_until_;
  }
  // Equals the initial now_, so it is the runner's start as long as Start comes before the first
  // Advance.
  TimePoint start() const { return TimePoint{}; }

 private:
  // Mutable because the clock interface is const, while sleeping has to lock and record.
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_{};
  mutable std::optional<TimePoint> waiting_until_;
  mutable int waits_ = 0;
};

class FakeTask : public Task {
 public:
  // Passes on_run the number of the run, counted from 1; without a script each run succeeds.
  Error Run(std::stop_token ctx) override {
    const int n = ++runs;
    if (on_run) return on_run(n, ctx);
    return Error();
  }
  void Stop() override { ++stops; }
  std::function<Error(int, std::stop_token)> on_run;
  // Atomic because the test reads the counts while the loop thread may be writing them.
  std::atomic<int> runs{0};
  std::atomic<int> stops{0};
};

class PeriodicTaskTest : public ::testing::Test {
 protected:
  // Debug level, since the started and stopped lines are logged at it.
  logger::testing::ScopedLogCapture log_{logger::Level::kDebug};
  FakeClock clock_;
  FakeTask task_;
  WaitGroup wg_;
  std::stop_source stop_;
  const Duration interval_ = milliseconds(100);
};

TEST_F(PeriodicTaskTest, FollowsFixedScheduleAndHoldsOneTickAfterALongRun) {
  // Run 2 takes 3.5 intervals: exactly one catch-up run follows at once, then
  // the schedule resumes at start + 6 intervals.
  task_.on_run = [&](int n, std::stop_token) {
    // 100 ms * 7 / 2 is 350 ms, so the run lasts from 2I to 5.5I. The ticks at 3I, 4I and 5I fall
    // due meanwhile; one is held and two are dropped.
    if (n == 2) clock_.Advance(interval_ * 7 / 2);
    return Error();
  };
  PeriodicTask runner("t", task_, interval_, nullptr, false, false, DefaultMaxLogLines, clock_);
  runner.Start(stop_.get_token(), wg_);
  EXPECT_EQ(clock_.AwaitWait(1), clock_.start() + interval_);
  EXPECT_EQ(task_.runs, 0);
  clock_.Advance(interval_);
  // Seeing the second sleep proves that run 1 has returned, so the count below is settled.
  EXPECT_EQ(clock_.AwaitWait(2), clock_.start() + 2 * interval_);
  EXPECT_EQ(task_.runs, 1);
  clock_.Advance(interval_);  // t = 2I: run 2 ends at 5.5I, run 3 follows at once
  EXPECT_EQ(clock_.AwaitWait(3), clock_.start() + 6 * interval_);
  EXPECT_EQ(task_.runs, 3);
  stop_.request_stop();
  wg_.Wait();
  EXPECT_EQ(task_.runs, 3);
  EXPECT_EQ(task_.stops, 1);
  EXPECT_EQ(log_->Count("t periodic task started"), 1);
  EXPECT_EQ(log_->Count("t periodic task stopped"), 1);
}

TEST_F(PeriodicTaskTest, StartImmediatelyRunsBeforeStartReturns) {
  PeriodicTask runner("t", task_, interval_, nullptr, false, true, DefaultMaxLogLines, clock_);
  runner.Start(stop_.get_token(), wg_);
  // Needs no waiting, as the first run happens on the calling thread.
  EXPECT_EQ(task_.runs, 1);
  EXPECT_EQ(clock_.AwaitWait(1), clock_.start() + interval_);
  stop_.request_stop();
  wg_.Wait();
  EXPECT_EQ(task_.stops, 1);
}

TEST_F(PeriodicTaskTest, DisabledAndNonPositiveIntervalStartNothing) {
  struct Case {
    const char* name;
    bool disabled;
    Duration interval;
    const char* log;
  } cases[] = {
      {"disabled", true, milliseconds(100), "Attempted to start disabled periodic task disabled"},
      {"zero", false, Duration::zero(), "Cannot start periodic task zero: interval must be positive"},
      {"negative", false, Duration(-1), "Cannot start periodic task negative: interval must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An immediate run is asked for as well, to show that the refusal comes before it.
    PeriodicTask runner(c.name, task_, c.interval, nullptr, c.disabled, true, DefaultMaxLogLines, clock_);
    runner.Start(stop_.get_token(), wg_);
    EXPECT_TRUE(wg_.WaitFor(milliseconds(0)));  // count untouched
    EXPECT_EQ(log_->Count(c.log), 1);
  }
  EXPECT_EQ(task_.runs, 0);
  EXPECT_EQ(task_.stops, 0);
}

TEST_F(PeriodicTaskTest, PreSetupSignalGatesStart) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "sent");
    SetupSignal setup;
    FakeTask task;
    // With an immediate run, passing the gate shows up as a finished run once Start returns.
    PeriodicTask runner("t", task, interval_, &setup, false, true, DefaultMaxLogLines, clock_);
    std::atomic<bool> started{false};
    std::thread starter([&] {
      runner.Start(stop_.get_token(), wg_);
      started = true;
    });
    // Gives the starter time to slip past a broken gate. A slow machine can hide such a fault but
    // cannot make a working gate fail.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(started);
    EXPECT_EQ(task.runs, 0);
    if (close) {
      setup.Close();
    } else {
      setup.Send(true);
    }
    starter.join();
    EXPECT_EQ(task.runs, 1);
    stop_.request_stop();
    wg_.Wait();
    // A stop request cannot be taken back, so the next round needs a new source.
    stop_ = std::stop_source();
  }
}

TEST_F(PeriodicTaskTest, CancellationDuringARunLetsItFinish) {
  std::atomic<bool> in_run{false};
  task_.on_run = [&](int, std::stop_token ctx) {
    // Tells the test that the run has begun; a stop requested earlier could end the sleep before
    // any run.
    in_run = true;
    while (!ctx.stop_requested()) std::this_thread::yield();
    EXPECT_EQ(task_.stops, 0);  // Stop comes only after the run returned
    return Error();
  };
  PeriodicTask runner("t", task_, interval_, nullptr, false, false, DefaultMaxLogLines, clock_);
  runner.Start(stop_.get_token(), wg_);
  clock_.AwaitWait(1);
  clock_.Advance(interval_);
  while (!in_run) std::this_thread::yield();
  stop_.request_stop();
  wg_.Wait();
  EXPECT_EQ(task_.runs, 1);
  EXPECT_EQ(task_.stops, 1);
  EXPECT_EQ(log_->Count("t periodic task stopped"), 1);
}

// Runs 1 and 62 warn in the first case, runs 1, 62 and 123 in the second. Each change of message
// warns, and so does the same message after a success. A success with no failure before it logs no
// recovery.
TEST_F(PeriodicTaskTest, RepeatedFailuresAreSuppressed) {
  struct Case {
    const char* name;
    std::vector<const char*> results;  // nullptr = success
    int max_log_lines;
    int warnings;
    int recoveries = 0;  // "completed again" lines
  };
  std::vector<const char*> same62(62, "A");
  std::vector<const char*> same123(123, "A");
  const Case cases[] = {
      {"62 identical", same62, 60, 2},
      {"123 identical", same123, 60, 3},
      {"A B A", {"A", "B", "A"}, 60, 3},
      {"A ok A", {"A", nullptr, "A"}, 60, 2, 1},
      {"zero max logs all", {"A", "A", "A"}, 0, 3},
      {"ok A A ok ok", {nullptr, "A", "A", nullptr, nullptr}, 60, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer for each case keeps the counts from adding up across cases.
    auto log = std::make_shared<logger::testing::CaptureWriter>();
    logger::SetMainOutput(log);
    FakeTask task;
    task.on_run = [&](int n, std::stop_token) {
      // Runs are numbered from 1, the results from 0.
      const char* r = c.results[static_cast<size_t>(n - 1)];
      return r ? Error(r) : Error();
    };
    PeriodicTask runner("t", task, interval_, nullptr, false, false, c.max_log_lines, clock_);
    for (size_t i = 0; i < c.results.size(); ++i) runner.runAndHandleError(stop_.get_token());
    EXPECT_EQ(log->Count("Failed to complete periodic task t"), c.warnings);
    EXPECT_EQ(log->Count("t periodic task completed again after "), c.recoveries);
  }
}

TEST_F(PeriodicTaskTest, RecoveryNamesTheFailedRuns) {
  FakeTask task;
  task.on_run = [](int n, std::stop_token) { return n <= 3 ? Error("A") : Error(); };
  PeriodicTask runner("t", task, interval_, nullptr, false, false, DefaultMaxLogLines, clock_);
  // Three failures and one success: only the first failure warns, yet the recovery line counts all
  // three.
  for (int i = 0; i < 4; ++i) runner.runAndHandleError(stop_.get_token());
  EXPECT_EQ(log_->Count("level=info msg=\"t periodic task completed again after 3 failed runs\""), 1);
}

TEST_F(PeriodicTaskTest, ThrowingRunIsAFailureNotACrash) {
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit on_run.
  task_.on_run = [](int, std::stop_token) -> Error { throw std::runtime_error("boom"); };
  PeriodicTask runner("t", task_, interval_, nullptr, false, false, DefaultMaxLogLines, clock_);
  runner.runAndHandleError(stop_.get_token());
  // The prefix comes from the handler for std::exception, so this also shows which path the
  // failure took.
  EXPECT_EQ(log_->Count("error=\"task threw: boom\""), 1);
}

}  // namespace
}  // namespace vorlap::async
