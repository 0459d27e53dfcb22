// Fault tests: the built vorlap binary against a collector that is absent,
// slow or failing, a spool directory that appears late, hostile spool files
// (unreadable, vanishing, growing, huge lines, binary junk, invalid UTF-8)
// and signals during a long scan and during shutdown. Each case is bounded in
// time; intervals are short so the suite stays fast.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <utility>

#include "platform/base/utf8.h"
#include "platform/http/testing/test_client.h"
#include "platform/otel/testing/otlp_receiver.h"
#include "platform/otel/testing/tcp_link.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/subprocess.h"
#include "tests/e2e/test_tool.h"

namespace vorlap::e2e {
namespace {

namespace fs = std::filesystem;
using otel::testing::FlattenRequest;
using otel::testing::OtlpReceiver;
using otel::testing::ReceivedPoint;
using otel::testing::TcpLink;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Caps for a loaded machine (and sanitizer builds); normal runs take far less.
constexpr seconds kLimit{30};
constexpr milliseconds kScrape{200};
constexpr milliseconds kRead{300};

// The float value of a point, or NaN for integer points.
double FloatValue(const ReceivedPoint& p) {
  const double* d = std::get_if<double>(&p.value);
  return d ? *d : std::nan("");
}

// How a test starts the service.
struct Options {
  milliseconds scrape = kScrape;
  std::vector<std::string> env;     // beside the vehicle identity
  std::vector<std::string> prefix;  // a program that runs the binary, with its arguments
  bool quiet = false;               // the start line is not expected in the output
  int health_port = 0;              // 0: the system chooses
  rlim_t descriptor_limit = 0;      // the child's RLIMIT_NOFILE; 0: the test's own
  std::string logging = "{stdout_level: info}";  // the configuration's logging section

  static Options Scrape(milliseconds every) {
    Options o;
    o.scrape = every;
    return o;
  }
  static Options Env(std::vector<std::string> env) {
    Options o;
    o.env = std::move(env);
    return o;
  }
  static Options Prefix(std::vector<std::string> prefix) {
    Options o;
    o.prefix = std::move(prefix);
    return o;
  }
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable for an unprivileged child too.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    service_.reset();
    link_.reset();
    if (receiver_) receiver_->Shutdown();
  }

  void StartReceiver(const std::string& address = "127.0.0.1:0") {
    auto r = OtlpReceiver::Start(address);
    ASSERT_TRUE(r.ok()) << r.error().message();
    receiver_ = std::move(*r);
  }

  void WriteSpool(const std::string& name, const std::string& content) { WriteSpoolFile(spool_, name, content); }

  // Starts the service sending to `endpoint` and waits for its start line and
  // its signal handlers.
  void StartService(const std::string& endpoint, Options o = {}) {
    const std::string config = dir_.WriteFile(
        "vorlap.yml", fmt::format("scrape_interval: {}ms\nread_interval: {}ms\notel_endpoint: {}\nspool_directory: {}\n"
                                  "service: {{port: {}}}\nlogging: {}\n",
                                  o.scrape.count(), kRead.count(), endpoint, spool_.string(), o.health_port, o.logging));
    o.env.insert(o.env.end(), kIdentity.begin(), kIdentity.end());
    std::vector<std::string> args = {"-config", config};
    // VORLAP_TEST_BINARY runs these cases against another build of the service.
    const char* other = std::getenv("VORLAP_TEST_BINARY");
    std::string binary = other != nullptr && *other != '\0' ? other : VORLAP_BINARY;
    if (!o.prefix.empty()) {
      // The wrapper starts the service: through the emulator under one.
      const std::vector<std::string> command = Subprocess::EmulatorCommand(binary);
      args.insert(args.begin(), command.begin(), command.end());
      args.insert(args.begin(), o.prefix.begin() + 1, o.prefix.end());
      binary = o.prefix.front();
    }
    // The child inherits the limit: lowered here for the moment of the start.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (o.descriptor_limit != 0) {
      struct rlimit low = saved;
      low.rlim_cur = o.descriptor_limit;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    auto p = Subprocess::Start(binary, args, o.env);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(p) << p.error().message();
    service_ = std::move(*p);
    const Error started = WaitUntilStarted(*service_, o.quiet ? "" : "msg=\"Started vorlap:", kLimit);
    ASSERT_FALSE(started) << started.message();
  }

