/*
 * Feeds made-up variables to `ApplyOtlpEnvironment` and checks both the resulting settings and the
 * channel a complaint takes. A bad header must come back as the returned error, while other
 * malformed values must only add lines to the captured error output. Each test starts from default
 * options, so a setting that was left alone can be told from one that was applied.
 */
#include "platform/otel/otlp_exporter_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/otel/testing/fake_env.h"

namespace vorlap::otel {
namespace {

using testing::ErrorCapture;
using testing::FakeEnv;

TEST(ExporterOptionsTest, ReadsTheStandardVariables) {
  const std::string cert_path = ::testing::TempDir() + "otel_roots.pem";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // variables are applied.
  std::ofstream(cert_path) << "-----BEGIN CERTIFICATE-----\nroots\n-----END CERTIFICATE-----\n";
  ErrorCapture errors;
  OtlpExporterOptions o;
  const Error err =
      ApplyOtlpEnvironment(o, FakeEnv({
                                  {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://general:4317"},
                                  {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://metrics:4317"},
                                  {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer%20s3cret, x-tenant = rail ,"},
                                  {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "2500"},
                                  {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
                                  {"OTEL_EXPORTER_OTLP_CERTIFICATE", cert_path},
                              }));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(o.target, "metrics:4317") << "the metrics variable wins";
  // Follows from the winning endpoint's http scheme; the default is false and no INSECURE variable
  // is set.
  EXPECT_TRUE(o.insecure);
  ASSERT_EQ(o.headers.size(), 2u);
  // The key is lowercased and %20 decoded to a space.
  EXPECT_EQ(o.headers[0], (std::pair<std::string, std::string>{"authorization", "Bearer s3cret"}));
  // Blanks around key and value are trimmed, and the trailing comma adds no third entry.
  EXPECT_EQ(o.headers[1], (std::pair<std::string, std::string>{"x-tenant", "rail"}));
  // The variable is a bare count of milliseconds, which is why "10s" is malformed in the next
  // test.
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(2500));
  EXPECT_TRUE(o.gzip);
  // The variable holds a path, the option the file's content.
  EXPECT_NE(o.root_certificates_pem.find("roots"), std::string::npos);
  EXPECT_TRUE(errors.lines().empty());
  std::remove(cert_path.c_str());
}

TEST(ExporterOptionsTest, IgnoresMalformedVariables) {
  ErrorCapture errors;
  OtlpExporterOptions o;
  EXPECT_FALSE(ApplyOtlpEnvironment(o, FakeEnv({
                                           {"OTEL_EXPORTER_OTLP_INSECURE", "maybe"},
                                           {"OTEL_EXPORTER_OTLP_TIMEOUT", "10s"},
                                           {"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"},
                                           {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/roots.pem"},
                                       })));
  const OtlpExporterOptions defaults;
  EXPECT_EQ(o.target, defaults.target);
  EXPECT_EQ(o.insecure, defaults.insecure);
  EXPECT_EQ(o.timeout, defaults.timeout);
  EXPECT_EQ(o.gzip, defaults.gzip);
  EXPECT_TRUE(o.root_certificates_pem.empty());
  // One line for each of the four bad variables.
  EXPECT_EQ(errors.lines().size(), 4u);
}

// A header gRPC would refuse makes the options an error that names the
// variable and the key, never the value; the headers stay as they were.
TEST(ExporterOptionsTest, RefusedHeadersAreAnError) {
  ErrorCapture reports;
  OtlpExporterOptions o;
  const Error err = ApplyOtlpEnvironment(o, FakeEnv({{"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer SECRET\n"}}));
  // Comparing the whole message also proves that SECRET does not leak into it.
  EXPECT_EQ(err.message(),
            "OTEL_EXPORTER_OTLP_HEADERS: header entry 1: header \"authorization\": the value holds a control or "
            "non-ASCII byte (value not shown; trailing line feed?)");
  EXPECT_TRUE(o.headers.empty());
  // The returned error is the sole report; nothing is printed as well.
  EXPECT_TRUE(reports.lines().empty());
}

}  // namespace
}  // namespace vorlap::otel
