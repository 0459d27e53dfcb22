// Delivery tests: the built vorlap binary with a buffer directory against a
// collector that goes away and comes back (an in-process receiver behind a
// link that refuses every connection, then passes them again), one that
// answers slowly, restarts by
// SIGTERM and SIGKILL during an outage, a damaged buffer, the size cap and an
// unusable directory. The export timeout and retry schedule are the
// defaults users run; only the scrape and read intervals are short, so each
// case takes seconds. What is checked is what the collector got: every
// collection made, in order, and the duplicates; never gaps measured on the
// wall clock.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/base/sanitizers.h"
#include "platform/http/testing/test_client.h"
#include "platform/otel/testing/otlp_receiver.h"
#include "platform/otel/testing/tcp_link.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/subprocess.h"
#include "tests/e2e/test_tool.h"

namespace vorlap::e2e {
namespace {

namespace fs = std::filesystem;
using otel::testing::OtlpReceiver;
using otel::testing::ReceivedPoint;
using otel::testing::TcpLink;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Caps for a loaded machine (and sanitizer builds); normal runs take far less.
constexpr seconds kLimit{30};
constexpr milliseconds kScrape{100};
constexpr milliseconds kRead{300};

uint64_t UnixNanoNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "spool");
    auto r = OtlpReceiver::Start();
    ASSERT_TRUE(r.ok()) << r.error().message();
    receiver_ = std::move(*r);
    // Only app_counter is kept, so that bulk requests stay cheap to watch.
    receiver_->KeepRequests(false);
    receiver_->OnRequest([this](const OtlpReceiver::Request& request) {
      {
        std::scoped_lock lock(mu_);
        const int generation = generation_.load();
        for (const auto& rm : request.resource_metrics()) {
          for (const auto& sm : rm.scope_metrics()) {
            for (const auto& m : sm.metrics()) {
              if (m.name() == "app_counter") {
                for (const auto& p : m.gauge().data_points()) {
                  arrived_.push_back(Arrival{p.time_unix_nano(), p.as_double(), generation});
                }
              }
              // The service's own count of collections made; each
              // collection's point counts that collection too.
              if (m.name() == "vorlap.export.made") {
                for (const auto& p : m.sum().data_points()) {
                  made_seen_ = std::max<uint64_t>(made_seen_, static_cast<uint64_t>(p.as_int()));
                }
              }
              if (tally_metrics_ > 0) TallyMetric(m);
              // One point of vorlap.scan.runs is in every collection, from
              // the first: its time names the collection.
              if (m.name() == "vorlap.scan.runs") {
                for (const auto& p : m.sum().data_points()) {
                  for (const auto& a : p.attributes()) {
                    if (a.key() == "result" && a.value().string_value() == "completed") {
                      collections_.push_back(p.time_unix_nano());
                    }
                  }
                }
              }
            }
          }
        }
      }
      // A slow collector answers late (the export's deadline still holds).
      if (const milliseconds delay = answer_delay_.load(); delay.count() > 0) std::this_thread::sleep_for(delay);
    });
    // The service always sends to the link, which listens throughout; the
    // collector is down until a case brings it up.
    auto link = TcpLink::Start(static_cast<uint16_t>(receiver_->port()));
    ASSERT_TRUE(link.ok()) << link.error().message();
    link_ = std::move(*link);
    link_->SetMode(TcpLink::Mode::kRefuse);
  }
  void TearDown() override {
    StopWriter();
    service_.reset();
    link_.reset();
    if (receiver_) receiver_->Shutdown();
  }

  // The collector comes up (again): the link passes connections.
  void CollectorUp() {
    ++generation_;
    link_->SetMode(TcpLink::Mode::kPass);
  }
  // The collector goes away: open connections are reset, new ones refused.
  void CollectorDown() { link_->SetMode(TcpLink::Mode::kRefuse); }

  void WriteSpool(const std::string& name, const std::string& content) { WriteSpoolFile(dir_ / "spool", name, content); }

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
  // Stops the writer; the file goes, so that the next case's first scan does
  // not read this one's last value.
  void StopWriter() {
    writer_.request_stop();
    if (writer_.joinable()) writer_.join();
    std::error_code ec;
    fs::remove(dir_ / "spool" / "app", ec);
  }

  void StartService(const std::string& buffer_config, const std::vector<std::string>& extra_env = {}) {
    const std::string config = dir_.WriteFile(
        "vorlap.yml",
        fmt::format("scrape_interval: {}ms\nread_interval: {}ms\notel_endpoint: {}\n"
                    "spool_directory: {}\nservice: {{port: 0}}\nlogging: {{stdout_level: info}}\n{}",
                    kScrape.count(), read_.count(), link_->endpoint_url(), (dir_ / "spool").string(), buffer_config));
    auto p = e2e::StartService(VORLAP_BINARY, config, extra_env, "msg=\"Started vorlap:", kLimit);
    ASSERT_TRUE(p) << p.error().message();
    service_ = std::move(*p);
    auto port = ServicePort(*service_, kLimit);
    ASSERT_TRUE(port.ok()) << port.error().message() << Output();
    health_port_ = *port;
  }
  std::string DirectoryConfig(const std::string& extra = "") const {
    return fmt::format("buffer:\n  directory: {}\n{}", buffer_.string(), extra);
  }
  void StopService(int sig = SIGTERM) {
    service_->Signal(sig);
    const std::optional<int> status = service_->Wait(kLimit);
    EXPECT_EQ(status, sig == SIGTERM ? 0 : 128 + sig) << Output();
  }

  // The service's /statusz; null when it does not answer.
  nlohmann::json Status() const {
    auto res = http::testing::Do(health_port_, "GET", "/statusz");
    if (!res.ok() || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  }
  // The collections waiting in the service's queue, as /statusz tells; 0
  // while it does not answer.
  uint64_t Waiting() const {
    nlohmann::json status = Status();
    if (status.is_null() || status.is_discarded()) return 0;
    return status["export"]["queue"]["collections"].get<uint64_t>();
  }
  // Waits until nothing waits in the queue and every collection the service
  // reports delivered has arrived; returns the last status.
  nlohmann::json WaitDelivered() {
    nlohmann::json status;
    WaitFor(
        [&] {
          status = Status();
          if (status.is_null() || status.is_discarded()) return false;
          const auto& e = status["export"];
          return e["queue"]["collections"] == 0 && e["collections"]["delivered"].get<int64_t>() > 0 &&
                 Collections().size() >= e["collections"]["delivered"].get<uint64_t>();
        },
        seconds(60));
    return status;
  }
  // /statusz adds up: every collection made was delivered, refused, dropped
  // or still waits.
  bool StatusAddsUp(nlohmann::json* last = nullptr) const {
    const nlohmann::json status = Status();
    if (last != nullptr) *last = status;
    if (status.is_null() || status.is_discarded()) return false;
    const auto& c = status["export"]["collections"];
    return c["made"].get<int64_t>() == c["delivered"].get<int64_t>() + c["failed"].get<int64_t>() +
                                           c["dropped"].get<int64_t>() + c["waiting"].get<int64_t>();
  }
  // The service's own count of the collections it made, as the receiver got
  // it (the highest vorlap.export.made seen).
  uint64_t MadeSeen() const {
    std::scoped_lock lock(mu_);
    return made_seen_;
  }
  // While the service runs: every collection it made arrived, judged by the
  // distinct collection times the receiver saw against /statusz's made
  // count, never against the service's own delivered count. The arrivals are
  // read before the status, so arrivals == made can only hold when every
  // collection made by then arrived. Returns the last status read.
  nlohmann::json ExpectArrivedAsMade() {
    nlohmann::json status;
    size_t arrived = 0;
    const bool all = WaitFor([&] {
      const std::vector<uint64_t> got = Collections();
      arrived = std::set<uint64_t>(got.begin(), got.end()).size();
      status = Status();
      if (status.is_null() || status.is_discarded()) return false;
      return arrived == status["export"]["collections"]["made"].get<uint64_t>();
    });
    EXPECT_TRUE(all) << "arrived " << arrived << "\n" << status.dump() << "\n" << Output();
    return status;
  }
  // Once the service has stopped (its last collection exported): every
  // collection it made arrived, judged by the distinct collection times the
  // receiver saw against the made count, not by the service's delivered
  // count; and in the order made where `in_order`.
  void ExpectEveryCollectionMadeArrived(bool in_order) {
    const std::vector<uint64_t> got = Collections();
    const std::set<uint64_t> distinct(got.begin(), got.end());
    EXPECT_GT(MadeSeen(), 0u);
    EXPECT_EQ(distinct.size(), MadeSeen()) << "collections made that never arrived\n" << Output();
    if (in_order) {
      EXPECT_TRUE(InOrder(got)) << "a store that refuses out-of-order points keeps every one";
    }
  }

  // Counts the points of metrics named "<check>_m<number>" whose check is
  // one of `tally_checks_`, by collection time and number (receiver's
  // thread).
  void TallyMetric(const opentelemetry::proto::metrics::v1::Metric& m) {
    const std::string& name = m.name();
    const size_t at = name.find("_m");
    if (at == std::string::npos || std::ranges::find(tally_checks_, name.substr(0, at)) == tally_checks_.end()) return;
    const size_t number = std::stoul(name.substr(at + 2));
    for (const auto& p : m.gauge().data_points()) {
      std::vector<uint8_t>& seen = tallied_[p.time_unix_nano()];
      if (seen.empty()) seen.resize(tally_metrics_);
      if (number < seen.size() && seen[number] < 255) ++seen[number];
    }
  }

  // The collection times that arrived, in arrival order (duplicates kept).
  std::vector<uint64_t> Collections() const {
    std::scoped_lock lock(mu_);
    return collections_;
  }
  static size_t Duplicates(const std::vector<uint64_t>& times) {
    return times.size() - std::set<uint64_t>(times.begin(), times.end()).size();
  }
  // Arrived collections in the order they were made (duplicates aside).
  static bool InOrder(const std::vector<uint64_t>& times) {
    uint64_t last = 0;
    for (uint64_t t : times) {
      if (t < last) return false;
      last = t;
    }
    return true;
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
    collections_.clear();
    made_seen_ = 0;
    tallied_.clear();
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
      if (e.path().filename() == "lock") continue;  // held while the service runs; holds its pid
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
      EXPECT_GE(v, last) << "at " << t << "\n"
                         << [&] {
                              std::string s;
                              for (const Arrival& a : Counter())
                                s += fmt::format("{} {} {}\n", a.time_unix_nano, a.value, a.generation);
                              return s + Output();
                            }();
      last = v;
      if (t >= from && t < to) values.insert(v);
    }
    EXPECT_GT(values.size(), 3u) << Output();
  }

  TempDir dir_{"buffer"};
  fs::path buffer_ = dir_ / "buffer";
  uint16_t health_port_ = 0;
  std::atomic<milliseconds> answer_delay_{milliseconds(0)};
  std::unique_ptr<OtlpReceiver> receiver_;
  std::unique_ptr<TcpLink> link_;
  std::unique_ptr<Subprocess> service_;
  std::string previous_output_;
  std::jthread writer_;
  std::atomic<int> generation_{0};
  milliseconds read_ = kRead;  // the service's read interval
  // Set before the service starts: TallyMetric counts metrics of these checks.
  std::vector<std::string> tally_checks_;
  size_t tally_metrics_ = 0;
  mutable std::mutex mu_;  // guards arrived_, collections_, made_seen_, tallied_
  std::vector<Arrival> arrived_;
  std::vector<uint64_t> collections_;
  uint64_t made_seen_ = 0;
  // Collection time -> how often each metric number arrived in it.
  std::map<uint64_t, std::vector<uint8_t>> tallied_;
};

