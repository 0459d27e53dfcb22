#include "platform/otel/export_queue.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/otel/testing/otlp_receiver.h"

namespace vorlap::otel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using testing::FlattenRequest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ReceivedPoint;

constexpr uint64_t kBaseTime = 1'700'000'000'000'000'000ull;  // a collection time, ns

// The collector side of the fake: what it answers and what it accepted.
struct FakeCollector {
  // Retryable failures (UNAVAILABLE) while true.
  bool down = false;
  // Requests holding a point with this value are refused for good.
  double refuse_value = -1;
  std::vector<ReceivedPoint> accepted;  // in arrival order
  int calls = 0;
};

class FakeExporter final : public MetricExporter {
 public:
  explicit FakeExporter(FakeCollector* c) : c_(c) {}
  Error Export(const ResourceMetrics&, Clock::time_point, std::stop_token) override { return Error("unused"); }
  Error ExportEncoded(std::string_view request, Clock::time_point, std::stop_token) override {
    ++c_->calls;
    if (c_->down) return Error::WithCause("rpc error: code = Unavailable desc = down", ErrExportRetryable);
    testing::OtlpReceiver::Request parsed;
    if (!parsed.ParseFromArray(request.data(), static_cast<int>(request.size()))) return Error("bad request");
    std::vector<ReceivedPoint> points = FlattenRequest(parsed);
    for (const ReceivedPoint& p : points) {
      if (std::get<double>(p.value) == c_->refuse_value) return Error("rpc error: code = InvalidArgument desc = no");
    }
    c_->accepted.insert(c_->accepted.end(), points.begin(), points.end());
    return {};
  }
  Error Shutdown(Clock::time_point) override { return {}; }

 private:
  FakeCollector* c_;
};

// Collection `n`: `points` points of metric "m" with value n, collected at
// kBaseTime + n seconds.
ResourceMetrics Collection(int n, int points = 1) {
  MetricData m;
  m.name = "m";
  m.start_time_unix_nano = kBaseTime;
  m.time_unix_nano = kBaseTime + static_cast<uint64_t>(n) * 1'000'000'000ull;
  for (int i = 0; i < points; ++i) {
    NumberPoint p;
    const std::string index = std::to_string(i);
    p.attributes = AttributeSet({Attribute{"i", index}});
    p.as_double = n;
    m.points.push_back(std::move(p));
  }
  ResourceMetrics rm;
  rm.scope_metrics.push_back(ScopeMetrics{InstrumentationScope{"test", "", ""}, {std::move(m)}});
  return rm;
}

class ExportQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("export_queue_test_{}", ::getpid());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    queue_.reset();
    fs::remove_all(dir_);
  }

  ExportQueueOptions Options(bool disk) {
    ExportQueueOptions o;
    if (disk) o.directory = (dir_ / "buffer").string();
    o.warn = [this](std::string_view w) { warnings_.emplace_back(w); };
    o.info = [](std::string_view) {};
    o.now = [this] { return now_; };
    return o;
  }
  void Start(ExportQueueOptions o) {
    if (queue_) (void)queue_->Shutdown(Clock::now());
    queue_ = std::make_unique<ExportQueue>(std::make_unique<FakeExporter>(&collector_), std::move(o));
  }
  Error Export(int n, int points = 1) {
    now_ = std::chrono::system_clock::time_point(std::chrono::nanoseconds(kBaseTime + n * 1'000'000'000ull));
    return queue_->Export(Collection(n, points), Clock::now() + std::chrono::seconds(5), {});
  }
  // The values of the accepted points, in arrival order (one per collection
  // when each has one point), each checked against its collection time.
  std::vector<double> Arrived() {
    std::vector<double> values;
    for (const ReceivedPoint& p : collector_.accepted) {
      const double v = std::get<double>(p.value);
      EXPECT_EQ(p.time_unix_nano, kBaseTime + static_cast<uint64_t>(v) * 1'000'000'000ull) << "value " << v;
      values.push_back(v);
    }
    return values;
  }
  std::vector<std::string> BufferFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(dir_ / "buffer")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "buffer")) names.push_back(e.path().filename().string());
    return names;
  }
  uint64_t BufferBytes() const {
    uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "buffer")) total += e.file_size();
    return total;
  }
  bool Warned(std::string_view text) const {
    return std::any_of(warnings_.begin(), warnings_.end(),
                       [&](const std::string& w) { return w.find(text) != w.npos; });
  }

  fs::path dir_;
  FakeCollector collector_;
  std::vector<std::string> warnings_;
  std::chrono::system_clock::time_point now_{};
  std::unique_ptr<ExportQueue> queue_;
};

