/*
 * Runs a real PeriodicReader, with its thread and the system clock, inside a MeterProvider and
 * against a fake exporter; option resolution is tested separately without a thread. The reader
 * owns the exporter, so the tests watch it through a Shared block that both sides hold and that
 * outlives it. `block` and `fail` must be set before MakeProvider, because the schedule starts in
 * the reader's constructor.
 */
#include "platform/otel/periodic_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/otel/meter_provider.h"
#include "platform/otel/testing/fake_env.h"

namespace vorlap::otel {
namespace {

using std::chrono::milliseconds;

// Records what it is given; can fail, or block until its deadline or cancel.
class FakeExporter : public MetricExporter {
 public:
  struct Shared {
    std::mutex mu;
    // The wait in Export takes a stop token, which std::condition_variable does not support.
    std::condition_variable_any cv;
    std::vector<ResourceMetrics> exports;
    // Filled when an export starts, while `exports` is filled when it ends, so a running export
    // shows up here first.
    std::vector<Clocks::MonoTime> deadlines;
    int in_flight = 0;
    int max_in_flight = 0;
    bool block = false;
    bool fail = false;
    bool shut_down = false;
  };
  explicit FakeExporter(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  // The reader calls Export and Shutdown, not this.
  Error Send(std::string_view, Clocks::MonoTime, std::stop_token) override { return Error("unused"); }
  Error Export(const CollectionSource& collection, Clocks::MonoTime deadline, std::stop_token cancel) override {
    const ResourceMetrics metrics = collection.Snapshot();
    std::unique_lock lock(s_->mu);
    ++s_->in_flight;
    s_->max_in_flight = std::max(s_->max_in_flight, s_->in_flight);
    s_->deadlines.push_back(deadline);
    // Released during the sleep so that a second Export could enter and raise `in_flight` to 2.
    // With the mutex held throughout, the maximum would stay at 1 even if the reader let exports
    // overlap.
    lock.unlock();
    std::this_thread::sleep_for(milliseconds(1));  // widen the window for overlapping exports
    lock.lock();
    // The predicate is always false, so a notification does not end the wait; the deadline or a
    // cancel does.
    if (s_->block) s_->cv.wait_until(lock, cancel, deadline, [] { return false; });
    --s_->in_flight;
    // Recorded before the result is chosen, so failed and cancelled exports count too.
    s_->exports.push_back(metrics);
    s_->cv.notify_all();
    if (s_->block) return Error("context deadline exceeded");
    return s_->fail ? Error("rpc error: code = Unavailable desc = down") : Error();
  }
  Error Shutdown(Clocks::MonoTime) override {
    std::scoped_lock lock(s_->mu);
    s_->shut_down = true;
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

using testing::ErrorCapture;
using testing::FakeEnv;

// One option value serves both settings, so "option wins" expects 5 s twice although the variables
// say 1000 and 2000 ms. A negative option and the texts "abc" and "-5" count as not given, which
// leaves 60 s and 30 s.
TEST(PeriodicReaderOptionsTest, IntervalAndTimeoutDefaults) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds option;
    std::map<std::string, std::string> env;
    std::chrono::nanoseconds want_interval;
    std::chrono::nanoseconds want_timeout;
  };
  const Case cases[] = {
      {"defaults", {}, {}, std::chrono::seconds(60), std::chrono::seconds(30)},
      {"option wins",
       std::chrono::seconds(5),
       {{"OTEL_METRIC_EXPORT_INTERVAL", "1000"}, {"OTEL_METRIC_EXPORT_TIMEOUT", "2000"}},
       std::chrono::seconds(5),
       std::chrono::seconds(5)},
      {"environment replaces the defaults",
       {},
       {{"OTEL_METRIC_EXPORT_INTERVAL", "1500"}, {"OTEL_METRIC_EXPORT_TIMEOUT", "2000"}},
       milliseconds(1500),
       milliseconds(2000)},
      {"negative option", std::chrono::seconds(-1), {}, std::chrono::seconds(60), std::chrono::seconds(30)},
      {"bad environment",
       {},
       {{"OTEL_METRIC_EXPORT_INTERVAL", "abc"}, {"OTEL_METRIC_EXPORT_TIMEOUT", "-5"}},
       std::chrono::seconds(60),
       std::chrono::seconds(30)},
  };
  ErrorCapture errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeriodicReaderOptions o{c.option, c.option, FakeEnv(c.env)};
    EXPECT_EQ(EffectiveInterval(o), c.want_interval);
    EXPECT_EQ(EffectiveTimeout(o), c.want_timeout);
  }
}

class PeriodicReaderTest : public ::testing::Test {
 protected:
  // The tests pass positive times, so the null `env` is not consulted. The provider is a local of
  // each test and is destroyed before the fixture's members, which ends the reader's thread while
  // `shared_` and `errors_` still exist.
  std::unique_ptr<MeterProvider> MakeProvider(milliseconds interval, milliseconds timeout,
                                              std::function<void()> on_collection = nullptr) {
    auto reader = std::make_unique<PeriodicReader>(
        std::make_unique<FakeExporter>(shared_),
        PeriodicReaderOptions{interval, timeout, nullptr, std::move(on_collection)});
    return std::make_unique<MeterProvider>(Resource{AttributeSet{{"service.name", "test"}}, ""}, std::move(reader));
  }
  // Locks the mutex itself, so it must not be called while the test holds `mu`.
  size_t ExportCount() {
    std::scoped_lock lock(shared_->mu);
    return shared_->exports.size();
  }
  // Counts finished exports since `shared_` was created, not new ones. The 10 s is a limit for a
  // broken schedule, not a delay.
  bool WaitForExports(size_t n) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return shared_->exports.size() >= n; });
  }

  std::shared_ptr<FakeExporter::Shared> shared_ = std::make_shared<FakeExporter::Shared>();
  ErrorCapture errors_;
};

