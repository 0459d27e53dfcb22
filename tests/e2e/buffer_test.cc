// Store-and-forward tests: the built vorlap binary with a buffer directory
// against a collector that goes away and comes back (an in-process receiver
// stopped and started on the same port), restarts by SIGTERM and SIGKILL
// during an outage, a damaged buffer, the size cap and an unusable
// directory. Intervals are short so each case takes seconds.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/otel/testing/otlp_receiver.h"
#include "tests/e2e/subprocess.h"

namespace vorlap::e2e {
namespace {

namespace fs = std::filesystem;
using otel::testing::OtlpReceiver;
using otel::testing::ReceivedPoint;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Caps for a loaded machine (and sanitizer builds); normal runs take far less.
constexpr seconds kLimit{30};
constexpr milliseconds kScrape{100};
constexpr milliseconds kRead{300};

const std::vector<std::string> kIdentity = {"KIVO_RSU_TYPE=abc-1", "KIVO_RSU_NR=4711",
                                            // Failed exports give up quickly.
                                            "OTEL_EXPORTER_OTLP_TIMEOUT=250"};

uint64_t UnixNanoNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("buffer_e2e_{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "spool");
    buffer_ = dir_ / "buffer";
    port_ = FreePort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    StopWriter();
    service_.reset();
    if (receiver_) receiver_->Shutdown();
    fs::remove_all(dir_);
  }

  static int FreePort() {
    auto r = OtlpReceiver::Start();
    if (!r.ok()) return 0;
    const int port = (*r)->port();
    (*r)->Shutdown();
    return port;
  }

  // The collector comes up (again) on the same port.
  void CollectorUp() {
    auto r = OtlpReceiver::Start(fmt::format("127.0.0.1:{}", port_));
    ASSERT_TRUE(r.ok()) << r.error().message();
    receiver_ = std::move(*r);
    // Only app_counter is kept, so that bulk requests stay cheap to watch.
    receiver_->KeepRequests(false);
    receiver_->OnRequest([this, generation = ++generation_](const OtlpReceiver::Request& request) {
      std::scoped_lock lock(mu_);
      for (const auto& rm : request.resource_metrics()) {
        for (const auto& sm : rm.scope_metrics()) {
          for (const auto& m : sm.metrics()) {
            if (m.name() != "app_counter") continue;
            for (const auto& p : m.gauge().data_points()) {
              arrived_.push_back(Arrival{p.time_unix_nano(), p.as_double(), generation});
            }
          }
        }
      }
    });
  }
  void CollectorDown() {
    if (receiver_) receiver_->Shutdown();
    receiver_.reset();
  }

  // As applications must: a temporary file beside the spool directory (one
  // inside it would be read as a spool file of its own, its values kept
  // forever), renamed into place.
  void WriteSpool(const std::string& name, const std::string& content) {
    const fs::path tmp = dir_ / (".tmp-" + name);
    std::ofstream(tmp, std::ios::binary) << content;
    fs::rename(tmp, dir_ / "spool" / name);
  }

  // A metric "app_counter" that grows by one every scrape interval, from a
  // thread of the test.
  void StartWriter() {
    writer_ = std::jthread([this](std::stop_token stop) {
      for (int v = 1; !stop.stop_requested(); ++v) {
        WriteSpool("app", fmt::format("app gauge counter {}\n", v));
        std::this_thread::sleep_for(kScrape);
      }
    });
  }
  void StopWriter() {
    writer_.request_stop();
    if (writer_.joinable()) writer_.join();
  }

  void StartService(const std::string& buffer_config) {
    const std::string config = (dir_ / "vorlap.yml").string();
    std::ofstream(config) << fmt::format(
        "scrape_interval: {}ms\nread_interval: {}ms\notel_endpoint: http://127.0.0.1:{}\nspool_directory: {}\n"
        "service: {{port: 0}}\nlogging: {{stdout_level: info}}\n{}",
        kScrape.count(), kRead.count(), port_, (dir_ / "spool").string(), buffer_config);
    auto p = Subprocess::Start(VORLAP_BINARY, {"-config", config}, kIdentity);
    ASSERT_TRUE(p) << p.error().message();
    service_ = std::move(*p);
    ASSERT_TRUE(service_->WaitForOutput("msg=\"Started vorlap:", kLimit)) << Output();
    ASSERT_TRUE(service_->WaitForSignalHandler(SIGTERM, kLimit)) << Output();
  }
  std::string DirectoryConfig(const std::string& extra = "") const {
    return fmt::format("buffer:\n  directory: {}\n{}", buffer_.string(), extra);
  }
  void StopService(int sig = SIGTERM) {
    service_->Signal(sig);
    const std::optional<int> status = service_->Wait(kLimit);
    EXPECT_EQ(status, sig == SIGTERM ? 0 : 128 + sig) << Output();
  }

