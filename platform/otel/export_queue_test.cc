#include "platform/otel/export_queue.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/testing/capture_writer.h"
#include "platform/otel/otlp_encoding.h"
#include "platform/otel/testing/otlp_receiver.h"
#include "platform/otel/zlib_codec.h"

namespace vorlap::otel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAreArray;
using testing::FlattenRequest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ReceivedPoint;

constexpr int64_t kStartWall = 1'700'000'000'000'000'000;  // the fake wall clock's start, ns
constexpr auto kInterval = seconds(1);

// The fake clocks, with the deadlines of the waits in progress listed, so
// that a test moves time only once the code under test waits for it.
class WatchedClocks final : public Clocks {
 public:
  explicit WatchedClocks(int64_t wall_nanos) : fake_(wall_nanos) {}

  int64_t WallNanos() const override { return fake_.WallNanos(); }
  MonoTime Monotonic() const override { return fake_.Monotonic(); }
  int64_t BootNanos() const override { return fake_.BootNanos(); }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                 MonoTime deadline, const std::function<bool()>& done) const override {
    std::multiset<MonoTime>::iterator listed;
    {
      std::scoped_lock own(mu_);
      listed = waits_.insert(deadline);
    }
    changed_.notify_all();
    const bool result = fake_.WaitUntil(cv, lock, stop, deadline, done);
    std::scoped_lock own(mu_);
    waits_.erase(listed);
    return result;
  }

  void Advance(std::chrono::nanoseconds d) { fake_.Advance(d); }
  void StepWall(std::chrono::nanoseconds d) { fake_.StepWall(d); }

  // Blocks (in real time, at most 10 s) until a thread waits for a deadline
  // `ahead` or more from now; returns whether one does.
  bool AwaitWaiter(std::chrono::nanoseconds ahead) const {
    const MonoTime at_least = Monotonic() + ahead;
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(10), [&] { return waits_.lower_bound(at_least) != waits_.end(); });
  }

 private:
  FakeClocks fake_;
  mutable std::mutex mu_;  // guards waits_
  mutable std::condition_variable changed_;
  mutable std::multiset<MonoTime> waits_;  // the deadlines of the waits in progress
};

// The collector side of the fake, shared with the sender's thread.
struct FakeCollector {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool down = false;                        // UNAVAILABLE (retryable) while true
  bool hold = false;                        // calls wait until released (a slow collector)
  double refuse_value = -1;                 // requests holding a point with this value are refused for good
  std::chrono::nanoseconds retry_delay{0};  // RetryInfo of a failure
  std::vector<ReceivedPoint> accepted;      // in arrival order
  std::vector<size_t> request_points;       // points of each accepted request
  int calls = 0;
  int held = 0;                   // calls waiting now for the collector to answer
  std::atomic<int> cancelled{0};  // calls whose cancellation was requested

  // Back to a healthy collector that saw nothing (call under Set).
  void Reset() {
    down = hold = false;
    refuse_value = -1;
    retry_delay = {};
    accepted.clear();
    request_points.clear();
    calls = 0;
    cancelled = 0;
  }
  void Set(const std::function<void(FakeCollector&)>& change) {
    {
      std::scoped_lock lock(mu);
      change(*this);
    }
    cv.notify_all();
  }
  int Calls() {
    std::scoped_lock lock(mu);
    return calls;
  }
  // Waits until a call is held by the slow collector; returns whether one is.
  bool AwaitHeld() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return held > 0; });
  }
  // The value of every accepted point, in arrival order.
  std::vector<double> Values() {
    std::scoped_lock lock(mu);
    std::vector<double> v;
    for (const ReceivedPoint& p : accepted) v.push_back(std::get<double>(p.value));
    return v;
  }
};

class FakeExporter final : public MetricExporter {
 public:
  explicit FakeExporter(FakeCollector* c) : c_(c) {}
  Error Send(std::string_view request, Clocks::MonoTime, std::stop_token cancel) override {
    std::unique_lock lock(c_->mu);
    ++c_->calls;
    // Runs on the thread that requests the stop, at once.
    std::stop_callback wake(cancel, [this] {
      ++c_->cancelled;
      c_->cv.notify_all();
    });
    if (c_->hold) {
      ++c_->held;
      c_->cv.notify_all();
      c_->cv.wait(lock, [&] { return !c_->hold || cancel.stop_requested(); });
      --c_->held;
    }
    if (cancel.stop_requested()) {
      return Error::WithCause("export cancelled: rpc error: code = Canceled desc = cancelled", ErrExportRetryable);
    }
    if (c_->down) return Error::WithCause("rpc error: code = Unavailable desc = down", ErrExportRetryable);
    testing::OtlpReceiver::Request parsed;
    if (!parsed.ParseFromArray(request.data(), static_cast<int>(request.size()))) return Error("bad request");
    std::vector<ReceivedPoint> points = FlattenRequest(parsed);
    for (const ReceivedPoint& p : points) {
      if (std::get<double>(p.value) == c_->refuse_value) {
        return Error("rpc error: code = InvalidArgument desc = no such thing");
      }
    }
    c_->accepted.insert(c_->accepted.end(), points.begin(), points.end());
    c_->request_points.push_back(points.size());
    return {};
  }
  std::chrono::nanoseconds RetryDelay() const override {
    std::scoped_lock lock(c_->mu);
    return c_->down ? c_->retry_delay : std::chrono::nanoseconds::zero();
  }
  Error Shutdown(Clocks::MonoTime) override { return {}; }

 private:
  FakeCollector* c_;
};

// Collection `n`: `points` points of metric "m" with value n, collected at
// `time` (ns).
// Points with `pad` characters in an attribute are about that much larger.
ResourceMetrics Collection(int n, int64_t time, int points = 1, size_t pad = 0) {
  MetricData m;
  m.name = "m";
  m.start_time_unix_nano = static_cast<uint64_t>(kStartWall);
  m.time_unix_nano = static_cast<uint64_t>(time);
  for (int i = 0; i < points; ++i) {
    NumberPoint p;
    p.attributes = pad == 0
                       ? AttributeSet({Attribute{"i", std::to_string(i)}})
                       : AttributeSet({Attribute{"i", std::to_string(i)}, Attribute{"pad", std::string(pad, 'x')}});
    p.as_double = n;
    m.points.push_back(std::move(p));
  }
  ResourceMetrics rm;
  rm.scope_metrics.push_back(ScopeMetrics{InstrumentationScope{"test", "", ""}, {std::move(m)}});
  return rm;
}

