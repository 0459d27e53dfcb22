// Runs the built vorlap binary on a temporary spool directory with an
// in-process OTLP receiver: what the application developers write reaches
// the collector, file by file and scan by scan.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/otel/testing/otlp_receiver.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/subprocess.h"

namespace vorlap::e2e {
namespace {

namespace fs = std::filesystem;
using otel::testing::OtlpReceiver;
using otel::testing::ReceivedPoint;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr milliseconds kLimit{20000};

class ScraperE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(spool_);
    auto r = OtlpReceiver::Start();
    ASSERT_TRUE(r.ok()) << r.error().message();
    receiver_ = std::move(*r);
    config_ = dir_.WriteFile("vorlap.yml",
                             fmt::format("service: {{port: 0}}\notel_endpoint: {}\nspool_directory: {}\n"
                                         "scrape_interval: 100ms\nread_interval: 100ms\nlogging: {{stdout_level: info}}\n",
                                         receiver_->endpoint_url(), spool_.string()));
  }

  void Write(const std::string& name, const std::string& text) { WriteSpoolFile(spool_, name, text); }

  // Waits until one export carries a point for which `pred` holds; returns
  // that export's points.
  std::vector<ReceivedPoint> AwaitExport(const std::function<bool(const std::vector<ReceivedPoint>&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<ReceivedPoint> points = receiver_->LastPoints();
      if (pred(points)) return points;
      std::this_thread::sleep_for(milliseconds(20));
    }
    ADD_FAILURE() << "no export matched";
    return receiver_->LastPoints();
  }

  static std::vector<std::string> Texts(const std::vector<ReceivedPoint>& points, const std::string& metric) {
    std::vector<std::string> out;
    for (const auto& p : points) {
      if (p.metric == metric) out.push_back(p.attributes.at("overwrite_field_value"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_{"scraper"};
  const fs::path spool_ = dir_ / "spool";
  std::string config_;
  std::unique_ptr<OtlpReceiver> receiver_;
};

TEST_F(ScraperE2eTest, SpoolLinesReachTheCollector) {
  Write("app.txt",
        "<<<qv_generic_metrics>>>\n"
        "app gauge:ms latency 12.5\n"
        "app state health warn\n"
        "app string version v1.4\n"
        "app rate:/s requests 42\n"
        "app timestamp started 1700000000\n"
        "app multi,gauge:B disk,/var 1 100\n"
        "app multi,gauge:B disk,/data 2 100\n"
        "app gauge /data/log# 3\n");
  Write("x.stat", "app gauge stat 1\n");
  fs::create_directory(spool_ / "sub");
  std::ofstream(spool_ / "sub" / "inner.txt") << "app gauge inner 1\n";
  Write("old.txt", "app gauge old 1\n");
  fs::last_write_time(spool_ / "old.txt", fs::file_time_type::clock::now() - std::chrono::hours(25));
  Write("stats.txt", "app gauge before_stats 5\n<<<stats>>>\napp gauge after_stats 6\n");
  ASSERT_EQ(::mkfifo((spool_ / "pipe").c_str(), 0600), 0);

  auto p = Subprocess::Start(VORLAP_BINARY, {"-config", config_}, {"KIVO_RSU_NR=4711", "KIVO_RSU_TYPE=t"});
  ASSERT_TRUE(p) << p.error().message();
  auto& service = **p;
  ASSERT_TRUE(service.WaitForSignalHandler(SIGTERM, kLimit)) << service.Stderr() << service.Stdout();

  std::vector<ReceivedPoint> points =
      AwaitExport([](const auto& pts) { return std::any_of(pts.begin(), pts.end(), [](const ReceivedPoint& pt) {
                                          return pt.metric == "app_before_stats";
                                        }); });
  // The road of one line.
  auto latency = std::find_if(points.begin(), points.end(), [](const auto& pt) { return pt.metric == "app_latency"; });
  ASSERT_NE(latency, points.end());
  EXPECT_EQ(std::get<double>(latency->value), 12.5);
  EXPECT_EQ(latency->attributes, (std::map<std::string, std::string>{{"overwrite_field_name", "latency"},
                                                                     {"overwrite_field_value", "12.500000"},
                                                                     {"trein", "4711"},
                                                                     {"type", "gauge"},
                                                                     {"destination", "legacy"}}));
  EXPECT_EQ(latency->scope, "korvel/legacy/vorlap");
  // Each kind, multi metrics, title cleaning; ignored and skipped files.
  EXPECT_EQ(Texts(points, "app_health"), std::vector<std::string>{"5"});
  EXPECT_EQ(Texts(points, "app_version"), std::vector<std::string>{"v1.4"});
  EXPECT_EQ(Texts(points, "app_requests"), std::vector<std::string>{"42"});
  EXPECT_EQ(Texts(points, "app_started"), std::vector<std::string>{"1700000000000"});
  EXPECT_EQ(Texts(points, "app_disk"), (std::vector<std::string>{"1.000000", "2.000000"}));
  EXPECT_EQ(Texts(points, "app_data_log"), std::vector<std::string>{"3.000000"});
  EXPECT_EQ(Texts(points, "app_before_stats"), std::vector<std::string>{"5.000000"});
  for (const char* absent : {"app_stat", "app_inner", "app_old", "app_after_stats"}) {
    EXPECT_TRUE(Texts(points, absent).empty()) << absent;
  }

  // A new value replaces the old one in the export.
  Write("app.txt", "app gauge:ms latency 13\n");
  points = AwaitExport([](const auto& pts) { return Texts(pts, "app_latency") == std::vector<std::string>{"13.000000"}; });
  EXPECT_EQ(Texts(points, "app_health"), std::vector<std::string>{"5"}) << "metrics no longer written keep their value";

  // A deleted file's metrics stay.
  fs::remove(spool_ / "app.txt");
  const size_t seen = receiver_->Requests().size();
  ASSERT_TRUE(receiver_->WaitForRequests(seen + 3, kLimit));
  EXPECT_EQ(Texts(receiver_->LastPoints(), "app_latency"), std::vector<std::string>{"13.000000"});

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kLimit), 0) << service.Stderr();
  EXPECT_THAT(service.Stdout() + service.Stderr(), HasSubstr("not a regular file"));
}

}  // namespace
}  // namespace vorlap::e2e