  std::string Output() {
    std::string out = service_ ? service_->Stderr() + service_->Stdout() : "";
    return out + previous_output_;
  }

  // One app_counter point as it arrived; `generation` counts the collector's
  // starts.
  struct Arrival {
    uint64_t time_unix_nano;
    double value;
    int generation;
  };
  // The app_counter points accepted so far by every collector, in arrival
  // order.
  std::vector<Arrival> Counter() const {
    std::scoped_lock lock(mu_);
    return arrived_;
  }
  // The app_counter points the collector accepted since it last started.
  std::vector<Arrival> CounterSinceStart() const {
    std::vector<Arrival> out;
    for (const Arrival& a : Counter()) {
      if (a.generation == generation_) out.push_back(a);
    }
    return out;
  }
  void ForgetArrivals() {
    std::scoped_lock lock(mu_);
    arrived_.clear();
  }
  // The collection times of app_counter that arrived, with their values.
  std::map<uint64_t, double> ByTime() const {
    std::map<uint64_t, double> out;
    for (const Arrival& a : Counter()) out[a.time_unix_nano] = a.value;
    return out;
  }
  // Waits until `pred` holds for what arrived.
  bool WaitFor(const std::function<bool()>& pred, Clock::duration limit = kLimit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return pred();
  }
  // Collections made in [from, to) that arrived.
  size_t ArrivedBetween(uint64_t from, uint64_t to) const {
    size_t n = 0;
    for (const auto& [t, v] : ByTime()) n += t >= from && t < to ? 1 : 0;
    return n;
  }