TEST_F(PeriodicReaderTest, ExportsEveryIntervalEvenWithoutData) {
  auto provider = MakeProvider(milliseconds(5), milliseconds(1000));
  ASSERT_TRUE(WaitForExports(3));
  // Declared after the provider and so released before it: the provider's destructor runs a final
  // export that needs this mutex.
  std::scoped_lock lock(shared_->mu);
  EXPECT_TRUE(shared_->exports[0].scope_metrics.empty());
  EXPECT_EQ(shared_->exports[0].resource.attributes.size(), 1u);
}

TEST_F(PeriodicReaderTest, ShutdownExportsOnceMoreThenStops) {
  // One hour between ticks, so the single export seen below comes from Shutdown.
  auto provider = MakeProvider(milliseconds(3'600'000), milliseconds(1000));
  provider->GetMeter("m").CreateFloat64Gauge("last", "last")->Record(3.5, {{"k", "v"}});
  EXPECT_FALSE(provider->Shutdown());
  {
    std::scoped_lock lock(shared_->mu);
    ASSERT_EQ(shared_->exports.size(), 1u);
    ASSERT_EQ(shared_->exports[0].scope_metrics.size(), 1u);
    EXPECT_EQ(shared_->exports[0].scope_metrics[0].metrics[0].points[0].as_double, 3.5);
    EXPECT_TRUE(shared_->shut_down);
  }
  EXPECT_TRUE(provider->Shutdown()) << "a second shutdown is refused";
  EXPECT_TRUE(provider->ForceFlush());
  EXPECT_EQ(ExportCount(), 1u);
}

TEST_F(PeriodicReaderTest, NeverTwoExportsAtOnce) {
  auto provider = MakeProvider(milliseconds(1), milliseconds(1000));
  std::thread flusher([&] {
    for (int i = 0; i < 30; ++i) (void)provider->ForceFlush();
  });
  flusher.join();
  // The 30 flushes are done by now, so reaching 40 takes at least 10 exports from the schedule,
  // which shows that both kinds ran.
  ASSERT_TRUE(WaitForExports(40));
  (void)provider->Shutdown();
  std::scoped_lock lock(shared_->mu);
  EXPECT_EQ(shared_->max_in_flight, 1);
}

TEST_F(PeriodicReaderTest, ShutdownIsBoundedByTheExportTimeout) {
  shared_->block = true;  // an export that only ends at its deadline or when cancelled
  auto provider = MakeProvider(milliseconds(1), milliseconds(200));
  // Wait until a periodic export is in progress.
  {
    std::unique_lock lock(shared_->mu);
    ASSERT_TRUE(shared_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return shared_->in_flight > 0; }));
  }
  const Clocks::MonoTime before = SystemClocks().Monotonic();
  // Stopping cancels the periodic export, but the final one has a token that is not cancelled
  // here. It blocks until its deadline, and its error is what comes back.
  EXPECT_TRUE(provider->Shutdown());
  std::scoped_lock lock(shared_->mu);
  // The final export was given the rest of the shutdown's time, not a fresh
  // timeout after the cancelled periodic one.
  EXPECT_LE(shared_->deadlines.back(), before + milliseconds(200) + milliseconds(50));
  // The exporter is shut down even though the final export failed.
  EXPECT_TRUE(shared_->shut_down);
}

TEST_F(PeriodicReaderTest, FailedExportIsReportedAndTheScheduleGoesOn) {
  shared_->fail = true;
  auto provider = MakeProvider(milliseconds(5), milliseconds(1000));
  ASSERT_TRUE(WaitForExports(3));
  // Ends the thread before the lines are read. The third export's error may be dropped if the stop
  // arrives before Run checks for it, but the failing final export adds a line of its own, so at
  // least three remain.
  provider.reset();
  std::vector<std::string> lines = errors_.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "failed to upload metrics: rpc error: code = Unavailable desc = down");
}

// Every collection handed over is counted as made, whatever its export's
// result: periodic ones, flushes and the final one, failed ones too.
TEST_F(PeriodicReaderTest, CountsEveryCollectionHandedOver) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "exports fail" : "exports succeed");
    // A fresh block for each round, so the exports of the first do not count in the second.
    shared_ = std::make_shared<FakeExporter::Shared>();
    shared_->fail = fail;
    // Atomic because the reader's thread and the flushing test thread both reach the callback.
    // Declared before the provider, whose reader holds a reference to it.
    std::atomic<int> made{0};
    auto provider = MakeProvider(milliseconds(5), milliseconds(1000), [&] { ++made; });
    ASSERT_TRUE(WaitForExports(3));
    (void)provider->ForceFlush();
    (void)provider->Shutdown();
    // Compared after Shutdown, when no export can still lie between its callback and its record.
    EXPECT_EQ(static_cast<size_t>(made.load()), ExportCount());
    // Three periodic exports, one flush and the final one make 5; more ticks may have come in
    // between.
    EXPECT_GE(made.load(), 5);
  }
}

}  // namespace
}  // namespace vorlap::otel