TEST_F(BufferTest, AnOutageIsDeliveredCompleteAndInOrder) {
  const struct {
    const char* name;
    bool disk;
    bool live_first;
  } cases[] = {
      {"oldest first, buffer directory", true, false},
      {"oldest first, memory only", false, false},
      {"live first, buffer directory", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(buffer_);
    CollectorUp();
    StartWriter();
    const std::string order = c.live_first ? "  order: live_first\n" : "";
    StartService(c.disk ? DirectoryConfig(order) : "buffer:\n" + order);
    ASSERT_TRUE(WaitFor([&] { return Collections().size() >= 2; })) << Output();

    CollectorDown();
    const uint64_t outage_start = UnixNanoNow();
    std::this_thread::sleep_for(kRead * 10);  // the outage
    if (c.disk) {
      EXPECT_TRUE(WaitFor([&] { return !Segments().empty(); })) << "the outage is buffered on disk";
    }
    const uint64_t outage_end = UnixNanoNow();
    CollectorUp();

    // Every collection made arrives (checked from the receiver's side once
    // the service stopped, below), none dropped, nothing left waiting, and
    // the outage's among them; /statusz adds up meanwhile.
    const nlohmann::json status = WaitDelivered();
    const std::vector<uint64_t> got = Collections();
    const auto& e = status["export"];
    nlohmann::json counted;
    EXPECT_TRUE(WaitFor([&] { return StatusAddsUp(&counted); })) << counted.dump();
    EXPECT_EQ(e["collections"]["dropped"], 0);
    EXPECT_EQ(e["collections"]["failed"], 0);
    EXPECT_GE(ArrivedBetween(outage_start, outage_end), 5u) << Output();
    EXPECT_EQ(Duplicates(got), e["queue"]["duplicates"].get<size_t>());
    if (!c.live_first) {
      EXPECT_TRUE(InOrder(got)) << "a store that refuses out-of-order points keeps every one";
    } else {
      // After the outage: a collection made after it first (only the one
      // request in flight when the collector came back may precede it),
      // then the backlog in order. The backlog can drain before the first
      // collection after the outage is made: wait for that one too.
      const auto made_after_outage = [&](const Arrival& a) { return a.time_unix_nano >= outage_end; };
      (void)WaitFor([&] { return std::ranges::any_of(CounterSinceStart(), made_after_outage); });
      const std::vector<Arrival> after = CounterSinceStart();
      auto live = std::find_if(after.begin(), after.end(), made_after_outage);
      ASSERT_NE(live, after.end()) << status.dump() << "\n" << Output();
      EXPECT_LE(live - after.begin(), 1) << "the present arrives first";
      uint64_t previous = 0;
      for (auto it = std::next(live); it != after.end() && it->time_unix_nano < outage_end; ++it) {
        EXPECT_GT(it->time_unix_nano, previous);
        previous = it->time_unix_nano;
      }
    }
    ExpectHistory(outage_start, outage_end);
    StopService();
    StopWriter();
    ExpectEveryCollectionMadeArrived(!c.live_first);
    if (c.disk) {
      EXPECT_TRUE(Segments().empty()) << "the directory is emptied once delivered";
    }
    CollectorDown();
    service_.reset();
    ForgetArrivals();
  }
}

TEST_F(BufferTest, ASlowCollectorGetsEveryCollectionOnceAndInOrder) {
  // Each answer takes several read intervals, well inside the default 10 s
  // export timeout: nothing is cancelled or sent twice, what waits is
  // merged, and the schedule of collections goes on.
  answer_delay_ = kRead * 5;
  CollectorUp();
  StartWriter();
  StartService(DirectoryConfig());
  std::this_thread::sleep_for(kRead * 20);
  answer_delay_ = milliseconds(0);
  WaitDelivered();
  ExpectArrivedAsMade();
  const std::vector<uint64_t> got = Collections();
  EXPECT_EQ(Duplicates(got), 0u);
  EXPECT_TRUE(InOrder(got));
  EXPECT_GE(got.size(), 15u) << "the reader kept its schedule";
  StopService();
}

TEST_F(BufferTest, ARestartDuringAnOutageLosesNothingAndStopsAtOnce) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    fs::remove_all(buffer_);
    StartWriter();
    StartService(DirectoryConfig());  // the collector is down
    // Eight read intervals' worth of collections, all of them waiting.
    ASSERT_TRUE(WaitFor([&] { return Waiting() >= 8; })) << Output();
    // What the service made so far, all of it waiting.
    const nlohmann::json before = Status();
    ASSERT_FALSE(before.is_null());
    const uint64_t waiting = before["export"]["queue"]["collections"].get<uint64_t>();
    EXPECT_GE(waiting, 5u);
    const uint64_t restart = UnixNanoNow();
    const auto signalled = Clock::now();
    StopService(sig);
    // What the documentation promises: a stop during an outage waits for no
    // export (everything is on disk already), far below the 30 s export
    // timeout.
    EXPECT_LT(Clock::now() - signalled, seconds(15)) << Output();
    EXPECT_FALSE(Segments().empty()) << "never deleted at shutdown";
    previous_output_ = Output();
    service_.reset();

    CollectorUp();
    StartService(DirectoryConfig());
    // Every collection made before the restart arrives after it: a SIGKILL
    // may lose what was made in the last read interval, no more.
    const size_t expected = sig == SIGTERM ? waiting : std::max<size_t>(waiting, 2) - 2;
    EXPECT_TRUE(WaitFor([&] {
      const std::vector<uint64_t> got = Collections();
      return static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](uint64_t t) { return t < restart; })) >=
             expected;
    })) << Output();
    EXPECT_TRUE(InOrder(Collections()));
    ExpectHistory(0, restart);
    StopService();
    StopWriter();
    CollectorDown();
    service_.reset();
    previous_output_.clear();
    ForgetArrivals();
  }
}