  uint64_t BufferBytes() const {
    uint64_t total = 0;
    std::error_code ec;
    // A segment may be deleted while the directory is listed: count what is
    // still there.
    for (const auto& e : fs::directory_iterator(buffer_, ec)) {
      const uint64_t size = e.file_size(ec);
      if (!ec) total += size;
    }
    return total;
  }
  std::vector<fs::path> Segments() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(buffer_, ec)) {
      if (e.path().extension() == ".seg") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Values by collection time never decrease (the counter only grows) and
  // the outage's history is there, not just its last value.
  void ExpectHistory(uint64_t from, uint64_t to) {
    double last = 0;
    std::set<double> values;
    for (const auto& [t, v] : ByTime()) {
      EXPECT_GE(v, last) << "at " << t;
      last = v;
      if (t >= from && t < to) values.insert(v);
    }
    EXPECT_GT(values.size(), 3u) << Output();
  }

  fs::path dir_;
  fs::path buffer_;
  int port_ = 0;
  std::unique_ptr<OtlpReceiver> receiver_;
  std::unique_ptr<Subprocess> service_;
  std::string previous_output_;
  std::jthread writer_;
  std::atomic<int> generation_{0};
  mutable std::mutex mu_;  // guards arrived_
  std::vector<Arrival> arrived_;
};

TEST_F(BufferTest, OutageIsDeliveredAfterRecoveryLiveFirstThenInOrder) {
  for (bool disk : {true, false}) {
    SCOPED_TRACE(disk ? "buffer directory" : "memory only");
    CollectorUp();
    StartWriter();
    StartService(disk ? DirectoryConfig() : "");
    ASSERT_TRUE(WaitFor([&] { return !Counter().empty(); })) << Output();

    CollectorDown();
    const uint64_t outage_start = UnixNanoNow();
    std::this_thread::sleep_for(kRead * 10);
    if (disk) {
      EXPECT_FALSE(Segments().empty()) << "the outage is buffered on disk";
    }
    const uint64_t outage_end = UnixNanoNow();
    CollectorUp();

    // Every collection of the outage arrives (one per read interval; the
    // reader skips no tick while exports fail fast).
    const size_t expected = 10 - 2;
    EXPECT_TRUE(WaitFor([&] { return ArrivedBetween(outage_start, outage_end) >= expected; })) << Output();
    std::this_thread::sleep_for(kRead * 2);
    // The first collection after recovery is the live one: newer than the
    // whole outage; then the backlog, in collection order.
    const std::vector<Arrival> after = CounterSinceStart();
    ASSERT_FALSE(after.empty());
    EXPECT_GE(after.front().time_unix_nano, outage_end);
    uint64_t previous = 0;
    for (size_t i = 1; i < after.size() && after[i].time_unix_nano < outage_end; ++i) {
      EXPECT_GT(after[i].time_unix_nano, previous);
      previous = after[i].time_unix_nano;
    }
    // No collection is missing, the first ones of the outage included: no
    // gap between collection times beyond a read interval and its jitter;
    // each value at its own collection time.
    const auto by_time = ByTime();
    for (auto it = std::next(by_time.begin()); it != by_time.end(); ++it) {
      EXPECT_LT(it->first - std::prev(it)->first, 2 * std::chrono::nanoseconds(kRead).count())
          << "gap at " << it->first;
    }
    ExpectHistory(outage_start, outage_end);
    StopService();
    StopWriter();
    if (disk) {
      EXPECT_TRUE(Segments().empty()) << "the directory is emptied once delivered";
    }
    CollectorDown();
    service_.reset();
    ForgetArrivals();
  }
}

TEST_F(BufferTest, BacklogSurvivesARestartBySigtermAndBySigkill) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    fs::remove_all(buffer_);
    StartWriter();
    StartService(DirectoryConfig());  // the collector is down
    std::this_thread::sleep_for(kRead * 8);
    const uint64_t restart = UnixNanoNow();
    StopService(sig);
    EXPECT_FALSE(Segments().empty()) << "never deleted at shutdown";
    previous_output_ = Output();
    service_.reset();

    CollectorUp();
    StartService(DirectoryConfig());
    // Collections made before the restart arrive after it (a SIGKILL may
    // lose the one in flight).
    EXPECT_TRUE(WaitFor([&] { return ArrivedBetween(0, restart) >= 8 - 2; })) << Output();
    ExpectHistory(0, restart);
    StopService();
    StopWriter();
    CollectorDown();
    service_.reset();
    previous_output_.clear();
    ForgetArrivals();
  }
}

