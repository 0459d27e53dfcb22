#include "platform/otel/otlp_exporter_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/otel/testing/fake_env.h"

namespace vorlap::otel {
namespace {

using testing::ErrorCapture;
using testing::FakeEnv;

// The service's order: defaults, environment, plaintext, then the URL.
OtlpExporterOptions ServiceOptions(std::map<std::string, std::string> env, std::string_view url) {
  OtlpExporterOptions o;
  ApplyOtlpEnvironment(o, FakeEnv(std::move(env)));
  WithInsecure(o);
  WithEndpointUrl(o, url);
  return o;
}

TEST(ExporterOptionsTest, EndpointUrlSetsTargetAndTransport) {
  struct Case {
    std::string url;
    std::string target;
    bool insecure;
    std::string path;
  };
  const Case cases[] = {
      {"http://collector:4317", "collector:4317", true, ""},
      {"https://collector:4317", "collector:4317", false, ""},
      {"HTTPS://collector:4317", "collector:4317", false, ""},
      {"http://collector:4317/v1/metrics", "collector:4317", true, "/v1/metrics"},
      {"", "", true, ""},
      {"collector:4317", "", true, ""},
      {"10.0.0.1:4317", "localhost:4317", true, "/v1/metrics"},  // does not parse: defaults stay
      {"otel_collector:4317", "localhost:4317", true, "/v1/metrics"},
  };
  ErrorCapture errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    OtlpExporterOptions o = ServiceOptions({}, c.url);
    EXPECT_EQ(o.target, c.target);
    EXPECT_EQ(o.insecure, c.insecure);
    EXPECT_EQ(o.url_path, c.path);
  }
  std::vector<std::string> lines = errors.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "otlpmetric: parse endpoint url url=\"10.0.0.1:4317\" "
            "error=\"parse \\\"10.0.0.1:4317\\\": first path segment in URL cannot contain colon\"");
}

TEST(ExporterOptionsTest, UnparsableUrlKeepsTheEnvironmentTargetWithPlaintext) {
  ErrorCapture errors;
  OtlpExporterOptions o =
      ServiceOptions({{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://env-collector:4317"}}, "10.0.0.1:4317");
  EXPECT_EQ(o.target, "env-collector:4317");
  EXPECT_TRUE(o.insecure);
  // A URL that parses wins over the environment.
  o = ServiceOptions({{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://env-collector:4317"}}, "https://svc:4317");
  EXPECT_EQ(o.target, "svc:4317");
  EXPECT_FALSE(o.insecure);
}

TEST(ExporterOptionsTest, ReadsTheStandardVariables) {
  const std::string cert_path = ::testing::TempDir() + "otel_roots.pem";
  std::ofstream(cert_path) << "-----BEGIN CERTIFICATE-----\nroots\n-----END CERTIFICATE-----\n";
  ErrorCapture errors;
  OtlpExporterOptions o;
  ApplyOtlpEnvironment(o, FakeEnv({
                              {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://general:4317"},
                              {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://metrics:4317"},
                              {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer%20s3cret, x-tenant = rail ,bad"},
                              {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "2500"},
                              {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
                              {"OTEL_EXPORTER_OTLP_CERTIFICATE", cert_path},
                          }));
  EXPECT_EQ(o.target, "metrics:4317") << "the metrics variable wins";
  EXPECT_TRUE(o.insecure);
  ASSERT_EQ(o.headers.size(), 2u);
  EXPECT_EQ(o.headers[0], (std::pair<std::string, std::string>{"authorization", "Bearer s3cret"}));
  EXPECT_EQ(o.headers[1], (std::pair<std::string, std::string>{"x-tenant", "rail"}));
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(2500));
  EXPECT_TRUE(o.gzip);
  EXPECT_NE(o.root_certificates_pem.find("roots"), std::string::npos);
  std::vector<std::string> lines = errors.lines();
  ASSERT_EQ(lines.size(), 1u);  // the malformed header entry
  for (const std::string& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos);
  std::remove(cert_path.c_str());
}

TEST(ExporterOptionsTest, IgnoresMalformedVariables) {
  ErrorCapture errors;
  OtlpExporterOptions o;
  ApplyOtlpEnvironment(o, FakeEnv({
                              {"OTEL_EXPORTER_OTLP_ENDPOINT", "10.0.0.1:4317"},
                              {"OTEL_EXPORTER_OTLP_INSECURE", "maybe"},
                              {"OTEL_EXPORTER_OTLP_TIMEOUT", "10s"},
                              {"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"},
                              {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/roots.pem"},
                          }));
  const OtlpExporterOptions defaults;
  EXPECT_EQ(o.target, defaults.target);
  EXPECT_EQ(o.insecure, defaults.insecure);
  EXPECT_EQ(o.timeout, defaults.timeout);
  EXPECT_EQ(o.gzip, defaults.gzip);
  EXPECT_TRUE(o.root_certificates_pem.empty());
  EXPECT_EQ(errors.lines().size(), 5u);
}

}  // namespace
}  // namespace vorlap::otel
