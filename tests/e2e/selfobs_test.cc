// Runs the built vorlap binary on a temporary spool directory against an
// in-process OTLP receiver: the service's own metrics as a collector receives
// them, /statusz, and no secret in either or in the log.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/http/testing/test_client.h"
#include "platform/otel/testing/otlp_receiver.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/subprocess.h"

namespace vorlap::e2e {
namespace {

namespace fs = std::filesystem;
using otel::testing::OtlpReceiver;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kLimit{20};  // generous for a loaded machine; runs take well under a second per step

constexpr std::string_view kGood = "<<<qv_generic_metrics>>>\napp gauge:ms latency 12.5\napp gauge:B memory 7\n";
constexpr std::string_view kHalfBad =
    "<<<qv_generic_metrics>>>\nweb gauge:ms latency 3\nweb gauge:ms broken not-a-number\nweb nonsense\n";

// One self metric as one export carried it.
struct SelfMetric {
  std::string kind;  // "gauge", or "sum" (only ever monotonic and cumulative here)
  std::string unit;
  std::map<std::string, double> points;  // attributes "k=v,k=v" (key order) -> value
};
using SelfMetrics = std::map<std::string, SelfMetric>;

// The metrics of scope "vorlap" in `request`.
SelfMetrics SelfOf(const OtlpReceiver::Request& request) {
  SelfMetrics out;
  for (const auto& rm : request.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) {
      if (sm.scope().name() != "vorlap") continue;
      for (const auto& m : sm.metrics()) {
        SelfMetric& s = out[m.name()];
        s.unit = m.unit();
        const auto* points = &m.gauge().data_points();
        if (m.has_sum()) {
          s.kind = m.sum().is_monotonic() && m.sum().aggregation_temporality() == 2 ? "sum" : "other sum";
          points = &m.sum().data_points();
        } else {
          s.kind = m.has_gauge() ? "gauge" : "other";
        }
        for (const auto& p : *points) {
          std::map<std::string, std::string> attrs;
          for (const auto& kv : p.attributes()) attrs[kv.key()] = kv.value().string_value();
          std::string key;
          for (const auto& [k, v] : attrs) key += (key.empty() ? "" : ",") + k + "=" + v;
          s.points[key] = p.has_as_double() ? p.as_double() : static_cast<double>(p.as_int());
        }
      }
    }
  }
  return out;
}

class SelfObsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(spool_);
    auto r = OtlpReceiver::Start();
    ASSERT_TRUE(r.ok()) << r.error().message();
    receiver_ = std::move(*r);
  }

  void Write(const std::string& name, std::string_view text) { WriteSpoolFile(spool_, name, text); }

  std::unique_ptr<Subprocess> StartService(const std::string& extra_config, std::vector<std::string> env,
                                           std::string endpoint = {}) {
    if (endpoint.empty()) endpoint = receiver_->endpoint_url();
    const std::string config = dir_.WriteFile(
        "vorlap.yml",
        fmt::format("otel_endpoint: {}\nspool_directory: {}\nscrape_interval: 100ms\nread_interval: 100ms\n{}",
                    endpoint, spool_.string(), extra_config));
    auto p = e2e::StartService(VORLAP_BINARY, config, std::move(env), "Started vorlap:", kLimit);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // Waits for an export (after `after` requests) whose self metrics satisfy `pred`.
  SelfMetrics Await(size_t* after, const std::function<bool(SelfMetrics&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<OtlpReceiver::Request> requests = receiver_->Requests();
      for (; *after < requests.size(); ++*after) {
        SelfMetrics self = SelfOf(requests[*after]);
        if (pred(self)) {
          ++*after;
          return self;
        }
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    ADD_FAILURE() << "no export as awaited";
    return {};
  }

  TempDir dir_{"selfobs"};
  const fs::path spool_ = dir_ / "spool";
  std::unique_ptr<OtlpReceiver> receiver_;
};

TEST_F(SelfObsE2eTest, CollectorReceivesTheTable) {
  Write("good.txt", kGood);
  Write("half_bad.txt", kHalfBad);
  auto p = StartService("service: {port: 0}\nlogging: {stdout_level: info}\n", {});
  ASSERT_TRUE(p);
  size_t seen = 0;
  auto age_of = [](SelfMetrics& s, const std::string& file) {
    auto& ages = s["vorlap.spool.file.age"].points;
    auto it = ages.find("file=" + file + ",trein=4711");
    return it == ages.end() ? -1.0 : it->second;
  };

  // After a scan and a delivered export: every instrument of the table.
  SelfMetrics first = Await(&seen, [](SelfMetrics& s) { return s.contains("vorlap.export.last_success"); });
  const std::map<std::string, std::pair<std::string, std::string>> table = {
      {"vorlap.scan.duration", {"gauge", "s"}},
      {"vorlap.scan.files", {"gauge", "{file}"}},
      {"vorlap.scan.runs", {"sum", "{scan}"}},
      {"vorlap.spool.lines", {"sum", "{line}"}},
      {"vorlap.spool.file.age", {"gauge", "s"}},
      {"vorlap.metrics", {"gauge", "{metric}"}},
      {"vorlap.export.made", {"sum", "{collection}"}},
      {"vorlap.export.collections", {"sum", "{collection}"}},
      {"vorlap.export.dropped", {"sum", "{collection}"}},
      {"vorlap.export.wire.bytes", {"sum", "By"}},
      {"vorlap.export.last_success", {"gauge", "s"}},
      {"vorlap.export.queue.collections", {"gauge", "{collection}"}},
      {"vorlap.export.queue.bytes", {"gauge", "By"}},
      {"vorlap.export.queue.oldest_age", {"gauge", "s"}},
      {"vorlap.export.duplicates", {"sum", "{request}"}},
      {"vorlap.export.catching_up", {"gauge", "1"}},
      {"vorlap.export.rejected_points", {"sum", "{point}"}},
  };
  for (const auto& [name, kind_unit] : table) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(first.contains(name));
    EXPECT_EQ(first[name].kind, kind_unit.first);
    EXPECT_EQ(first[name].unit, kind_unit.second);
    for (const auto& [attrs, value] : first[name].points) {
      EXPECT_NE(attrs.find("trein=4711"), std::string::npos) << attrs;
    }
  }
  EXPECT_EQ(first.size(), table.size());
  EXPECT_EQ(first["vorlap.scan.files"].points.size(), 5u);
  EXPECT_EQ(first["vorlap.scan.files"].points["state=read,trein=4711"] +
                first["vorlap.scan.files"].points["state=unchanged,trein=4711"],
            2);
  EXPECT_EQ(first["vorlap.metrics"].points["trein=4711"], 3);
  EXPECT_GE(first["vorlap.spool.lines"].points["result=accepted,trein=4711"], 3);
  EXPECT_GE(first["vorlap.spool.lines"].points["result=rejected,trein=4711"], 2);
  EXPECT_EQ(first["vorlap.export.collections"].points.size(), 4u) << "delivered, buffered, failed, dropped";
  const double delivered = first["vorlap.export.collections"].points["result=delivered,trein=4711"];
  EXPECT_GE(delivered, 1);
  // This collection counts itself among those made; the one delivered
  // before it put bytes on the wire.
  EXPECT_GT(first["vorlap.export.made"].points["trein=4711"], delivered);
  EXPECT_EQ(first["vorlap.export.dropped"].points.size(), 4u) << "disk_size, memory_size, age, lost";
  EXPECT_GT(first["vorlap.export.wire.bytes"].points["trein=4711"], 0);
  EXPECT_NEAR(first["vorlap.export.last_success"].points["trein=4711"], static_cast<double>(::time(nullptr)), 30);

  // The counter rises across exports; an untouched file's age grows.
  const double age = age_of(first, "good.txt");
  ASSERT_GE(age, 0);
  SelfMetrics later = Await(&seen, [&](SelfMetrics& s) { return age_of(s, "good.txt") > age + 0.3; });
  EXPECT_GT(later["vorlap.export.collections"].points["result=delivered,trein=4711"], delivered);

  // Rewritten: its age drops. Deleted: its point disappears.
  const double grown = age_of(later, "good.txt");
  Write("good.txt", kGood);
  fs::remove(spool_ / "half_bad.txt");
  SelfMetrics after = Await(&seen, [&](SelfMetrics& s) {
    return age_of(s, "good.txt") >= 0 && age_of(s, "good.txt") < grown && age_of(s, "half_bad.txt") < 0;
  });
  EXPECT_EQ(after["vorlap.spool.file.age"].points.size(), 1u);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kLimit), 0);
}

