/*
 * Runs the metric set-up against a local receiver and checks the exporter options case by case.
 * The first two tests install a real pipeline; each shuts it down and then clears the process-wide
 * provider, which would otherwise carry over into the next test. The remaining tests only call
 * otelExporterOptions with a fake environment, so variables of the test run do not reach them.
 * They also capture reported errors and expect none, because a refusal has to come back as the
 * returned error alone.
 */
#include "cmd/vorlap/otel_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/otel/meter_provider.h"
#include "platform/otel/testing/fake_env.h"
#include "platform/otel/testing/otlp_receiver.h"
#include "platform/otel/testing/tcp_link.h"

namespace vorlap {
namespace {

// Taken during static initialisation, as the scraper takes its meter.
const otel::Meter kEarlyMeter = otel::GetMeter("korvel/legacy/vorlap");

// The meter was taken before any provider was installed, so this shows that such a meter still
// reaches a provider set later.
TEST(OTelSetupTest, ExportsTheEarlyMeterToTheConfiguredCollector) {
  auto receiver = otel::testing::OtlpReceiver::Start();
  ASSERT_TRUE(receiver.ok());
  // With an interval of an hour no periodic collection falls within the test, so the point can
  // only arrive through the export made at shutdown.
  Result<OTelShutdown> shutdown = setupOTelMeter(std::stop_token(), std::chrono::hours(1), (*receiver)->endpoint_url());
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().message();

  otel::Float64Gauge g = *kEarlyMeter.CreateFloat64Gauge("app_latency", "app_latency");
  g.Record(12.5, {{"overwrite_field_name", "latency"},
                  {"overwrite_field_value", "12.500000"},
                  {"trein", "4711"},
                  {"type", "gauge"},
                  {"destination", "legacy"}});
  // An Error tests true when it holds a failure, so EXPECT_FALSE means that the shutdown
  // succeeded.
  EXPECT_FALSE((*shutdown)(std::stop_token()));  // the final export

  std::vector<otel::testing::ReceivedPoint> points = (*receiver)->Points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].metric, "app_latency");
  EXPECT_EQ(points[0].scope, "korvel/legacy/vorlap");
  EXPECT_EQ(std::get<double>(points[0].value), 12.5);
  EXPECT_EQ(points[0].attributes.at("trein"), "4711");
  // The last part is the name of the test binary, so renaming the binary breaks this check.
  EXPECT_EQ(points[0].resource.at("service.name"), "unknown_service:otel_setup_test");
  // A second call must report an error instead of passing silently.
  EXPECT_TRUE((*shutdown)(std::stop_token())) << "called once only";
  otel::SetMeterProvider(nullptr);
}

// Each request gets the shorter of the exporter's timeout and the reader's
// export timeout (OTEL_METRIC_EXPORT_TIMEOUT): a collector answering after
// 3 s gets nothing through while that is 1 s, and everything once it answers
// at once.
TEST(OTelSetupTest, EachRequestIsBoundByTheExportTimeout) {
  auto receiver = otel::testing::OtlpReceiver::Start();
  ASSERT_TRUE(receiver.ok());
  // The link sits between exporter and receiver, so the test can slow the answers down without
  // touching either end.
  auto link = otel::testing::TcpLink::Start(static_cast<uint16_t>((*receiver)->port()));
  ASSERT_TRUE(link.ok());
  (*link)->SetDelay(std::chrono::seconds(3));
  // Collects export errors. The mutex is needed because the queue reports from its sender thread
  // while the test thread polls Saw. Declared before the pipeline's handles, it is also destroyed
  // after them.
  struct Errors final : otel::ExportObserver {
    void OnExport(const otel::ExportReport& report) override {
      std::scoped_lock lock(mu);
      if (report.error) errors.push_back(report.error.message());
    }
    bool Saw(std::string_view text) {
      std::scoped_lock lock(mu);
      for (const std::string& e : errors) {
        if (e.find(text) != std::string::npos) return true;
      }
      return false;
    }
    std::mutex mu;
    std::vector<std::string> errors;
  } observer;
  ::setenv("OTEL_METRIC_EXPORT_TIMEOUT", "1000", 1);
  std::shared_ptr<otel::MeterProvider> provider;
  Result<OTelShutdown> shutdown =
      setupOTelMeter(std::stop_token(), std::chrono::seconds(1), (*link)->endpoint_url(), {}, &observer, &provider);
  ::unsetenv("OTEL_METRIC_EXPORT_TIMEOUT");
  // The variable is already unset here: set-up has read it, and an early return from this
  // assertion leaves nothing behind for later tests.
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().message();
  // This meter comes straight from the provider handed back by set-up, not through the
  // process-wide slot.
  otel::Float64Gauge g = *provider->GetMeter("timeout_test").CreateFloat64Gauge("slow_link", "slow_link");
  g.Record(1, {});

  // Polls every 50 ms for up to 20 s and returns as soon as the condition holds, so the long limit
  // costs time only on failure.
  const auto until = [](const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      if (done()) return true;
    }
    // One last look, in case the condition came true during the final sleep.
    return done();
  };
  // The 1 s limit runs out before the 3 s delay does, so an export must fail with this code.
  EXPECT_TRUE(until([&] { return observer.Saw("code = DeadlineExceeded"); }));
  // Has to be checked before the delay is lifted, since points are expected after that.
  EXPECT_TRUE((*receiver)->Points().empty()) << "no request waited the 3 s for its answer";
  (*link)->SetDelay(std::chrono::milliseconds(0));
  // The same pipeline must recover by itself once the link is fast; nothing is rebuilt.
  EXPECT_TRUE(until([&] { return !(*receiver)->Points().empty(); }));
  EXPECT_FALSE((*shutdown)(std::stop_token()));
  otel::SetMeterProvider(nullptr);
}