// The wall clock of the service alone is stepped by a year, forward (a box
// that booted without time gets it) and back (one that ran a year ahead is
// corrected), during an outage, with Debian's faketime; its monotonic and
// boot clocks stay true.
TEST_F(BufferTest, AClockStepOfAYearDuringAnOutageLosesAndDuplicatesNothing) {
#if defined(VORLAP_ASAN) || defined(VORLAP_TSAN)
  GTEST_SKIP() << "a preloaded clock library cannot come before the sanitizer's runtime";
#endif
#if defined(__x86_64__)
  const char* const kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
#elif defined(__aarch64__)
  const char* const kFaketime = "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1";
#else
  const char* const kFaketime = "";
#endif
  VORLAP_REQUIRE_TEST_TOOL(kFaketime, "faketime");
  constexpr int64_t kYear = int64_t{365} * 24 * 3600 * 1'000'000'000;
  for (const int sign : {+1, -1}) {
    SCOPED_TRACE(sign > 0 ? "forward" : "back");
    fs::remove_all(buffer_);
    const fs::path clock = dir_ / "clock";
    std::ofstream(clock) << "+0\n";
    StartWriter();
    StartService(DirectoryConfig(),
                 {fmt::format("LD_PRELOAD={}", kFaketime), fmt::format("FAKETIME_TIMESTAMP_FILE={}", clock.string()),
                  "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1"});  // the collector is down
    std::this_thread::sleep_for(kRead * 6);
    std::ofstream(clock) << (sign > 0 ? "+365d\n" : "-365d\n");
    EXPECT_TRUE(service_->WaitForOutput("system clock stepped by", kLimit)) << Output();
    std::this_thread::sleep_for(kRead * 6);
    CollectorUp();
    // Delivery resumes: no wait stretched by the step for good.
    const auto back = Clock::now();
    EXPECT_TRUE(WaitFor([&] { return !Collections().empty(); })) << Output();
    std::cerr << "delivery resumed " << std::chrono::duration<double>(Clock::now() - back).count()
              << " s after the collector came back\n";
    const nlohmann::json status = WaitDelivered();
    const std::vector<uint64_t> got = Collections();
    const auto& e = status["export"];
    ExpectArrivedAsMade();
    EXPECT_EQ(e["collections"]["dropped"], 0) << "the age limit counts the time waited, not the step";
    EXPECT_EQ(Duplicates(got), 0u);
    EXPECT_TRUE(InOrder(got));
    EXPECT_FALSE(e["clock_step"].is_null()) << status.dump();
    // Every point carries the corrected time: those made before the step
    // too, on the clock as it is now.
    const int64_t now = static_cast<int64_t>(UnixNanoNow()) + sign * kYear;
    for (uint64_t t : got) {
      EXPECT_LT(std::llabs(static_cast<int64_t>(t) - now), int64_t{120} * 1'000'000'000) << t;
    }
    StopService();
    StopWriter();
    CollectorDown();
    service_.reset();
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
    ASSERT_TRUE(WaitFor([&] { return Waiting() >= 6; })) << Output();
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
    // Nothing of the buffer is left to send: no more of it can arrive.
    EXPECT_TRUE(WaitFor([&] { return Waiting() == 0 && !Status().is_null(); })) << Output();
    EXPECT_EQ(ArrivedBetween(0, restart), records - c.lost);
    StopService();
    CollectorDown();
    service_.reset();
    ForgetArrivals();
  }
}

TEST_F(BufferTest, SizeCapKeepsTheNewestWithinTheCapAndWarns) {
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
  // The newest collections are kept and delivered in order; the oldest of
  // the outage were dropped, and counted.
  const nlohmann::json status = WaitDelivered();
  EXPECT_GT(status["export"]["collections"]["dropped"].get<int64_t>(), 0) << status.dump();
  const std::vector<uint64_t> got = Collections();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(InOrder(got));
  // The oldest collections of the outage were dropped. The first one may
  // still arrive: its request went out before the outage was known and the
  // exporter retries it within its export timeout (10 s, longer than this
  // outage); a request on the wire is never dropped by a cap.
  const uint64_t early_end = outage_start + 3 * std::chrono::nanoseconds(kRead).count();
  EXPECT_LE(std::count_if(got.begin(), got.end(), [&](uint64_t t) { return t <= early_end; }), 1)
      << "the oldest collections were dropped";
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
  CollectorUp();
  StartWriter();
  StartService(DirectoryConfig());
  ASSERT_TRUE(WaitFor([&] { return ByTime().size() >= 8; })) << Output();
  StopService();
  EXPECT_EQ(BufferBytes(), 0u);
  EXPECT_THAT(Output(), ::testing::Not(::testing::HasSubstr("buffer:")));
}

// The names in a directory, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// While collections wait on disk, the buffer directory's path is made a link
// to another directory (the marker stands in for /etc, where a service
// running as root could otherwise create and delete files). The service
// never creates or removes anything there; with the directory renamed away,
// the collections that waited in it are delivered all the same.
TEST_F(BufferTest, ABufferPathSwappedForALinkIsNeverWrittenThrough) {
  const struct {
    const char* name;
    bool rename;  // the directory is renamed away (its records stay), else deleted
  } cases[] = {
      {"renamed away, a link in its place", true},
      {"deleted, a link in its place", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path marker = dir_ / "marker";
    const fs::path old = dir_ / "buffer.old";
    fs::remove_all(buffer_);
    fs::remove_all(old);
    fs::remove_all(marker);
    fs::create_directories(marker);
    std::ofstream(marker / "passwd") << "root:x:0:0:root:/root:/bin/sh\n";
    const std::vector<std::string> marker_names = Names(marker);

    StartWriter();
    StartService(DirectoryConfig());  // the collector is down
    const uint64_t outage_start = UnixNanoNow();
    ASSERT_TRUE(WaitFor([&] { return Segments().size() >= 1; })) << Output();
    std::this_thread::sleep_for(kRead * 4);
    if (c.rename) {
      fs::rename(buffer_, old);
    } else {
      fs::remove_all(buffer_);
    }
    fs::create_directory_symlink(marker, buffer_);
    // The service goes on through the outage: every scan, export and retry
    // is a chance to write through the link.
    if (c.rename) {
      EXPECT_TRUE(service_->WaitForOutput("no longer names the buffer directory", kLimit)) << Output();
    } else {
      // (Why it cannot be made again is in a rate-limited warning, which a
      // write that failed as the files went may have used up.)
      EXPECT_TRUE(service_->WaitForOutput("were lost", kLimit)) << Output();
    }
    std::this_thread::sleep_for(kRead * 6);
    EXPECT_EQ(Names(marker), marker_names) << Output();
    const uint64_t outage_end = UnixNanoNow();

    CollectorUp();
    const nlohmann::json status = WaitDelivered();
    EXPECT_EQ(Names(marker), marker_names) << "nothing created or removed through the link\n" << Output();
    const std::vector<uint64_t> got = Collections();
    EXPECT_TRUE(InOrder(got));
    if (c.rename) {
      // Every collection of the outage arrives: none lost, none dropped.
      EXPECT_EQ(status["export"]["collections"]["dropped"], 0) << status.dump();
      ExpectArrivedAsMade();
      EXPECT_GE(ArrivedBetween(outage_start, outage_end), 10u) << Output();
      ExpectHistory(outage_start, outage_end);
    } else {
      // What waited in the deleted directory is lost and reported; what was
      // made after it waited in memory and arrives.
      EXPECT_GT(status["export"]["collections"]["dropped"].get<int64_t>(), 0) << status.dump();
      EXPECT_THAT(Output(), ::testing::HasSubstr("were lost"));
      EXPECT_GE(ArrivedBetween(outage_start, outage_end), 3u) << Output();
    }
    StopService();
    StopWriter();
    EXPECT_EQ(Names(marker), marker_names) << Output();
    if (c.rename) {
      EXPECT_THAT(Names(old), ::testing::ElementsAre("lock")) << "drained where it was written";
    }
    CollectorDown();
    service_.reset();
    fs::remove(buffer_);
    ForgetArrivals();
  }
}

// A second service started on the buffer directory of a running one (a unit
// started twice, a mistaken deployment) refuses to start, naming the
// directory and the process that holds it, and so does the configuration
// check; the first delivers everything made across an outage.
TEST_F(BufferTest, ASecondServiceOnTheSameDirectoryRefusesToStart) {
  StartWriter();
  StartService(DirectoryConfig());  // the collector is down
  std::this_thread::sleep_for(kRead * 4);
  const std::string config = (dir_ / "vorlap.yml").string();
  std::string pid;
  std::getline(std::ifstream(buffer_ / "lock"), pid);
  ASSERT_FALSE(pid.empty());

  for (const bool check_config : {false, true}) {
    SCOPED_TRACE(check_config ? "-check-config" : "start");
    std::vector<std::string> args = {"-config", config};
    if (check_config) args.insert(args.begin(), "-check-config");
    auto second = Subprocess::Start(VORLAP_BINARY, args, kIdentity);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ((*second)->Wait(kLimit), 1);
    const std::string out = (*second)->Stdout() + (*second)->Stderr();
    EXPECT_THAT(out, ::testing::HasSubstr(fmt::format("buffer directory {} is in use by another process (pid {})",
                                                      buffer_.string(), pid)));
    if (!check_config) {
      EXPECT_THAT(out, ::testing::HasSubstr("level=fatal"));
      EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Started vorlap")));
    }
  }

  std::this_thread::sleep_for(kRead * 4);
  const uint64_t outage_end = UnixNanoNow();
  CollectorUp();
  const nlohmann::json status = WaitDelivered();
  const std::vector<uint64_t> got = Collections();
  EXPECT_EQ(status["export"]["collections"]["dropped"], 0) << status.dump();
  ExpectArrivedAsMade();
  EXPECT_GE(ArrivedBetween(0, outage_end), 8u) << Output();
  EXPECT_TRUE(InOrder(got));
  StopService();
  EXPECT_THAT(Segments(), ::testing::IsEmpty()) << "no stray segment";
}

// The buffer directory on a small file system of its own (tmpfs) that fills
// up during an outage and frees again: while it is full the collections
// wait in memory, the directory is written again within a read interval or
// two of space coming back (not a minute later), and nothing is dropped:
// no cap was reached.
TEST_F(BufferTest, AFullFileSystemIsUsedAgainAsSoonAsSpaceComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root (CI runs as root)";
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("vorlap-test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700"), 0)
      << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { (void)::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  buffer_ = small / "buffer";

  StartWriter();
  StartService(DirectoryConfig());  // the collector is down
  const uint64_t outage_start = UnixNanoNow();
  ASSERT_TRUE(WaitFor([&] { return !Segments().empty(); })) << Output();
  std::this_thread::sleep_for(kRead * 2);

  // Fill the file system up.
  {
    const int fd = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  EXPECT_TRUE(service_->WaitForOutput("buffering in memory", kLimit)) << Output();
  std::this_thread::sleep_for(kRead * 6);
  const uint64_t bytes_when_full = BufferBytes();

  // Space comes back: the next collection goes to the directory, and what
  // memory held follows it.
  fs::remove(small / "filler");
  const auto freed = Clock::now();
  const auto grew = [&] { return BufferBytes() > bytes_when_full; };
  const bool soon = WaitFor(grew, kRead * 4);
  if (!soon) (void)WaitFor(grew, seconds(70));  // how late, for the record
  std::cerr << "the directory was written again "
            << std::chrono::duration<double>(Clock::now() - freed).count() << " s after space came back\n";
  EXPECT_TRUE(soon) << Output();
  EXPECT_TRUE(service_->WaitForOutput(fmt::format("buffer: {} is written again", buffer_.string()), kLimit))
      << Output();
  std::this_thread::sleep_for(kRead * 3);
  const uint64_t outage_end = UnixNanoNow();

  CollectorUp();
  const nlohmann::json status = WaitDelivered();
  const std::vector<uint64_t> got = Collections();
  EXPECT_EQ(status["export"]["collections"]["dropped"], 0) << status.dump();
  ExpectArrivedAsMade();
  EXPECT_TRUE(InOrder(got));
  EXPECT_GE(ArrivedBetween(outage_start, outage_end), 15u) << Output();
  ExpectHistory(outage_start, outage_end);
  EXPECT_THAT(Output(), ::testing::Not(::testing::HasSubstr("buffer: dropped")));
  StopService();
  service_.reset();
}

}  // namespace
}  // namespace vorlap::e2e

namespace vorlap::e2e {
namespace {

// With the defaults users run (no buffer directory, so the 16 MiB memory
// cap), a collection larger than that cap: a spool file of 300,000 lines
// (100,000 metrics kept, the per-file default) beside a one-line file, each
// collection about ten requests of 2 MiB, read every 4 s by a healthy
// collector that takes a second per request, so the backlog grows beyond
// the cap. A cap may drop whole collections, oldest first, but never part of
// one: every metric of every file arrives, and every collection that arrives
// is whole.
TEST_F(BufferTest, ACollectionLargerThanTheMemoryCapArrivesWhole) {
  constexpr size_t kBig = 100'000;  // spool_limits.max_metrics_per_file's default
  std::string lines;
  lines.reserve(300'000 * 24);
  for (size_t i = 0; i < 300'000; ++i) lines += fmt::format("big gauge m{} {}.{}\n", i, i * 7919 % 10007, i % 97);
  WriteSpool("big", lines);
  lines.clear();
  // "one_m<kBig>": the one-line file's metric is counted as number kBig.
  WriteSpool("one", fmt::format("one gauge m{} 1\n", kBig));
  tally_checks_ = {"big", "one"};
  tally_metrics_ = kBig + 1;
  read_ = seconds(4);
  answer_delay_ = seconds(1);
  CollectorUp();
  StartService("");
  std::this_thread::sleep_for(seconds(40));
  answer_delay_ = milliseconds(0);
  nlohmann::json counted;
  EXPECT_TRUE(WaitFor([&] { return Waiting() == 0 && StatusAddsUp(&counted); }, seconds(120))) << counted.dump();
  StopService();

  std::map<uint64_t, std::vector<uint8_t>> tallied;
  {
    std::scoped_lock lock(mu_);
    tallied = tallied_;
  }
  ASSERT_FALSE(tallied.empty()) << Output();
  std::vector<bool> ever(kBig + 1);
  // A collection taken while the first scan is still recording the big file
  // (slow under sanitizers) holds only part of it through no fault of
  // delivery; once one collection has arrived whole, every later one must.
  size_t partial = 0;
  bool whole_seen = false;
  for (const auto& [t, seen] : tallied) {
    size_t here = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] == 0) continue;
      ++here;
      ever[i] = true;
    }
    if (here == kBig + 1) {
      whole_seen = true;
    } else if (whole_seen) {
      ++partial;
    }
  }
  EXPECT_TRUE(whole_seen) << "no collection arrived whole";
  EXPECT_EQ(partial, 0u) << "of " << tallied.size() << " collections, some arrived cut";
  EXPECT_EQ(std::count(ever.begin(), ever.begin() + kBig, true), static_cast<std::ptrdiff_t>(kBig))
      << "metrics of the big file that never arrived";
  EXPECT_TRUE(ever[kBig]) << "the one-line file's metric never arrived";
}

}  // namespace
}  // namespace vorlap::e2e