TEST_F(SelfObsE2eTest, StatuszShowsEachFileAndNoSecretAnywhere) {
  Write("good.txt", kGood);
  Write("half_bad.txt", kHalfBad);
  fs::create_symlink(spool_ / "missing-target", spool_ / "unreadable.txt");  // lstat works, open fails
  const std::string endpoint = fmt::format("http://agent:Pw0rdInUrl@{}", receiver_->target());
  const fs::path log_file = dir_ / "log" / "vorlap.log";
  auto p = StartService(fmt::format("service: {{port: 0}}\nlogging: {{stdout_level: trace, log_files: [{{filename: "
                                    "{}, level_filter: trace}}]}}\n",
                                    log_file.string()),
                        {"OTEL_EXPORTER_OTLP_HEADERS=x-api-key=Zq9SecretHeaderValue,authorization=Bearer%20tok3nXY"},
                        endpoint);
  ASSERT_TRUE(p);
  const Result<uint16_t> listening = ServicePort(*p, kLimit);
  ASSERT_TRUE(listening.ok()) << listening.error().message();
  const uint16_t port = *listening;

  nlohmann::json doc;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::string body;
  while (std::chrono::steady_clock::now() < deadline) {
    auto res = http::testing::Do(port, "GET", "/statusz");
    if (res.ok() && res->status == 200) {
      body = res->body;
      EXPECT_EQ(res->Get("Content-Type"), "application/json");
      doc = nlohmann::json::parse(body);
      if (!doc["scan"].is_null() && !doc["export"]["last_success"].is_null()) break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_FALSE(doc["scan"].is_null()) << body;
  EXPECT_EQ(doc["service"]["name"], "vorlap");
  EXPECT_EQ(doc["service"]["version"], "build");
  EXPECT_EQ(doc["vehicle"]["number"], "4711");
  EXPECT_EQ(doc["vehicle"]["unit_type"], "ABC-1");
  EXPECT_EQ(doc["export"]["endpoint"], "http://" + receiver_->target());
  EXPECT_EQ(doc["export"]["consecutive_failures"], 0);
  ASSERT_EQ(doc["files"].size(), 3u) << body;
  std::map<std::string, nlohmann::json> files;
  for (const auto& f : doc["files"]) files[f["name"]] = f;
  EXPECT_EQ(files["good.txt"]["lines_accepted"], 2);
  EXPECT_EQ(files["good.txt"]["lines_rejected"], 0);
  EXPECT_EQ(files["good.txt"]["size"], kGood.size());
  EXPECT_EQ(files["good.txt"]["last_error"], "");
  EXPECT_EQ(files["half_bad.txt"]["lines_accepted"], 1);
  EXPECT_EQ(files["half_bad.txt"]["lines_rejected"], 2);
  EXPECT_EQ(files["unreadable.txt"]["state"], "failed");
  const std::string error = files["unreadable.txt"]["last_error"];
  EXPECT_NE(error.find("no such file or directory"), std::string::npos) << error;
  // As logged: the warning about the file carries the same text.
  EXPECT_TRUE(p->WaitForOutput(fmt::format("error=\"{}\"", error), kLimit)) << p->Stdout();
  // The debug log says why a line was rejected.
  EXPECT_TRUE(p->WaitForOutput("failed to parse metrics line", kLimit));

  // /infoz, /livez, /readyz answer as before.
  auto info = http::testing::Do(port, "GET", "/infoz");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->body, R"({"service_name":"vorlap","readiness_conditions":{}})");

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kLimit), 0);
  std::stringstream log;
  log << std::ifstream(log_file).rdbuf();
  EXPECT_NE(log.str().find("failed to parse metrics line"), std::string::npos) << "the log file takes every level";
  const std::string everything = body + p->Stdout() + p->Stderr() + log.str();
  for (const char* secret : {"Zq9SecretHeaderValue", "tok3nXY", "Pw0rdInUrl"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(everything.find(secret), std::string::npos);
  }
}