TEST(OTelSetupTest, EndpointTable) {
  struct Case {
    std::string url;
    std::string target;  // empty with `error` set: refused
    bool insecure;
    std::string error;
    // Has a default so that only the row with a path needs to name it.
    std::string path = "";
  };
  const Case cases[] = {
      {"http://collector:4317", "collector:4317", true, ""},
      {"https://collector:4317", "collector:4317", false, ""},
      {"HTTPS://collector:4317", "collector:4317", false, ""},
      {"http://collector:4317/v1/metrics", "collector:4317", true, "", "/v1/metrics"},
      {"http://user:pw@collector:4317", "collector:4317", true, ""},
      {"", "", true, ""},
      {"collector:4317", "", true, ""},
      {"10.0.0.1:4317", "", true,
       "otlpmetric: parse endpoint url: parse \"10.0.0.1:4317\": first path segment in URL cannot contain colon"},
      {"otel_collector:4317", "", true,
       "otlpmetric: parse endpoint url: parse \"otel_collector:4317\": first path segment in URL cannot contain "
       "colon"},
      {"http://user:pw@[bad-host", "", true,
       "otlpmetric: parse endpoint url: parse \"http://REDACTED@[bad-host\": missing ']' in host"},
  };
  otel::testing::ErrorCapture errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<otel::OtlpExporterOptions> o = otelExporterOptions(c.url, otel::testing::FakeEnv({}));
    if (!c.error.empty()) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().message(), c.error);
      // The password of the user:pw rows must not show up in the error text.
      EXPECT_EQ(o.error().message().find("pw"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->target, c.target);
    EXPECT_EQ(o->insecure, c.insecure);
    EXPECT_EQ(o->url_path, c.path);
    // No row sets a timeout or compression, so these are the defaults, which the URL must leave
    // alone.
    EXPECT_EQ(o->timeout, std::chrono::seconds(10));
    EXPECT_FALSE(o->gzip);
  }
  EXPECT_TRUE(errors.lines().empty());
}

// An endpoint variable that does not parse is refused even when the
// configured URL is good; the error names the variable, never the userinfo.
TEST(OTelSetupTest, EndpointVariableErrorsNameTheVariableWithoutUserinfo) {
  // Each row pairs one variable with the whole expected message. The URL passed below is good, so
  // an exact match also shows that nothing else was joined to the error.
  const struct {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://user:pw@[bad-host"}},
       "OTEL_EXPORTER_OTLP_ENDPOINT: parse \"http://REDACTED@[bad-host\": missing ']' in host"},
      {{{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "user:pw@collector:4317"}},
       "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT: no host in URL \"REDACTED@collector:4317\""},
  };
  otel::testing::ErrorCapture reports;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Result<otel::OtlpExporterOptions> o = otelExporterOptions("http://collector:4317", otel::testing::FakeEnv(c.env));
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message(), c.error);
    EXPECT_EQ(o.error().message().find("pw"), std::string::npos);
  }
  EXPECT_TRUE(reports.lines().empty());
}

// The value ends in a carriage return, a control character that gRPC does not allow in metadata.
// The refusal must come while the options are built, and name the header.
TEST(OTelSetupTest, RefusesAHeaderGrpcWouldRefuse) {
  otel::testing::ErrorCapture errors;
  Result<otel::OtlpExporterOptions> o = otelExporterOptions(
      "http://collector:4317", otel::testing::FakeEnv({{"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer x\r"}}));
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.error().message().find("header \"authorization\""), std::string::npos) << o.error().message();
  EXPECT_TRUE(errors.lines().empty());
}

}  // namespace
}  // namespace vorlap