TEST_F(ExportQueueTest, OutageIsDeliveredLiveFirstThenOldestFirst) {
  for (bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    collector_ = {};
    Start(Options(disk));
    EXPECT_TRUE(Export(1).ok());
    collector_.down = true;
    for (int n = 2; n <= 6; ++n) {
      const Error err = Export(n);
      EXPECT_TRUE(IsRetryable(err)) << err.message();
    }
    EXPECT_EQ(queue_->Stats().disk_records, disk ? 5u : 0u);
    EXPECT_EQ(queue_->Stats().memory_records, disk ? 0u : 5u);
    EXPECT_EQ(BufferFiles().empty(), !disk);
    collector_.down = false;
    EXPECT_TRUE(Export(7).ok());
    EXPECT_THAT(Arrived(), ElementsAreArray({1.0, 7.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
    EXPECT_THAT(BufferFiles(), IsEmpty());
  }
}

TEST_F(ExportQueueTest, DirectoryStaysEmptyWithoutFailures) {
  Start(Options(true));
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(Export(n).ok());
  EXPECT_FALSE(fs::exists(dir_ / "buffer"));
  EXPECT_THAT(Arrived(), ElementsAreArray({1.0, 2.0, 3.0, 4.0, 5.0}));
}

TEST_F(ExportQueueTest, BacklogSurvivesARestart) {
  Start(Options(true));
  collector_.down = true;
  for (int n = 1; n <= 4; ++n) (void)Export(n);
  // The restart: shutdown while the collector is down keeps the files.
  ASSERT_TRUE(queue_->Shutdown(Clock::now()).ok());
  queue_.reset();
  EXPECT_FALSE(BufferFiles().empty());
  Start(Options(true));
  (void)Export(5);
  collector_.down = false;
  ASSERT_TRUE(Export(6).ok());
  EXPECT_THAT(Arrived(), ElementsAreArray({6.0, 1.0, 2.0, 3.0, 4.0, 5.0}));
  EXPECT_THAT(BufferFiles(), IsEmpty());
}

TEST_F(ExportQueueTest, AnUnwritablePositionIsWarnedOnceAMinuteAndDeliveryGoesOn) {
  Start(Options(true));
  collector_.down = true;
  for (int n = 1; n <= 6; ++n) (void)Export(n);
  ASSERT_FALSE(fs::exists(dir_ / "buffer" / "position")) << "written on the first delivery";
  fs::create_directory(dir_ / "buffer" / "position");  // open fails with EISDIR, for root too
  warnings_.clear();
  collector_.down = false;
  ASSERT_TRUE(Export(7).ok());
  EXPECT_THAT(Arrived(), ElementsAreArray({7.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
  ASSERT_EQ(warnings_.size(), 1u) << ::testing::PrintToString(warnings_);
  EXPECT_THAT(warnings_[0], HasSubstr((dir_ / "buffer" / "position").string()));
  EXPECT_THAT(warnings_[0], HasSubstr("may be sent again after a restart"));

  // A minute on, the next failure is warned again, with the count since:
  // records 2 to 5 of the first drain, 70 of the second (popping the last
  // record empties the directory and writes no position).
  warnings_.clear();
  collector_.down = true;
  for (int n = 70; n <= 72; ++n) (void)Export(n);
  collector_.down = false;
  ASSERT_TRUE(Export(80).ok());
  std::erase_if(warnings_, [](const std::string& w) { return w.find("position") == w.npos; });
  ASSERT_EQ(warnings_.size(), 1u) << ::testing::PrintToString(warnings_);
  EXPECT_THAT(warnings_[0], HasSubstr("(5 failures since the last warning)"));
}

TEST_F(ExportQueueTest, PermanentRefusalsAreDroppedNotBuffered) {
  Start(Options(true));
  collector_.refuse_value = 1;
  const Error err = Export(1);
  EXPECT_TRUE(err) << "refused";
  EXPECT_FALSE(IsRetryable(err));
  EXPECT_EQ(queue_->Stats().disk_records + queue_->Stats().memory_records, 0u);

  // A buffered request refused while the backlog drains is dropped with a
  // warning; the others are delivered.
  collector_.down = true;
  for (int n = 2; n <= 4; ++n) (void)Export(n);
  collector_.down = false;
  collector_.refuse_value = 3;
  ASSERT_TRUE(Export(5).ok());
  EXPECT_THAT(Arrived(), ElementsAreArray({5.0, 2.0, 4.0}));
  EXPECT_TRUE(Warned("refused a buffered request")) << ::testing::PrintToString(warnings_);
}

TEST_F(ExportQueueTest, SizeCapKeepsTheNewestAndWarns) {
  ExportQueueOptions o = Options(true);
  o.max_disk_bytes = 256 << 10;  // segments of 64 KiB
  o.compression_level = 1;
  Start(std::move(o));
  collector_.down = true;
  // ~10 KiB compressed per collection of 1,000 points: well over the cap.
  constexpr int kCollections = 100;
  uint64_t max_bytes = 0;
  for (int n = 1; n <= kCollections; ++n) {
    (void)Export(n, 1000);
    max_bytes = std::max(max_bytes, BufferBytes());
  }
  EXPECT_LE(max_bytes, (256u << 10) + (64u << 10));
  EXPECT_TRUE(Warned("dropped ")) << ::testing::PrintToString(warnings_);
  const ExportQueueStats stats = queue_->Stats();
  EXPECT_GT(stats.dropped_collections, 0u);
  EXPECT_EQ(stats.dropped_points, stats.dropped_collections * 1000);

  collector_.down = false;
  ASSERT_TRUE(Export(kCollections + 1, 1).ok());
  // The newest collections arrived, without a gap, up to the last.
  std::vector<double> firsts;
  for (const ReceivedPoint& p : collector_.accepted) {
    if (p.attributes.at("i") == "0") firsts.push_back(std::get<double>(p.value));
  }
  ASSERT_GE(firsts.size(), 2u);
  EXPECT_EQ(firsts.front(), kCollections + 1);
  EXPECT_EQ(firsts.back(), kCollections);
  for (size_t i = 2; i < firsts.size(); ++i) EXPECT_EQ(firsts[i], firsts[i - 1] + 1);
  EXPECT_EQ(firsts[1], static_cast<double>(stats.dropped_collections + 1));
}

TEST_F(ExportQueueTest, MemoryCapAndMaxAgeDropTheOldest) {
  const struct {
    const char* name;
    std::function<void(ExportQueueOptions&)> limit;
  } cases[] = {
      {"memory cap", [](ExportQueueOptions& o) { o.max_memory_bytes = 1000; }},
      {"max age", [](ExportQueueOptions& o) { o.max_age = std::chrono::seconds(30); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    collector_ = {};
    warnings_.clear();
    ExportQueueOptions o = Options(false);
    c.limit(o);
    Start(std::move(o));
    collector_.down = true;
    for (int n = 1; n <= 100; ++n) (void)Export(n, 3);
    collector_.down = false;
    ASSERT_TRUE(Export(101, 3).ok());
    std::vector<double> values = Arrived();
    values.erase(std::unique(values.begin(), values.end()), values.end());
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.front(), 101);
    EXPECT_EQ(values.back(), 100);
    EXPECT_GT(values[1], 1) << "the oldest were dropped";
    EXPECT_LT(values.size(), 100u);
    // Shutdown reports what is pending; the warnings add up to the drops.
    ASSERT_TRUE(queue_->Shutdown(Clock::now()).ok());
    queue_.reset();
    int collections = 0;
    int points = 0;
    for (const std::string& w : warnings_) {
      int c_count = 0;
      int p_count = 0;
      if (std::sscanf(w.c_str(), "buffer: dropped %d collections (%d points)", &c_count, &p_count) == 2) {
        collections += c_count;
        points += p_count;
      }
    }
    EXPECT_EQ(collections, values[1] - 1) << ::testing::PrintToString(warnings_);
    EXPECT_EQ(points, 3 * collections);
  }
}

TEST_F(ExportQueueTest, UnwritableDirectoryFallsBackToMemory) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "buffer") << "a file where the directory should be";
  Start(Options(true));
  EXPECT_TRUE(Warned((dir_ / "buffer").string())) << ::testing::PrintToString(warnings_);
  collector_.down = true;
  for (int n = 1; n <= 3; ++n) (void)Export(n);
  EXPECT_EQ(queue_->Stats().memory_records, 3u);
  collector_.down = false;
  ASSERT_TRUE(Export(4).ok());
  EXPECT_THAT(Arrived(), ElementsAreArray({4.0, 1.0, 2.0, 3.0}));
}

TEST_F(ExportQueueTest, DrainStaysWithinItsWindow) {
  ExportQueueOptions o = Options(false);
  o.drain_window = std::chrono::nanoseconds::zero();
  Start(std::move(o));
  collector_.down = true;
  for (int n = 1; n <= 3; ++n) (void)Export(n);
  collector_.down = false;
  ASSERT_TRUE(Export(4).ok());
  // No time for the backlog: only the live collection went out.
  EXPECT_THAT(Arrived(), ElementsAreArray({4.0}));
  EXPECT_EQ(queue_->Stats().memory_records, 3u);
}

}  // namespace
}  // namespace vorlap::otel

namespace vorlap::otel {
namespace {

// What an observer was told, one letter per export: d(elivered), b(uffered),
// f(ailed), with the drops reported.
class RecordingObserver final : public ExportObserver {
 public:
  void OnExport(const ExportReport& report) override {
    switch (report.outcome) {
      case CollectionOutcome::kDelivered:
        outcomes += report.error ? "D!" : "d";
        break;
      case CollectionOutcome::kBuffered:
        outcomes += report.error ? "b" : "B!";
        break;
      case CollectionOutcome::kFailed:
        outcomes += report.error ? "f" : "F!";
        break;
    }
    dropped += report.dropped_collections;
  }
  std::string outcomes;
  uint64_t dropped = 0;
};

TEST_F(ExportQueueTest, ObserverIsToldEachCollectionsOutcomeAndTheDrops) {
  RecordingObserver observer;
  ExportQueueOptions o = Options(false);
  o.observer = &observer;
  o.max_memory_bytes = 1;  // every buffered collection pushes the one before out
  Start(std::move(o));
  ASSERT_TRUE(Export(1).ok());
  collector_.down = true;
  for (int n = 2; n <= 4; ++n) (void)Export(n);
  collector_.down = false;
  collector_.refuse_value = 5;
  (void)Export(5);
  collector_.refuse_value = -1;
  ASSERT_TRUE(Export(6).ok());
  EXPECT_EQ(observer.outcomes, "dbbbfd");
  EXPECT_EQ(observer.dropped, queue_->Stats().dropped_collections);
  EXPECT_GT(observer.dropped, 0u);
}

}  // namespace
}  // namespace vorlap::otel