// What an observer was told: outcomes as letters, d(elivered) b(uffered)
// f(ailed), each repeated per collection; drops; the last queue state.
class RecordingObserver final : public ExportObserver {
 public:
  void OnExport(const ExportReport& report) override {
    std::scoped_lock lock(mu);
    if (report.outcome) {
      const char letter = *report.outcome == CollectionOutcome::kDelivered  ? 'd'
                          : *report.outcome == CollectionOutcome::kBuffered ? 'b'
                                                                            : 'f';
      outcomes.append(report.collections, letter);
    }
    dropped += report.dropped_collections;
    if (report.queue) last = *report.queue;
  }
  std::mutex mu;
  std::string outcomes;
  uint64_t dropped = 0;
  QueueSnapshot last;
};

class ExportQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("export_queue_test_{}", ::getpid());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    collector_.Set([](FakeCollector& c) { c.hold = false; });
    queue_.reset();
    fs::remove_all(dir_);
  }

  // The service's defaults but for the interval, and the fake clocks.
  ExportQueueOptions Options(bool disk) {
    ExportQueueOptions o;
    if (disk) o.directory = (dir_ / "buffer").string();
    o.interval = kInterval;
    o.warn = warnings_.Callback();
    o.info = [](std::string_view) {};
    o.clocks = &clocks_;
    o.observer = &observer_;
    o.seed = 42;
    return o;
  }
  void Start(ExportQueueOptions o) {
    if (queue_) (void)queue_->Shutdown(SystemClocks().Monotonic());
    queue_ = std::make_unique<ExportQueue>(std::make_unique<FakeExporter>(&collector_), std::move(o));
  }
  // Makes collection `n` (stamped with the fake wall clock), lets the sender
  // do what it can, then lets one interval pass.
  void Make(int n, int points = 1, size_t pad = 0) {
    ASSERT_TRUE(queue_->Export(Collection(n, clocks_.WallNanos(), points, pad), SystemClocks().Monotonic(), {}).ok());
    Quiet();
  }
  void Quiet() { ASSERT_TRUE(queue_->WaitQuietForTesting()); }
  void Pass(std::chrono::nanoseconds d) {
    // In steps no longer than an interval, letting the sender act on each.
    while (d > std::chrono::nanoseconds::zero()) {
      const auto step = std::min<std::chrono::nanoseconds>(d, kInterval);
      clocks_.Advance(step);
      d -= step;
      Quiet();
    }
  }
  std::vector<std::string> BufferFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(dir_ / "buffer")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "buffer")) {
      if (e.path().filename() != kBufferLockFile) names.push_back(e.path().filename().string());  // stays
    }
    return names;
  }
  std::vector<std::string> Warnings() { return warnings_.Lines(); }
  bool Warned(std::string_view text) { return warnings_.Count(text) > 0; }

  fs::path dir_;
  WatchedClocks clocks_{kStartWall};
  FakeCollector collector_;
  RecordingObserver observer_;
  logger::testing::CaptureWriter warnings_;
  std::unique_ptr<ExportQueue> queue_;
};