// The spool directory cannot be listed: the status page and the self metrics
// say so from the first failed scan until one completes again.
TEST_F(SelfObsE2eTest, AFailingScanIsShownUntilTheDirectoryIsBack) {
  fs::remove_all(spool_);
  auto p = StartService("service: {port: 0}\nlogging: {stdout_level: info}\n", {});
  ASSERT_TRUE(p);
  const Result<uint16_t> listening = ServicePort(*p, kLimit);
  ASSERT_TRUE(listening.ok()) << listening.error().message();
  const uint16_t port = *listening;
  auto status = [&](const std::function<bool(const nlohmann::json&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    nlohmann::json doc;
    while (std::chrono::steady_clock::now() < deadline) {
      auto res = http::testing::Do(port, "GET", "/statusz");
      if (res.ok() && res->status == 200) {
        doc = nlohmann::json::parse(res->body);
        if (pred(doc)) return doc;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    ADD_FAILURE() << "no status as awaited: " << doc.dump();
    return doc;
  };
  const nlohmann::json failing = status(
      [](const nlohmann::json& d) { return !d["scan_failure"].is_null() && d["scan_failure"]["failed_scans"] >= 2; });
  EXPECT_TRUE(failing["scan"].is_null());
  const std::string error = failing["scan_failure"].value("error", "");
  EXPECT_NE(error.find(spool_.string()), std::string::npos) << error;
  EXPECT_NE(error.find("no such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(failing["scan_failure"]["since"].is_null());
  size_t seen = 0;
  auto runs = [](SelfMetrics& s, std::string_view result) {
    auto& points = s["vorlap.scan.runs"].points;
    auto it = points.find(fmt::format("result={},trein=4711", result));
    return it == points.end() ? -1.0 : it->second;
  };
  SelfMetrics before = Await(&seen, [&](SelfMetrics& s) { return runs(s, "failed") >= 1; });
  EXPECT_EQ(runs(before, "completed"), 0);

  fs::create_directories(spool_);
  Write("good.txt", kGood);
  const nlohmann::json back = status([](const nlohmann::json& d) { return d["scan_failure"].is_null(); });
  EXPECT_FALSE(back["scan"].is_null());
  SelfMetrics after = Await(&seen, [&](SelfMetrics& s) { return runs(s, "completed") >= 1; });
  EXPECT_GE(runs(after, "failed"), runs(before, "failed"));
  EXPECT_TRUE(p->WaitForOutput("periodic task completed again after", kLimit)) << p->Stdout();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kLimit), 0);
}

TEST_F(SelfObsE2eTest, DisabledByTheEnvironment) {
  Write("good.txt", kGood);
  auto p = StartService("service: {port: 0}\nlogging: {stdout_level: info}\n", {"VORLAP__DISABLE_SELF_METRICS=true"});
  ASSERT_TRUE(p);
  // Wait for the spool metrics, then a few exports more.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  size_t with_spool = 0;
  while (std::chrono::steady_clock::now() < deadline && with_spool < 3) {
    with_spool = 0;
    for (const auto& r : receiver_->Requests()) {
      for (const auto& pt : otel::testing::FlattenRequest(r)) {
        if (pt.metric.find("latency") != std::string::npos) {
          ++with_spool;
          break;
        }
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_GE(with_spool, 3u);
  for (const auto& r : receiver_->Requests()) EXPECT_TRUE(SelfOf(r).empty());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kLimit), 0);
}

}  // namespace
}  // namespace vorlap::e2e