  std::string Output() { return service_ ? service_->Stderr() + service_->Stdout() : ""; }

  // Waits until the last accepted export holds a point for which `pred` is
  // true.
  bool WaitForPoint(const std::function<bool(const ReceivedPoint&)>& pred, Clock::duration limit = kLimit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      for (const ReceivedPoint& p : receiver_->LastPoints()) {
        if (pred(p)) return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  bool WaitForGauge(const std::string& metric, double value, Clock::duration limit = kLimit) {
    return WaitForPoint([&](const ReceivedPoint& p) { return p.metric == metric && FloatValue(p) == value; }, limit);
  }
  bool LastExportHas(const std::string& metric) {
    for (const ReceivedPoint& p : receiver_->LastPoints()) {
      if (p.metric == metric) return true;
    }
    return false;
  }

  // SIGTERM, exit status 0.
  void StopService() {
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(kLimit), 0) << Output();
  }

  TempDir dir_{"fault"};
  const fs::path spool_ = dir_ / "spool";
  std::unique_ptr<OtlpReceiver> receiver_;
  std::unique_ptr<TcpLink> link_;  // in front of the receiver, where a case needs it
  std::unique_ptr<Subprocess> service_;
};

// --- The collector ------------------------------------------------------------

TEST_F(FaultTest, CollectorAbsentAtStartThenStarted) {
  // The collector is away: the link in front of it refuses every connection.
  StartReceiver();
  auto link = TcpLink::Start(static_cast<uint16_t>(receiver_->port()));
  ASSERT_TRUE(link.ok()) << link.error().message();
  link_ = std::move(*link);
  link_->SetMode(TcpLink::Mode::kRefuse);
  WriteSpool("app", "<<<qv_generic_metrics>>>\napp gauge latency 12.5\n");
  StartService(link_->endpoint_url(), Options::Env({"OTEL_EXPORTER_OTLP_TIMEOUT=500"}));
  // Several connections fail while the collector is away; the channel backs
  // off between them.
  ASSERT_TRUE(link_->WaitFor([](const TcpLink::Counts& n) { return n.refused >= 3; }, kLimit)) << Output();
  ASSERT_EQ(receiver_->CallCount(), 0u);

  link_->SetMode(TcpLink::Mode::kPass);
  const auto started = Clock::now();
  ASSERT_TRUE(WaitForGauge("app_latency", 12.5, 2 * kRead + seconds(10))) << Output();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  RecordProperty("recovery_ms", std::to_string(took.count()));
  StopService();
}

TEST_F(FaultTest, CollectorFailingOrSlowThenRecovering) {
  const struct {
    const char* name;
    std::function<void(OtlpReceiver&)> fault;
  } cases[] = {
      {"UNAVAILABLE", [](OtlpReceiver& r) { r.FailNext(1'000'000, 14); }},
      // Longer than the export timeout below.
      {"slow", [](OtlpReceiver& r) { r.SetDelay(milliseconds(1500)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartReceiver();
    WriteSpool("app", "app gauge latency 1\n");
    StartService(receiver_->endpoint_url(), Options::Env({"OTEL_EXPORTER_OTLP_TIMEOUT=500"}));
    ASSERT_TRUE(WaitForGauge("app_latency", 1)) << Output();

    c.fault(*receiver_);
    // Scans go on during the outage: the value written meanwhile is the one
    // exported once the collector answers again.
    for (int v = 2; v <= 6; ++v) {
      WriteSpool("app", fmt::format("app gauge latency {}\n", v));
      std::this_thread::sleep_for(kScrape * 2);
    }
    receiver_->FailNext(0);
    receiver_->SetDelay(milliseconds(0));
    const auto recovered = Clock::now();
    EXPECT_TRUE(WaitForGauge("app_latency", 6, 2 * kRead + seconds(10))) << Output();
    RecordProperty(std::string("recovery_ms_") + c.name,
                   std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - recovered).count()));
    StopService();
    service_.reset();
    receiver_->Shutdown();
    receiver_.reset();
  }
}

// --- The spool directory ------------------------------------------------------

TEST_F(FaultTest, SpoolDirectoryMissingAtStartThenCreated) {
  StartReceiver();
  StartService(receiver_->endpoint_url());
  std::this_thread::sleep_for(kScrape * 3);  // scans fail, the service goes on
  WriteSpool("app", "app gauge latency 7\n");
  EXPECT_TRUE(WaitForGauge("app_latency", 7)) << Output();
  StopService();
}

TEST_F(FaultTest, UnreadableFileIsSkippedAndOthersAreRead) {
  // Root reads any file; run the service as "nobody" then.
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    // Running as root: setpriv drops the privileges.
    VORLAP_REQUIRE_TEST_TOOL("/usr/bin/setpriv", "util-linux");
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  StartReceiver();
  WriteSpool("a-locked", "app gauge locked 1\n");
  fs::permissions(spool_ / "a-locked", fs::perms::none);
  WriteSpool("b-open", "app gauge open 2\n");
  StartService(receiver_->endpoint_url(), Options::Prefix(prefix));
  EXPECT_TRUE(WaitForGauge("app_open", 2)) << Output();
  EXPECT_FALSE(LastExportHas("app_locked"));
  EXPECT_TRUE(service_->WaitForOutput("permission denied", kLimit)) << Output();
  StopService();
}

TEST_F(FaultTest, FilesVanishingAndGrowingWhileScanned) {
  StartReceiver();
  WriteSpool("stable", "app gauge stable 1\n");
  StartService(receiver_->endpoint_url(), Options::Scrape(milliseconds(100)));  // the shortest allowed

  // One thread creates and deletes files all the time (some vanish between
  // listing and reading), another appends to a file in pieces (lines are
  // read while half-written).
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path p = spool_ / fmt::format("churn{}", i % 50);
      std::ofstream(p) << "churn gauge x " << i << "\n";
      std::error_code ec;
      fs::remove(spool_ / fmt::format("churn{}", (i + 25) % 50), ec);
    }
  });
  std::thread grow([&] {
    const int fd = ::open((spool_ / "growing").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    for (int i = 0; !stop; ++i) {
      const std::string line = fmt::format("grow gauge n {}\n", i);
      const size_t half = line.size() / 2;
      (void)!::write(fd, line.data(), half);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      (void)!::write(fd, line.data() + half, line.size() - half);
    }
    (void)!::write(fd, "grow gauge n -1\n", 16);
    ::close(fd);
  });
  std::this_thread::sleep_for(seconds(2));
  stop = true;
  churn.join();
  grow.join();

  // The last complete line wins once the file stops growing.
  EXPECT_TRUE(WaitForGauge("grow_n", -1)) << Output();
  EXPECT_TRUE(LastExportHas("app_stable"));
  StopService();
}

// --- Hostile content ----------------------------------------------------------

TEST_F(FaultTest, HugeLineAndBinaryJunk) {
  StartReceiver();
  // A 10 MB line: the lines before it count, the rest of the file does not.
  WriteSpool("a-huge", "app gauge before 1\n" + std::string(10 << 20, 'x') + "\napp gauge after 2\n");
  std::string junk(1 << 20, '\0');
  std::mt19937 rng(42);
  for (char& ch : junk) ch = static_cast<char>(rng());
  WriteSpool("b-junk", junk);
  WriteSpool("c-good", "app gauge good 3\n");
  StartService(receiver_->endpoint_url());

  ASSERT_TRUE(WaitForGauge("app_good", 3)) << Output();
  EXPECT_TRUE(LastExportHas("app_before"));
  EXPECT_FALSE(LastExportHas("app_after"));
  EXPECT_TRUE(service_->WaitForOutput("failed to parse check mk_agent spool file - skipping", kLimit)) << Output();
  for (const ReceivedPoint& p : receiver_->LastPoints()) {
    EXPECT_TRUE(IsValidUtf8(p.metric)) << p.metric;
  }
  StopService();
}

TEST_F(FaultTest, InvalidUtf8ArrivesAsValidUtf8) {
  StartReceiver();
  WriteSpool("app",
             "app string version caf\xc3\xa9-\xff\xfe-\xc3\x28\n"
             "app state svc \xff\xfeOK\xed\xa0\x80\n"
             "app\xf0\x9f gauge temp 6\n"
             "app gauge sentinel 7\n");
  StartService(receiver_->endpoint_url());
  ASSERT_TRUE(WaitForGauge("app_sentinel", 7)) << Output();
  // Every point of the export arrived (the collector's decoder rejects a
  // request with invalid UTF-8 whole), and every text in it is valid UTF-8.
  const std::vector<ReceivedPoint> points = receiver_->LastPoints();
  EXPECT_GE(points.size(), 2u);
  for (const ReceivedPoint& p : points) {
    EXPECT_TRUE(IsValidUtf8(p.metric)) << p.metric;
    for (const auto& [k, v] : p.attributes) EXPECT_TRUE(IsValidUtf8(v)) << k;
  }
  StopService();
}

// --- Signals ------------------------------------------------------------------

// The scan looks at the stop token between files and every few thousand
// lines: it ends early, and the final export carries what was read so far.
TEST_F(FaultTest, SigtermDuringALongScanStopsItAndExportsOnceMore) {
  StartReceiver();
  // Enough lines that one scan takes a while.
  std::string big;
  for (int i = 0; i < 40'000; ++i) big += fmt::format("bulk gauge m{} {}\n", i % 1000, i);
  for (int f = 0; f < 5; ++f) WriteSpool(fmt::format("a-bulk{}", f), big);
  WriteSpool("z-last", "app gauge last 1\n");
  StartService(receiver_->endpoint_url(), Options::Scrape(milliseconds(100)));
  ASSERT_TRUE(WaitForGauge("app_last", 1)) << Output();

  // The next scan reads the bulk first and the new value last; SIGTERM
  // arrives as that scan starts.
  WriteSpool("z-last", "app gauge last 2\n");
  const std::string scan_line = "starting legacy scraper";
  const size_t seen = [&] {
    const std::string out = Output();
    size_t n = 0;
    for (size_t at = out.find(scan_line); at != std::string::npos; at = out.find(scan_line, at + 1)) ++n;
    return n;
  }();
  const auto deadline = Clock::now() + kLimit;
  while (Clock::now() < deadline) {
    const std::string out = Output();
    size_t n = 0;
    for (size_t at = out.find(scan_line); at != std::string::npos; at = out.find(scan_line, at + 1)) ++n;
    if (n > seen) break;
    std::this_thread::sleep_for(milliseconds(1));
  }
  const size_t calls = receiver_->CallCount();
  const size_t accepted = receiver_->Requests().size();
  const auto signalled = Clock::now();
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(kLimit), 0) << Output();
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(5));
  // The final export went out and holds the last file's metric (its old value
  // or, had the scan reached it, the new one). A collection may go out in
  // several requests: every request after the signal counts.
  EXPECT_GT(receiver_->CallCount(), calls);
  const std::vector<OtlpReceiver::Request> requests = receiver_->Requests();
  bool found = false;
  for (size_t i = accepted; i < requests.size(); ++i) {
    for (const ReceivedPoint& p : FlattenRequest(requests[i])) {
      found = found || (p.metric == "app_last" && (FloatValue(p) == 1 || FloatValue(p) == 2));
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(FaultTest, SecondSigintDuringShutdownChangesNothing) {
  StartReceiver();
  WriteSpool("app", "app gauge latency 3\n");
  StartService(receiver_->endpoint_url());
  ASSERT_TRUE(WaitForGauge("app_latency", 3)) << Output();
  // A slow collector keeps the final export, and so the shutdown, busy.
  receiver_->SetDelay(milliseconds(1500));
  const size_t before = receiver_->CallCount();
  service_->Signal(SIGINT);
  // The first one is taken: the shutdown has begun (the health server stops
  // first, the final export comes last).
  ASSERT_TRUE(service_->WaitForOutput("http server shutdown complete", kLimit)) << Output();
  service_->Signal(SIGINT);
  EXPECT_EQ(service_->Wait(kLimit), 0) << Output();
  EXPECT_GT(receiver_->CallCount(), before) << "the final export was sent";
}

// --- Signals ------------------------------------------------------------------

// Neither a SIGHUP nor a reader of standard output that went away ends the
// service: it keeps scanning and exporting, and stops in order on SIGTERM.
TEST_F(FaultTest, SighupAndAClosedStdoutReaderDoNotEndTheService) {
  Options dead_stdout;
  // Standard output becomes a pipe whose reader has exited; then the shell
  // makes itself the service (same process, so signals reach it).
  dead_stdout.prefix = {"/bin/bash", "-c", "exec > >(exit 0); sleep 0.2; exec \"$0\" \"$@\""};
  dead_stdout.quiet = true;
  const struct {
    std::string name;
    Options options;
    int signal;               // sent once the service runs; 0 for none
    std::string_view output;  // what the service writes about it
  } cases[] = {
      {"SIGHUP", {}, SIGHUP, "configuration is read at start-up only; restart to apply changes"},
      {"standard output reader closed", dead_stdout, 0, "Failed to fire hook: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.options.prefix.empty()) VORLAP_REQUIRE_TEST_TOOL(c.options.prefix.front(), "bash");
    StartReceiver();
    WriteSpool("app", "app gauge latency 3\n");
    StartService(receiver_->endpoint_url(), c.options);
    if (c.signal != 0) service_->Signal(c.signal);
    EXPECT_TRUE(service_->WaitForOutput(c.output, kLimit)) << Output();
    // Several scans and exports later it still runs and still delivers.
    EXPECT_FALSE(service_->Wait(kScrape * 5).has_value()) << Output();
    WriteSpool("app", "app gauge latency 4\n");
    EXPECT_TRUE(WaitForGauge("app_latency", 4)) << Output();
    StopService();
    service_.reset();
    receiver_->Shutdown();
    receiver_.reset();
  }
}

// --- Log files ----------------------------------------------------------------

// A log file that cannot be written is named in a warning on standard output
// even when standard output takes errors only; the service runs on.
TEST_F(FaultTest, UnwritableLogFileIsReported) {
  StartReceiver();
  std::ofstream(dir_ / "not-a-dir") << "x";
  const fs::path log = dir_ / "not-a-dir" / "vorlap.log";
  Options o;
  o.logging = fmt::format("{{stdout_level: error, log_files: [{{filename: {}}}]}}", log.string());
  o.quiet = true;  // the start line goes to the file only
  WriteSpool("app", "app gauge latency 5\n");
  StartService(receiver_->endpoint_url(), o);
  EXPECT_TRUE(service_->WaitForOutput(
      "level=warning msg=\"cannot write log file " + log.string() + "; its entries are lost\"", kLimit))
      << Output();
  EXPECT_TRUE(WaitForGauge("app_latency", 5)) << Output();
  StopService();
  // Once a minute at most: one warning however many entries were lost.
  const std::string out = Output();
  EXPECT_EQ(out.find("cannot write log file"), out.rfind("cannot write log file")) << out;
}

// --- Descriptors --------------------------------------------------------------

// Idle connections to the health port cannot take the descriptors that the
// scan and the export need, nor keep health checks out: under a descriptor
// limit of 128 (instead of the systemd default of 1,024, which thousands of
// connections would show the same), 300 idle connections leave /livez
// answering and new spool values exported.
TEST_F(FaultTest, IdleHealthConnectionsLeaveDescriptorsForScanAndExport) {
  StartReceiver();
  Options o;
  o.descriptor_limit = 128;
  WriteSpool("app", "app gauge latency 1\n");
  StartService(receiver_->endpoint_url(), o);
  ASSERT_TRUE(WaitForGauge("app_latency", 1)) << Output();
  const Result<uint16_t> health = ServicePort(*service_, kLimit);
  ASSERT_TRUE(health.ok()) << health.error().message() << Output();
  const uint16_t port = *health;

  std::vector<std::unique_ptr<http::testing::TestConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    auto c = http::testing::TestConnection::Dial(port);
    ASSERT_TRUE(c.ok()) << c.error().message();
    idle.push_back(std::move(*c));
  }
  auto live = http::testing::Do(port, "GET", "/livez");
  ASSERT_TRUE(live.ok()) << live.error().message() << Output();
  EXPECT_EQ(live->status, 200);

  for (int v = 2; v <= 3; ++v) {
    WriteSpool("app", fmt::format("app gauge latency {}\n", v));
    EXPECT_TRUE(WaitForGauge("app_latency", v)) << Output();
  }
  EXPECT_EQ(Output().find("too many open files"), std::string::npos) << Output();
  EXPECT_EQ(Output().find("Too many open files"), std::string::npos) << Output();
  StopService();
}

// --- User signals -------------------------------------------------------------

// SIGUSR1 and SIGUSR2 (whose default action ends a process; a log-rotation
// script may send one) are each logged once and otherwise ignored: the
// service keeps scanning and exporting, and stops in order on SIGTERM, with
// its final export.
TEST_F(FaultTest, UserSignalsAreLoggedAndIgnored) {
  StartReceiver();
  WriteSpool("app", "app gauge latency 1\n");
  StartService(receiver_->endpoint_url());
  ASSERT_TRUE(WaitForGauge("app_latency", 1)) << Output();
  const std::pair<int, std::string> signals[] = {{SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}};
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    service_->Signal(sig);
    EXPECT_TRUE(service_->WaitForOutput(fmt::format("level=warning msg=\"{} received and ignored", name), kLimit))
        << Output();
  }
  // Several scans and exports later it still runs and still delivers.
  EXPECT_FALSE(service_->Wait(kScrape * 5).has_value()) << Output();
  WriteSpool("app", "app gauge latency 2\n");
  EXPECT_TRUE(WaitForGauge("app_latency", 2)) << Output();
  const size_t calls = receiver_->CallCount();
  StopService();
  EXPECT_GT(receiver_->CallCount(), calls) << "the final export was sent";
  const std::string out = Output();
  for (const auto& [sig, name] : signals) {
    const std::string line = name + " received and ignored";
    EXPECT_EQ(out.find(line), out.rfind(line)) << "one line per signal\n" << out;
  }
}

// --- The collector's retry hint -----------------------------------------------

// A collector that answers RESOURCE_EXHAUSTED with a RetryInfo of one day is
// obeyed for at most 30 s (the documented cap), not a day: then delivery
// resumes, and the collections made meanwhile arrive.
TEST_F(FaultTest, ADayLongRetryHintHoldsDeliveryUpForItsCapOnly) {
  StartReceiver();
  WriteSpool("app", "app gauge latency 1\n");
  StartService(receiver_->endpoint_url());
  ASSERT_TRUE(WaitForGauge("app_latency", 1)) << Output();
  const size_t before = receiver_->CallCount();
  receiver_->FailNext(1, /*RESOURCE_EXHAUSTED*/ 8, std::chrono::hours(24));
  for (const auto until = Clock::now() + kLimit; receiver_->CallCount() == before && Clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(receiver_->CallCount(), before);
  const auto refused_at = Clock::now();
  WriteSpool("app", "app gauge latency 2\n");
  // The hint is obeyed: nothing is sent for a good part of the 30 s...
  std::this_thread::sleep_for(seconds(20));
  EXPECT_EQ(receiver_->CallCount(), before + 1) << "a request during the collector's wait";
  // ...and no longer than that.
  EXPECT_TRUE(WaitForGauge("app_latency", 2, seconds(25))) << Output();
  EXPECT_LT(Clock::now() - refused_at, seconds(45));
  StopService();
}

}  // namespace
}  // namespace vorlap::e2e