namespace vorlap::e2e {
namespace {

// A black hole (connections accepted, never answered) that leaves the
// connections of its time silently dead once the path is back, while new
// ones pass (a lost NAT mapping on a cellular uplink). With the defaults
// users run, delivery resumes within a minute of the path's return, and
// every collection made arrives, in order.
TEST_F(BufferTest, DeliveryResumesAfterABlackHoleThatLeftTheOldConnectionDead) {
  StartWriter();
  CollectorUp();
  StartService("");
  ASSERT_TRUE(WaitFor([&] { return Collections().size() >= 2; })) << Output();
  link_->SetMode(TcpLink::Mode::kBlackHole);
  std::this_thread::sleep_for(seconds(20));  // beyond the 10 s export timeout
  const uint64_t returned_at = UnixNanoNow();
  link_->SetMode(TcpLink::Mode::kPass);  // the black-holed connections stay dead
  const auto back = Clock::now();
  const auto made_since_return = [&] {
    const std::vector<uint64_t> got = Collections();
    return std::ranges::any_of(got, [&](uint64_t t) { return t >= returned_at; });
  };
  const bool resumed = WaitFor(made_since_return, seconds(60));
  std::cerr << "delivery resumed " << std::chrono::duration<double>(Clock::now() - back).count()
            << " s after the path came back; connections " << link_->counts().accepted << ", black-holed "
            << link_->counts().black_holed << "\n";
  EXPECT_TRUE(resumed) << "nothing made since the path came back arrived within 60 s\n" << Output();
  if (resumed) {
    nlohmann::json counted;
    EXPECT_TRUE(WaitFor([&] { return Waiting() == 0 && StatusAddsUp(&counted); }, seconds(60))) << counted.dump();
  }
  StopService();
  StopWriter();
  if (resumed) ExpectEveryCollectionMadeArrived(true);
}

}  // namespace
}  // namespace vorlap::e2e