std::vector<double> Range(int from, int to) {
  std::vector<double> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST_F(ExportQueueTest, AnOutageIsDeliveredInTheOrderOfMakingOrLiveFirst) {
  const struct {
    const char* name;
    bool disk;
    DeliveryOrder order;
    std::vector<double> expected;
  } cases[] = {
      {"oldest first, disk", true, DeliveryOrder::kOldestFirst, Range(1, 8)},
      {"oldest first, memory", false, DeliveryOrder::kOldestFirst, Range(1, 8)},
      {"live first, disk", true, DeliveryOrder::kLiveFirst, {1, 8, 2, 3, 4, 5, 6, 7}},
      {"live first, memory", false, DeliveryOrder::kLiveFirst, {1, 8, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    collector_.Set([](FakeCollector& f) { f.Reset(); });
    fs::remove_all(dir_);
    ExportQueueOptions o = Options(c.disk);
    o.order = c.order;
    Start(std::move(o));
    Make(1);
    collector_.Set([](FakeCollector& f) { f.down = true; });
    for (int n = 2; n <= 7; ++n) {
      Make(n);
      Pass(kInterval);
    }
    // Every collection made during the outage is on disk at once.
    const ExportQueueStats during = queue_->Stats();
    if (c.disk) {
      EXPECT_EQ(during.disk_records, 6u);
    } else {
      EXPECT_EQ(during.memory_records, 6u);
    }
    const int calls_before = collector_.Calls();
    collector_.Set([](FakeCollector& f) { f.down = false; });
    Make(8);
    Pass(seconds(10));  // the longest back-off, and the catch-up's start
    EXPECT_THAT(collector_.Values(), ElementsAreArray(c.expected));
    // Merged: the backlog took one or two requests, not one per collection.
    EXPECT_LE(collector_.Calls() - calls_before, c.order == DeliveryOrder::kLiveFirst ? 3 : 2);
    EXPECT_THAT(BufferFiles(), IsEmpty());
  }
}

TEST_F(ExportQueueTest, AHealthyRunWritesNothingAndASlowOneSpillsAfterAnInterval) {
  Start(Options(true));
  for (int n = 1; n <= 5; ++n) {
    Make(n);
    Pass(kInterval);
  }
  EXPECT_FALSE(fs::exists(dir_ / "buffer"));
  EXPECT_THAT(collector_.Values(), ElementsAreArray(Range(1, 5)));

  // A collector that takes longer than an interval: the request in flight is
  // never cancelled for the schedule, and what waits goes to disk.
  collector_.Set([](FakeCollector& f) { f.hold = true; });
  ASSERT_TRUE(queue_->Export(Collection(6, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok());
  ASSERT_TRUE(collector_.AwaitHeld()) << "6 is in flight";
  for (int n = 7; n <= 10; ++n) {
    clocks_.Advance(kInterval);
    ASSERT_TRUE(queue_->Export(Collection(n, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok());
  }
  // A cancellation would be requested by the calls above, on this thread.
  EXPECT_EQ(collector_.cancelled.load(), 0) << "the request in flight is not cancelled for the schedule";
  EXPECT_EQ(collector_.Calls(), 6) << "one request in flight, not resent";
  EXPECT_GE(queue_->Stats().disk_records, 4u) << "6 to 9 waited an interval";
  collector_.Set([](FakeCollector& f) { f.hold = false; });
  Pass(kInterval * 3);
  EXPECT_THAT(collector_.Values(), ElementsAreArray(Range(1, 10)));
  EXPECT_EQ(queue_->Stats().duplicates, 0u);
  EXPECT_THAT(BufferFiles(), IsEmpty());
}

TEST_F(ExportQueueTest, RetriesWaitABackOffWithJitterAndTheCollectorsRetryInfo) {
  Start(Options(false));
  collector_.Set([](FakeCollector& f) { f.down = true; });
  Make(1);
  EXPECT_EQ(collector_.Calls(), 1);
  // The first back-off is between half and all of a second.
  clocks_.Advance(milliseconds(499));
  Quiet();
  EXPECT_EQ(collector_.Calls(), 1);
  clocks_.Advance(milliseconds(501));
  Quiet();
  EXPECT_EQ(collector_.Calls(), 2);
  // Doubling to at most 8 s: never two tries within 4 s from here on.
  for (int i = 0; i < 5; ++i) Pass(seconds(8));
  const int calls = collector_.Calls();
  Pass(seconds(3));
  EXPECT_LE(collector_.Calls() - calls, 1);

  // The collector asks for 20 s: once it has said so (at the next try,
  // within 8 s), nothing is sent sooner.
  collector_.Set([](FakeCollector& f) { f.retry_delay = seconds(20); });
  Pass(seconds(8));
  const int asked = collector_.Calls();
  Pass(seconds(11));
  EXPECT_EQ(collector_.Calls(), asked);
  Pass(seconds(10));
  EXPECT_EQ(collector_.Calls(), asked + 1);

  // A stop during the wait does not wait for it.
  const auto start = SystemClocks().Monotonic();
  ASSERT_TRUE(queue_->Shutdown(SystemClocks().Monotonic() + seconds(30)).ok());
  EXPECT_LT(SystemClocks().Monotonic() - start, seconds(5));
  EXPECT_TRUE(Warned("1 buffered requests held in memory are lost at shutdown"));
}

TEST_F(ExportQueueTest, ACatchUpIsPacedAndStartsAtARandomPoint) {
  ExportQueueOptions o = Options(true);
  Start(std::move(o));
  collector_.Set([](FakeCollector& f) { f.down = true; });
  // Collections of about 1.2 MiB each: no two fit one request.
  constexpr int kPoints = 8'000;
  constexpr size_t kPad = 100;
  for (int n = 1; n <= 8; ++n) {
    Make(n, kPoints, kPad);
    Pass(kInterval);
  }
  collector_.Set([](FakeCollector& f) {
    f.down = false;
    f.calls = 0;
  });
  // Once the collector answers again, at most about five requests an
  // interval (the live one included) until the backlog is sent.
  int max_per_interval = 0;
  for (int i = 0; i < 30 && collector_.Values().size() < 9u * kPoints; ++i) {
    const int before = collector_.Calls();
    if (i == 0) {
      ASSERT_TRUE(queue_->Export(Collection(9, clocks_.WallNanos(), kPoints, kPad), SystemClocks().Monotonic(), {}).ok());
    }
    Pass(kInterval);
    max_per_interval = std::max(max_per_interval, collector_.Calls() - before);
  }
  EXPECT_LE(max_per_interval, 5);
  std::vector<double> values = collector_.Values();
  values.erase(std::unique(values.begin(), values.end()), values.end());
  EXPECT_THAT(values, ElementsAreArray(Range(1, 9)));
}

TEST_F(ExportQueueTest, TheDrainRateBoundsTheBacklog) {
  ExportQueueOptions o = Options(false);
  o.max_drain_rate = 20'000;  // bytes per second
  o.min_request_bytes = kMaxRequestBytes;  // requests of the usual size from the start: one per collection
  Start(std::move(o));
  collector_.Set([](FakeCollector& f) { f.down = true; });
  for (int n = 1; n <= 4; ++n) {
    Make(n, 8'000, 100);  // about 1.2 MB each
    Pass(kInterval);
  }
  collector_.Set([](FakeCollector& f) { f.down = false; });
  auto delivered = [&] {
    std::scoped_lock lock(collector_.mu);
    return collector_.request_points.size();
  };
  // The first request goes out at the next try (within the 8 s back-off);
  // the next waits its 1.2 MB at 20 kB/s: a minute. (The newest collection
  // is not held back: once it is all that is left, it goes at once.)
  Pass(seconds(9));
  EXPECT_EQ(delivered(), 1u);
  Pass(seconds(50));
  EXPECT_EQ(delivered(), 1u);
  Pass(seconds(10));
  EXPECT_EQ(delivered(), 2u);
}

TEST_F(ExportQueueTest, ARefusalDropsItsCollectionsAndSaysWhy) {
  Start(Options(true));
  collector_.Set([](FakeCollector& f) { f.refuse_value = 1; });
  Make(1);
  EXPECT_TRUE(
      Warned("the collector refused 1 collections (1 points) for good; they are dropped: rpc error: "
             "code = InvalidArgument desc = no such thing"))
      << ::testing::PrintToString(Warnings());
  Make(2);
  EXPECT_THAT(collector_.Values(), ElementsAreArray({2.0}));
  std::scoped_lock lock(observer_.mu);
  EXPECT_EQ(observer_.outcomes, "fd");
}

TEST_F(ExportQueueTest, BacklogSurvivesARestartAndGoesFirst) {
  Start(Options(true));
  collector_.Set([](FakeCollector& f) { f.down = true; });
  for (int n = 1; n <= 4; ++n) {
    Make(n);
    Pass(kInterval);
  }
  ASSERT_TRUE(queue_->Shutdown(SystemClocks().Monotonic() + seconds(30)).ok());
  queue_.reset();
  EXPECT_FALSE(BufferFiles().empty());
  collector_.Set([](FakeCollector& f) { f.down = false; });
  Start(Options(true));
  Make(5);
  Pass(seconds(2));
  EXPECT_THAT(collector_.Values(), ElementsAreArray(Range(1, 5)));
  EXPECT_THAT(BufferFiles(), IsEmpty());
}

TEST_F(ExportQueueTest, CapsDropTheOldestAndNameTheirCause) {
  const struct {
    const char* name;
    std::function<void(ExportQueueOptions&)> limit;
    std::string cause;
  } cases[] = {
      {"memory cap", [](ExportQueueOptions& o) { o.max_memory_bytes = 1000; },
       "size limit in memory (the memory cap: 1000 bytes)"},
      {"max age", [](ExportQueueOptions& o) { o.max_age = seconds(30); }, "waited longer than buffer.max_age (30s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    collector_.Set([](FakeCollector& f) { f.Reset(); });
    warnings_.Clear();
    ExportQueueOptions o = Options(false);
    c.limit(o);
    Start(std::move(o));
    collector_.Set([](FakeCollector& f) { f.down = true; });
    for (int n = 1; n <= 100; ++n) {
      Make(n, 3);
      Pass(kInterval);
    }
    collector_.Set([](FakeCollector& f) { f.down = false; });
    Make(101, 3);
    Pass(seconds(10));
    std::vector<double> values = collector_.Values();
    values.erase(std::unique(values.begin(), values.end()), values.end());
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.back(), 101);
    EXPECT_GT(values.front(), 1) << "the oldest were dropped";
    for (size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i], values[i - 1] + 1) << "no gap after the drops";
    ASSERT_TRUE(queue_->Shutdown(SystemClocks().Monotonic()).ok());
    queue_.reset();
    int collections = 0;
    for (const std::string& w : Warnings()) {
      int c_count = 0;
      int p_count = 0;
      if (std::sscanf(w.c_str(), "buffer: dropped %d collections (%d points)", &c_count, &p_count) == 2) {
        collections += c_count;
        EXPECT_EQ(p_count, 3 * c_count);
        EXPECT_THAT(w, HasSubstr(c.cause));
      }
    }
    EXPECT_EQ(collections, values.front() - 1) << ::testing::PrintToString(Warnings());
  }
}

TEST_F(ExportQueueTest, ClockStepsNeitherDropNorDuplicateAndCorrectTheTime) {
  ExportQueueOptions o = Options(true);
  o.max_age = seconds(30);
  Start(std::move(o));
  collector_.Set([](FakeCollector& f) { f.down = true; });
  Make(1);
  Pass(kInterval);
  // A box that booted six years behind gets its time: the age limit counts
  // the time waited, not the step.
  constexpr auto kSixYears = std::chrono::hours(24 * 365 * 6);
  clocks_.StepWall(kSixYears);
  Make(2);
  Pass(kInterval);
  // And one stepped back a year.
  constexpr auto kYear = std::chrono::hours(24 * 365);
  clocks_.StepWall(-kYear);
  Make(3);
  collector_.Set([](FakeCollector& f) { f.down = false; });
  Pass(seconds(10));
  EXPECT_THAT(collector_.Values(), ElementsAreArray({1.0, 2.0, 3.0}));
  EXPECT_TRUE(Warned("system clock stepped by +52560h0m0s")) << ::testing::PrintToString(Warnings());
  EXPECT_TRUE(Warned("system clock stepped by -8760h0m0s"));
  EXPECT_FALSE(Warned("dropped"));
  // Each point carries its boot instant on today's wall clock, whatever the
  // steps: collection 1 was made 12 s of boot time ago.
  std::scoped_lock lock(collector_.mu);
  const int64_t offset = clocks_.WallNanos() - clocks_.BootNanos();
  ASSERT_EQ(collector_.accepted.size(), 3u);
  const int64_t made_boot_1 = clocks_.BootNanos() - std::chrono::nanoseconds(seconds(12)).count();
  EXPECT_NEAR(static_cast<double>(collector_.accepted[0].time_unix_nano), static_cast<double>(made_boot_1 + offset),
              2e9);
  EXPECT_LT(collector_.accepted[0].time_unix_nano, collector_.accepted[1].time_unix_nano);
  EXPECT_LT(collector_.accepted[1].time_unix_nano, collector_.accepted[2].time_unix_nano);
}

TEST_F(ExportQueueTest, AnUnwritableDirectoryFallsBackToMemory) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "buffer") << "a file where the directory should be";
  Start(Options(true));
  EXPECT_TRUE(Warned((dir_ / "buffer").string())) << ::testing::PrintToString(Warnings());
  collector_.Set([](FakeCollector& f) { f.down = true; });
  for (int n = 1; n <= 3; ++n) {
    Make(n);
    Pass(kInterval);
  }
  EXPECT_EQ(queue_->Stats().memory_records, 3u);
  collector_.Set([](FakeCollector& f) { f.down = false; });
  Make(4);
  Pass(seconds(10));
  EXPECT_THAT(collector_.Values(), ElementsAreArray(Range(1, 4)));
}

TEST_F(ExportQueueTest, TheObserverSeesOutcomesAndTheQueue) {
  Start(Options(true));
  Make(1);
  collector_.Set([](FakeCollector& f) { f.down = true; });
  for (int n = 2; n <= 4; ++n) {
    Make(n);
    Pass(kInterval);
  }
  {
    std::scoped_lock lock(observer_.mu);
    EXPECT_EQ(observer_.last.state, QueueState::kRetrying);
    EXPECT_EQ(observer_.last.collections, 3u);
    ASSERT_TRUE(observer_.last.oldest_wait.has_value());
    EXPECT_GE(*observer_.last.oldest_wait, seconds(2));
  }
  collector_.Set([](FakeCollector& f) { f.down = false; });
  Pass(seconds(10));
  std::scoped_lock lock(observer_.mu);
  EXPECT_EQ(observer_.outcomes, "dbbbddd");
  EXPECT_EQ(observer_.last.collections, 0u);
  EXPECT_EQ(observer_.last.state, QueueState::kIdle);
}

TEST_F(ExportQueueTest, AStopGivesTheSenderItsBudgetThenKeepsTheRestOnDisk) {
  Start(Options(true));
  collector_.Set([](FakeCollector& f) { f.hold = true; });
  ASSERT_TRUE(queue_->Export(Collection(1, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok());
  ASSERT_TRUE(queue_->Export(Collection(2, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok());
  ASSERT_TRUE(collector_.AwaitHeld());
  // Once the stop waits for the sender (for at most its 30 s; the sender
  // itself waits in the collector's call).
  std::thread release([&] {
    EXPECT_TRUE(clocks_.AwaitWaiter(seconds(29)));
    clocks_.Advance(seconds(5));  // within the stop's 30 s
    collector_.Set([](FakeCollector& f) { f.hold = false; });
  });
  ASSERT_TRUE(queue_->Shutdown(SystemClocks().Monotonic() + seconds(30)).ok());
  release.join();
  EXPECT_THAT(collector_.Values(), ElementsAreArray({1.0, 2.0}));
  EXPECT_THAT(BufferFiles(), IsEmpty());

  // A collector that never answers: the request is cancelled at the
  // deadline and both collections are on disk for the next run.
  queue_.reset();
  collector_.Set([](FakeCollector& f) {
    f.Reset();
    f.hold = true;
  });
  Start(Options(true));
  ASSERT_TRUE(queue_->Export(Collection(3, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok());
  ASSERT_TRUE(queue_->Export(Collection(4, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok());
  ASSERT_TRUE(collector_.AwaitHeld());
  std::thread deadline([&] {
    EXPECT_TRUE(clocks_.AwaitWaiter(seconds(29)));
    clocks_.Advance(seconds(31));
  });
  ASSERT_TRUE(queue_->Shutdown(SystemClocks().Monotonic() + seconds(30)).ok());
  deadline.join();
  queue_.reset();
  collector_.Set([](FakeCollector& f) { f.hold = false; });
  Start(Options(true));
  Pass(seconds(2));
  EXPECT_THAT(collector_.Values(), ElementsAreArray({3.0, 4.0}));
}

// A collector's RetryInfo is obeyed up to max_retry_hint, however long it
// asks for; once a request succeeds, nothing of the hint remains.
TEST_F(ExportQueueTest, ARetryHintWaitsAtMostItsCapAndASuccessEndsIt) {
  Start(Options(false));
  collector_.Set([](FakeCollector& f) {
    f.down = true;
    f.retry_delay = std::chrono::hours(24);
  });
  Make(1);
  ASSERT_EQ(collector_.Calls(), 1);
  collector_.Set([](FakeCollector& f) { f.down = false; });
  Pass(seconds(29));
  EXPECT_EQ(collector_.Calls(), 1) << "the hint is obeyed up to 30 s";
  for (int n = 2; n <= 4; ++n) Make(n);  // a backlog behind the wait
  Pass(seconds(2));
  EXPECT_GE(collector_.Calls(), 2) << "not a day";
  // The backlog follows without another wait of the hint (the catch-up
  // starts within one interval).
  Pass(seconds(3));
  EXPECT_THAT(collector_.Values(), ElementsAreArray(Range(1, 4)));
}

// The drain rate counts what crosses the uplink: the exporter's wire bytes
// (here a quarter of the request, as a compressing transport would send),
// not the request's own size.
TEST_F(ExportQueueTest, TheDrainRateCountsWireBytes) {
  class Compressing final : public MetricExporter {
   public:
    explicit Compressing(FakeCollector* c) : inner_(c) {}
    Error Send(std::string_view r, Clocks::MonoTime d, std::stop_token c) override {
      return inner_.Send(r, d, std::move(c));
    }
    std::chrono::nanoseconds RetryDelay() const override { return inner_.RetryDelay(); }
    uint64_t WireBytes(std::string_view request) const override { return request.size() / 4; }
    Error Shutdown(Clocks::MonoTime) override { return {}; }

   private:
    FakeExporter inner_;
  };
  ExportQueueOptions o = Options(false);
  o.max_drain_rate = 20'000;  // bytes per second
  o.min_request_bytes = kMaxRequestBytes;  // requests of the usual size from the start: one per collection
  queue_ = std::make_unique<ExportQueue>(std::make_unique<Compressing>(&collector_), std::move(o));
  collector_.Set([](FakeCollector& f) { f.down = true; });
  for (int n = 1; n <= 4; ++n) {
    Make(n, 8'000, 100);  // about 1.2 MB each, 0.3 MB on the wire
    Pass(kInterval);
  }
  collector_.Set([](FakeCollector& f) { f.down = false; });
  auto delivered = [&] {
    std::scoped_lock lock(collector_.mu);
    return collector_.request_points.size();
  };
  // The first request at the next try (within 9 s); the next waits its
  // 0.3 MB at 20 kB/s (15 s), not the 60 s its uncompressed size would take,
  // and the third as long again.
  Pass(seconds(9));
  EXPECT_EQ(delivered(), 1u);
  Pass(seconds(16));
  EXPECT_EQ(delivered(), 2u);
}

// The outage notice says what happens and where the collections are: a
// collector that first only seems slow and then fails is named as failing;
// a directory that refuses the write is not named as where they wait.
TEST_F(ExportQueueTest, TheOutageNoticeSaysWhatHappensAndWhere) {
  {
    SCOPED_TRACE("slow, then failing");
    Start(Options(false));
    collector_.Set([](FakeCollector& f) {
      f.hold = true;
      f.down = true;
    });
    ASSERT_TRUE(queue_->Export(Collection(1, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok());
    clocks_.Advance(kInterval);
    ASSERT_TRUE(queue_->Export(Collection(2, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok());
    std::this_thread::sleep_for(milliseconds(50));
    collector_.Set([](FakeCollector& f) { f.hold = false; });
    Pass(kInterval);
    EXPECT_TRUE(Warned("buffer: delivery is behind; collections are kept in memory until they are sent"))
        << ::testing::PrintToString(Warnings());
    EXPECT_TRUE(Warned("buffer: exports are failing; collections are kept in memory until the collector accepts them"))
        << ::testing::PrintToString(Warnings());
    EXPECT_EQ(warnings_.Count("exports are failing"), 1);
  }
  {
    SCOPED_TRACE("the directory refuses the write");
    queue_.reset();
    warnings_.Clear();
    collector_.Set([](FakeCollector& f) { f.Reset(); });
    fs::remove_all(dir_);
    Start(Options(true));
    // Opened while absent; a file takes its place before the first write.
    fs::create_directories(dir_);
    std::ofstream(dir_ / "buffer") << "a file where the directory should be";
    collector_.Set([](FakeCollector& f) { f.down = true; });
    Make(1);
    Pass(kInterval);
    EXPECT_EQ(queue_->Stats().disk_records, 0u);
    EXPECT_TRUE(Warned("buffer: exports are failing; collections are kept in memory until the collector accepts them"))
        << ::testing::PrintToString(Warnings());
    EXPECT_FALSE(Warned("kept in " + (dir_ / "buffer").string())) << ::testing::PrintToString(Warnings());
  }
}

// A collection not delivered when the next one is made is on disk by then,
// the one in flight included, whatever the collector's speed: a power cut
// loses at most the collection of the moment.
TEST_F(ExportQueueTest, ACollectionNotDeliveredWhenTheNextIsMadeIsOnDisk) {
  Start(Options(true));
  collector_.Set([](FakeCollector& f) { f.hold = true; });  // answers late
  ASSERT_TRUE(queue_->Export(Collection(1, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok());
  for (int i = 0; i < 500 && collector_.Calls() == 0; ++i) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_EQ(collector_.Calls(), 1) << "collection 1 in flight";
  clocks_.Advance(milliseconds(300));  // well within one interval
  ASSERT_TRUE(queue_->Export(Collection(2, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok());
  EXPECT_EQ(queue_->Stats().disk_records, 1u) << "collection 1 is on disk";
  clocks_.Advance(milliseconds(300));
  ASSERT_TRUE(queue_->Export(Collection(3, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok());
  EXPECT_EQ(queue_->Stats().disk_records, 2u) << "collections 1 and 2 are on disk";
  collector_.Set([](FakeCollector& f) { f.hold = false; });
  Pass(kInterval * 3);
  EXPECT_THAT(collector_.Values(), ElementsAreArray(Range(1, 3)));
  EXPECT_EQ(queue_->Stats().duplicates, 0u);
}

// A hand-over that sends nothing to disk waits on no disk work: while a
// write to the segment log is held (the delivered position saved once the
// records of an earlier run went through), the next collection's Export
// returns, and the collection is delivered once the write goes on. No
// write to the log runs on the reader's thread, the outage's spills
// included.
TEST_F(ExportQueueTest, AHandOverWaitsOnNoDiskWorkItDidNotAskFor) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, open = false;
    int held = 0;  // writes waiting at the gate now
    std::set<std::thread::id> writers;
  };
  auto gate = std::make_shared<Gate>();
  ExportQueueOptions o = Options(true);
  o.before_segment_write = [gate] {
    std::unique_lock lock(gate->mu);
    gate->writers.insert(std::this_thread::get_id());
    if (!gate->armed) return;
    ++gate->held;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    --gate->held;
  };
  const auto open_gate = [gate] {
    {
      std::scoped_lock lock(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
  };

  Start(o);
  collector_.Set([](FakeCollector& f) { f.down = true; });
  Make(1);
  Pass(kInterval);
  Make(2);
  Pass(kInterval);
  ASSERT_EQ(queue_->Stats().disk_records, 2u) << "the outage's collections are on disk";
  ASSERT_TRUE(queue_->Shutdown(SystemClocks().Monotonic()).ok());
  queue_.reset();

  collector_.Set([](FakeCollector& f) { f.down = false; });
  {
    std::scoped_lock lock(gate->mu);
    gate->armed = true;
  }
  Start(o);
  bool held = false;
  for (int i = 0; i < 200 && !held; ++i) {
    clocks_.Advance(milliseconds(50));
    std::unique_lock lock(gate->mu);
    held = gate->cv.wait_for(lock, milliseconds(50), [&] { return gate->held > 0; });
  }
  if (!held) open_gate();
  ASSERT_TRUE(held) << "the position after the earlier run's records is being saved";
  EXPECT_THAT(collector_.Values(), ElementsAreArray(Range(1, 2)));

  std::thread::id reader;
  auto exported = std::async(std::launch::async, [&] {
    reader = std::this_thread::get_id();
    return queue_->Export(Collection(3, clocks_.WallNanos()), SystemClocks().Monotonic(), {}).ok();
  });
  const bool returned = exported.wait_for(seconds(10)) == std::future_status::ready;
  {
    std::scoped_lock lock(gate->mu);
    EXPECT_GT(gate->held, 0) << "the write is still held";
  }
  open_gate();
  EXPECT_TRUE(returned) << "Export waited on a write it did not ask for";
  EXPECT_TRUE(exported.get());
  Quiet();
  Pass(kInterval * 2);
  EXPECT_THAT(collector_.Values(), ElementsAreArray(Range(1, 3)));
  std::scoped_lock lock(gate->mu);
  EXPECT_EQ(gate->writers.count(std::this_thread::get_id()), 0u) << "the reader wrote to the segment log";
  EXPECT_EQ(gate->writers.count(reader), 0u) << "the reader wrote to the segment log";
}

// A directory that cannot be written (here a file in its place; a full disk
// alike) is tried again with each new collection, not after a minute: once
// it can be written, what memory held goes there.
TEST_F(ExportQueueTest, AFailingDirectoryIsTriedAgainWithTheNextCollection) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "buffer") << "a file where the directory should be";
  Start(Options(true));
  collector_.Set([](FakeCollector& f) { f.down = true; });
  for (int n = 1; n <= 3; ++n) {
    Make(n);
    Pass(kInterval);
  }
  EXPECT_EQ(queue_->Stats().disk_records, 0u);
  EXPECT_EQ(queue_->Stats().memory_records, 3u);
  EXPECT_EQ(warnings_.Count("buffering in memory"), 1) << "once a minute: " << ::testing::PrintToString(Warnings());

  fs::remove(dir_ / "buffer");
  Make(4);  // no time passes
  EXPECT_EQ(queue_->Stats().disk_records, 4u);
  EXPECT_EQ(queue_->Stats().memory_records, 0u);
  collector_.Set([](FakeCollector& f) { f.down = false; });
  Make(5);
  Pass(seconds(10));
  EXPECT_THAT(collector_.Values(), ElementsAreArray(Range(1, 5)));
  EXPECT_THAT(BufferFiles(), IsEmpty());
}

// A link in front of the fake collector: a request larger than `limit`
// bytes gets no answer in time (it times out), as on a thin uplink; the
// others pass. It notes every attempt's size and the time it was given.
struct LinkState {
  std::mutex mu;  // guards everything below
  size_t limit = SIZE_MAX;
  std::vector<size_t> sizes;                  // of every attempt
  std::vector<std::chrono::nanoseconds> time_given;  // each attempt's deadline from its start
  int timeouts = 0;
  int passes_left = -1;  // >= 0: after that many requests pass, none does

  void SetLimit(size_t bytes) {
    std::scoped_lock lock(mu);
    limit = bytes;
  }
  int Timeouts() {
    std::scoped_lock lock(mu);
    return timeouts;
  }
  size_t LargestSince(size_t attempt) {
    std::scoped_lock lock(mu);
    size_t largest = 0;
    for (size_t i = attempt; i < sizes.size(); ++i) largest = std::max(largest, sizes[i]);
    return largest;
  }
  size_t Attempts() {
    std::scoped_lock lock(mu);
    return sizes.size();
  }
};

class ThinLink final : public MetricExporter {
 public:
  ThinLink(FakeCollector* c, LinkState* link) : inner_(c), link_(link) {}
  Error Send(std::string_view r, Clocks::MonoTime d, std::stop_token c) override {
    return inner_.Send(r, d, std::move(c));
  }
  AttemptOutcome Attempt(std::string_view request, Clocks::MonoTime deadline, std::stop_token cancel) override {
    {
      std::scoped_lock lock(link_->mu);
      link_->sizes.push_back(request.size());
      link_->time_given.push_back(deadline - SystemClocks().Monotonic());
      if (link_->passes_left == 0) link_->limit = 0;
      if (link_->passes_left > 0 && request.size() <= link_->limit) --link_->passes_left;
      if (request.size() > link_->limit) {
        ++link_->timeouts;
        AttemptOutcome out;
        out.result = AttemptResult::kRetryable;
        out.error = Error::WithCause("rpc error: code = DeadlineExceeded desc = context deadline exceeded",
                                     ErrExportRetryable);
        out.timed_out = true;
        return out;
      }
    }
    return MetricExporter::Attempt(request, deadline, std::move(cancel));
  }
  std::chrono::nanoseconds RetryDelay() const override { return inner_.RetryDelay(); }
  Error Shutdown(Clocks::MonoTime) override { return {}; }

 private:
  FakeExporter inner_;
  LinkState* link_;
};

// How many points of each collection (by value) arrived, in arrival order of
// the collections' first points.
std::vector<std::pair<int, size_t>> ArrivedPerCollection(FakeCollector& c) {
  std::vector<std::pair<int, size_t>> out;
  for (double v : c.Values()) {
    if (out.empty() || out.back().first != static_cast<int>(v)) out.emplace_back(static_cast<int>(v), 0);
    ++out.back().second;
  }
  return out;
}

// Requests start small and grow while the link answers them fast. Through a
// link that then carries only small requests in time, a collection goes in
// pieces small enough to pass, in order, each at most a few times too large
// before the size is learnt; the requests timed out and sent again are
// counted as duplicates. Once the link is fast again (and the size that
// failed is forgotten), requests grow back.
TEST_F(ExportQueueTest, RequestsShrinkToWhatTheLinkCarriesAndGrowBack) {
  LinkState link;
  queue_ = std::make_unique<ExportQueue>(std::make_unique<ThinLink>(&collector_, &link), Options(false));
  // A fast link: requests start small and reach the usual size within the
  // first collection, which goes in a few requests.
  Make(0, 30'000, 50);  // about 3 MB, encoded in small records
  Pass(seconds(30));
  EXPECT_EQ(link.Timeouts(), 0);
  EXPECT_LE(link.Attempts(), 10u);
  EXPECT_GE(link.LargestSince(0), size_t{1} << 20) << "grown to the usual size";

  link.SetLimit(100'000);
  Make(1, 30'000, 50);  // two records of the usual size
  Pass(seconds(120));
  Make(2, 30'000, 50);  // encoded at the learnt size
  Pass(seconds(60));
  EXPECT_THAT(ArrivedPerCollection(collector_),
              ElementsAreArray(std::vector<std::pair<int, size_t>>{{0, 30'000}, {1, 30'000}, {2, 30'000}}));
  // 2 MiB halved down to 64 KiB: five requests too large, no more.
  EXPECT_LE(link.Timeouts(), 5);
  EXPECT_GE(link.Timeouts(), 1);
  EXPECT_EQ(queue_->Stats().duplicates, static_cast<uint64_t>(link.Timeouts()));

  link.SetLimit(SIZE_MAX);
  Pass(std::chrono::minutes(11));
  const size_t before = link.Attempts();
  Make(3, 30'000, 50);
  Pass(seconds(30));
  EXPECT_GE(link.LargestSince(before), size_t{1} << 20) << "grown back towards the usual size";
  EXPECT_EQ(ArrivedPerCollection(collector_).back(), (std::pair<int, size_t>{3, 30'000}));
}

// After a restart requests start small again, while the backlog's records
// were made at the usual size: they go in pieces that grow with the
// requests, so a fast link takes a few requests per record, not hundreds.
TEST_F(ExportQueueTest, ABacklogOfLargeRecordsGoesInFewRequestsAfterARestart) {
  ExportQueueOptions o = Options(true);
  o.min_request_bytes = kMaxRequestBytes;  // records of the usual size
  Start(std::move(o));
  collector_.Set([](FakeCollector& f) { f.down = true; });
  Make(1, 30'000, 50);  // about 3 MB: two records
  ASSERT_TRUE(queue_->Shutdown(SystemClocks().Monotonic()).ok());
  queue_.reset();
  collector_.Set([](FakeCollector& f) { f.Reset(); });
  Start(Options(true));
  Make(2);
  Pass(seconds(30));
  EXPECT_THAT(ArrivedPerCollection(collector_),
              ElementsAreArray(std::vector<std::pair<int, size_t>>{{1, 30'000}, {2, 1}}));
  std::scoped_lock lock(collector_.mu);
  EXPECT_LE(collector_.request_points.size(), 12u);
}

// A transport that sends gzip: it takes requests compressed beforehand as
// they are (decompressed here, as the collector would) and counts how each
// attempt came.
class GzipLink final : public MetricExporter {
 public:
  GzipLink(FakeCollector* c, std::atomic<int>* members, std::atomic<int>* plain)
      : inner_(c), members_(members), plain_(plain) {}
  Error Send(std::string_view r, Clocks::MonoTime d, std::stop_token c) override {
    ++*plain_;
    return inner_.Send(r, d, std::move(c));
  }
  bool SendsGzip() const override { return true; }
  AttemptOutcome AttemptGzip(std::string_view member, Clocks::MonoTime deadline, std::stop_token cancel) override {
    ++*members_;
    Result<std::string> raw = ZlibDecompress(member, ZlibFormat::kGzip, size_t{1} << 30);
    if (!raw) {
      AttemptOutcome out;
      out.result = AttemptResult::kRefused;
      out.error = Error(fmt::format("rpc error: code = Internal desc = {}", raw.error()));
      return out;
    }
    return inner_.Attempt(*raw, deadline, std::move(cancel));
  }
  std::chrono::nanoseconds RetryDelay() const override { return inner_.RetryDelay(); }
  Error Shutdown(Clocks::MonoTime) override { return {}; }

 private:
  FakeExporter inner_;
  std::atomic<int>* members_;
  std::atomic<int>* plain_;
};

// With gzip on the wire, records are compressed once as they are handed
// over: memory and disk hold them compressed (and the caps count those
// bytes), and every request, live or merged from waiting records, goes out
// as the records' members, never as plain bytes to compress again.
TEST_F(ExportQueueTest, WithGzipOnTheWireRecordsAreHeldAndSentCompressed) {
  for (bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    collector_.Set([](FakeCollector& f) { f.Reset(); });
    fs::remove_all(dir_);
    std::atomic<int> members{0};
    std::atomic<int> plain{0};
    queue_ = std::make_unique<ExportQueue>(std::make_unique<GzipLink>(&collector_, &members, &plain), Options(disk));
    Make(0, 2'000, 50);  // delivered at once
    collector_.Set([](FakeCollector& f) { f.down = true; });
    for (int n = 1; n <= 4; ++n) {
      Make(n, 2'000, 50);  // about 170 kB each
      Pass(kInterval);
    }
    const ExportQueueStats held = queue_->Stats();
    const uint64_t raw = queue_->Snapshot().bytes;
    EXPECT_GT(raw, 4 * 100'000u);
    EXPECT_LT(held.memory_bytes + held.disk_bytes, raw / 5) << "held compressed";
    collector_.Set([](FakeCollector& f) { f.down = false; });
    Pass(seconds(60));
    EXPECT_THAT(ArrivedPerCollection(collector_),
                ElementsAreArray(std::vector<std::pair<int, size_t>>{
                    {0, 2'000}, {1, 2'000}, {2, 2'000}, {3, 2'000}, {4, 2'000}}));
    EXPECT_EQ(plain.load(), 0);
    EXPECT_GT(members.load(), 0);
    std::scoped_lock lock(collector_.mu);
    EXPECT_LT(collector_.request_points.size(), 10u) << "waiting records were merged";
    queue_.reset();
  }
}

// A collection larger than the memory cap on its own, no buffer directory, a
// healthy collector: it is sent whole, never cut by the cap.
TEST_F(ExportQueueTest, ACollectionLargerThanTheMemoryCapIsSentWhole) {
  ExportQueueOptions o = Options(false);
  o.max_memory_bytes = 1 << 20;
  Start(std::move(o));
  for (int n = 1; n <= 2; ++n) {
    Make(n, 30'000, 50);  // about 3 MB in two records
    Pass(seconds(5));
  }
  EXPECT_THAT(ArrivedPerCollection(collector_),
              ElementsAreArray(std::vector<std::pair<int, size_t>>{{1, 30'000}, {2, 30'000}}));
  EXPECT_EQ(queue_->Stats().dropped_collections, 0u);
}

// The memory cap drops whole collections, the oldest first, and says so:
// every collection either arrives whole or not at all.
TEST_F(ExportQueueTest, TheMemoryCapDropsWholeCollectionsOldestFirst) {
  LinkState link;
  link.SetLimit(0);  // nothing passes: requests shrink to the floor
  ExportQueueOptions o = Options(false);
  o.min_request_bytes = 4 << 10;
  o.max_memory_bytes = 60 << 10;
  queue_ = std::make_unique<ExportQueue>(std::make_unique<ThinLink>(&collector_, &link), std::move(o));
  Make(1, 2'000, 20);
  Pass(seconds(200));
  ASSERT_GE(link.Timeouts(), 5);
  for (int n = 2; n <= 8; ++n) {
    Make(n, 2'000, 20);  // many records of 4 KiB each
    Pass(kInterval);
  }
  link.SetLimit(SIZE_MAX);
  // Requests of the floor's size, paced as a catch-up is: one per step here.
  Pass(seconds(600));
  const std::vector<std::pair<int, size_t>> arrived = ArrivedPerCollection(collector_);
  ASSERT_FALSE(arrived.empty());
  SCOPED_TRACE(::testing::PrintToString(arrived));
  EXPECT_EQ(arrived.back().first, 8) << "the newest is kept";
  for (size_t i = 0; i < arrived.size(); ++i) {
    SCOPED_TRACE(arrived[i].first);
    EXPECT_EQ(arrived[i].second, 2'000u) << "whole";
    if (i > 0) {
      EXPECT_GT(arrived[i].first, arrived[i - 1].first) << "in order";
    }
  }
  // The ones missing are the oldest ones.
  const uint64_t dropped = 8 - arrived.size();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(arrived.front().first, static_cast<int>(dropped) + 1);
  EXPECT_EQ(queue_->Stats().dropped_collections, dropped);
  EXPECT_EQ(observer_.dropped, dropped);
  EXPECT_TRUE(Warned("to stay within the buffer's size limit in memory")) << ::testing::PrintToString(Warnings());
}

// A collection partly delivered when the memory cap is reached is kept
// whole: the cap drops newer ones that have not started, so every
// collection still arrives whole or not at all.
TEST_F(ExportQueueTest, TheMemoryCapKeepsAPartlyDeliveredCollectionWhole) {
  LinkState link;
  link.SetLimit(0);  // nothing passes: requests shrink to the floor
  ExportQueueOptions o = Options(false);
  o.min_request_bytes = 4 << 10;
  o.max_memory_bytes = 60 << 10;
  queue_ = std::make_unique<ExportQueue>(std::make_unique<ThinLink>(&collector_, &link), std::move(o));
  Make(1, 2'000, 20);
  Pass(seconds(200));
  ASSERT_GE(link.Timeouts(), 5);
  {
    // Two requests pass, then the link is gone again: collection 1 is
    // partly delivered.
    std::scoped_lock lock(link.mu);
    link.limit = SIZE_MAX;
    link.passes_left = 2;
  }
  Pass(seconds(30));
  ASSERT_FALSE(ArrivedPerCollection(collector_).empty());
  ASSERT_LT(ArrivedPerCollection(collector_).front().second, 2'000u) << "collection 1 is only partly delivered";
  for (int n = 2; n <= 8; ++n) {
    Make(n, 2'000, 20);  // many records of 4 KiB each, over the cap
    Pass(kInterval);
  }
  {
    std::scoped_lock lock(link.mu);
    link.limit = SIZE_MAX;
    link.passes_left = -1;
  }
  Pass(seconds(600));
  const std::vector<std::pair<int, size_t>> arrived = ArrivedPerCollection(collector_);
  SCOPED_TRACE(::testing::PrintToString(arrived));
  ASSERT_FALSE(arrived.empty());
  EXPECT_EQ(arrived.front().first, 1);
  for (const auto& [n, points] : arrived) {
    SCOPED_TRACE(n);
    EXPECT_EQ(points, 2'000u) << "whole";
  }
  EXPECT_GT(queue_->Stats().dropped_collections, 0u);
}

// Each request gets the export timeout as its deadline.
TEST_F(ExportQueueTest, EachRequestIsGivenTheExportTimeout) {
  LinkState link;
  ExportQueueOptions o = Options(false);
  o.request_timeout = seconds(3);
  queue_ = std::make_unique<ExportQueue>(std::make_unique<ThinLink>(&collector_, &link), std::move(o));
  Make(1);
  Make(2);
  std::scoped_lock lock(link.mu);
  ASSERT_EQ(link.time_given.size(), 2u);
  for (std::chrono::nanoseconds given : link.time_given) {
    EXPECT_LE(given, seconds(3));
    EXPECT_GT(given, seconds(2));
  }
}

}  // namespace
}  // namespace vorlap::otel