TEST_F(BufferTest, DamagedTailIsSkippedWithAWarningAndIntactRecordsDelivered) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    size_t lost;  // records lost to the damage
  } cases[] = {
      {"junk appended",
       [](const fs::path& s) { std::ofstream(s, std::ios::app | std::ios::binary) << "\x13junk appended\x00\x7f"; }, 0},
      {"last record truncated", [](const fs::path& s) { fs::resize_file(s, fs::file_size(s) - 5); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(buffer_);
    WriteSpool("app", "app gauge counter 1\n");
    StartService(DirectoryConfig());  // the collector is down
    std::this_thread::sleep_for(kRead * 6);
    StopService();
    service_.reset();
    // Each record is one collection of one point: count the frames.
    size_t records = 0;
    for (const fs::path& s : Segments()) {
      std::ifstream in(s, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (size_t at = bytes.find("VLB1"); at != std::string::npos; at = bytes.find("VLB1", at + 4)) ++records;
    }
    ASSERT_GE(records, 3u);
    const fs::path newest = Segments().back();
    c.damage(newest);

    CollectorUp();
    const uint64_t restart = UnixNanoNow();
    StartService(DirectoryConfig());
    EXPECT_TRUE(service_->WaitForOutput(newest.string(), kLimit)) << Output();
    EXPECT_THAT(Output(), ::testing::HasSubstr("at offset"));
    EXPECT_TRUE(WaitFor([&] { return ArrivedBetween(0, restart) >= records - c.lost; })) << Output();
    std::this_thread::sleep_for(kRead * 2);
    EXPECT_EQ(ArrivedBetween(0, restart), records - c.lost);
    StopService();
    CollectorDown();
    service_.reset();
    ForgetArrivals();
  }
}

TEST_F(BufferTest, SizeCapKeepsTheNewestWithinTheCapAndWarns) {
  if (UnderEmulator()) {
    // Measured under qemu-user: the backlog is never delivered (every export
    // of these collections outlasts the 250 ms export timeout), and with a
    // longer timeout collections come further apart than two read intervals;
    // with the timeout at 2.5 s and the read interval at 1.5 s it passes.
    GTEST_SKIP() << "under an emulator, exports and collections of 10,000 metrics outlast the 250 ms export "
                    "timeout and the 300 ms read interval this case is built on";
  }
  // Many metrics with values that do not compress away: a few hundred KiB
  // per collection on disk against a 1 MiB cap (segments of 128 KiB).
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += fmt::format("app gauge m{} {}.{}\n", i, i * 7919 % 10007, i * 31 % 97);
  WriteSpool("bulk", lines);
  StartWriter();
  StartService(DirectoryConfig("  max_size_in_mb: 1\n"));  // the collector is down
  const uint64_t outage_start = UnixNanoNow();
  uint64_t max_bytes = 0;
  const auto until = Clock::now() + kRead * 20;
  while (Clock::now() < until) {
    max_bytes = std::max(max_bytes, BufferBytes());
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_LE(max_bytes, (1u << 20) + (128u << 10));
  EXPECT_TRUE(service_->WaitForOutput("buffer: dropped ", kLimit)) << Output();

  CollectorUp();
  // The newest collections are kept: after the first live export (exports
  // go on failing until the channel has reconnected), the backlog arrives as
  // one run of collections without a gap, up to the one before it; the
  // oldest of the outage were dropped.
  const uint64_t read_ns = std::chrono::nanoseconds(kRead).count();
  std::vector<uint64_t> backlog;
  uint64_t first_live = 0;
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<Arrival> arrived = Counter();
    if (arrived.empty()) return false;
    first_live = arrived.front().time_unix_nano;
    backlog.clear();
    for (const Arrival& a : arrived) {
      if (a.time_unix_nano < first_live) backlog.push_back(a.time_unix_nano);
    }
    return !backlog.empty() && first_live - backlog.back() < 2 * read_ns;
  })) << Output();
  ASSERT_FALSE(backlog.empty());
  for (size_t i = 1; i < backlog.size(); ++i) EXPECT_LT(backlog[i] - backlog[i - 1], 2 * read_ns) << i;
  EXPECT_GT(backlog.front(), outage_start + 3 * read_ns) << "the oldest collections were dropped";
  StopService();
}

TEST_F(BufferTest, UnusableDirectoryWarnsAndBuffersInMemory) {
  // Where the directory should be, a file: no directory can be made there.
  std::ofstream(dir_ / "file") << "not a directory";
  buffer_ = dir_ / "file" / "buffer";
  StartWriter();
  StartService(DirectoryConfig());  // the collector is down
  EXPECT_TRUE(service_->WaitForOutput(buffer_.string(), kLimit)) << Output();
  const uint64_t outage_start = UnixNanoNow();
  std::this_thread::sleep_for(kRead * 8);
  const uint64_t outage_end = UnixNanoNow();
  CollectorUp();
  EXPECT_TRUE(WaitFor([&] { return ArrivedBetween(outage_start, outage_end) >= 8 - 2; })) << Output();
  StopService();
}

TEST_F(BufferTest, DirectoryStaysEmptyWithoutFailures) {
  if (UnderEmulator()) {
    // Measured under qemu-user: in one run of four the first export (the
    // channel's connection included) took longer than the 250 ms export
    // timeout, and its collection was buffered.
    GTEST_SKIP() << "under an emulator, the first export does not always finish within the 250 ms export timeout "
                    "this case is built on";
  }
  CollectorUp();
  StartWriter();
  StartService(DirectoryConfig());
  ASSERT_TRUE(WaitFor([&] { return ByTime().size() >= 8; })) << Output();
  StopService();
  EXPECT_EQ(BufferBytes(), 0u);
  EXPECT_THAT(Output(), ::testing::Not(::testing::HasSubstr("buffer:")));
}

}  // namespace
}  // namespace vorlap::e2e
